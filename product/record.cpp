// The installation record's text form: reading one, strictly, and writing
// one out as text. The format is described in record.h.
#include "record.h"

#include "fileutils.h"
#include "internal.h"
#include "minisign.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <string>
#include <string_view>
#include <vector>

namespace qnrec {
namespace {

constexpr const char kMagic[] = "qn-installation 1";

// A byte that a field carries only escaped: the writer never puts one in
// raw, and a raw NUL would cut the name where the system calls read it.
bool needs_escape(unsigned char c) { return c <= ' ' || c == 0x7f || c == '\\'; }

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
bool is_clean_relative(std::string_view p) { return path_fault_of(p, kPathCanonical) == path_fault::none; }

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

std::string too_large(off_t size)
{
	return "the record is " + std::to_string((long long)size) + " bytes, more than the " +
	       std::to_string(kMaxRecordBytes) + " that a record can take";
}

// The record's whole text into *text, opened beneath dirfd without
// following a link and bounded before it is read. -1 with errno, *why set
// (errno EINVAL) where the record is there but refused.
int read_record_text(int dirfd, std::string *text, std::string *why)
{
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
	if (read_whole_fd(fd.get(), kMaxRecordBytes, text) != 0) return -1;
	if (text->size() > kMaxRecordBytes) {  // it grew while it was read
		*why = too_large((off_t)text->size());
		errno = EINVAL;
		return -1;
	}
	return 0;
}

// The record's text, line by line, into *rec (when given): the magic line,
// product, version, an optional signer, the entries, "end" and nothing
// after it. -1 with errno EINVAL and *why naming the first fault.
int parse_record(std::string_view all, Record *rec, std::string *why)
{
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
		} else if (lineno == 4 && line.substr(0, 7) == "signer ") {
			// An upgrade is pinned to this key: only a whole public key counts.
			minisign::PublicKey key;
			ok = !minisign::read_public_key_line(line.substr(7), &key) && line.substr(7) == minisign::public_key_line(key);
			if (ok && rec) rec->signer = line.substr(7);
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
	if (ended && pos != all.size()) {
		*why = "line " + std::to_string(lineno + 1) + " follows the record's last line \"end\"";
		errno = EINVAL;
		return -1;
	}
	if (!ended) {
		*why = "the record is incomplete";
		errno = EINVAL;
		return -1;
	}
	return 0;
}

}  // namespace

int read_record(int dirfd, Record *rec, std::string *why)
{
	if (rec) *rec = Record{};
	std::string text;
	if (read_record_text(dirfd, &text, why) != 0) return -1;
	return parse_record(text, rec, why);
}

std::string format_record(const Record &rec)
{
	size_t size = 64 + rec.product.size() + rec.version.size();
	for (const Entry &e : rec.entries) size += 96 + e.path.size() + e.target.size();
	for (const std::string &l : rec.made_links) size += 16 + l.size();
	std::string out;
	out.reserve(size);
	out.append(kMagic).append("\nproduct ").append(rec.product).append("\nversion ").append(rec.version).append("\n");
	if (!rec.signer.empty()) out.append("signer ").append(rec.signer).append("\n");
	for (const Entry &e : rec.entries) {
		switch (e.kind) {
		case Entry::kDir:
			out.append("dir ");
			append_mode(&out, e.mode);
			out.push_back(' ');
			append_field_escaped(&out, e.path);
			break;
		case Entry::kFile: {
			out.append("file ");
			append_mode(&out, e.mode);
			char num[24];
			auto end = std::to_chars(num, num + sizeof num, (long long)e.size).ptr;
			out.append(" ").append(num, (size_t)(end - num)).append(" ").append(e.sha256).append(" ");
			append_field_escaped(&out, e.path);
			break;
		}
		case Entry::kLink:
			out.append("link ");
			append_field_escaped(&out, e.path);
			out.push_back(' ');
			append_field_escaped(&out, e.target);
			break;
		}
		out.push_back('\n');
	}
	for (const std::string &l : rec.made_links) {
		out.append("madelink ");
		append_field_escaped(&out, l);
		out.push_back('\n');
	}
	out.append("end\n");
	return out;
}

}  // namespace qnrec
