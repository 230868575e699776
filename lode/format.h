// The lode stream format, in one place: the two headers, the widths of the
// fixed fields, the kinds of entry, the markers, how each number field is
// scanned and how an entry's head is written. lode reads and writes archives
// with it; the installer's inspection, qn-pack, the tests and the fuzzers
// read and build them with it, so that every reader accepts exactly what
// lode accepts, since lode is what extracts. man/lode.5 describes the format
// for users.
//
// An archive is a header, entries, and an end. An entry is its length field,
// its path, its kind field, its body (a file's data or a link's target), the
// checksum of the body and, where has_mode_field says so, a mode field.
// Every number is ASCII text of a fixed width; nothing separates the fields.
//
// Nothing here reads or writes a descriptor, allocates, prints or exits: the
// functions take and fill byte buffers, or read from a Source that their
// caller gives, and their callers report.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace lodefmt {

// The headers: with a mode field in every entry ("vm"), or without one in
// regular-file and hard-link entries.
constexpr char kMagicModes[] = "LODE vm1.4";
constexpr char kMagicPlain[] = "LODE v 1.4";
constexpr int kMagicWidth = 10;

// The widths of an entry's fixed fields.
constexpr int kLengthWidth = 4;   // the path length, or a marker
constexpr int kKindWidth = 10;    // a file's size, or a link tag and length
constexpr int kLinkTagWidth = 6;  // the tag that begins a link's kind field
constexpr int kSumWidth = 10;     // the checksum of the body
constexpr int kModeWidth = 3;     // the permission bits in octal

// The longest path and link target an entry carries (both at least 1), and
// the largest file (its size field holds 32 bits).
constexpr int kMaxPath = 1023;
constexpr int kMaxTarget = 1023;
constexpr uint64_t kMaxFileSize = 0xffffffffu;

// The tags that make a kind field a link's.
constexpr char kSymlinkTag[] = "SLNK00";
constexpr char kHardlinkTag[] = "HLNK00";

// The checksum is Adler-32 of the body started from 0, not from the
// customary 1 (both running sums begin at 0): an empty body sums to 0.
constexpr uint32_t kChecksumStart = 0;

// The values a length field holds where it is no length: the end of the
// archive, a restart (a new header follows), and the writer's failures, an
// error marker -e for each code e (error_reason names the known ones).
constexpr int kEndMarker = 0;
constexpr int kRestartMarker = -7;
enum ErrorCode : int {
	kLstatFailed = 2,
	kReadlinkFailed = 3,
	kOpenFailed = 4,
	kFileChangedSize = 5,
	kVaultLookupFailed = 6,
};

enum class Kind { kFile, kSymlink, kHardlink };

// ---------------------------------------------------------------- headers

// The header of the variant: kMagicModes when modes, else kMagicPlain.
const char *magic(bool modes);
// Whether the kMagicWidth bytes at header are the header of the variant.
bool is_magic(const char *header, bool modes);

// Whether an entry of kind has a mode field in the variant: a symbolic link
// has one in both, a file and a hard link only with modes.
bool has_mode_field(Kind kind, bool modes);

// ---------------------------------------------------------- number fields
//
// Each takes a field of width bytes (at most 16; no NUL needed after it) and
// scans it as lode does, the way sscanf scans "%<width>d", "%<width>u" or
// "%<width>o": blanks and a sign may come before the digits, and the digits
// end at the first byte that is none (so "3" padded with blanks, "+000000003"
// and "0003" all give 3).

// A signed decimal field: sscanf's result (1, or 0 or EOF when the field
// holds no number, leaving *v as it was).
int scan_int(const char *field, int width, int *v);
// An unsigned field in base 10 or 8: sscanf's result (EOF, -1, for a field
// of blanks alone), except -1 also for a value that does not fit 32 bits or
// is negative, which sscanf would wrap.
int scan_unsigned(const char *field, int width, int base, unsigned *v);

// The length field (kLengthWidth bytes): the path length, or a marker; a
// field that holds no number gives 0 and so ends the archive.
int length_value(const char *field);

// What a length field leads to: an entry's path of value bytes (1 to
// kMaxPath), the end of the archive, a restart (a header follows), the
// writer's error marker of code value (a positive number), or a length the
// format does not carry (value, above kMaxPath).
struct Lead {
	enum What { kEntry, kEnd, kRestart, kError, kTooLong } what;
	int value;
};
Lead lead_value(const char *field);

// The kind field (kKindWidth bytes), taken apart.
struct KindField {
	Kind kind = Kind::kFile;
	// A link: its target length from the field's last four bytes (no number
	// gives 0); lode accepts 1 to kMaxTarget.
	int target_length = 0;
	// A file: whether the field holds a size at all, and the size.
	bool size_ok = false;
	uint32_t size = 0;
};
KindField kind_value(const char *field);

// The checksum field (kSumWidth bytes) as lode compares it: a field whose
// first byte after the blanks is no digit gives 0; blanks alone, a negative
// value or one that does not fit give 0xffffffff, which no Adler-32 is (each
// half stays below 65521).
uint32_t sum_value(const char *field);
// The mode field (kModeWidth bytes), octal, masked with 0777 as lode applies
// it, by the same rules (no digit gives 0, blanks alone 0777).
unsigned mode_value(const char *field);

// The reason text of the error marker of code e ("lstat failed" and so on,
// without a newline), or null for a code the format names no reason for.
const char *error_reason(int e);

// The lexical faults of a path or hard-link target as an entry carries it
// (len bytes, which may hold a NUL): null when it is acceptable, else the
// reason, to follow the word "path" or "name": "is empty", "is absolute",
// "holds a NUL byte", "has a .. component", "names no file" (its last
// component is empty or "."). A "." component or a doubled slash elsewhere
// is harmless. Every reader refuses an entry whose names have one.
const char *path_fault(const char *path, int len);

// ---------------------------------------------------------------- reading
//
// Whatever reads an archive (lode, the installer's check, qn-pack, the
// fuzzers) takes its header and the head of each entry through these, from
// a Source of its own, so that every reader stops where lode stops.

// Where a reader's bytes come from.
class Source {
public:
	// Up to n bytes (n of 1 or more) into buf: their count, fewer than n only
	// at the end of the input or on a failure (which the source keeps).
	virtual int read(char *buf, int n) = 0;

protected:
	~Source() = default;
};

// What a header turned out to be: that of the variant asked for, cut short,
// that of the other variant, or no lode header at all.
enum class HeaderRead { kOk, kShort, kOtherVariant, kForeign };
// Reads a header (kMagicWidth bytes) into header, which has room for one
// byte more (a NUL follows what was read), and judges it for the variant.
HeaderRead read_header(Source &in, bool modes, char *header);

// The head of an entry: its fields 1 to 3, or the marker that stands in
// their place.
struct Head {
	Lead lead;                        // what the length field leads to
	char path[kMaxPath + 1];          // kEntry: the lead.value bytes, a NUL after them
	char kind_field[kKindWidth + 1];  // kEntry: the kind field as read, a NUL after it
	KindField kind;                   // kEntry: the kind field taken apart
};
// The result of read_head: a head; the input ended where an entry may begin
// (before the length field's first byte: an end at an entry boundary); or
// the field that the input ended in.
enum class HeadRead { kHead, kInputEnd, kShortLength, kShortPath, kShortKind };
// Reads the next length field and, when it leads to an entry, the path and
// the kind field after it. A marker or a length the format does not carry
// is the whole head: nothing after its length field is read.
HeadRead read_head(Source &in, Head *head);

// The checksum and the mode field, scanned as sum_value and mode_value scan
// them: true, or false when the input ended first.
bool read_sum(Source &in, uint32_t *sum);
bool read_mode(Source &in, unsigned *mode);

// ---------------------------------------------------------------- writing
//
// Each writes its field's exact bytes at out, with no NUL after them, and
// returns their count (the field's width).

// The length field of a path of len bytes (1 to kMaxPath), "%04u".
size_t put_length(char *out, size_t len);
// The kind field: a file's size ("%010u"), or a link's tag and target
// length ("SLNK00%04u", "HLNK00%04u").
size_t put_kind(char *out, Kind kind, uint32_t value);
// The checksum field, "%010u".
size_t put_sum(char *out, uint32_t sum);
// The mode field: mode & 0777 in three octal digits.
size_t put_mode(char *out, unsigned mode);
// The marker that ends an archive, "%4d" of error when it is 0 or less,
// else of -error: the end marker for 0, the error marker of code error, the
// restart marker for 7. Room for 12 bytes: a code above 999 takes more than
// the field's four.
size_t put_marker(char *out, int error);

// The fields 1 to 3 of an entry, length, path and kind, at out (room for
// kLengthWidth + len + kKindWidth bytes): their count.
size_t put_head(char *out, const char *path, size_t len, Kind kind, uint32_t value);

}  // namespace lodefmt
