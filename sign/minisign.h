// The signature library qnsign: keys and signatures in minisign's formats
// (Ed25519; signatures over the BLAKE2b-512 prehash of what is signed, with
// a trusted comment that a second signature covers), so that a publisher
// keeps the keys he has and anyone checks a download with `minisign -V`
// alone. Every primitive comes from libsodium; what is here is the text
// of the files and the checks around the calls.
//
//   public key file     untrusted comment: TEXT
//                       base64("Ed" || key id (8) || Ed25519 public key (32))
//   secret key file     untrusted comment: TEXT
//                       base64("Ed" || KDF ("Sc" scrypt, or two zero bytes:
//                       not encrypted) || "B2" || salt (32) || opslimit (8,
//                       little-endian) || memlimit (8) || (key id (8) ||
//                       Ed25519 secret key (64) || BLAKE2b-256("Ed" || key
//                       id || secret key) (32)), the last 104 bytes xored
//                       with as many bytes of scrypt(password, salt) when
//                       encrypted)
//   signature file      untrusted comment: TEXT
//                       base64("ED" || key id (8) || Ed25519(BLAKE2b-512(
//                       the signed bytes)) (64))
//                       trusted comment: TEXT
//                       base64(Ed25519(the 64 signature bytes || TEXT))
//
// A key id is shown as minisign shows it: its eight bytes as one
// little-endian number in 16 upper-case hex digits.
//
// Units: sign/minisign (the formats, the small files they come in, a list
// of trusted keys), sign/verify (checking a signature: all the installer
// and qn take), sign/signer (keys made, opened and used: qn-pack alone, so
// that nothing of it reaches a program that only checks). Nothing here
// prints or exits: a fault comes back as text that follows the name of
// what was read ("... is not a public key: ...").
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <string_view>
#include <vector>

namespace minisign {

constexpr size_t kKeyIdBytes = 8;
constexpr size_t kPublicKeyBytes = 32;
constexpr size_t kSecretKeyBytes = 64;
constexpr size_t kSignatureBytes = 64;
constexpr size_t kPrehashBytes = 64;
// A comment line of minisign's holds at most 1024 bytes, a trusted comment
// at most 8192: longer ones, and larger key or signature files, are none of
// its files.
constexpr size_t kMaxComment = 1024;
constexpr size_t kMaxTrustedComment = 8192;
constexpr size_t kMaxKeyFile = 4096;
constexpr size_t kMaxSignatureFile = 16384;
// A list of trusted keys holds at most this many bytes (some ten thousand
// keys with their comments).
constexpr size_t kMaxTrustedKeysFile = 1 << 20;

struct PublicKey {
	unsigned char id[kKeyIdBytes] = {};
	unsigned char key[kPublicKeyBytes] = {};
	bool operator==(const PublicKey &o) const;
};

struct Signature {
	std::string untrusted;                       // the untrusted comment, without "untrusted comment: "
	unsigned char id[kKeyIdBytes] = {};          // the key it claims to be made with
	unsigned char sig[kSignatureBytes] = {};     // Ed25519 over the prehash
	std::string trusted;                         // the trusted comment, without "trusted comment: "
	unsigned char global[kSignatureBytes] = {};  // Ed25519 over sig || trusted
};

// ----------------------------------------------------------- sign/minisign

// "E163D0C05D7CE617".
std::string key_id_text(const unsigned char id[kKeyIdBytes]);

// The base64 line of a public key, and a public key read back from one
// (blanks and a carriage return around it are left out). Null, or why it
// is none: "it is a secret key, not a public key", "it is no base64", ...
std::string public_key_line(const PublicKey &key);
const char *read_public_key_line(std::string_view line, PublicKey *key);

// A public key file's text ("untrusted comment: minisign public key ID",
// then the line), and a key read back from one: its first line must be an
// untrusted comment, its second the key, and nothing but an empty line may
// follow.
std::string public_key_file(const PublicKey &key);
const char *read_public_key_file(std::string_view text, PublicKey *key);

// A signature file's text (four lines), and one read back.
std::string signature_file(const Signature &sig);
const char *read_signature_file(std::string_view text, Signature *sig);

// The keys of a list of trusted keys: public key files one after another,
// or their key lines alone. Empty lines, untrusted comments and lines that
// begin with '#' are passed over; every other line is a key. A line that
// is no key is named in bad ("line 3: it is no base64") and the others
// still count.
struct TrustedKeys {
	std::vector<PublicKey> keys;
	std::vector<std::string> bad;
	bool holds(const PublicKey &key) const;
	bool holds_id(const unsigned char id[kKeyIdBytes]) const;
	// "0123456789ABCDEF", "A, B and C": the ids, for messages.
	std::string ids() const;
};
TrustedKeys read_trusted_keys(std::string_view text);

// Where an admin names the keys he trusts: the file QN_TRUSTED_KEYS names
// when it is set (whatever its value), else kSystemTrustedKeys when that
// exists. given is false when there is neither: nothing is asked for.
constexpr const char kSystemTrustedKeys[] = "/etc/quillon/trusted-keys";
struct TrustSource {
	bool given = false;
	std::string path;   // the file
	std::string shown;  // "QN_TRUSTED_KEYS (PATH)", or the system file's name
};
TrustSource trust_source();
// The keys of source's file into *keys (its bad lines named there too).
// "" or why the file cannot be read.
std::string load_trusted_keys(const TrustSource &source, TrustedKeys *keys);

// The text of a small file that a key, a list of keys or a signature comes
// in, at most limit bytes. It is opened without waiting (a FIFO in its
// place does not hold the program up) and must be a regular file. "" with
// *text, or why not: "it is a directory", "it is not a regular file",
// "it is 5000 bytes, more than such a file holds", "it is empty", or the
// system's text of the error.
std::string read_small_file(const char *path, size_t limit, std::string *text);

// ------------------------------------------------------------- sign/verify

// BLAKE2b-512, the prehash that a signature covers, fed in pieces.
class Prehash {
public:
	Prehash();
	void update(const void *data, size_t n);
	void final(unsigned char out[kPrehashBytes]);

private:
	alignas(64) unsigned char state_[384];
};
void prehash(const void *data, size_t n, unsigned char out[kPrehashBytes]);

// Whether sig is key's signature of what has this prehash, its trusted
// comment included. Null, or what fails: "it was made with another key",
// "it does not match what it signs", "its trusted comment does not match".
const char *verify(const PublicKey &key, const Signature &sig, const unsigned char prehash[kPrehashBytes]);

// ------------------------------------------------------------- sign/signer

struct SecretKey {
	unsigned char id[kKeyIdBytes] = {};
	unsigned char sk[kSecretKeyBytes] = {};  // its last 32 bytes are the public key
	~SecretKey();
	PublicKey public_key() const;
};

// What a secret key file says before its password is known.
struct SecretKeyFile {
	bool encrypted = false;
	unsigned char salt[32] = {};
	uint64_t opslimit = 0, memlimit = 0;
	unsigned char keynum[kKeyIdBytes + kSecretKeyBytes + 32] = {};  // id, key, checksum; xored when encrypted
	~SecretKeyFile();
};

// Starts libsodium for making keys and signatures (its random source).
// False when it cannot start.
bool start();

// A secret key file's text read, and opened with its password (ignored for
// a key that is not encrypted). Null, or why not: "it is a public key, not
// a secret key", "the password is wrong (the key's checksum does not
// match)", ...
const char *read_secret_key_file(std::string_view text, SecretKeyFile *file);
const char *open_secret_key(const SecretKeyFile &file, const std::string &password, SecretKey *key);

// A fresh key pair (start() first). False when the random source fails.
bool generate_key(SecretKey *key);
// The text of key's secret key file: encrypted with password (scrypt at
// libsodium's interactive cost, 16 MiB, which minisign reads as it reads
// its own keys' 1 GiB), or not encrypted when password is empty.
std::string secret_key_file(const SecretKey &key, const std::string &password);

// key's signature of what has this prehash, with its comments.
Signature sign(const SecretKey &key, const unsigned char prehash[kPrehashBytes], const std::string &trusted,
               const std::string &untrusted);

}  // namespace minisign
