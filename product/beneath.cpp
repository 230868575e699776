// Opening beneath the top of an installation without following a symbolic
// link on the way: a record names paths, and a link put into an
// installation must not lead a removal, a check or the scan out of it.
#include "record.h"

#include "internal.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <string>

namespace qnrec {

int open_parent_beneath(int top, const std::string &rel, std::string *last)
{
	qn::Fd dir(fcntl(top, F_DUPFD_CLOEXEC, 3));
	if (!dir) return -1;
	size_t start = 0;
	for (;;) {
		size_t slash = rel.find('/', start);
		if (slash == std::string::npos) {
			*last = rel.substr(start);
			return dir.release();
		}
		std::string part = rel.substr(start, slash - start);
		qn::Fd next(openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
		if (!next) return -1;
		dir = std::move(next);
		start = slash + 1;
	}
}

namespace {

// openat2 with no symbolic link anywhere and nothing outside the top does a
// directory in one call; without it (an older kernel, a filter that refuses
// it), or where it fails, the walk of one component at a time.
std::atomic<bool> g_no_openat2{false};

}  // namespace

int open_dir_beneath(int top, const std::string &rel, int flags)
{
	flags |= O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
	if (rel.empty()) return openat(top, ".", flags & ~O_NOFOLLOW);
	if (!g_no_openat2.load(std::memory_order_relaxed)) {
		struct open_how how;
		memset(&how, 0, sizeof how);
		how.flags = (unsigned)flags;
		how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
		int fd = (int)syscall(SYS_openat2, top, rel.c_str(), &how, sizeof how);
		if (fd >= 0) return fd;
		if (errno == ENOSYS || errno == EPERM) g_no_openat2 = true;
		// Anything else is looked at again the slow way, which says why in
		// its own words (or finds that the name was just being renamed).
	}
	std::string last;
	qn::Fd parent(open_parent_beneath(top, rel, &last));
	return parent ? openat(parent.get(), last.c_str(), flags) : -1;
}

int open_parent_at(int top, const std::string &rel, std::string *last)
{
	size_t slash = rel.rfind('/');
	if (slash == std::string::npos) {
		*last = rel;
		return fcntl(top, F_DUPFD_CLOEXEC, 3);
	}
	*last = rel.substr(slash + 1);
	return open_dir_beneath(top, rel.substr(0, slash), O_RDONLY);
}

}  // namespace qnrec
