// The tree copy: descriptors all the way, file data through copy_file_range.
//
// copy_tree_at(srcdir, src, dstdir, dst, fault): copies the entries of the
//   directory src (relative to srcdir, or AT_FDCWD) into the existing
//   directory dst (relative to dstdir; never a symbolic link), depth first,
//   in the byte order of the names. Regular files keep their contents,
//   permission bits and modification times, directories their permission
//   bits and modification times, symbolic links their targets (never
//   followed); set-user-id, set-group-id and sticky bits are never
//   carried, and nothing is ever overwritten: an entry that
//   exists in dst already fails the copy with EEXIST. Anything else (a
//   named pipe, a socket, a device) fails it with EINVAL.
//   0, or -1 with errno; then, when fault is given, fault->path names the
//   entry that failed, src or dst joined with its relative name: the copy's
//   name when it could not be made, the source's for everything else (the
//   data of a file included) and fault->not_copyable says that the entry
//   was of a kind the copy does not carry.
//   What was copied before the failure stays; removing it is the caller's.
//
// Files and directories are created with the modes they are to have. Where
// the file-creation mask would take bits away, the mode is set on the
// descriptor afterwards; the mask is read once per copy (umask has no way
// to read it without setting it, so it is set back at once). Times are set
// on the descriptor too: a file's once its data is written, a directory's
// once it is filled, since making entries in it changes it.
#include "fileutils.h"
#include "internal.h"
#include "utils.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

struct Copy {
	mode_t mask;
	tree_copy_fault *fault;

	bool fail(const std::string &path, bool not_copyable = false)
	{
		if (fault) {
			qn::SaveErrno keep;
			fault->path = path;
			fault->not_copyable = not_copyable;
		}
		return false;
	}
	bool notCopyable(const std::string &path)
	{
		errno = EINVAL;
		return fail(path, true);
	}
	bool data(int in, int out, off_t size, const std::string &src);
	bool file(int sdir, int ddir, const char *name, const std::string &src, const std::string &dst);
	bool link(int sdir, int ddir, const char *name, const std::string &src, const std::string &dst);
	bool dir(int sdir, int ddir, const char *name, const std::string &src, const std::string &dst);
	bool contents(int sdir, int ddir, const std::string &src, const std::string &dst);
};

// size bytes, through copy_file_range where the kernel can (no copy through
// our memory, and reflinks where the file system has them), else
// read/write. The size comes from the source's status, so the usual last
// call that only finds the end is not made; a file that grows meanwhile is
// copied as it was when it was looked at, one that shrinks as far as it goes.
// The modification time of sb on the descriptor fd; access times are left
// to the copy.
bool keep_time(int fd, const struct stat &sb)
{
	struct timespec ts[2] = {{0, UTIME_OMIT}, sb.st_mtim};
	return futimens(fd, ts) == 0;
}

bool Copy::data(int in, int out, off_t size, const std::string &src)
{
	bool fast = true;
	std::vector<char> buf;
	for (off_t done = 0; done < size;) {
		size_t want = (size_t)std::min<off_t>(size - done, 1 << 30);
		ssize_t n;
		if (fast) {
			n = copy_file_range(in, nullptr, out, nullptr, want, 0);
			if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP ||
			              errno == EBADF || errno == EPERM)) {
				fast = false;
				continue;
			}
			if (n < 0 && errno != EINTR) return fail(src);
		} else {
			if (buf.empty()) buf.resize(1 << 16);
			n = read_all(in, buf.data(), std::min(want, buf.size()));
			if (n < 0) return fail(src);
			if (n > 0 && write_all(out, buf.data(), (size_t)n) != 0) return fail(src);
		}
		if (n < 0) continue;   // copy_file_range met EINTR
		if (n == 0) return true;
		done += n;
	}
	return true;
}

bool Copy::file(int sdir, int ddir, const char *name, const std::string &src, const std::string &dst)
{
	// Never blocks, should a named pipe have taken the file's place.
	qn::Fd in(openat(sdir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
	if (!in) return fail(src);
	struct stat sb;
	if (fstat(in.get(), &sb) != 0) return fail(src);
	if (!S_ISREG(sb.st_mode)) return notCopyable(src);
	mode_t mode = sb.st_mode & 0777;
	qn::Fd out(openat(ddir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
	if (!out) return fail(dst);
	if (!data(in.get(), out.get(), sb.st_size, src)) return false;
	if ((mode & mask) && fchmod(out.get(), mode) != 0) return fail(dst);
	if (!keep_time(out.get(), sb)) return fail(dst);
	if (close(out.release()) != 0) return fail(dst);
	return true;
}

bool Copy::link(int sdir, int ddir, const char *name, const std::string &src, const std::string &dst)
{
	std::vector<char> target(PATH_MAX);
	for (;;) {
		ssize_t n = readlinkat(sdir, name, target.data(), target.size());
		if (n < 0) return fail(src);
		if ((size_t)n < target.size()) {
			target[(size_t)n] = 0;
			break;
		}
		target.resize(target.size() * 2);   // a target longer than PATH_MAX
	}
	if (symlinkat(target.data(), ddir, name) != 0) return fail(dst);
	return true;
}

// A directory is made owner-writable while it is filled; its own mode and
// time last.
bool Copy::dir(int sdir, int ddir, const char *name, const std::string &src, const std::string &dst)
{
	qn::Fd s(openat(sdir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
	if (!s) return fail(src);
	struct stat sb;
	if (fstat(s.get(), &sb) != 0) return fail(src);
	mode_t mode = sb.st_mode & 0777;
	bool later = (mode & 0700) != 0700 || (mode & mask);
	if (mkdirat(ddir, name, later ? 0700 : mode) != 0) return fail(dst);
	qn::Fd d(openat(ddir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
	if (!d) return fail(dst);
	if (!contents(s.get(), d.get(), src, dst)) return false;
	if (later && fchmod(d.get(), mode) != 0) return fail(dst);
	if (!keep_time(d.get(), sb)) return fail(dst);
	return true;
}

// Each entry by the type the listing gives, so that a link costs no status
// call and a file or a directory one (on the open descriptor).
bool Copy::contents(int sdir, int ddir, const std::string &src, const std::string &dst)
{
	std::vector<dir_entry> entries;
	if (list_dir_sorted(sdir, &entries) != 0) return fail(src);
	for (const auto &e : entries) {
		const char *n = e.name.c_str();
		std::string s = src + "/" + e.name, d = dst + "/" + e.name;
		unsigned char t = e.type;
		if (t == DT_UNKNOWN) {
			struct stat sb;
			if (fstatat(sdir, n, &sb, AT_SYMLINK_NOFOLLOW) != 0) return fail(s);
			t = S_ISDIR(sb.st_mode) ? DT_DIR : S_ISLNK(sb.st_mode) ? DT_LNK : S_ISREG(sb.st_mode) ? DT_REG : DT_FIFO;
		}
		bool ok;
		switch (t) {
		case DT_DIR: ok = dir(sdir, ddir, n, s, d); break;
		case DT_LNK: ok = link(sdir, ddir, n, s, d); break;
		case DT_REG: ok = file(sdir, ddir, n, s, d); break;
		default: ok = notCopyable(s);
		}
		if (!ok) return false;
	}
	return true;
}

}  // namespace

int copy_tree_at(int srcdir, const char *src, int dstdir, const char *dst, tree_copy_fault *fault)
{
	Copy c{0, fault};
	c.mask = umask(0);
	umask(c.mask);
	qn::Fd s(openat(srcdir, src, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
	qn::Fd d;
	if (s) d.reset(openat(dstdir, dst, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
	bool ok = !s ? c.fail(src) : !d ? c.fail(dst) : c.contents(s.get(), d.get(), src, dst);
	return ok ? 0 : -1;
}
