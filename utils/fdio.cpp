// Descriptor I/O: the loops over short counts and EINTR, written once.
//
// write_all(fd, buf, n): writes the n bytes at buf to fd, going on after
//   short writes and EINTR. 0 when all of them were written; -1 otherwise,
//   with errno from write (ENOSPC when write wrote nothing and said nothing).
//   How much was written before a failure is not told, as no caller can
//   use it.
// pwrite_all(fd, buf, n, at): the same at offset at, leaving the file
//   position alone.
// read_all(fd, buf, n): reads until n bytes are in or the input ends,
//   going on after short reads and EINTR. The count read (below n only at
//   the end of the input), or -1 with errno from read.
// pread_all(fd, buf, n, at): the same from offset at, leaving the file
//   position alone.
// read_whole_fd(fd, limit, out): *out holds what fd gives from its position
//   to its end, never more than limit + 1 bytes of it (enough to tell that
//   it is too large). 0, or -1 with errno from fstat or read.
// read_whole_file(name, out): the same for the whole file name, opened here
//   (close-on-exec) and closed again, with no limit. 0, or -1 with errno
//   from open or read.
// punch_out(fd, at, n): fallocate's FALLOC_FL_PUNCH_HOLE with
//   FALLOC_FL_KEEP_SIZE over the n bytes at offset at. 0, or -1 with errno.
// punches_holes(dirfd): whether the file system of dirfd punches holes,
//   tried on a probe file that does not outlive the call. errno is kept.
//
// None of them reports or exits.
#include "utils.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "internal.h"

int write_all(int fd, const void *buf, size_t n)
{
	const char *p = static_cast<const char *>(buf);
	while (n > 0) {
		ssize_t w = write(fd, p, n);
		if (w < 0 && errno == EINTR) continue;
		if (w <= 0) {
			if (w == 0) errno = ENOSPC;
			return -1;
		}
		p += w;
		n -= (size_t)w;
	}
	return 0;
}

int pwrite_all(int fd, const void *buf, size_t n, off_t at)
{
	const char *p = static_cast<const char *>(buf);
	while (n > 0) {
		ssize_t w = pwrite(fd, p, n, at);
		if (w < 0 && errno == EINTR) continue;
		if (w <= 0) {
			if (w == 0) errno = ENOSPC;
			return -1;
		}
		p += w;
		at += w;
		n -= (size_t)w;
	}
	return 0;
}

ssize_t read_all(int fd, void *buf, size_t n)
{
	char *p = static_cast<char *>(buf);
	size_t got = 0;
	while (got < n) {
		ssize_t r = read(fd, p + got, n - got);
		if (r < 0 && errno == EINTR) continue;
		if (r < 0) return -1;
		if (r == 0) break;
		got += (size_t)r;
	}
	return (ssize_t)got;
}

ssize_t pread_all(int fd, void *buf, size_t n, off_t at)
{
	char *p = static_cast<char *>(buf);
	size_t got = 0;
	while (got < n) {
		ssize_t r = pread(fd, p + got, n - got, at + (off_t)got);
		if (r < 0 && errno == EINTR) continue;
		if (r < 0) return -1;
		if (r == 0) break;
		got += (size_t)r;
	}
	return (ssize_t)got;
}

int read_whole_fd(int fd, size_t limit, std::string *out)
{
	struct stat sb;
	if (fstat(fd, &sb) != 0) return -1;
	const size_t most = limit < SIZE_MAX ? limit + 1 : SIZE_MAX;
	// The size that fstat gives is a guess (a file may grow, a pipe says
	// 0): room for it and one byte more, so that its end is seen without
	// another round, and twice the room whenever it is full.
	size_t room = sb.st_size > 0 ? (size_t)sb.st_size + 1 : 4096;
	out->resize(std::min(std::max<size_t>(room, 1), most));
	size_t have = 0;
	for (;;) {
		if (have == out->size()) {
			if (have >= most) break;
			out->resize(out->size() > most / 2 ? most : out->size() * 2);
		}
		ssize_t n = read_all(fd, out->data() + have, out->size() - have);
		if (n < 0) {
			out->clear();
			return -1;
		}
		have += (size_t)n;
		if (have < out->size()) break;  // the end of the input
	}
	out->resize(have);
	return 0;
}

int read_whole_file(const char *name, std::string *out)
{
	qn::Fd fd(open(name, O_RDONLY | O_CLOEXEC));
	if (!fd) return -1;
	return read_whole_fd(fd.get(), SIZE_MAX, out);
}

int punch_out(int fd, off_t at, off_t n)
{
	if (n <= 0) return 0;
	return fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, at, n);
}

bool punches_holes(int dirfd)
{
	qn::SaveErrno keep;
	qn::Fd fd(openat(dirfd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
	if (!fd) {
		static const char probe[] = ".punch-probe";
		fd.reset(openat(dirfd, probe, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
		if (!fd) return false;
		unlinkat(dirfd, probe, 0);
	}
	// A file with a block of data: a punch into nothing proves nothing on
	// every file system.
	static const char block[4096] = {1};
	return write_all(fd.get(), block, sizeof block) == 0 && punch_out(fd.get(), 0, sizeof block) == 0;
}
