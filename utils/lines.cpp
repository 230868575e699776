// utils/lines: lines arrays, shell-like command-line splitting and quoting,
// and data buffers built on lines arrays.
//
// A lines array is a block of pointer-sized slots: slot 0 holds the capacity,
// slots 1.. the elements, ended by the first NULL or by the capacity. Every
// operation that may grow an array returns the block to use from then on.
#include "utils.h"

#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#define SRC "utils/lines"

namespace {

// The numbers that this unit's assertions carry ("utils/lines:NN: ...").
// Scripts and users see them, so they stay fixed when the code moves.
enum Site : unsigned {
	kAllocSize = 44,          // allocLines: a block has room for an element
	kAllocMemory = 46,        // ... and memory for it
	kGrowMemory = 60,         // addLine: memory for the doubled block
	kAddInBounds = 78,        // addLine: the count cache points inside the block
	kAddSlotFree = 79,        // ... at a free slot
	kRemoveInBounds = 167,    // removeLineN: the index is inside the block
	kRemovePastSize = 168,    // ... and past the size slot
	kPopInBounds = 185,       // popLine: the count cache points inside the block
	kPopNotEmpty = 186,       // ... at an element
	kSplitNullLine = 352,     // shellSplit: a line was given
	kDataTooLong = 453,       // data_append: at most 64 KiB at once
	kDataNegative = 454,      // ... and not a negative length
	kDataMemory = 464,        // ... memory for the record
	kDataChunksGiven = 477,   // ... room for one more given chunk
	kDataChunksCopied = 482,  // ... room for one more copied chunk
	kPullupNull = 527,        // _pullup: a buffer was given
	kPullupLength = 534,      // ... whose chunks add up to its byte count
};

}  // namespace

// The count cache: the array that addLine or popLine last measured, and its
// number of elements. (char **)-1 is a value no array can have.
char **addLine_lastp = (char **)-1;
int addLine_lasti = 0;

namespace {

char **const kNone = (char **)-1;

void cacheNone()
{
	addLine_lastp = kNone;
	addLine_lasti = 0;
}

// The length of the "for each line" walk.
int walkCount(char **space)
{
	int i;
	EACH(space) {}
	return i - 1;
}

}  // namespace

// ------------------------------------------------------------- lines arrays

char **allocLines(int n)
{
	QN_ASSERT(SRC, kAllocSize, n > 1);
	char **space = static_cast<char **>(calloc(n, sizeof(char *)));
	QN_ASSERT(SRC, kAllocMemory, space);
	space[0] = (char *)(long)n;
	cacheNone();
	return space;
}

char **addLine(char **space, void *line)
{
	if (!space) {
		space = allocLines(16);
	} else if (space[LSIZ(space) - 1]) {
		// Full: move to a block of twice the capacity.
		int n = LSIZ(space);
		char **tmp = allocLines(2 * n);
		QN_ASSERT(SRC, kGrowMemory, tmp);
		memcpy(tmp, space, n * sizeof(char *));
		tmp[0] = (char *)(long)(2 * n);
		free(space);
		space = tmp;
	}
	if (!line) return space;

	// The count cache lets repeated appends to one array skip the walk.
	int i;
	if (space == addLine_lastp) {
		i = ++addLine_lasti;
	} else {
		for (i = 1; i < LSIZ(space) && space[i]; i++) {}
		addLine_lastp = space;
		addLine_lasti = i;
	}
	// Both catch a stale cache: someone added or removed elements behind it.
	QN_ASSERT(SRC, kAddInBounds, i < LSIZ(space));
	QN_ASSERT(SRC, kAddSlotFree, space[i] == 0);
	space[i] = static_cast<char *>(line);
	return space;
}

int nLines(char **space)
{
	if (space == addLine_lastp) return addLine_lasti;
	return walkCount(space);
}

void reverseLines(char **space)
{
	int lo = 1, hi = nLines(space);
	for (; lo < hi; lo++, hi--) {
		char *t = space[lo];
		space[lo] = space[hi];
		space[hi] = t;
	}
}

int string_sort(const void *a, const void *b)
{
	return strcmp(*(char *const *)a, *(char *const *)b);
}

int number_sort(const void *a, const void *b)
{
	int l = atoi(*(char *const *)a);
	int r = atoi(*(char *const *)b);
	if (l == r) return string_sort(a, b);
	return l - r;
}

void sortLines(char **space, sortfn compar)
{
	if (!space) return;
	qsort(space + 1, nLines(space), sizeof(char *), compar ? compar : string_sort);
}

void uniqLines(char **space, freefn freep)
{
	if (!space) return;
	sortLines(space, string_sort);
	for (int i = 2; i < LSIZ(space) && space[i]; i++) {
		while (space[i] && strcmp(space[i], space[i - 1]) == 0) removeLineN(space, i, freep);
	}
}

int sameLines(char **p, char **p2)
{
	if (!p || !p2) return 0;
	int n = nLines(p);
	if (n != nLines(p2)) return 0;
	for (int i = 1; i <= n; i++)
		if (strcmp(p[i], p2[i])) return 0;
	return 1;
}

void freeLines(char **space, freefn freep)
{
	if (!space) return;
	if (freep) {
		int i;
		EACH(space) freep(space[i]);
	}
	space[0] = 0;
	free(space);
	cacheNone();
}

int removeLine(char **space, const char *s, freefn freep)
{
	int removed = 0;
	int i;
again:
	EACH(space) {
		if (strcmp(space[i], s) == 0) {
			removeLineN(space, i, freep);
			removed++;
			goto again;
		}
	}
	return removed;
}

void removeLineN(char **space, int rm, freefn freep)
{
	QN_ASSERT(SRC, kRemoveInBounds, rm < (int)(long)space[0]);
	QN_ASSERT(SRC, kRemovePastSize, rm > 0);
	if (freep) freep(space[rm]);
	int j = rm;
	for (; j + 1 < LSIZ(space) && space[j + 1]; j++) space[j] = space[j + 1];
	space[j] = 0;
	cacheNone();
}

void *popLine(char **space)
{
	if (space != addLine_lastp) {
		addLine_lastp = space;
		addLine_lasti = walkCount(space);
	}
	int i = addLine_lasti;
	if (i <= 0) return nullptr;
	addLine_lasti--;
	QN_ASSERT(SRC, kPopInBounds, i < LSIZ(space));
	QN_ASSERT(SRC, kPopNotEmpty, space[i]);
	char *line = space[i];
	space[i] = 0;
	return line;
}

// Appends the file's lines, each without its newline and the carriage
// returns directly before it. Lines are read into a 2048-byte buffer that
// getline() enlarges for a longer line, so a long line is one element: it is
// never split or cut. A last line without a newline is taken as it is. An
// element is a C string, so a line that holds a NUL byte keeps the text
// before the NUL; the line still ends at its own newline.
char **file2Lines(char **space, const char *file)
{
	if (!file) return space;
	FILE *f = fopen(file, "re");
	if (!f) return space;
	size_t cap = 2048;
	char *buf = static_cast<char *>(malloc(cap));
	ssize_t n;
	while ((n = getline(&buf, &cap, f)) > 0) {
		if (buf[n - 1] == '\n') {
			n--;
			while (n > 0 && buf[n - 1] == '\r') n--;
		}
		buf[n] = 0;
		space = addLine(space, strdup(buf));
	}
	free(buf);
	safe_fclose(f);
	return space;
}

int lines2File(char **space, const char *file)
{
	if (!file) return -1;
	FILE *f = fopen(file, "we");
	if (!f) return -1;
	int i;
	EACH(space) fprintf(f, "%s\n", space[i]);
	// A write that failed while the buffer was flushed earlier leaves only
	// the error flag behind; the close alone would not report it.
	int bad = ferror(f);
	if (safe_fclose(f) != 0 || bad) return -1;
	return 0;
}

char *joinLines(const char *sep, char **space)
{
	if (!space || !space[1]) return nullptr;
	size_t seplen = sep ? strlen(sep) : 0;
	size_t total = 1;
	int i;
	EACH(space) total += strlen(space[i]) + seplen;
	char *out = static_cast<char *>(malloc(total));
	char *p = out;
	EACH(space) {
		size_t n = strlen(space[i]);
		memcpy(p, space[i], n);
		p += n;
		if (seplen) memcpy(p, sep, seplen);
		p += seplen;
	}
	p[-(ptrdiff_t)seplen] = 0;   // cut the last separator off
	return out;
}

char **splitLine(const char *line, const char *delim, char **tokens)
{
	for (;;) {
		line += strspn(line, delim);
		size_t n = strcspn(line, delim);
		if (n == 0) return tokens;
		tokens = addLine(tokens, strndup(line, n));
		line += n;
	}
}

char **splitLineToLines(const char *line, char **tokens)
{
	if (!line) return tokens;
	const char *nl = strchr(line, '\n');
	if (!nl) return addLine(tokens, strdup(line));
	for (; nl; nl = strchr(line, '\n')) {
		const char *end = nl;
		while (end > line && end[-1] == '\r') end--;
		tokens = addLine(tokens, strndup(line, end - line));
		line = nl + 1;
	}
	if (*line) tokens = addLine(tokens, strdup(line));
	return tokens;
}

// ------------------------------------------- shell quoting and splitting

namespace {

constexpr const char kBlank[] = " \t\n\r";
constexpr const char kRefused[] = "$&()*;[]`";
// What shellquote() must protect: blanks, quotes, operators, refused
// characters and the backslash. The backquote is left out on purpose.
constexpr const char kQuoteSet[] = " \t\n\r'\"<>|$&;[]*()\\";

bool isBlank(char c) { return c && strchr(kBlank, c); }
bool isRefused(char c) { return c && strchr(kRefused, c); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The word being built: text that grows by doubling from 128 bytes, always
// with room for the NUL and the kind byte, and whether a word is in progress
// (an empty pair of quotes starts one).
struct Word {
	char *buf = static_cast<char *>(malloc(128));
	size_t cap = 128, n = 0;
	bool on = false;

	~Word() { free(buf); }
	void need(size_t add)
	{
		if (n + add + 2 <= cap) return;
		while (n + add + 2 > cap) cap *= 2;
		buf = static_cast<char *>(realloc(buf, cap));
	}
	void put(const char *s, size_t len)
	{
		need(len);
		memcpy(buf + n, s, len);
		n += len;
		on = true;
	}
};

// An element: the text, a NUL and the kind byte, in a block of exactly its
// length plus 2.
char **addElement(char **tokens, const char *s, size_t n, char kind)
{
	char *e = static_cast<char *>(malloc(n + 2));
	memcpy(e, s, n);
	e[n] = 0;
	e[n + 1] = kind;
	return addLine(tokens, e);
}

char **endWord(char **tokens, Word &w)
{
	if (!w.on) return tokens;
	tokens = addElement(tokens, w.buf, w.n, 0);
	w.n = 0;
	w.on = false;
	return tokens;
}

[[noreturn]] void refuse_and_exit(const char *fmt, const char *line)
{
	fprintf(stderr, fmt, line);
	exit(1);
}

[[noreturn]] void unhandled_and_exit(const char *line)
{
	refuse_and_exit("command line (%s) contains unhandled shell expressions.\n", line);
}

}  // namespace

char **shellSplit(const char *line)
{
	QN_ASSERT(SRC, kSplitNullLine, line);
	char **tokens = nullptr;
	Word w;
	const char *p = line;
	while (*p) {
		char c = *p;
		if (isBlank(c)) {
			tokens = endWord(tokens, w);
			p++;
			continue;
		}
		if (c == '\'') {
			const char *endq = strchr(p + 1, '\'');
			if (!endq) refuse_and_exit("unmatched ' in (%s)\n", line);
			w.put(p + 1, endq - p - 1);   // sets the flag even when empty
			p = endq + 1;
			continue;
		}
		if (c == '"') {
			w.on = true;
			for (p++; *p != '"'; p++) {
				if (!*p) refuse_and_exit("unmatched \" in (%s)\n", line);
				if (*p == '\\' && (p[1] == '\\' || p[1] == '"')) p++;
				w.put(p, 1);
			}
			p++;
			continue;
		}
		if (c == '|' || c == '<' || c == '>') {
			if (c == '|' && p[1] == '|') unhandled_and_exit(line);
			size_t len = (c == '>' && p[1] == '>') ? 2 : 1;
			tokens = endWord(tokens, w);
			tokens = addElement(tokens, p, len, 1);
			p += len;
			continue;
		}
		if (isRefused(c)) unhandled_and_exit(line);
		if (c == '\\') {
			p++;   // the escaped character is ordinary; a trailing backslash is dropped
			if (!*p) break;
		}
		// An ordinary character. A digit right before < or > starts a
		// descriptor redirection: N< N> N<&M N>&M.
		if (isDigit(*p) && (p[1] == '<' || p[1] == '>')) {
			size_t len = (p[2] == '&' && isDigit(p[3])) ? 4 : 2;
			tokens = endWord(tokens, w);
			tokens = addElement(tokens, p, len, 1);
			p += len;
			continue;
		}
		w.put(p, 1);
		p++;
	}
	return endWord(tokens, w);
}

char *shellquote(const char *in)
{
	size_t n = strlen(in);
	if (strcspn(in, kQuoteSet) == n) return strdup(in);
	size_t extra = 0;
	for (const char *p = in; *p; p++)
		if (*p == '"' || *p == '\\') extra++;
	char *out = static_cast<char *>(malloc(n + 3 + extra));
	char *q = out;
	*q++ = '"';
	for (const char *p = in; *p; p++) {
		if (*p == '"' || *p == '\\') *q++ = '\\';
		*q++ = *p;
	}
	*q++ = '"';
	*q = 0;
	return out;
}

// ------------------------------------------------------------- data buffers

namespace {

// The record holds one 16-bit count per slot and its first count is the
// array's capacity, so the capacity must stay below 65536: doubling from 4
// it stops at 32768, whose slots 2..32767 hold 32766 chunks. An append that
// would need one chunk more is a failed assertion rather than a record that
// no longer describes its array (which would corrupt memory). Merging chunks
// could not lift the limit in every case: chunks of 65535 bytes cannot be
// merged at all.
constexpr int kMaxChunks = 32766;

dinfo *newRecord(int slots)
{
	return static_cast<dinfo *>(calloc(1, offsetof(dinfo, len) + slots * sizeof(u16)));
}

}  // namespace

char **data_append(char **space, void *str, int len, int gift)
{
	if (len == 0) {
		if (str && gift) free(str);
		return space;
	}
	QN_ASSERT(SRC, kDataTooLong, len < 64<<10);
	QN_ASSERT(SRC, kDataNegative, len >= 0);

	if (!space) {
		space = allocLines(4);
		dinfo *r = newRecord(4);
		r->len[0] = 4;
		r->len[1] = 1;
		space = addLine(space, r);
	}
	dinfo *s = reinterpret_cast<dinfo *>(space[1]);
	QN_ASSERT(SRC, kDataMemory, s);
	s->bytes += len;

	bool added = true;
	if ((u32)len < s->left) {
		// Strictly smaller: an append that would fill the room exactly opens
		// a new chunk instead.
		memcpy(s->buf + (s->buflen - s->left), str, len);
		s->left -= len;
		if (gift) free(str);
		added = false;
	} else if (gift && len > 32) {
		// A large given block becomes a chunk of its own, without a copy.
		QN_ASSERT(SRC, kDataChunksGiven, s->len[1] - 1 < kMaxChunks);
		space = addLine(space, str);
		s->buf = nullptr;
		s->left = 0;
	} else {
		QN_ASSERT(SRC, kDataChunksCopied, s->len[1] - 1 < kMaxChunks);
		s->buflen = len <= 999 ? 4 * len : len;
		s->buf = static_cast<char *>(malloc(s->buflen));
		memcpy(s->buf, str, len);
		s->left = s->buflen - len;
		space = addLine(space, s->buf);
		if (gift) free(str);
	}

	if (s->len[0] != LSIZ(space)) {
		// The array grew: the record follows it with one count per slot.
		dinfo *r = newRecord(LSIZ(space));
		r->buf = s->buf;
		r->buflen = s->buflen;
		r->left = s->left;
		r->bytes = s->bytes;
		memcpy(&r->len[1], &s->len[1], (s->len[0] - 1) * sizeof(u16));
		r->len[0] = (u16)LSIZ(space);
		space[1] = reinterpret_cast<char *>(r);
		free(s);
		s = r;
	}
	if (added) s->len[1]++;
	s->len[s->len[1]] += len;
	return space;
}

char **str_append(char **space, void *str, int gift)
{
	return data_append(space, str, (int)strlen(static_cast<char *>(str)), gift);
}

u32 data_length(char **space)
{
	if (!space) return 0;
	return reinterpret_cast<dinfo *>(space[1])->bytes;
}

void *_pullup(u32 *bytep, char **space, int null)
{
	if (!space) {
		if (bytep) *bytep = 0;
		return null ? calloc(1, 1) : nullptr;
	}
	dinfo *s = reinterpret_cast<dinfo *>(space[1]);
	QN_ASSERT(SRC, kPullupNull, s);
	char *out = static_cast<char *>(malloc(s->bytes + (null ? 1 : 0)));
	u32 len = 0;
	for (int i = 2; i <= s->len[1]; i++) {
		memcpy(out + len, space[i], s->len[i]);
		len += s->len[i];
	}
	QN_ASSERT(SRC, kPullupLength, len == s->bytes);
	if (bytep) *bytep = len;
	if (null) out[len] = 0;
	freeLines(space, free);
	return out;
}
