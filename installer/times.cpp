// The times table (layout in times.h): written by qn-pack, read and applied
// by the installer.
#include "times.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <string_view>

#include "internal.h"

namespace {

constexpr size_t kEntryFixed = 2 + 2 + 1 + 8 + 4;  // every entry's bytes besides its path's
constexpr uint32_t kNsecLimit = 1000000000;

void put_le(std::string *out, uint64_t v, int bytes)
{
	for (int i = 0; i < bytes; i++) out->push_back((char)(v >> (8 * i)));
}

uint64_t get_le(const unsigned char *p, int bytes)
{
	uint64_t v = 0;
	for (int i = 0; i < bytes; i++) v |= (uint64_t)p[i] << (8 * i);
	return v;
}

// Whether path is one the layout allows: "" or components joined by single
// slashes, none empty, "." or "..", no NUL.
bool good_path(std::string_view path)
{
	if (path.empty()) return true;
	if (path.size() > kTimesPathMax || path.find('\0') != std::string_view::npos) return false;
	for (size_t i = 0; i <= path.size();) {
		size_t j = std::min(path.find('/', i), path.size());
		std::string_view part = path.substr(i, j - i);
		if (part.empty() || part == "." || part == "..") return false;
		i = j + 1;
	}
	return true;
}

// Reads the table's bytes in order, never past their end.
class Reader {
public:
	Reader(const unsigned char *p, size_t n) : p_(p), left_(n) {}
	bool take(size_t n, const unsigned char **at)
	{
		if (n > left_) return false;
		*at = p_;
		p_ += n;
		left_ -= n;
		return true;
	}
	bool le(int bytes, uint64_t *v)
	{
		const unsigned char *at;
		if (!take((size_t)bytes, &at)) return false;
		*v = get_le(at, bytes);
		return true;
	}
	size_t left() const { return left_; }

private:
	const unsigned char *p_;
	size_t left_;
};

const char *decode_entries(Reader &in, std::vector<tree_time> *out)
{
	const unsigned char *magic;
	uint64_t count;
	if (!in.take(sizeof kTimesMagic, &magic) || !in.le(4, &count)) return "the table is shorter than its header";
	if (memcmp(magic, kTimesMagic, sizeof kTimesMagic) != 0) return "the table is not one of layout QNTIMES1";
	// Each entry takes kEntryFixed bytes at least: a count beyond what the
	// bytes can hold is refused before anything is kept for it.
	if (count > in.left() / kEntryFixed) return "the table counts more entries than it holds";
	out->reserve((size_t)count);
	std::string prev;
	for (uint64_t i = 0; i < count; i++) {
		uint64_t shared, length, kind, sec, nsec;
		const unsigned char *rest;
		if (!in.le(2, &shared) || !in.le(2, &length)) return "the table ends inside an entry";
		if (shared > prev.size() || shared + length > kTimesPathMax) return "an entry's path has a wrong length";
		if (!in.take((size_t)length, &rest) || !in.le(1, &kind) || !in.le(8, &sec) || !in.le(4, &nsec))
			return "the table ends inside an entry";
		tree_time t;
		t.path.assign(prev, 0, (size_t)shared);
		t.path.append((const char *)rest, (size_t)length);
		if (!good_path(t.path)) return "an entry's path is not a path beneath the tree";
		if (i > 0 && t.path <= prev) return "the entries are not in the order of their paths";
		if (kind != 'f' && kind != 'd') return "an entry's kind is neither file nor directory";
		t.dir = kind == 'd';
		if (t.path.empty() && !t.dir) return "the tree's top is listed as a file";
		if (nsec >= kNsecLimit) return "an entry's nanoseconds are a second or more";
		t.sec = (int64_t)sec;
		t.nsec = (uint32_t)nsec;
		prev = t.path;
		out->push_back(std::move(t));
	}
	if (in.left() != 0) return "bytes follow the table's last entry";
	return nullptr;
}

// The parent of the entry being set, opened beneath the top and kept while
// the entries that follow share it.
class Parents {
public:
	explicit Parents(int top) : top_(top) {}

	// The directory dir ("" the top) beneath the top, one component at a
	// time, following no link; -1 with errno (ENOENT, ENOTDIR, ELOOP: the
	// way is not there or not a directory).
	int open(const std::string &dir)
	{
		if (have_ && dir == dir_) return fd_.get();
		have_ = false;
		qn::Fd at(fcntl(top_, F_DUPFD_CLOEXEC, 0));
		for (size_t i = 0; at && i < dir.size();) {
			size_t j = std::min(dir.find('/', i), dir.size());
			// SECURITY: O_NOFOLLOW on every component; a link on the way
			// fails as ENOTDIR or ELOOP and is never gone through.
			at.reset(openat(at.get(), dir.substr(i, j - i).c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
			i = j + 1;
		}
		if (!at) return -1;
		fd_ = std::move(at);
		dir_ = dir;
		have_ = true;
		return fd_.get();
	}

private:
	int top_;
	bool have_ = false;
	std::string dir_;
	qn::Fd fd_;
};

// 1 set, 0 skipped, -1 failed with errno.
int apply_one(Parents &parents, const tree_time &t)
{
	size_t slash = t.path.rfind('/');
	std::string dir = slash == std::string::npos ? "" : t.path.substr(0, slash);
	std::string name = t.path.empty() ? "." : slash == std::string::npos ? t.path : t.path.substr(slash + 1);
	int parent = parents.open(t.path.empty() ? "" : dir);
	if (parent < 0) return errno == ENOENT || errno == ENOTDIR || errno == ELOOP ? 0 : -1;
	struct stat sb;
	if (fstatat(parent, name.c_str(), &sb, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : -1;
	if (t.dir ? !S_ISDIR(sb.st_mode) : !S_ISREG(sb.st_mode)) return 0;
	// Should the name change between the look and the set, the set still
	// follows no link: at worst it lands on the link itself.
	struct timespec ts[2];
	ts[0].tv_sec = 0;
	ts[0].tv_nsec = UTIME_OMIT;
	ts[1].tv_sec = (time_t)t.sec;
	ts[1].tv_nsec = (long)t.nsec;
	if (utimensat(parent, name.c_str(), ts, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : -1;
	return 1;
}

}  // namespace

std::string encode_times(std::vector<tree_time> entries)
{
	std::sort(entries.begin(), entries.end(), [](const tree_time &a, const tree_time &b) { return a.path < b.path; });
	std::string out(kTimesMagic, sizeof kTimesMagic);
	put_le(&out, entries.size(), 4);
	const std::string *prev = nullptr;
	for (const tree_time &t : entries) {
		size_t shared = 0;
		if (prev) {
			size_t most = std::min(prev->size(), t.path.size());
			while (shared < most && (*prev)[shared] == t.path[shared]) shared++;
		}
		put_le(&out, shared, 2);
		put_le(&out, t.path.size() - shared, 2);
		out.append(t.path, shared, std::string::npos);
		out.push_back(t.dir ? 'd' : 'f');
		put_le(&out, (uint64_t)t.sec, 8);
		put_le(&out, t.nsec, 4);
		prev = &t.path;
	}
	return out;
}

const char *decode_times(const unsigned char *bytes, size_t n, std::vector<tree_time> *out)
{
	out->clear();
	Reader in(bytes, n);
	const char *fault = decode_entries(in, out);
	if (fault) out->clear();
	return fault;
}

int apply_times(int top, const std::vector<tree_time> &entries, times_applied *counts)
{
	Parents parents(top);
	for (auto t = entries.rbegin(); t != entries.rend(); ++t) {
		int r = apply_one(parents, *t);
		if (r < 0) {
			qn::SaveErrno keep;
			counts->failed = t->path;
			return -1;
		}
		(r ? counts->set : counts->skipped)++;
	}
	return 0;
}

int apply_times_table(int top, const std::string &bytes, times_applied *counts)
{
	if (bytes.empty()) return 0;
	std::vector<tree_time> entries;
	if (decode_times((const unsigned char *)bytes.data(), bytes.size(), &entries)) {
		errno = EINVAL;
		return -1;
	}
	return apply_times(top, entries, counts);
}
