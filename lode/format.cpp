// The lode stream format: the scan of its number fields, the reading of a
// header and of an entry's head, and the writing of its fields (format.h).
#include "format.h"

#include <ctype.h>
#include <stdio.h>
#include <string.h>

#include <string_view>

#include "fileutils.h"

namespace lodefmt {

namespace {

// What sscanf's "%<width>d", "%<width>u" and "%<width>o" read of a field:
// blanks (which the width does not count), a sign, then the digits of the
// base up to the first byte that is none, the field's end or a NUL. EOF
// when nothing but blanks comes before the end, 0 when no digit follows
// the blanks and the sign, else 1 with the digits' value (at most 16 of
// them: they fit 64 bits) and the sign; what the caller makes of a value
// too large for its type is its own.
int scan_field(const char *field, int width, int base, bool *minus, uint64_t *n)
{
	int i = 0;
	while (i < width && isspace((unsigned char)field[i])) i++;
	if (i == width || field[i] == 0) return EOF;
	*minus = field[i] == '-';
	if (field[i] == '+' || field[i] == '-') i++;
	const int digits = i;
	for (*n = 0; i < width && field[i] >= '0' && field[i] < '0' + base; i++) *n = *n * base + (uint64_t)(field[i] - '0');
	return i > digits ? 1 : 0;
}

}  // namespace

const char *magic(bool modes) { return modes ? kMagicModes : kMagicPlain; }

bool is_magic(const char *header, bool modes) { return memcmp(header, magic(modes), kMagicWidth) == 0; }

bool has_mode_field(Kind kind, bool modes) { return modes || kind == Kind::kSymlink; }

// Most fields are nothing but digits, and those need no scan.
int scan_unsigned(const char *field, int width, int base, unsigned *v)
{
	uint64_t n = 0;
	int i = 0;
	while (i < width && field[i] >= '0' && field[i] < '0' + base) n = n * base + (field[i++] - '0');
	if (i == width) {
		if (n > 0xffffffffu) return -1;
		*v = (unsigned)n;
		return 1;
	}
	// A number that does not fit 32 bits, a negative one included, is no
	// number (sscanf would wrap it silently).
	bool minus = false;
	const int got = scan_field(field, width, base, &minus, &n);
	if (got != 1) return got;
	if (n > 0xffffffffu || (minus && n != 0)) return -1;
	*v = (unsigned)n;
	return 1;
}

int scan_int(const char *field, int width, int *v)
{
	// As sscanf does, a value beyond 32 bits is taken modulo 2^32.
	uint64_t n = 0;
	int i = 0;
	while (i < width && field[i] >= '0' && field[i] <= '9') n = n * 10 + (uint64_t)(field[i++] - '0');
	if (i == width) {
		*v = (int)(uint32_t)n;
		return 1;
	}
	bool minus = false;
	const int got = scan_field(field, width, 10, &minus, &n);
	if (got == 1) *v = (int)(uint32_t)(minus ? 0 - n : n);
	return got;
}

int length_value(const char *field)
{
	int v = 0;
	scan_int(field, kLengthWidth, &v);
	return v;
}

Lead lead_value(const char *field)
{
	int l = length_value(field);
	if (l == kEndMarker) return {Lead::kEnd, 0};
	if (l == kRestartMarker) return {Lead::kRestart, 0};
	if (l < 0) return {Lead::kError, -l};
	if (l > kMaxPath) return {Lead::kTooLong, l};
	return {Lead::kEntry, l};
}

KindField kind_value(const char *field)
{
	KindField k;
	// The tags are compared before any number is looked for.
	if (!memcmp(field, kSymlinkTag, kLinkTagWidth) || !memcmp(field, kHardlinkTag, kLinkTagWidth)) {
		k.kind = field[0] == kSymlinkTag[0] ? Kind::kSymlink : Kind::kHardlink;
		scan_int(field + kLinkTagWidth, kKindWidth - kLinkTagWidth, &k.target_length);
		return k;
	}
	unsigned s = 0;
	k.size_ok = scan_unsigned(field, kKindWidth, 10, &s) == 1;
	k.size = k.size_ok ? s : 0;
	return k;
}

uint32_t sum_value(const char *field)
{
	unsigned v = 0;
	if (scan_unsigned(field, kSumWidth, 10, &v) < 0) v = 0xffffffffu;
	return v;
}

unsigned mode_value(const char *field)
{
	unsigned v = 0;
	if (scan_unsigned(field, kModeWidth, 8, &v) < 0) v = 0xffffffffu;
	return v & 0777;
}

const char *error_reason(int e)
{
	switch (e) {
	case kLstatFailed: return "lstat failed";
	case kReadlinkFailed: return "readlink failed";
	case kOpenFailed: return "open failed";
	case kFileChangedSize: return "file changed size";
	case kVaultLookupFailed: return "VAULT lookup failed";
	default: return nullptr;
	}
}

// The rule is the library's (path_fault_of, utils/beneath); the texts are
// those lode's refusals give.
const char *path_fault(const char *path, int len)
{
	if (len <= 0) return "is empty";
	switch (path_fault_of(std::string_view(path, (size_t)len))) {
	case path_fault::none: return nullptr;
	case path_fault::empty: return "is empty";
	case path_fault::nul: return "holds a NUL byte";
	case path_fault::absolute: return "is absolute";
	case path_fault::dotdot: return "has a .. component";
	case path_fault::loose:  // only with kPathCanonical, which a reader does not ask for
	case path_fault::no_name: break;
	}
	return "names no file";
}

HeaderRead read_header(Source &in, bool modes, char *header)
{
	int got = in.read(header, kMagicWidth);
	header[got > 0 ? got : 0] = 0;
	if (got != kMagicWidth) return HeaderRead::kShort;
	if (is_magic(header, modes)) return HeaderRead::kOk;
	return is_magic(header, !modes) ? HeaderRead::kOtherVariant : HeaderRead::kForeign;
}

HeadRead read_head(Source &in, Head *head)
{
	char len[kLengthWidth];
	int got = in.read(len, kLengthWidth);
	if (got <= 0) return HeadRead::kInputEnd;
	if (got < kLengthWidth) return HeadRead::kShortLength;
	head->lead = lead_value(len);  // no number gives 0: the end
	if (head->lead.what != Lead::kEntry) return HeadRead::kHead;
	int l = head->lead.value;
	if (in.read(head->path, l) != l) return HeadRead::kShortPath;
	head->path[l] = 0;
	if (in.read(head->kind_field, kKindWidth) != kKindWidth) return HeadRead::kShortKind;
	head->kind_field[kKindWidth] = 0;
	head->kind = kind_value(head->kind_field);
	return HeadRead::kHead;
}

bool read_sum(Source &in, uint32_t *sum)
{
	char f[kSumWidth];
	if (in.read(f, kSumWidth) != kSumWidth) return false;
	*sum = sum_value(f);
	return true;
}

bool read_mode(Source &in, unsigned *mode)
{
	char f[kModeWidth];
	if (in.read(f, kModeWidth) != kModeWidth) return false;
	*mode = mode_value(f);
	return true;
}

namespace {

// Exactly width bytes of the formatted text at out, without its NUL.
size_t put(char *out, int width, const char *fmt, unsigned v)
{
	char b[24];
	snprintf(b, sizeof b, fmt, v);
	memcpy(out, b, (size_t)width);
	return (size_t)width;
}

}  // namespace

size_t put_length(char *out, size_t len) { return put(out, kLengthWidth, "%04u", (unsigned)len); }

size_t put_kind(char *out, Kind kind, uint32_t value)
{
	if (kind == Kind::kFile) return put(out, kKindWidth, "%010u", value);
	memcpy(out, kind == Kind::kSymlink ? kSymlinkTag : kHardlinkTag, kLinkTagWidth);
	return kLinkTagWidth + put(out + kLinkTagWidth, kKindWidth - kLinkTagWidth, "%04u", value);
}

size_t put_sum(char *out, uint32_t sum) { return put(out, kSumWidth, "%010u", sum); }

size_t put_mode(char *out, unsigned mode) { return put(out, kModeWidth, "%03o", mode & 0777); }

size_t put_marker(char *out, int error)
{
	char b[24];
	int n = snprintf(b, sizeof b, "%4d", error <= 0 ? error : -error);
	memcpy(out, b, (size_t)n);
	return (size_t)n;
}

size_t put_head(char *out, const char *path, size_t len, Kind kind, uint32_t value)
{
	size_t n = put_length(out, len);
	memcpy(out + n, path, len);
	n += len;
	return n + put_kind(out + n, kind, value);
}

}  // namespace lodefmt
