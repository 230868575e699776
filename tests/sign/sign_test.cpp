// The signature library: minisign's formats read and written, signatures
// made and checked, keys made, encrypted and opened, lists of trusted keys
// and the small files they come in; and, where Debian's minisign is
// installed, that program and this library accept each other's keys and
// signatures.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <string>
#include <vector>

#include <sodium.h>
#include <string.h>

#include "minisign.h"
#include "test_util.h"

using namespace qntest;

namespace {

// Made by minisign 0.11: `minisign -G -W` (not encrypted), and a signature
// of "hello\n" made with it by `minisign -S -W`.
const char kPub[] =
	"untrusted comment: minisign public key E163D0C05D7CE617\n"
	"RWQX5nxdwNBj4ewpZTqJnA2ul/foJRzDh2ZubfnTjBhQ2nVsc+GrAA6M\n";
// The secret half of kPub: opened with an empty password it must yield key_of(kPub), and signing
// the hash of "hello\n" with it must give kSig again.
const char kKey[] =
	"untrusted comment: minisign encrypted secret key\n"
	"RWQAAEIyAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAF+Z8XcDQY+FqMi9LHVz9nzpelflzevTASwKU/"
	"0noZxqvYM+PvKK4/uwpZTqJnA2ul/foJRzDh2ZubfnTjBhQ2nVsc+GrAA6MAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\n";
// Four lines: an untrusted comment, the signature of the file's hash, the trusted comment, and a
// second signature that covers the trusted comment. Tests compare it byte for byte with what the
// library writes, so tabs and the final newline matter.
const char kSig[] =
	"untrusted comment: signature from minisign secret key\n"
	"RUQX5nxdwNBj4bBssPBgr+FYpKrFydLK8kW29mIljI3IbMiXj2UliROK5YzbT28skmEnxMmV5mlMXKLbgYDeZBUJ3/ofNVbq0w0=\n"
	"trusted comment: timestamp:1798771304\tfile:f\thashed\n"
	"OUVtyD8e7PF90o3+SG7lxv+ljFzQPmNfeV8G5ih1CLf38Xxc22+onoeyVbsRE8DzwfF9BgwjFuNIZldA2gCtBA==\n";
// `minisign -G` with the password "secret pw": encrypted with scrypt.
const char kEncryptedPub[] =
	"untrusted comment: minisign public key 7858AB1AB1DBDF45\n"
	"RWRF39uxGqtYePrfPNPSye5Gq766E9Oi0deXr6xkz3aM4Q9nDHS/7raj\n";
// Belongs to kEncryptedPub. Reading it needs no password; opening it runs scrypt at the cost
// stored inside the key, which is why the test that opens it first asks RoomForMinisignsScrypt().
const char kEncryptedKey[] =
	"untrusted comment: minisign encrypted secret key\n"
	"RWRTY0IyEWLaR5kqt7VyaeCM8GmueZRpXD8coHKnfqSLSJRGupYAAAACAAAAAAAAAEAAAAAA9XreNHjIzC4dUgeUa1eGtt2BaPIGmRLvdkmo6cDXLA07"
	"OJwqiJP8I7a4/QcaASXSbGjI+NnAwgq2lp6y7U5yZmjtWdp5niz1+Qs7VxnBkWU6U7z9mg3zRMsSIfZ+ftHb2jur4PbauWw=\n";

// Returns the text between the first and second newline, without either. For "c\nKEY\n" a is 2 and
// the next newline is at 5, so substr(2, 3) gives "KEY". Without a second newline the length is
// huge and substr cuts it at the end; with no newline at all, npos + 1 wraps to 0 and the whole
// text comes back.
std::string second_line(const char *text)
{
	std::string s = text;
	size_t a = s.find('\n') + 1;
	return s.substr(a, s.find('\n', a) - a);
}

// Uses EXPECT because a function that returns a value cannot use ASSERT. A key that fails to parse
// is therefore reported, but the caller still goes on with whatever k holds.
minisign::PublicKey key_of(const char *pub)
{
	minisign::PublicKey k;
	EXPECT_EQ(minisign::read_public_key_file(pub, &k), nullptr);
	return k;
}

// Hashes the text in one call. The array is returned by value, so hash_of(...).data() may be
// passed straight to verify() or sign(), but a pointer kept beyond that statement needs a named
// array behind it.
std::array<unsigned char, minisign::kPrehashBytes> hash_of(const std::string &s)
{
	std::array<unsigned char, minisign::kPrehashBytes> h;
	minisign::prehash(s.data(), s.size(), h.data());
	return h;
}

// minisign's own encrypted keys ask scrypt for 1 GiB of memory.
bool RoomForMinisignsScrypt()
{
	FILE *f = fopen("/proc/meminfo", "re");
	// Where the amount of memory cannot be learned, here or through kb staying -1, the answer is
	// yes, so the scrypt test runs rather than being skipped without cause.
	if (!f) return true;
	char line[256];
	long long kb = -1;
	while (fgets(line, sizeof line, f))
		if (sscanf(line, "MemAvailable: %lld kB", &kb) == 1) break;
	fclose(f);
	// The figure is in kB, so 3 << 20 is 3145728 kB, or 3 GiB: three times what scrypt takes, to
	// leave room for other programs.
	return kb < 0 || kb > (3ll << 20);
}

// For tests that use files or secret keys. A fatal failure in SetUp keeps the test body from
// running, so no body here runs after start() has failed. The MinisignFormat tests parse and check
// constants and do without this fixture.
class SignTest : public TempDirTest {
protected:
	void SetUp() override
	{
		TempDirTest::SetUp();
		ASSERT_TRUE(minisign::start());
	}
};

}  // namespace

TEST(MinisignFormat, KeyIdsAreShownAsMinisignShowsThem)
{
	// public_key_file() is given the key alone, so the comment line with the id in it has to be
	// built anew from k.id; the comparison with kPub thus covers that line as well as the base64.
	minisign::PublicKey k = key_of(kPub);
	EXPECT_EQ(minisign::key_id_text(k.id), "E163D0C05D7CE617");
	EXPECT_EQ(minisign::key_id_text(key_of(kEncryptedPub).id), "7858AB1AB1DBDF45");
	// Written back, the key file is minisign's own, byte for byte.
	EXPECT_EQ(minisign::public_key_file(k), kPub);
	EXPECT_EQ(minisign::public_key_line(k), second_line(kPub));
}

TEST(MinisignFormat, MinisignsSignatureChecks)
{
	// The library's readers and verify() return nullptr for success and otherwise a text that says
	// what is wrong. EXPECT_EQ with nullptr tests the first, EXPECT_STREQ the second.
	minisign::Signature sig;
	ASSERT_EQ(minisign::read_signature_file(kSig, &sig), nullptr);
	EXPECT_EQ(sig.trusted, "timestamp:1798771304\tfile:f\thashed");
	EXPECT_EQ(minisign::signature_file(sig), kSig);
	const minisign::PublicKey k = key_of(kPub);
	EXPECT_EQ(minisign::verify(k, sig, hash_of("hello\n").data()), nullptr);
	// Another file, another trusted comment, another key: each refused.
	EXPECT_STREQ(minisign::verify(k, sig, hash_of("hello!\n").data()), "it does not match what it signs");
	// Changes file:f to file:g and nothing else. The signature of the file's hash still holds, so
	// the refusal must come from the second signature, the one over the trusted comment.
	minisign::Signature moved = sig;
	moved.trusted = "timestamp:1798771304\tfile:g\thashed";
	EXPECT_STREQ(minisign::verify(k, moved, hash_of("hello\n").data()), "its trusted comment does not match");
	EXPECT_STREQ(minisign::verify(key_of(kEncryptedPub), sig, hash_of("hello\n").data()), "it was made with another key");
	// Another key's bytes under the right id. It gets past the comparison of ids, which refused
	// kEncryptedPub just above, and must then fail on the signature itself; a matching id alone
	// proves nothing.
	minisign::PublicKey same_id = key_of(kEncryptedPub);
	memcpy(same_id.id, k.id, sizeof k.id);
	EXPECT_STREQ(minisign::verify(same_id, sig, hash_of("hello\n").data()), "it does not match what it signs");
}

TEST(MinisignFormat, APrehashFedInPiecesIsTheWholeOnes)
{
	const std::string text = WordText(100000);
	minisign::Prehash h;
	// The last piece is shorter: 100000 bytes make 128 pieces of 777 and one of 544. As 777 is no
	// multiple of BLAKE2b's 128-byte block, pieces end inside blocks and the state must carry the
	// remainder over.
	for (size_t at = 0; at < text.size(); at += 777) h.update(text.data() + at, std::min<size_t>(777, text.size() - at));
	// The comparison with hash_of() compiles only while kPrehashBytes is 64, since arrays of
	// different sizes are different types.
	std::array<unsigned char, 64> pieces;
	h.final(pieces.data());
	EXPECT_EQ(pieces, hash_of(text));
}

// Every line that is no public key says what it is instead.
TEST(MinisignFormat, WhatIsNoPublicKeySaysWhatItIs)
{
	struct Row {
		std::string line;
		const char *fault;
	};
	const std::string pub = second_line(kPub);
	// The cuts are chosen by base64 length. A good line has 56 characters for 42 bytes. 50 is no
	// multiple of 4, so it is not base64 at all; 52 decodes to 39 bytes and 60 to 45, so both fail
	// on size instead. "Rm" keeps the size and alters the algorithm mark.
	const Row rows[] = {
		{second_line(kKey), "it is a secret key, not a public key"},
		{second_line(kSig), "it is a signature, not a key"},
		{"untrusted comment: minisign public key E163D0C05D7CE617", "it is a comment, not a key"},
		{"trusted comment: x", "it is a signature's trusted comment, not a key"},
		{"", "it is no base64 line of a key"},
		{"not base64 at all!", "it is no base64 line of a key"},
		{pub.substr(0, 50), "it is no base64 line of a key"},
		{pub.substr(0, 52), "it is not the 42 bytes of a public key"},
		{pub + "AAAA", "it is not the 42 bytes of a public key"},
		{"AAAA", "it is not the 42 bytes of a public key"},
		{"Rm" + pub.substr(2), "it is a key of an algorithm other than Ed25519"},
	};
	for (const Row &r : rows) {
		SCOPED_TRACE(r.line);
		minisign::PublicKey k;
		EXPECT_STREQ(minisign::read_public_key_line(r.line, &k), r.fault);
	}
	minisign::PublicKey k;
	// Blanks and a carriage return around the line are dropped, so a key pasted from elsewhere or
	// from a file with CRLF line ends is still read.
	EXPECT_EQ(minisign::read_public_key_line("  " + pub + " \r", &k), nullptr);
	// A key file: a comment first, one key, nothing after it.
	EXPECT_STREQ(minisign::read_public_key_file(pub + "\n", &k), "its first line is not an untrusted comment");
	EXPECT_STREQ(minisign::read_public_key_file("untrusted comment: x\n", &k), "it has no key after its comment");
	EXPECT_STREQ(minisign::read_public_key_file(std::string(kPub) + pub + "\n", &k), "it holds more than one key");
	EXPECT_STREQ(minisign::read_public_key_file(kKey, &k), "it is a secret key, not a public key");
	// Empty lines after the key do not count as something after it.
	EXPECT_EQ(minisign::read_public_key_file(std::string(kPub) + "\n\n", &k), nullptr);
}

TEST(MinisignFormat, WhatIsNoSignatureSaysWhatItIs)
{
	// l4 is the last line of kSig with its newline. The search starts at strlen - 2 to step over
	// the final newline, finds the one that ends the third line, and the text after that is taken.
	const std::string l1 = "untrusted comment: x\n", l2 = second_line(kSig) + "\n", l3 = "trusted comment: y\n",
	                  l4 = std::string(kSig).substr(std::string(kSig).rfind('\n', strlen(kSig) - 2) + 1);
	struct Row {
		std::string text;
		const char *fault;
	};
	// Apart from the rows on missing, extra or swapped lines, each row spoils one line and keeps
	// the others well formed, so the fault can come from that line alone. The reader has no key,
	// so it does not matter that l4 was made for another trusted comment than l3.
	const Row rows[] = {
		{"", "it ends before its four lines do"},
		{l1 + l2 + l3, "it ends before its four lines do"},
		{l1 + l2 + l3 + l4 + "more\n", "it holds more than its four lines"},
		{l2 + l1 + l3 + l4, "its first line is not an untrusted comment"},
		{l1 + l2 + l1 + l4, "its third line is not a trusted comment"},
		{l1 + "!!\n" + l3 + l4, "its signature line is no base64"},
		{l1 + second_line(kPub) + "\n" + l3 + l4, "it is a key, not a signature"},
		{l1 + "RWQ" + l2.substr(3) + l3 + l4,
		 "it is in minisign's legacy format (made with -l), which signs the file itself instead of its hash"},
		{l1 + l2 + l3 + "AAAA\n", "its last line is not the signature of its trusted comment"},
		{l1 + l2 + "trusted comment: a\x01z\n" + l4, "a comment of it holds a control character"},
		{l1 + l2 + "trusted comment: " + std::string(8193, 'x') + "\n" + l4, "a comment of it is too long"},
	};
	for (const Row &r : rows) {
		SCOPED_TRACE(r.text);
		minisign::Signature sig;
		EXPECT_STREQ(minisign::read_signature_file(r.text, &sig), r.fault);
	}
}

// A list of trusted keys: a bad line is named, and the good keys around it
// still count.
TEST(MinisignFormat, ABadLineOfTrustedKeysIsNamedAndTheOthersCount)
{
	// Counted in lines: 1 is the # comment, 2 and 3 are kPub, 4 is blank, 5 the secret key, 6 the
	// indented key with its CRLF, 7 the garbage, 8 and 9 kPub again. Blank and comment lines count
	// towards the numbers in list.bad.
	const std::string text = std::string("# the keys we take\n") + kPub + "\n" + second_line(kKey) + "\n" +
	                         "   " + second_line(kEncryptedPub) + "\r\n" + "garbage\n" + kPub;
	minisign::TrustedKeys list = minisign::read_trusted_keys(text);
	// Three good key lines but two keys: the repeated kPub is kept once, in its first place, which
	// also fixes the order ids() prints.
	ASSERT_EQ(list.keys.size(), 2u);
	EXPECT_TRUE(list.holds(key_of(kPub)));
	EXPECT_TRUE(list.holds(key_of(kEncryptedPub)));
	EXPECT_TRUE(list.holds_id(key_of(kPub).id));
	EXPECT_EQ(list.ids(), "E163D0C05D7CE617 and 7858AB1AB1DBDF45");
	EXPECT_EQ(list.bad, (std::vector<std::string>{"line 5: it is a secret key, not a public key",
	                                               "line 7: it is no base64 line of a key"}));
	EXPECT_TRUE(minisign::read_trusted_keys("").keys.empty());
}

TEST_F(SignTest, SmallFilesAreReadOnlyWhenTheyAreSmallRegularFiles)
{
	WriteFile("key", kPub);
	WriteFile("empty", "");
	// One byte over the limit of 4096, hence the 4097 in the expected fault.
	WriteFile("huge", std::string(minisign::kMaxKeyFile + 1, 'x'));
	ASSERT_EQ(mkdir("dir", 0755), 0);
	// Nobody writes to this fifo, so a plain blocking open for reading would hang the test instead
	// of failing it.
	ASSERT_EQ(mkfifo("fifo", 0644), 0);
	ASSERT_EQ(symlink("key", "link"), 0);
	struct Row {
		const char *path, *fault;
	} rows[] = {
		{"key", ""},
		{"link", ""},
		{"empty", "it is empty"},
		{"huge", "it is 4097 bytes, more than such a file holds (4096)"},
		{"dir", "it is a directory"},
		{"fifo", "it is not a regular file"},  // and not waited on
		{"missing", "No such file or directory"},
	};
	for (const Row &r : rows) {
		SCOPED_TRACE(r.path);
		std::string text;
		// This function reports with a string, where empty means success, unlike the readers that
		// return nullptr.
		EXPECT_EQ(minisign::read_small_file(r.path, minisign::kMaxKeyFile, &text), r.fault);
		// On a fault the text must stay empty, so a caller cannot mistake part of a refused file
		// for a key.
		EXPECT_EQ(text, *r.fault ? "" : kPub);
	}
}

TEST_F(SignTest, AnUnreadableKeyFileSaysSo)
{
	// Root reads files whatever their mode, so the refusal can be seen only from a child that has
	// given root up, and giving it up needs root first.
	if (geteuid() != 0) GTEST_SKIP() << "needs root, to read as another user";
	WriteFile("key", kPub, 0600);
	const std::string path = tmp() + "/key";
	// Lets the other user pass through the directory. Otherwise the same "Permission denied" could
	// come from the directory and say nothing about the file's mode 0600.
	ASSERT_EQ(chmod(tmp().c_str(), 0755), 0);
	ChildResult r = RunUnprivileged(
		[](const char *p) {
			std::string text;
			std::string fault = minisign::read_small_file(p, minisign::kMaxKeyFile, &text);
			fputs(fault.c_str(), stderr);
			// The child reports in two ways: the fault goes to stderr, and the return value is 0
			// if no text was read. Both are checked below.
			return text.empty() ? 0 : 1;
		},
		path.c_str());
	if (!r.ran) GTEST_SKIP() << "cannot drop privileges";
	EXPECT_EQ(r.ret, 0);
	EXPECT_EQ(r.stderr_text, "Permission denied");
}

TEST_F(SignTest, MinisignsKeyThatIsNotEncryptedSignsAsItsPublicKeyChecks)
{
	minisign::SecretKeyFile f;
	// Loading a key takes two steps: read_secret_key_file() parses the file and tells whether it
	// is encrypted, then open_secret_key() applies the password and checks the checksum.
	ASSERT_EQ(minisign::read_secret_key_file(kKey, &f), nullptr);
	EXPECT_FALSE(f.encrypted);
	minisign::SecretKey key;
	ASSERT_EQ(minisign::open_secret_key(f, "", &key), nullptr);
	EXPECT_TRUE(key.public_key() == key_of(kPub));
	// Ed25519 signs the same bytes the same way: minisign's own signature.
	minisign::Signature mine = minisign::sign(key, hash_of("hello\n").data(), "timestamp:1798771304\tfile:f\thashed",
	                                          "signature from minisign secret key");
	// Holds because Ed25519 uses no random numbers when signing, and because both comments passed
	// to sign() are those of kSig.
	EXPECT_EQ(minisign::signature_file(mine), kSig);
}

TEST_F(SignTest, MinisignsEncryptedKeyOpensWithItsPassword)
{
	minisign::SecretKeyFile f;
	ASSERT_EQ(minisign::read_secret_key_file(kEncryptedKey, &f), nullptr);
	EXPECT_TRUE(f.encrypted);
	// Placed after the parsing checks, so those still run on a machine with too little memory.
	if (!RoomForMinisignsScrypt()) GTEST_SKIP() << "less than 3 GiB of memory free for minisign's scrypt (1 GiB)";
	minisign::SecretKey key;
	ASSERT_EQ(minisign::open_secret_key(f, "secret pw", &key), nullptr);
	EXPECT_TRUE(key.public_key() == key_of(kEncryptedPub));
}

TEST_F(SignTest, KeysMadeHereReadBackEncryptedOrNot)
{
	minisign::SecretKey key;
	ASSERT_TRUE(minisign::generate_key(&key));
	const auto hashed = hash_of("data");
	// Points into hashed, which must therefore outlive the loop; taken from a temporary hash_of()
	// it would dangle.
	const unsigned char *h = hashed.data();
	for (const char *password : {"", "pass word"}) {
		SCOPED_TRACE(password);
		const std::string text = minisign::secret_key_file(key, password);
		minisign::SecretKeyFile f;
		ASSERT_EQ(minisign::read_secret_key_file(text, &f), nullptr);
		// An empty password means a key file that is not encrypted.
		EXPECT_EQ(f.encrypted, *password != 0);
		minisign::SecretKey back;
		if (*password) {
			EXPECT_STREQ(minisign::open_secret_key(f, "pass word!", &back),
			             "the password is wrong (the key's checksum does not match)");
			// 16 << 20 is 16777216 bytes, or 16 MiB, so unlike minisign's own keys these open
			// without a check for free memory.
			EXPECT_EQ(f.memlimit, 16u << 20) << "libsodium's interactive cost";
		}
		// Uses the same f and back as the refused attempt, so a wrong password must leave the
		// parsed file fit for another try.
		ASSERT_EQ(minisign::open_secret_key(f, password, &back), nullptr);
		EXPECT_TRUE(back.public_key() == key.public_key());
		// Signed with the key as read back and checked with the public key of the original, which
		// shows that the secret part survived the round trip too.
		minisign::Signature sig = minisign::sign(back, h, "t", "u");
		EXPECT_EQ(minisign::verify(key.public_key(), sig, h), nullptr);
	}
	// Two keys made are two keys.
	minisign::SecretKey other;
	ASSERT_TRUE(minisign::generate_key(&other));
	EXPECT_FALSE(other.public_key() == key.public_key());
}

TEST_F(SignTest, WhatIsNoSecretKeySaysWhatItIs)
{
	minisign::SecretKey key;
	ASSERT_TRUE(minisign::generate_key(&key));
	const std::string good = second_line(minisign::secret_key_file(key, "").c_str());
	// Decodes a key line, sets the byte at offset AT to V and encodes it again under a fresh
	// comment. A secret key is 158 bytes, which fits bin, and its base64 is 212 characters, which
	// fits out.
	auto with_byte_of = [](const std::string &line, size_t at, unsigned char v) {
		unsigned char bin[200];
		size_t n = 0;
		EXPECT_EQ(sodium_base642bin(bin, sizeof bin, line.data(), line.size(), nullptr, &n, nullptr,
		                            sodium_base64_VARIANT_ORIGINAL),
		          0);
		bin[at] = v;
		char out[300];
		sodium_bin2base64(out, sizeof out, bin, n, sodium_base64_VARIANT_ORIGINAL);
		return "untrusted comment: x\n" + std::string(out) + "\n";
	};
	auto with_byte = [&](size_t at, unsigned char v) { return with_byte_of(good, at, v); };
	// The byte at AT of the good key with some of its bits changed: setting
	// it to a fixed value would change nothing where the key holds it.
	auto with_flipped = [&](size_t at) {
		unsigned char bin[200];
		size_t n = 0;
		EXPECT_EQ(sodium_base642bin(bin, sizeof bin, good.data(), good.size(), nullptr, &n, nullptr,
		                            sodium_base64_VARIANT_ORIGINAL),
		          0);
		// XOR with a value other than 0 changes any byte: 0x00 becomes 0x55 and 0x55 becomes 0x00.
		return with_byte(at, (unsigned char)(bin[at] ^ 0x55));
	};
	struct Row {
		std::string text;
		const char *fault;
	};
	// The last three rows alter the marks at the start of the key: the signature algorithm at byte
	// 0, the password algorithm at 2 and the checksum algorithm at 4. These are refused on
	// reading, before any password is asked for.
	const Row rows[] = {
		{kPub, "it is a public key, not a secret key"},
		{second_line(kKey) + "\n", "its first line is not an untrusted comment"},
		{"untrusted comment: x", "it has no key after its comment"},
		{"untrusted comment: x\nAAAA\n", "it is not the 158 bytes of a secret key"},
		{"untrusted comment: x\n" + second_line(kSig) + "\n", "it is a signature, not a key"},
		{std::string(kKey) + good + "\n", "it holds more than one key"},
		{with_byte(0, 'R'), "it is a key of an algorithm other than Ed25519"},
		{with_byte(2, 'X'), "it is encrypted with an algorithm other than scrypt"},
		{with_byte(4, 'S'), "its checksum is of an algorithm other than BLAKE2b"},
	};
	for (const Row &r : rows) {
		SCOPED_TRACE(r.text);
		minisign::SecretKeyFile f;
		EXPECT_STREQ(minisign::read_secret_key_file(r.text, &f), r.fault);
	}
	// A flipped byte of the key, or of its checksum.
	for (size_t at : {60, 100, 140, 157}) {
		SCOPED_TRACE(at);
		minisign::SecretKeyFile f;
		// Reading must succeed here: damage in these places breaks no rule of the format and shows
		// only when opening compares the checksum. Byte 157 is the last of the 158.
		ASSERT_EQ(minisign::read_secret_key_file(with_flipped(at), &f), nullptr);
		minisign::SecretKey back;
		EXPECT_STREQ(minisign::open_secret_key(f, "", &back), "it is damaged (its checksum does not match)");
	}
	// A key file that asks for more memory than minisign's own keys do for
	// a password (its memlimit's top byte set).
	minisign::SecretKeyFile f;
	// The refusal comes from the reader, so a file with an absurd cost is turned away before
	// scrypt is started or memory is taken for it.
	EXPECT_STREQ(minisign::read_secret_key_file(with_byte_of(second_line(kEncryptedKey), 53, 0x40), &f),
	             "its password costs more work or memory than minisign's keys ask for");
}

// With Debian's minisign: its keys sign here and its checks take what is
// signed here, both ways.
TEST_F(SignTest, MinisignAndThisLibraryTakeEachOthersKeysAndSignatures)
{
	if (access("/usr/bin/minisign", X_OK) != 0) GTEST_SKIP() << "minisign is not installed (apt-get install minisign)";
	WriteFile("file", WordText(5000));
	const std::string file = ReadFile("file");
	// Its key, not encrypted, signs here; minisign checks the signature.
	RunResult g = qntest::Run({"/usr/bin/minisign", "-G", "-W", "-p", "m.pub", "-s", "m.key"});
	ASSERT_EQ(g.exit_code(), 0) << g.err;
	minisign::SecretKeyFile f;
	ASSERT_EQ(minisign::read_secret_key_file(ReadFile("m.key"), &f), nullptr);
	minisign::SecretKey key;
	ASSERT_EQ(minisign::open_secret_key(f, "", &key), nullptr);
	EXPECT_TRUE(key.public_key() == key_of(ReadFile("m.pub").c_str()));
	// The name matters: without -x, minisign looks for the signature of "file" in file.minisig.
	WriteFile("file.minisig", minisign::signature_file(minisign::sign(key, hash_of(file).data(), "made here", "u")));
	RunResult v = qntest::Run({"/usr/bin/minisign", "-Vm", "file", "-p", "m.pub"});
	EXPECT_EQ(v.exit_code(), 0) << v.out << v.err;
	EXPECT_TRUE(v.out.find("Trusted comment: made here") != std::string::npos) << v.out;
	// A key made here, not encrypted, signs with minisign; its signature
	// checks here.
	minisign::SecretKey mine;
	ASSERT_TRUE(minisign::generate_key(&mine));
	// Written without a password to match the -W below, so minisign has no reason to prompt and
	// the test needs no terminal.
	WriteFile("h.key", minisign::secret_key_file(mine, ""));
	WriteFile("h.pub", minisign::public_key_file(mine.public_key()));
	RunResult s = qntest::Run({"/usr/bin/minisign", "-S", "-W", "-s", "h.key", "-m", "file", "-x", "h.minisig", "-t", "there"});
	ASSERT_EQ(s.exit_code(), 0) << s.err;
	minisign::Signature sig;
	ASSERT_EQ(minisign::read_signature_file(ReadFile("h.minisig"), &sig), nullptr);
	EXPECT_EQ(sig.trusted, "there");
	EXPECT_EQ(minisign::verify(mine.public_key(), sig, hash_of(file).data()), nullptr);
	// minisign checks its own signature with h.pub, which shows that the public key file written
	// here is one it can read and that it belongs to h.key.
	v = qntest::Run({"/usr/bin/minisign", "-Vm", "file", "-x", "h.minisig", "-p", "h.pub"});
	EXPECT_EQ(v.exit_code(), 0) << v.out << v.err;
}
