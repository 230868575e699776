// The directory part of a path.
//
// dirname(path): shortens path in place and returns it, or returns one of
//   the constant strings "/" and "." (never to be written to or freed).
//   "" -> "."; only slashes -> "/"; no slash after trailing ones go -> ".";
//   else path is cut at the run of slashes before its last component, and
//   nothing left in front of that run gives "/" (path becomes empty).
// dirname_alloc(path): the same as a new string the caller frees; path is not
//   changed. Null when memory runs out.
//
// This is the library's own dirname; <libgen.h> is never included beside it.
#include "utils.h"

#include <stdlib.h>
#include <string.h>

namespace {

char *constant(const char *s) { return const_cast<char *>(s); }

}  // namespace

char *dirname(char *path)
{
	size_t n = strlen(path);
	if (n == 0) return constant(".");
	if (strspn(path, "/") == n) return constant("/");
	while (path[n - 1] == '/') n--;   // stops: there is a character other than '/'
	path[n] = 0;
	char *slash = strrchr(path, '/');
	if (!slash) return constant(".");
	while (slash > path && slash[-1] == '/') slash--;
	*slash = 0;
	return slash == path ? constant("/") : path;
}

char *dirname_alloc(const char *path)
{
	char *copy = strdup(path);
	if (!copy) return nullptr;
	char *d = dirname(copy);
	if (d == copy) return copy;
	free(copy);
	return strdup(d);
}
