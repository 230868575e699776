// Tests of utils/walkto: what the walk reaches, which links it follows and
// which it refuses, and what it makes on the way.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string.h>

#include <string>
#include <vector>

#include "fileutils.h"
#include "test_util.h"

namespace {

using qntest::TempDirTest;

class WalkToTest : public TempDirTest {
protected:
	// The real name of the temporary directory (TMPDIR may pass a link).
	std::string Top()
	{
		char cwd[PATH_MAX];
		return getcwd(cwd, sizeof cwd) ? cwd : "";
	}
};

// True when fd is the directory named dir.
::testing::AssertionResult IsDir(int fd, const std::string &dir)
{
	struct stat a, b;
	if (fstat(fd, &a) != 0) return ::testing::AssertionFailure() << "fstat: " << strerror(errno);
	if (stat(dir.c_str(), &b) != 0) return ::testing::AssertionFailure() << dir << ": " << strerror(errno);
	if (a.st_dev != b.st_dev || a.st_ino != b.st_ino) return ::testing::AssertionFailure() << "not " << dir;
	return ::testing::AssertionSuccess();
}

TEST_F(WalkToTest, ReachesTheDirectoryThatHoldsTheLastName)
{
	const std::string top = Top();
	ASSERT_EQ(0, mkdir("a", 0755));
	ASSERT_EQ(0, mkdir("a/b", 0755));
	qntest::WriteFile("f", "x");
	ASSERT_EQ(0, symlink("a", "own"));
	ASSERT_EQ(0, symlink((top + "/a").c_str(), "abs"));
	ASSERT_EQ(0, symlink("a/new", "dangling"));
	ASSERT_EQ(0, symlink("own/b", "chain"));
	ASSERT_EQ(0, symlink("loop", "loop"));
	const struct {
		std::string path;
		int err;                  // 0: reached
		std::string parent, last;  // parent relative to top
	} rows[] = {
	    {"a/b", 0, "a", "b"},
	    {"a/b/", 0, "a", "b"},
	    {"./a//b/.", 0, "a", "b"},
	    {"a/missing", 0, "a", "missing"},
	    {top + "/a/b", 0, "a", "b"},
	    {"own", 0, ".", "a"},            // a link of ours is followed, last component too
	    {"own/b", 0, "a", "b"},
	    {"abs/b", 0, "a", "b"},          // an absolute target starts again at "/"
	    {"dangling", 0, "a", "new"},     // one that leads to a missing name
	    {"chain", 0, "a", "b"},
	    {"a/b/..", 0, ".", "a"},         // ".." ends on a, held by top
	    {"a/x/y", ENOENT, "", ""},
	    {"f/x", ENOTDIR, "", ""},
	    {"loop", ELOOP, "", ""},
	    {"", ENOENT, "", ""},
	};
	for (auto &row : rows) {
		SCOPED_TRACE(row.path);
		walk_result r;
		int fd = walk_to(row.path.c_str(), 0, &r);
		if (row.err) {
			EXPECT_EQ(-1, fd);
			EXPECT_EQ(row.err, errno);
			if (fd >= 0) close(fd);
			continue;
		}
		ASSERT_LE(0, fd) << strerror(errno);
		EXPECT_TRUE(IsDir(fd, top + "/" + row.parent));
		EXPECT_EQ(row.last, r.last);
		EXPECT_EQ((row.parent == "." ? top : top + "/" + row.parent) + "/" + row.last, r.name);
		EXPECT_TRUE(r.link.empty());
		close(fd);
	}
	walk_result r;
	int fd = walk_to("/", 0, &r);
	ASSERT_LE(0, fd);
	EXPECT_TRUE(IsDir(fd, "/"));
	EXPECT_EQ("", r.last);
	EXPECT_EQ("/", r.name);
	close(fd);
}

TEST_F(WalkToTest, MakesTheDirectoriesOnTheWayWhenAsked)
{
	walk_result r;
	int fd = walk_to("x/y/z", kWalkMakeParents, &r);
	ASSERT_LE(0, fd) << strerror(errno);
	EXPECT_TRUE(IsDir(fd, "x/y"));
	EXPECT_EQ("z", r.last);
	EXPECT_TRUE(qntest::DoesNotExist("x/y/z"));  // the last name is left to the caller
	close(fd);
	// Not through a file.
	qntest::WriteFile("f", "");
	EXPECT_EQ(-1, walk_to("f/y/z", kWalkMakeParents, &r));
	EXPECT_EQ(ENOTDIR, errno);
}

// A link that belongs to another user is refused wherever it stands, and
// named; root's and our own are followed.
TEST_F(WalkToTest, RefusesAnotherUsersLink)
{
	if (geteuid() != 0) GTEST_SKIP() << "needs root, to give a link to another user";
	const std::string top = Top();
	ASSERT_EQ(0, mkdir("r", 0700));
	ASSERT_EQ(0, mkdir("r/q", 0700));
	ASSERT_EQ(0, mkdir("s", 01777));
	ASSERT_EQ(0, mkdir("plain", 0777));
	for (const char *l : {"s/x", "plain/x"}) {
		ASSERT_EQ(0, symlink("../r", l));
		ASSERT_EQ(0, lchown(l, 65534, 65534));
	}
	ASSERT_EQ(0, symlink("x", "s/hop"));  // root's, to nobody's
	ASSERT_EQ(0, symlink("../r", "s/rootlink"));
	const struct {
		const char *path, *link;
	} rows[] = {
	    {"s/x", "s/x"},          // the last component
	    {"s/x/q", "s/x"},        // further up
	    {"s/x/new", "s/x"},
	    {"plain/x/q", "plain/x"},  // not only in sticky directories
	    {"s/hop/q", "s/x"},      // reached through a link of root's
	};
	for (auto &row : rows) {
		SCOPED_TRACE(row.path);
		walk_result r;
		EXPECT_EQ(-1, walk_to(row.path, kWalkMakeParents, &r));
		EXPECT_EQ(EPERM, errno);
		EXPECT_EQ(top + "/" + row.link, r.link);
	}
	EXPECT_TRUE(qntest::HasMode("r", 0700));
	EXPECT_EQ(std::vector<std::string>{"q"}, qntest::Names("r"));
	walk_result r;
	int fd = walk_to("s/rootlink/q", 0, &r);
	ASSERT_LE(0, fd) << strerror(errno);
	EXPECT_TRUE(IsDir(fd, "r"));
	EXPECT_EQ(top + "/r/q", r.name);
	close(fd);
}

}  // namespace
