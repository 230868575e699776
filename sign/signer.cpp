// Keys made, opened and used for signing (minisign.h): qn-pack's part of
// qnsign, apart from the checks, so that a program that only checks links
// none of it. Secret bytes are wiped once used.

#include <string.h>

#include <sodium.h>

#include "base64.h"
#include "minisign.h"

namespace minisign {
namespace {

constexpr size_t kKeynum = kKeyIdBytes + kSecretKeyBytes + 32;
constexpr size_t kSecretLine = 6 + 32 + 16 + kKeynum;  // 158 bytes
// minisign's own cost for a password (1 GiB of memory): its keys ask for
// this much, and a key file that asks for more is none of its files (a
// damaged one could otherwise ask for any amount of memory).
constexpr uint64_t kMaxOpsLimit = crypto_pwhash_scryptsalsa208sha256_OPSLIMIT_SENSITIVE;
constexpr uint64_t kMaxMemLimit = crypto_pwhash_scryptsalsa208sha256_MEMLIMIT_SENSITIVE;
// What the keys made here cost: libsodium's interactive limits (16 MiB, a
// fraction of a second), which minisign reads from the key file like its
// own; a build machine that signs in parallel is not held up by 1 GiB per
// signature.
constexpr uint64_t kOpsLimit = crypto_pwhash_scryptsalsa208sha256_OPSLIMIT_INTERACTIVE;
constexpr uint64_t kMemLimit = crypto_pwhash_scryptsalsa208sha256_MEMLIMIT_INTERACTIVE;

// BLAKE2b-256("Ed" || key id || secret key): what tells a wrong password.
void checksum(const unsigned char id[kKeyIdBytes], const unsigned char sk[kSecretKeyBytes], unsigned char out[32])
{
	crypto_generichash_state h;
	crypto_generichash_init(&h, nullptr, 0, 32);
	crypto_generichash_update(&h, (const unsigned char *)"Ed", 2);
	crypto_generichash_update(&h, id, kKeyIdBytes);
	crypto_generichash_update(&h, sk, kSecretKeyBytes);
	crypto_generichash_final(&h, out, 32);
}

bool all_zero(const unsigned char *p, size_t n)
{
	unsigned char any = 0;
	for (size_t i = 0; i < n; i++) any |= p[i];
	return any == 0;
}

// The stream the 104 bytes are xored with under password.
bool key_stream(const SecretKeyFile &f, const std::string &password, unsigned char out[kKeynum])
{
	return crypto_pwhash_scryptsalsa208sha256(out, kKeynum, password.data(), password.size(), f.salt, f.opslimit,
	                                          (size_t)f.memlimit) == 0;
}

void put_le64(unsigned char *p, uint64_t v)
{
	for (int i = 0; i < 8; i++) p[i] = (unsigned char)(v >> (8 * i));
}

uint64_t get_le64(const unsigned char *p)
{
	uint64_t v = 0;
	for (int i = 7; i >= 0; i--) v = v << 8 | p[i];
	return v;
}

}  // namespace

SecretKey::~SecretKey() { sodium_memzero(sk, sizeof sk); }

SecretKeyFile::~SecretKeyFile() { sodium_memzero(keynum, sizeof keynum); }

PublicKey SecretKey::public_key() const
{
	PublicKey k;
	memcpy(k.id, id, kKeyIdBytes);
	memcpy(k.key, sk + kSecretKeyBytes - kPublicKeyBytes, kPublicKeyBytes);
	return k;
}

bool start() { return sodium_init() >= 0; }

const char *read_secret_key_file(std::string_view text, SecretKeyFile *file)
{
	size_t nl = text.find('\n');
	std::string_view comment = text.substr(0, nl);
	if (comment.substr(0, 19) != "untrusted comment: ") return "its first line is not an untrusted comment";
	if (nl == std::string_view::npos) return "it has no key after its comment";
	std::string_view rest = text.substr(nl + 1);
	const size_t end = rest.find('\n');
	std::string_view line = rest.substr(0, end);
	while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
	if (end != std::string_view::npos && rest.find_first_not_of(" \t\r\n", end) != std::string_view::npos)
		return "it holds more than one key";
	unsigned char bin[kSecretLine + 1];
	size_t n = 0;
	if (!from_base64(line, bin, sizeof bin, &n)) return "it is no base64 line of a key";
	if (n == 2 + kKeyIdBytes + kPublicKeyBytes) return "it is a public key, not a secret key";
	if (n == 2 + kKeyIdBytes + 64) return "it is a signature, not a key";
	if (n != kSecretLine) return "it is not the 158 bytes of a secret key";
	if (memcmp(bin, "Ed", 2) != 0) return "it is a key of an algorithm other than Ed25519";
	if (memcmp(bin + 4, "B2", 2) != 0) return "its checksum is of an algorithm other than BLAKE2b";
	if (!memcmp(bin + 2, "Sc", 2)) {
		file->encrypted = true;
	} else if (all_zero(bin + 2, 2)) {
		file->encrypted = false;
	} else {
		return "it is encrypted with an algorithm other than scrypt";
	}
	memcpy(file->salt, bin + 6, 32);
	file->opslimit = get_le64(bin + 38);
	file->memlimit = get_le64(bin + 46);
	memcpy(file->keynum, bin + 54, kKeynum);
	sodium_memzero(bin, sizeof bin);
	if (file->encrypted && (file->opslimit > kMaxOpsLimit || file->memlimit > kMaxMemLimit))
		return "its password costs more work or memory than minisign's keys ask for";
	return nullptr;
}

const char *open_secret_key(const SecretKeyFile &file, const std::string &password, SecretKey *key)
{
	unsigned char k[kKeynum];
	memcpy(k, file.keynum, kKeynum);
	if (file.encrypted) {
		unsigned char stream[kKeynum];
		if (!key_stream(file, password, stream)) {
			sodium_memzero(k, sizeof k);
			return "its password cannot be applied (scrypt failed: too little memory?)";
		}
		for (size_t i = 0; i < kKeynum; i++) k[i] ^= stream[i];
		sodium_memzero(stream, sizeof stream);
	}
	memcpy(key->id, k, kKeyIdBytes);
	memcpy(key->sk, k + kKeyIdBytes, kSecretKeyBytes);
	unsigned char want[32];
	checksum(key->id, key->sk, want);
	const bool same = sodium_memcmp(want, k + kKeyIdBytes + kSecretKeyBytes, 32) == 0;
	// minisign leaves the checksum of a key it does not encrypt zero.
	const bool unchecked = !file.encrypted && all_zero(k + kKeyIdBytes + kSecretKeyBytes, 32);
	sodium_memzero(k, sizeof k);
	if (!same && !unchecked)
		return file.encrypted ? "the password is wrong (the key's checksum does not match)" : "it is damaged (its checksum does not match)";
	// Its public half must be the one its secret half makes.
	unsigned char pk[kPublicKeyBytes], sk[kSecretKeyBytes];
	crypto_sign_seed_keypair(pk, sk, key->sk);
	const bool whole = sodium_memcmp(sk, key->sk, kSecretKeyBytes) == 0;
	sodium_memzero(sk, sizeof sk);
	if (!whole) return "it is damaged (its public half does not match its secret half)";
	return nullptr;
}

bool generate_key(SecretKey *key)
{
	unsigned char pk[kPublicKeyBytes];
	randombytes_buf(key->id, kKeyIdBytes);
	return crypto_sign_keypair(pk, key->sk) == 0;
}

std::string secret_key_file(const SecretKey &key, const std::string &password)
{
	unsigned char bin[kSecretLine] = {};
	memcpy(bin, "Ed", 2);
	memcpy(bin + 4, "B2", 2);
	SecretKeyFile f;
	f.encrypted = !password.empty();
	if (f.encrypted) {
		memcpy(bin + 2, "Sc", 2);
		randombytes_buf(f.salt, sizeof f.salt);
		f.opslimit = kOpsLimit;
		f.memlimit = kMemLimit;
	}
	memcpy(bin + 6, f.salt, 32);
	put_le64(bin + 38, f.opslimit);
	put_le64(bin + 46, f.memlimit);
	unsigned char *k = bin + 54;
	memcpy(k, key.id, kKeyIdBytes);
	memcpy(k + kKeyIdBytes, key.sk, kSecretKeyBytes);
	checksum(key.id, key.sk, k + kKeyIdBytes + kSecretKeyBytes);
	if (f.encrypted) {
		unsigned char stream[kKeynum];
		if (!key_stream(f, password, stream)) {
			sodium_memzero(bin, sizeof bin);
			return "";
		}
		for (size_t i = 0; i < kKeynum; i++) k[i] ^= stream[i];
		sodium_memzero(stream, sizeof stream);
	}
	std::string text = std::string("untrusted comment: ") +
	                   (f.encrypted ? "minisign encrypted secret key" : "minisign secret key (not encrypted)") + "\n" +
	                   base64_of(bin, sizeof bin) + "\n";
	sodium_memzero(bin, sizeof bin);
	return text;
}

Signature sign(const SecretKey &key, const unsigned char hash[kPrehashBytes], const std::string &trusted,
               const std::string &untrusted)
{
	Signature s;
	s.untrusted = untrusted;
	s.trusted = trusted;
	memcpy(s.id, key.id, kKeyIdBytes);
	crypto_sign_detached(s.sig, nullptr, hash, kPrehashBytes, key.sk);
	std::string global((const char *)s.sig, kSignatureBytes);
	global += trusted;
	crypto_sign_detached(s.global, nullptr, (const unsigned char *)global.data(), global.size(), key.sk);
	return s;
}

}  // namespace minisign
