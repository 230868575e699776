// Tests of utils/removetree: what goes, what stays (whatever a link points
// at), unreadable and deep trees, and the failures.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "fileutils.h"
#include "test_util.h"
#include "utils.h"

namespace {

using qntest::DoesNotExist;
using qntest::TempDirTest;
using qntest::WriteFile;

class RemoveTreeTest : public TempDirTest {
protected:
	// Outside the trees removed: must survive every case.
	void SetUp() override
	{
		TempDirTest::SetUp();
		ASSERT_EQ(0, mkdir("outside", 0755));
		WriteFile("outside/keep", "precious");
		ASSERT_EQ(0, mkdir("outside/dir", 0755));
		WriteFile("outside/dir/keep", "precious");
	}
	::testing::AssertionResult OutsideIntact()
	{
		return qntest::SameTree(outside_, qntest::SnapshotTree("outside"));
	}
	qntest::TreeSnapshot outside_ = {{".", "d 0755"}, {"dir", "d 0755"}, {"dir/keep", "f 0644 precious"},
	                                 {"keep", "f 0644 precious"}};
};

TEST_F(RemoveTreeTest, RemovesEveryKindOfTree)
{
	const struct {
		const char *what;
		void (*make)();
	} rows[] = {
	    {"a file", [] { WriteFile("t", "x"); }},
	    {"an empty directory", [] { mkdir("t", 0755); }},
	    {"a nested tree",
	     [] {
		     WriteFile("t/a/b/c/f", "x");
		     WriteFile("t/a/g", "y");
		     WriteFile("t/h", "");
		     mkdir("t/a/empty", 0755);
	     }},
	    {"links inside, to the outside",
	     [] {
		     mkdir("t", 0755);
		     (void)!symlink("../outside", "t/up");
		     (void)!symlink("../outside/keep", "t/file");
		     (void)!symlink("/", "t/root");
		     (void)!symlink("nowhere", "t/dangling");
	     }},
	    {"a link itself, to a directory", [] { (void)!symlink("outside", "t"); }},
	    {"a pipe and a socket-free special file", [] {
		     mkdir("t", 0755);
		     mkfifo("t/pipe", 0600);
	     }},
	    {"directories closed to their owner",
	     [] {
		     WriteFile("t/a/f", "x");
		     WriteFile("t/b/c/f", "x");
		     chmod("t/b/c", 0);
		     chmod("t/b", 0500);
		     chmod("t/a", 0);
		     chmod("t", 0555);
	     }},
	    {"many entries, more than one listing batch", [] {
		     mkdir("t", 0755);
		     for (int i = 0; i < 600; i++) {
			     std::string n = "t/entry-with-a-longish-name-" + std::to_string(i);
			     if (i % 3) {
				     WriteFile(n, "");
			     } else {
				     WriteFile(n + "/inner", "");
			     }
		     }
	     }},
	};
	for (auto &r : rows) {
		SCOPED_TRACE(r.what);
		r.make();
		errno = 0;
		EXPECT_EQ(0, remove_tree_at(AT_FDCWD, "t")) << strerror(errno);
		EXPECT_TRUE(DoesNotExist("t"));
		EXPECT_TRUE(OutsideIntact());
	}
}

TEST_F(RemoveTreeTest, RelativeToADescriptorAndMissingNames)
{
	WriteFile("base/t/f", "x");
	int base = open("base", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	ASSERT_LE(0, base);
	EXPECT_EQ(0, remove_tree_at(base, "t"));
	EXPECT_TRUE(DoesNotExist("base/t"));
	EXPECT_EQ(0, remove_tree_at(base, "t")) << "a missing name is gone already";
	close(base);
	errno = 0;
	EXPECT_EQ(-1, remove_tree_at(999, "t"));
	EXPECT_EQ(EBADF, errno);
}

// The contents of an open directory go, the directory stays, even once its
// name stands for something else: the tree removed is the one opened.
TEST_F(RemoveTreeTest, ContentsOfTheDirectoryOpenedWhateverItsNameBecomes)
{
	WriteFile("t/a/b/f", "x");
	WriteFile("t/g", "y");
	ASSERT_EQ(0, symlink("../outside", "t/up"));
	ASSERT_EQ(0, chmod("t", 0500));
	int fd = open("t", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	ASSERT_LE(0, fd);
	ASSERT_EQ(0, rename("t", "moved"));
	ASSERT_EQ(0, symlink("outside", "t"));
	EXPECT_EQ(0, remove_tree_contents(fd));
	close(fd);
	EXPECT_TRUE(qntest::IsEmptyDir("moved"));
	EXPECT_TRUE(OutsideIntact());
	errno = 0;
	EXPECT_EQ(-1, remove_tree_contents(999));
	EXPECT_EQ(EBADF, errno);
}

// No path is ever formed: a tree whose names are far longer than PATH_MAX
// goes as easily as a flat one.
TEST_F(RemoveTreeTest, NamesLongerThanAnyPathBuffer)
{
	std::string seg(250, 'n');
	ASSERT_EQ(0, mkdir("t", 0755));
	int fd = open("t", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	ASSERT_LE(0, fd);
	for (int i = 0; i < 40; i++) {   // 10,000 bytes of path
		ASSERT_EQ(0, mkdirat(fd, seg.c_str(), 0755));
		int next = openat(fd, seg.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
		ASSERT_LE(0, next);
		close(fd);
		fd = next;
	}
	int f = openat(fd, "leaf", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
	ASSERT_LE(0, f);
	close(f);
	close(fd);
	EXPECT_EQ(0, remove_tree_at(AT_FDCWD, "t"));
	EXPECT_TRUE(DoesNotExist("t"));
}

// Without the right to remove, it fails with the system's reason and
// removes what it may.
int RemoveInReadOnlyParent(const char *)
{
	if (mkdir("ro", 0755) != 0 || mkdir("ro/t", 0755) != 0) return -2;
	int f = open("ro/t/f", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
	if (f < 0) return -2;
	close(f);
	if (chmod("ro", 0555) != 0) return -2;
	int rc = remove_tree_at(AT_FDCWD, "ro/t");
	int e = errno;
	struct stat sb;
	bool emptied = lstat("ro/t/f", &sb) != 0 && lstat("ro/t", &sb) == 0;
	chmod("ro", 0755);
	errno = e;
	return rc == -1 && emptied ? 1 : rc;
}

TEST_F(RemoveTreeTest, FailsWithTheSystemsReason)
{
	ASSERT_EQ(0, chmod(tmp().c_str(), 0777));
	auto r = qntest::RunUnprivileged(RemoveInReadOnlyParent, "");
	if (!r.ran) GTEST_SKIP() << "cannot drop privileges here";
	EXPECT_EQ(1, r.ret) << "failed, with the tree emptied but its top left";
	EXPECT_EQ(EACCES, r.err);
}

// As an ordinary user the permission bits count: directories closed to
// their owner are opened up so that they can be emptied.
int RemoveClosedDirectories(const char *)
{
	if (mkdir("c", 0755) != 0 || mkdir("c/a", 0755) != 0 || mkdir("c/a/b", 0755) != 0) return -2;
	int f = open("c/a/b/f", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
	if (f < 0) return -2;
	close(f);
	if (chmod("c/a/b", 0) != 0 || chmod("c/a", 0100) != 0 || chmod("c", 0500) != 0) return -2;
	int rc = remove_tree_at(AT_FDCWD, "c");
	struct stat sb;
	if (rc == 0 && lstat("c", &sb) == 0) return -3;
	return rc;
}

TEST_F(RemoveTreeTest, OpensUpClosedDirectoriesAsAnOrdinaryUser)
{
	ASSERT_EQ(0, chmod(tmp().c_str(), 0777));
	auto r = qntest::RunUnprivileged(RemoveClosedDirectories, "");
	if (!r.ran) GTEST_SKIP() << "cannot drop privileges here";
	EXPECT_EQ(0, r.ret) << strerror(r.err) << r.stderr_text;
}

// Made of system calls alone, it may run inside a signal handler: the
// interrupt guard's clean-up removes a tree there.
void RemoveTheTree() { remove_tree_at(AT_FDCWD, "t"); }

TEST_F(RemoveTreeTest, WorksInsideASignalHandler)
{
	WriteFile("t/a/b", "x");
	WriteFile("t/c", "y");
	GTEST_FLAG_SET(death_test_style, "fast");   // the child must share our temporary directory
	EXPECT_EXIT(
	    {
		    interrupt_guard(RemoveTheTree);
		    raise(SIGTERM);
	    },
	    ::testing::ExitedWithCode(128 + SIGTERM), "");
	EXPECT_TRUE(DoesNotExist("t"));
	EXPECT_TRUE(OutsideIntact());
}

}  // namespace
