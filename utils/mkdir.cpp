// Creating a directory together with its missing ancestors.
//
// mkdirp(dir), mkdirf(file): 0 on success, -1 with errno on failure.
// Both cut their argument at slashes while they work (it must be writable)
// and put every slash back before they return.
// test_mkdirp(dir): creates nothing; 0 when the deepest existing one of dir
// and its ancestors is writable by the process, else -1 (ENAMETOOLONG for a
// path that does not fit its 1024-byte buffer).
//
// The root directory stands for the empty directory part: mkdirf("/name")
// has "/" as its directory (which exists, so it answers 0), and the walk of
// test_mkdirp("/missing/x") ends at "/" rather than at the empty name.
#include "utils.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// One step of mkdirp: an existing object of any type counts as success, so
// that an existing file fails at the next step with ENOTDIR.
int do_mkdir(const char *dir, mode_t mode)
{
	int r = smartMkdir(dir, mode);
	if (r == 0) return 0;
	if (errno == EEXIST) return 0;
	int saved = errno;
	if (isdir_follow(dir)) return 0;   // made meanwhile, or a link to one
	errno = saved;
	return r;
}

}  // namespace

int mkdirp(char *dir)
{
	if (do_mkdir(dir, 0777) == 0) return 0;   // the common case: one call
	for (char *p = dir + 1; *dir && *p; p++) {
		if (*p != '/') continue;
		*p = 0;
		int r = do_mkdir(dir, 0777);
		*p = '/';
		if (r != 0) return r;
	}
	return do_mkdir(dir, 0777);
}

int mkdirf(char *file)
{
	char *slash = strrchr(file, '/');
	if (!slash) return 0;
	if (slash == file) return isdir_follow("/") ? 0 : -1;   // directly under the root
	*slash = 0;
	int r = isdir_follow(file) ? 0 : mkdirp(file);
	int saved = errno;
	*slash = '/';
	errno = saved;
	return r;
}

int test_mkdirp(const char *dir)
{
	char buf[1024];
	const char *lead = IsFullPath(dir) ? "" : "./";
	size_t ll = strlen(lead), n = strlen(dir);
	if (ll + n >= sizeof buf) {   // never truncated: a path cut short could answer wrongly
		errno = ENAMETOOLONG;
		return -1;
	}
	memcpy(buf, lead, ll);
	memcpy(buf + ll, dir, n + 1);
	for (;;) {
		if (access(buf, W_OK) == 0) return 0;
		if (errno != ENOENT) return -1;
		char *slash = strrchr(buf, '/');
		if (!slash) return -1;
		if (slash == buf) {
			if (buf[1] == 0) return -1;   // "/" itself: nothing further up
			slash++;                      // keep "/" for the root
		}
		*slash = 0;
	}
}
