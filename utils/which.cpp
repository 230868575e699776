// Finding a program the way the spawner runs it.
//
// which(exe): a new string (the caller frees it) naming an executable that
//   is not a directory, or null when there is none (errno ENOENT, or
//   ENAMETOOLONG when a candidate too long for the 1024-byte buffer was
//   passed over). exe itself is taken, with no search, when it begins with
//   "/", "./" or "../" and is executable. Otherwise every element of PATH is
//   tried in order as "ELEMENT/exe": an empty element means the current
//   directory, except one left empty by a trailing ":", and an empty PATH is
//   one empty element. A name such as "bin/x" is looked for under the PATH
//   elements only, never in the current directory.
//   An unset PATH means the C library's default search path
//   (confstr(_CS_PATH), "/bin:/usr/bin" on glibc): the same list a shell or
//   execvp uses when there is no PATH, and never the current directory.
#include "utils.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

namespace {

// 1 when path begins with "/", "./" or "../".
int absolute(const char *path)
{
	return path[0] == '/' || strncmp(path, "./", 2) == 0 || strncmp(path, "../", 3) == 0;
}

// Directories are never found, whatever their permission bits, and neither
// is a symbolic link that leads to one (such as /usr/bin/X11 -> .): exec
// would fail on either.
bool runnable(const char *path) { return access(path, X_OK) == 0 && !isdir_follow(path); }

std::string defaultPath()
{
	size_t n = confstr(_CS_PATH, nullptr, 0);
	if (n == 0) return "/bin:/usr/bin";
	std::string s(n, '\0');
	confstr(_CS_PATH, s.data(), n);
	s.resize(n - 1);
	return s;
}

}  // namespace

char *which(const char *exe)
{
	if (absolute(exe) && runnable(exe)) return strdup(exe);

	const char *env = getenv("PATH");
	std::string list = env ? env : defaultPath();
	if (list.empty() || list.back() != ':') list += ':';

	bool skipped = false;
	size_t from = 0;
	for (size_t colon; (colon = list.find(':', from)) != std::string::npos; from = colon + 1) {
		std::string elem = list.substr(from, colon - from);
		char cand[1024];
		int n = snprintf(cand, sizeof cand, "%s/%s", elem.empty() ? "." : elem.c_str(), exe);
		if (n < 0 || (size_t)n >= sizeof cand) {   // never tried cut short
			skipped = true;
			continue;
		}
		if (runnable(cand)) return strdup(cand);
	}
	errno = skipped ? ENAMETOOLONG : ENOENT;
	return nullptr;
}
