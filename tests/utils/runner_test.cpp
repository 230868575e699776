// Tests of utils/runner and utils/interrupt: statuses, the program search,
// the child's directory and streams, its descriptors, and interrupts passed
// on to it.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "test_util.h"
#include "utils.h"

namespace {

using qntest::FileHasContents;
using qntest::ReadFile;
using qntest::TempDirTest;
using qntest::WriteFile;

// Runs the words as one command.
int RunWords(std::vector<std::string> words, const run_options &opt = {})
{
	std::vector<char *> av;
	for (auto &w : words) av.push_back(w.data());
	av.push_back(nullptr);
	return run_command(av.data(), opt);
}

class RunnerTest : public TempDirTest {};

// The program is looked up as qn_spawnvp looks it up, and what it would not
// start is not started: -1 with errno and not a word. A program that is
// found but cannot be executed keeps spawn's contract: the report on the
// child's standard error, and exit status 19.
TEST_F(RunnerTest, StatusesAndTheProgramSearch)
{
	WriteFile("bin/script", "#!/bin/sh\nexit 7\n", 0755);
	WriteFile("bin/noshebang", "exit 5\n", 0755);   // a shell would run it
	WriteFile("bin/notexec", "#!/bin/sh\nexit 0\n", 0644);
	std::string path = tmp() + "/bin:" + tmp() + "/lib:/bin:/usr/bin";
	qntest::ScopedEnv env("PATH", path.c_str());
	enum Outcome { kExit, kSignal, kNotStarted };
	const struct {
		std::vector<std::string> argv;
		Outcome outcome;
		int code;  // exit code, signal or errno
		std::string err;
	} rows[] = {
	    {{"/bin/sh", "-c", "exit 3"}, kExit, 3, ""},
	    {{"sh", "-c", "exit 0"}, kExit, 0, ""},
	    {{"script"}, kExit, 7, ""},          // found on PATH
	    {{"./bin/script"}, kExit, 7, ""},    // "./": as it is
	    {{tmp() + "/bin/script"}, kExit, 7, ""},
	    {{"bin/script"}, kNotStarted, ENOENT, ""},  // under PATH's elements only
	    {{"no-such-program-anywhere"}, kNotStarted, ENOENT, ""},
	    {{"./bin/no-such"}, kNotStarted, ENOENT, ""},
	    {{"./bin/notexec"}, kNotStarted, ENOENT, ""},  // not executable: passed over
	    {{"notexec"}, kNotStarted, ENOENT, ""},
	    // Never handed to a shell.
	    {{"./bin/noshebang"}, kExit, 19, "utils/spawn:43: ./bin/noshebang: Exec format error\n"},
	    {{"noshebang"}, kExit, 19, "utils/spawn:43: " + tmp() + "/bin/noshebang: Exec format error\n"},
	    {{"/bin/sh", "-c", "kill -KILL $$"}, kSignal, SIGKILL, ""},
	};
	for (auto &r : rows) {
		SCOPED_TRACE(r.argv[0]);
		run_options opt;
		opt.err_path = "err";
		unlink("err");
		errno = 0;
		int st = RunWords(r.argv, opt);
		switch (r.outcome) {
		case kExit:
			ASSERT_TRUE(st != -1 && WIFEXITED(st)) << st << " " << strerror(errno);
			EXPECT_EQ(r.code, WEXITSTATUS(st));
			break;
		case kSignal:
			ASSERT_TRUE(st != -1 && WIFSIGNALED(st)) << st << " " << strerror(errno);
			EXPECT_EQ(r.code, WTERMSIG(st));
			break;
		case kNotStarted:
			EXPECT_EQ(-1, st);
			EXPECT_EQ(r.code, errno) << strerror(errno);
			break;
		}
		EXPECT_EQ(r.err, ReadFile("err"));
	}
}

// A program named relative to our directory, or found through a relative
// PATH element, is the one run, whatever directory the child runs in.
TEST_F(RunnerTest, ProgramIsFoundFromOurDirectory)
{
	WriteFile("bin/script", "#!/bin/sh\nexit 7\n", 0755);
	ASSERT_EQ(0, mkdir("work", 0755));
	qntest::ScopedEnv env("PATH", "bin:/bin:/usr/bin");
	for (const char *name : {"./bin/script", "script"}) {
		SCOPED_TRACE(name);
		run_options opt;
		opt.cwd = "work";
		int st = RunWords({name}, opt);
		ASSERT_TRUE(st != -1 && WIFEXITED(st)) << st << " " << strerror(errno);
		EXPECT_EQ(7, WEXITSTATUS(st));
	}
}

// argv[0] reaches the program as given, the rest unchanged, spaces and all.
TEST_F(RunnerTest, ArgumentsArriveUnchanged)
{
	run_options opt;
	opt.out_path = "out";
	ASSERT_EQ(0, RunWords({"/bin/sh", "-c", "printf '%s|' \"$0\" \"$@\"", "zero", "a b", "", "'q'", "$HOME"}, opt));
	EXPECT_TRUE(FileHasContents("out", "zero|a b||'q'|$HOME|"));
}

TEST_F(RunnerTest, WorkingDirectoryAndFiles)
{
	ASSERT_EQ(0, mkdir("work", 0755));
	WriteFile("in", "from the input file\n");
	WriteFile("out", "old contents, longer than the new ones\n");
	run_options opt;
	opt.cwd = "work";
	opt.in_path = "in";     // relative to us, not to the child's directory
	opt.out_path = "out";
	opt.err_path = "err";
	ASSERT_EQ(0, RunWords({"/bin/sh", "-c", "pwd; cat; echo oops >&2"}, opt));
	EXPECT_TRUE(FileHasContents("out", tmp() + "/work\nfrom the input file\n")) << "truncated and written";
	EXPECT_TRUE(FileHasContents("err", "oops\n"));
	EXPECT_TRUE(qntest::HasMode("err", 0600));
	char here[4096];
	ASSERT_NE(nullptr, getcwd(here, sizeof here));
	EXPECT_EQ(tmp(), here) << "our own directory stays";
}

TEST_F(RunnerTest, WhatCannotStartReturnsMinusOne)
{
	const struct {
		const char *what;
		run_options opt;
		int err;
	} rows[] = {
	    {"a missing input file", {nullptr, -1, -1, -1, "nosuch", nullptr, nullptr}, ENOENT},
	    {"an output in a missing directory", {nullptr, -1, -1, -1, nullptr, "no/out", nullptr}, ENOENT},
	    {"a missing working directory", {"nosuch", -1, -1, -1, nullptr, nullptr, nullptr}, ENOENT},
	    {"a working directory that is a file", {"file", -1, -1, -1, nullptr, nullptr, nullptr}, ENOTDIR},
	    {"a closed descriptor for 1", {nullptr, -1, 999, -1, nullptr, nullptr, nullptr}, EBADF},
	};
	WriteFile("file", "");
	for (auto &r : rows) {
		SCOPED_TRACE(r.what);
		errno = 0;
		EXPECT_EQ(-1, RunWords({"/bin/sh", "-c", "echo ran > ran"}, r.opt));
		EXPECT_EQ(r.err, errno);
		EXPECT_TRUE(qntest::DoesNotExist("ran"));
	}
}

// Given descriptors, even crossed ones (our 1 as the child's 2 and our 2 as
// its 1), land where they are asked to; nothing of ours that is
// close-on-exec reaches the child (status 2 in the death test).
TEST_F(RunnerTest, DescriptorsLandWhereAsked)
{
	GTEST_FLAG_SET(death_test_style, "fast");   // the child must share our temporary directory
	EXPECT_EXIT(
	    {
		    // High numbers, where the child's own descriptors will not be.
		    int a = fcntl(open("a", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644), F_DUPFD_CLOEXEC, 150);
		    int b = fcntl(open("b", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644), F_DUPFD_CLOEXEC, 160);
		    dup2(a, 1);
		    dup2(b, 2);
		    run_options opt;
		    opt.out = 2;
		    opt.err = 1;
		    int st = RunWords({"/bin/sh", "-c", "echo to-out; echo to-err >&2; ls /proc/self/fd > fds"}, opt);
		    // The close-on-exec originals of 1 and 2 must not have reached it.
		    std::string fds = "\n" + ReadFile("fds");
		    bool leaked = fds.find("\n" + std::to_string(a) + "\n") != std::string::npos ||
		                  fds.find("\n" + std::to_string(b) + "\n") != std::string::npos;
		    _exit(st != 0 ? 1 : leaked ? 2 : 0);
	    },
	    ::testing::ExitedWithCode(0), "");
	EXPECT_TRUE(FileHasContents("a", "to-err\n"));
	EXPECT_TRUE(FileHasContents("b", "to-out\n"));

	int p[2];
	ASSERT_EQ(0, pipe2(p, O_CLOEXEC));
	run_options opt;
	opt.in = p[0];
	opt.out_path = "piped";
	ASSERT_EQ(11, write(p[1], "through it\n", 11));
	close(p[1]);
	EXPECT_EQ(0, RunWords({"/bin/cat"}, opt));
	close(p[0]);
	EXPECT_TRUE(FileHasContents("piped", "through it\n"));
}

// A descriptor to keep reaches the child under its number though it is
// close-on-exec here, and stays so here; a given environment is the child's
// whole environment.
TEST_F(RunnerTest, AKeptDescriptorAndAnEnvironmentReachTheChild)
{
	int p[2];
	ASSERT_EQ(0, pipe2(p, O_CLOEXEC));
	int kept = fcntl(p[0], F_DUPFD_CLOEXEC, 170);
	ASSERT_GT(kept, 2);
	std::string only = "ONLY=kept " + std::to_string(kept);
	char *env[] = {only.data(), nullptr};
	run_options opt;
	opt.keep = kept;
	opt.env = env;
	opt.out_path = "out";
	EXPECT_EQ(0, RunWords({"/bin/sh", "-c", "env | grep -v '^PWD='; ls /proc/self/fd"}, opt));
	std::string out = "\n" + ReadFile("out");
	EXPECT_EQ(0u, out.find("\n" + only + "\n")) << out;
	EXPECT_NE(std::string::npos, out.find("\n" + std::to_string(kept) + "\n")) << "not kept: " << out;
	EXPECT_EQ(FD_CLOEXEC, fcntl(kept, F_GETFD)) << "no longer close-on-exec here";
	// Without them: our environment, and the descriptor closed at the exec.
	opt = {};
	opt.out_path = "out";
	EXPECT_EQ(0, RunWords({"/bin/sh", "-c", "ls /proc/self/fd; echo \"$HOME\""}, opt));
	out = "\n" + ReadFile("out");
	EXPECT_EQ(std::string::npos, out.find("\n" + std::to_string(kept) + "\n")) << out;
	EXPECT_NE(std::string::npos, out.find(std::string("\n") + (getenv("HOME") ? getenv("HOME") : "") + "\n")) << out;
	close(kept);
	close(p[0]);
	close(p[1]);
}

// watch learns the child's id while it runs, so that another thread can
// stop it, and 0 once it has ended, while the id is still the child's.
TEST_F(RunnerTest, WatchIsToldTheChildWhileItRuns)
{
	struct Seen {
		std::vector<pid_t> ids;
		bool reaped_at_zero = false;
	} seen;
	run_options opt;
	opt.watch = [](pid_t pid, void *arg) {
		Seen *s = (Seen *)arg;
		if (pid == 0 && !s->ids.empty()) {
			siginfo_t info{};
			s->reaped_at_zero = waitid(P_PID, (id_t)s->ids.back(), &info, WEXITED | WNOHANG | WNOWAIT) != 0;
		}
		s->ids.push_back(pid);
		if (pid > 0) kill(pid, SIGKILL);
	};
	opt.watch_arg = &seen;
	int st = RunWords({"/bin/sleep", "60"}, opt);
	ASSERT_TRUE(WIFSIGNALED(st)) << st;
	EXPECT_EQ(SIGKILL, WTERMSIG(st));
	ASSERT_EQ(2u, seen.ids.size());
	EXPECT_GT(seen.ids[0], 0);
	EXPECT_EQ(0, seen.ids[1]);
	EXPECT_FALSE(seen.reaped_at_zero) << "told 0 before the child was reaped";
}

// A program given as a descriptor runs without a lookup (argv[0] only names
// it), a directory given as a descriptor is the child's, with cwd taken from
// it; what cannot be started is -1 with errno and runs nothing, and a
// descriptor that is not a program keeps spawn's contract.
TEST_F(RunnerTest, ProgramAndDirectoryAsDescriptors)
{
	WriteFile("bin/noshebang", "exit 5\n", 0755);
	WriteFile("bin/script", "#!/bin/sh\nexit 7\n", 0755);
	WriteFile("file", "");
	ASSERT_EQ(0, mkdir("work", 0755));
	ASSERT_EQ(0, mkdir("work/sub", 0755));
	qntest::ScopedEnv env("PATH", "/bin:/usr/bin");
	const std::string show = "pwd > \"" + tmp() + "/where\"; exit 4";
	enum Outcome { kExit, kNotStarted };
	const struct {
		const char *what;
		const char *exe;  // opened for opt.exe; null: none
		int exe_flags;
		const char *dir;  // opened for opt.dir; null: none
		const char *cwd;
		std::vector<std::string> argv;
		Outcome outcome;
		int code;  // exit code or errno
		std::string where, err;
	} rows[] = {
	    {"a program, read-only", "/bin/sh", O_RDONLY, nullptr, nullptr, {"no-such-name", "-c", show}, kExit, 4,
	     tmp() + "\n", ""},
	    {"a program, O_PATH", "/bin/sh", O_PATH, nullptr, nullptr, {"sh", "-c", show}, kExit, 4, tmp() + "\n", ""},
	    {"a directory", nullptr, 0, "work", nullptr, {"/bin/sh", "-c", show}, kExit, 4, tmp() + "/work\n", ""},
	    {"cwd beneath the directory", nullptr, 0, "work", "sub", {"/bin/sh", "-c", show}, kExit, 4,
	     tmp() + "/work/sub\n", ""},
	    {"both", "/bin/sh", O_RDONLY, "work", nullptr, {"x", "-c", show}, kExit, 4, tmp() + "/work\n", ""},
	    {"a relative name with a directory", nullptr, 0, "work", nullptr, {"./bin/script"}, kExit, 7, "", ""},
	    {"not a program", "bin/noshebang", O_RDONLY, "work", nullptr, {"named"}, kExit, 19, "",
	     "utils/spawn:43: named: Exec format error\n"},
	    {"a closed program descriptor", "closed", 0, nullptr, nullptr, {"/bin/sh", "-c", show}, kNotStarted, EBADF,
	     "", ""},
	    {"a closed directory descriptor", nullptr, 0, "closed", nullptr, {"/bin/sh", "-c", show}, kNotStarted,
	     EBADF, "", ""},
	    {"a directory that is a file", nullptr, 0, "file", nullptr, {"/bin/sh", "-c", show}, kNotStarted, ENOTDIR,
	     "", ""},
	    {"a missing cwd beneath it", nullptr, 0, "work", "nosuch", {"/bin/sh", "-c", show}, kNotStarted, ENOENT,
	     "", ""},
	};
	auto open_for = [](const char *name, int flags) {
		if (!name) return -1;
		if (!strcmp(name, "closed")) return 999;
		return fcntl(open(name, flags | O_CLOEXEC), F_DUPFD_CLOEXEC, 100);
	};
	for (auto &r : rows) {
		SCOPED_TRACE(r.what);
		unlink("where");
		unlink("err");
		run_options opt;
		opt.exe = open_for(r.exe, r.exe_flags);
		opt.dir = open_for(r.dir, O_RDONLY);
		opt.cwd = r.cwd;
		opt.err_path = "err";
		errno = 0;
		int st = RunWords(r.argv, opt);
		int err = errno;
		if (opt.exe >= 0 && opt.exe != 999) close(opt.exe);
		if (opt.dir >= 0 && opt.dir != 999) close(opt.dir);
		if (r.outcome == kExit) {
			ASSERT_TRUE(st != -1 && WIFEXITED(st)) << st << " " << strerror(err);
			EXPECT_EQ(r.code, WEXITSTATUS(st));
			EXPECT_EQ(r.err, ReadFile("err"));
		} else {
			EXPECT_EQ(-1, st);
			EXPECT_EQ(r.code, err) << strerror(err);
		}
		if (r.where.empty())
			EXPECT_TRUE(qntest::DoesNotExist("where"));
		else
			EXPECT_TRUE(FileHasContents("where", r.where));
		char here[4096];
		ASSERT_NE(nullptr, getcwd(here, sizeof here));
		EXPECT_EQ(tmp(), here) << "our own directory stays";
	}
}

// The program's descriptor is used before the streams are placed, so that
// it may be the number the child's standard input takes.
TEST_F(RunnerTest, AProgramDescriptorAmongTheStreamsStillRuns)
{
	GTEST_FLAG_SET(death_test_style, "fast");   // the child must share our temporary directory
	WriteFile("in", "the input\n");
	auto run = [] {
		int sh = open("/bin/sh", O_RDONLY | O_CLOEXEC);
		if (sh < 0 || dup2(sh, 0) != 0) return 3;
		run_options opt;
		opt.exe = 0;
		opt.in_path = "in";
		opt.out_path = "out";
		return RunWords({"sh", "-c", "cat"}, opt) == 0 ? 0 : 1;
	};
	EXPECT_EXIT(_exit(run()), ::testing::ExitedWithCode(0), "");
	EXPECT_TRUE(FileHasContents("out", "the input\n"));
}

// feed runs once the program does, while it is registered and before the
// wait: what it writes to the child's input arrives, and a child that
// could not be started is never fed.
TEST_F(RunnerTest, FeedWritesTheInputOfTheRunningChild)
{
	struct Fed {
		int to = -1, from = -1, calls = 0;
	} fed;
	int p[2];
	ASSERT_EQ(0, pipe2(p, O_CLOEXEC));
	fed.from = p[0];
	fed.to = p[1];
	run_options opt;
	opt.in = p[0];
	opt.out_path = "out";
	opt.feed = [](void *arg) {
		Fed *f = (Fed *)arg;
		f->calls++;
		close(f->from);
		std::string text(100000, 'x');   // more than a pipe holds
		(void)!write_all(f->to, text.data(), text.size());
		close(f->to);
	};
	opt.feed_arg = &fed;
	EXPECT_EQ(0, RunWords({"/bin/sh", "-c", "wc -c"}, opt));
	EXPECT_EQ(1, fed.calls);
	EXPECT_TRUE(FileHasContents("out", "100000\n"));
	opt.in = -1;
	opt.cwd = "nosuch";
	EXPECT_EQ(-1, RunWords({"/bin/sh", "-c", "exit 0"}, opt));
	EXPECT_EQ(1, fed.calls) << "fed though not started";
}

TEST(WaitStatusTextTest, OneWordingForEveryStatus)
{
	const struct {
		int status;
		const char *text;
	} rows[] = {
	    {-1, "could not be started"},
	    {0, "exit status 0"},
	    {3 << 8, "exit status 3"},
	    {255 << 8, "exit status 255"},
	    {SIGKILL, "killed by signal 9"},
	    {SIGSEGV | 0x80, "killed by signal 11"},   // with a core
	};
	for (auto &r : rows) {
		SCOPED_TRACE(r.status);
		EXPECT_EQ(r.text, wait_status_text(r.status));
	}
}

TEST(WaitChildTest, WaitsAndReportsAsWaitpid)
{
	pid_t pid = fork();
	if (pid == 0) _exit(9);
	int st = 0;
	EXPECT_EQ(pid, wait_child(pid, &st));
	EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 9);
	errno = 0;
	EXPECT_EQ(-1, wait_child(pid, &st));
	EXPECT_EQ(ECHILD, errno);
}

// ------------------------------------------------------- the interrupt guard

// The clean-up leaves a mark: async-signal-safe, as it must be.
void MarkCleanup()
{
	int fd = open("cleaned", O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
	(void)!write(fd, "x", 1);
	close(fd);
}

class InterruptTest : public TempDirTest {
protected:
	void SetUp() override
	{
		TempDirTest::SetUp();
		GTEST_FLAG_SET(death_test_style, "fast");   // the child must share our temporary directory
	}
};

TEST_F(InterruptTest, WithoutAChildTheCleanupRunsAndTheExitIs128PlusN)
{
	for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
		SCOPED_TRACE(strsignal(sig));
		unlink("cleaned");
		EXPECT_EXIT(
		    {
			    interrupt_guard(MarkCleanup);
			    raise(sig);
			    _exit(0);
		    },
		    ::testing::ExitedWithCode(128 + sig), "");
		EXPECT_TRUE(FileHasContents("cleaned", "x")) << "once";
	}
}

TEST_F(InterruptTest, AnIgnoredSignalStaysIgnored)
{
	EXPECT_EXIT(
	    {
		    signal(SIGHUP, SIG_IGN);
		    interrupt_guard(MarkCleanup);
		    raise(SIGHUP);
		    _exit(interrupt_caught() == 0 ? 0 : 1);
	    },
	    ::testing::ExitedWithCode(0), "");
	EXPECT_TRUE(qntest::DoesNotExist("cleaned"));
}

// A signal that reaches us while a command runs goes on to the command; we
// wait for it to end, and only then clean up and exit with 128 + n. The
// command here sends the signal to us itself, then waits to be stopped by
// it (a "sleep" long enough to fail the test if it is not).
TEST_F(InterruptTest, WithAChildTheSignalIsPassedOn)
{
	for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
		SCOPED_TRACE(strsignal(sig));
		unlink("cleaned");
		unlink("status");
		std::string script = "trap 'echo got > got; exit 42' " + std::to_string(sig) + "; kill -" +
		                     std::to_string(sig) + " $PPID; i=0; while [ $i -lt 100 ]; do sleep 0.1; i=$((i+1)); done";
		EXPECT_EXIT(
		    {
			    interrupt_guard(MarkCleanup);
			    int st = RunWords({"/bin/sh", "-c", script});
			    int fd = open("status", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
			    std::string s = std::to_string(WIFEXITED(st) ? WEXITSTATUS(st) : -1) + " " +
			                    std::to_string(interrupt_caught());
			    (void)!write(fd, s.data(), s.size());
			    close(fd);
			    interrupt_exit();
		    },
		    ::testing::ExitedWithCode(128 + sig), "");
		EXPECT_TRUE(FileHasContents("status", "42 " + std::to_string(sig))) << "the command ended by its trap";
		EXPECT_TRUE(FileHasContents("got", "got\n"));
		EXPECT_TRUE(FileHasContents("cleaned", "x")) << "cleaned up once, after the command";
	}
}

TEST_F(InterruptTest, ExitWithoutASignalIsAnAssertion)
{
	EXPECT_DEATH(interrupt_exit(), "^utils/interrupt:60: failed assertion `sig != 0'");
}

}  // namespace
