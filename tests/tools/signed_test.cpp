// Signed installers, as processes: qn-pack's --keygen and --sign (keys of
// its own and minisign's, OUTPUT.minisig that minisign -V checks, the same
// bytes every time), the key files it refuses, and the installers it
// signs, run with and without trusted keys.

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "install_fixture.h"
#include "minisign.h"
#include "test_util.h"

using namespace qntest;

namespace {

const std::string kPack = QN_PACK;
const std::string kTree = QN_PAYLOAD_TREE;
const char kMinisign[] = "/usr/bin/minisign";

bool HaveMinisign() { return access(kMinisign, X_OK) == 0; }
#define NEED_MINISIGN() \
	if (!HaveMinisign()) GTEST_SKIP() << "minisign is not installed (apt-get install minisign)"

class SignedTest : public InstallRunTest {
protected:
	std::vector<std::string> Env(const std::vector<std::string> &extra = {})
	{
		std::vector<std::string> e = {"-DISPLAY", "-QN_SAVE_INSTALL", "-QN_NOLINKS", "-SOURCE_DATE_EPOCH",
		                              "-QN_TRUSTED_KEYS", "-QN_PACK_PASSWORD_FILE", "-_QN_SIGNER",
		                              "TMPDIR=" + T, "QN_LINKDIR=" + links, "HOME=" + tmp(), "PATH=/usr/bin:/bin"};
		e.insert(e.end(), extra.begin(), extra.end());
		return e;
	}
	// qn-pack with args, from the test's directory; no terminal to ask on.
	RunResult Pack(const std::vector<std::string> &args, const std::vector<std::string> &extra = {})
	{
		std::vector<std::string> argv = {kPack};
		argv.insert(argv.end(), args.begin(), args.end());
		return qntest::Run(argv, "", Env(extra), tmp(), [] { setsid(); });
	}
	// A key pair PREFIX.key / PREFIX.pub made by qn-pack, not encrypted.
	void Keygen(const std::string &prefix)
	{
		WriteFile(tmp() + "/empty-password", "");
		RunResult r = Pack({"--keygen", prefix}, {"QN_PACK_PASSWORD_FILE=" + tmp() + "/empty-password"});
		ASSERT_EQ(r.exit_code(), 0) << r.err;
	}
	// The sample product's installer, signed with key (empty: unsigned).
	std::string Signed(const std::string &name, const std::string &key, const std::vector<std::string> &extra = {})
	{
		std::vector<std::string> args;
		if (!key.empty()) args = {"--sign", key};
		args.push_back(kTree);
		args.push_back(tmp() + "/" + name);
		RunResult r = Pack(args, extra);
		EXPECT_EQ(r.exit_code(), 0) << r.err;
		EXPECT_EQ(r.err, "");
		return tmp() + "/" + name;
	}
	// What is left in the test's directory besides what it made itself.
	std::vector<std::string> Leftovers(const std::vector<std::string> &mine)
	{
		std::vector<std::string> left;
		for (const std::string &n : Names(tmp()))
			if (std::find(mine.begin(), mine.end(), n) == mine.end()) left.push_back(n);
		return left;
	}
};

}  // namespace

TEST_F(SignedTest, KeygenMakesAPairAndReplacesNone)
{
	Keygen("k");
	EXPECT_TRUE(HasMode(tmp() + "/k.key", 0600));
	minisign::PublicKey pub;
	ASSERT_EQ(minisign::read_public_key_file(ReadFile(tmp() + "/k.pub"), &pub), nullptr);
	const std::string key = ReadFile(tmp() + "/k.key"), pubtext = ReadFile(tmp() + "/k.pub");
	// Asked again, it refuses and leaves the pair as it was; a pair half
	// there is refused too.
	RunResult r = Pack({"--keygen", "k"}, {"QN_PACK_PASSWORD_FILE=" + tmp() + "/empty-password"});
	EXPECT_EQ(r.exit_code(), 1);
	EXPECT_EQ(r.err, "qn-pack: k.key exists already: not replacing a key; choose another PREFIX; no key written\n");
	EXPECT_TRUE(FileHasContents(tmp() + "/k.key", key));
	EXPECT_TRUE(FileHasContents(tmp() + "/k.pub", pubtext));
	WriteFile(tmp() + "/half.pub", "x");
	r = Pack({"--keygen", "half"}, {"QN_PACK_PASSWORD_FILE=" + tmp() + "/empty-password"});
	EXPECT_EQ(r.exit_code(), 1);
	EXPECT_EQ(r.err, "qn-pack: half.pub exists already: not replacing a key; choose another PREFIX; no key written\n");
	EXPECT_TRUE(DoesNotExist(tmp() + "/half.key"));
	// Without a password file and no terminal to ask on: nothing made.
	r = Pack({"--keygen", "n"});
	EXPECT_EQ(r.exit_code(), 1);
	EXPECT_TRUE(Contains(r.err, "there is no terminal to ask it on: set QN_PACK_PASSWORD_FILE")) << r.err;
	EXPECT_TRUE(DoesNotExist(tmp() + "/n.key"));
	EXPECT_TRUE(DoesNotExist(tmp() + "/n.pub"));
}

// The installer signed: its image is the unsigned one's byte for byte, the
// signature block follows, OUTPUT.minisig signs the whole file, and the same
// tree and key give the same bytes.
TEST_F(SignedTest, SigningAddsABlockAndAMinisigAndNothingElse)
{
	Keygen("k");
	const std::string plain = ReadFile(Signed("plain", ""));
	const std::string a = ReadFile(Signed("a", "k.key")), b = ReadFile(Signed("b", "k.key"));
	EXPECT_EQ(a, b);
	EXPECT_EQ(ReadFile(tmp() + "/a.minisig"), ReadFile(tmp() + "/b.minisig"));
	ASSERT_GT(a.size(), plain.size());
	EXPECT_EQ(a.substr(0, plain.size()), plain);
	EXPECT_EQ(a.substr(plain.size(), 30), "quillon-installer signature 1\n");
	EXPECT_TRUE(DoesNotExist(tmp() + "/plain.minisig"));
	minisign::Signature sig;
	ASSERT_EQ(minisign::read_signature_file(ReadFile(tmp() + "/a.minisig"), &sig), nullptr);
	EXPECT_EQ(sig.trusted, "installer of Quillon 1.0 (stand-in)");
	minisign::PublicKey pub;
	ASSERT_EQ(minisign::read_public_key_file(ReadFile(tmp() + "/k.pub"), &pub), nullptr);
	unsigned char hash[64];
	minisign::prehash(a.data(), a.size(), hash);
	EXPECT_EQ(minisign::verify(pub, sig, hash), nullptr);
	EXPECT_EQ(Leftovers({"k.key", "k.pub", "empty-password", "plain", "a", "a.minisig", "b", "b.minisig", "t", "links",
	                     "bin"}),
	          std::vector<std::string>{});
}

// An unsigned installer written over a signed one takes the old one's
// OUTPUT.minisig away, which would no longer sign what is beside it; what
// is not a regular file of that name is left alone, and so is the
// signature of a signed run.
TEST_F(SignedTest, AnUnsignedInstallerOverASignedOneTakesItsSignatureAway)
{
	Keygen("k");
	const std::string plain = ReadFile(Signed("plain", ""));
	const std::string a = Signed("a", "k.key");
	ASSERT_FALSE(DoesNotExist(a + ".minisig"));
	RunResult r = Pack({kTree, a});
	EXPECT_EQ(r.exit_code(), 0) << r.err;
	EXPECT_EQ(r.err, "qn-pack: removed " + a + ".minisig, the signature of the installer that " + a +
	                     " replaced: this one is not signed\n");
	EXPECT_TRUE(DoesNotExist(a + ".minisig"));
	EXPECT_TRUE(FileHasContents(a, plain));
	// Signed again over it: a fresh signature, and nothing said.
	Signed("a", "k.key");
	const std::string sig = ReadFile(a + ".minisig");
	Signed("a", "k.key");
	EXPECT_TRUE(FileHasContents(a + ".minisig", sig));
	// A directory and a link of that name stay as they are.
	ASSERT_EQ(mkdir((tmp() + "/d.minisig").c_str(), 0755), 0);
	Signed("d", "");
	EXPECT_TRUE(IsEmptyDir(tmp() + "/d.minisig"));
	WriteFile(tmp() + "/elsewhere", sig);
	ASSERT_EQ(symlink("elsewhere", (tmp() + "/l.minisig").c_str()), 0);
	Signed("l", "");
	EXPECT_TRUE(IsSymlinkTo(tmp() + "/l.minisig", "elsewhere"));
	EXPECT_TRUE(FileHasContents(tmp() + "/elsewhere", sig));
	EXPECT_EQ(Leftovers({"k.key", "k.pub", "empty-password", "plain", "a", "a.minisig", "d", "d.minisig", "l",
	                     "l.minisig", "elsewhere", "t", "links", "bin"}),
	          std::vector<std::string>{});
}

TEST_F(SignedTest, MinisignChecksWhatQnPackSignsAndItsKeysSign)
{
	NEED_MINISIGN();
	Keygen("k");
	Signed("a", "k.key");
	RunResult v = qntest::Run({kMinisign, "-Vm", tmp() + "/a", "-p", tmp() + "/k.pub"});
	EXPECT_EQ(v.exit_code(), 0) << v.out << v.err;
	EXPECT_TRUE(Contains(v.out, "Trusted comment: installer of Quillon 1.0 (stand-in)")) << v.out;
	// A key of minisign's, without a password and with one.
	RunResult g = qntest::Run({kMinisign, "-G", "-W", "-p", tmp() + "/m.pub", "-s", tmp() + "/m.key"});
	ASSERT_EQ(g.exit_code(), 0) << g.err;
	Signed("m", "m.key");
	v = qntest::Run({kMinisign, "-Vm", tmp() + "/m", "-p", tmp() + "/m.pub"});
	EXPECT_EQ(v.exit_code(), 0) << v.out << v.err;
	// minisign's own encrypted keys ask scrypt for 1 GiB.
	FILE *mi = fopen("/proc/meminfo", "re");
	long long kb = -1;
	char line[256];
	while (mi && fgets(line, sizeof line, mi))
		if (sscanf(line, "MemAvailable: %lld kB", &kb) == 1) break;
	if (mi) fclose(mi);
	if (kb >= 0 && kb < (3ll << 20)) GTEST_SKIP() << "less than 3 GiB of memory free for minisign's scrypt (1 GiB)";
	g = qntest::Run({kMinisign, "-G", "-p", tmp() + "/e.pub", "-s", tmp() + "/e.key"}, "pass word\npass word\n");
	ASSERT_EQ(g.exit_code(), 0) << g.err;
	WriteFile(tmp() + "/password", "pass word\n");
	Signed("e", "e.key", {"QN_PACK_PASSWORD_FILE=" + tmp() + "/password"});
	v = qntest::Run({kMinisign, "-Vm", tmp() + "/e", "-p", tmp() + "/e.pub"});
	EXPECT_EQ(v.exit_code(), 0) << v.out << v.err;
	// Checked with another key, or changed in one byte, it is refused.
	v = qntest::Run({kMinisign, "-Vm", tmp() + "/e", "-x", tmp() + "/a.minisig", "-p", tmp() + "/e.pub"});
	EXPECT_NE(v.exit_code(), 0);
	std::string bytes = ReadFile(tmp() + "/a");
	bytes[bytes.size() / 2] ^= 1;
	WriteFile(tmp() + "/a", bytes, 0755);
	v = qntest::Run({kMinisign, "-Vm", tmp() + "/a", "-p", tmp() + "/k.pub"});
	EXPECT_NE(v.exit_code(), 0);
}

// A key file that cannot sign: a clear message, status 1, nothing written.
TEST_F(SignedTest, KeyFilesThatCannotSignAreRefused)
{
	Keygen("k");
	WriteFile(tmp() + "/pw", "right\n");
	Keygen("unused");
	RunResult made = Pack({"--keygen", "enc"}, {"QN_PACK_PASSWORD_FILE=" + tmp() + "/pw"});
	ASSERT_EQ(made.exit_code(), 0) << made.err;
	WriteFile(tmp() + "/wrong", "wrong\n");
	WriteFile(tmp() + "/empty.key", "");
	WriteFile(tmp() + "/huge.key", std::string(5000, 'A'));
	WriteFile(tmp() + "/garbage.key", "untrusted comment: x\nnot a key\n");
	std::string damaged = ReadFile(tmp() + "/k.key");
	damaged[damaged.size() - 10] = damaged[damaged.size() - 10] == 'A' ? 'B' : 'A';
	WriteFile(tmp() + "/damaged.key", damaged);
	ASSERT_EQ(mkdir((tmp() + "/dir.key").c_str(), 0755), 0);
	ASSERT_EQ(mkfifo((tmp() + "/fifo.key").c_str(), 0644), 0);
	struct Row {
		std::string key, why;
		std::vector<std::string> env;
	} rows[] = {
		{"empty.key", "it is empty", {}},
		{"huge.key", "it is 5000 bytes, more than such a file holds (4096)", {}},
		{"garbage.key", "it is no base64 line of a key", {}},
		{"damaged.key", "it is damaged (its checksum does not match)", {}},
		{"dir.key", "it is a directory", {}},
		{"fifo.key", "it is not a regular file", {}},
		{"missing.key", "No such file or directory", {}},
		{"k.pub", "it is a public key, not a secret key", {}},
		{"enc.key", "the password is wrong (the key's checksum does not match)", {"QN_PACK_PASSWORD_FILE=" + tmp() + "/wrong"}},
		{"enc.key",
		 "the secret key enc.key needs a password and there is no terminal to ask it on: set QN_PACK_PASSWORD_FILE to a "
		 "file that holds it",
		 {}},
		{"enc.key", "cannot read the password in " + tmp() + "/dir.key (QN_PACK_PASSWORD_FILE): it is a directory",
		 {"QN_PACK_PASSWORD_FILE=" + tmp() + "/dir.key"}},
	};
	const std::vector<std::string> mine = {"k.key", "k.pub", "unused.key", "unused.pub", "enc.key", "enc.pub",
	                                       "empty-password", "pw", "wrong", "empty.key", "huge.key", "garbage.key",
	                                       "damaged.key", "dir.key", "fifo.key", "t", "links", "bin"};
	for (const Row &r : rows) {
		SCOPED_TRACE(r.key);
		RunResult res = Pack({"--sign", r.key, kTree, tmp() + "/out"}, r.env);
		EXPECT_EQ(res.exit_code(), 1);
		const std::string line = Contains(r.why, "needs a password") || Contains(r.why, "QN_PACK_PASSWORD_FILE)")
		                             ? "qn-pack: " + r.why + "; no installer written\n"
		                             : "qn-pack: cannot use the secret key " + r.key + ": " + r.why + "; no installer written\n";
		EXPECT_EQ(res.err, line);
		EXPECT_EQ(Leftovers(mine), std::vector<std::string>{});
		EXPECT_TRUE(IsEmptyDir(T));
	}
	// The right password signs.
	Signed("enc-signed", "enc.key", {"QN_PACK_PASSWORD_FILE=" + tmp() + "/pw"});
}

namespace {

// The trusted keys of a test: a file of public keys.
std::string KeysFile(const std::string &dir, const std::string &name, const std::string &text)
{
	WriteFile(dir + "/" + name, text);
	return dir + "/" + name;
}

}  // namespace

class TrustTest : public SignedTest {
protected:
	void SetUp() override
	{
		SignedTest::SetUp();
		Keygen("k");
		Keygen("o");
		pub_k = ReadFile(tmp() + "/k.pub");
		pub_o = ReadFile(tmp() + "/o.pub");
		minisign::PublicKey key;
		ASSERT_EQ(minisign::read_public_key_file(pub_k, &key), nullptr);
		id_k = minisign::key_id_text(key.id);
		line_k = minisign::public_key_line(key);
		ASSERT_EQ(minisign::read_public_key_file(pub_o, &key), nullptr);
		id_o = minisign::key_id_text(key.id);
		line_o = minisign::public_key_line(key);
	}
	// The installer inst with args, from the test's directory: no qn on the
	// PATH unless path says, no links outside the test.
	RunResult Installer(const std::string &inst, const std::vector<std::string> &args,
	                    const std::vector<std::string> &extra = {}, const std::string &path = "")
	{
		std::vector<std::string> argv = {inst};
		argv.insert(argv.end(), args.begin(), args.end());
		std::vector<std::string> env = Env({"QN_NOLINKS=1", "PATH=" + (path.empty() ? bin : path)});
		env.insert(env.end(), extra.begin(), extra.end());
		return qntest::Run(argv, "", env, tmp());
	}
	// The same under strace: the programs it executed (the installer's own
	// execve first) in *programs. False when strace is not there.
	bool Traced(const std::string &inst, const std::vector<std::string> &args, const std::vector<std::string> &extra,
	            RunResult *r, std::vector<std::string> *programs)
	{
		if (access("/usr/bin/strace", X_OK) != 0) return false;
		const std::string trace = tmp() + "/trace";
		std::vector<std::string> argv = {"/usr/bin/strace", "-f", "-qq", "-e", "trace=execve", "-o", trace, inst};
		argv.insert(argv.end(), args.begin(), args.end());
		std::vector<std::string> env = Env({"QN_NOLINKS=1", "PATH=" + bin});
		env.insert(env.end(), extra.begin(), extra.end());
		// LeakSanitizer cannot run under ptrace: a sanitizer build's
		// installer would add its complaint to what it says.
		const char *asan = getenv("ASAN_OPTIONS");
		env.push_back(std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") + "detect_leaks=0");
		*r = qntest::Run(argv, "", env, tmp());
		programs->clear();
		const std::string text = ReadFile(trace);
		for (size_t at = text.find("execve(\""); at != std::string::npos; at = text.find("execve(\"", at + 1)) {
			const size_t from = at + 8;
			programs->push_back(text.substr(from, text.find('"', from) - from));
		}
		unlink(trace.c_str());
		return true;
	}
	std::string pub_k, pub_o, id_k, id_o, line_k, line_o;
};

// Without trusted keys nothing changes for an unsigned installer; a signed
// one says by which key, unchecked, and the installation records it.
TEST_F(TrustTest, WithoutTrustedKeysNothingIsCheckedAndTheSignerIsRecorded)
{
	struct stat sb;
	if (lstat(minisign::kSystemTrustedKeys, &sb) == 0)
		GTEST_SKIP() << "this machine has " << minisign::kSystemTrustedKeys << ", which every installer heeds";
	const std::string plain = Signed("plain", ""), inst = Signed("signed", "k.key");
	RunResult r = Installer(plain, {"--info"});
	EXPECT_EQ(r.exit_code(), 0) << r.err;
	EXPECT_FALSE(Contains(r.out, "Signature")) << r.out;
	EXPECT_EQ(r.err, "");
	r = Installer(inst, {"--info"});
	EXPECT_EQ(r.exit_code(), 0) << r.err;
	EXPECT_TRUE(Contains(r.out, "\nSignature:        signed by key " + id_k + ", not checked: no trusted key\n")) << r.out;
	r = Installer(plain, {tmp() + "/plain-dest"});
	ASSERT_EQ(r.exit_code(), 0) << r.err;
	EXPECT_FALSE(Contains(ReadFile(tmp() + "/plain-dest/.qn-installation"), "\nsigner "));
	r = qntest::Run({tmp() + "/plain-dest/qn", "verify", tmp() + "/plain-dest"});
	EXPECT_EQ(r.exit_code(), 0) << r.err;
	EXPECT_FALSE(Contains(r.out, "signed by")) << r.out;
	// An inherited _QN_SIGNER is no signer.
	r = Installer(plain, {tmp() + "/inherited"}, {"_QN_SIGNER=" + line_k});
	ASSERT_EQ(r.exit_code(), 0) << r.err;
	EXPECT_FALSE(Contains(ReadFile(tmp() + "/inherited/.qn-installation"), "\nsigner "));
	r = Installer(inst, {tmp() + "/dest"});
	ASSERT_EQ(r.exit_code(), 0) << r.err;
	EXPECT_TRUE(Contains(ReadFile(tmp() + "/dest/.qn-installation"), "\nversion 1.0 (stand-in)\nsigner " + line_k + "\n"));
	r = qntest::Run({tmp() + "/dest/qn", "verify", tmp() + "/dest"});
	EXPECT_EQ(r.exit_code(), 0) << r.err;
	EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1), "It was installed from an installer signed by key " + id_k + "\n");
}

TEST_F(TrustTest, ATrustedKeyVouchesAndABadLineIsNamed)
{
	const std::string inst = Signed("signed", "k.key");
	const std::string keys = KeysFile(tmp(), "trusted", "# ours\n" + pub_o + "not a key\n" + pub_k);
	const std::string note = inst + ": QN_TRUSTED_KEYS (" + keys + ") line 4: it is no base64 line of a key; that line is left out\n";
	RunResult r = Installer(inst, {"--info"}, {"QN_TRUSTED_KEYS=" + keys});
	EXPECT_EQ(r.exit_code(), 0) << r.err;
	EXPECT_TRUE(Contains(r.out, "\nSignature:        good signature from trusted key " + id_k + "\n")) << r.out;
	EXPECT_EQ(r.err, note);
	r = Installer(inst, {"--check"}, {"QN_TRUSTED_KEYS=" + keys});
	EXPECT_EQ(r.exit_code(), 0) << r.err;
	EXPECT_TRUE(Contains(r.out, "\nIts signature is good: good signature from trusted key " + id_k + ".\n")) << r.out;
	r = Installer(inst, {tmp() + "/dest"}, {"QN_TRUSTED_KEYS=" + keys});
	ASSERT_EQ(r.exit_code(), 0) << r.err;
	EXPECT_EQ(r.err.substr(0, note.size()), note);
	EXPECT_TRUE(Contains(ReadFile(tmp() + "/dest/.qn-installation"), "\nsigner " + line_k + "\n"));
	EXPECT_TRUE(IsEmptyDir(T));
}

// With trusted keys named, an installer no trusted key vouches for is
// refused with one line, before anything is made in TMPDIR or run.
TEST_F(TrustTest, WhatNoTrustedKeyVouchesForIsRefusedBeforeAnythingRuns)
{
	const std::string plain = Signed("plain", ""), by_k = Signed("by-k", "k.key"), by_o = Signed("by-o", "o.key");
	const std::string whole = ReadFile(by_k);
	WriteFile(tmp() + "/cut", whole.substr(0, whole.size() - 5), 0755);
	WriteFile(tmp() + "/longer", whole + "more\n", 0755);
	// A letter of the signature itself changed, and the block's first
	// comment.
	std::string garbled = whole;
	char &c = garbled[whole.rfind("trusted comment: ") - 20];
	c = c == 'A' ? 'B' : 'A';
	WriteFile(tmp() + "/garbled", garbled, 0755);
	std::string nokey = whole;
	nokey[whole.rfind("quillon-installer signature 1\n") + 30] = 'U';
	WriteFile(tmp() + "/nokey", nokey, 0755);
	const std::string k = KeysFile(tmp(), "keys-k", pub_k), bad = KeysFile(tmp(), "keys-bad", "nothing\n");
	ASSERT_EQ(mkdir((tmp() + "/keys-dir").c_str(), 0755), 0);
	ASSERT_EQ(mkfifo((tmp() + "/keys-fifo").c_str(), 0644), 0);
	WriteFile(tmp() + "/keys-empty", "");
	auto in = [&](const std::string &f) { return "QN_TRUSTED_KEYS (" + f + ")"; };
	const std::string trusted_k = "trusted key " + id_k + ", in " + in(k);
	// With more than one trusted key, the refusal names them all as a list
	// the installer's key is not one of.
	Keygen("t");
	minisign::PublicKey third;
	ASSERT_EQ(minisign::read_public_key_file(ReadFile(tmp() + "/t.pub"), &third), nullptr);
	const std::string by_t = Signed("by-t", "t.key"), id_third = minisign::key_id_text(third.id);
	const std::string ko = KeysFile(tmp(), "keys-ko", pub_k + pub_o);
	const std::string one_of_ko = "one of the trusted keys " + id_k + " and " + id_o + ", in " + in(ko);
	struct Row {
		std::string inst, keys, err;
	} rows[] = {
		{plain, k, "this installer is not signed, and only installers signed by a " + trusted_k + " are run here; refusing to run it"},
		{by_o, k, "this installer is signed by key " + id_o + ", which is not a " + trusted_k + "; refusing to run it"},
		{plain, ko, "this installer is not signed, and only installers signed by " + one_of_ko + " are run here; refusing to run it"},
		{by_t, ko, "this installer is signed by key " + id_third + ", which is not " + one_of_ko + "; refusing to run it"},
		{tmp() + "/cut", k, "this installer's signature block is damaged (it is cut short); only installers signed by a " + trusted_k + " are run here; refusing to run it"},
		{tmp() + "/longer", k, "this installer's signature block is damaged (it goes on after its signature); only installers signed by a " + trusted_k + " are run here; refusing to run it"},
		{tmp() + "/garbled", k, "this installer does not match its signature by trusted key " + id_k + " (it does not match what it signs): it was changed after it was signed, or is damaged; refusing to run it (get a new copy from its publisher)"},
		{tmp() + "/nokey", k, "this installer's signature block is damaged (its public key: its first line is not an untrusted comment); only installers signed by a " + trusted_k + " are run here; refusing to run it"},
		{by_k, tmp() + "/missing", "cannot read the trusted keys in " + in(tmp() + "/missing") + ": No such file or directory; refusing to run this installer (mend the file, or name another in QN_TRUSTED_KEYS)"},
		{by_k, tmp() + "/keys-dir", "cannot read the trusted keys in " + in(tmp() + "/keys-dir") + ": it is a directory; refusing to run this installer (mend the file, or name another in QN_TRUSTED_KEYS)"},
		{by_k, tmp() + "/keys-fifo", "cannot read the trusted keys in " + in(tmp() + "/keys-fifo") + ": it is not a regular file; refusing to run this installer (mend the file, or name another in QN_TRUSTED_KEYS)"},
		{by_k, tmp() + "/keys-empty", "cannot read the trusted keys in " + in(tmp() + "/keys-empty") + ": it is empty; refusing to run this installer (mend the file, or name another in QN_TRUSTED_KEYS)"},
		{by_k, "", "cannot read the trusted keys in QN_TRUSTED_KEYS (): No such file or directory; refusing to run this installer (mend the file, or name another in QN_TRUSTED_KEYS)"},
		{by_k, bad, in(bad) + " line 1: it is no base64 line of a key; that line is left out\n" + by_k + ": " + in(bad) + " holds no public key, so no installer can be trusted; refusing to run this one"},
		{by_k, tmp() + "/k.key", in(tmp() + "/k.key") + " line 2: it is a secret key, not a public key; that line is left out\n" + by_k + ": " + in(tmp() + "/k.key") + " holds no public key, so no installer can be trusted; refusing to run this one"},
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.inst + " with " + row.keys + ": " + row.err);
		const std::string want = row.inst + ": " + row.err + "\n";
		RunResult r;
		std::vector<std::string> ran;
		if (Traced(row.inst, {tmp() + "/dest"}, {"QN_TRUSTED_KEYS=" + row.keys}, &r, &ran)) {
			EXPECT_EQ(ran, std::vector<std::string>{row.inst}) << "nothing but the installer ran";
		} else {
			r = Installer(row.inst, {tmp() + "/dest"}, {"QN_TRUSTED_KEYS=" + row.keys});
		}
		EXPECT_EQ(r.exit_code(), 1);
		EXPECT_EQ(r.err, want);
		EXPECT_TRUE(IsEmptyDir(T));
		EXPECT_TRUE(DoesNotExist(tmp() + "/dest"));
		// Every inspection option refuses alike.
		for (const char *opt : {"--info", "--check", "--list", "--version"}) {
			SCOPED_TRACE(opt);
			r = Installer(row.inst, {opt}, {"QN_TRUSTED_KEYS=" + row.keys});
			EXPECT_EQ(r.exit_code(), 1);
			EXPECT_EQ(r.err, want);
			EXPECT_EQ(r.out, "");
		}
		r = Installer(row.inst, {"--extract", tmp() + "/x"}, {"QN_TRUSTED_KEYS=" + row.keys});
		EXPECT_EQ(r.exit_code(), 1);
		EXPECT_EQ(r.err, want);
		EXPECT_TRUE(DoesNotExist(tmp() + "/x"));
	}
}

// An installation records the key its installer was signed with, and an
// upgrade over it comes from that key alone, or from one the admin trusts.
TEST_F(TrustTest, AnUpgradeComesFromTheSamePublisherOrATrustedKey)
{
	const std::string plain = Signed("plain", ""), by_k = Signed("by-k", "k.key"), by_o = Signed("by-o", "o.key");
	const std::string dest = tmp() + "/dest", path = dest + ":" + bin;
	RunResult r = Installer(by_k, {dest});
	ASSERT_EQ(r.exit_code(), 0) << r.err;
	const std::string record = ReadFile(dest + "/.qn-installation");
	const std::string was = dest + " was installed from an installer signed by key " + id_k;
	struct Row {
		std::string inst, err;
	} refused[] = {
		{plain, was + ", and this installer is not signed; refusing the upgrade (get one signed by key " + id_k + " from its publisher)"},
		{by_o, was + ", and this one is signed by key " + id_o + "; refusing the upgrade. If the publisher has changed keys and you trust key " + id_o + ", add its public key to QN_TRUSTED_KEYS (or /etc/quillon/trusted-keys) and run the upgrade again"},
	};
	for (const Row &row : refused) {
		SCOPED_TRACE(row.inst);
		r = Installer(row.inst, {"-u"}, {}, path);
		EXPECT_EQ(r.exit_code(), 1);
		EXPECT_EQ(r.err, row.inst + ": " + row.err + "\n");
		EXPECT_TRUE(IsEmptyDir(T));
		EXPECT_TRUE(FileHasContents(dest + "/.qn-installation", record));
	}
	// The same key upgrades.
	r = Installer(by_k, {"-u"}, {}, path);
	ASSERT_EQ(r.exit_code(), 0) << r.err;
	// qn install -u by other means: a tree from no signed installer, or
	// from another key's, is refused the same way.
	r = Installer(plain, {"--extract", tmp() + "/x"});
	ASSERT_EQ(r.exit_code(), 0) << r.err;
	const std::string qn = tmp() + "/x/quillon/qn";
	r = qntest::Run({qn, "install", "-u", dest}, "", Env({"QN_NOLINKS=1"}), tmp());
	EXPECT_EQ(r.exit_code(), 1);
	EXPECT_TRUE(Contains(r.err, "qn: " + was + ", and this tree comes from no signed installer; refusing the upgrade")) << r.err;
	r = qntest::Run({qn, "install", "-u", dest}, "", Env({"QN_NOLINKS=1", "_QN_SIGNER=" + line_o}), tmp());
	EXPECT_EQ(r.exit_code(), 1);
	EXPECT_TRUE(Contains(r.err, "this tree comes from one signed by key " + id_o)) << r.err;
	// The admin lists the new key: a change of keys; from then on the
	// installation is pinned to it.
	const std::string keys = KeysFile(tmp(), "trusted", pub_o);
	r = Installer(by_o, {"-u"}, {"QN_TRUSTED_KEYS=" + keys}, path);
	ASSERT_EQ(r.exit_code(), 0) << r.err;
	EXPECT_TRUE(Contains(ReadFile(dest + "/.qn-installation"), "\nsigner " + line_o + "\n"));
	r = Installer(by_o, {"-u"}, {}, path);
	EXPECT_EQ(r.exit_code(), 0) << r.err;
	r = Installer(by_k, {"-u"}, {}, path);
	EXPECT_EQ(r.exit_code(), 1);
	r = qntest::Run({qn, "install", "-u", dest}, "", Env({"QN_NOLINKS=1", "_QN_SIGNER=" + line_o}), tmp());
	EXPECT_EQ(r.exit_code(), 0) << r.err;
}

namespace {

// Key o's public key under key k's id: a key id is the publisher's choice,
// not drawn from the key, so another publisher's key (or an attacker's)
// may carry it.
std::string Impostor(const std::string &pub_k, const std::string &pub_o)
{
	minisign::PublicKey k, o;
	EXPECT_EQ(minisign::read_public_key_file(pub_k, &k), nullptr);
	EXPECT_EQ(minisign::read_public_key_file(pub_o, &o), nullptr);
	memcpy(o.id, k.id, sizeof o.id);
	return minisign::public_key_line(o);
}

}  // namespace

// Trusted-keys files as admins write them: CRLF line ends, comments, a key
// twice, and two keys of one id (the signer's listed after the other), each
// of which is tried.
TEST_F(TrustTest, TrustedKeysAsAdminsWriteThemVouch)
{
	const std::string inst = Signed("signed", "k.key"), other = Impostor(pub_k, pub_o);
	std::string crlf;
	for (const std::string &l : {std::string("# our publishers"), std::string(""), std::string("untrusted comment: x"),
	                             other, pub_k.substr(0, pub_k.find('\n')), line_k, line_k})
		crlf += l + "\r\n";
	struct Row {
		std::string name, text;
	} rows[] = {
		{"crlf", crlf},
		{"same-id-signer-last", other + "\n" + pub_k},
		{"same-id-signer-first", pub_k + other + "\n"},
		{"twice", pub_k + pub_k},
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		const std::string keys = KeysFile(tmp(), row.name, row.text);
		RunResult r = Installer(inst, {"--check"}, {"QN_TRUSTED_KEYS=" + keys});
		EXPECT_EQ(r.exit_code(), 0) << r.err;
		EXPECT_TRUE(Contains(r.out, "\nIts signature is good: good signature from trusted key " + id_k + ".\n")) << r.out;
		EXPECT_EQ(r.err, "");
	}
	// The other key of that id vouches for nothing of k's.
	const std::string keys = KeysFile(tmp(), "impostor", other + "\n");
	RunResult r = Installer(inst, {"--check"}, {"QN_TRUSTED_KEYS=" + keys});
	EXPECT_EQ(r.exit_code(), 1);
	EXPECT_TRUE(Contains(r.err, "does not match its signature by trusted key " + id_k + " (it does not match what it "
	                                                                                   "signs)"))
		<< r.err;
}

// The block's public key is only a claim, outside what is signed: a
// genuine installer whose block names the pinned id with another key's
// bytes upgrades (the pinned key checks it), and the installation stays
// pinned to the key that checked, not to the one the block names.
TEST_F(TrustTest, AnUpgradeStaysPinnedToTheKeyThatChecked)
{
	struct stat sb;
	if (lstat(minisign::kSystemTrustedKeys, &sb) == 0)
		GTEST_SKIP() << "this machine has " << minisign::kSystemTrustedKeys << ", which every installer heeds";
	const std::string by_k = Signed("by-k", "k.key");
	std::string bytes = ReadFile(by_k);
	const size_t at = bytes.rfind(line_k);
	ASSERT_NE(at, std::string::npos);
	const std::string other = Impostor(pub_k, pub_o);
	bytes.replace(at, line_k.size(), other);
	WriteFile(tmp() + "/claims-other", bytes, 0755);
	const std::string dest = tmp() + "/dest", path = dest + ":" + bin;
	RunResult r = Installer(by_k, {dest});
	ASSERT_EQ(r.exit_code(), 0) << r.err;
	r = Installer(tmp() + "/claims-other", {"-u"}, {}, path);
	EXPECT_EQ(r.exit_code(), 0) << r.err;
	EXPECT_TRUE(Contains(ReadFile(dest + "/.qn-installation"), "\nsigner " + line_k + "\n"));
	EXPECT_FALSE(Contains(ReadFile(dest + "/.qn-installation"), other));
	EXPECT_TRUE(IsEmptyDir(T));
}
