// minisign's file formats (minisign.h): the key and signature lines, their
// comments, the files they come in, and a list of trusted keys.
//
// SECURITY: every file read here is outside input (a key file that may be
// damaged or another kind of key, a list that an admin edits, a signature
// that comes with a download). Each is bounded before it is read, every
// base64 line must decode to exactly the bytes of its kind, and a line of
// another kind of key is named as such, so that a secret key never passes
// for a public one or the reverse.

#include "minisign.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sodium.h>

#include "base64.h"
#include "internal.h"
#include "utils.h"

namespace minisign {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";
constexpr size_t kPublicLine = 2 + kKeyIdBytes + kPublicKeyBytes;     // 42 bytes
constexpr size_t kSignatureLine = 2 + kKeyIdBytes + kSignatureBytes;  // 74 bytes
constexpr size_t kSecretLine = 6 + 32 + 16 + kKeyIdBytes + kSecretKeyBytes + 32;  // 158 bytes

std::string_view trimmed(std::string_view s)
{
	while (!s.empty() && (s.back() == '\r' || s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
	while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
	return s;
}

// The next line of text from *pos, without its line end; false at the end.
bool next_line(std::string_view text, size_t *pos, std::string_view *line)
{
	if (*pos >= text.size()) return false;
	size_t nl = text.find('\n', *pos);
	if (nl == std::string_view::npos) nl = text.size();
	*line = text.substr(*pos, nl - *pos);
	if (!line->empty() && line->back() == '\r') line->remove_suffix(1);
	*pos = nl + 1;
	return true;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Text a comment may hold: no control byte but the tab (minisign's own
// trusted comments hold tabs), which would break the line or reach a
// terminal as it is.
bool plain(std::string_view s)
{
	for (char c : s)
		if (((unsigned char)c < ' ' && c != '\t') || c == 0x7f) return false;
	return true;
}

}  // namespace

std::string base64_of(const unsigned char *bin, size_t n)
{
	std::string out(sodium_base64_encoded_len(n, sodium_base64_VARIANT_ORIGINAL), '\0');
	sodium_bin2base64(out.data(), out.size(), bin, n, sodium_base64_VARIANT_ORIGINAL);
	out.resize(strlen(out.c_str()));
	return out;
}

// Standard base64 with its padding, nothing before or after it; *n the
// bytes decoded (at most max).
bool from_base64(std::string_view text, unsigned char *bin, size_t max, size_t *n)
{
	const char *end = nullptr;
	if (text.empty()) return false;
	if (sodium_base642bin(bin, max, text.data(), text.size(), nullptr, n, &end, sodium_base64_VARIANT_ORIGINAL) != 0)
		return false;
	return end == text.data() + text.size();
}

namespace {

// What a base64 line of a key file holds: its bytes, or which kind of line
// it is when it is not the one asked for.
const char *kind_fault(size_t n, const unsigned char *bin)
{
	if (n == kSecretLine && !memcmp(bin, "Ed", 2)) return "it is a secret key, not a public key";
	if (n == kSignatureLine) return "it is a signature, not a key";
	if (n == kPublicLine && memcmp(bin, "Ed", 2) != 0) return "it is a key of an algorithm other than Ed25519";
	return nullptr;
}

}  // namespace

bool PublicKey::operator==(const PublicKey &o) const
{
	return memcmp(id, o.id, sizeof id) == 0 && memcmp(key, o.key, sizeof key) == 0;
}

std::string key_id_text(const unsigned char id[kKeyIdBytes])
{
	static const char digits[] = "0123456789ABCDEF";
	std::string s(2 * kKeyIdBytes, '0');
	for (size_t i = 0; i < kKeyIdBytes; i++) {
		// Most significant byte first: the last of the eight.
		const unsigned char b = id[kKeyIdBytes - 1 - i];
		s[2 * i] = digits[b >> 4];
		s[2 * i + 1] = digits[b & 15];
	}
	return s;
}

std::string public_key_line(const PublicKey &key)
{
	unsigned char bin[kPublicLine];
	memcpy(bin, "Ed", 2);
	memcpy(bin + 2, key.id, kKeyIdBytes);
	memcpy(bin + 2 + kKeyIdBytes, key.key, kPublicKeyBytes);
	return base64_of(bin, sizeof bin);
}

const char *read_public_key_line(std::string_view line, PublicKey *key)
{
	line = trimmed(line);
	if (starts_with(line, kUntrusted)) return "it is a comment, not a key";
	if (starts_with(line, kTrusted)) return "it is a signature's trusted comment, not a key";
	unsigned char bin[kSecretLine + 1];
	size_t n = 0;
	if (!from_base64(line, bin, sizeof bin, &n)) return "it is no base64 line of a key";
	if (const char *kind = kind_fault(n, bin)) return kind;
	if (n != kPublicLine) return "it is not the 42 bytes of a public key";
	memcpy(key->id, bin + 2, kKeyIdBytes);
	memcpy(key->key, bin + 2 + kKeyIdBytes, kPublicKeyBytes);
	return nullptr;
}

std::string public_key_file(const PublicKey &key)
{
	return std::string(kUntrusted) + "minisign public key " + key_id_text(key.id) + "\n" + public_key_line(key) + "\n";
}

const char *read_public_key_file(std::string_view text, PublicKey *key)
{
	size_t pos = 0;
	std::string_view comment, line, rest;
	if (!next_line(text, &pos, &comment) || !starts_with(comment, kUntrusted))
		return "its first line is not an untrusted comment";
	if (comment.size() > kUntrusted.size() + kMaxComment) return "its comment is longer than 1024 bytes";
	if (!next_line(text, &pos, &line)) return "it has no key after its comment";
	if (const char *fault = read_public_key_line(line, key)) return fault;
	while (next_line(text, &pos, &rest))
		if (!trimmed(rest).empty()) return "it holds more than one key";
	return nullptr;
}

std::string signature_file(const Signature &sig)
{
	unsigned char bin[kSignatureLine];
	memcpy(bin, "ED", 2);
	memcpy(bin + 2, sig.id, kKeyIdBytes);
	memcpy(bin + 2 + kKeyIdBytes, sig.sig, kSignatureBytes);
	return std::string(kUntrusted) + sig.untrusted + "\n" + base64_of(bin, sizeof bin) + "\n" + std::string(kTrusted) +
	       sig.trusted + "\n" + base64_of(sig.global, sizeof sig.global) + "\n";
}

const char *read_signature_file(std::string_view text, Signature *sig)
{
	size_t pos = 0;
	std::string_view line[4], rest;
	for (auto &l : line)
		if (!next_line(text, &pos, &l)) return "it ends before its four lines do";
	while (next_line(text, &pos, &rest))
		if (!trimmed(rest).empty()) return "it holds more than its four lines";
	if (!starts_with(line[0], kUntrusted)) return "its first line is not an untrusted comment";
	if (!starts_with(line[2], kTrusted)) return "its third line is not a trusted comment";
	std::string_view untrusted = line[0].substr(kUntrusted.size()), trusted = line[2].substr(kTrusted.size());
	if (untrusted.size() > kMaxComment || trusted.size() > kMaxTrustedComment) return "a comment of it is too long";
	if (!plain(untrusted) || !plain(trusted)) return "a comment of it holds a control character";
	unsigned char bin[kSecretLine + 1];
	size_t n = 0;
	if (!from_base64(trimmed(line[1]), bin, sizeof bin, &n)) return "its signature line is no base64";
	if (n == kSignatureLine && !memcmp(bin, "Ed", 2))
		return "it is in minisign's legacy format (made with -l), which signs the file itself instead of its hash";
	if (n == kPublicLine || n == kSecretLine) return "it is a key, not a signature";
	if (n != kSignatureLine) return "its signature line is not the 74 bytes of a signature";
	if (memcmp(bin, "ED", 2) != 0) return "it is a signature of an algorithm other than Ed25519 over BLAKE2b";
	size_t g = 0;
	if (!from_base64(trimmed(line[3]), sig->global, sizeof sig->global, &g) || g != kSignatureBytes)
		return "its last line is not the signature of its trusted comment";
	memcpy(sig->id, bin + 2, kKeyIdBytes);
	memcpy(sig->sig, bin + 2 + kKeyIdBytes, kSignatureBytes);
	sig->untrusted.assign(untrusted);
	sig->trusted.assign(trusted);
	return nullptr;
}

bool TrustedKeys::holds(const PublicKey &key) const
{
	for (const PublicKey &k : keys)
		if (k == key) return true;
	return false;
}

bool TrustedKeys::holds_id(const unsigned char id[kKeyIdBytes]) const
{
	for (const PublicKey &k : keys)
		if (!memcmp(k.id, id, kKeyIdBytes)) return true;
	return false;
}

std::string TrustedKeys::ids() const
{
	std::string s;
	for (size_t i = 0; i < keys.size(); i++) {
		if (i) s += i + 1 == keys.size() ? " and " : ", ";
		s += key_id_text(keys[i].id);
	}
	return s;
}

TrustedKeys read_trusted_keys(std::string_view text)
{
	TrustedKeys list;
	size_t pos = 0, lineno = 0;
	std::string_view line;
	while (next_line(text, &pos, &line)) {
		lineno++;
		std::string_view t = trimmed(line);
		if (t.empty() || t[0] == '#' || starts_with(t, kUntrusted)) continue;
		PublicKey key;
		if (const char *fault = read_public_key_line(t, &key)) {
			list.bad.push_back("line " + std::to_string(lineno) + ": " + fault);
		} else if (!list.holds(key)) {
			list.keys.push_back(key);
		}
	}
	return list;
}

TrustSource trust_source()
{
	TrustSource src;
	if (const char *env = getenv("QN_TRUSTED_KEYS")) {
		src.given = true;
		src.path = env;
		src.shown = std::string("QN_TRUSTED_KEYS (") + env + ")";
		return src;
	}
	// The system's list counts once it exists in any form: a damaged one,
	// or a directory in its place, is refused rather than passed over.
	struct stat sb;
	if (lstat(kSystemTrustedKeys, &sb) != 0 && errno == ENOENT) return src;
	src.given = true;
	src.path = src.shown = kSystemTrustedKeys;
	return src;
}

std::string load_trusted_keys(const TrustSource &source, TrustedKeys *keys)
{
	std::string text;
	std::string fault = read_small_file(source.path.c_str(), kMaxTrustedKeysFile, &text);
	*keys = read_trusted_keys(text);
	return fault;
}

std::string read_small_file(const char *path, size_t limit, std::string *text)
{
	text->clear();
	qn::Fd fd(open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
	if (!fd) return strerror(errno);
	struct stat sb;
	if (fstat(fd.get(), &sb) != 0) return strerror(errno);
	if (S_ISDIR(sb.st_mode)) return "it is a directory";
	if (!S_ISREG(sb.st_mode)) return "it is not a regular file";
	if ((unsigned long long)sb.st_size > limit)
		return "it is " + std::to_string((long long)sb.st_size) + " bytes, more than such a file holds (" +
		       std::to_string(limit) + ")";
	if (read_whole_fd(fd.get(), limit, text) != 0) return strerror(errno);
	if (text->size() > limit) {
		text->clear();
		return "it grew past " + std::to_string(limit) + " bytes while it was read";
	}
	if (text->empty()) return "it is empty";
	return "";
}

}  // namespace minisign
