// Shared reporting helpers: my_perror, chomp and the assertion report.
#include "utils.h"

#include <stdlib.h>
#include <errno.h>
#include <string.h>

namespace {

// The number that this unit's assertion carries ("utils/utils:22: ...").
enum Site : unsigned {
	kChompNull = 22,   // chomp of no string
};

}  // namespace

void my_perror(const char *file, int line, const char *msg)
{
	int e = errno;
	fprintf(stderr, "%s:%d: ", file, line);
	errno = e;   // fprintf may have changed it; perror must see the caller's
	perror(msg);
}

int chomp(char *s)
{
	QN_ASSERT("utils/utils", kChompNull, s);
	size_t n = strlen(s);
	size_t end = n;
	while (end > 0 && (s[end - 1] == '\n' || s[end - 1] == '\r')) end--;
	s[end] = 0;
	return end != n;
}

void qn_assert_fail(const char *file, unsigned line, const char *expr)
{
	fprintf(stderr, "%s:%u: failed assertion `%s'\n", file, line, expr);
	fflush(stderr);
	abort();
}
