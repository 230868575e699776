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
