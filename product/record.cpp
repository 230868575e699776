// The installation record: its text form, reading and writing it, and the
// scan of an installed tree that it is made from. The format is described in
// record.h.
#include "record.h"

#include "fileutils.h"
#include "internal.h"
#include "utils.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

namespace qnrec {
namespace {

constexpr const char kMagic[] = "qn-installation 1";

// A byte that a field carries only escaped: the writer never puts one in
// raw, and a raw NUL would cut the name where the system calls read it.
bool needs_escape(unsigned char c) { return c <= ' ' || c == 0x7f || c == '\\'; }

// A name as a field: no blank, no line end, no backslash left unescaped.
void append_escaped(std::string *out, std::string_view s)
{
	size_t plain = 0;  // the start of the run not yet appended
	for (size_t i = 0; i < s.size(); i++) {
		unsigned char c = (unsigned char)s[i];
		if (!needs_escape(c)) continue;
		out->append(s.data() + plain, i - plain);
		const char oct[4] = {'\\', (char)('0' + (c >> 6)), (char)('0' + ((c >> 3) & 7)), (char)('0' + (c & 7))};
		out->append(oct, 4);
		plain = i + 1;
	}
	out->append(s.data() + plain, s.size() - plain);
}

// Four octal digits (more only for bits a record never holds).
void append_mode(std::string *out, mode_t mode)
{
	if (mode > 07777) {
		char text[16];
		snprintf(text, sizeof text, "%04o", (unsigned)mode);
		out->append(text);
		return;
	}
	const char digits[4] = {(char)('0' + ((mode >> 9) & 7)), (char)('0' + ((mode >> 6) & 7)),
	                        (char)('0' + ((mode >> 3) & 7)), (char)('0' + (mode & 7))};
	out->append(digits, 4);
}

bool is_octal(char c) { return c >= '0' && c <= '7'; }

bool unescape(std::string_view s, std::string *out)
{
	out->clear();
	for (size_t i = 0; i < s.size(); i++) {
		if (s[i] != '\\') {
			size_t run = s.find('\\', i);
			if (run == std::string_view::npos) run = s.size();
			for (size_t j = i; j < run; j++)
				if (needs_escape((unsigned char)s[j])) return false;
			out->append(s.data() + i, run - i);
			i = run - 1;
			continue;
		}
		if (i + 3 >= s.size()) return false;
		if (!is_octal(s[i + 1]) || !is_octal(s[i + 2]) || !is_octal(s[i + 3])) return false;
		int v = (s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0');
		if (v > 255 || v == 0) return false;
		out->push_back((char)v);
		i += 3;
	}
	return true;
}

// A path the record may name: relative, no empty, "." or ".." component.
// A record is read back from disk, where anyone who can write the
// installation can change it; a path that climbs out would let an uninstall
// remove files elsewhere.
bool is_clean_relative(std::string_view p)
{
	if (p.empty() || p[0] == '/') return false;
	size_t start = 0;
	for (;;) {
		size_t slash = p.find('/', start);
		std::string_view part = p.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
		if (part.empty() || part == "." || part == "..") return false;
		if (slash == std::string_view::npos) return true;
		start = slash + 1;
	}
}

// The fields of line between single blanks (empty ones too) into f; their
// number, or kMaxFields + 1 when there are more than any line has.
constexpr size_t kMaxFields = 5;
size_t fields_of(std::string_view line, std::string_view f[kMaxFields])
{
	size_t n = 0, start = 0;
	for (;;) {
		if (n == kMaxFields) return kMaxFields + 1;
		size_t blank = line.find(' ', start);
		f[n++] = line.substr(start, blank == std::string_view::npos ? std::string_view::npos : blank - start);
		if (blank == std::string_view::npos) return n;
		start = blank + 1;
	}
}

bool parse_mode(std::string_view s, mode_t *mode)
{
	if (s.size() != 4) return false;
	mode_t m = 0;
	for (char c : s) {
		if (!is_octal(c)) return false;
		m = m * 8 + (mode_t)(c - '0');
	}
	if (m > 0777) return false;
	*mode = m;
	return true;
}

bool parse_size(std::string_view s, off_t *size)
{
	if (s.empty() || s.size() > 18) return false;
	off_t n = 0;
	for (char c : s) {
		if (c < '0' || c > '9') return false;
		n = n * 10 + (c - '0');
	}
	*size = n;
	return true;
}

// 64 lower-case hex digits; digits and letters come in random order, so the
// test takes no branch per byte.
bool is_hex_digest(std::string_view s)
{
	static constexpr auto kHex = [] {
		std::array<unsigned char, 256> t{};
		for (int c = '0'; c <= '9'; c++) t[c] = 1;
		for (int c = 'a'; c <= 'f'; c++) t[c] = 1;
		return t;
	}();
	if (s.size() != 64) return false;
	unsigned all = 1;
	for (char c : s) all &= kHex[(unsigned char)c];
	return all != 0;
}

// One line of the record after the header into rec, or only checked when
// rec is null (e is then the scratch space); false if it is not one.
bool parse_line(std::string_view line, Record *rec, Entry *e)
{
	std::string_view f[kMaxFields];
	size_t n = fields_of(line, f);
	if (f[0] == "dir" && n == 3) {
		e->kind = Entry::kDir;
		if (!parse_mode(f[1], &e->mode) || !unescape(f[2], &e->path)) return false;
	} else if (f[0] == "file" && n == 5) {
		e->kind = Entry::kFile;
		if (!parse_mode(f[1], &e->mode) || !parse_size(f[2], &e->size) || !is_hex_digest(f[3]) ||
		    !unescape(f[4], &e->path))
			return false;
		e->sha256.assign(f[3]);
	} else if (f[0] == "link" && n == 3) {
		e->kind = Entry::kLink;
		if (!unescape(f[1], &e->path) || !unescape(f[2], &e->target) || e->target.empty()) return false;
	} else if (f[0] == "madelink" && n == 2) {
		std::string &p = e->target;
		if (!unescape(f[1], &p) || p.size() < 2 || p[0] != '/') return false;
		if (rec) rec->made_links.push_back(p);
		return true;
	} else {
		return false;
	}
	if (!is_clean_relative(e->path) || e->path == kRecordName) return false;
	if (rec) rec->entries.push_back(std::move(*e));
	return true;
}

// Text that the product and version lines may hold: no control byte, which
// would reach the terminal as it is when qn names the installation.
bool is_plain_text(std::string_view s)
{
	for (char c : s)
		if ((unsigned char)c < ' ' || c == 0x7f) return false;
	return true;
}

// The whole file open as fd, whose size is about size, but never more than
// limit + 1 bytes of it (enough to tell that it is too large); false with
// errno on a read error.
bool read_whole(int fd, off_t size, size_t limit, std::string *text)
{
	text->resize(std::min(std::max<size_t>((size_t)size + 1, 4096), limit + 1));
	size_t have = 0;
	for (;;) {
		if (have == text->size()) {
			if (have > limit) break;
			text->resize(std::min(text->size() * 2, limit + 1));
		}
		ssize_t n = read(fd, text->data() + have, text->size() - have);
		if (n < 0 && errno == EINTR) continue;
		if (n < 0) return false;
		if (n == 0) break;
		have += (size_t)n;
	}
	text->resize(have);
	return true;
}

// ------------------------------------------------------------------ the scan
//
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

// The checksum of the regular file name in dirfd, read through buf (size
// bytes), into *hex; its status into *sb and the bytes read into *got.
int hash_file_into(int dirfd, const char *name, unsigned char *buf, size_t size, struct stat *sb, std::string *hex,
                   off_t *got)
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
	sha256_ctx ctx;
	sha256_init(&ctx);
	*got = 0;
	for (;;) {
		ssize_t n = read(fd.get(), buf, size);
		if (n < 0 && errno == EINTR) continue;
		if (n < 0) return -1;
		if (n == 0) break;
		sha256_update(&ctx, buf, (size_t)n);
		*got += n;
	}
	unsigned char digest[32];
	char text[65];
	sha256_final(&ctx, digest);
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

	void work(bool helper, unsigned char *buf);
	void list(ScanDir *d, std::vector<ScanDir *> *dirs, std::vector<Batch> *batches);
	void hash(const Batch &b, unsigned char *buf);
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
	qn::Fd fd(open_dir_beneath(top_, path, O_RDONLY));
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
void Scan::hash(const Batch &b, unsigned char *buf)
{
	if (walk_failed_) return;
	ScanDir *d = b.dir;
	off_t bytes = 0;
	const std::string &path = path_of(d);
	const size_t prefix = path.empty() ? 0 : path.size() + 1;
	qn::Fd dir(open_dir_beneath(top_, path, O_PATH));
	for (size_t i = b.begin; i < b.end; i++) {
		Entry &e = d->kids[i];
		if (e.kind != Entry::kFile || d->faults[i].walk) continue;
		struct stat sb;
		off_t got;
		if (!dir || hash_file_into(dir.get(), e.path.c_str() + prefix, buf, kReadChunk, &sb, &e.sha256, &got) != 0) {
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
void Scan::work(bool helper, unsigned char *buf)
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
			hash(b, buf);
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

size_t default_threads()
{
	cpu_set_t cpus;
	size_t cores = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? (size_t)CPU_COUNT(&cpus) : 1;
	return std::clamp(cores, (size_t)1, kMaxThreads);
}

int Scan::run(size_t threads, std::vector<Entry> *entries, std::string *failed)
{
	dirs_.push_back(&root_);
	std::unique_ptr<unsigned char[]> bufs(new unsigned char[threads * kReadChunk]);
	// The helpers start with every signal blocked, so that an interrupt is
	// handled on this thread, never beside it.
	sigset_t all, before;
	sigfillset(&all);
	pthread_sigmask(SIG_BLOCK, &all, &before);
	std::vector<std::thread> helpers;
	for (size_t t = 1; t < threads; t++) {
		try {
			helpers.emplace_back([this, buf = bufs.get() + t * kReadChunk] { work(true, buf); });
		} catch (const std::system_error &) {
			break;  // fewer threads
		}
	}
	pthread_sigmask(SIG_SETMASK, &before, nullptr);
	work(false, bufs.get());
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

std::string too_large(off_t size)
{
	return "the record is " + std::to_string((long long)size) + " bytes, more than the " +
	       std::to_string(kMaxRecordBytes) + " that a record can take";
}

}  // namespace

int read_record(int dirfd, Record *rec, std::string *why)
{
	if (rec) *rec = Record{};
	qn::Fd fd(openat(dirfd, kRecordName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
	if (!fd) {
		if (errno == ELOOP) {
			*why = "the record is a symbolic link";
			errno = EINVAL;
		}
		return -1;
	}
	struct stat sb;
	if (fstat(fd.get(), &sb) != 0) return -1;
	if (!S_ISREG(sb.st_mode)) {
		*why = "the record is not a regular file";
		errno = EINVAL;
		return -1;
	}
	// Bounded before anything is read or reserved: the record lies in a
	// tree that others may write in, and a sparse file of gigabytes or a
	// file of nothing but line ends must be refused, not taken into memory.
	if (sb.st_size < 0 || (unsigned long long)sb.st_size > kMaxRecordBytes) {
		*why = too_large(sb.st_size);
		errno = EINVAL;
		return -1;
	}
	std::string text;
	if (!read_whole(fd.get(), sb.st_size, kMaxRecordBytes, &text)) return -1;
	if (text.size() > kMaxRecordBytes) {  // it grew while it was read
		*why = too_large((off_t)text.size());
		errno = EINVAL;
		return -1;
	}

	const std::string_view all(text);
	size_t pos = 0, entries = 0;
	size_t lineno = 0;
	bool ended = false;
	Entry scratch{};
	while (pos < all.size()) {
		size_t nl = all.find('\n', pos);
		if (nl == std::string_view::npos || ended) break;  // a last line without its end, or after "end"
		std::string_view line = all.substr(pos, nl - pos);
		pos = nl + 1;
		lineno++;
		bool ok;
		if (lineno == 1) {
			ok = line == kMagic;
		} else if (lineno == 2) {
			ok = line.substr(0, 8) == "product " && line.size() > 8 && is_plain_text(line);
			if (ok && rec) rec->product = line.substr(8);
		} else if (lineno == 3) {
			ok = line.substr(0, 8) == "version " && line.size() > 8 && is_plain_text(line);
			if (ok && rec) rec->version = line.substr(8);
		} else if (line == "end") {
			ended = true;
			ok = true;
		} else if (++entries > kMaxRecordEntries) {
			*why = "the record lists more than " + std::to_string(kMaxRecordEntries) +
			       " entries, more than any installation has";
			errno = EINVAL;
			return -1;
		} else {
			ok = parse_line(line, rec, &scratch);
		}
		if (!ok) {
			*why = lineno == 1 ? "not an installation record" : "line " + std::to_string(lineno) + " is damaged";
			errno = EINVAL;
			return -1;
		}
	}
	if (!ended || pos != all.size()) {
		*why = "the record is incomplete";
		errno = EINVAL;
		return -1;
	}
	return 0;
}

std::string format_record(const Record &rec)
{
	size_t size = 64 + rec.product.size() + rec.version.size();
	for (const Entry &e : rec.entries) size += 96 + e.path.size() + e.target.size();
	for (const std::string &l : rec.made_links) size += 16 + l.size();
	std::string out;
	out.reserve(size);
	out.append(kMagic).append("\nproduct ").append(rec.product).append("\nversion ").append(rec.version).append("\n");
	for (const Entry &e : rec.entries) {
		switch (e.kind) {
		case Entry::kDir:
			out.append("dir ");
			append_mode(&out, e.mode);
			out.push_back(' ');
			append_escaped(&out, e.path);
			break;
		case Entry::kFile: {
			out.append("file ");
			append_mode(&out, e.mode);
			char num[24];
			auto end = std::to_chars(num, num + sizeof num, (long long)e.size).ptr;
			out.append(" ").append(num, (size_t)(end - num)).append(" ").append(e.sha256).append(" ");
			append_escaped(&out, e.path);
			break;
		}
		case Entry::kLink:
			out.append("link ");
			append_escaped(&out, e.path);
			out.push_back(' ');
			append_escaped(&out, e.target);
			break;
		}
		out.push_back('\n');
	}
	for (const std::string &l : rec.made_links) {
		out.append("madelink ");
		append_escaped(&out, l);
		out.push_back('\n');
	}
	out.append("end\n");
	return out;
}

int write_record(int dirfd, const Record &rec)
{
	std::string text = format_record(rec);
	std::string tmp = std::string(kRecordName) + ".new." + std::to_string(getpid());
	unlinkat(dirfd, tmp.c_str(), 0);  // a leftover of an earlier run of this process id
	qn::Fd fd(openat(dirfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
	if (!fd) return -1;
	// Flushed to disk before the rename, so that a crash cannot leave an
	// empty record under the name a reader trusts.
	if (fchmod(fd.get(), 0644) != 0 || write_all(fd.get(), text.data(), text.size()) != 0 || fsync(fd.get()) != 0 ||
	    close(fd.release()) != 0 || renameat(dirfd, tmp.c_str(), dirfd, kRecordName) != 0) {
		qn::SaveErrno keep;
		unlinkat(dirfd, tmp.c_str(), 0);
		return -1;
	}
	return 0;
}

int scan_tree(int dirfd, std::vector<Entry> *entries, std::string *failed, size_t threads)
{
	entries->clear();
	Scan scan(dirfd);
	return scan.run(threads ? std::min(threads, (size_t)64) : default_threads(), entries, failed);
}

int hash_file_at(int dirfd, const char *name, struct stat *sb, std::string *hex)
{
	unsigned char buf[1 << 16];
	off_t got;
	return hash_file_into(dirfd, name, buf, sizeof buf, sb, hex, &got);
}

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
