// lode's archive I/O and entry handlers, and the safe-extraction layer that
// every name the archive asks for goes through.
//
// Safe extraction: the archive is outside input. Every parent directory is
// resolved beneath a descriptor of the directory lode started in, with
// openat2(RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS)
// where the kernel has it, else one component at a time with
// openat(O_NOFOLLOW | O_DIRECTORY) and mkdirat. Entries are then created
// relative to the parent's descriptor (O_CREAT | O_EXCL | O_NOFOLLOW,
// symlinkat, linkat without following), never by a name that something
// could have swapped in between. Do not replace any of this with plain
// path-based calls.
#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <zlib.h>

#include <set>
#include <string>
#include <string_view>

#include "internal.h"
#include "lode.h"

namespace {

// ------------------------------------------------------------ archive input

// Read-ahead of descriptor 0. Only lode_read touches it.
char inbuf[65536];
int inpos, inlen;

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

// The fallback: one component at a time, never following a symbolic link,
// creating missing directories when create is set.
int walkBeneath(int base, const std::string &dir, bool create)
{
	qn::Fd held;
	int cur = base;
	size_t i = 0;
	while (i < dir.size()) {
		size_t j = dir.find('/', i);
		if (j == std::string::npos) j = dir.size();
		std::string comp = dir.substr(i, j - i);
		i = j + 1;
		if (comp.empty() || comp == ".") continue;
		int fd = openat(cur, comp.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
		if (fd < 0 && errno == ENOENT && create) {
			if (mkdirat(cur, comp.c_str(), 0777) != 0 && errno != EEXIST) return kFailed;
			fd = openat(cur, comp.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
		}
		if (fd < 0) {
			int e = errno;
			struct stat sb;
			if ((e == ENOTDIR || e == ELOOP) && fstatat(cur, comp.c_str(), &sb, AT_SYMLINK_NOFOLLOW) == 0 &&
			    S_ISLNK(sb.st_mode))
				return kSymlink;
			errno = e;
			return kFailed;
		}
		held.reset(fd);
		cur = fd;
	}
	if (held) return held.release();
	return fcntl(base, F_DUPFD_CLOEXEC, 0);
}

// Opens directory dir beneath base (the start directory, or a directory
// already resolved beneath it): a new descriptor, or kFailed / kSymlink.
int openBeneath(int base, const std::string &dir, bool create)
{
	if (base < 0) return kFailed;
	if (use_openat2) {
		struct open_how how;
		memset(&how, 0, sizeof how);
		how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
		how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
		int fd = (int)syscall(SYS_openat2, base, dir.c_str(), &how, sizeof how);
		if (fd >= 0) return fd;
		switch (errno) {
		case ELOOP:
		case EXDEV:
			return kSymlink;
		case ENOSYS:
		case EPERM:  // a seccomp filter that does not know the call
			use_openat2 = 0;
			break;
		case ENOENT:
			if (!create) return kFailed;
			break;  // the walk makes what is missing
		default:
			return kFailed;
		}
	}
	return walkBeneath(base, dir, create);
}

// The last parent directory resolved, kept open: consecutive entries of one
// directory cost no resolution at all. lode never removes or replaces a
// directory, so a cached descriptor stays the directory its name meant.
struct ParentCache {
	std::string dir;
	int fd = -1;
};
ParentCache pcache;  // parents of entries
ParentCache tcache;  // parents of hard-link targets

// The parent directory of path beneath the start directory, and in *base
// its last component. The descriptor belongs to the cache (or is the start
// directory's); kFailed with errno, or kSymlink.
int parentOf(ParentCache &c, const char *path, const char **base, bool create)
{
	const char *slash = strrchr(path, '/');
	if (!slash) {
		*base = path;
		return startDir();
	}
	*base = slash + 1;
	std::string_view dir(path, slash - path);
	if (c.fd >= 0 && c.dir == dir) return c.fd;
	// A directory below the cached one (the next level of a tree being
	// extracted) is resolved from there rather than from the top.
	int fd;
	if (c.fd >= 0 && dir.size() > c.dir.size() && dir.compare(0, c.dir.size(), c.dir) == 0 &&
	    dir[c.dir.size()] == '/')
		fd = openBeneath(c.fd, std::string(dir.substr(c.dir.size() + 1)), create);
	else
		fd = openBeneath(startDir(), std::string(dir), create);
	if (fd < 0) return fd;
	if (c.fd >= 0) close(c.fd);
	c.dir = dir;
	c.fd = fd;
	return fd;
}

void refuse(const char *entry, const char *why)
{
	fprintf(stderr, "Refusing %s: %s\n", entry, why);
}

// List mode creates nothing, so the symbolic links that input mode would
// have made are remembered here, by their path without "." components and
// doubled slashes.
std::set<std::string> listed_links;

std::string normalized(const char *path, int len)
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

int throughListedLink(const char *path, int len)
{
	if (listed_links.empty()) return 0;
	std::string n = normalized(path, len);
	for (size_t k = n.find('/'); k != std::string::npos; k = n.find('/', k + 1))
		if (listed_links.count(n.substr(0, k))) return 1;
	return 0;
}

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
	if (!fd || fstat(fd.get(), &sb) != 0) {
		my_perror("../lode", __LINE__, file);
		return 0;
	}
	if (!S_ISREG(sb.st_mode) || sb.st_size == 0) return 0;
	void *p = mmap(nullptr, sb.st_size, PROT_READ, MAP_SHARED, fd.get(), 0);
	if (p == MAP_FAILED) {
		my_perror("../lode", __LINE__, file);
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
	int d = parentOf(pcache, file, base, true);
	if (d == kSymlink) {
		refuse(file, "path passes through a symbolic link");
		return -2;
	}
	if (d < 0) {
		// The parents could not be made: reported as a failed mkdirf.
		int e = errno;
		fputs("\n", stderr);
		errno = e;
		my_perror("../lode", 957, file);
		if (e == EINVAL) getMsg((char *)"reserved_name", file, '=', stderr);
		errno = e;
		return -1;
	}
	*dirfd = d;
	int fd = openat(d, *base, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, cmode);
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
	if (make() == 0) return 0;
	if (!opts->force) return -1;
	unlinkat(d, base, 0);
	return make();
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
	sscanf(cs, "%10u", &stored);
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
	sscanf(m, "%3o", mode);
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

void send_eof(int error)
{
	char b[16];
	int n = snprintf(b, sizeof b, "%4d", error <= 0 ? error : -error);
	writen(1, b, n);
}

// ------------------------------------------------------- path checks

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
	if (!why && track && throughListedLink(path, len)) why = "passes through a symbolic link";
	if (!why) return 0;
	fprintf(stderr, "Refusing %s: %s %s\n", entry, what, why);
	return 1;
}

// ------------------------------------------------------- entry handlers

int in_file(char *file, u32 todo, int extract)
{
	char buf[4096];
	int fd = -1, dirfd = -1;
	const char *base = nullptr;
	bool existing = false;
	// The file is created with its final permissions when the umask lets
	// them through; -m modes arrive after the data and may need fchmod.
	mode_t cmode = opts->doModes ? 0666 : 0444;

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
		int want = left < sizeof buf ? (int)left : (int)sizeof buf;
		int got = lode_read(buf, want);
		if (got <= 0) {
			fprintf(stderr, "Premature EOF on %s\n", file);
			goto fail;
		}
		opts->done += got;
		sum = (u32)adler32(sum, (const Bytef *)buf, got);
		if (fd >= 0 && writen(fd, buf, got) != got) {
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
	}
	if (!opts->quiet && opts->newline != '\r') fprintf(stderr, "%s%s\n", opts->prefix, file);
	return 0;

fail:
	if (fd >= 0) {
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
		d = parentOf(pcache, file, &base, true);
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
		if (made) unlinkat(d, base, 0);
		return 1;
	}
	if (!extract) listed_links.insert(normalized(file, (int)strlen(file)));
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
		d = parentOf(pcache, file, &base, true);
		if (d == kSymlink) {
			refuse(file, "path passes through a symbolic link");
			return 1;
		}
		const char *tbase = nullptr;
		int td = d < 0 ? kFailed : parentOf(tcache, target, &tbase, false);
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
		if (made) unlinkat(d, base, 0);
		return 1;
	}
	if (!opts->quiet) fprintf(stderr, "%s%s%c", opts->prefix, file, opts->newline);
	if (opts->echo) printf("%s\n", file);
	return 0;
}

int mkfile(char *file)
{
	int dirfd;
	const char *base;
	int fd = createFile(file, &dirfd, &base, 0666);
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
