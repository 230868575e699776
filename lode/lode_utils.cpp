// lode's archive I/O and entry handlers, and the safe-extraction layer that
// every name the archive asks for goes through.
//
// Safe extraction: the archive is outside input. Every parent directory is
// resolved beneath a descriptor of the directory lode started in, or of a
// directory already resolved beneath it: several components at once with
// openat2(RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS)
// where the kernel has it, else (and always for a single component) one
// component at a time with openat(O_NOFOLLOW | O_DIRECTORY) and mkdirat,
// which gives the same guarantee: no symbolic link is followed and nothing
// outside is reached ("..", absolute paths and NUL bytes never get this
// far). Entries are then created
// relative to the parent's descriptor (O_CREAT | O_EXCL | O_NOFOLLOW,
// symlinkat, linkat without following), never by a name that something
// could have swapped in between. Do not replace any of this with plain
// path-based calls.
#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <signal.h>
#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <string>
#include <string_view>
#include <vector>

#include "internal.h"
#include "lode.h"
#include "lode_internal.h"

namespace {

// ------------------------------------------------------------ archive input

// Read-ahead of descriptor 0: every byte of the archive passes through it,
// and through nothing else.
char inbuf[1 << 17];
int inpos, inlen;

// The largest piece of file data written at once. 64 KiB rather than one
// page: on /usr/include (8,000 files, 116 MB) pieces of 4096 bytes cost
// 28,400 writes, and the call overhead of those made extraction 0.91 of
// GNU tar's time, against 0.75 with 9,700 writes of up to 64 KiB. The piece
// is part of the read-ahead buffer, so memory stays the same for any file.
constexpr int kChunk = 1 << 16;

// Up to size bytes (at most the buffer's size) of the archive straight from
// the read-ahead buffer: their count, with *p pointing at them, or 0 at the
// end of input or on a failed read (readn's rules). When fewer than size
// bytes are buffered, what is left moves to the front and one read fills
// the rest, so that a piece is not split where the buffer happens to end.
int peekInput(const char **p, int size)
{
	int have = inlen - inpos;
	if (have < size) {
		if (have > 0) memmove(inbuf, inbuf + inpos, have);
		inpos = 0;
		inlen = have;
		ssize_t r = read(0, inbuf + have, sizeof inbuf - have);
		if (r > 0) inlen += (int)r;
		if (inlen == 0) return 0;
	}
	int k = inlen - inpos < size ? inlen - inpos : size;
	*p = inbuf + inpos;
	inpos += k;
	return k;
}

// ----------------------------------------------------------- checksums

// Adler-32 from 0, over any length (zlib takes at most a uInt at a time).
u32 adler32_run(u32 sum, const char *p, size_t n)
{
	while (n) {
		uInt k = n > (1u << 30) ? (1u << 30) : (uInt)n;
		sum = (u32)adler32(sum, (const Bytef *)p, k);
		p += k;
		n -= k;
	}
	return sum;
}

// --------------------------------------------------------- safe extraction

int startfd = -1;       // the directory lode started in (O_PATH)
int use_openat2 = 1;    // cleared when the kernel lacks openat2
mode_t cur_umask = (mode_t)-1;

// Resolution results besides a descriptor.
constexpr int kFailed = -1;   // errno tells why
constexpr int kSymlink = -2;  // the path passes through a symbolic link

int startDir()
{
	if (startfd < 0) startfd = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
	return startfd;
}

mode_t umaskNow()
{
	if (cur_umask == (mode_t)-1) {
		cur_umask = umask(0);
		umask(cur_umask);
	}
	return cur_umask;
}

// A directory path as the chain and the caches name it: its components
// without "." components and doubled slashes, joined by single slashes
// ("" for the start directory). The lexical checks have already refused
// "..", so this names the same directory as the path it came from.
void dirKey(std::string &out, const char *path, size_t len)
{
	out.clear();
	size_t i = 0;
	while (i < len) {
		size_t j = i;
		while (j < len && path[j] != '/') j++;
		if (j > i && !(j == i + 1 && path[i] == '.')) {
			if (!out.empty()) out += '/';
			out.append(path + i, j - i);
		}
		i = j + 1;
	}
}

// Why opening the directory comp beneath dirfd failed: kSymlink when the
// name is a symbolic link (O_NOFOLLOW refused it), else kFailed with errno.
int openFailure(int dirfd, const char *comp)
{
	int e = errno;
	struct stat sb;
	if ((e == ENOTDIR || e == ELOOP) && fstatat(dirfd, comp, &sb, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(sb.st_mode))
		return kSymlink;
	errno = e;
	return kFailed;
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
	constexpr int kFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
	*made = false;
	if (create && fresh) {
		if (mkdirat(dirfd, comp, 0777) == 0)
			*made = true;
		else if (errno != EEXIST)
			return kFailed;
	}
	int fd = openat(dirfd, comp, kFlags);
	if (fd < 0 && errno == ENOENT && create && !fresh) {
		if (mkdirat(dirfd, comp, 0777) == 0)
			*made = true;
		else if (errno != EEXIST)
			return kFailed;
		fd = openat(dirfd, comp, kFlags);
	}
	return fd >= 0 ? fd : openFailure(dirfd, comp);
}

// The whole path dir (a key) beneath base in one call, where the kernel has
// openat2: no symbolic link anywhere, nothing outside base. A descriptor;
// kSymlink; kFailed with errno (ENOENT: something is missing); or kRetry
// when the kernel cannot do it and the walk must.
constexpr int kRetry = -3;
int openat2Beneath(int base, const char *dir)
{
	if (!use_openat2) return kRetry;
	struct open_how how;
	memset(&how, 0, sizeof how);
	how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
	how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
	int fd = (int)syscall(SYS_openat2, base, dir, &how, sizeof how);
	if (fd >= 0) return fd;
	switch (errno) {
	case ELOOP:
	case EXDEV:
		return kSymlink;
	case ENOSYS:
	case EPERM:  // a seccomp filter that does not know the call
		use_openat2 = 0;
		return kRetry;
	default:
		return kFailed;
	}
}

// The parent directories of entries, held open as a chain: level 0 is the
// start directory, and each further level a directory beneath the level
// before it whose key extends that level's key. An archive written from a
// tree lists each directory's entries together, so moving on to a sibling
// directory closes one level and opens one, and going back up opens
// nothing. lode never removes or replaces a directory, so a held
// descriptor stays the directory its key names.
struct Level {
	std::string dir;  // the key
	int fd;
	bool fresh;       // made by this run
};
std::vector<Level> chain;
constexpr size_t kMaxLevels = 64;  // bounds the descriptors held

void closeChain(size_t keep)
{
	while (chain.size() > keep) {
		if (chain.size() > 1) close(chain.back().fd);  // level 0 is startfd
		chain.pop_back();
	}
}

// Whether key a names dir or a directory that holds it.
bool holds(const std::string &a, const std::string &dir)
{
	if (a.empty()) return true;
	return dir.size() >= a.size() && dir.compare(0, a.size(), a) == 0 && (dir.size() == a.size() || dir[a.size()] == '/');
}

// The directory of key dir beneath the start directory, made with its
// missing parents: a descriptor that belongs to the chain, or kFailed with
// errno, or kSymlink.
// Set by a failed chainDir: the directory itself exists but is not one
// (its own parents are all directories).
bool parent_not_dir = false;

int chainDir(const std::string &dir)
{
	parent_not_dir = false;
	if (chain.empty()) {
		if (startDir() < 0) return kFailed;
		chain.push_back({"", startfd, false});
	}
	size_t k = chain.size() - 1;
	while (k > 0 && !holds(chain[k].dir, dir)) k--;
	closeChain(k + 1);
	if (chain[k].dir.size() == dir.size()) return chain[k].fd;
	size_t i = k ? chain[k].dir.size() + 1 : 0;
	// Several levels that should already exist, in one call.
	if (!chain[k].fresh && dir.find('/', i) != std::string::npos) {
		int fd = openat2Beneath(chain[k].fd, dir.c_str() + i);
		if (fd >= 0) {
			chain.push_back({dir, fd, false});
			return fd;
		}
		if (fd == kSymlink || (fd == kFailed && errno != ENOENT && errno != ENOTDIR)) return fd;
		// Missing levels (or no openat2): the walk makes them. It also
		// finds which component is not a directory.
	}
	std::string comp;
	while (i < dir.size()) {
		size_t j = dir.find('/', i);
		if (j == std::string::npos) j = dir.size();
		comp.assign(dir, i, j - i);
		bool made;
		int fd = stepDown(chain.back().fd, chain.back().fresh, comp.c_str(), true, &made);
		if (fd < 0) {
			parent_not_dir = fd == kFailed && errno == ENOTDIR && j == dir.size();
			return fd;
		}
		if (chain.size() >= kMaxLevels) {
			// Deep trees keep only the deepest level beyond the bound.
			close(chain.back().fd);
			chain.pop_back();
		}
		chain.push_back({dir.substr(0, j), fd, made});
		i = j + 1;
	}
	return chain.back().fd;
}

// The last directory of hard-link targets resolved outside the chain.
std::string tdir;
int tfd = -1;

// The directory of key dir beneath the start directory for a hard-link
// target, never made: a descriptor that belongs to the chain or the target
// cache, or kFailed with errno, or kSymlink. The chain is left as it is.
int targetDir(const std::string &dir)
{
	if (startDir() < 0) return kFailed;
	if (dir.empty()) return startfd;
	for (auto &l : chain)
		if (l.dir == dir) return l.fd;
	if (tfd >= 0 && tdir == dir) return tfd;
	int fd = openat2Beneath(startfd, dir.c_str());
	if (fd == kRetry) {
		// One component at a time.
		qn::Fd held;
		int cur = startfd;
		size_t i = 0;
		std::string comp;
		while (i < dir.size()) {
			size_t j = dir.find('/', i);
			if (j == std::string::npos) j = dir.size();
			comp.assign(dir, i, j - i);
			bool made;
			int next = stepDown(cur, false, comp.c_str(), false, &made);
			if (next < 0) return next;
			held.reset(next);
			cur = next;
			i = j + 1;
		}
		fd = held.release();
	}
	if (fd < 0) return fd;
	if (tfd >= 0) close(tfd);
	tdir = dir;
	tfd = fd;
	return fd;
}

std::string keybuf;  // reused, so that most entries allocate nothing

// The parent directory of path beneath the start directory, and in *base
// its last component. The descriptor belongs to lode's caches; kFailed with
// errno, or kSymlink. create: make missing parents (entries); else the
// parents must exist (hard-link targets).
int parentOf(const char *path, const char **base, bool create)
{
	const char *slash = strrchr(path, '/');
	*base = slash ? slash + 1 : path;
	dirKey(keybuf, path, slash ? (size_t)(slash - path) : 0);
	return create ? chainDir(keybuf) : targetDir(keybuf);
}

void refuse(const char *entry, const char *why)
{
	fprintf(stderr, "Refusing %s: %s\n", entry, why);
}

// List mode creates nothing, so the symbolic links that input mode would
// have made are remembered here.
LinkSet listed_links;

// ------------------------------------------------------------- interrupts

// The entry being made, for the interrupt handler: SIGINT, SIGTERM and
// SIGHUP remove it and end lode with 128 + the signal's number, so that no
// partial file is left under its final name. While a create is under way
// the handler only notes the signal: whether the name is ours is known when
// the call returns (an existing file of that name is never removed).
enum : int { kIdle, kCreating, kMade };
volatile sig_atomic_t inflight_state = kIdle;
volatile sig_atomic_t inflight_signal = 0;
int inflight_dir = -1;
const char *inflight_base = nullptr;

void onInterrupt(int sig)
{
	if (inflight_state == kCreating) {
		inflight_signal = sig;
		return;
	}
	if (inflight_state == kMade) unlinkat(inflight_dir, inflight_base, 0);
	_exit(128 + sig);
}

void beginCreate()
{
	inflight_state = kCreating;
	std::atomic_signal_fence(std::memory_order_seq_cst);
}

// The create has returned: made tells whether it made base beneath dir.
void endCreate(bool made, int dir, const char *base)
{
	if (made) {
		inflight_dir = dir;
		inflight_base = base;
	}
	std::atomic_signal_fence(std::memory_order_seq_cst);
	inflight_state = made ? kMade : kIdle;
	std::atomic_signal_fence(std::memory_order_seq_cst);
	if (inflight_signal) onInterrupt(inflight_signal);
}

// The entry is complete, or removed by its own failure path.
void entryDone()
{
	inflight_state = kIdle;
	std::atomic_signal_fence(std::memory_order_seq_cst);
}

constexpr int kInterrupts[] = {SIGINT, SIGTERM, SIGHUP};
struct sigaction saved_actions[3];
bool handlers_installed = false;

// The size of an existing regular file beneath dirfd, never following a
// link; -1 for anything else.
off_t regularSize(int dirfd, const char *base)
{
	struct stat sb;
	if (fstatat(dirfd, base, &sb, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(sb.st_mode)) return -1;
	return sb.st_size;
}

// adler32_file for a name beneath dirfd: opened without following a link
// and checksummed through a read-only mapping, never written.
u32 adlerAt(int dirfd, const char *base, const char *file)
{
	qn::Fd fd(openat(dirfd, base, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
	struct stat sb;
	// The reports are those of the mapped view that the comparison is,
	// under its unit's name.
	if (!fd) {
		my_perror("utils/mmap", 35, file);
		return 0;
	}
	if (fstat(fd.get(), &sb) != 0) {
		my_perror("utils/mmap", 40, file);
		return 0;
	}
	if (!S_ISREG(sb.st_mode) || sb.st_size == 0) return 0;
	void *p = mmap(nullptr, sb.st_size, PROT_READ, MAP_SHARED, fd.get(), 0);
	if (p == MAP_FAILED) {
		my_perror("utils/mmap", 67, file);
		return 0;
	}
	u32 sum = adler32_run(0, (const char *)p, sb.st_size);
	munmap(p, sb.st_size);
	return sum;
}

// mkfile's work: creates file with creation mode cmode beneath the start
// directory, making its missing parents. The descriptor, with *dirfd and
// *base set for the caller's clean-up; -1 with errno; or -2 when the entry
// was refused (already reported).
//
// The exclusive create comes first and the name is investigated only when
// it fails: a new file costs one system call, and nothing can slip in
// between a test and the create.
int createFile(char *file, int *dirfd, const char **base, mode_t cmode)
{
	int d = parentOf(file, base, true);
	if (d == kSymlink) {
		refuse(file, "path passes through a symbolic link");
		return -2;
	}
	if (d < 0) {
		// The parents could not be made: reported as a failed mkdirf,
		// except where mkdirf succeeds, which takes an existing name of any
		// kind as the directory it is asked for (only the create fails).
		int e = errno;
		if (!parent_not_dir) {
			fputs("\n", stderr);
			errno = e;
			my_perror("../lode", 957, file);
		}
		if (e == EINVAL) getMsg((char *)"reserved_name", file, '=', stderr);
		errno = e;
		return -1;
	}
	*dirfd = d;
	beginCreate();
	int fd = openat(d, *base, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, cmode);
	endCreate(fd >= 0, d, *base);
	if (fd >= 0) return fd;
	int e = errno;
	if (e == EINVAL) {
		getMsg((char *)"reserved_name", file, '=', stderr);
	} else if (e == EEXIST) {
		// A dangling symbolic link is not an existing file to the
		// existence test, so the exclusive create is what finds it.
		struct stat sb;
		if (fstatat(d, *base, &sb, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(sb.st_mode) &&
		    faccessat(d, *base, F_OK, 0) != 0) {
			errno = EEXIST;
			my_perror("../lode", 951, file);
		}
	}
	errno = e;
	return -1;
}

// Makes a link with make(); on failure, with -f, removes the name first and
// tries once more. 0, or -1 with the last failure's errno.
template <class Make>
int makeLink(int d, const char *base, Make make)
{
	beginCreate();
	int r = make();
	if (r != 0 && opts->force) {
		unlinkat(d, base, 0);
		r = make();
	}
	endCreate(r == 0, d, base);
	return r;
}

// Reads the checksum field and compares it. 0, or 1 after the report.
int readChecksum(u32 sum, const char *file, int line, bool allow_bad)
{
	char cs[11];
	if (lode_read(cs, 10) != 10) {
		my_perror("../lode", line, "chksum read");
		return 1;
	}
	cs[10] = 0;
	unsigned stored = 0;
	lode_scan_u(cs, 10, 10, &stored);
	if (stored != sum && !(allow_bad && getenv("_QN_ALLOW_BAD_CRC"))) {
		fprintf(stderr, "Checksum mismatch %u:%u for %s\n", sum, stored, file);
		return 1;
	}
	return 0;
}

// Reads the 3-byte mode field. 0 with *mode set, or 1 after the report.
int readMode(unsigned *mode, int line)
{
	char m[4];
	if (lode_read(m, 3) != 3) {
		my_perror("../lode", line, "mode read");
		return 1;
	}
	m[3] = 0;
	*mode = 0;
	lode_scan_u(m, 3, 8, mode);
	return 0;
}

}  // namespace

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
	int put = 0;
	while (put < size) {
		ssize_t r = write(to, buf + put, size - put);
		if (r <= 0) break;
		put += (int)r;
	}
	return put;
}

int lode_read(char *buf, int size)
{
	errno = 0;  // a short read at the end of input reports no system error
	int got = 0;
	while (got < size) {
		if (inpos == inlen) {
			// A large request bypasses the buffer.
			if (size - got >= (int)sizeof inbuf) {
				int r = readn(0, buf + got, size - got);
				return got + r;
			}
			ssize_t r = read(0, inbuf, sizeof inbuf);
			if (r <= 0) break;
			inpos = 0;
			inlen = (int)r;
		}
		int k = inlen - inpos < size - got ? inlen - inpos : size - got;
		memcpy(buf + got, inbuf + inpos, k);
		inpos += k;
		got += k;
	}
	return got;
}

void lode_unread(void)
{
	if (inpos < inlen) {
		qn::SaveErrno keep;
		lseek(0, -(off_t)(inlen - inpos), SEEK_CUR);  // fails harmlessly on a pipe
	}
	inpos = inlen = 0;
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
	writen(1, b, n);
}

// ------------------------------------------------------- path checks

std::string lode_key(const char *path, int len)
{
	std::string out;
	int i = 0;
	while (i < len) {
		int j = i;
		while (j < len && path[j] != '/') j++;
		std::string_view comp(path + i, j - i);
		if (!comp.empty() && comp != ".") {
			if (!out.empty()) out += '/';
			out.append(comp);
		}
		i = j + 1;
	}
	return out;
}


const char *lode_path_fault(const char *path, int len)
{
	if (len <= 0) return "is empty";
	if (memchr(path, 0, len)) return "holds a NUL byte";
	if (path[0] == '/') return "is absolute";
	int i = 0;
	std::string_view last;
	while (i <= len) {
		int j = i;
		while (j < len && path[j] != '/') j++;
		last = std::string_view(path + i, j - i);
		if (last == "..") return "has a .. component";
		i = j + 1;
	}
	if (last.empty() || last == ".") return "names no file";
	return nullptr;
}

int lode_refuse(const char *entry, const char *what, const char *path, int len, int track)
{
	const char *why = lode_path_fault(path, len);
	if (!why && track && listed_links.passesThrough(path, len)) why = "passes through a symbolic link";
	if (!why) return 0;
	fprintf(stderr, "Refusing %s: %s %s\n", entry, what, why);
	return 1;
}

// ------------------------------------------------------- entry handlers

int in_file(char *file, u32 todo, int extract)
{
	int fd = -1, dirfd = -1;
	const char *base = nullptr;
	bool existing = false;
	// The file is created for its owner alone, so that nobody else can open
	// it while its data streams in (an open descriptor keeps reading after a
	// later chmod); its final mode, which follows the data in the archive,
	// is set on the descriptor at the end.
	mode_t cmode = opts->doModes ? 0600 : 0400;

	if (extract) {
		fd = createFile(file, &dirfd, &base, cmode);
		if (fd == -2) return 1;
		if (fd < 0) {
			int e = errno;
			// Only a regular file is compared, through its parent's
			// descriptor and never through a link.
			if (e == EEXIST && regularSize(dirfd, base) == (off_t)todo) {
				existing = true;
			} else {
				errno = e;
				my_perror("../lode", 802, file);
				return 1;
			}
		}
	}

	u32 sum = 0;
	u32 left = todo;
	unsigned mode = 0;
	while (left) {
		// The data goes from the read-ahead buffer to the file in chunks of
		// at most kChunk bytes, without a copy in between.
		const char *buf;
		int want = left < (u32)kChunk ? (int)left : kChunk;
		int got = peekInput(&buf, want);
		if (got <= 0) {
			fprintf(stderr, "Premature EOF on %s\n", file);
			goto fail;
		}
		opts->done += got;
		sum = (u32)adler32(sum, (const Bytef *)buf, got);
		if (fd >= 0 && writen(fd, (char *)buf, got) != got) {
			my_perror("../lode", 822, file);
			goto fail;
		}
		left -= got;
	}
	if (readChecksum(sum, file, 831, true)) goto fail;
	if (opts->doModes && readMode(&mode, 843)) goto fail;

	if (existing) {
		if (adlerAt(dirfd, base, file) == sum) {
			if (!opts->quiet) fprintf(stderr, "%s existed but contents match, skipped.\n", file);
			return 0;
		}
		fprintf(stderr, "%s already exists.\n", file);
		return 1;
	}
	if (fd >= 0) {
		// Set-user-id, set-group-id and sticky bits never come from an
		// archive: the mask keeps the permission bits only.
		mode_t want = opts->doModes ? (mode & 0777) : 0444;
		if ((cmode & ~umaskNow()) != want) fchmod(fd, want);
		close(fd);
		entryDone();
	}
	if (!opts->quiet && opts->newline != '\r') fprintf(stderr, "%s%s\n", opts->prefix, file);
	return 0;

fail:
	if (fd >= 0) {
		entryDone();
		close(fd);
		unlinkat(dirfd, base, 0);
	}
	return 1;
}

int in_symlink(char *file, int pathlen, int extract)
{
	if (pathlen == 0) {
		fputs("symlink with 0 length?\n", stderr);
		return 1;
	}
	if (pathlen < 0 || pathlen > 1023) {
		fprintf(stderr, "Bad link length %d for %s\n", pathlen, file);
		return 1;
	}
	char target[1024];
	if (lode_read(target, pathlen) != pathlen) return 1;
	target[pathlen] = 0;
	u32 sum = (u32)adler32(0, (const Bytef *)target, pathlen);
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
		d = parentOf(file, &base, true);
		if (d == kSymlink) {
			refuse(file, "path passes through a symbolic link");
			return 1;
		}
		if (d < 0 || makeLink(d, base, [&] { return symlinkat(target, d, base); }) != 0) {
			my_perror("../lode", 701, file);
			return 1;
		}
		made = true;
	}
	if (readChecksum(sum, file, 707, false) || readMode(&mode, 717)) {
		entryDone();
		if (made) unlinkat(d, base, 0);
		return 1;
	}
	entryDone();
	if (!extract) listed_links.insert(file, strlen(file));
	if (!opts->quiet) fprintf(stderr, "%s%s%c", opts->prefix, file, opts->newline);
	if (opts->echo) printf("%s\n", file);
	return 0;
}

int in_hardlink(char *file, int pathlen, int extract)
{
	if (pathlen < 1 || pathlen > 1023) {
		fprintf(stderr, "Bad link length %d for %s\n", pathlen, file);
		return 1;
	}
	char target[1024];
	if (lode_read(target, pathlen) != pathlen) return 1;
	target[pathlen] = 0;
	u32 sum = (u32)adler32(0, (const Bytef *)target, pathlen);
	if (lode_refuse(file, "hard-link target", target, pathlen, !extract)) return 1;

	int d = -1;
	const char *base = nullptr;
	bool made = false;
	if (extract) {
		// The target is checked first, so that a refused entry makes no
		// directories for its new name; it is looked up again after those,
		// since making them may move the parents that lode holds open.
		const char *tbase = nullptr;
		int td = parentOf(target, &tbase, false);
		if (td == kSymlink) {
			refuse(file, "hard-link target passes through a symbolic link");
			return 1;
		}
		d = parentOf(file, &base, true);
		if (d == kSymlink) {
			refuse(file, "path passes through a symbolic link");
			return 1;
		}
		td = d < 0 ? kFailed : parentOf(target, &tbase, false);
		if (td == kSymlink) {
			refuse(file, "hard-link target passes through a symbolic link");
			return 1;
		}
		// No AT_SYMLINK_FOLLOW: a target that is a link is linked itself.
		if (td < 0 || makeLink(d, base, [&] { return linkat(td, tbase, d, base, 0); }) != 0) {
			my_perror("../lode", 755, file);
			return 1;
		}
		made = true;
	}
	unsigned mode;
	if (readChecksum(sum, file, 761, false) || (opts->doModes && readMode(&mode, 772))) {
		entryDone();
		if (made) unlinkat(d, base, 0);
		return 1;
	}
	entryDone();
	// In list mode a new name for an archived symbolic link is such a link
	// too: paths through it are refused like paths through the first.
	if (!extract && listed_links.contains(target, pathlen)) listed_links.insert(file, strlen(file));
	if (!opts->quiet) fprintf(stderr, "%s%s%c", opts->prefix, file, opts->newline);
	if (opts->echo) printf("%s\n", file);
	return 0;
}

int mkfile(char *file)
{
	int dirfd;
	const char *base;
	int fd = createFile(file, &dirfd, &base, 0600);
	entryDone();  // the caller owns the new file
	if (fd == -2) {
		errno = ELOOP;
		return -1;
	}
	return fd;
}

u32 adler32_file(char *file)
{
	MMAP *m = mopen(file, "b");
	if (!m) return 0;
	u32 sum = m->size ? adler32_run(0, m->mmap, m->size) : 0;
	mclose(m);
	return sum;
}

int getMsg(char *, char *, int, FILE *) { return 0; }

void lode_utils_reset(void)
{
	closeChain(0);
	if (tfd >= 0) close(tfd);
	tfd = -1;
	tdir.clear();
	if (startfd >= 0) close(startfd);
	startfd = -1;
	use_openat2 = 1;
	cur_umask = (mode_t)-1;
	inpos = inlen = 0;
	listed_links = LinkSet();
	lode_interrupts(false);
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
}
