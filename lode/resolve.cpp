// Parent resolution beneath the start directory, and the lexical path
// checks that every name of an archive passes first.
//
// The archive is outside input. Every parent directory is resolved beneath
// a descriptor of the directory lode started in, or of a directory already
// resolved beneath it, and never through a symbolic link; entries are then
// created relative to the parent's descriptor (O_CREAT | O_EXCL |
// O_NOFOLLOW, symlinkat, linkat without following), never by a name that
// something could have swapped in between. Do not replace any of this with
// plain path-based calls: a name checked and then used can be a different
// file by the time it is used.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "fileutils.h"
#include "lode.h"
#include "lode_internal.h"

namespace {

constexpr int kRetry = -3;         // openat2 cannot do it: the walk must
constexpr size_t kMaxLevels = 63;  // bounds the descriptors the chain holds

// The directory comp beneath dirfd, not following it: a descriptor;
// kSymlink when comp is a symbolic link (open_step says ELOOP for that
// alone), else kFailed with errno.
int openDir(int dirfd, const char *comp)
{
	int fd = open_step(dirfd, comp, O_PATH | O_DIRECTORY);
	return fd >= 0 ? fd : errno == ELOOP ? kSymlink : kFailed;
}

// One component down from dirfd, never following a symbolic link, making
// the directory when create is set and it is missing. *made tells whether
// this call made it. Inside a directory that this run made (fresh), the
// directory is made first and opened after, which saves the failed open of
// a new directory; elsewhere it is opened first. Either way the open with
// O_NOFOLLOW | O_DIRECTORY is what decides: mkdirat never follows a link
// and fails on any name that exists.
int stepDown(int dirfd, bool fresh, const char *comp, bool create, bool *made)
{
	*made = false;
	if (create && fresh) {
		if (mkdirat(dirfd, comp, 0777) == 0)
			*made = true;
		else if (errno != EEXIST)
			return kFailed;
	}
	int fd = openDir(dirfd, comp);
	if (fd == kFailed && errno == ENOENT && create && !fresh) {
		if (mkdirat(dirfd, comp, 0777) == 0)
			*made = true;
		else if (errno != EEXIST)
			return kFailed;
		fd = openDir(dirfd, comp);
	}
	return fd;
}

// Whether key a names dir or a directory that holds it.
bool holds(const std::string &a, const std::string &dir)
{
	return dir.size() >= a.size() && dir.compare(0, a.size(), a) == 0 && (dir.size() == a.size() || dir[a.size()] == '/');
}

// The component of key that begins at i, and in *end where it ends.
const char *component(const std::string &key, size_t i, size_t *end, std::string &comp)
{
	size_t j = key.find('/', i);
	*end = j == std::string::npos ? key.size() : j;
	comp.assign(key, i, *end - i);
	return comp.c_str();
}

}  // namespace

int Resolver::start()
{
	if (!start_) {
		int fd = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
		if (fd < 0) return -1;
		start_ = std::make_shared<qn::Fd>(fd);
	}
	return start_->get();
}

size_t Resolver::held() const { return (start_ ? 1 : 0) + chain_.size() + (target_fd_ ? 1 : 0); }

void Resolver::forget()
{
	chain_.clear();
	last_.reset();
	target_fd_.reset();
	target_key_.clear();
}

void Resolver::push(std::string key, int fd, bool fresh)
{
	if (fresh && made_) made_->push_back(key);
	chain_.push_back({std::move(key), std::make_shared<qn::Fd>(fd), fresh});
}

// The whole of dir (a key) beneath base in one call, where the kernel has
// openat2 (utils/beneath learns once whether it has): no symbolic link
// anywhere, nothing outside base. A descriptor; kSymlink; kFailed with
// errno (ENOENT: something is missing); or kRetry.
int Resolver::beneath(int base, const char *dir)
{
	if (!try_openat2_) return kRetry;
	int fd = openat2_beneath(base, dir, O_PATH | O_DIRECTORY);
	if (fd >= 0) return fd;
	switch (errno) {
	case ELOOP:
	case EXDEV:
		return kSymlink;
	case ENOSYS:  // no openat2 here, or a filter refuses it
		return kRetry;
	default:
		return kFailed;
	}
}

// The directory of key dir, made with its missing parents: a descriptor of
// the chain, or kFailed with errno, or kSymlink.
int Resolver::chainDir(const std::string &dir)
{
	parent_not_dir_ = false;
	if (start() < 0) return kFailed;
	while (!chain_.empty() && !holds(chain_.back().key, dir)) chain_.pop_back();
	last_ = chain_.empty() ? start_ : chain_.back().fd;
	if (chain_.empty() ? dir.empty() : chain_.back().key.size() == dir.size()) return last_->get();
	size_t i = chain_.empty() ? 0 : chain_.back().key.size() + 1;
	int below = last_->get();
	bool fresh = !chain_.empty() && chain_.back().fresh;
	// Several levels that should already exist, in one call.
	if (!fresh && dir.find('/', i) != std::string::npos) {
		int fd = beneath(below, dir.c_str() + i);
		if (fd >= 0) {
			push(dir, fd, false);
			last_ = chain_.back().fd;
			return fd;
		}
		if (fd == kSymlink || (fd == kFailed && errno != ENOENT && errno != ENOTDIR)) return fd;
		// Missing levels (or no openat2): the walk makes them. It also
		// finds which component is not a directory.
	}
	std::string comp;
	while (i < dir.size()) {
		size_t j;
		component(dir, i, &j, comp);
		bool made;
		int fd = stepDown(below, fresh, comp.c_str(), true, &made);
		if (fd < 0) {
			parent_not_dir_ = fd == kFailed && errno == ENOTDIR && j == dir.size();
			return fd;
		}
		// Deep trees keep only the deepest level beyond the bound.
		if (chain_.size() >= kMaxLevels) chain_.pop_back();
		push(dir.substr(0, j), fd, made);
		last_ = chain_.back().fd;
		below = fd;
		fresh = made;
		i = j + 1;
	}
	return below;
}

// The directory of key dir for a hard-link target, never made: a
// descriptor of the chain or of the target cache, or kFailed with errno,
// or kSymlink. The chain is left as it is.
int Resolver::targetDir(const std::string &dir)
{
	if (start() < 0) return kFailed;
	if (dir.empty()) return start_->get();
	for (auto &l : chain_)
		if (l.key == dir) return l.fd->get();
	if (target_fd_ && target_key_ == dir) return target_fd_.get();
	int fd = beneath(start_->get(), dir.c_str());
	if (fd == kRetry) {
		// One component at a time.
		qn::Fd held;
		int cur = start_->get();
		std::string comp;
		for (size_t i = 0, j; i < dir.size(); i = j + 1) {
			component(dir, i, &j, comp);
			bool made;
			int next = stepDown(cur, false, comp.c_str(), false, &made);
			if (next < 0) return next;
			held.reset(next);
			cur = next;
		}
		fd = held.release();
	}
	if (fd < 0) return fd;
	target_fd_.reset(fd);
	target_key_ = dir;
	return fd;
}

int Resolver::parentOf(const char *path, const char **base, bool create)
{
	const char *slash = strrchr(path, '/');
	*base = slash ? slash + 1 : path;
	lode_key_into(key_, path, slash ? (size_t)(slash - path) : 0);
	return create ? chainDir(key_) : targetDir(key_);
}

// ------------------------------------------------------------ path checks

void lode_key_into(std::string &out, const char *path, size_t len)
{
	out.clear();
	for (size_t i = 0; i < len;) {
		const char *slash = (const char *)memchr(path + i, '/', len - i);
		size_t j = slash ? (size_t)(slash - path) : len;
		std::string_view comp(path + i, j - i);
		if (!comp.empty() && comp != ".") {
			if (!out.empty()) out += '/';
			out.append(comp);
		}
		i = j + 1;
	}
}

std::string lode_key(const char *path, int len)
{
	std::string out;
	lode_key_into(out, path, len > 0 ? (size_t)len : 0);
	return out;
}
