// Process-level tests of the reader side of lode (lode -i, lode -p) with
// hand-made streams: the format, the markers, truncation, existing files,
// the options, usage errors and hostile archives.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <signal.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "lode_archive.h"
#include "test_util.h"
#include "usage.h"

using namespace lodetest;
using namespace qntest;

namespace {

// The lode under test: the build's, or the one QN_TEST_LODE names (the
// AArch64 kit's, which tests/lode/CMakeLists.txt runs the hostile-archive
// table and the truncation cases with, under emulation).
const char *LodeBin()
{
	const char *other = getenv("QN_TEST_LODE");
	return other && *other ? other : LODE_BIN;
}

// Why the lode of QN_TEST_LODE cannot be run here, or "" when it can (or
// none is named): it is asked to check an empty archive once.
std::string OtherLodeFault()
{
	static const std::string fault = [] {
		if (!strcmp(LodeBin(), LODE_BIN)) return std::string();
		RunResult r = qntest::Run({LodeBin(), "-pqm"}, lodetest::Mstream(""));
		if (r.exit_code() == 0) return std::string();
		return std::string(LodeBin()) + " does not run here (an emulator registered with binfmt_misc, qemu-user-static, " +
		       "runs another architecture's programs): status " + std::to_string(r.exit_code()) + ": " + r.err;
	}();
	return fault;
}

// Every test runs lode in w/ of its own directory. A stand-in qn in bin/,
// the only directory on lode's PATH, records that the usage text was asked
// for, so that no real qn is ever run.
class LodeTest : public TempDirTest {
protected:
	void SetUp() override
	{
		TempDirTest::SetUp();
		if (!OtherLodeFault().empty()) GTEST_SKIP() << OtherLodeFault();
		WriteFile("bin/qn", "#!/bin/sh\necho \"$@\" >> " + tmp() + "/qn-called\n", 0755);
		mkdir("w", 0755);
		mkdir("out", 0755);  // outside w: nothing may ever land here
	}

	RunResult Lode(const std::vector<std::string> &args, const std::string &input,
	               std::vector<std::string> env = {})
	{
		std::vector<std::string> argv{LodeBin()};
		argv.insert(argv.end(), args.begin(), args.end());
		env.insert(env.begin(), {"PATH=" + tmp() + "/bin", "-QN_NO_LODE_PREFIX", "-_QN_VIA_REMOTE",
		                         "-_QN_ALLOW_BAD_CRC"});
		if (!threads_.empty()) env.insert(env.begin(), "LODE_THREADS=" + threads_);
		return qntest::Run(argv, input, env, tmp() + "/w", prep_);
	}

	std::string threads_;             // LODE_THREADS for Lode(); empty: lode's own choice
	std::function<void()> prep_;      // run in lode's process before it starts

	bool QnCalled() { return ReadFile(tmp() + "/qn-called") == "help -s lode\n"; }
	bool OutIsEmpty() { return rmdir("out") == 0 && mkdir("out", 0755) == 0; }
};

// ----------------------------------------------------------------- format

TEST_F(LodeTest, OneFileEntryByteForByte)
{
	std::string entry = "0003a/b0000000003abc0038404390644";
	ASSERT_EQ(File("a/b", "abc"), entry) << "the builder writes exactly these bytes";
	RunResult r = Lode({"-im"}, kM + entry + kEnd);
	EXPECT_EQ(r.exit_code(), 0) << r.err;
	EXPECT_EQ(r.err, "a/b\n");
	EXPECT_TRUE(FileHasContents("w/a/b", "abc"));
	EXPECT_TRUE(HasMode("w/a/b", 0644));
}

TEST_F(LodeTest, AdlerStartedFromOneIsAMismatch)
{
	std::string bad = kM + Head("a/b") + "0000000003abc0038600999644" + kEnd;
	RunResult r = Lode({"-im"}, bad);
	EXPECT_EQ(r.exit_code(), 1);
	EXPECT_EQ(r.err, "Checksum mismatch 38404390:38600999 for a/b\n");
	EXPECT_TRUE(DoesNotExist("w/a/b")) << "the new file is removed";

	RunResult allowed = Lode({"-iqm"}, bad, {"_QN_ALLOW_BAD_CRC="});
	EXPECT_EQ(allowed.exit_code(), 0);
	EXPECT_EQ(allowed.err, "") << "an allowed mismatch passes without a word";
	EXPECT_TRUE(FileHasContents("w/a/b", "abc"));
}

TEST_F(LodeTest, BadCrcAllowanceDoesNotHelpLinks)
{
	std::string s = Slnk("s", "t");
	s.replace(s.size() - 13, 10, "0000000001");
	RunResult r = Lode({"-iqm"}, Mstream(s), {"_QN_ALLOW_BAD_CRC=1"});
	EXPECT_EQ(r.exit_code(), 1);
	EXPECT_EQ(r.err, Fmt("Checksum mismatch %u:1 for s\n", Adler0("t")));
	EXPECT_TRUE(DoesNotExist("w/s")) << "the link is removed";
}

TEST_F(LodeTest, ModesAndKinds)
{
	std::string s = File("x/exe", "#!/bin/sh\n", 0755) + File("x/empty", "", 0600) +
	                Slnk("x/y/link", "../exe") + Hlnk("z/hard", "x/exe");
	RunResult r = Lode({"-iqm"}, Mstream(s));
	ASSERT_EQ(r.exit_code(), 0) << r.err;
	EXPECT_TRUE(HasMode("w/x/exe", 0755));
	EXPECT_TRUE(FileHasContents("w/x/empty", ""));
	EXPECT_TRUE(HasMode("w/x/empty", 0600));
	EXPECT_TRUE(IsSymlinkTo("w/x/y/link", "../exe")) << "missing parents made for links too";
	struct stat a, b;
	ASSERT_EQ(stat("w/x/exe", &a), 0);
	ASSERT_EQ(stat("w/z/hard", &b), 0);
	EXPECT_EQ(a.st_ino, b.st_ino) << "the hard link shares the file";
}

TEST_F(LodeTest, PlainVariantGivesReadOnlyFilesWhateverTheUmask)
{
	// The symbolic link still carries its mode field in the plain variant.
	std::string s = kP + File("f", "data", -1) + Slnk("s", "f") + Hlnk("h", "f", -1) + kEnd;
	mode_t old = umask(0077);
	RunResult r = Lode({"-iq"}, s);
	umask(old);
	ASSERT_EQ(r.exit_code(), 0) << r.err;
	EXPECT_TRUE(HasMode("w/f", 0444));
	EXPECT_TRUE(IsSymlinkTo("w/s", "f"));
	EXPECT_TRUE(FileHasContents("w/h", "data"));
}

TEST_F(LodeTest, ModeBitsAreMaskedAndUmaskIgnored)
{
	mode_t old = umask(0077);
	RunResult r = Lode({"-iqm"}, Mstream(File("a", "1", 0777) + File("b", "2", 0640)));
	umask(old);
	ASSERT_EQ(r.exit_code(), 0) << r.err;
	EXPECT_TRUE(HasMode("w/a", 0777));
	EXPECT_TRUE(HasMode("w/b", 0640));
}

TEST_F(LodeTest, EndsOfArchive)
{
	struct {
		std::string input;
		int status;
		std::string err;
	} rows[] = {
	    {std::string(kM) + kEnd, 0, ""},
	    {std::string(kM) + "0000", 0, ""},
	    {std::string(kM) + "abcd", 0, ""},  // no number: the end
	    {std::string(kM), 0, ""},           // ends right after the header
	    {std::string(kM) + File("f", "x"), 0, "f\n"},  // right after an entry
	    {"", 1, "../lode:521: read: unexpected end of archive\n"},
	    {std::string(kM, 4), 1, "../lode:521: read: unexpected end of archive\n"},
	    // The mismatch line stands alone; the hint follows on its own line.
	    {std::string(kP) + kEnd, 1,
	     "Version mismatch [LODE v 1.4]<>[LODE vm1.4]\n"
	     "lode: this archive carries no modes: drop -m\n"},
	    // The header's text ends at a NUL, as a C string would.
	    {std::string(kM, 4) + '\0' + std::string(kM + 5) + kEnd, 1, "Version mismatch [LODE]<>[LODE vm1.4]\nlode: not a lode archive\n"},
	    {std::string(10, '\0') + kEnd, 1, "Version mismatch []<>[LODE vm1.4]\nlode: not a lode archive\n"},
	    // A file that is no archive puts no control bytes on the terminal:
	    // they are octal escapes; printable bytes, a backslash too, stay.
	    {std::string("\177ELF\2\1\1\0\0\\", 10), 1,
	     "Version mismatch [\\177ELF\\002\\001\\001]<>[LODE vm1.4]\nlode: not a lode archive\n"},
	    {std::string("\033[2J\\ab\r\ncd", 10), 1,
	     "Version mismatch [\\033[2J\\ab\\015\\012c]<>[LODE vm1.4]\nlode: not a lode archive\n"},
	    {std::string(kM) + "  -2", 2, "Incomplete archive: lstat failed\n"},
	    {std::string(kM) + "  -3", 3, "Incomplete archive: readlink failed\n"},
	    {std::string(kM) + "  -4", 4, "Incomplete archive: open failed\n"},
	    {std::string(kM) + "  -5", 5, "Incomplete archive: file changed size\n"},
	    {std::string(kM) + "  -6", 6, "Incomplete archive: VAULT lookup failed\n"},
	    {std::string(kM) + "  -9", 9, "Incomplete archive: unknown error 9\n"},
	    {std::string(kM) + "  -1", 1, "Incomplete archive: unknown error 1\n"},
	    {std::string(kM) + "-255", 255, "Incomplete archive: unknown error 255\n"},
	    // No exit status carries a code above 255 (256 would read as 0):
	    // those end with 1, after the same report.
	    {std::string(kM) + "-256", 1, "Incomplete archive: unknown error 256\n"},
	    {std::string(kM) + "-300", 1, "Incomplete archive: unknown error 300\n"},
	    {std::string(kM) + "-512", 1, "Incomplete archive: unknown error 512\n"},
	    {std::string(kM) + "-999", 1, "Incomplete archive: unknown error 999\n"},
	    {std::string(kM) + "1024", 1, "Bad length in lode\n"},
	    // Sizes beyond 32 bits are refused, never wrapped.
	    {std::string(kM) + Head("big") + "4294967299abc0038404390644", 1, "Bad size in lode for big\n"},
	    {std::string(kM) + Head("big") + "4294967296" + kEnd, 1, "Bad size in lode for big\n"},
	    {std::string(kM) + Head("big") + "9999999999" + kEnd, 1, "Bad size in lode for big\n"},
	    // A negative size fits no 32 bits either (a scan would wrap "-1" to
	    // 4294967295); minus zero is zero.
	    {std::string(kM) + Head("neg") + "-000000001" + kEnd, 1, "Bad size in lode for neg\n"},
	    {std::string(kM) + Head("neg") + "        -3abc" + kEnd, 1, "Bad size in lode for neg\n"},
	    {std::string(kM) + Head("z") + "-000000000" + "0000000000644", 0, "z\n"},
	    // A checksum field beyond 32 bits matches no checksum, not even an
	    // empty body's 0.
	    {std::string(kM) + Head("e") + "0000000000" + "4294967296644", 1, "Checksum mismatch 0:4294967295 for e\n"},
	    {std::string(kM) + Head("e") + "0000000000" + "-000000001644", 1, "Checksum mismatch 0:4294967295 for e\n"},
	    // The "%010u" scan of the kind field stops at the x: size 12.
	    {std::string(kM) + Head("f") + "12x4567890" + std::string(12, 'z') +
	         Fmt("%010u", Adler0(std::string(12, 'z'))) + "644",
	     0, "f\n"},
	};
	for (auto &row : rows) {
		SCOPED_TRACE(row.input);
		RunResult r = Lode({"-pm"}, row.input);
		EXPECT_EQ(r.exit_code(), row.status);
		EXPECT_EQ(r.err, row.err);
	}
}

TEST_F(LodeTest, CarriageReturnReportsAroundTheEnd)
{
	std::string s = File("f", "x") + Slnk("l", "f");
	RunResult end = Lode({"-imr"}, Mstream(s));
	EXPECT_EQ(end.exit_code(), 0);
	EXPECT_EQ(end.err, "l\r\n") << "files unreported, links end with \\r, the end adds \\n";
	RunResult err = Lode({"-pmr"}, kM + std::string("  -5"));
	EXPECT_EQ(err.exit_code(), 5);
	EXPECT_EQ(err.err, "\nIncomplete archive: file changed size\n\n");
	RunResult quiet = Lode({"-pmrq"}, kM + std::string("  -5"));
	EXPECT_EQ(quiet.err, "Incomplete archive: file changed size\n");
}

TEST_F(LodeTest, RestartMarkers)
{
	std::string s = std::string(kM) + File("a", "1") + "  -7" + kM + "-007" + kM + File("b", "2") + kEnd;
	RunResult r = Lode({"-iqm"}, s);
	EXPECT_EQ(r.exit_code(), 0) << r.err;
	EXPECT_TRUE(FileHasContents("w/a", "1"));
	EXPECT_TRUE(FileHasContents("w/b", "2")) << "entries after the last header";

	RunResult other = Lode({"-pqm"}, std::string(kM) + "  -7" + kP + kEnd);
	EXPECT_EQ(other.exit_code(), 1);
	EXPECT_EQ(other.err, "Version mismatch [LODE v 1.4]<>[LODE vm1.4]\nlode: this archive carries no modes: drop -m\n");
	RunResult plain = Lode({"-pq"}, std::string(kP) + "  -7" + kM + kEnd);
	EXPECT_EQ(plain.exit_code(), 1);
	EXPECT_EQ(plain.err, "Version mismatch [LODE vm1.4]<>[LODE v 1.4]\nlode: this archive carries modes: add -m\n");
	RunResult cut = Lode({"-pqm"}, std::string(kM) + "  -7LODE");
	EXPECT_EQ(cut.exit_code(), 1);
	EXPECT_EQ(cut.err, "../lode:521: read: unexpected end of archive\n");
}

TEST_F(LodeTest, LongestPath)
{
	std::string comp(200, 'c');
	std::string p1023 = comp + "/" + comp + "/" + comp + "/" + comp + "/" + comp + "/" + std::string(18, 'e');
	ASSERT_EQ(p1023.size(), 1023u);
	RunResult r = Lode({"-iqm"}, Mstream(File(p1023, "x")));
	EXPECT_EQ(r.exit_code(), 0) << r.err;
	EXPECT_TRUE(FileHasContents("w/" + p1023, "x"));
}

// A stream cut inside any field fails with its report and leaves nothing
// of the entry behind.
TEST_F(LodeTest, TruncationInsideEveryField)
{
	struct Kind {
		std::string entry;
		const char *name;
		std::vector<std::pair<size_t, std::string>> fields;  // end offset of each field, report
	};
	std::string f = File("d/f", "0123456789");
	std::string s = Slnk("d/s", "target");
	std::string h = Hlnk("d/h", "first");
	// Field ends: length 4, path 7, kind 17, body, checksum, mode.
	std::vector<Kind> kinds = {
	    {f, "d/f",
	     {{4, "../lode:533: read: unexpected end of archive\n"},
	      {7, "../lode:577: read: unexpected end of archive\n"},
	      {17, "../lode:583: read: unexpected end of archive\n"},
	      {27, "Premature EOF on d/f\n"},
	      {37, "../lode:831: chksum read: unexpected end of archive\n"},
	      {40, "../lode:843: mode read: unexpected end of archive\n"}}},
	    {s, "d/s",
	     {{4, "../lode:533: read: unexpected end of archive\n"},
	      {7, "../lode:577: read: unexpected end of archive\n"},
	      {17, "../lode:583: read: unexpected end of archive\n"},
	      {23, ""},  // a short target read stops without a word
	      {33, "../lode:707: chksum read: unexpected end of archive\n"},
	      {36, "../lode:717: mode read: unexpected end of archive\n"}}},
	    {h, "d/h",
	     {{4, "../lode:533: read: unexpected end of archive\n"},
	      {7, "../lode:577: read: unexpected end of archive\n"},
	      {17, "../lode:583: read: unexpected end of archive\n"},
	      {22, ""},
	      {32, "../lode:761: chksum read: unexpected end of archive\n"},
	      {35, "../lode:772: mode read: unexpected end of archive\n"}}},
	};
	WriteFile("w/first", "hard");
	for (const char *threads : {"1", "4"}) {
	threads_ = threads;
	for (auto &k : kinds) {
		ASSERT_EQ(k.fields.back().first, k.entry.size());
		size_t start = 0;
		for (auto &[end, report] : k.fields) {
			for (size_t cut = start == 0 ? 1 : start; cut < end; cut++) {
				SCOPED_TRACE(std::string(k.name) + " cut after " + std::to_string(cut) + " bytes, LODE_THREADS=" + threads);
				RunResult r = Lode({"-iqm"}, kM + k.entry.substr(0, cut));
				EXPECT_EQ(r.exit_code(), 1);
				EXPECT_EQ(r.err, report);
				EXPECT_TRUE(DoesNotExist(std::string("w/") + k.name)) << "no partial entry is left";
			}
			start = end;
		}
	}
	}
}

// ---------------------------------------------------------- existing files

// Runs lode as nobody when the tests run as root: an unreadable file is
// then unreadable for it too.
void DropToNobody()
{
	if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) _exit(125);
}

TEST_F(LodeTest, ExistingFiles)
{
	ASSERT_EQ(chmod(tmp().c_str(), 0755), 0);  // for the row run as nobody
	struct {
		const char *name;
		std::string have;
		std::string entry;
		const char *flags;
		int status;
		std::string err;
		mode_t mode = 0600;  // of the existing file
	} rows[] = {
	    {"match", "abc", File("f", "abc"), "-im", 0, "f existed but contents match, skipped.\n"},
	    {"match quiet", "abc", File("f", "abc"), "-iqm", 0, ""},
	    {"same size, other bytes", "abd", File("f", "abc"), "-iqm", 1, "f already exists.\n"},
	    {"other size", "abcd", File("f", "abc"), "-iqm", 1, "../lode:802: f: File exists\n"},
	    {"bad checksum while compared", "abc",
	     File("f", "abc").replace(Head("f").size() + 13, 10, "0000000001"), "-iqm", 1,
	     Fmt("Checksum mismatch %u:1 for f\n", Adler0("abc"))},
	    // Same size, but lode may not read it for the comparison: the
	    // comparison's own report, then the refusal.
	    {"same size, unreadable", "abc", File("f", "abc"), "-iqm", 1,
	     "utils/mmap:35: f: Permission denied\nf already exists.\n", 0},
	};
	for (const char *threads : {"1", "4"})
	for (auto &row : rows) {
		SCOPED_TRACE(std::string(row.name) + ", LODE_THREADS=" + threads);
		threads_ = threads;
		WriteFile("w/f", row.have, row.mode);
		prep_ = row.mode == 0 ? DropToNobody : nullptr;
		RunResult r = Lode({row.flags}, Mstream(row.entry));
		prep_ = nullptr;
		EXPECT_EQ(r.exit_code(), row.status);
		EXPECT_EQ(r.err, row.err);
		EXPECT_TRUE(HasMode("w/f", row.mode)) << "the existing file's mode is untouched";
		chmod("w/f", 0600);
		EXPECT_TRUE(FileHasContents("w/f", row.have)) << "and so is its content";
		unlink("w/f");
	}
}

TEST_F(LodeTest, ExistingNameOfOtherKindIsNeverCompared)
{
	ASSERT_EQ(symlink("../out/e", "w/e"), 0);  // dangling, leads outside
	ASSERT_EQ(mkdir("w/dir", 0755), 0);
	RunResult r = Lode({"-iqm"}, Mstream(File("e", "")));
	EXPECT_EQ(r.exit_code(), 1);
	EXPECT_EQ(r.err, "../lode:951: e: File exists\n../lode:802: e: File exists\n");
	EXPECT_TRUE(DoesNotExist("out/e")) << "never created through the link";
	RunResult d = Lode({"-iqm"}, Mstream(File("dir", "")));
	EXPECT_EQ(d.exit_code(), 1);
	EXPECT_EQ(d.err, "../lode:802: dir: File exists\n");
}

TEST_F(LodeTest, LinksOverTakenNames)
{
	WriteFile("w/s", "old");
	WriteFile("w/h", "old");
	WriteFile("w/t", "target");
	RunResult s = Lode({"-iqm"}, Mstream(Slnk("s", "t")));
	EXPECT_EQ(s.exit_code(), 1);
	EXPECT_EQ(s.err, "../lode:701: s: File exists\n");
	EXPECT_TRUE(FileHasContents("w/s", "old"));
	RunResult h = Lode({"-iqm"}, Mstream(Hlnk("h", "t")));
	EXPECT_EQ(h.exit_code(), 1);
	EXPECT_EQ(h.err, "../lode:755: h: File exists\n");

	RunResult f = Lode({"-iqmf"}, Mstream(Slnk("s", "t") + Hlnk("h", "t")));
	EXPECT_EQ(f.exit_code(), 0) << f.err;
	EXPECT_TRUE(IsSymlinkTo("w/s", "t")) << "-f removes the old name first";
	EXPECT_TRUE(FileHasContents("w/h", "target"));
	EXPECT_TRUE(FileHasContents("w/t", "target"));
}

TEST_F(LodeTest, HardLinkTargetMustExistExceptInListMode)
{
	std::string s = Mstream(Hlnk("h", "missing"));
	RunResult i = Lode({"-iqm"}, s);
	EXPECT_EQ(i.exit_code(), 1);
	EXPECT_EQ(i.err, "../lode:755: h: No such file or directory\n");
	EXPECT_TRUE(DoesNotExist("w/h"));
	RunResult p = Lode({"-pm"}, s);
	EXPECT_EQ(p.exit_code(), 0);
	EXPECT_EQ(p.err, "h\n");
}

TEST_F(LodeTest, LinkLengths)
{
	const std::string kSlnk = lodefmt::kSymlinkTag, kHlnk = lodefmt::kHardlinkTag;
	struct {
		std::string kind;
		std::string err;
	} rows[] = {
	    {kSlnk + "0000", "symlink with 0 length?\n"},
	    {kSlnk + "1024", "Bad link length 1024 for l\n"},
	    {kSlnk + "abcd", "symlink with 0 length?\n"},
	    {kHlnk + "0000", "Bad link length 0 for l\n"},
	    {kHlnk + "-001", "Bad link length -1 for l\n"},
	};
	for (auto &row : rows) {
		SCOPED_TRACE(row.kind);
		RunResult r = Lode({"-iqm"}, kM + Head("l") + row.kind + "xxxxxxxxxxxxxxxx");
		EXPECT_EQ(r.exit_code(), 1);
		EXPECT_EQ(r.err, row.err);
		EXPECT_TRUE(DoesNotExist("w/l"));
	}
	RunResult bad = Lode({"-iqm"}, kM + Head("f") + "zzzzzzzzzz");
	EXPECT_EQ(bad.exit_code(), 1) << "a size field without a number fails the entry";
	RunResult big = Lode({"-iqm"}, kM + Head("big") + "4294967299abc0038404390644" + kEnd);
	EXPECT_EQ(big.exit_code(), 1);
	EXPECT_TRUE(DoesNotExist("w/big")) << "a size beyond 32 bits creates nothing";
}

// ------------------------------------------------------------------ options

TEST_F(LodeTest, ReportsAndEcho)
{
	std::string s = Mstream(File("f", "x") + Slnk("l", "f") + Hlnk("h", "f"));
	struct {
		std::vector<std::string> args;
		std::vector<std::string> env;
		std::string err, out;
	} rows[] = {
	    {{"-im"}, {}, "f\nl\nh\n", ""},
	    {{"-imq"}, {}, "", ""},
	    {{"-imr"}, {}, "l\rh\r\n", ""},
	    {{"-imqe"}, {}, "", "l\nh\n"},
	    {{"-ime", "-Ppre/"}, {}, "pre/f\npre/l\npre/h\n", "l\nh\n"},
	    {{"-imPpre/"}, {"QN_NO_LODE_PREFIX="}, "f\nl\nh\n", ""},  // set but empty still clears
	    {{"-pm"}, {}, "f\nl\nh\n", ""},
	};
	for (auto &row : rows) {
		SCOPED_TRACE(row.args[0] + (row.args.size() > 1 ? " " + row.args[1] : ""));
		RemoveTree("w");
		mkdir("w", 0755);
		RunResult r = Lode(row.args, s, row.env);
		EXPECT_EQ(r.exit_code(), 0) << r.err;
		EXPECT_EQ(r.err, row.err);
		EXPECT_EQ(r.out, row.out);
	}
}

TEST_F(LodeTest, ListModeCreatesNothing)
{
	std::string s = Mstream(File("a/b/c", "x") + Slnk("a/l", "b") + Hlnk("a/h", "a/b/c"));
	RunResult r = Lode({"-pqm"}, s);
	EXPECT_EQ(r.exit_code(), 0) << r.err;
	EXPECT_TRUE(DoesNotExist("w/a"));
	RunResult bad = Lode({"-pqm"}, Mstream(File("x", "abc").replace(Head("x").size() + 13, 10, "0000000000")));
	EXPECT_EQ(bad.exit_code(), 1) << "list mode checks the checksum";
}

TEST_F(LodeTest, Remote)
{
	RunResult i = Lode({"-i"}, std::string(kP) + kEnd, {"_QN_VIA_REMOTE=1"});
	EXPECT_EQ(i.exit_code(), 1);
	EXPECT_EQ(i.err, "Remote is limited to keys.\n");
	EXPECT_FALSE(QnCalled()) << "no usage text";
	RunResult b = Lode({"-iB"}, kP + File("f", "x", -1) + kEnd, {"_QN_VIA_REMOTE="});
	EXPECT_EQ(b.exit_code(), 1);
	EXPECT_EQ(b.err, "Unsupported.\n");
	EXPECT_TRUE(DoesNotExist("w/f"));
	RunResult empty = Lode({"-iB"}, std::string(kP) + kEnd);
	EXPECT_EQ(empty.exit_code(), 0) << "-B on an empty archive";
}

// A usage error names what is wrong in one first line, then gives the usage
// text: qn's, or lode's own when "qn help -s lode" cannot run.
TEST_F(LodeTest, UsageErrors)
{
	struct {
		std::vector<std::string> args;
		std::string first;
	} rows[] = {
	    {{}, "lode: give one of -o, -i, -p\n"},
	    {{"-x"}, "lode: unknown option -x\n"},
	    {{"-i", "extra"}, "lode: unexpected argument extra\n"},
	    {{"-ip"}, "lode: give one of -o, -i, -p\n"},
	    {{"-ii"}, "lode: give one of -o, -i, -p\n"},
	    {{"-i", "-P"}, "lode: -P takes its text attached: -Pdir/\n"},
	    {{"-i", "-P", "dir"}, "lode: -P takes its text attached: -Pdir/\n"},
	    {{"-iafoo"}, "lode: -a is for the writer (-o) only\n"},
	    {{"-iK"}, "lode: -K is for the writer (-o) only\n"},
	    {{"-b"}, "lode: -b takes its text attached: -bTEXT\n"},
	    {{"-pAlist"}, "lode: -A is for the writer (-o) only\n"},
	    {{"-i", "-", "-"}, "lode: unexpected argument -\n"},
	    {{"--bogus"}, "lode: unknown option --bogus\n"},
	    {{"-i", "--help"}, "lode: unknown option --help\n"},
	};
	WriteFile("w/list", "name\n");
	for (auto &row : rows) {
		std::string trace;
		for (auto &a : row.args) trace += a + " ";
		SCOPED_TRACE(trace);
		unlink("qn-called");
		RunResult r = Lode(row.args, std::string(kP) + kEnd);
		EXPECT_EQ(r.exit_code(), 1);
		EXPECT_TRUE(QnCalled()) << "\"qn help -s lode\" was run";
		EXPECT_EQ(r.err, row.first);

		unlink("bin/qn");
		RunResult own = Lode(row.args, std::string(kP) + kEnd);
		WriteFile("bin/qn", "#!/bin/sh\necho \"$@\" >> " + tmp() + "/qn-called\n", 0755);
		EXPECT_EQ(own.exit_code(), 1);
		EXPECT_EQ(own.err.substr(0, row.first.size()), row.first);
		EXPECT_EQ(own.err.substr(row.first.size(), 12), "usage: lode ") << "lode's own usage text without qn";
	}
}

TEST_F(LodeTest, StandardInputSpellings)
{
	const std::vector<std::string> rows[] = {
	    {"-i", "-"}, {"-i", "--", "-"}, {"-ib1"}, {"-iHKl", "-"}};
	for (auto &args : rows) {
		SCOPED_TRACE(args[0]);
		unlink("qn-called");
		RunResult r = Lode(args, kP + File("f", "x", -1) + kEnd);
		if (args[0] == "-iHKl") {
			EXPECT_EQ(r.exit_code(), 1) << "-K needs output mode";
			continue;
		}
		EXPECT_EQ(r.exit_code(), 0) << r.err;
		EXPECT_FALSE(QnCalled());
		EXPECT_TRUE(FileHasContents("w/f", "x"));
		unlink("w/f");
	}
}

// ---------------------------------------------------- while an entry is made

// lode -i running on a pipe that the test fills piece by piece, so that the
// test can look at an entry while lode is making it. Its standard error goes
// to a file.
class FedLode {
public:
	FedLode(const std::vector<std::string> &args, const std::string &dir, const char *threads = "1")
	{
		errfile_ = dir + "/../fed-err";
		int in[2];
		if (pipe2(in, O_CLOEXEC) != 0) return;
		pid_ = fork();
		if (pid_ == 0) {
			int err = open(errfile_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
			dup2(in[0], 0);
			dup2(err, 2);
			unsetenv("_QN_VIA_REMOTE");
			unsetenv("QN_NO_LODE_PREFIX");
			unsetenv("_QN_ALLOW_BAD_CRC");
			setenv("LODE_THREADS", threads, 1);
			if (chdir(dir.c_str()) != 0) _exit(126);
			std::vector<char *> av{const_cast<char *>(LODE_BIN)};
			for (auto &a : args) av.push_back(const_cast<char *>(a.c_str()));
			av.push_back(nullptr);
			execv(av[0], av.data());
			_exit(127);
		}
		close(in[0]);
		in_ = in[1];
		signal(SIGPIPE, SIG_IGN);
	}
	~FedLode()
	{
		if (in_ >= 0) close(in_);
		if (pid_ > 0 && !waited_) {
			kill(pid_, SIGKILL);
			waitpid(pid_, nullptr, 0);
		}
	}
	bool Feed(const std::string &s) { return write(in_, s.data(), s.size()) == (ssize_t)s.size(); }
	// Waits (up to ten seconds) until path exists with at least size bytes.
	bool WaitFor(const std::string &path, off_t size = 0)
	{
		for (int i = 0; i < 10000; i++) {
			struct stat sb;
			if (lstat(path.c_str(), &sb) == 0 && sb.st_size >= size) return true;
			usleep(1000);
		}
		return false;
	}
	void Signal(int sig) { kill(pid_, sig); }
	// Ends the input and waits: the wait status.
	int Finish()
	{
		close(in_);
		in_ = -1;
		int status = -1;
		waitpid(pid_, &status, 0);
		waited_ = true;
		return status;
	}
	std::string Err() { return ReadFile(errfile_); }

private:
	pid_t pid_ = -1;
	int in_ = -1;
	bool waited_ = false;
	std::string errfile_;
};

int OpenForReading(const char *path)
{
	int fd = open(path, O_RDONLY | O_CLOEXEC);
	if (fd >= 0) close(fd);
	return fd >= 0 ? 0 : -1;
}

// Nobody but the owner can open a file while lode writes it, from its create
// to its last byte; its final mode comes after the data.
TEST_F(LodeTest, FilesAreOwnerOnlyWhileTheirDataStreamsIn)
{
	ASSERT_EQ(chmod(tmp().c_str(), 0755), 0);  // others may look into w/
	bool other_user = geteuid() == 0;
	if (other_user) {
		// The control: another user can open a 0644 file here.
		WriteFile("w/probe", "x", 0644);
		ChildResult probe = RunUnprivileged(OpenForReading, "w/probe");
		unlink("w/probe");
		if (!probe.ran || probe.ret != 0) other_user = false;
	}
	std::string data(1 << 20, 's');
	struct {
		const char *flags;
		bool modes;
		int mode;
		mode_t final_mode;
	} rows[] = {
	    {"-iqm", true, 0600, 0600},
	    {"-iqm", true, 0644, 0644},
	    {"-iqm", true, 0755, 0755},
	    {"-iq", false, -1, 0444},
	};
	mode_t old = umask(022);
	for (auto &row : rows) {
		SCOPED_TRACE(std::string(row.flags) + " mode " + std::to_string(row.mode));
		unlink("w/secret");
		std::string entry = File("secret", data, row.mode);
		size_t head = Head("secret").size() + 10;
		FedLode lode({row.flags}, tmp() + "/w");
		ASSERT_TRUE(lode.Feed(row.modes ? kM : kP));
		for (size_t upto : {head, head + data.size() / 2}) {
			SCOPED_TRACE("after " + std::to_string(upto) + " bytes of the entry");
			ASSERT_TRUE(lode.Feed(entry.substr(upto == head ? 0 : head, upto == head ? head : upto - head)));
			ASSERT_TRUE(lode.WaitFor("w/secret", (off_t)(upto - head)));
			struct stat sb;
			ASSERT_EQ(lstat("w/secret", &sb), 0);
			EXPECT_EQ(sb.st_mode & 077, 0u) << "group or others have bits: 0" << std::oct << (sb.st_mode & 0777);
			if (other_user) {
				ChildResult r = RunUnprivileged(OpenForReading, "w/secret");
				ASSERT_TRUE(r.ran);
				EXPECT_EQ(r.ret, -1) << "another user opened the file";
				EXPECT_EQ(r.err, EACCES);
			}
		}
		ASSERT_TRUE(lode.Feed(entry.substr(head + data.size() / 2) + kEnd));
		int status = lode.Finish();
		EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << lode.Err();
		EXPECT_TRUE(HasMode("w/secret", row.final_mode));
		EXPECT_TRUE(FileHasContents("w/secret", data));
	}
	umask(old);
	if (!other_user) GTEST_SKIP() << "the modes were checked, but opening as another user needs root";
}

// An interrupt removes the entry being made and ends lode with 128 + the
// signal's number; entries made before it stay.
TEST_F(LodeTest, InterruptRemovesTheEntryBeingMade)
{
	std::string data(1 << 20, 'd');
	struct {
		const char *name;
		std::string first_part;  // after a good entry "ok"
		const char *entry;
		off_t size;               // what the entry holds when lode is interrupted
	} kinds[] = {
	    {"file", Head("big") + Kind(lodefmt::Kind::kFile, data.size()) + data.substr(0, data.size() / 2), "w/big",
	     (off_t)data.size() / 2},
	    {"symbolic link", Head("s") + Kind(lodefmt::Kind::kSymlink, 1) + "t", "w/s", 0},
	    {"hard link", Head("h") + Kind(lodefmt::Kind::kHardlink, 2) + "ok", "w/h", 0},
	};
	// From a pipe, the workers get a file only once its data is in: files
	// are interrupted while the reading thread makes them, links with
	// workers too (the reading thread makes links).
	for (const char *threads : {"1", "4"})
	for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
		for (auto &k : kinds) {
			if (strcmp(threads, "1") != 0 && k.size > 0) continue;
			SCOPED_TRACE(std::string(k.name) + ", signal " + std::to_string(sig) + ", LODE_THREADS=" + threads);
			RemoveTree("w");
			mkdir("w", 0755);
			FedLode lode({"-iqm"}, tmp() + "/w", threads);
			ASSERT_TRUE(lode.Feed(kM + File("ok", "fine") + k.first_part));
			ASSERT_TRUE(lode.WaitFor(k.entry, k.size));
			lode.Signal(sig);
			int status = lode.Finish();
			ASSERT_TRUE(WIFEXITED(status)) << "killed by the signal instead of exiting";
			EXPECT_EQ(WEXITSTATUS(status), 128 + sig);
			EXPECT_TRUE(DoesNotExist(k.entry)) << "the entry being made is removed";
			EXPECT_TRUE(FileHasContents("w/ok", "fine")) << "completed entries stay";
		}
	}
	// An existing file that an entry is being compared with is never removed.
	RemoveTree("w");
	mkdir("w", 0755);
	WriteFile("w/big", data);
	FedLode lode({"-iqm"}, tmp() + "/w");
	ASSERT_TRUE(lode.Feed(kM + kinds[0].first_part));
	usleep(100000);
	lode.Signal(SIGTERM);
	int status = lode.Finish();
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGTERM);
	EXPECT_TRUE(FileHasContents("w/big", data));
}

// The manual page reads without a warning and has the usual sections.
TEST_F(LodeTest, ManualPage)
{
	if (access("/usr/bin/man", X_OK) != 0) GTEST_SKIP() << "no man here";
	RunResult r = qntest::Run({"/usr/bin/man", "--warnings", "-l", LODE_MAN}, "",
	                          {"MANWIDTH=80", "MANPAGER=cat", "PAGER=cat"});
	EXPECT_EQ(r.exit_code(), 0) << r.err;
	EXPECT_EQ(r.err, "");
	for (const char *section : {"\nNAME\n", "\nSYNOPSIS\n", "\nDESCRIPTION\n", "\nOPTIONS\n", "\nENVIRONMENT\n",
	                            "\nEXIT STATUS\n", "\nEXAMPLES\n"})
		EXPECT_NE(r.out.find(section), std::string::npos) << section;
}

// The usage text and the manual page say the same of each option that they
// once described apart: what each does, in the same words.
TEST_F(LodeTest, UsageTextAndManualPageAgree)
{
	std::string page = ReadFile(LODE_MAN);
	// The option's paragraph of the page, the font macros and escapes
	// dropped, joined into one line.
	auto paragraph = [&](const std::string &head) {
		size_t at = page.find(head + "\n");
		if (at == std::string::npos) return std::string();
		size_t end = page.find("\n.TP", at + head.size());
		std::string text;
		size_t pos = at + head.size() + 1;
		while (pos < end) {
			size_t nl = page.find('\n', pos);
			std::string line = page.substr(pos, nl - pos);
			pos = nl + 1;
			if (line.rfind(".B ", 0) == 0) line = line.substr(3);
			text += (text.empty() ? "" : " ") + line;
		}
		return text;
	};
	// The option's lines of the usage text, joined the same way.
	const std::string usage = kLodeUsage;
	auto described = [&](const std::string &opt) {
		size_t at = usage.find("\n  " + opt + " ");
		if (at == std::string::npos) return std::string();
		size_t end = usage.find("\n  -", at + 1);
		std::string text;
		for (char c : usage.substr(at, end - at))
			if (!((c == ' ' || c == '\n') && !text.empty() && text.back() == ' ')) text += c == '\n' ? ' ' : c;
		return text;
	};
	const struct {
		const char *opt, *head;
		std::vector<const char *> phrases;
	} rows[] = {
	    {"-r", ".B \\-r", {"carriage return", "regular files unreported", "one newline"}},
	    {"-B", ".B \\-B", {"hook that answers \"Unsupported.\"", "the refusal that", "_QN_VIA_REMOTE"}},
	    {"-K", ".B \\-K", {"(output only)", "the refusal that", "_QN_VIA_REMOTE"}},
	};
	for (auto &row : rows) {
		SCOPED_TRACE(row.opt);
		std::string said = described(row.opt), shown = paragraph(row.head);
		ASSERT_FALSE(said.empty());
		ASSERT_FALSE(shown.empty());
		for (const char *phrase : row.phrases) {
			EXPECT_NE(said.find(phrase), std::string::npos) << phrase << " in the usage text: " << said;
			EXPECT_NE(shown.find(phrase), std::string::npos) << phrase << " in lode.1: " << shown;
		}
	}
}

// ------------------------------------------------------------ hostile input

struct Hostile {
	const char *name;
	std::string entries;  // after a good first entry "ok"
	std::string err;
	const char *absent;   // relative to the test directory
};

std::vector<Hostile> HostileRows(const std::string &tmp)
{
	std::string abs = tmp + "/out/abs";
	return {
	    {"absolute", File(abs, "x"), "Refusing " + abs + ": path is absolute\n", "out/abs"},
	    {"dot-dot", File("a/../x", "x"), "Refusing a/../x: path has a .. component\n", "w/x"},
	    {"leading dot-dot", File("../out/x", "x"), "Refusing ../out/x: path has a .. component\n", "out/x"},
	    {"trailing dot-dot", Slnk("a/..", "x"), "Refusing a/..: path has a .. component\n", "w/a"},
	    {"NUL", File(std::string("a\0b", 3), "x"), "Refusing a: path holds a NUL byte\n", "w/a"},
	    {"no file name", File("a/", "x"), "Refusing a/: path names no file\n", "w/a"},
	    {"archived link", Slnk("l", "../out") + File("l/x", "x"),
	     "Refusing l/x: path passes through a symbolic link\n", "out/x"},
	    {"archived link, deeper", Slnk("d/l", tmp + "/out") + Slnk("d/l/s", "x"),
	     "Refusing d/l/s: path passes through a symbolic link\n", "out/s"},
	    {"link on disk", File("pre/x", "x"), "Refusing pre/x: path passes through a symbolic link\n", "out/x"},
	    {"link on disk, dotted", File("./pre//./x", "x"),
	     "Refusing ./pre//./x: path passes through a symbolic link\n", "out/x"},
	    {"hard link outside", Hlnk("h", "../out/secret"),
	     "Refusing h: hard-link target has a .. component\n", "w/h"},
	    {"hard link absolute", Hlnk("h", tmp + "/out/secret"),
	     "Refusing h: hard-link target is absolute\n", "w/h"},
	    {"hard link through archived link", Slnk("l", "../out") + Hlnk("h", "l/secret"),
	     "Refusing h: hard-link target passes through a symbolic link\n", "w/h"},
	    {"hard link through link on disk", Hlnk("h", "pre/secret"),
	     "Refusing h: hard-link target passes through a symbolic link\n", "w/h"},
	    // real/pre leads out too: found a level down, where several
	    // components are resolved at once.
	    {"link on disk, a level down", File("real/pre/x/y", "x"),
	     "Refusing real/pre/x/y: path passes through a symbolic link\n", "out/x"},
	    {"hard link through link on disk, a level down", Hlnk("h", "real/pre/secret"),
	     "Refusing h: hard-link target passes through a symbolic link\n", "w/h"},
	    // A directory that this run made, then a link in it, then an entry
	    // through the link.
	    {"archived link in a new directory", File("n/f", "x") + Slnk("n/l", "../../out") + File("n/l/x", "x"),
	     "Refusing n/l/x: path passes through a symbolic link\n", "out/x"},
	    // A second name for an archived link leads out just as well.
	    {"hard link to an archived link", Slnk("s", "../out") + Hlnk("h", "s") + File("h/x", "x"),
	     "Refusing h/x: path passes through a symbolic link\n", "out/x"},
	    // The refused entry makes no directories for its new name.
	    {"hard link into new directories through link on disk", Hlnk("new/dir/h", "pre/secret"),
	     "Refusing new/dir/h: hard-link target passes through a symbolic link\n", "w/new"},
	};
}

// The ways lode resolves and makes entries: openat2 or the walk of one
// component at a time (openat2 blocked), each sequentially and with workers.
struct Way {
	bool walk;
	int threads;
};

std::string WayName(const ::testing::TestParamInfo<Way> &p)
{
	return std::string(p.param.walk ? "Walk" : "Openat2") + "_" + std::to_string(p.param.threads) +
	       (p.param.threads == 1 ? "Worker" : "Workers");
}

const auto kWays = ::testing::Values(Way{false, 1}, Way{false, 4}, Way{true, 1}, Way{true, 4});

class WayTest : public LodeTest, public ::testing::WithParamInterface<Way> {
protected:
	void SetUp() override
	{
		LodeTest::SetUp();
		threads_ = std::to_string(GetParam().threads);
		if (GetParam().walk) prep_ = NoOpenat2;
	}
};

class HostileTest : public WayTest {};

TEST_P(HostileTest, RefusedWithNothingLeftAndEarlierEntriesKept)
{
	for (auto &row : HostileRows(tmp())) {
		SCOPED_TRACE(row.name);
		RemoveTree("w");
		mkdir("w", 0755);
		ASSERT_EQ(symlink("../out", "w/pre"), 0);
		ASSERT_EQ(mkdir("w/real", 0755), 0);
		ASSERT_EQ(symlink("../../out", "w/real/pre"), 0);
		WriteFile("out/secret", "secret");
		std::string s = Mstream(File("ok", "fine") + row.entries);
		RunResult r = Lode({"-iqm"}, s);
		EXPECT_EQ(r.exit_code(), 1);
		EXPECT_EQ(r.err, row.err);
		EXPECT_TRUE(DoesNotExist(row.absent));
		EXPECT_TRUE(FileHasContents("w/ok", "fine")) << "entries before the refused one stay";
		EXPECT_TRUE(FileHasContents("out/secret", "secret"));
		unlink("out/secret");
		EXPECT_TRUE(OutIsEmpty()) << "nothing was written outside";
	}
}

INSTANTIATE_TEST_SUITE_P(Resolution, HostileTest, kWays, WayName);

// Entries in any order of directories: back up, across, into a directory
// made earlier, through "." components, deeper than lode keeps descriptors
// for, and hard links to targets wherever they are.
class DirectoryOrderTest : public WayTest {};

TEST_P(DirectoryOrderTest, EveryEntryLandsWhereItsPathSays)
{
	std::string deep;
	for (int i = 0; i < 100; i++) deep += "d/";
	struct {
		std::string path, data;
	} files[] = {
	    {"a/b/c/f1", "1"}, {"x/y/f2", "2"}, {"a/b/f3", "3"},  {"./a//b/./c/f4", "4"},
	    {"a/b/c/d/f5", "5"}, {"a/f6", "6"},  {"m/p/f7", "7"},  {"m/q/f8", "8"},
	    {"m/p/f9", "9"},   {deep + "f10", "10"}, {"d/d/f11", "11"}, {"f12", "12"},
	};
	std::string s;
	for (auto &f : files) s += File(f.path, f.data);
	s += Hlnk("a/b/h1", "a/b/f3") + Hlnk("x/h2", "a/b/c/f1") + Hlnk("m/h3", "./" + deep + "f10") +
	     Slnk("a/s", "b") + File("a/s2/f13", "13");
	RunResult r = Lode({"-iqm"}, Mstream(s));
	ASSERT_EQ(r.exit_code(), 0) << r.err;
	for (auto &f : files) {
		SCOPED_TRACE(f.path);
		EXPECT_TRUE(FileHasContents("w/" + f.path, f.data));
	}
	EXPECT_TRUE(FileHasContents("w/a/s2/f13", "13"));
	struct {
		const char *link, *target;
	} links[] = {{"w/a/b/h1", "w/a/b/f3"}, {"w/x/h2", "w/a/b/c/f1"}, {"w/m/h3", nullptr}};
	for (auto &l : links) {
		SCOPED_TRACE(l.link);
		struct stat a, b;
		ASSERT_EQ(stat(l.link, &a), 0);
		ASSERT_EQ(stat(l.target ? l.target : ("w/" + deep + "f10").c_str(), &b), 0);
		EXPECT_EQ(a.st_ino, b.st_ino) << "the hard link shares its target";
	}
	EXPECT_TRUE(IsSymlinkTo("w/a/s", "b"));
}

INSTANTIATE_TEST_SUITE_P(Resolution, DirectoryOrderTest, kWays, WayName);

TEST_F(LodeTest, ListModeReportsTheSameRefusals)
{
	for (auto &row : HostileRows(tmp())) {
		if (strstr(row.name, "on disk")) continue;  // list mode sees only the archive
		SCOPED_TRACE(row.name);
		RunResult r = Lode({"-pqm"}, Mstream(File("ok", "fine") + row.entries));
		EXPECT_EQ(r.exit_code(), 1);
		EXPECT_EQ(r.err, row.err);
	}
	EXPECT_TRUE(DoesNotExist("w/ok"));
}

TEST_F(LodeTest, LinkTargetsAreDataAndNeverFollowed)
{
	std::string s = Slnk("up", "../../../etc/passwd") + Slnk("abs", "/etc/passwd") + Hlnk("same", "up");
	RunResult r = Lode({"-iqm"}, Mstream(s));
	EXPECT_EQ(r.exit_code(), 0) << r.err;
	EXPECT_TRUE(IsSymlinkTo("w/up", "../../../etc/passwd"));
	EXPECT_TRUE(IsSymlinkTo("w/abs", "/etc/passwd"));
	EXPECT_TRUE(IsSymlinkTo("w/same", "../../../etc/passwd")) << "a hard link to the link itself";
	RunResult nul = Lode({"-iqm"}, Mstream(Slnk("n", std::string("a\0b", 3))));
	EXPECT_EQ(nul.exit_code(), 1);
	EXPECT_EQ(nul.err, "Refusing n: symbolic-link target holds a NUL byte\n");
	EXPECT_TRUE(DoesNotExist("w/n"));
}

// A regular file where a directory is wanted. When it is the entry's own
// directory, making the parents "succeeds" (an existing name counts) and
// only the create is reported; a file further up fails the parents too.
class FileInTheWayTest : public WayTest {};

TEST_P(FileInTheWayTest, OfAParent)
{
	struct {
		std::string entry;
		std::string err;
	} rows[] = {
	    {File("a/b", "x"), "../lode:802: a/b: Not a directory\n"},
	    {File("./a//b", "x"), "../lode:802: ./a//b: Not a directory\n"},
	    {File("a/b/c", "x"), "\n../lode:957: a/b/c: Not a directory\n../lode:802: a/b/c: Not a directory\n"},
	    {File("d/a/b", "x"), "../lode:802: d/a/b: Not a directory\n"},
	    {File("d/a/b/c", "x"), "\n../lode:957: d/a/b/c: Not a directory\n../lode:802: d/a/b/c: Not a directory\n"},
	    {Slnk("a/s", "x"), "../lode:701: a/s: Not a directory\n"},
	    {Hlnk("a/h", "d/t"), "../lode:755: a/h: Not a directory\n"},
	};
	for (auto &row : rows) {
		SCOPED_TRACE(row.entry);
		RemoveTree("w");
		WriteFile("w/a", "file");
		WriteFile("w/d/a", "file");
		WriteFile("w/d/t", "target");
		std::string s = Mstream(row.entry);
		RunResult r = Lode({"-iqm"}, s);
		EXPECT_EQ(r.exit_code(), 1);
		EXPECT_EQ(r.err, row.err);
		EXPECT_TRUE(FileHasContents("w/a", "file"));
	}
}

INSTANTIATE_TEST_SUITE_P(Resolution, FileInTheWayTest, kWays, WayName);

}  // namespace
