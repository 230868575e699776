// The times table (layout in times.h): written by qn-pack, read and applied
// by the installer.
#include "times.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "fileutils.h"
#include "internal.h"
#include "utils.h"

namespace {

constexpr size_t kEntryFixed = 2 + 2 + 1 + 8 + 4;  // every entry's bytes besides its path's
constexpr uint32_t kNsecLimit = 1000000000;
// Threads that set the times, at most. The 3,042 files and 57 directories
// of bench/mkproduct.py's tree, freshly extracted, took 13.3 ms on one
// thread, 7.7 on two, 4.3 on four, 3.0 on eight, 2.55 on twelve and 2.6 on
// sixteen (medians of eight runs on 15 cores, given the processors by
// SCHED_FIFO over a busy machine): each utimensat costs some 4 us in the
// file system, and beyond twelve the threads only wait for each other there.
constexpr int kMaxThreads = 12;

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
	return path.size() <= kTimesPathMax && path_fault_of(path, kPathCanonical) == path_fault::none;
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

// The entries of the table that one directory holds, and what the pieces
// of work on it share: the directory opened beneath the top and its listing,
// made once by the first piece that needs them.
struct Group {
	std::string dir;                // "" the top
	std::vector<size_t> members;    // into the table, in its order
	std::atomic<size_t> left{0};    // pieces not yet done: the last one closes own
	std::once_flag once;
	qn::Fd own;                     // the directory, unless it is the top itself
	int at = -1;                    // the directory's descriptor, or -1 with...
	int open_errno = 0;             // ...why it could not be reached
	bool listed = false;            // names holds its listing
	std::vector<dir_entry> names;
};

// A run of a group's members, set by one thread.
struct Piece {
	Group *group;
	size_t begin, end;  // into group->members
};

// Pieces of at most this many entries, so that a directory of thousands
// of files is shared out among the threads.
constexpr size_t kPieceEntries = 128;
// Entries that are worth a thread of their own: at a few microseconds each,
// about a millisecond of work, twenty times what starting a thread costs.
constexpr size_t kThreadEntries = 256;

// The kind of name in g's directory: its listing's type where the listing
// could be read and says, else what fstatat says; DT_UNKNOWN when it is
// missing. 0, or -1 with errno when it cannot be looked at.
int kind_of(const Group &g, const std::string &name, unsigned char *type)
{
	if (g.listed && name != ".") {
		auto it = std::lower_bound(g.names.begin(), g.names.end(), name,
		                           [](const dir_entry &e, const std::string &n) { return e.name < n; });
		if (it == g.names.end() || it->name != name) {
			*type = DT_UNKNOWN;
			errno = ENOENT;
			return 0;
		}
		if (it->type != DT_UNKNOWN) {
			*type = it->type;
			return 0;
		}
	}
	struct stat sb;
	if (fstatat(g.at, name.c_str(), &sb, AT_SYMLINK_NOFOLLOW) != 0) {
		if (errno != ENOENT) return -1;
		*type = DT_UNKNOWN;
		return 0;
	}
	*type = IFTODT(sb.st_mode);
	return 0;
}

// 1 set, 0 skipped, -1 failed with errno.
int apply_one(const Group &g, const tree_time &t)
{
	if (g.at < 0) {
		errno = g.open_errno;
		return errno == ENOENT || errno == ENOTDIR || errno == ELOOP ? 0 : -1;
	}
	size_t slash = t.path.rfind('/');
	std::string name = t.path.empty() ? "." : slash == std::string::npos ? t.path : t.path.substr(slash + 1);
	unsigned char type;
	if (kind_of(g, name, &type) != 0) return -1;
	if (type != (t.dir ? DT_DIR : DT_REG)) return 0;
	// Should the name change between the look and the set, the set still
	// follows no link: at worst it lands on the link itself.
	struct timespec ts[2];
	ts[0].tv_sec = 0;
	ts[0].tv_nsec = UTIME_OMIT;
	ts[1].tv_sec = (time_t)t.sec;
	ts[1].tv_nsec = (long)t.nsec;
	if (utimensat(g.at, name.c_str(), ts, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : -1;
	return 1;
}

// The table's entries set by a few threads, directory by directory: each
// directory is opened beneath the top and listed once (its listing tells
// each name's kind, which spares a status call per entry), then every
// entry in it is set relative to that descriptor. What is set does not
// depend on the order, as setting a time changes no directory; the failure
// reported is the one the table's reverse order meets first, whatever the
// threads did, so the result is the same with any number of them.
class Apply {
public:
	Apply(int top, const std::vector<tree_time> &entries) : top_(top), entries_(entries) {}

	int run(int threads, times_applied *counts)
	{
		plan();
		// A thread for every kThreadEntries entries at most: a small table
		// (the directories' second pass) is done before a thread would start.
		const size_t most = std::min(pieces_.size(), (entries_.size() + kThreadEntries - 1) / kThreadEntries);
		threads = std::max(1, std::min(threads, (int)most));
		std::vector<std::thread> helpers;
		if (threads > 1) helpers = start_workers(threads - 1, [this](int) { work(); });
		work();
		for (std::thread &t : helpers) t.join();
		counts->set += set_;
		counts->skipped += skipped_;
		if (failed_at_ == kNone) return 0;
		counts->failed = entries_[failed_at_].path;
		errno = failed_errno_;
		return -1;
	}

private:
	static constexpr size_t kNone = SIZE_MAX;

	// The groups, each entry in the one of its parent (the top's own entry
	// in the top's), and their pieces.
	void plan()
	{
		std::unordered_map<std::string, Group *> by_dir;
		for (size_t i = 0; i < entries_.size(); i++) {
			const std::string &path = entries_[i].path;
			size_t slash = path.rfind('/');
			std::string dir = slash == std::string::npos ? "" : path.substr(0, slash);
			Group *&g = by_dir[dir];
			if (!g) {
				g = &groups_.emplace_back();
				g->dir = std::move(dir);
			}
			g->members.push_back(i);
		}
		for (Group &g : groups_) {
			for (size_t b = 0; b < g.members.size(); b += kPieceEntries)
				pieces_.push_back({&g, b, std::min(b + kPieceEntries, g.members.size())});
			g.left = (g.members.size() + kPieceEntries - 1) / kPieceEntries;
		}
	}

	void open_group(Group &g)
	{
		if (g.dir.empty()) {
			g.at = top_;
		} else {
			// SECURITY: a link on the way fails as ELOOP and is never
			// gone through.
			g.own.reset(open_beneath(top_, g.dir.c_str(), O_PATH | O_DIRECTORY));
			g.at = g.own.get();
			if (g.at < 0) {
				g.open_errno = errno;
				return;
			}
		}
		// A directory that cannot be listed (not readable) is looked at
		// name by name instead.
		g.listed = list_dir_sorted(g.at, &g.names) == 0;
	}

	void work()
	{
		uint64_t set = 0, skipped = 0;
		for (size_t p; (p = next_.fetch_add(1, std::memory_order_relaxed)) < pieces_.size();) {
			const Piece &piece = pieces_[p];
			Group &g = *piece.group;
			std::call_once(g.once, [this, &g] { open_group(g); });
			for (size_t k = piece.end; k-- > piece.begin;) {
				const size_t i = g.members[k];
				int r = apply_one(g, entries_[i]);
				if (r < 0) {
					fail(i, errno);
					break;
				}
				(r ? set : skipped)++;
			}
			if (g.left.fetch_sub(1) == 1) g.own.reset();
		}
		set_ += set;
		skipped_ += skipped;
	}

	// Of the entries that failed, the last in the table's order is named.
	void fail(size_t i, int err)
	{
		std::lock_guard<std::mutex> hold(fault_lock_);
		if (failed_at_ == kNone || i > failed_at_) {
			failed_at_ = i;
			failed_errno_ = err;
		}
	}

	const int top_;
	const std::vector<tree_time> &entries_;
	std::deque<Group> groups_;
	std::vector<Piece> pieces_;
	std::atomic<size_t> next_{0};
	std::atomic<uint64_t> set_{0}, skipped_{0};
	std::mutex fault_lock_;
	size_t failed_at_ = kNone;
	int failed_errno_ = 0;
};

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

int apply_times(int top, const std::vector<tree_time> &entries, times_applied *counts, int threads)
{
	if (threads <= 0) threads = std::min(usable_cores(), kMaxThreads);
	Apply apply(top, entries);
	return apply.run(threads, counts);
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
