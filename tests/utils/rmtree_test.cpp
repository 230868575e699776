// Tree removal: locked directories, single names, links, failures.
#include "fileutils.h"
#include "test_util.h"
#include "utils.h"

#include <fcntl.h>
#include <grp.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace {

using qntest::DoesNotExist;
using qntest::FileHasContents;
using qntest::TempDirTest;
using qntest::WriteFile;

constexpr uid_t kNobody = 65534;

struct ChildResult {
	int code = -1;    // exit code, -1 when the child did not exit
	std::string err;  // what it wrote to standard error
};

// Runs fn in a child whose standard error is captured; as root, the child
// first becomes the unprivileged user "nobody", so that permission bits
// count. The child's exit code is fn's result.
ChildResult InChild(bool drop, const std::function<int()> &fn)
{
	ChildResult r;
	int p[2];
	if (pipe(p) != 0) return r;
	fflush(stderr);
	pid_t pid = fork();
	if (pid == 0) {
		close(p[0]);
		dup2(p[1], 2);
		if (drop && (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0)) _exit(99);
		int rc = fn();
		fflush(stderr);
		_exit(rc);
	}
	close(p[1]);
	char buf[4096];
	ssize_t n;
	while ((n = read(p[0], buf, sizeof buf)) > 0) r.err.append(buf, n);
	close(p[0]);
	int st = 0;
	waitpid(pid, &st, 0);
	if (WIFEXITED(st)) r.code = WEXITSTATUS(st);
	return r;
}

// A directory "work" in the test's directory that the child may use: as
// root it is handed to nobody and the test directory opened for search.
void PrepareWork(const std::string &tmp)
{
	ASSERT_EQ(mkdir("work", 0755), 0);
	if (geteuid() == 0) {
		ASSERT_EQ(chmod(tmp.c_str(), 0711), 0);
		ASSERT_EQ(chown("work", kNobody, kNobody), 0);
	}
}

class RmtreeTest : public TempDirTest {};

TEST_F(RmtreeTest, RemovesTreeWithDirectoriesOfMode0000And0500)
{
	PrepareWork(tmp());
	ChildResult r = InChild(geteuid() == 0, [] {
		if (chdir("work") != 0) return 90;
		// t/locked (0000) holds files and a subdirectory; t/ro (0500) holds
		// a file and t/ro/inner (0500) another; t itself is 0500.
		if (mkdir("t", 0755) || mkdir("t/locked", 0755) || mkdir("t/locked/sub", 0755) ||
		    mkdir("t/ro", 0755) || mkdir("t/ro/inner", 0755))
			return 91;
		for (const char *f : {"t/file", "t/locked/a", "t/locked/sub/b", "t/ro/c", "t/ro/inner/d.txt"}) {
			int fd = open(f, O_WRONLY | O_CREAT, 0644);
			if (fd < 0) return 92;
			close(fd);
		}
		if (symlink("../file", "t/ro/link") || chmod("t/ro/inner", 0500) || chmod("t/ro", 0500) ||
		    chmod("t/locked/sub", 0000) || chmod("t/locked", 0000) || chmod("t", 0500))
			return 93;
		int rc = rmtree("t");
		struct stat sb;
		if (rc != 0) return 1;
		return lstat("t", &sb) == 0 ? 2 : 0;
	});
	EXPECT_EQ(r.code, 0) << "1: rmtree failed, 2: t is left, 9x: setup failed\n" << r.err;
	EXPECT_EQ(r.err, "");
	EXPECT_TRUE(DoesNotExist("work/t"));
}

TEST_F(RmtreeTest, RemovesJustAPlainFileOrALinkWithoutFollowingIt)
{
	WriteFile("outside/keep", "kept");
	ASSERT_EQ(symlink("outside", "link"), 0);
	WriteFile("plain", "x");
	ASSERT_EQ(mkdir("t", 0755), 0);
	ASSERT_EQ(symlink("../outside", "t/in-tree-link"), 0);

	for (const char *name : {"plain", "link", "t"}) {
		SCOPED_TRACE(name);
		testing::internal::CaptureStderr();
		EXPECT_EQ(rmtree(name), 0);
		EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
		EXPECT_TRUE(DoesNotExist(name));
	}
	EXPECT_TRUE(FileHasContents("outside/keep", "kept"));
}

TEST_F(RmtreeTest, MissingPathIsReportedAndFails)
{
	testing::internal::CaptureStderr();
	EXPECT_EQ(rmtree("missing"), -1);
	EXPECT_EQ(testing::internal::GetCapturedStderr(),
	          "utils/dirs:42: missing: No such file or directory\nrmtree(missing) failed.\n");
}

TEST_F(RmtreeTest, NameThatCannotBeRemovedStopsTheRemoval)
{
	if (geteuid() != 0) GTEST_SKIP() << "needs root to make a tree its user cannot change";
	// Root's tree, removed by nobody: the directory cannot be written.
	ASSERT_EQ(chmod(tmp().c_str(), 0711), 0);
	WriteFile("t/f", "x");
	ChildResult r = InChild(true, [] { return rmtree("t"); });
	EXPECT_EQ(r.code, 1);
	EXPECT_NE(r.err.find("utils/rmtree:39: t/f: Permission denied\n"), std::string::npos) << r.err;
	const std::string tail = "rmtree(t) failed.\n";
	ASSERT_GE(r.err.size(), tail.size());
	EXPECT_EQ(r.err.substr(r.err.size() - tail.size()), tail);
	EXPECT_TRUE(FileHasContents("t/f", "x"));
}

}  // namespace
