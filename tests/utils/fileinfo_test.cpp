// Tests of utils/fileinfo: the predicates on files, links and dangling links.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include "test_util.h"
#include "utils.h"

namespace {

using qntest::WriteFile;

class FileinfoTest : public qntest::TempDirTest {
protected:
	void SetUp() override
	{
		// The base set-up has to come first, because everything below is created by relative name.
		TempDirTest::SetUp();
		WriteFile("f", "abc");
		WriteFile("ro", "read only", 0444);
		WriteFile("empty", "");
		ASSERT_EQ(0, mkdir("d", 0755));
		ASSERT_EQ(0, symlink("d", "ld"));
		ASSERT_EQ(0, symlink("f", "lf"));
		// The target "missing" is never created, so this link exists while following it fails.
		ASSERT_EQ(0, symlink("missing", "dangling"));
	}
};

// Expected results for one path. A size of 0 stands for an empty file as well as for anything that
// is not a regular file.
struct PredicateRow {
	const char *path;
	int exists, isdir, isdir_follow, isreg, isSymlnk, writable;
	off_t size;
	int onelink;   // -1: not checked
};

TEST_F(FileinfoTest, PredicatesOnFilesLinksAndDanglingLinks)
{
	constexpr PredicateRow rows[] = {
	    // path       exists dir dirF reg lnk wr size one
	    {"f",         1, 0, 0, 1, 0, 1, 3, 1},
	    {"ro",        1, 0, 0, 1, 0, 0, 9, 1},   // 0444: not writable, whoever runs this
	    {"empty",     1, 0, 0, 1, 0, 1, 0, 1},
	    {"d",         1, 1, 1, 0, 0, 1, 0, -1},   // a directory's link count varies by file system
	    {"ld",        1, 0, 1, 0, 1, 1, 0, -1},
	    {"lf",        1, 0, 0, 0, 1, 1, 0, 1},   // onelink follows to f
	    {"dangling",  1, 0, 0, 0, 1, 1, 0, 0},
	    {"missing",   0, 0, 0, 0, 0, 0, 0, 0},
	    {"f/x",       0, 0, 0, 0, 0, 0, 0, 0},
	};
	// The link rows show which calls follow. For "lf", isreg and size give 0 although f is a
	// regular file of 3 bytes, while isdir_follow and onelink look at the target. That is why
	// "dangling" exists but has onelink 0. "f/x" fails because f is not a directory, and gives the
	// same zeros as a missing name.
	for (const auto &r : rows) {
		SCOPED_TRACE(r.path);
		EXPECT_EQ(r.exists, exists(r.path)) << "exists";
		EXPECT_EQ(r.isdir, isdir(r.path)) << "isdir";
		EXPECT_EQ(r.isdir_follow, isdir_follow(r.path)) << "isdir_follow";
		EXPECT_EQ(r.isreg, isreg(r.path)) << "isreg";
		EXPECT_EQ(r.isSymlnk, isSymlnk(r.path)) << "isSymlnk";
		EXPECT_EQ(r.writable, writable(r.path)) << "writable";
		EXPECT_EQ(r.size, size(r.path)) << "size";
		if (r.onelink >= 0) {
			EXPECT_EQ(r.onelink, onelink(r.path)) << "onelink";
		}
	}
}

TEST_F(FileinfoTest, WritableLooksAtModeBitsOnly)
{
	WriteFile("g", "x", 0400);
	// 0402 gives the owner read only and others write, so a result of 1 cannot come from the
	// owner's bit.
	WriteFile("o", "x", 0402);
	EXPECT_EQ(0, writable("g")) << "no write bit at all";
	EXPECT_EQ(1, writable("o")) << "another's write bit counts";
	ASSERT_EQ(0, symlink("ro", "lro"));
	EXPECT_EQ(1, writable("lro")) << "any symbolic link, even to a 0444 file";
}

// Device and inode numbers play no part in the answer: a and b are separate files, but both have 4
// bytes and two links, and so count as hardlinked. A link count of one gives 0 even for a file
// compared with itself.
TEST_F(FileinfoTest, HardlinkedComparesSizesAndLinkCounts)
{
	WriteFile("a", "same");
	WriteFile("b", "SAME");
	ASSERT_EQ(0, link("a", "a2"));
	ASSERT_EQ(0, link("b", "b2"));
	EXPECT_EQ(1, hardlinked("a", "a2"));
	EXPECT_EQ(1, hardlinked("a", "b")) << "two files of equal size with two links each";
	EXPECT_EQ(0, hardlinked("f", "f")) << "one link";
	EXPECT_EQ(0, hardlinked("a", "f")) << "sizes differ";
	EXPECT_EQ(0, hardlinked("a", "missing"));
	// Now a's file has three links and b's still two, so the pair that matched above no longer
	// does.
	ASSERT_EQ(0, link("a", "a3"));
	EXPECT_EQ(0, hardlinked("a", "b")) << "link counts differ";
}

TEST_F(FileinfoTest, FsizeOfDescriptors)
{
	int f = open("f", O_RDONLY);
	int e = open("empty", O_RDONLY);
	int d = open("d", O_RDONLY | O_DIRECTORY);
	ASSERT_GE(f, 0);
	ASSERT_GE(e, 0);
	ASSERT_GE(d, 0);
	EXPECT_EQ(3, fsize(f));
	EXPECT_EQ(0, fsize(e));
	// A directory gives 0 whatever size the file system records for it, and so does a bad
	// descriptor below. A result of 0 therefore does not prove an empty file.
	EXPECT_EQ(0, fsize(d));
	close(f);
	close(e);
	close(d);
	EXPECT_EQ(0, fsize(-1));
}

TEST_F(FileinfoTest, MtimeOfTheNameItself)
{
	// Both the access and the modification time are set to a fixed moment in the past. The link lf
	// was made during set-up, so its own time is much later and the two cannot be confused.
	struct utimbuf t = {1000000000, 1000000000};
	ASSERT_EQ(0, utime("f", &t));
	EXPECT_EQ(1000000000, mtime("f"));
	EXPECT_NE(1000000000, mtime("lf")) << "the link's own time, not f's";
	EXPECT_EQ(0, mtime("missing"));
}

}  // namespace
