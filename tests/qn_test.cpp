// The stand-in qn, run as a copy at the top of a small product tree in the
// test's directory. Every run points QN_LINKDIR into that directory.
#include "test_util.h"

#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#ifndef QN_BIN
#error "QN_BIN must name the built qn"
#endif

namespace {

using qntest::DoesNotExist;
using qntest::FileHasContents;
using qntest::IsSymlinkTo;
using qntest::ReadFile;
using qntest::RunResult;
using qntest::WriteFile;

std::string RealPath(const std::string &p)
{
	char buf[PATH_MAX];
	return realpath(p.c_str(), buf) ? buf : p;
}

std::vector<std::string> Entries(const std::string &dir)
{
	std::vector<std::string> v;
	if (DIR *d = opendir(dir.c_str())) {
		while (struct dirent *e = readdir(d))
			if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) v.push_back(e->d_name);
		closedir(d);
	}
	std::sort(v.begin(), v.end());
	return v;
}

// One line per name below top: its path, type, permission bits and its
// contents or link target. Two trees are the same when these agree.
void List(const std::string &top, const std::string &rel, std::vector<std::string> &out)
{
	for (auto &n : Entries(top + rel)) {
		std::string r = rel + "/" + n, p = top + r;
		struct stat sb;
		if (lstat(p.c_str(), &sb) != 0) {
			out.push_back(r + " unreadable");
			continue;
		}
		char mode[8];
		snprintf(mode, sizeof mode, "%04o", (unsigned)(sb.st_mode & 07777));
		if (S_ISLNK(sb.st_mode)) {
			char t[PATH_MAX];
			ssize_t k = readlink(p.c_str(), t, sizeof t);
			out.push_back(r + " link -> " + std::string(t, k > 0 ? k : 0));
		} else if (S_ISDIR(sb.st_mode)) {
			out.push_back(r + " dir " + mode);
			List(top, r, out);
		} else {
			out.push_back(r + " file " + mode + " " + std::to_string(sb.st_size) + " " +
			              std::to_string(std::hash<std::string>()(ReadFile(p))));
		}
	}
}

std::vector<std::string> Tree(const std::string &top)
{
	std::vector<std::string> v;
	struct stat sb;
	if (lstat(top.c_str(), &sb) != 0) return {"missing"};
	char mode[8];
	snprintf(mode, sizeof mode, "%04o", (unsigned)(sb.st_mode & 07777));
	v.push_back(std::string(". ") + mode);
	List(top, "", v);
	return v;
}

class QnTest : public qntest::TempDirTest {
protected:
	void SetUp() override
	{
		TempDirTest::SetUp();
		root_ = RealPath(tmp());
		src_ = root_ + "/src/quillon";
		WriteFile(src_ + "/qn", ReadFile(QN_BIN), 0755);
		WriteFile(src_ + "/config", "log_level = info\n", 0644);
		WriteFile(src_ + "/README", "Quillon\n", 0444);
		WriteFile(src_ + "/bin/qn-hello", "#!/bin/sh\necho hello\n", 0755);
		WriteFile(src_ + "/lib/data-1.0.txt", "data\n", 0640);
		ASSERT_EQ(symlink("data-1.0.txt", (src_ + "/lib/data.txt").c_str()), 0);
		ASSERT_EQ(symlink("/nonexistent/target", (src_ + "/lib/dangling").c_str()), 0);
		WriteFile(src_ + "/gnu/README", "gnu\n", 0644);
		WriteFile(src_ + "/doc/ro/notes", "private\n", 0600);
		ASSERT_EQ(chmod((src_ + "/doc/ro").c_str(), 0500), 0);
		ASSERT_EQ(mkdir((src_ + "/share").c_str(), 0700), 0);
		ASSERT_EQ(mkdir((root_ + "/links").c_str(), 0755), 0);
	}

	// Runs the copy of qn; QN_LINKDIR is the test's own unless env names one.
	RunResult Qn(std::vector<std::string> args, const std::string &input = "",
	             std::vector<std::string> env = {})
	{
		args.insert(args.begin(), src_ + "/qn");
		// Ours first, so that the test's own entries win.
		env.insert(env.begin(), {"QN_LINKDIR=" + root_ + "/links", "-QN_NOLINKS", "-_QN_DISPOSABLE_TREE"});
		return qntest::Run(args, input, env, root_);
	}

	std::string root_, src_;
};

TEST_F(QnTest, BinPrintsTheDirectoryHoldingThisQn)
{
	RunResult r = Qn({"bin"});
	EXPECT_EQ(r.exit_code(), 0) << r.err;
	EXPECT_EQ(r.out, src_ + "\n");

	// Started through a link, it still names the tree it lives in.
	ASSERT_EQ(symlink((src_ + "/qn").c_str(), (root_ + "/qn-link").c_str()), 0);
	r = qntest::Run({root_ + "/qn-link", "bin"}, "", {"QN_LINKDIR=" + root_ + "/links"});
	EXPECT_EQ(r.out, src_ + "\n");
}

TEST_F(QnTest, PwdPrintsTheAbsoluteCleanName)
{
	struct {
		const char *arg;
		std::string expected;
	} const rows[] = {
	    {"src/./quillon/../quillon/", src_},
	    {"src//quillon", src_},
	    {"not/there", root_ + "/not/there"},
	};
	for (auto &row : rows) {
		SCOPED_TRACE(row.arg);
		RunResult r = Qn({"pwd", row.arg}, "", {"PWD=" + root_});
		EXPECT_EQ(r.exit_code(), 0) << r.err;
		EXPECT_EQ(r.out, row.expected + "\n");
	}
}

TEST_F(QnTest, InstallCopiesTheTreeWithModesAndLinks)
{
	std::string dest = root_ + "/inst/a/dest";  // parents missing
	RunResult r = Qn({"install", dest});
	ASSERT_EQ(r.exit_code(), 0) << r.err;
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(Tree(dest), Tree(src_));
	EXPECT_TRUE(IsSymlinkTo(dest + "/lib/data.txt", "data-1.0.txt"));
	EXPECT_TRUE(FileHasContents(dest + "/config", "log_level = info\n"));
	// Nothing left beside it, and no link made without -S.
	EXPECT_EQ(Entries(root_ + "/inst/a"), std::vector<std::string>{"dest"});
	EXPECT_TRUE(Entries(root_ + "/links").empty());
	// The installed copy answers for its own tree.
	EXPECT_EQ(qntest::Run({dest + "/qn", "bin"}, "", {"QN_LINKDIR=" + root_ + "/links"}).out, dest + "\n");
}

TEST_F(QnTest, InstallOverAnInstallationNeedsU)
{
	std::string dest = root_ + "/dest";
	ASSERT_EQ(Qn({"install", dest}).exit_code(), 0);
	WriteFile(dest + "/old-only", "old");
	ASSERT_EQ(unlink((src_ + "/README").c_str()), 0);  // read-only: made anew
	WriteFile(src_ + "/README", "Quillon, newer\n", 0444);

	RunResult r = Qn({"install", dest});
	EXPECT_EQ(r.exit_code(), 1);
	EXPECT_NE(r.err.find("already holds an installation"), std::string::npos) << r.err;
	EXPECT_TRUE(FileHasContents(dest + "/old-only", "old"));

	// The installer's own command line: a blank for the absent -S.
	r = Qn({"install", "-u", dest});
	EXPECT_EQ(r.exit_code(), 0) << r.err;
	EXPECT_EQ(Tree(dest), Tree(src_));
	EXPECT_TRUE(DoesNotExist(dest + "/old-only"));
	EXPECT_EQ(Entries(root_), (std::vector<std::string>{"dest", "links", "src"}));
}

TEST_F(QnTest, InstallIntoAnEmptyDirectoryButNeverIntoAForeignOne)
{
	ASSERT_EQ(mkdir("empty", 0755), 0);
	RunResult r = Qn({"install", root_ + "/empty"});
	EXPECT_EQ(r.exit_code(), 0) << r.err;
	EXPECT_EQ(Tree(root_ + "/empty"), Tree(src_));

	WriteFile("foreign/precious", "mine");
	for (const char *flag : {"-S", "-u"}) {
		SCOPED_TRACE(flag);
		r = Qn({"install", flag, root_ + "/foreign"});
		EXPECT_EQ(r.exit_code(), 1);
		EXPECT_NE(r.err.find("holds no installation"), std::string::npos) << r.err;
		EXPECT_EQ(Entries(root_ + "/foreign"), std::vector<std::string>{"precious"});
	}

	// Nor into the tree it runs from, or below it.
	for (std::string d : {src_, src_ + "/sub"}) {
		SCOPED_TRACE(d);
		r = Qn({"install", "-u", d});
		EXPECT_EQ(r.exit_code(), 1);
		EXPECT_TRUE(DoesNotExist(src_ + "/sub"));
	}
}

TEST_F(QnTest, FailedInstallLeavesNothingHalfCopied)
{
	std::string dest = root_ + "/out/dest";
	ASSERT_EQ(Qn({"install", dest}).exit_code(), 0);
	std::vector<std::string> before = Tree(dest);

	// A name the copy cannot carry, late in the walk.
	ASSERT_EQ(mkfifo((src_ + "/share/pipe").c_str(), 0644), 0);
	for (std::string d : {root_ + "/out/fresh", dest}) {
		SCOPED_TRACE(d);
		RunResult r = Qn({"install", "-u", d});
		EXPECT_NE(r.exit_code(), 0);
		EXPECT_NE(r.err.find("qn: nothing installed in " + d), std::string::npos) << r.err;
	}
	EXPECT_EQ(Tree(dest), before);
	EXPECT_EQ(Entries(root_ + "/out"), std::vector<std::string>{"dest"});
}

// The installer names its extracted tree in _QN_DISPOSABLE_TREE; qn moves
// that tree into place instead of copying it, and no other: the variable
// alone never makes a tree movable.
TEST_F(QnTest, InstallMovesOnlyTheInstallersOwnDisposableTree)
{
	// qn's parent is this test process, as the installer is for a real run.
	const std::string setup = root_ + "/qnsetup" + std::to_string(getpid());
	const std::string self = "the tree itself";
	const struct {
		const char *what;
		std::string parent;  // the directory the tree sits in
		mode_t mode;         // of that directory
		std::string named;   // the variable: unset when empty
		bool moved;
	} cases[] = {
		{"the installer's own tree", setup, 0700, self, true},
		{"no variable", setup, 0700, "", false},
		{"another tree named", setup, 0700, root_ + "/src/quillon", false},
		{"not named after qn's parent", root_ + "/qnsetup1", 0700, self, false},
		{"open to others", setup, 0755, self, false},
		{"an ordinary directory", root_ + "/opt", 0700, self, false},
	};
	ASSERT_EQ(rename((root_ + "/src").c_str(), (root_ + "/keep").c_str()), 0);
	int n = 0;
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		ASSERT_EQ(rename((root_ + "/keep").c_str(), c.parent.c_str()), 0);
		ASSERT_EQ(chmod(c.parent.c_str(), c.mode), 0);
		std::string tree = c.parent + "/quillon", dest = root_ + "/dest" + std::to_string(n++);
		std::vector<std::string> want = Tree(tree);
		std::string env = c.named.empty() ? "-_QN_DISPOSABLE_TREE"
		                                  : "_QN_DISPOSABLE_TREE=" + (c.named == self ? tree : c.named);
		RunResult r = qntest::Run({tree + "/qn", "install", dest}, "", {"-QN_NOLINKS", env}, root_);
		EXPECT_EQ(r.exit_code(), 0) << r.err;
		EXPECT_EQ(Tree(dest), want);
		if (c.moved) {
			EXPECT_TRUE(DoesNotExist(tree)) << "moved, not copied";
			ASSERT_EQ(rename(dest.c_str(), tree.c_str()), 0);
		} else {
			EXPECT_EQ(Tree(tree), want) << "copied, and the tree left as it was";
		}
		ASSERT_EQ(rename(c.parent.c_str(), (root_ + "/keep").c_str()), 0);
	}

	// An installation upgraded by its own qn is never moved away, even when
	// the variable names it and its directory looks like the installer's.
	ASSERT_EQ(rename((root_ + "/keep").c_str(), setup.c_str()), 0);
	ASSERT_EQ(chmod(setup.c_str(), 0700), 0);
	std::string inst = root_ + "/inst";
	ASSERT_EQ(qntest::Run({setup + "/quillon/qn", "install", inst}, "", {"-_QN_DISPOSABLE_TREE"}, root_).exit_code(),
	          0);
	std::vector<std::string> want = Tree(inst);
	RunResult r = qntest::Run({inst + "/qn", "install", "-u", root_ + "/dest-u"}, "", {"_QN_DISPOSABLE_TREE=" + inst},
	                          root_);
	EXPECT_EQ(r.exit_code(), 0) << r.err;
	EXPECT_EQ(Tree(inst), want);
	EXPECT_EQ(Tree(root_ + "/dest-u"), want);
}

TEST_F(QnTest, DashSMakesTheLinkInTheLinkDirectory)
{
	std::string dest = root_ + "/dest";
	RunResult r = Qn({"install", "-S", dest});
	ASSERT_EQ(r.exit_code(), 0) << r.err;
	EXPECT_TRUE(IsSymlinkTo(root_ + "/links/qn", dest + "/qn"));

	// Again over the installation: the link is replaced, nothing else there.
	r = Qn({"install", "-Su", dest});
	EXPECT_EQ(r.exit_code(), 0) << r.err;
	EXPECT_TRUE(IsSymlinkTo(root_ + "/links/qn", dest + "/qn"));
	EXPECT_EQ(Entries(root_ + "/links"), std::vector<std::string>{"qn"});

	// A link directory that cannot be written is skipped quietly.
	r = Qn({"install", "-S", root_ + "/dest2"}, "", {"QN_LINKDIR=" + root_ + "/no-such-dir"});
	EXPECT_EQ(r.exit_code(), 0);
	EXPECT_EQ(r.err, "");
	EXPECT_TRUE(DoesNotExist(root_ + "/no-such-dir"));
	EXPECT_EQ(Tree(root_ + "/dest2"), Tree(src_));
}

TEST_F(QnTest, VersionAndLodeHelp)
{
	RunResult r = Qn({"version"});
	EXPECT_EQ(r.exit_code(), 0);
	EXPECT_EQ(r.out, "Quillon 1.0 (stand-in)\n");

	r = Qn({"help", "-s", "lode"});
	EXPECT_EQ(r.exit_code(), 0);
	EXPECT_EQ(r.err.rfind("usage: lode ", 0), 0u) << r.err;
	for (const char *opt : {"-i ", "-o ", "-p ", "-q ", "-m ", "-e ", "-f ", "-r ", "-H ", "-l ", "-B ", "-K ",
	                        "-P<prefix>", "-a<name>", "-A<file>", "-b<text>"}) {
		SCOPED_TRACE(opt);
		EXPECT_NE(r.err.find(std::string("\n  ") + opt), std::string::npos);
	}
}

TEST_F(QnTest, UsageErrorsExitWithStatus2)
{
	const std::vector<std::string> rows[] = {
	    {},          {"frob"},       {"bin", "x"},        {"pwd"},       {"pwd", "a", "b"},
	    {"install"}, {"install", "-x", "d"}, {"install", "a", "b"}, {"install", ""}, {"version", "x"},
	    {"help"},    {"help", "-s", "tar"},
	};
	for (auto &args : rows) {
		std::string shown;
		for (auto &a : args) shown += a + " ";
		SCOPED_TRACE(shown);
		RunResult r = Qn(args);
		EXPECT_EQ(r.exit_code(), 2);
		EXPECT_EQ(r.err.rfind("usage: qn ", 0), 0u) << r.err;
	}
}

TEST_F(QnTest, InstalltoolAsksAndInstalls)
{
	std::string dest = root_ + "/tool/dest";
	RunResult r = Qn({"installtool", "-x"}, dest + "\ny\n");
	ASSERT_EQ(r.exit_code(), 0) << r.err;
	EXPECT_NE(r.out.find("Install Quillon in which directory? [/usr/libexec/quillon] "), std::string::npos);
	EXPECT_NE(r.out.find("Install Quillon in " + dest + "? [y/n] "), std::string::npos) << r.out;
	EXPECT_EQ(Tree(dest), Tree(src_));
	EXPECT_TRUE(IsSymlinkTo(root_ + "/links/qn", dest + "/qn"));

	// Over it again: asked whether to replace; a wrong answer is asked
	// again; QN_NOLINKS, even empty, leaves the links alone.
	WriteFile(dest + "/old-only", "");
	ASSERT_EQ(unlink((root_ + "/links/qn").c_str()), 0);
	r = Qn({"installtool"}, dest + "\nmaybe\ny\n", {"QN_NOLINKS="});
	EXPECT_EQ(r.exit_code(), 0) << r.err;
	EXPECT_NE(r.out.find("Replace the installation of Quillon in " + dest + "? [y/n] "), std::string::npos);
	EXPECT_NE(r.out.find("Please answer y or n."), std::string::npos);
	EXPECT_TRUE(DoesNotExist(dest + "/old-only"));
	EXPECT_TRUE(DoesNotExist(root_ + "/links/qn"));
}

TEST_F(QnTest, InstalltoolOffersTheDefaultAndStopsAtEndOfInput)
{
	// An empty answer takes the default; declining installs nothing.
	RunResult r = Qn({"installtool"}, "\nn\n");
	EXPECT_EQ(r.exit_code(), 1);
	EXPECT_NE(r.out.find("Install Quillon in /usr/libexec/quillon? [y/n] "), std::string::npos) << r.out;
	EXPECT_NE(r.out.find("cancelled"), std::string::npos);

	struct {
		std::string input;
	} const rows[] = {{""}, {root_ + "/eof/dest\n"}, {root_ + "/eof/dest"}};
	for (auto &row : rows) {
		SCOPED_TRACE(row.input);
		r = Qn({"installtool"}, row.input);
		EXPECT_EQ(r.exit_code(), 1);
		EXPECT_NE(r.err.find("no answer on standard input"), std::string::npos) << r.err;
		EXPECT_TRUE(DoesNotExist(root_ + "/eof"));
	}
}

}  // namespace
