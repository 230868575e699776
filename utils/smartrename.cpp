// A mkdir that accepts an existing directory, and an unlink and a rename
// that try a second time after loosening permissions.
//
// smartMkdir(dir, mode): 0 when dir is already a directory (not following
//   links), else the result of mkdir(dir, mode).
// smartUnlink(file), smartRename(old, new_): 0 on success, else -1 with errno
//   set to the error of the FIRST attempt, whatever happened afterwards.
//   They say on stderr why they failed, each message only where noted below.
#include "utils.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

int smartMkdir(const char *dir, mode_t mode)
{
	if (isdir(dir)) return 0;
	return mkdir(dir, mode);
}

int smartUnlink(const char *file)
{
	if (unlink(file) == 0) return 0;
	int first = errno;

	// The second attempt works on a copy in a 1024-byte buffer. A path that
	// does not fit gets no second attempt and no message: it fails with the
	// first error, as every failure here does.
	char dir[1024];
	size_t n = strlen(file);
	if (n >= sizeof dir) {
		errno = first;
		return -1;
	}
	memcpy(dir, file, n + 1);
	const char *d = dirname(dir);

	if (access(d, W_OK) != 0) {
		if (errno != ENOENT) fprintf(stderr, "Unable to unlink %s, dir %s not writable.\n", file, full_name(d));
		errno = first;
		return -1;
	}
	(void)chmod(file, 0700);
	if (unlink(file) == 0) return 0;
	if (access(file, F_OK) == 0) fprintf(stderr, "unlink: cannot unlink %s, errno = %d\n", full_name(file), first);
	errno = first;
	return -1;
}

int smartRename(const char *old, const char *new_)
{
	if (rename(old, new_) == 0) return 0;
	if (strcmp(old, new_) == 0) return 0;
	int first = errno;
	if (chmod(new_, 0700) != 0) {
		errno = first;
		return -1;
	}
	if (rename(old, new_) == 0) return 0;
	int second = errno;

	// full_name keeps one result buffer, so the first name is copied out
	// before the second call. An empty result means a name that could not be
	// made absolute; two of those say nothing about the files being one.
	std::string from = full_name(old);
	std::string to = full_name(new_);
	if (!from.empty() && from == to) return 0;
	fprintf(stderr, "rename: cannot rename from %s to %s, errno=%d\n", from.c_str(), to.c_str(), second);
	errno = first;
	return -1;
}
