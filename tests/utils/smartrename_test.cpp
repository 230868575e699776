// Tests of utils/smartrename: smartUnlink and smartRename, their messages
// and the first error kept in errno.
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <string>

#include "test_util.h"
#include "utils.h"

namespace {

using qntest::RunUnprivileged;
using qntest::DoesNotExist;
using qntest::WriteFile;

// The tests pass relative names but expect absolute ones in the messages, so they rely on the
// working directory being tmp().
class SmartRenameTest : public qntest::TempDirTest {
protected:
	// The physical name of the test directory, as full_name gives it.
	std::string Base()
	{
		char buf[PATH_MAX];
		// Both arms become a std::string, so buf is copied before it goes out of scope; if
		// realpath fails, the unresolved name is used.
		return realpath(tmp().c_str(), buf) ? buf : tmp();
	}
	// Lets the unprivileged child into the test directory.
	void OpenUp() { ASSERT_EQ(0, chmod(tmp().c_str(), 0755)); }
};

TEST_F(SmartRenameTest, UnlinkRemovesAFile)
{
	// Mode 0444 does not block the removal: unlink needs write permission on the directory, not on
	// the file.
	WriteFile("f", "x", 0444);
	EXPECT_EQ(0, smartUnlink("f"));
	EXPECT_TRUE(DoesNotExist("f"));
}

TEST_F(SmartRenameTest, UnlinkOfMissingNamesIsQuiet)
{
	// Grows from 5 bytes in steps of 10 to 1105; each component stays short and the whole below
	// PATH_MAX, so the error is ENOENT and not ENAMETOOLONG.
	std::string long_name = "nodir";   // longer than the 1024-byte copy
	while (long_name.size() < 1100) long_name += "/nnnnnnnnn";
	const std::string rows[] = {
	    "missing",         // in a writable directory
	    "nodir/missing",   // in a missing directory: no message either
	    long_name,
	};
	for (auto &file : rows) {
		SCOPED_TRACE(file.substr(0, 40));
		testing::internal::CaptureStderr();
		// Cleared so that a stale value cannot pass the check below, which reads errno before
		// fetching the captured text can change it.
		errno = 0;
		EXPECT_EQ(-1, smartUnlink(file.c_str()));
		EXPECT_EQ(ENOENT, errno) << "the first error";
		EXPECT_EQ("", testing::internal::GetCapturedStderr());
	}
}

TEST_F(SmartRenameTest, UnlinkOfADirectoryNamesItsFullName)
{
	ASSERT_EQ(0, mkdir("d", 0755));
	testing::internal::CaptureStderr();
	errno = 0;
	EXPECT_EQ(-1, smartUnlink("d"));
	// Linux gives EISDIR, number 21 in the message, for unlink on a directory.
	EXPECT_EQ(EISDIR, errno);
	EXPECT_EQ("unlink: cannot unlink " + Base() + "/d, errno = 21\n", testing::internal::GetCapturedStderr());
	EXPECT_TRUE(isdir("d"));
}

TEST_F(SmartRenameTest, UnlinkInADirectoryThatCannotBeWritten)
{
	OpenUp();
	ASSERT_EQ(0, mkdir("ro", 0755));
	WriteFile("ro/f", "x");
	// Only after the file is written, as a test run without root could not create it in a 0555
	// directory.
	ASSERT_EQ(0, chmod("ro", 0555));
	// Root would pass the permission check, so the call runs in a child, and its errno and stderr
	// text come back in r.
	auto r = RunUnprivileged([](const char *f) { return smartUnlink(f); }, "ro/f");
	if (!r.ran) GTEST_SKIP() << "cannot drop privileges in a child";
	EXPECT_EQ(-1, r.ret);
	EXPECT_EQ(EACCES, r.err) << "the first error";
	EXPECT_EQ("Unable to unlink ro/f, dir " + Base() + "/ro not writable.\n", r.stderr_text);
	EXPECT_TRUE(isreg("ro/f"));
}

TEST_F(SmartRenameTest, UnlinkInAStickyDirectoryOfAnother)
{
	if (geteuid() != 0) GTEST_SKIP() << "needs root to make a file the child does not own";
	OpenUp();
	ASSERT_EQ(0, mkdir("sticky", 0755));
	// mkdir's mode is cut by the umask, chmod's is not. The directory is writable to everyone, so
	// only the sticky bit stops the child, with EPERM instead of EACCES.
	ASSERT_EQ(0, chmod("sticky", 01777));
	WriteFile("sticky/f", "x");
	auto r = RunUnprivileged([](const char *f) { return smartUnlink(f); }, "sticky/f");
	if (!r.ran) GTEST_SKIP() << "cannot drop privileges in a child";
	EXPECT_EQ(-1, r.ret);
	EXPECT_EQ(EPERM, r.err);
	EXPECT_EQ("unlink: cannot unlink " + Base() + "/sticky/f, errno = 1\n", r.stderr_text);
}

TEST_F(SmartRenameTest, RenameMovesAFile)
{
	WriteFile("a", "x");
	EXPECT_EQ(0, smartRename("a", "b"));
	EXPECT_TRUE(DoesNotExist("a"));
	EXPECT_TRUE(qntest::FileHasContents("b", "x"));
}

TEST_F(SmartRenameTest, RenameOfANameToItselfSucceeds)
{
	EXPECT_EQ(0, smartRename("x", "x")) << "even when x does not exist";
	ASSERT_EQ(0, mkdir("d", 0755));
	testing::internal::CaptureStderr();
	// The two strings differ, and plain rename() refuses a name ending in ".", so comparing the
	// text alone would not give success here.
	EXPECT_EQ(0, smartRename("d", "d/.")) << "two names of one directory";
	EXPECT_EQ("", testing::internal::GetCapturedStderr());
	EXPECT_TRUE(isdir("d"));
}

TEST_F(SmartRenameTest, RenameWithoutATargetToLoosenIsQuiet)
{
	testing::internal::CaptureStderr();
	errno = 0;
	EXPECT_EQ(-1, smartRename("missing", "other"));
	EXPECT_EQ(ENOENT, errno);
	EXPECT_EQ("", testing::internal::GetCapturedStderr());
}

TEST_F(SmartRenameTest, RenameFailureNamesBothFullNames)
{
	ASSERT_EQ(0, mkdir("d1", 0755));
	// The file keeps d2 non-empty, so the rename still fails once the mode of d2 has been
	// loosened.
	WriteFile("d2/keep", "x");
	ASSERT_EQ(0, chmod("d2", 0500));
	testing::internal::CaptureStderr();
	errno = 0;
	EXPECT_EQ(-1, smartRename("d1", "./d2"));
	EXPECT_EQ(ENOTEMPTY, errno);
	EXPECT_EQ("rename: cannot rename from " + Base() + "/d1 to " + Base() + "/d2, errno=39\n",
	          testing::internal::GetCapturedStderr());
	EXPECT_TRUE(qntest::HasMode("d2", 0700)) << "the target was loosened for the second attempt";
}

TEST_F(SmartRenameTest, RenameOutOfADirectoryThatCannotBeWritten)
{
	OpenUp();
	ASSERT_EQ(0, mkdir("ro", 0755));
	WriteFile("ro/a", "x");
	ASSERT_EQ(0, chmod("ro", 0555));
	ASSERT_EQ(0, mkdir("w", 0777));
	ASSERT_EQ(0, chmod("w", 0777));
	auto r = RunUnprivileged(
	    [](const char *) {
		    // Only the owner may chmod a file, so the child creates the target itself; 0400
		    // turning into 0700 then shows the loosening. The -2 tells a failed setup from
		    // smartRename's -1.
		    int fd = open("w/new", O_CREAT | O_WRONLY, 0400);   // the child's own file
		    if (fd < 0) return -2;
		    close(fd);
		    return smartRename("ro/a", "w/new");
	    },
	    "");
	if (!r.ran) GTEST_SKIP() << "cannot drop privileges in a child";
	EXPECT_EQ(-1, r.ret);
	// Moving ro/a needs write permission on ro, so loosening w/new cannot help.
	EXPECT_EQ(EACCES, r.err) << "the first error";
	EXPECT_EQ("rename: cannot rename from " + Base() + "/ro/a to " + Base() + "/w/new, errno=13\n", r.stderr_text);
	EXPECT_TRUE(qntest::HasMode("w/new", 0700));
	EXPECT_TRUE(isreg("ro/a"));
}

}  // namespace
