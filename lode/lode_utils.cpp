// lode's archive I/O and entry handlers: every byte of the archive comes in
// through the run's ArchiveInput, every name it asks for is checked
// (lode_path_fault) and resolved beneath the start directory (lode/resolve)
// before anything is made, and an interrupt removes the entry being made.
#include <ctype.h>
#include <stdarg.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <libdeflate.h>

#include <atomic>

#include "internal.h"
#include "lode.h"
#include "lode_internal.h"

LodeRun lode_run;

namespace {

// The largest piece of file data written at once; it is part of the
// read-ahead buffer, so memory stays the same for any file.
constexpr int kChunk = 1 << 16;

mode_t umaskNow()
{
	mode_t &bits = lode_run.umask_bits;
	if (bits == (mode_t)-1) {
		bits = umask(0);
		umask(bits);
	}
	return bits;
}

void refuse(const char *entry, const char *why) { fprintf(stderr, "Refusing %s: %s\n", entry, why); }

// ------------------------------------------------------------- interrupts

// The entries being made, for the interrupt handler: SIGINT, SIGTERM and
// SIGHUP remove them and end lode with 128 + the signal's number, so that no
// partial file is left under its final name. This is process state, as
// signal handlers are: lode_interrupts sets it up and takes it back around
// each extraction.
//
// The reading thread's own entry: while its create is under way the handler
// (which runs on this thread: the workers block the signals) only notes the
// signal, since whether the name is ours is known when the call returns (an
// existing file of that name is never removed).
enum : int { kIdle, kCreating, kMade };
volatile sig_atomic_t inflight_state = kIdle;
volatile sig_atomic_t inflight_signal = 0;
int inflight_dir = -1;
const char *inflight_base = nullptr;

// The workers' entries: the handler first says that the process is dying,
// so that no worker starts a create after it looked, then waits for each
// create under way to return and removes what it made.
std::atomic<int> dying{0};
WorkerSlot worker_slots[kMaxWorkers];

constexpr int kInterrupts[] = {SIGINT, SIGTERM, SIGHUP};
struct sigaction saved_actions[3];
bool handlers_installed = false;

void onInterrupt(int sig)
{
	if (inflight_state == kCreating) {
		inflight_signal = sig;
		return;
	}
	dying.store(1);
	for (WorkerSlot &w : worker_slots) {
		while (w.state.load() == kCreating) {
		}
		if (w.state.load() == kMade) unlinkat(w.dir.load(), w.base.load(), 0);
	}
	if (inflight_state == kMade) unlinkat(inflight_dir, inflight_base, 0);
	_exit(128 + sig);
}

void beginCreate(WorkerSlot *w)
{
	if (w) {
		w->state.store(kCreating);
		if (dying.load()) {
			// The handler is removing what is made and ending the process.
			w->state.store(kIdle);
			for (;;) pause();
		}
		return;
	}
	inflight_state = kCreating;
	std::atomic_signal_fence(std::memory_order_seq_cst);
}

// The create has returned: made tells whether it made base beneath dir.
void endCreate(WorkerSlot *w, bool made, int dir, const char *base)
{
	if (w) {
		if (made) {
			w->dir.store(dir);
			w->base.store(base);
		}
		w->state.store(made ? kMade : kIdle);
		return;
	}
	if (made) {
		inflight_dir = dir;
		inflight_base = base;
	}
	std::atomic_signal_fence(std::memory_order_seq_cst);
	inflight_state = made ? kMade : kIdle;
	std::atomic_signal_fence(std::memory_order_seq_cst);
	if (inflight_signal) onInterrupt(inflight_signal);
}

// The entry is complete, or about to be removed by its own failure path.
void entryDone(WorkerSlot *w = nullptr)
{
	if (w) {
		w->state.store(kIdle);
		return;
	}
	inflight_state = kIdle;
	std::atomic_signal_fence(std::memory_order_seq_cst);
}

// ------------------------------------------------------------ existing files

// The size of an existing regular file beneath dirfd, never following a
// link; -1 for anything else.
off_t regularSize(int dirfd, const char *base)
{
	struct stat sb;
	if (fstatat(dirfd, base, &sb, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(sb.st_mode)) return -1;
	return sb.st_size;
}

// adler32_file for a name beneath dirfd: opened without following a link
// and checksummed through a read-only mapping, never written. The reports
// are those of the mapped view that the comparison is, under its unit's
// name.
u32 adlerAt(int dirfd, const char *base, const char *file, Reports &out)
{
	qn::Fd fd(openat(dirfd, base, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
	struct stat sb;
	if (!fd) {
		out.perror("utils/mmap", kMmapOpen, file, errno);
		return 0;
	}
	if (fstat(fd.get(), &sb) != 0) {
		out.perror("utils/mmap", kMmapStat, file, errno);
		return 0;
	}
	if (!S_ISREG(sb.st_mode) || sb.st_size == 0) return 0;
	void *p = mmap(nullptr, sb.st_size, PROT_READ, MAP_SHARED, fd.get(), 0);
	if (p == MAP_FAILED) {
		out.perror("utils/mmap", kMmapMap, file, errno);
		return 0;
	}
	u32 sum = lode_adler32(0, p, sb.st_size);
	munmap(p, sb.st_size);
	return sum;
}

// ------------------------------------------------------------- making entries

// Result of resolveParent and createFile besides a descriptor: refused and
// already reported.
constexpr int kRefused = -2;

// The parent directory of file beneath the start directory, made with its
// missing parents, and in *base its last component: a descriptor; kRefused
// (a symbolic link on the way, reported); or -1 with errno after the report
// of a failed mkdirf.
int resolveParent(char *file, const char **base)
{
	int d = lode_run.dirs.parentOf(file, base, true);
	if (d == kSymlink) {
		refuse(file, "path passes through a symbolic link");
		return kRefused;
	}
	if (d < 0) {
		// The parents could not be made: reported as a failed mkdirf,
		// except where mkdirf succeeds, which takes an existing name of any
		// kind as the directory it is asked for (only the create fails).
		int e = errno;
		if (!lode_run.dirs.parentNotDir()) {
			fputs("\n", stderr);
			errno = e;
			my_perror("../lode", kSiteParentsMake, file);
		}
		if (e == EINVAL) getMsg((char *)"reserved_name", file, '=', stderr);
		errno = e;
		return -1;
	}
	return d;
}

// The exclusive create of base beneath d with creation mode cmode: the
// descriptor, or -1 with errno after the reports that go with it. The
// create comes first and the name is investigated only when it fails: a new
// file costs one system call, and nothing can slip in between a test and
// the create.
int createAt(int d, const char *base, const char *file, mode_t cmode, WorkerSlot *slot, Reports &out)
{
	beginCreate(slot);
	int fd = openat(d, base, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, cmode);
	endCreate(slot, fd >= 0, d, base);
	if (fd >= 0) return fd;
	int e = errno;
	if (e == EEXIST) {
		// A dangling symbolic link is not an existing file to the
		// existence test, so the exclusive create is what finds it.
		struct stat sb;
		if (fstatat(d, base, &sb, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(sb.st_mode) &&
		    faccessat(d, base, F_OK, 0) != 0)
			out.perror("../lode", kSiteNameTaken, file, EEXIST);
	}
	// EINVAL: the system refuses the name itself (a reserved name).
	if (e == EINVAL) getMsg((char *)"reserved_name", (char *)file, '=', stderr);
	errno = e;
	return -1;
}

// mkfile's work: file created with creation mode cmode beneath the start
// directory, with its missing parents. The descriptor, with *dirfd and
// *base set for the caller's clean-up; -1 with errno; or kRefused.
int createFile(char *file, int *dirfd, const char **base, mode_t cmode)
{
	int d = resolveParent(file, base);
	if (d < 0) return d;
	*dirfd = d;
	Reports out;
	return createAt(d, *base, file, cmode, nullptr, out);
}

// Makes a link with make(); on failure, with -f, removes the name first and
// tries once more. 0, or -1 with the last failure's errno.
template <class Make>
int makeLink(int d, const char *base, Make make)
{
	beginCreate(nullptr);
	int r = make();
	if (r != 0 && opts->force) {
		unlinkat(d, base, 0);
		r = make();
	}
	endCreate(nullptr, r == 0, d, base);
	return r;
}

// Reads the checksum field of a link entry and compares it. 0, or 1 after
// the report.
int readChecksum(u32 sum, const char *file, LodeSite site)
{
	unsigned stored;
	int err;
	if (!lode_read_field(10, 10, &stored, &err)) {
		lode_short_read(site, "chksum read");
		return 1;
	}
	if (stored != sum) {
		fprintf(stderr, "Checksum mismatch %u:%u for %s\n", sum, stored, file);
		return 1;
	}
	return 0;
}

// Reads the 3-byte mode field. 0 with *mode set, or 1 after the report.
int readMode(unsigned *mode, LodeSite site)
{
	int err;
	if (!lode_read_field(3, 8, mode, &err)) {
		lode_short_read(site, "mode read");
		return 1;
	}
	return 0;
}

// A regular file's data and fields straight from the archive input.
class StreamSource : public FileSource {
public:
	int data(const char **p, int want) override
	{
		int got = lode_run.input.peek(p, want);
		if (got > 0) opts->done += got;
		return got;
	}
	bool checksum(unsigned *stored, int *err) override { return lode_read_field(10, 10, stored, err); }
	bool mode(unsigned *mode, int *err) override { return lode_read_field(3, 8, mode, err); }
};

// The target of a link entry, pathlen bytes, into target (1024 bytes) with
// its checksum: true; false after the report of a length outside 1 to
// 1023, or after a short read (which stops the run without a word).
bool readLinkTarget(const char *file, int pathlen, char *target, u32 *sum)
{
	if (pathlen < 1 || pathlen > 1023) {
		fprintf(stderr, "Bad link length %d for %s\n", pathlen, file);
		return false;
	}
	if (lode_read(target, pathlen) != pathlen) return false;
	target[pathlen] = 0;
	*sum = lode_adler32(0, target, pathlen);
	return true;
}

// The reports of a link entry that is complete.
void reportLink(const char *file)
{
	if (!opts->quiet) fprintf(stderr, "%s%s%c", opts->prefix, file, opts->newline);
	if (opts->echo) printf("%s\n", file);
}

}  // namespace

// ------------------------------------------------------------ archive input

char *ArchiveInput::buffer()
{
	if (!buf_) buf_.reset(new char[kBuffer]);
	return buf_.get();
}

int ArchiveInput::peek(const char **p, int size)
{
	char *buf = buffer();
	int have = len_ - pos_;
	if (have < size) {
		// What is left moves to the front and one read fills the rest, so
		// that a piece is not split where the buffer happens to end.
		if (have > 0) memmove(buf, buf + pos_, have);
		pos_ = 0;
		len_ = have;
		ssize_t r = ::read(0, buf + have, kBuffer - have);
		if (r > 0) {
			len_ += (int)r;
			moved(r);
		}
		if (len_ == 0) return 0;
	}
	int k = len_ - pos_ < size ? len_ - pos_ : size;
	*p = buf + pos_;
	pos_ += k;
	return k;
}

int ArchiveInput::read(char *out, int size)
{
	int got = 0;
	while (got < size) {
		if (pos_ == len_) {
			// A large request bypasses the buffer.
			if (size - got >= kBuffer) {
				int r = readn(0, out + got, size - got);
				moved(r);
				return got + r;
			}
			ssize_t r = ::read(0, buffer(), kBuffer);
			if (r <= 0) break;
			pos_ = 0;
			len_ = (int)r;
			moved(r);
		}
		int k = len_ - pos_ < size - got ? len_ - pos_ : size - got;
		memcpy(out + got, buf_.get() + pos_, k);
		pos_ += k;
		got += k;
	}
	return got;
}

void ArchiveInput::unread()
{
	if (pos_ < len_) {
		qn::SaveErrno keep;
		lseek(0, -(off_t)(len_ - pos_), SEEK_CUR);  // fails harmlessly on a pipe
	}
	pos_ = len_ = 0;
	end_ = -1;
}

void Reports::say(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	if (text_) {
		char buf[2200];
		int n = vsnprintf(buf, sizeof buf, fmt, ap);
		if (n > 0) text_->append(buf, (size_t)n < sizeof buf ? (size_t)n : sizeof buf - 1);
	} else {
		vfprintf(stderr, fmt, ap);
	}
	va_end(ap);
}

void Reports::perror(const char *unit, int site, const char *what, int err)
{
	if (text_) {
		say("%s:%d: %s: %s\n", unit, site, what, strerror(err));
	} else {
		errno = err;
		my_perror(unit, site, what);
	}
}

void Reports::shortRead(LodeSite site, const char *what, int err)
{
	if (err == 0)
		say("../lode:%d: %s: unexpected end of archive\n", (int)site, what);
	else
		perror("../lode", site, what, err);
}

bool lode_read_field(int width, int base, unsigned *v, int *err)
{
	char f[11];
	if (lode_read(f, width) != width) {
		*err = errno;
		return false;
	}
	f[width] = 0;
	*v = 0;
	lode_scan_u(f, width, base, v);
	return true;
}

void lode_short_read(LodeSite site, const char *what)
{
	// lode_read clears errno, so a read that met the end of the input
	// leaves none: the system's text for that would be "Success".
	if (errno == 0)
		fprintf(stderr, "../lode:%d: %s: unexpected end of archive\n", (int)site, what);
	else
		my_perror("../lode", site, what);
}

off_t ArchiveInput::position()
{
	if (end_ < 0) end_ = lseek(0, 0, SEEK_CUR);
	return end_ - (off_t)(len_ - pos_);
}

void ArchiveInput::skip(u32 n)
{
	u32 have = (u32)(len_ - pos_);
	if (n <= have) {
		pos_ += (int)n;
		return;
	}
	off_t to = position() + (off_t)n;
	end_ = lseek(0, to, SEEK_SET);
	pos_ = len_ = 0;
}

int lode_read(char *buf, int size)
{
	errno = 0;  // a short read at the end of input reports no system error
	return lode_run.input.read(buf, size);
}

void lode_unread(void) { lode_run.input.unread(); }

// ------------------------------------------------------------------- I/O

int readn(int from, char *buf, int size)
{
	int got = 0;
	while (got < size) {
		ssize_t r = read(from, buf + got, size - got);
		if (r <= 0) break;
		got += (int)r;
	}
	return got;
}

int writen(int to, char *buf, int size)
{
	if (size <= 0) return 0;
	return write_all(to, buf, (size_t)size) == 0 ? size : 0;
}

// Most fields are nothing but digits, and those need no scan.
int lode_scan_u(const char *f, int width, int base, unsigned *v)
{
	u64 n = 0;
	int i = 0;
	while (i < width && f[i] >= '0' && f[i] < '0' + base) n = n * base + (f[i++] - '0');
	if (i == width) {
		if (n > 0xffffffffu) return 0;
		*v = (unsigned)n;
		return 1;
	}
	// The scan takes blanks and a sign before the digits; a number that
	// does not fit 32 bits is no number (sscanf would wrap it silently).
	i = 0;
	while (i < width && isspace((unsigned char)f[i])) i++;
	if (i < width && (f[i] == '+' || f[i] == '-')) i++;
	for (n = 0; i < width && f[i] >= '0' && f[i] < '0' + base; i++)
		if ((n = n * base + (f[i] - '0')) > 0xffffffffu) return 0;
	char fmt[8];
	snprintf(fmt, sizeof fmt, "%%%d%c", width, base == 8 ? 'o' : 'u');
	return sscanf(f, fmt, v);
}

int lode_scan_d(const char *f, int width, int *v)
{
	int n = 0, i = 0;
	while (i < width && f[i] >= '0' && f[i] <= '9') n = n * 10 + (f[i++] - '0');
	if (i == width) {
		*v = n;
		return 1;
	}
	char fmt[8];
	snprintf(fmt, sizeof fmt, "%%%dd", width);
	return sscanf(f, fmt, v);
}

void send_eof(int error)
{
	char b[16];
	int n = snprintf(b, sizeof b, "%4d", error <= 0 ? error : -error);
	write_all(1, b, (size_t)n);
}

int lode_refuse(const char *entry, const char *what, const char *path, int len, int track)
{
	const char *why = lode_path_fault(path, len);
	if (!why && track && lode_run.listed_links.passesThrough(path, len)) why = "passes through a symbolic link";
	if (!why) return 0;
	fprintf(stderr, "Refusing %s: %s %s\n", entry, what, why);
	return 1;
}

// ------------------------------------------------------- entry handlers

int lode_file_entry(const char *file, int dirfd, const char *base, u32 todo, bool extract, FileSource &src,
                    Reports &out, WorkerSlot *slot, bool *made)
{
	int fd = -1;
	bool existing = false;
	// The file is created for its owner alone, so that nobody else can open
	// it while its data streams in (an open descriptor keeps reading after a
	// later chmod); its final mode, which follows the data in the archive,
	// is set on the descriptor at the end.
	mode_t cmode = opts->doModes ? 0600 : 0400;
	if (made) *made = false;

	if (extract) {
		fd = createAt(dirfd, base, file, cmode, slot, out);
		if (fd < 0) {
			int e = errno;
			// Only a regular file is compared, through its parent's
			// descriptor and never through a link.
			if (e == EEXIST && regularSize(dirfd, base) == (off_t)todo) {
				existing = true;
			} else {
				out.perror("../lode", kSiteFileCreate, file, e);
				return 1;
			}
		}
	}

	u32 sum = 0;
	u32 left = todo;
	unsigned stored = 0, mode = 0;
	int err = 0;
	while (left) {
		// The data goes from the source to the file in chunks of at most
		// kChunk bytes, without a copy in between.
		const char *buf;
		int want = left < (u32)kChunk ? (int)left : kChunk;
		int got = src.data(&buf, want);
		if (got <= 0) {
			out.say("Premature EOF on %s\n", file);
			goto fail;
		}
		sum = lode_adler32(sum, buf, got);
		if (fd >= 0 && write_all(fd, buf, (size_t)got) != 0) {
			out.perror("../lode", kSiteFileWrite, file, errno);
			goto fail;
		}
		left -= got;
	}
	if (!src.checksum(&stored, &err)) {
		out.shortRead(kSiteFileChecksumRead, "chksum read", err);
		goto fail;
	}
	if (stored != sum && !lode_run.allow_bad_crc) {
		out.say("Checksum mismatch %u:%u for %s\n", sum, stored, file);
		goto fail;
	}
	if (opts->doModes && !src.mode(&mode, &err)) {
		out.shortRead(kSiteFileModeRead, "mode read", err);
		goto fail;
	}

	if (existing) {
		if (adlerAt(dirfd, base, file, out) == sum) {
			if (!opts->quiet) out.say("%s existed but contents match, skipped.\n", file);
			return 0;
		}
		out.say("%s already exists.\n", file);
		return 1;
	}
	if (fd >= 0) {
		// Set-user-id, set-group-id and sticky bits never come from an
		// archive: the mask keeps the permission bits only.
		mode_t want = opts->doModes ? (mode & 0777) : 0444;
		if ((cmode & ~lode_run.umask_bits) != want) fchmod(fd, want);
		close(fd);
		entryDone(slot);
		if (made) *made = true;
	}
	if (!opts->quiet && opts->newline != '\r') out.say("%s%s\n", opts->prefix, file);
	return 0;

fail:
	if (fd >= 0) {
		entryDone(slot);
		close(fd);
		unlinkat(dirfd, base, 0);
	}
	return 1;
}

int in_file(char *file, u32 todo, int extract)
{
	int dirfd = -1;
	const char *base = nullptr;
	if (extract) {
		dirfd = resolveParent(file, &base);
		if (dirfd == kRefused) return 1;
		if (dirfd < 0) {
			my_perror("../lode", kSiteFileCreate, file);
			return 1;
		}
	}
	StreamSource src;
	Reports out;
	return lode_file_entry(file, dirfd, base, todo, extract, src, out, nullptr, nullptr);
}

int in_symlink(char *file, int pathlen, int extract)
{
	if (pathlen == 0) {
		fputs("symlink with 0 length?\n", stderr);
		return 1;
	}
	char target[1024];
	u32 sum;
	if (!readLinkTarget(file, pathlen, target, &sum)) return 1;
	// The target is stored as it is; only a NUL cannot be carried into a
	// link and would cut it short.
	if (memchr(target, 0, pathlen)) {
		refuse(file, "symbolic-link target holds a NUL byte");
		return 1;
	}

	int d = -1;
	const char *base = nullptr;
	bool made = false;
	unsigned mode;
	if (extract) {
		d = lode_run.dirs.parentOf(file, &base, true);
		if (d == kSymlink) {
			refuse(file, "path passes through a symbolic link");
			return 1;
		}
		if (d < 0 || makeLink(d, base, [&] { return symlinkat(target, d, base); }) != 0) {
			my_perror("../lode", kSiteSymlinkMake, file);
			return 1;
		}
		made = true;
	}
	if (readChecksum(sum, file, kSiteSymlinkChecksumRead) || readMode(&mode, kSiteSymlinkModeRead)) {
		entryDone();
		if (made) unlinkat(d, base, 0);
		return 1;
	}
	entryDone();
	if (!extract) lode_run.listed_links.insert(file, strlen(file));
	reportLink(file);
	return 0;
}

int in_hardlink(char *file, int pathlen, int extract)
{
	char target[1024];
	u32 sum;
	if (!readLinkTarget(file, pathlen, target, &sum)) return 1;
	if (lode_refuse(file, "hard-link target", target, pathlen, !extract)) return 1;

	int d = -1;
	const char *base = nullptr;
	bool made = false;
	if (extract) {
		// The target is checked first, so that a refused entry makes no
		// directories for its new name; it is looked up again after those,
		// since making them may move the parents that lode holds open.
		Resolver &dirs = lode_run.dirs;
		const char *target_base = nullptr;
		int target_dir = dirs.parentOf(target, &target_base, false);
		if (target_dir == kSymlink) {
			refuse(file, "hard-link target passes through a symbolic link");
			return 1;
		}
		d = dirs.parentOf(file, &base, true);
		if (d == kSymlink) {
			refuse(file, "path passes through a symbolic link");
			return 1;
		}
		target_dir = d < 0 ? kFailed : dirs.parentOf(target, &target_base, false);
		if (target_dir == kSymlink) {
			refuse(file, "hard-link target passes through a symbolic link");
			return 1;
		}
		// No AT_SYMLINK_FOLLOW: a target that is a link is linked itself.
		if (target_dir < 0 ||
		    makeLink(d, base, [&] { return linkat(target_dir, target_base, d, base, 0); }) != 0) {
			my_perror("../lode", kSiteHardlinkMake, file);
			return 1;
		}
		made = true;
	}
	unsigned mode;
	if (readChecksum(sum, file, kSiteHardlinkChecksumRead) ||
	    (opts->doModes && readMode(&mode, kSiteHardlinkModeRead))) {
		entryDone();
		if (made) unlinkat(d, base, 0);
		return 1;
	}
	entryDone();
	// In list mode a new name for an archived symbolic link is such a link
	// too: paths through it are refused like paths through the first.
	LinkSet &links = lode_run.listed_links;
	if (!extract && links.contains(target, pathlen)) links.insert(file, strlen(file));
	reportLink(file);
	return 0;
}

int mkfile(char *file)
{
	int dirfd;
	const char *base;
	int fd = createFile(file, &dirfd, &base, 0600);
	entryDone();  // the caller owns the new file
	if (fd == kRefused) {
		errno = ELOOP;
		return -1;
	}
	return fd;
}

u32 adler32_file(char *file)
{
	MMAP *m = mopen(file, "b");
	if (!m) return 0;
	u32 sum = m->size ? lode_adler32(0, m->mmap, m->size) : 0;
	mclose(m);
	return sum;
}

int getMsg(char *, char *, int, FILE *) { return 0; }

// libdeflate's Adler-32 (vectorised: about eight times zlib's speed here)
// continues from any value, 0 included, and takes any length.
u32 lode_adler32(u32 sum, const void *p, size_t n) { return libdeflate_adler32(sum, p, n); }

WorkerSlot *lode_worker_slot(int index) { return &worker_slots[index]; }

void lode_start_run(void)
{
	umaskNow();
	lode_run.allow_bad_crc = getenv("_QN_ALLOW_BAD_CRC") != nullptr;
}

void lode_interrupts(bool on)
{
	if (on == handlers_installed) return;
	for (size_t i = 0; i < 3; i++) {
		if (on) {
			sigaction(kInterrupts[i], nullptr, &saved_actions[i]);
			// A signal ignored when lode started stays ignored (a job
			// started in the background, nohup).
			if (saved_actions[i].sa_handler == SIG_IGN) continue;
			struct sigaction sa;
			memset(&sa, 0, sizeof sa);
			sa.sa_handler = onInterrupt;
			sigfillset(&sa.sa_mask);
			sa.sa_flags = SA_RESTART;
			sigaction(kInterrupts[i], &sa, nullptr);
		} else {
			sigaction(kInterrupts[i], &saved_actions[i], nullptr);
		}
	}
	handlers_installed = on;
	entryDone();
	inflight_signal = 0;
	dying.store(0);
	for (WorkerSlot &w : worker_slots) w.state.store(kIdle);
}
