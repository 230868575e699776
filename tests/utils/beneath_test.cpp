// Tests of utils/beneath: what open_beneath opens and what it refuses, the
// same with openat2 and with the walk that stands in for it (openat2 refused
// by a seccomp filter, with ENOSYS and with EPERM), that a refusal is learnt
// once, and the lexical check path_fault_of.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "fileutils.h"
#include "internal.h"
#include "test_util.h"

namespace {

using qntest::TempDirTest;

// d/ d/e/ d/f f, and links: ln -> d, d/up -> .., dangling -> missing.
void MakeTree(const std::string &top)
{
	ASSERT_EQ(0, mkdir(top.c_str(), 0755));
	ASSERT_EQ(0, mkdir((top + "/d").c_str(), 0755));
	ASSERT_EQ(0, mkdir((top + "/d/e").c_str(), 0755));
	qntest::WriteFile(top + "/d/f", "x");
	qntest::WriteFile(top + "/f", "x");
	ASSERT_EQ(0, symlink("d", (top + "/ln").c_str()));
	ASSERT_EQ(0, symlink("..", (top + "/d/up").c_str()));
	ASSERT_EQ(0, symlink("missing", (top + "/dangling").c_str()));
}

constexpr int kCreate = O_WRONLY | O_CREAT | O_EXCL;

// Each row: what is asked, and "opens NAME" (the very file that NAME is,
// not following a link) or "fails ERRNO". After the table, names that a
// refused create must not have made are looked for.
const struct Row {
	const char *rel;
	int flags;
	const char *want;
} kRows[] = {
    {"d", O_RDONLY | O_DIRECTORY, "opens d"},
    {"d/e", O_PATH | O_DIRECTORY, "opens d/e"},
    {"./d//e/.", O_RDONLY, "opens d/e"},
    {"d/e/", O_PATH, "opens d/e"},
    {"d/f", O_RDONLY, "opens d/f"},
    {"", O_RDONLY | O_DIRECTORY, "opens ."},
    {".", O_PATH, "opens ."},
    // A link planted in the middle, or at the end.
    {"ln/f", O_RDONLY, "fails ELOOP"},
    {"ln/e/", O_PATH | O_DIRECTORY, "fails ELOOP"},
    {"d/up/f", O_RDONLY, "fails ELOOP"},
    {"ln", O_RDONLY, "fails ELOOP"},
    {"ln", O_RDONLY | O_DIRECTORY, "fails ELOOP"},
    {"ln", O_PATH, "fails ELOOP"},
    {"ln/", O_PATH, "fails ELOOP"},
    // O_NOFOLLOW: the last component is what open(2) makes of a link.
    {"ln", O_PATH | O_NOFOLLOW, "opens ln"},
    {"ln", O_RDONLY | O_DIRECTORY | O_NOFOLLOW, "fails ENOTDIR"},
    {"d/f", O_RDONLY | O_NOFOLLOW, "opens d/f"},
    // Outside the directory, however it is asked.
    {"..", O_PATH, "fails EXDEV"},
    {"d/../d", O_PATH, "fails EXDEV"},
    {"d/e/../../f", O_RDONLY, "fails EXDEV"},
    {"/", O_PATH, "fails EXDEV"},
    {"/etc", O_RDONLY, "fails EXDEV"},
    // Missing, and through a file.
    {"missing", O_RDONLY, "fails ENOENT"},
    {"d/missing/f", O_RDONLY, "fails ENOENT"},
    {"f/x", O_RDONLY, "fails ENOTDIR"},
    {"d/f/", O_RDONLY, "fails ENOTDIR"},
    {"d/f", O_RDONLY | O_DIRECTORY, "fails ENOTDIR"},
    // Creating.
    {"d/new", kCreate, "opens d/new"},
    {"d/new", kCreate, "fails EEXIST"},
    {"ln/made", kCreate, "fails ELOOP"},
    {"dangling", O_WRONLY | O_CREAT, "fails ELOOP"},
    {"ln", kCreate, "fails EEXIST"},
    {"d/f/made", kCreate, "fails ENOTDIR"},
};
const char *const kNeverMade[] = {"d/made", "missing"};

// What open_beneath(top, row) gave, in a row's words.
std::string Outcome(int top, const Row &row)
{
	qn::Fd fd(open_beneath(top, row.rel, row.flags, 0600));
	if (!fd) return std::string("fails ") + strerrorname_np(errno);
	if (fcntl(fd.get(), F_GETFD) != FD_CLOEXEC) return "opens without close-on-exec";
	struct stat got;
	if (fstat(fd.get(), &got) != 0) return "opens what fstat refuses";
	std::string want = row.want;
	if (want.rfind("opens ", 0) == 0) {
		struct stat sb;
		if (fstatat(top, want.c_str() + 6, &sb, AT_SYMLINK_NOFOLLOW) == 0 && sb.st_dev == got.st_dev &&
		    sb.st_ino == got.st_ino)
			return want;
	}
	return "opens another file";
}

// The outcomes of every row and the names that must not have been made,
// one a line, beneath dir.
std::string Outcomes(const std::string &dir)
{
	qn::Fd top(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
	if (!top) return "cannot open " + dir;
	std::string out;
	for (const Row &row : kRows) out += std::string(row.rel) + ": " + Outcome(top.get(), row) + "\n";
	for (const char *name : kNeverMade)
		if (faccessat(top.get(), name, F_OK, AT_SYMLINK_NOFOLLOW) == 0) out += std::string(name) + " was made\n";
	return out;
}

std::string Expected()
{
	std::string out;
	for (const Row &row : kRows) out += std::string(row.rel) + ": " + row.want + "\n";
	return out;
}

// What fn() returned in a forked child (its standard output through a
// pipe), or a line that says how the child ended otherwise.
std::string InChild(const std::function<std::string()> &fn)
{
	int p[2];
	if (pipe(p) != 0) return "no pipe";
	fflush(nullptr);
	pid_t pid = fork();
	if (pid == 0) {
		close(p[0]);
		std::string s = fn();
		_exit(write_all(p[1], s.data(), s.size()) == 0 ? 0 : 1);
	}
	close(p[1]);
	std::string got;
	char buf[4096];
	for (ssize_t n; (n = read_all(p[0], buf, sizeof buf)) > 0;) got.append(buf, (size_t)n);
	close(p[0]);
	int status = 0;
	if (pid < 0 || waitpid(pid, &status, 0) != pid) return "no child";
	if (WIFSIGNALED(status)) return got + "killed by signal " + std::to_string(WTERMSIG(status));
	if (WEXITSTATUS(status) != 0) return got + "exit " + std::to_string(WEXITSTATUS(status));
	return got;
}

// Whether this kernel has openat2 (so that the first way is really tried).
bool KernelHasOpenat2()
{
	struct open_how how;
	memset(&how, 0, sizeof how);
	how.flags = O_PATH;
	int fd = (int)syscall(SYS_openat2, AT_FDCWD, ".", &how, sizeof how);
	if (fd >= 0) close(fd);
	return fd >= 0;
}

class BeneathTest : public TempDirTest {};

TEST_F(BeneathTest, WithOpenat2)
{
	if (!KernelHasOpenat2()) GTEST_SKIP() << "this kernel has no openat2; the walk is tested below";
	MakeTree(tmp() + "/t");
	EXPECT_EQ(Expected(), InChild([&] { return Outcomes(tmp() + "/t"); }));
}

// The walk of one component at a time answers as openat2 does, whether the
// call is missing (ENOSYS) or a filter refuses it (EPERM).
TEST_F(BeneathTest, TheWalkAnswersAsOpenat2Does)
{
	for (int err : {ENOSYS, EPERM}) {
		SCOPED_TRACE(strerrorname_np(err));
		const std::string dir = tmp() + "/" + strerrorname_np(err);
		MakeTree(dir);
		EXPECT_EQ(Expected(), InChild([&] {
			          qntest::RefuseOpenat2(err);
			          return Outcomes(dir);
		          }));
	}
}

// Once refused, openat2 is not tried again: a second filter that kills the
// process at the next openat2 lets the whole table run.
TEST_F(BeneathTest, ARefusalIsLearntOnce)
{
	MakeTree(tmp() + "/t");
	EXPECT_EQ(Expected(), InChild([&] {
		          qntest::NoOpenat2();
		          qn::Fd first(open_beneath(AT_FDCWD, "t/d", O_PATH));
		          if (!first) return std::string("the first open failed");
		          qntest::KillOnOpenat2();
		          return Outcomes(tmp() + "/t");
	          }));
}

// Threads that meet the refusal at once learn it alike (one memory, which
// ThreadSanitizer watches), and every open still succeeds.
TEST_F(BeneathTest, ThreadsLearnTheRefusalTogether)
{
	MakeTree(tmp() + "/t");
	EXPECT_EQ("", InChild([&] {
		          qntest::NoOpenat2();
		          std::vector<std::string> errs(4);
		          std::vector<std::thread> threads;
		          for (std::string &e : errs)
			          threads.emplace_back([&e] {
				          for (int i = 0; i < 50; i++) {
					          qn::Fd fd(open_beneath(AT_FDCWD, "t/d/e", O_PATH));
					          if (!fd) e = strerror(errno);
				          }
			          });
		          for (std::thread &t : threads) t.join();
		          std::string out;
		          for (const std::string &e : errs) out += e;
		          return out;
	          }));
}

// A path longer than one call takes (PATH_MAX) is walked one component at a
// time, with openat2 as without it.
TEST_F(BeneathTest, PathsLongerThanPathMaxAreOpened)
{
	const std::string part(200, 'p');
	std::string rel;
	qn::Fd at(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
	ASSERT_TRUE(at);
	for (int level = 0; level < 25; level++) {
		ASSERT_EQ(0, mkdirat(at.get(), part.c_str(), 0755));
		at.reset(openat(at.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
		ASSERT_TRUE(at);
		rel += (rel.empty() ? "" : "/") + part;
	}
	ASSERT_GT(rel.size(), (size_t)PATH_MAX);
	auto deep = [&] {
		qn::Fd fd(open_beneath(AT_FDCWD, (rel + "/deepest").c_str(), kCreate, 0600));
		return std::string(fd ? "made" : strerror(errno));
	};
	EXPECT_EQ("made", deep());
	ASSERT_EQ(0, unlinkat(at.get(), "deepest", 0));
	EXPECT_EQ("made", InChild([&] {
		          qntest::NoOpenat2();
		          return deep();
	          }));
	// The test's own clean-up takes full names; the library's removal does not.
	EXPECT_EQ(0, remove_tree_at(AT_FDCWD, part.c_str()));
}

// open_step: one component, never followed.
TEST_F(BeneathTest, OneStepNeverFollowsALink)
{
	MakeTree("t");
	qn::Fd top(open("t", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
	ASSERT_TRUE(top);
	const struct {
		const char *name;
		int flags;
		int err;  // 0: opened
	} rows[] = {
	    {"d", O_PATH | O_DIRECTORY, 0},
	    {"f", O_RDONLY, 0},
	    {"ln", O_PATH | O_DIRECTORY, ELOOP},
	    {"ln", O_RDONLY | O_DIRECTORY, ELOOP},
	    {"ln", O_RDONLY, ELOOP},
	    {"ln", O_PATH, 0},  // the link itself
	    {"f", O_RDONLY | O_DIRECTORY, ENOTDIR},
	    {"missing", O_PATH, ENOENT},
	};
	for (const auto &row : rows) {
		SCOPED_TRACE(std::string(row.name) + " " + std::to_string(row.flags));
		qn::Fd fd(open_step(top.get(), row.name, row.flags));
		EXPECT_EQ(row.err, fd ? 0 : errno);
	}
}

// open_parent_beneath: the directory that holds the last component.
TEST_F(BeneathTest, TheParentOfTheLastComponent)
{
	MakeTree("t");
	qn::Fd top(open("t", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
	ASSERT_TRUE(top);
	const struct {
		std::string rel;
		int err;              // 0: opened
		std::string parent;   // relative to t
		std::string last;
	} rows[] = {
	    {"f", 0, ".", "f"},
	    {"d/f", 0, "d", "f"},
	    {"d/e/new", 0, "d/e", "new"},
	    {"ln/f", ELOOP, "", "f"},
	    {"f/x", ENOTDIR, "", "x"},
	    {"d/../f", EXDEV, "", "f"},
	    {"/etc/passwd", EXDEV, "", "passwd"},
	};
	for (const auto &row : rows) {
		SCOPED_TRACE(row.rel);
		std::string last;
		qn::Fd fd(open_parent_beneath(top.get(), row.rel, &last));
		EXPECT_EQ(row.err, fd ? 0 : errno);
		EXPECT_EQ(row.last, last);
		if (!fd || row.err) continue;
		struct stat a, b;
		ASSERT_EQ(0, fstat(fd.get(), &a));
		ASSERT_EQ(0, stat(("t/" + row.parent).c_str(), &b));
		EXPECT_TRUE(a.st_dev == b.st_dev && a.st_ino == b.st_ino) << "not t/" << row.parent;
	}
}

TEST(PathFaultTest, NamesTheFirstFault)
{
	const struct {
		std::string path;
		path_fault loose, canonical;  // with rules 0 and kPathCanonical
	} rows[] = {
	    {"a", path_fault::none, path_fault::none},
	    {"a/b/c", path_fault::none, path_fault::none},
	    {"./a//b", path_fault::none, path_fault::loose},
	    {"a/./b", path_fault::none, path_fault::loose},
	    {"...", path_fault::none, path_fault::none},
	    {"a..", path_fault::none, path_fault::none},
	    {"", path_fault::empty, path_fault::empty},
	    {std::string("a\0b", 3), path_fault::nul, path_fault::nul},
	    {"/a", path_fault::absolute, path_fault::absolute},
	    {"/../a", path_fault::absolute, path_fault::absolute},
	    {"..", path_fault::dotdot, path_fault::dotdot},
	    {"a/../b", path_fault::dotdot, path_fault::dotdot},
	    {"a/..", path_fault::dotdot, path_fault::dotdot},
	    {"a//../", path_fault::dotdot, path_fault::dotdot},
	    {".", path_fault::no_name, path_fault::loose},
	    {"a/", path_fault::no_name, path_fault::loose},
	    {"a/.", path_fault::no_name, path_fault::loose},
	};
	for (const auto &row : rows) {
		SCOPED_TRACE(row.path);
		EXPECT_EQ(row.loose, path_fault_of(row.path));
		EXPECT_EQ(row.canonical, path_fault_of(row.path, kPathCanonical));
	}
}

}  // namespace
