// Mapped file views: a whole file, or a range of the caller's memory, with a
// scanning position.
//
// mopen(file, mode): a view of the whole file, or null after a report on
//   stderr ("utils/mmap" line 35: open, 40: fstat, 67: mmap). mode 'w' first
//   maps read-write and shared, anything else read-only; a 'b' anywhere sets
//   MMAP_BINARY. The file is never created or truncated. A directory, device
//   or empty file is no failure: it gives an empty view (null pointers,
//   size 0, fd -1).
// mrange(start, stop, mode): a view of the caller's bytes, never owned.
// mclose(m): unmaps and closes what the view owns, then frees the record.
// mpeekc, mseekto, mtell, mcmp: scan from the position; m must not be null.
#include "utils.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include "internal.h"

namespace {

// The numbers that this unit's messages carry ("utils/mmap:NN: ...").
// Scripts and users see them, so they stay fixed when the code moves.
enum Site : unsigned {
	kPeekNull = 10,       // mpeekc of no view
	kOpen = kMmapOpen,    // mopen: the file could not be opened (35)
	kStat = kMmapStat,    // ... or examined (40)
	kMap = kMmapMap,      // ... or mapped, or is too big to map (67)
	kSeekNull = 111,      // mseekto of no view
	kTellNull = 118,      // mtell of no view
	kCmpNull = 133,       // mcmp of no view
	kCmpNul = 142,        // mcmp met a NUL byte in the view
};

constexpr const char *SRC = kMmapUnit;

// Positions are handled as addresses: mseekto may put the position anywhere,
// and an address outside [mmap, end) is never read; it counts as the end.
bool atEnd(const MMAP *m)
{
	uintptr_t w = (uintptr_t)m->where;
	return w < (uintptr_t)m->mmap || w >= (uintptr_t)m->end;
}

}  // namespace

MMAP *mopen(const char *file, const char *mode)
{
	bool w = mode[0] == 'w';
	qn::Fd fd(open(file, (w ? O_RDWR : O_RDONLY) | O_CLOEXEC));
	if (!fd) {
		my_perror(SRC, kOpen, file);
		return nullptr;
	}
	struct stat sb;
	if (fstat(fd.get(), &sb) != 0) {
		my_perror(SRC, kStat, file);
		return nullptr;
	}
	MMAP *m = (MMAP *)calloc(1, sizeof *m);
	if (!m) return nullptr;
	if (strchr(mode, 'b')) m->flags |= MMAP_BINARY;
	m->fd = -1;
	if (!S_ISREG(sb.st_mode) || sb.st_size == 0) return m;   // empty view; fd closes here

	if ((uintmax_t)sb.st_size > SIZE_MAX) {   // only where size_t is narrower than off_t
		errno = EFBIG;
		my_perror(SRC, kMap, file);
		free(m);
		return nullptr;
	}
	m->size = (size_t)sb.st_size;
	void *p = ::mmap(nullptr, m->size, PROT_READ | (w ? PROT_WRITE : 0), MAP_SHARED, fd.get(), 0);
	if (p == MAP_FAILED) {
		my_perror(SRC, kMap, file);
		free(m);
		return nullptr;
	}
	m->flags |= MMAP_MAPPED;
	m->mmap = m->where = (char *)p;
	m->end = m->mmap + m->size;
	m->fd = fd.release();
	return m;
}

MMAP *mrange(char *start, char *stop, const char *mode)
{
	MMAP *m = (MMAP *)calloc(1, sizeof *m);
	if (!m) return nullptr;
	if (mode[0] == 'b') m->flags = MMAP_BINARY;   // only the first character counts
	m->fd = -1;
	if (start == stop) return m;
	m->mmap = m->where = start;
	m->end = stop;
	m->size = (size_t)(stop - start);
	return m;
}

void mclose(MMAP *m)
{
	if (!m) return;
	qn::SaveErrno keep;
	if (m->flags & MMAP_MAPPED) {
		if (m->mmap) munmap(m->mmap, m->size);
		if (m->fd != -1) close(m->fd);
	}
	free(m);
}

size_t msize(MMAP *m) { return m->size; }

int mpeekc(MMAP *m)
{
	QN_ASSERT(SRC, kPeekNull, m);
	return atEnd(m) ? -1 : (signed char)*m->where;
}

void mseekto(MMAP *m, off_t off)
{
	QN_ASSERT(SRC, kSeekNull, m);
	m->where = (char *)((uintptr_t)m->mmap + (uintptr_t)off);   // unchecked by contract
}

off_t mtell(MMAP *m)
{
	QN_ASSERT(SRC, kTellNull, m);
	return (off_t)((uintptr_t)m->where - (uintptr_t)m->mmap);
}

// Compares the text at the position with the first line of sf (which ends
// in '\n'); a run of '\r' right before a '\n' belongs to the line end on
// either side. Returns:
//   1  sf's line equals the view's next complete line; position after it
//   2  sf's line equals the view's last line, which has no '\n'; position at end
//   3  the lines differ
//   4  the view is at its end and sf is null or empty
//   5  sf is null or empty, the view is not at its end
//   6  the view is at its end, sf is not empty
// Results 3 to 6 leave the position alone. A NUL met on both sides at once
// (a NUL in the view where sf ends) is a failed assertion; nothing beyond the
// view or the string is ever read.
int mcmp(MMAP *gf, const char *sf)
{
	QN_ASSERT(SRC, kCmpNull, gf);
	if (atEnd(gf)) return (!sf || !*sf) ? 4 : 6;
	if (!sf || !*sf) return 5;

	const char *g = gf->where, *s = sf, *end = gf->end;
	while (g < end && *g == *s) {
		QN_ASSERT(SRC, kCmpNul, *g && *s);
		if (*g == '\n') break;
		g++, s++;
	}
	if (g < end && *g == '\r') {
		const char *r = g;
		while (r < end && *r == '\r') r++;
		if (r < end && *r == '\n') g = r;
	}
	if (*s == '\r') {
		const char *r = s;
		while (*r == '\r') r++;
		if (*r == '\n') s = r;
	}
	if (g >= end) {
		if (*s != '\n') return 3;
		gf->where = gf->end;
		return 2;
	}
	if (*g == '\n' && *s == '\n') {
		gf->where = (char *)g + 1;
		return 1;
	}
	return 3;
}
