// Opening beneath a directory: open_beneath, open_parent_beneath,
// openat2_beneath, open_step, and the lexical check beside them,
// path_fault_of.
//
// A name that comes from outside input (an archive, the product's links
// list, a record read back from an installation, a tree others may write
// in) is opened relative to a directory descriptor, never through a
// symbolic link and never outside that directory. Where the kernel has
// openat2 (Linux 5.6), RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS |
// RESOLVE_NO_MAGICLINKS does it in one call. Where it has not, or a seccomp
// filter refuses the call (with ENOSYS, or EPERM from a filter written
// before the call existed), the same is done one component at a time, each
// opened relative to the one before with O_NOFOLLOW (open_step). The walk
// gives the answers openat2 gives, so a caller sees one contract on every
// kernel.
//
// Whether openat2 is to be had is learnt by the first call that is refused
// and kept in one atomic for the whole process, which any thread may read:
// after that no call tries it again. A process that has found it working
// can still be put under a filter later (a forked child): a refusal then
// is learnt the same way, and that call walks.
//
// SECURITY: every component is opened once, relative to the descriptor of
// the one before, and that descriptor is what the next step stands on: no
// name is checked and then used, so nothing can be swapped in between. A
// symbolic link anywhere on the way, the last component included, is
// refused, never followed. Do not replace any of this with a check of the
// name followed by a plain open: the check would hold for a different file
// than the one opened.
//
// Return:
//   open_beneath     a descriptor (close-on-exec), or -1 with errno: ELOOP
//                    (a symbolic link on the way, or the last component
//                    one), EXDEV (rel is absolute or has a ".." component),
//                    ENOENT, ENOTDIR, EACCES, ENAMETOOLONG, or another
//                    error of open(2)
//   open_parent_beneath  the directory that holds rel's last component (a
//                    duplicate of dirfd when rel has no "/"), as
//                    open_beneath opens it
//   openat2_beneath  the same in one openat2 call, or -1 with ENOSYS when
//                    openat2 is not to be had (nothing was opened)
//   open_step        a descriptor, or -1 with errno; ELOOP when name is a
//                    symbolic link, whatever the flags (O_PATH alone opens
//                    the link itself, as open(2) does)
//   path_fault_of    path_fault::none, or the first fault of the name
#include "fileutils.h"

#include "internal.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Set once a call of openat2 has been refused: the walk from then on.
std::atomic<bool> g_openat2_missing{false};

constexpr unsigned long long kResolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;

bool creates(int flags) { return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE; }

// Whether a component of path is "..".
bool has_dotdot(std::string_view path)
{
	for (size_t i = 0; i <= path.size();) {
		size_t j = std::min(path.find('/', i), path.size());
		if (path.substr(i, j - i) == "..") return true;
		i = j + 1;
	}
	return false;
}

// rel one component at a time, as openat2 would resolve it.
int walk_beneath(int dirfd, std::string_view rel, int flags, mode_t mode)
{
	std::vector<std::string> parts;
	bool names_dir = false;  // the last component is "" or ".": a directory is meant
	for (size_t i = 0; i <= rel.size();) {
		size_t j = std::min(rel.find('/', i), rel.size());
		std::string_view part = rel.substr(i, j - i);
		names_dir = part.empty() || part == ".";
		if (!names_dir) parts.emplace_back(part);
		i = j + 1;
	}
	if (parts.empty()) return openat(dirfd, ".", (flags & ~O_NOFOLLOW) | O_CLOEXEC, mode);
	qn::Fd held;
	int at = dirfd;
	for (size_t i = 0; i + 1 < parts.size(); i++) {
		held.reset(open_step(at, parts[i].c_str(), O_PATH | O_DIRECTORY));
		if (!held) return -1;
		at = held.get();
	}
	const char *last = parts.back().c_str();
	const int last_flags = flags | (names_dir ? O_DIRECTORY : 0);
	// O_NOFOLLOW asked for: the last component is what open(2) makes of a
	// link with O_NOFOLLOW (O_PATH: the link itself), as openat2 does.
	if (flags & O_NOFOLLOW) return openat(at, last, last_flags | O_CLOEXEC, mode);
	qn::Fd fd(open_step(at, last, last_flags, mode));
	struct stat sb;
	if (fd && (flags & O_PATH) && !(flags & O_DIRECTORY)) {
		// O_PATH opened a link itself; openat2 refuses it.
		if (fstat(fd.get(), &sb) != 0) return -1;
		if (S_ISLNK(sb.st_mode)) {
			errno = ELOOP;
			return -1;
		}
	}
	return fd.release();
}

}  // namespace

int open_step(int dirfd, const char *name, int flags, mode_t mode)
{
	int fd = openat(dirfd, name, flags | O_NOFOLLOW | O_CLOEXEC, mode);
	if (fd >= 0 || errno != ENOTDIR) return fd;
	// O_DIRECTORY | O_NOFOLLOW refuses a link as ENOTDIR; say ELOOP, as
	// openat2 does, so that a link is told apart from a file.
	struct stat sb;
	if (fstatat(dirfd, name, &sb, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(sb.st_mode))
		errno = ELOOP;
	else
		errno = ENOTDIR;
	return -1;
}

int openat2_beneath(int dirfd, const char *rel, int flags, mode_t mode)
{
	if (g_openat2_missing.load(std::memory_order_relaxed)) {
		errno = ENOSYS;
		return -1;
	}
	struct open_how how;
	memset(&how, 0, sizeof how);
	how.flags = (unsigned)(flags | O_CLOEXEC);
	how.mode = creates(flags) ? mode : 0;  // openat2 refuses a mode it would not use
	how.resolve = kResolve;
	int fd = (int)syscall(SYS_openat2, dirfd, rel, &how, sizeof how);
	if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) return fd;
	// EPERM: a filter that does not know the call. None of the opens asked
	// of this unit fails with EPERM of its own.
	g_openat2_missing.store(true, std::memory_order_relaxed);
	errno = ENOSYS;
	return -1;
}

int open_beneath(int dirfd, const char *rel, int flags, mode_t mode)
{
	std::string_view path(rel);
	// Refused in both ways alike: openat2 would take "d/../d", the walk never.
	if (!path.empty() && (path[0] == '/' || has_dotdot(path))) {
		errno = EXDEV;
		return -1;
	}
	if (path.empty()) return openat(dirfd, ".", (flags & ~O_NOFOLLOW) | O_CLOEXEC, mode);
	int fd = openat2_beneath(dirfd, rel, flags, mode);
	// ENAMETOOLONG: longer than one call takes (PATH_MAX), one component
	// at a time it may fit. EAGAIN: the kernel saw a rename race by and
	// would have the call made again; the walk needs no retry.
	if (fd >= 0 || (errno != ENOSYS && errno != ENAMETOOLONG && errno != EAGAIN)) return fd;
	return walk_beneath(dirfd, path, flags, mode);
}

int open_parent_beneath(int dirfd, const std::string &rel, std::string *last, int flags)
{
	size_t slash = rel.rfind('/');
	if (slash == std::string::npos) {
		*last = rel;
		return fcntl(dirfd, F_DUPFD_CLOEXEC, 3);
	}
	*last = rel.substr(slash + 1);
	return open_beneath(dirfd, rel.substr(0, slash).c_str(), flags | O_DIRECTORY);
}

path_fault path_fault_of(std::string_view path, int rules)
{
	if (path.empty()) return path_fault::empty;
	if (path.find('\0') != std::string_view::npos) return path_fault::nul;
	if (path[0] == '/') return path_fault::absolute;
	if (has_dotdot(path)) return path_fault::dotdot;
	std::string_view part;
	for (size_t i = 0; i <= path.size();) {
		size_t j = std::min(path.find('/', i), path.size());
		part = path.substr(i, j - i);
		if ((rules & kPathCanonical) && (part.empty() || part == ".")) return path_fault::loose;
		i = j + 1;
	}
	// With no last component, or ".", the name is a directory on the way
	// and names nothing of its own.
	return part.empty() || part == "." ? path_fault::no_name : path_fault::none;
}
