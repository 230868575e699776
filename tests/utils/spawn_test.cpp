// Tests of utils/spawn and utils/spawnvpio: starting programs without a
// shell, with and without pipes to their standard streams.
#include "test_util.h"
#include "utils.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

using qntest::CaptureFd;
using qntest::FileHasContents;
using qntest::StdFds;
using qntest::ReadFile;
using qntest::WriteFile;

namespace {

// Every test runs in its own temporary directory and must leave the
// process's standard descriptors as they were and no child unwaited.
class SpawnTest : public qntest::TempDirTest {
protected:
	void SetUp() override
	{
		TempDirTest::SetUp();
		before_ = StdFds();
	}
	void TearDown() override
	{
		EXPECT_EQ(StdFds(), before_) << "descriptors 0 to 2 changed";
		errno = 0;
		EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << "a child is left unwaited";
		EXPECT_EQ(errno, ECHILD);
		spawn_preHook = nullptr;
		TempDirTest::TearDown();
	}

private:
	std::vector<std::pair<dev_t, ino_t>> before_;
};
using SpawnDeathTest = SpawnTest;

std::string ReadAll(int fd)
{
	std::string s;
	char buf[4096];
	ssize_t n;
	while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, n);
	return s;
}

int WaitStatus(pid_t pid)
{
	int status = -1;
	return waitpid(pid, &status, 0) == pid ? status : -1;
}

// The probe's report: key -> rest of the line.
std::map<std::string, std::string> ReadReport(const std::string &path)
{
	std::map<std::string, std::string> r;
	std::istringstream in(ReadFile(path));
	std::string line;
	while (std::getline(in, line)) {
		size_t sp = line.find(' ');
		r[line.substr(0, sp)] = sp == std::string::npos ? "" : line.substr(sp + 1);
	}
	return r;
}

std::set<int> FdSet(const std::string &list)
{
	std::set<int> s;
	std::istringstream in(list);
	int fd;
	while (in >> fd) s.insert(fd);
	return s;
}

int hookCalls, hookFlags;
char **hookAv;
void CountingHook(int flags, char **av)
{
	hookCalls++;
	hookFlags = flags;
	hookAv = av;
}

TEST_F(SpawnTest, WaitedChildGivesItsWaitStatus)
{
	struct Row {
		std::vector<const char *> av;
		int status;
	};
	const Row rows[] = {
	    {{"/bin/sh", "-c", "exit 3"}, 768},
	    {{"/bin/sh", "-c", "exit 7"}, 7 << 8},
	    {{"/bin/true"}, 0},
	    {{"/bin/false"}, 1 << 8},
	    {{"/bin/sh", "-c", "kill -9 $$"}, SIGKILL},
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.av.back());
		std::vector<const char *> av = row.av;
		av.push_back(nullptr);
		EXPECT_EQ(qn_spawnvp(0, av[0], const_cast<char **>(av.data())), row.status);
	}
}

TEST_F(SpawnTest, ProgramNotFoundStartsNothing)
{
	spawn_preHook = CountingHook;
	hookCalls = 0;
	for (const char *name : {"no-such-program-qn", "./no-such-program-qn", "/no/such/program"}) {
		SCOPED_TRACE(name);
		char *av[] = {const_cast<char *>(name), nullptr};
		EXPECT_EQ(qn_spawnvp(0, name, av), -1);
		EXPECT_EQ(qn_spawnvp(SPAWN_NOWAIT, name, av), -1);
	}
	EXPECT_EQ(hookCalls, 0) << "the hook runs only for a program that was found";
}

TEST_F(SpawnTest, HookSeesFlagsAndVectorOncePerStart)
{
	spawn_preHook = CountingHook;
	hookCalls = 0;
	char *av[] = {const_cast<char *>("/bin/true"), nullptr};
	pid_t pid = qn_spawnvp(SPAWN_NOWAIT, "/bin/true", av);
	ASSERT_GT(pid, 0);
	EXPECT_EQ(WaitStatus(pid), 0);
	EXPECT_EQ(hookCalls, 1);
	EXPECT_EQ(hookFlags, SPAWN_NOWAIT);
	EXPECT_EQ(hookAv, av);
}

TEST_F(SpawnTest, FoundButNotExecutableExits19WithReport)
{
	WriteFile("notexec", "this is not a program\n", 0755);
	char *av[] = {const_cast<char *>("notexec"), nullptr};
	int status = -2;
	std::string err = CaptureFd(2, [&] { status = qn_spawnvp(0, "./notexec", av); });
	ASSERT_TRUE(WIFEXITED(status)) << status;
	EXPECT_EQ(WEXITSTATUS(status), 19);
	EXPECT_EQ(err, "utils/spawn:43: ./notexec: Exec format error\n");
}

// The report of a failed exec, written without standard I/O so that a
// child of a process with threads may write it, is my_perror's text byte
// for byte, for a known error and an unknown one, and the child ends with
// 19.
TEST_F(SpawnTest, ExecFailureReportIsMyPerrorsText)
{
	for (int e : {ENOEXEC, EACCES, ENOENT, ETXTBSY, 4000}) {
		SCOPED_TRACE(e);
		std::string want = CaptureFd(2, [e] {
			errno = e;
			my_perror("utils/spawn", 43, "/some/program");
		});
		int status = -1;
		std::string got = CaptureFd(2, [e, &status] {
			pid_t pid = fork();
			if (pid == 0) {
				errno = e;
				spawn_exec_failed("/some/program");
			}
			waitpid(pid, &status, 0);
		});
		EXPECT_EQ(got, want);
		ASSERT_TRUE(WIFEXITED(status)) << status;
		EXPECT_EQ(WEXITSTATUS(status), 19);
	}
}

TEST_F(SpawnTest, Argv0IsPassedUnchanged)
{
	char *av[] = {const_cast<char *>("some-other-name"), const_cast<char *>("report"), nullptr};
	ASSERT_EQ(qn_spawnvp(0, PROC_PROBE, av), 0);
	EXPECT_EQ(ReadReport("report")["argv0"], "some-other-name");
}

// Descriptors 3 to 99 never reach a child, 0 to 2 only when it is not
// detached, 100 and up always; a detached child leads its own session unless
// _NO_SETSID is set, even to the empty string.
TEST_F(SpawnTest, ChildKeepsOnlyItsStandardDescriptors)
{
	for (int fd : {5, 100})
		if (fcntl(fd, F_GETFD) != -1) GTEST_SKIP() << "descriptor " << fd << " is in use";
	int null = open("/dev/null", O_RDONLY);
	ASSERT_GE(null, 0);
	dup2(null, 5);  // neither is close-on-exec
	dup2(null, 100);
	close(null);

	struct Row {
		int flags;
		bool noSetsid, stdio, ownSession;
	};
	const Row rows[] = {
	    {0, false, true, false},
	    {SPAWN_NOWAIT, false, true, false},
	    {SPAWN_DETACH, false, false, true},
	    {SPAWN_NOWAIT | SPAWN_DETACH, false, false, true},
	    {SPAWN_DETACH, true, false, false},
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(testing::Message() << "flags " << row.flags << " _NO_SETSID " << row.noSetsid);
		if (row.noSetsid) setenv("_NO_SETSID", "", 1);
		char *av[] = {const_cast<char *>("probe"), const_cast<char *>("report"), nullptr};
		pid_t r = qn_spawnvp(row.flags, PROC_PROBE, av);
		unsetenv("_NO_SETSID");
		if (row.flags == 0) {
			EXPECT_EQ(r, 0);
		} else {
			ASSERT_GT(r, 0) << "a process id comes back at once";
			EXPECT_EQ(WaitStatus(r), 0);
		}
		auto report = ReadReport("report");
		std::set<int> fds = FdSet(report["fds"]);
		EXPECT_EQ(fds.count(5), 0u) << report["fds"];
		EXPECT_EQ(fds.count(100), 1u) << report["fds"];
		for (int fd = 0; fd < 3; fd++) EXPECT_EQ(fds.count(fd), row.stdio ? 1u : 0u) << fd;
		if (row.ownSession)
			EXPECT_EQ(report["sid"], report["pid"]);
		else
			EXPECT_EQ(report["sid"], std::to_string(getsid(0)));
	}
	close(5);
	close(100);
}

TEST_F(SpawnTest, SpawnvpioWithoutPipesInheritsTheStandardStreams)
{
	char *av[] = {const_cast<char *>(PROC_PROBE), const_cast<char *>("report"), nullptr};
	pid_t pid = spawnvpio(nullptr, nullptr, nullptr, av);
	ASSERT_GT(pid, 0);
	EXPECT_EQ(WaitStatus(pid), 0) << "the caller waits; spawnvpio never does";
	std::set<int> fds = FdSet(ReadReport("report")["fds"]);
	for (int fd = 0; fd < 3; fd++) EXPECT_EQ(fds.count(fd), 1u) << fd;
}

TEST_F(SpawnTest, SpawnvpioOutputPipe)
{
	char *av[] = {const_cast<char *>("/bin/echo"), const_cast<char *>("hello"), nullptr};
	int out = -1;
	pid_t pid = spawnvpio(nullptr, &out, nullptr, av);
	ASSERT_GT(pid, 0);
	ASSERT_GE(out, 0);
	EXPECT_EQ(fcntl(out, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC) << "the caller's end is close-on-exec";
	EXPECT_EQ(ReadAll(out), "hello\n");
	close(out);
	EXPECT_EQ(WaitStatus(pid), 0);
}

TEST_F(SpawnTest, SpawnvpioInputPipe)
{
	char *av[] = {const_cast<char *>("/bin/sh"), const_cast<char *>("-c"),
	              const_cast<char *>("cat > out"), nullptr};
	int in = -1;
	pid_t pid = spawnvpio(&in, nullptr, nullptr, av);
	ASSERT_GT(pid, 0);
	EXPECT_EQ(fcntl(in, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
	ASSERT_EQ(write(in, "data\n", 5), 5);
	close(in);  // end of file for the child
	EXPECT_EQ(WaitStatus(pid), 0);
	EXPECT_TRUE(FileHasContents("out", "data\n"));
}

TEST_F(SpawnTest, SpawnvpioAllThreePipes)
{
	char *av[] = {const_cast<char *>("/bin/sh"), const_cast<char *>("-c"),
	              const_cast<char *>("cat; echo err >&2; exit 4"), nullptr};
	int in = -1, out = -1, err = -1;
	pid_t pid = spawnvpio(&in, &out, &err, av);
	ASSERT_GT(pid, 0);
	for (int fd : {in, out, err}) EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC) << fd;
	ASSERT_EQ(write(in, "in\n", 3), 3);
	close(in);
	EXPECT_EQ(ReadAll(out), "in\n");
	EXPECT_EQ(ReadAll(err), "err\n");
	close(out);
	close(err);
	EXPECT_EQ(WaitStatus(pid), 4 << 8);
}

TEST_F(SpawnTest, SpawnvpioProgramNotFound)
{
	char *av[] = {const_cast<char *>("no-such-program-qn"), nullptr};
	int in = 123, out = 123, err = 123;
	EXPECT_EQ(spawnvpio(&in, &out, &err, av), -1);
	EXPECT_EQ(in, -1);
	EXPECT_EQ(out, -1);
	EXPECT_EQ(err, -1);
	EXPECT_EQ(spawnvpio(nullptr, &out, nullptr, av), -1);
	EXPECT_EQ(out, -1);
}

// A pipe may never take descriptor 0 or 1: with one of them closed the
// caller has broken the rules, and the read-end assertion says so.
TEST_F(SpawnDeathTest, SpawnvpioNeedsTheCallersStandardDescriptors)
{
	struct Row {
		int closed, stream;
		const char *message;
	};
	const Row rows[] = {
	    {0, 0, "utils/spawnvpio:16: failed assertion `p0\\[0\\] > 1'"},
	    {1, 1, "utils/spawnvpio:27: failed assertion `p1\\[0\\] > 1'"},
	    {0, 2, "utils/spawnvpio:38: failed assertion `p2\\[0\\] > 1'"},
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.message);
		char *av[] = {const_cast<char *>("/bin/true"), nullptr};
		int fd = -1;
		EXPECT_DEATH(
		    {
			    close(row.closed);
			    spawnvpio(row.stream == 0 ? &fd : nullptr, row.stream == 1 ? &fd : nullptr,
			              row.stream == 2 ? &fd : nullptr, av);
		    },
		    row.message);
	}
}

// With too few descriptors left, a pipe or a copy cannot be made: the call
// reports it, fails, and leaves every descriptor as it was. Run in a child
// process, since the limit stays lowered.
TEST_F(SpawnDeathTest, RunningOutOfDescriptors)
{
	struct Row {
		int left;
		bool (*fails)();
		const char *message;
	};
	static char *av[] = {const_cast<char *>("/bin/true"), nullptr};
	const Row rows[] = {
	    {0, [] { int a = 0; return spawnvpio(&a, nullptr, nullptr, av) == -1 && a == -1; },
	     "utils/spawnvpio:13: pipe: Too many open files"},
	    // Stream 0 is set up (its pipe and the saved copy), stream 1 finds
	    // one descriptor left.
	    {3, [] { int a = 0, b = 0; return spawnvpio(&a, &b, nullptr, av) == -1 && a == -1 && b == -1; },
	     "utils/spawnvpio:24: pipe: Too many open files"},
	    {5,
	     [] {
		     int a = 0, b = 0, c = 0;
		     return spawnvpio(&a, &b, &c, av) == -1 && a == -1 && b == -1 && c == -1;
	     },
	     "utils/spawnvpio:35: pipe: Too many open files"},
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.message);
		EXPECT_EXIT(qntest::ExitZeroIfFailsCleanly(row.left, row.fails), testing::ExitedWithCode(0), row.message);
	}
}

}  // namespace
