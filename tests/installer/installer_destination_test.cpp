// The installer's batch install into a destination that another user may
// lead elsewhere: run as root, with the user nobody (through setpriv)
// making links in a shared sticky directory.
#include "test_util.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#ifndef QN_INSTALLER
#error "QN_INSTALLER must name the built installer"
#endif

namespace {

using qntest::RunResult;

class InstallerDestinationTest : public qntest::TempDirTest {
protected:
	void SetUp() override
	{
		TempDirTest::SetUp();
		char buf[PATH_MAX];
		top_ = realpath(tmp().c_str(), buf) ? buf : tmp();
		for (const char *d : {"t", "links", "bin"}) ASSERT_EQ(mkdir((top_ + "/" + d).c_str(), 0700), 0);
	}

	// The installer with args, its temporary directory, link directory and
	// PATH (which holds no qn) in the test's directory.
	RunResult Install(const std::vector<std::string> &args)
	{
		std::vector<std::string> argv = {QN_INSTALLER};
		argv.insert(argv.end(), args.begin(), args.end());
		return qntest::Run(argv, "",
		                   {"TMPDIR=" + top_ + "/t", "QN_LINKDIR=" + top_ + "/links", "HOME=" + top_,
		                    "PATH=" + top_ + "/bin", "-DISPLAY", "-QN_NOLINKS", "-_QN_DISPOSABLE_TREE"},
		                   top_);
	}

	std::string top_;
};

// root's empty 0700 directory R, and nobody's links to it in the 1777
// directory S: installs into S/x (the link itself) and S/y/new (a link on
// the way) are refused before anything is unpacked, R keeps its mode and
// stays empty, and nothing is left in TMPDIR. root's own link in S still leads the install into R.
TEST_F(InstallerDestinationTest, RefusesAnotherUsersLinkAndFollowsRootsOwn)
{
	if (geteuid() != 0) GTEST_SKIP() << "needs root to install beside the user nobody";
	if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is missing";
	ASSERT_EQ(chmod(top_.c_str(), 0755), 0);  // nobody reaches S
	const std::string r = top_ + "/R", s = top_ + "/S";
	ASSERT_EQ(mkdir(r.c_str(), 0700), 0);
	ASSERT_EQ(mkdir(s.c_str(), 0777), 0);
	ASSERT_EQ(chmod(s.c_str(), 01777), 0);
	for (const char *name : {"x", "y"}) {
		RunResult ln = qntest::Run({"/usr/bin/setpriv", "--reuid", "nobody", "--regid", "nogroup",
		                            "--clear-groups", "/bin/ln", "-s", r, s + "/" + name});
		ASSERT_EQ(ln.exit_code(), 0) << ln.err;
	}
	const struct {
		std::string dest, link;
	} rows[] = {{s + "/x", s + "/x"}, {s + "/y/new", s + "/y"}};
	for (auto &row : rows) {
		SCOPED_TRACE(row.dest);
		RunResult run = Install({row.dest});
		EXPECT_EQ(run.exit_code(), 1) << run.out;
		EXPECT_EQ(run.err.rfind("Cannot install into " + row.dest + ": " + row.link +
		                            " is a symbolic link of another user's; ",
		                        0),
		          0u)
		    << run.err;
		EXPECT_TRUE(qntest::HasMode(r, 0700));
		EXPECT_TRUE(qntest::IsEmptyDir(r));
		EXPECT_TRUE(qntest::IsEmptyDir(top_ + "/t"));
		EXPECT_TRUE(qntest::IsEmptyDir(top_ + "/links"));
	}

	ASSERT_EQ(symlink(r.c_str(), (s + "/mine").c_str()), 0);
	RunResult run = Install({s + "/mine"});
	EXPECT_EQ(run.exit_code(), 0) << run.err;
	struct stat sb;
	EXPECT_EQ(lstat((r + "/qn").c_str(), &sb), 0) << "installed into R";
	EXPECT_TRUE(qntest::IsSymlinkTo(s + "/mine", r));
	EXPECT_TRUE(qntest::IsEmptyDir(top_ + "/t"));
}

}  // namespace
