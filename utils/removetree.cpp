// Tree removal relative to a descriptor.
//
// remove_tree_at(dirfd, name): removes name (relative to dirfd, or AT_FDCWD)
//   and, when it is a directory, everything below it. A symbolic link is
//   removed, never followed, wherever it sits; a directory that its owner
//   may not write or search is given those bits first, so that it can be
//   emptied. Every level is opened relative to the one above it and no path
//   is ever formed, so names of any length and depth work, up to one
//   descriptor per level. 0 when name is gone (also when it was missing);
//   -1 with errno from the first step that failed, with what could be
//   removed removed.
//
// remove_tree_contents(fd): the same for everything inside the directory
//   open as fd, which stays: for a tree that must be removed as the one
//   that was opened, whatever its name has come to stand for meanwhile.
//
// Made only of system calls on descriptors and buffers on the stack, with no
// allocation: async-signal-safe, so an interrupt handler may use it to
// remove a temporary tree.
#include "fileutils.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// The record that getdents64 fills.
struct Dent {
	ino64_t ino;
	off64_t off;
	unsigned short reclen;
	unsigned char type;
	char name[];
};

bool isDots(const char *n) { return n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0)); }

// Removes the entries of the directory open as fd, one batch of the listing
// after another, until it meets a subdirectory: then returns 1 with its name
// in sub (which holds any name a directory can hold). 0 when the directory
// is empty, -1 with errno. The caller removes the subdirectory handed out
// and calls again, so every call starts the listing afresh and nothing
// depends on how a listing that changes under it is read.
int removeFilesOnce(int fd, char sub[256])
{
	if (lseek(fd, 0, SEEK_SET) < 0) return -1;
	alignas(Dent) char buf[4096];
	for (;;) {
		long n = syscall(SYS_getdents64, fd, buf, sizeof buf);
		if (n < 0) return -1;
		if (n == 0) return 0;
		for (long at = 0; at < n;) {
			const Dent *e = reinterpret_cast<const Dent *>(buf + at);
			at += e->reclen;
			if (isDots(e->name)) continue;
			unsigned char type = e->type;
			if (type == DT_UNKNOWN) {
				struct stat sb;
				if (fstatat(fd, e->name, &sb, AT_SYMLINK_NOFOLLOW) != 0) {
					if (errno == ENOENT) continue;   // gone meanwhile
					return -1;
				}
				type = S_ISDIR(sb.st_mode) ? DT_DIR : DT_REG;
			}
			if (type == DT_DIR) {
				strcpy(sub, e->name);   // a name is at most 255 bytes
				return 1;
			}
			if (unlinkat(fd, e->name, 0) != 0 && errno != ENOENT) return -1;
		}
	}
}

// Empties the directory open as fd, depth first.
int emptyDir(int fd)
{
	char sub[256];
	for (;;) {
		int r = removeFilesOnce(fd, sub);
		if (r <= 0) return r;
		if (remove_tree_at(fd, sub) != 0) return -1;
	}
}

}  // namespace

int remove_tree_contents(int fd)
{
	struct stat sb;
	if (fstat(fd, &sb) != 0) return -1;
	if ((sb.st_mode & 0700) != 0700 && fchmod(fd, (sb.st_mode & 07777) | 0700) != 0) return -1;
	return emptyDir(fd);
}

int remove_tree_at(int dirfd, const char *name)
{
	// Most calls meet a file or an empty directory: try those first.
	if (unlinkat(dirfd, name, 0) == 0 || errno == ENOENT) return 0;
	const int first = errno;
	struct stat top;
	if (fstatat(dirfd, name, &top, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : -1;
	if (!S_ISDIR(top.st_mode)) {   // the first answer was the real one
		errno = first;
		return -1;
	}
	if (unlinkat(dirfd, name, AT_REMOVEDIR) == 0 || errno == ENOENT) return 0;
	// Not empty, or not ours to remove (the permission check comes before
	// the emptiness check): empty it all the same, as far as it goes, and
	// try once more at the end.
	const int refused = errno;

	// O_NOFOLLOW | O_DIRECTORY: should a symbolic link have taken the
	// directory's place meanwhile, this fails instead of entering it.
	int fd = openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
	if (fd < 0 && errno == EACCES) {
		// A directory we may not read (root never gets here): give the owner
		// its bits by name, without following a link that may have taken its
		// place (glibc does this on an O_PATH descriptor through /proc).
		if (fchmodat(dirfd, name, (top.st_mode & 07777) | 0700, AT_SYMLINK_NOFOLLOW) != 0) return -1;
		fd = openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
	}
	if (fd < 0) {
		if (errno != ENOENT) errno = refused;
		return errno == ENOENT ? 0 : -1;
	}
	struct stat sb;
	int rc = fstat(fd, &sb);
	if (rc == 0 && (sb.st_mode & 0700) != 0700) rc = fchmod(fd, (sb.st_mode & 07777) | 0700);
	if (rc == 0) rc = emptyDir(fd);
	int e = errno;
	close(fd);
	errno = e;
	if (rc != 0) return -1;
	if (unlinkat(dirfd, name, AT_REMOVEDIR) != 0 && errno != ENOENT) return -1;
	return 0;
}
