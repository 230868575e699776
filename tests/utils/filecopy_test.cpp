// File copy: contents, modes under an explicit file-creation mask, missing
// directories, and every failure with its report.
#include "fileutils.h"
#include "test_util.h"
#include "utils.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace {

using qntest::FileHasContents;
using qntest::HasMode;
using qntest::TempDirTest;
using qntest::WriteFile;

// Sets the file-creation mask for the life of the object.
class Umask {
public:
	// umask() returns the mask it replaces, so this one call both installs m and saves the value
	// the destructor puts back.
	explicit Umask(mode_t m) : old_(umask(m)) {}
	~Umask() { umask(old_); }

private:
	mode_t old_;
};

class FilecopyTest : public TempDirTest {};

// The expected mode is the source's low nine bits less the mask: 0777 under 027 gives 0750, and
// 04755 under 022 gives 0755.
TEST_F(FilecopyTest, NewDestinationGetsSourceModeLessMaskAndSetIdBits)
{
	struct {
		mode_t src, mask, expected;
	} const rows[] = {
	    {0755, 022, 0755}, {0777, 027, 0750}, {0640, 0, 0640},
	    {04755, 022, 0755},  // set-user-id dropped
	    {07777, 0, 0777},    // set-id and sticky bits dropped
	    {0444, 077, 0400},
	};
	int n = 0;
	for (auto &r : rows) {
		SCOPED_TRACE(testing::Message() << "mode 0" << std::oct << r.src << " umask 0" << r.mask);
		// Both names use the same n, which steps only after dst is built. Each row needs a fresh
		// destination, because an existing one would keep its own mode.
		std::string src = "src" + std::to_string(n), dst = "dst" + std::to_string(n++);
		WriteFile(src, "data " + src, r.src);
		ASSERT_TRUE(HasMode(src, r.src));
		// Made after the source is written and checked, and destroyed at the end of each pass, so
		// the mask covers just the copy and its checks.
		Umask um(r.mask);
		EXPECT_EQ(filecopy(src.c_str(), dst.c_str()), 0);
		EXPECT_TRUE(FileHasContents(dst, "data " + src));
		EXPECT_TRUE(HasMode(dst, r.expected));
	}
}

TEST_F(FilecopyTest, ExistingDestinationIsEmptiedAndKeepsItsMode)
{
	// Under mask 022 a new file would get 0755 from this source, so the 0600 seen at the end can
	// only be the destination's old mode.
	WriteFile("src", "short", 0755);
	WriteFile("dst", "a much longer old content", 0600);
	Umask um(022);
	EXPECT_EQ(filecopy("src", "dst"), 0);
	EXPECT_TRUE(FileHasContents("dst", "short"));
	EXPECT_TRUE(HasMode("dst", 0600));
}

TEST_F(FilecopyTest, CreatesMissingDirectoriesAndCopiesEmptyAndLargeFiles)
{
	std::string big(100000, 0);
	// 8192 * 7 is a multiple of 256, so i * 7 alone would repeat exactly every 8192 bytes. Adding
	// i / 8192 shifts each such block by one, so a lost, repeated or swapped block changes the
	// contents.
	for (size_t i = 0; i < big.size(); i++) big[i] = (char)(i * 7 + i / 8192);
	WriteFile("big", big);
	WriteFile("empty", "");
	EXPECT_EQ(filecopy("big", "a/b/c/big"), 0);
	EXPECT_TRUE(FileHasContents("a/b/c/big", big));
	EXPECT_EQ(filecopy("empty", "a/empty"), 0);
	EXPECT_TRUE(FileHasContents("a/empty", ""));
}

TEST_F(FilecopyTest, FailuresAreReportedWithTheirLines)
{
	WriteFile("src", "x");
	ASSERT_EQ(mkdir("adir", 0755), 0);
	// The parent "d" does not exist either, yet the expected report is about the overlong last
	// component.
	const std::string longname = "d/" + std::string(1100, 'n');
	struct {
		const char *from;
		std::string to;
		std::string err;
	} rows[] = {
	    {"nosuch", "out1", "utils/filecopy:17: nosuch: No such file or directory\n"},
	    {"src", "adir", "utils/filecopy:25: adir: Is a directory\n"},
	    {"src", longname, "utils/filecopy:25: " + longname + ": File name too long\n"},
	};
	for (auto &r : rows) {
		SCOPED_TRACE(r.from + std::string(" -> ") + r.to.substr(0, 20));
		testing::internal::CaptureStderr();
		EXPECT_EQ(filecopy(r.from, r.to.c_str()), -1);
		EXPECT_EQ(testing::internal::GetCapturedStderr(), r.err);
	}
	// A source that cannot be opened must not leave an empty destination behind.
	EXPECT_TRUE(qntest::DoesNotExist("out1"));
}

TEST_F(FilecopyTest, ReadErrorOnTheSourceIsAFailure)
{
	// A directory opens for reading but cannot be read.
	ASSERT_EQ(mkdir("adir", 0755), 0);
	testing::internal::CaptureStderr();
	EXPECT_EQ(filecopy("adir", "out"), -1);
	std::string err = testing::internal::GetCapturedStderr();
	// rfind with position 0 matches only at the start, so this is a prefix test that leaves the
	// reported number open.
	EXPECT_EQ(err.rfind("utils/filecopy:", 0), 0u) << err;
	EXPECT_NE(err.find("adir: Is a directory\n"), std::string::npos) << err;
}

TEST_F(FilecopyTest, ShortWriteIsReportedAtLine30)
{
	struct stat sb;
	// Writes to this Linux device fail with ENOSPC although it opens normally, which makes the
	// write step fail on demand.
	if (stat("/dev/full", &sb) != 0 || !S_ISCHR(sb.st_mode)) GTEST_SKIP() << "no /dev/full";
	WriteFile("src", "x");
	testing::internal::CaptureStderr();
	EXPECT_EQ(filecopy("src", "/dev/full"), -1);
	EXPECT_EQ(testing::internal::GetCapturedStderr(), "utils/filecopy:30: /dev/full: No space left on device\n");
}

}  // namespace
