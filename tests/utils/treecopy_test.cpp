// Tests of utils/treecopy: what a copy holds, what it drops, and how each
// failure is reported.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "fileutils.h"
#include "test_util.h"

namespace {

using qntest::SameTree;
using qntest::SnapshotTree;
using qntest::TempDirTest;
using qntest::WriteFile;

// Builds real trees and runs copy_tree_at on them, comparing what lands in the copy, or the errno
// and the tree_copy_fault when it fails. The fixture fixes the file-creation mask and makes src
// and an empty dst side by side; each test fills src, usually calls Copy, and looks at dst. The
// names are relative, so they depend on the base fixture having entered its temporary directory
// first. The last test does its copy in a helper run without privileges, since root can read a
// file of any mode.
class TreeCopyTest : public TempDirTest {
protected:
	void SetUp() override
	{
		TempDirTest::SetUp();
		// Under 022 a file merely created as 0666 would end as 0644, so a copy that relied on the
		// creation mode would be caught.
		old_mask_ = umask(022);
		ASSERT_EQ(0, mkdir("src", 0755));
		ASSERT_EQ(0, mkdir("dst", 0755));
	}
	void TearDown() override
	{
		// The mask belongs to the whole process, so it is put back for the tests that follow.
		umask(old_mask_);
		TempDirTest::TearDown();
	}
	int Copy(tree_copy_fault *fault = nullptr) { return copy_tree_at(AT_FDCWD, "src", AT_FDCWD, "dst", fault); }
	mode_t old_mask_ = 0;
};

// Modes the file-creation mask would cut (0666, 0777) come out whole; a
// directory closed to its owner is still filled and gets its mode last.
TEST_F(TreeCopyTest, ContentsModesAndLinksAreKept)
{
	WriteFile("src/plain", "plain\n", 0644);
	WriteFile("src/run", "#!/bin/sh\n", 0755);
	WriteFile("src/secret", "s", 0600);
	WriteFile("src/shared", "everyone", 0666);
	WriteFile("src/all", "", 0777);
	WriteFile("src/ro", "r", 0444);
	// Mode 0 shuts out even the owner, so the copy can read this one only with root's rights.
	WriteFile("src/none", "n", 0);
	std::string big(3 << 20, 0);
	// 253 divides no power of two, so a block put in the wrong place shows: byte 4096 is 48, not 0
	// again.
	for (size_t i = 0; i < big.size(); i++) big[i] = (char)(i % 253);
	WriteFile("src/big", big, 0640);
	WriteFile("src/a/b/c/deep", "deep", 0644);
	ASSERT_EQ(0, mkdir("src/empty", 0700));
	ASSERT_EQ(0, mkdir("src/open", 0777));
	WriteFile("src/closed/inside", "i", 0644);
	// Closed only after it is filled, because 0555 would refuse a plain owner the new entry.
	ASSERT_EQ(0, chmod("src/closed", 0555));
	ASSERT_EQ(0, symlink("plain", "src/rel"));
	ASSERT_EQ(0, symlink("/etc/passwd", "src/abs"));
	ASSERT_EQ(0, symlink("nowhere/at/all", "src/dangling"));
	ASSERT_EQ(0, symlink("a", "src/dirlink"));
	// Longer than a file name may be (255) but within a path's limit, so a short buffer for the
	// target would cut it.
	ASSERT_EQ(0, symlink(std::string(3000, 'x').c_str(), "src/longtarget"));

	tree_copy_fault fault;
	ASSERT_EQ(0, Copy(&fault)) << fault.path << ": " << strerror(errno);
	EXPECT_TRUE(SameTree("src", "dst"));
	struct stat sb;
	ASSERT_EQ(0, lstat("dst/dirlink", &sb));
	EXPECT_TRUE(S_ISLNK(sb.st_mode)) << "a link to a directory is copied as a link";
	// A plain owner cannot remove entries from a 0555 directory, so both are opened again for the
	// cleanup.
	chmod("dst/closed", 0755);
	chmod("src/closed", 0755);
}

// Every file's and directory's modification time, nanoseconds included,
// whatever the copy made in a directory after its own time was looked at;
// a link's target keeps its own time.
TEST_F(TreeCopyTest, ModificationTimesAreKept)
{
	WriteFile("src/file", "f", 0644);
	WriteFile("src/ro", "r", 0444);
	WriteFile("src/big", std::string(1 << 20, 'b'), 0644);
	WriteFile("src/a/b/deep", "d", 0644);
	WriteFile("src/closed/inside", "i", 0644);
	ASSERT_EQ(0, mkdir("src/empty", 0755));
	// From dst/link, "../target" leads to this same file, so setting a time through the copied
	// link would change its 42 seconds.
	WriteFile("target", "t", 0644);
	ASSERT_EQ(0, symlink("../target", "src/link"));
	const struct {
		const char *name;
		long long sec;
		long nsec;
	} times[] = {
		{"src/file", 1000000000, 1}, {"src/ro", 1000000001, 999999999}, {"src/big", 86400, 0},
		{"src/a/b/deep", 1200000000, 500}, {"src/a/b", 1200000001, 0}, {"src/a", 1200000002, 7},
		{"src/closed/inside", 3, 0}, {"src/closed", 4, 4}, {"src/empty", 1300000000, 123456789},
		{"target", 42, 0},
	};
	// Times are set once everything exists, since making an entry changes its directory's time;
	// the chmod after this leaves modification times alone.
	for (auto &t : times) qntest::SetTime(t.name, t.sec, t.nsec);
	ASSERT_EQ(0, chmod("src/closed", 0555));
	ASSERT_EQ(0, Copy());
	qntest::TimesSnapshot want = qntest::SnapshotTimes("src");
	want.erase(".");  // the top is the caller's
	qntest::TimesSnapshot got = qntest::SnapshotTimes("dst");
	got.erase(".");
	EXPECT_EQ(got, want);
	EXPECT_EQ(qntest::TimeOf("target"), "42.000000000");
	chmod("dst/closed", 0755);
	chmod("src/closed", 0755);
}

TEST_F(TreeCopyTest, SetIdAndStickyBitsAreDropped)
{
	WriteFile("src/suid", "x", 0755);
	// A separate chmod after the contents, as writing to a file can clear its set-ID bits.
	ASSERT_EQ(0, chmod("src/suid", 04755));
	WriteFile("src/sgid", "x", 0755);
	ASSERT_EQ(0, chmod("src/sgid", 02755));
	ASSERT_EQ(0, mkdir("src/sticky", 0777));
	ASSERT_EQ(0, chmod("src/sticky", 01777));
	ASSERT_EQ(0, Copy());
	EXPECT_TRUE(qntest::HasMode("dst/suid", 0755));
	EXPECT_TRUE(qntest::HasMode("dst/sgid", 0755));
	EXPECT_TRUE(qntest::HasMode("dst/sticky", 0777));
}

// Hard links are not kept: each name gets its own file.
TEST_F(TreeCopyTest, HardLinksBecomeSeparateFiles)
{
	WriteFile("src/one", "same", 0644);
	ASSERT_EQ(0, link("src/one", "src/two"));
	ASSERT_EQ(0, Copy());
	EXPECT_TRUE(SameTree("src", "dst"));
	struct stat a, b;
	ASSERT_EQ(0, stat("dst/one", &a));
	ASSERT_EQ(0, stat("dst/two", &b));
	// Both names lie in one directory, so differing inode numbers are enough to show two files.
	EXPECT_NE(a.st_ino, b.st_ino);
}

TEST_F(TreeCopyTest, RelativeToDescriptors)
{
	WriteFile("src/sub/f", "x", 0644);
	int s = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	int d = open("dst", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	ASSERT_EQ(0, mkdirat(d, "into", 0755));
	// The source's contents go straight into the given top: src/sub/f becomes into/f, not
	// into/sub/f.
	EXPECT_EQ(0, copy_tree_at(s, "src/sub", d, "into"));
	EXPECT_TRUE(qntest::FileHasContents("dst/into/f", "x"));
	close(s);
	close(d);
}

// Each failure names the entry: the source's name for what could not be
// read, the copy's for what could not be made.
TEST_F(TreeCopyTest, FailuresNameTheEntry)
{
	const struct {
		const char *what;
		void (*make)();
		int err;
		const char *path;
		// True when the entry is of a kind the copy does not handle, false when a system call
		// failed on an ordinary one.
		bool not_copyable;
	} rows[] = {
	    {"a named pipe", [] { mkfifo("src/d/pipe", 0644); }, EINVAL, "src/d/pipe", true},
	    {"a directory that exists in the copy", [] { WriteFile("dst/d/x", "old"); }, EEXIST, "dst/d", false},
	    {"a pipe deeper down", [] { mkdir("src/d/e", 0755); mkfifo("src/d/e/p", 0600); }, EINVAL, "src/d/e/p", true},
	};
	for (auto &r : rows) {
		SCOPED_TRACE(r.what);
		// Made before each row's own step, which puts a pipe under it or a directory of the same
		// name in dst.
		mkdir("src/d", 0755);
		r.make();
		tree_copy_fault fault;
		errno = 0;
		EXPECT_EQ(-1, Copy(&fault));
		EXPECT_EQ(r.err, errno) << strerror(errno);
		EXPECT_EQ(r.path, fault.path);
		EXPECT_EQ(r.not_copyable, fault.not_copyable);
		// Both trees start afresh for each row: a leftover pipe, or a dst/d from the failed copy,
		// would decide the next row's result.
		qntest::RemoveTree("src");
		qntest::RemoveTree("dst");
		mkdir("src", 0755);
		mkdir("dst", 0755);
	}
}

TEST_F(TreeCopyTest, MissingTopsAndNothingOverwritten)
{
	tree_copy_fault fault;
	errno = 0;
	EXPECT_EQ(-1, copy_tree_at(AT_FDCWD, "nosuch", AT_FDCWD, "dst", &fault));
	EXPECT_EQ(ENOENT, errno);
	EXPECT_EQ("nosuch", fault.path);
	errno = 0;
	EXPECT_EQ(-1, copy_tree_at(AT_FDCWD, "src", AT_FDCWD, "nosuch", &fault));
	EXPECT_EQ(ENOENT, errno);
	EXPECT_EQ("nosuch", fault.path);
	// The link leads to a real directory, so ENOTDIR can come only from refusing to follow it.
	ASSERT_EQ(0, symlink("src", "dstlink"));
	errno = 0;
	EXPECT_EQ(-1, copy_tree_at(AT_FDCWD, "src", AT_FDCWD, "dstlink", &fault)) << "the copy's top is never a link";
	EXPECT_EQ(ENOTDIR, errno);

	WriteFile("src/f", "new", 0644);
	WriteFile("dst/f", "old", 0644);
	errno = 0;
	EXPECT_EQ(-1, Copy(&fault));
	EXPECT_EQ(EEXIST, errno);
	EXPECT_EQ("dst/f", fault.path);
	EXPECT_TRUE(qntest::FileHasContents("dst/f", "old"));
}

// Returns 1 when the copy failed and named the source file, -2 when the setup failed, and
// otherwise the copy's own result: 0 if it wrongly succeeded, -1 if the fault was wrong.
int CopyUnreadable(const char *)
{
	if (mkdir("u", 0755) != 0 || mkdir("u/src", 0755) != 0 || mkdir("u/dst", 0755) != 0) return -2;
	// Mode 0 applies to later opens only; this one still yields a descriptor, and the copy's own
	// open is then refused.
	int f = open("u/src/closed", O_WRONLY | O_CREAT | O_CLOEXEC, 0);
	if (f < 0) return -2;
	close(f);
	tree_copy_fault fault;
	int rc = copy_tree_at(AT_FDCWD, "u/src", AT_FDCWD, "u/dst", &fault);
	// Kept across the string comparison, as the caller checks errno along with the return value.
	int e = errno;
	bool named = fault.path == "u/src/closed" && !fault.not_copyable;
	errno = e;
	return rc == -1 && named ? 1 : rc;
}

TEST_F(TreeCopyTest, AnUnreadableFileNamesTheSource)
{
	// The unprivileged user must be able to make "u" in here.
	ASSERT_EQ(0, chmod(tmp().c_str(), 0777));
	auto r = qntest::RunUnprivileged(CopyUnreadable, "");
	if (!r.ran) GTEST_SKIP() << "cannot drop privileges here";
	EXPECT_EQ(1, r.ret);
	EXPECT_EQ(EACCES, r.err);
}

}  // namespace
