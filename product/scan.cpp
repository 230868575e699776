// The scan of an installed tree that the record is made from: every name
// beneath the top, each regular file with its size and checksum.
#include "record.h"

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
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qnrec {
namespace {

// One pool of threads walks the tree and hashes its files: a thread takes a
// directory to list, or a batch of the files of a listed directory to hash,
// so that files are hashed while other directories are still being listed.
// Hashing is much of the cost (SHA-256 reads 1.5 to 3 GB a second), the
// system calls of the walk and of reading the rest; the pool spreads both.
// Each piece of work opens its own directory beneath the top, following no
// symbolic link on the way, and names inside it relative to that descriptor,
// so the threads share no descriptor, and each has a table of descriptors of
// its own: opening and closing files on several threads of one table would
// make them wait for each other in the kernel. The entries are put together
// in the record's order at the end, so the result is the same whichever
// thread did what, and so is the failure reported.

constexpr size_t kBatchFiles = 16;      // files hashed as one piece of work
constexpr off_t kSplitBytes = 1 << 20;  // or fewer, once they hold this much
constexpr size_t kMaxThreads = 16;

// ThreadSanitizer follows descriptors by number across the process, so it
// would take two threads' own descriptors of one number for one and see a
// race: there the threads share the process's table.
#if defined(__SANITIZE_THREAD__)
constexpr bool kOwnDescriptors = false;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kOwnDescriptors = false;
#else
constexpr bool kOwnDescriptors = true;
#endif
#else
constexpr bool kOwnDescriptors = true;
#endif

// What a scan could not do with one name: a failure of the walk (a link
// that cannot be read, a name that cannot be looked at; a directory that
// cannot be opened or listed is its ScanDir's list_errno) or of hashing a
// file. Those of the walk come first, as when the walk was done before any
// hashing.
struct Fault {
	int walk = 0, file = 0;  // errno values; 0: none
};

struct ScanDir {
	ScanDir *parent = nullptr;
	size_t index = 0;    // its entry among parent->kids
	int list_errno = 0;  // it could not be opened or listed
	std::vector<Entry> kids;
	std::vector<Fault> faults;                      // one per kid
	std::vector<std::unique_ptr<ScanDir>> subdirs;  // one per kid: a directory's own
};

// The target of the link name in dirfd, read in one call whatever its
// length. 0, or -1 with errno.
int read_link_at(int dirfd, const char *name, std::string *target)
{
	char small[256];
	ssize_t n = readlinkat(dirfd, name, small, sizeof small);
	if (n < 0) return -1;
	if ((size_t)n < sizeof small) {
		target->assign(small, (size_t)n);
		return 0;
	}
	for (std::vector<char> buf(PATH_MAX + 1);; buf.resize(buf.size() * 2)) {
		n = readlinkat(dirfd, name, buf.data(), buf.size());
		if (n < 0) return -1;
		if ((size_t)n < buf.size()) {
			target->assign(buf.data(), (size_t)n);
			return 0;
		}
	}
}

// Files we own are opened without updating their access time: a first read
// of a freshly written file would otherwise dirty every inode of the tree.
// Once refused (another owner), never asked again.
std::atomic<bool> g_noatime_refused{false};

// The checksum of the regular file name in dirfd into *hex; its status
// into *sb and the bytes read into *got.
int hash_file_into(int dirfd, const char *name, struct stat *sb, std::string *hex, off_t *got)
{
	// Never blocks, should a named pipe have taken the file's place.
	const int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
	int raw = -1;
	bool plain = g_noatime_refused.load(std::memory_order_relaxed);
	if (!plain) {
		raw = openat(dirfd, name, flags | O_NOATIME);
		if (raw < 0 && errno == EPERM) g_noatime_refused.store(plain = true, std::memory_order_relaxed);
	}
	if (plain) raw = openat(dirfd, name, flags);
	qn::Fd fd(raw);
	if (!fd) return -1;
	if (fstat(fd.get(), sb) != 0) return -1;
	if (!S_ISREG(sb->st_mode)) {
		errno = EINVAL;
		return -1;
	}
	unsigned char digest[32];
	u64 bytes;
	if (sha256_fd(fd.get(), digest, &bytes) != 0) return -1;
	*got = (off_t)bytes;
	char text[65];
	sha256_hex(digest, text);
	hex->assign(text, 64);
	return 0;
}

class Scan {
public:
	explicit Scan(int top) : top_(top) {}
	int run(size_t threads, std::vector<Entry> *entries, std::string *failed);

private:
	struct Batch {
		ScanDir *dir;
		size_t begin, end;  // kids
	};

	void work(bool helper);
	void list(ScanDir *d, std::vector<ScanDir *> *dirs, std::vector<Batch> *batches);
	void hash(const Batch &b);
	void collect(ScanDir *d, std::vector<Entry> *out, std::string *walk_path, int *walk_errno,
	             std::string *file_path, int *file_errno);
	static const std::string &path_of(const ScanDir *d);

	const int top_;
	ScanDir root_;
	std::mutex lock_;
	std::condition_variable wake_;
	std::vector<ScanDir *> dirs_;  // to be listed, the last first
	std::vector<Batch> batches_;   // to be hashed
	int busy_ = 0;
	bool done_ = false;
	size_t names_ = 0;  // entries listed so far
	std::atomic<bool> walk_failed_{false};  // hashing is then skipped: that failure is the one reported
};

const std::string &Scan::path_of(const ScanDir *d)
{
	static const std::string top;
	return d->parent ? d->parent->kids[d->index].path : top;
}

// d's listing: its mode, its names in order, its links read; the directories
// and batches of files found go to *dirs and *batches.
void Scan::list(ScanDir *d, std::vector<ScanDir *> *dirs, std::vector<Batch> *batches)
{
	const std::string &path = path_of(d);
	qn::Fd fd(open_beneath(top_, path.c_str(), O_RDONLY | O_DIRECTORY));
	struct stat sb;
	std::vector<dir_entry> names;
	if (!fd || fstat(fd.get(), &sb) != 0 || list_dir_sorted(fd.get(), &names) != 0) {
		d->list_errno = errno;
		walk_failed_ = true;
		return;
	}
	if (d->parent) d->parent->kids[d->index].mode = sb.st_mode & 0777;
	const std::string here = path.empty() ? "" : path + "/";
	d->kids.reserve(names.size());
	d->faults.reserve(names.size());
	size_t files = 0, batch_start = 0;  // the batch being filled
	for (dir_entry &n : names) {
		if (!d->parent && n.name == kRecordName) continue;
		const size_t i = d->kids.size();
		Entry &e = d->kids.emplace_back();
		Fault &f = d->faults.emplace_back();
		e.path = here + n.name;
		unsigned char type = n.type;
		if (type == DT_UNKNOWN) {
			if (fstatat(fd.get(), n.name.c_str(), &sb, AT_SYMLINK_NOFOLLOW) == 0) {
				type = IFTODT(sb.st_mode);
			} else {
				f.walk = errno;
				walk_failed_ = true;
			}
		}
		if (type == DT_DIR) {
			e.kind = Entry::kDir;  // its mode comes with its listing
		} else if (type == DT_LNK) {
			e.kind = Entry::kLink;
			if (read_link_at(fd.get(), n.name.c_str(), &e.target) != 0) {
				f.walk = errno;
				walk_failed_ = true;
			}
		} else {
			e.kind = Entry::kFile;  // or what is none, which hashing refuses
			if (f.walk) continue;
			if (files == 0) batch_start = i;
			if (++files == kBatchFiles) {
				batches->push_back({d, batch_start, i + 1});
				files = 0;
			}
		}
	}
	if (files > 0) batches->push_back({d, batch_start, d->kids.size()});
	d->subdirs.resize(d->kids.size());
	for (size_t i = 0; i < d->kids.size(); i++) {
		if (d->kids[i].kind != Entry::kDir || d->faults[i].walk) continue;
		d->subdirs[i] = std::make_unique<ScanDir>();
		d->subdirs[i]->parent = d;
		d->subdirs[i]->index = i;
	}
	// Taken from the back: the first subdirectory is listed first.
	for (size_t i = d->kids.size(); i-- > 0;)
		if (d->subdirs[i]) dirs->push_back(d->subdirs[i].get());
}

// The files of b hashed in order; once a batch has read kSplitBytes, what
// is left of it goes back to the queue, so that large files are shared out
// although the listing does not tell their sizes.
void Scan::hash(const Batch &b)
{
	if (walk_failed_) return;
	ScanDir *d = b.dir;
	off_t bytes = 0;
	const std::string &path = path_of(d);
	const size_t prefix = path.empty() ? 0 : path.size() + 1;
	qn::Fd dir(open_beneath(top_, path.c_str(), O_PATH | O_DIRECTORY));
	for (size_t i = b.begin; i < b.end; i++) {
		Entry &e = d->kids[i];
		if (e.kind != Entry::kFile || d->faults[i].walk) continue;
		struct stat sb;
		off_t got;
		if (!dir || hash_file_into(dir.get(), e.path.c_str() + prefix, &sb, &e.sha256, &got) != 0) {
			d->faults[i].file = errno;
		} else if (got != sb.st_size) {
			d->faults[i].file = EAGAIN;  // it changed while it was read
		} else {
			e.mode = sb.st_mode & 0777;
			e.size = sb.st_size;
			bytes += got;
		}
		if (bytes >= kSplitBytes && i + 1 < b.end) {
			std::lock_guard<std::mutex> hold(lock_);
			batches_.push_back({d, i + 1, b.end});
			wake_.notify_one();
			return;
		}
	}
}

// A thread of the pool: directories first, so that there is work for every
// thread soon, then batches of files.
void Scan::work(bool helper)
{
	if (helper && kOwnDescriptors) unshare(CLONE_FILES);  // if refused, the shared table serves
	std::vector<ScanDir *> dirs;
	std::vector<Batch> batches;
	std::unique_lock<std::mutex> hold(lock_);
	for (;;) {
		if (!dirs_.empty()) {
			ScanDir *d = dirs_.back();
			dirs_.pop_back();
			busy_++;
			hold.unlock();
			dirs.clear();
			batches.clear();
			list(d, &dirs, &batches);
			hold.lock();
			busy_--;
			names_ += d->kids.size();
			dirs_.insert(dirs_.end(), dirs.begin(), dirs.end());
			batches_.insert(batches_.end(), batches.begin(), batches.end());
			if (!dirs.empty() || !batches.empty()) wake_.notify_all();
		} else if (!batches_.empty()) {
			Batch b = batches_.back();
			batches_.pop_back();
			busy_++;
			hold.unlock();
			hash(b);
			hold.lock();
			busy_--;
		} else if (busy_ == 0 || done_) {
			done_ = true;
			wake_.notify_all();
			return;
		} else {
			wake_.wait(hold);
		}
	}
}

// The entries in the record's order, moved out of the listings, and the
// first failure of the walk and of hashing in that order.
void Scan::collect(ScanDir *d, std::vector<Entry> *out, std::string *walk_path, int *walk_errno,
                   std::string *file_path, int *file_errno)
{
	for (size_t i = 0; i < d->kids.size(); i++) {
		const Fault &f = d->faults[i];
		ScanDir *sub = d->subdirs[i].get();
		out->push_back(std::move(d->kids[i]));
		const std::string &path = out->back().path;
		int walk = f.walk ? f.walk : sub ? sub->list_errno : 0;
		if (walk && !*walk_errno) {
			*walk_errno = walk;
			*walk_path = path;
		}
		if (f.file && !*file_errno) {
			*file_errno = f.file;
			*file_path = path;
		}
		if (sub) collect(sub, out, walk_path, walk_errno, file_path, file_errno);
	}
}

int Scan::run(size_t threads, std::vector<Entry> *entries, std::string *failed)
{
	dirs_.push_back(&root_);
	// The helpers start with the interrupts held, so that one is handled on
	// this thread, never beside it; fewer of them when the system refuses.
	std::vector<std::thread> helpers = start_workers((int)threads - 1, [this](int) { work(true); });
	work(false);
	for (std::thread &t : helpers) t.join();

	entries->reserve(names_);
	std::string walk_path, file_path;
	int walk_errno = root_.list_errno, file_errno = 0;
	if (walk_errno) walk_path = ".";
	collect(&root_, entries, &walk_path, &walk_errno, &file_path, &file_errno);
	if (walk_errno || file_errno) {
		*failed = walk_errno ? walk_path : file_path;
		errno = walk_errno ? walk_errno : file_errno;
		return -1;
	}
	return 0;
}

}  // namespace

int scan_tree(int dirfd, std::vector<Entry> *entries, std::string *failed, size_t threads)
{
	entries->clear();
	Scan scan(dirfd);
	size_t cores = std::min((size_t)usable_cores(), kMaxThreads);
	return scan.run(threads ? std::min(threads, (size_t)64) : cores, entries, failed);
}

int hash_file_at(int dirfd, const char *name, struct stat *sb, std::string *hex)
{
	off_t got;
	return hash_file_into(dirfd, name, sb, hex, &got);
}

}  // namespace qnrec
