// lode's entry handlers: every name an archive asks for is checked
// (lodefmt::path_fault) and resolved beneath the start directory (lode/resolve)
// before anything is made; a regular file is made by one algorithm,
// lode_file_entry, on the reading thread or on a worker (lode/pool).
#include <errno.h>
#include <fcntl.h>
#include <libdeflate.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "format.h"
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
		out.perror(kMmapUnit, kMmapOpen, file, errno);
		return 0;
	}
	if (fstat(fd.get(), &sb) != 0) {
		out.perror(kMmapUnit, kMmapStat, file, errno);
		return 0;
	}
	if (!S_ISREG(sb.st_mode) || sb.st_size == 0) return 0;
	void *p = mmap(nullptr, sb.st_size, PROT_READ, MAP_SHARED, fd.get(), 0);
	if (p == MAP_FAILED) {
		out.perror(kMmapUnit, kMmapMap, file, errno);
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
	lode_begin_create(slot);
	int fd = openat(d, base, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, cmode);
	lode_end_create(slot, fd >= 0, d, base);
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
	lode_begin_create(nullptr);
	int r = make();
	if (r != 0 && opts->force) {
		unlinkat(d, base, 0);
		r = make();
	}
	lode_end_create(nullptr, r == 0, d, base);
	return r;
}

// Reads the checksum field of a link entry and compares it. 0, or 1 after
// the report.
int readChecksum(u32 sum, const char *file, LodeSite site)
{
	unsigned stored;
	int err;
	if (!lode_read_sum(&stored, &err)) {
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
	if (!lode_read_mode(mode, &err)) {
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
	bool checksum(unsigned *stored, int *err) override { return lode_read_sum(stored, err); }
	bool mode(unsigned *mode, int *err) override { return lode_read_mode(mode, err); }
};

// The target of a link entry, pathlen bytes, into target (1024 bytes) with
// its checksum: true; false after the report of a length outside 1 to
// 1023, or after a short read (which stops the run without a word).
bool readLinkTarget(const char *file, int pathlen, char *target, u32 *sum)
{
	if (pathlen < 1 || pathlen > lodefmt::kMaxTarget) {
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

void Reports::say(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	if (text_) {
		va_list again;
		va_copy(again, ap);
		int n = vsnprintf(nullptr, 0, fmt, again);
		va_end(again);
		if (n > 0) {
			size_t at = text_->size();
			text_->resize(at + (size_t)n + 1);
			vsnprintf(&(*text_)[at], (size_t)n + 1, fmt, ap);
			text_->resize(at + (size_t)n);
		}
	} else {
		lode_run.input.reportFault();
		vfprintf(stderr, fmt, ap);
	}
	va_end(ap);
}

void Reports::perror(const char *unit, int site, const char *what, int err)
{
	last_err_ = err;
	if (text_) {
		say("%s:%d: %s: %s\n", unit, site, what, strerror(err));
	} else {
		lode_run.input.reportFault();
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


int lode_refuse(const char *entry, const char *what, const char *path, int len, int track)
{
	const char *why = lodefmt::path_fault(path, len);
	if (!why && track && lode_run.listed_links.passesThrough(path, len)) why = "passes through a symbolic link";
	if (!why) return 0;
	fprintf(stderr, "Refusing %s: %s %s\n", entry, what, why);
	return 1;
}

// ------------------------------------------------------- entry handlers

namespace {

// A file entry's todo data bytes from src, into fd when it is open, then
// its checksum and (with modes) its mode: *sum the checksum of the data,
// *mode the mode read. False, with the report made, on a short read, a
// failed write or a checksum that does not match.
bool stream_file_data(const char *file, int fd, u32 todo, FileSource &src, Reports &out, u32 *sum, unsigned *mode)
{
	u32 left = todo;
	unsigned stored = 0;
	int err = 0;
	*sum = 0;
	while (left) {
		// The data goes from the source to the file in chunks of at most
		// kChunk bytes, without a copy in between.
		const char *buf;
		int want = left < (u32)kChunk ? (int)left : kChunk;
		int got = src.data(&buf, want);
		if (got <= 0) {
			out.say("Premature EOF on %s\n", file);
			return false;
		}
		*sum = lode_adler32(*sum, buf, got);
		if (fd >= 0 && write_all(fd, buf, (size_t)got) != 0) {
			out.perror("../lode", kSiteFileWrite, file, errno);
			return false;
		}
		left -= got;
	}
	if (!src.checksum(&stored, &err)) {
		out.shortRead(kSiteFileChecksumRead, "chksum read", err);
		return false;
	}
	if (stored != *sum && !lode_run.allow_bad_crc) {
		out.say("Checksum mismatch %u:%u for %s\n", *sum, stored, file);
		return false;
	}
	if (opts->doModes && !src.mode(mode, &err)) {
		out.shortRead(kSiteFileModeRead, "mode read", err);
		return false;
	}
	return true;
}

}  // namespace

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
	unsigned mode = 0;
	if (!stream_file_data(file, fd, todo, src, out, &sum, &mode)) goto fail;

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
		lode_entry_done(slot);
		if (made) *made = true;
	}
	if (!opts->quiet && opts->newline != '\r') out.say("%s%s\n", opts->prefix, file);
	return 0;

fail:
	if (fd >= 0) {
		lode_entry_done(slot);
		close(fd);
		unlinkat(dirfd, base, 0);
	}
	return 1;
}

int lode_file_parent(char *file, const char **base)
{
	int dirfd = resolveParent(file, base);
	if (dirfd == kRefused) return -1;
	if (dirfd < 0) {
		my_perror("../lode", kSiteFileCreate, file);
		return -1;
	}
	return dirfd;
}

int in_file(char *file, u32 todo, int extract)
{
	int dirfd = -1;
	const char *base = nullptr;
	if (extract && (dirfd = lode_file_parent(file, &base)) < 0) return 1;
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
		lode_entry_done();
		if (made) unlinkat(d, base, 0);
		return 1;
	}
	lode_entry_done();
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
		lode_entry_done();
		if (made) unlinkat(d, base, 0);
		return 1;
	}
	lode_entry_done();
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
	lode_entry_done();  // the caller owns the new file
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

void lode_start_run(void)
{
	umaskNow();
	lode_run.allow_bad_crc = getenv("_QN_ALLOW_BAD_CRC") != nullptr;
}

