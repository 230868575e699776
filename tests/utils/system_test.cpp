// Tests of utils/system: command pipelines under safe_system, safe_popen
// and popenvp, the pipe-stream table, safe_fclose and shell.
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

#include <string>
#include <utility>
#include <vector>

using qntest::DoesNotExist;
using qntest::CaptureFd;
using qntest::FileHasContents;
using qntest::StdFds;
using qntest::HasMode;
using qntest::ReadFile;
using qntest::ScopedEnv;
using qntest::WriteFile;

namespace {

// A record counts as taken while either its stream or its process list is set, so one that was
// only half released still fails this check.
bool TableIsFree()
{
	for (const popen_child &c : child)
		if (c.pf || c.pids) return false;
	return true;
}

// A plain global, because the hook is a bare function and has no fixture to reach. SetUp zeroes
// it, and tests that run several commands zero it again for each row.
int starts;  // commands started, counted by the spawn hook
void CountStart(int, char **) { starts++; }

// Every test runs in its own temporary directory, counts the commands that
// are started, and must leave the process's standard descriptors as they
// were, no child unwaited and the pipe-stream table free.
class SystemTest : public qntest::TempDirTest {
protected:
	// The snapshot is taken before the test body can touch a descriptor. The ASSERT stops the body
	// from running when an earlier test left a record taken, which would otherwise upset the index
	// checks on the table.
	void SetUp() override
	{
		TempDirTest::SetUp();
		before_ = StdFds();
		ASSERT_TRUE(TableIsFree());
		starts = 0;
		spawn_preHook = CountStart;
	}
	void TearDown() override
	{
		spawn_preHook = nullptr;
		EXPECT_EQ(StdFds(), before_) << "descriptors 0 to 2 changed";
		// errno is cleared so that ECHILD can only come from this waitpid. With WNOHANG a child
		// still running gives 0 and a finished but unreaped one gives its process id; only a
		// process without children gets -1 with ECHILD.
		errno = 0;
		EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << "a child is left unwaited";
		EXPECT_EQ(errno, ECHILD);
		EXPECT_TRUE(TableIsFree());
		TempDirTest::TearDown();
	}

private:
	// Device and inode of the standard descriptors, so a descriptor that is open again but on
	// another file also counts as changed.
	std::vector<std::pair<dev_t, ino_t>> before_;
};
using SystemDeathTest = SystemTest;

std::string ReadStream(FILE *f)
{
	std::string s;
	// An int, not a char: a byte of value 255 must stay distinct from EOF, or the loop could end
	// early.
	int c;
	while ((c = getc(f)) != EOF) s += (char)c;
	return s;
}

// The wait status of a pipeline run through safe_popen and safe_pclose,
// after reading the stream to its end.
int PopenStatus(const char *cmd)
{
	FILE *f = safe_popen(cmd, "r");
	// No row expects a negative status, so a stream that could not be opened can't pass for a
	// result.
	if (!f) return -100;
	// Drained before closing: a command still writing when the read end goes away could die of
	// SIGPIPE, and its status would then replace the expected one.
	ReadStream(f);
	return safe_pclose(f);
}

TEST_F(SystemTest, CombinedStatusIsTheRightmostFailure)
{
	struct Row {
		const char *cmd;
		int status, commands;
	};
	// The statuses are raw wait statuses: an exit code sits in the high byte, so "exit 2 | exit 3"
	// gives 3 << 8 = 768, while a killing signal sits in the low bits, so kill -9 gives plain 9. A
	// success further right does not hide a failure: "/bin/false | /bin/true" still gives 256.
	const Row rows[] = {
	    {"'/bin/sh' -c 'exit 2' | '/bin/sh' -c 'exit 3'", 3 << 8, 2},
	    {"'/bin/sh' -c 'exit 5' | '/bin/sh' -c 'exit 6'", 6 << 8, 2},
	    {"'/bin/sh' -c 'exit 7'", 7 << 8, 1},
	    {"/bin/false | /bin/true", 1 << 8, 2},
	    {"/bin/true | /bin/false", 1 << 8, 2},
	    {"/bin/true | /bin/true", 0, 2},
	    {"/bin/true", 0, 1},
	    {"'/bin/sh' -c 'kill -9 $$' | /bin/true | /bin/true", SIGKILL, 3},
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.cmd);
		starts = 0;
		EXPECT_EQ(safe_system(row.cmd), row.status);
		// Checked before PopenStatus, which runs the same pipeline again and would add its own
		// starts.
		EXPECT_EQ(starts, row.commands);
		EXPECT_EQ(PopenStatus(row.cmd), row.status) << "through safe_popen";
	}
}

TEST_F(SystemTest, PopenReadsTheLastCommandsOutput)
{
	WriteFile("in", "from the file\n");
	struct Row {
		const char *cmd, *output;
		int commands;
	};
	// A quoted '|' or ">" is an ordinary argument, hence one command and the sign itself in the
	// output. In the last row 2>&1 copies the descriptor that already leads to the stream, so the
	// error text is read from it.
	const Row rows[] = {
	    {"'/bin/echo' hello | '/bin/cat'", "hello\n", 2},
	    {"'/bin/echo' a b | '/bin/cat' | '/bin/cat'", "a b\n", 3},
	    {"'/bin/echo' '|'", "|\n", 1},
	    {"'/bin/echo' \">\" x", "> x\n", 1},
	    {"'/bin/cat' < in", "from the file\n", 1},
	    {"'/bin/sh' -c 'echo e >&2' 2>&1", "e\n", 1},
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.cmd);
		starts = 0;
		FILE *f = safe_popen(row.cmd, "r");
		ASSERT_NE(f, nullptr);
		EXPECT_EQ(ReadStream(f), row.output);
		EXPECT_EQ(safe_pclose(f), 0);
		EXPECT_EQ(starts, row.commands);
	}
}

TEST_F(SystemTest, PopenWritesToTheFirstCommandsInput)
{
	for (const char *cmd : {"'/bin/cat' > out", "'/bin/cat' | '/bin/cat' > out"}) {
		SCOPED_TRACE(cmd);
		FILE *f = safe_popen(cmd, "w");
		ASSERT_NE(f, nullptr);
		fputs("line one\nline two\n", f);
		// Closing flushes the buffered text and gives the first cat its end of file. It also waits
		// for the commands, so "out" is complete when the next line reads it.
		EXPECT_EQ(safe_pclose(f), 0);
		EXPECT_TRUE(FileHasContents("out", "line one\nline two\n"));
	}
}

TEST_F(SystemTest, PopenOfRedirectedOutputEndsAtOnce)
{
	FILE *f = safe_popen("'/bin/echo' hi > f", "r");
	ASSERT_NE(f, nullptr);
	// End of file comes only once no process holds the pipe's write end. The redirection took the
	// pipe's place as the command's output, and a write end left open in the caller would make
	// this getc hang.
	EXPECT_EQ(getc(f), EOF) << "the command's output went to f, not to the stream";
	EXPECT_EQ(safe_pclose(f), 0);
	EXPECT_TRUE(FileHasContents("f", "hi\n"));
}

TEST_F(SystemTest, Redirections)
{
	WriteFile("in", "input\n");
	struct Row {
		const char *cmd;
		const char *before;  // f's contents before the run, or null for none
		const char *after;   // f's contents afterwards
		const char *stdout_; // what reached the caller's standard output
	};
	// Redirections act from left to right. "> f 2>&1" sends both streams to f, but "2>&1 > f"
	// copies the old standard output first, so "e" reaches the caller and only "o" reaches f. In
	// the last row the second command has no redirection, yet its "b" lands in f after "a": 2>
	// stays in force for the rest of the line. Its read waits for the first command's end of
	// output, which fixes the order.
	const Row rows[] = {
	    {"'/bin/echo' new > f", "old old old\n", "new\n", ""},
	    {"'/bin/echo' new >> f", "old old old\n", "old old old\nnew\n", ""},
	    {"'/bin/echo' new >> f", nullptr, "new\n", ""},
	    {"'/bin/echo' new 1> f", "old old old\n", "new\n", ""},
	    {"'/bin/sh' -c 'echo e >&2' 2> f", nullptr, "e\n", ""},
	    {"'/bin/cat' < in > f", nullptr, "input\n", ""},
	    {"'/bin/cat' 0< in 1> f", nullptr, "input\n", ""},
	    {"'/bin/sh' -c 'echo o; echo e >&2' > f 2>&1", nullptr, "o\ne\n", ""},
	    {"'/bin/sh' -c 'echo o; echo e >&2' 2>&1 > f", nullptr, "o\n", "e\n"},
	    // The pipe replaces the earlier redirection of descriptor 1, but f
	    // is still truncated.
	    {"'/bin/echo' a > f | '/bin/cat'", "old\n", "", "a\n"},
	    {"'/bin/sh' -c 'echo a >&2' 2> f | '/bin/sh' -c 'read x; echo b >&2'", nullptr, "a\nb\n", ""},
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.cmd);
		// Removes the previous row's file, so that a null "before" really means f does not exist
		// and >> has to create it.
		unlink("f");
		if (row.before) WriteFile("f", row.before);
		int status = -1;
		std::string out = CaptureFd(1, [&] { status = safe_system(row.cmd); });
		EXPECT_EQ(status, 0);
		EXPECT_TRUE(FileHasContents("f", row.after));
		EXPECT_EQ(out, row.stdout_);
	}
}

TEST_F(SystemTest, CreatedFilesHaveMode0664LessTheUmask)
{
	struct Row {
		mode_t umask, mode;
	};
	const Row rows[] = {{0, 0664}, {002, 0664}, {022, 0644}, {027, 0640}};
	// umask can only be read by setting it, so this call exists to fetch the old value for the
	// restore at the end.
	mode_t old = umask(0);
	for (const Row &row : rows) {
		SCOPED_TRACE(row.umask);
		umask(row.umask);
		// The mode is applied only when a file is created; a leftover f or g would keep the mode
		// of the row before. For umask 027 a new file gets 0664 & ~027 = 0640.
		unlink("f");
		unlink("g");
		EXPECT_EQ(safe_system("/bin/true > f"), 0);
		EXPECT_EQ(safe_system("/bin/true >> g"), 0);
		EXPECT_TRUE(HasMode("f", row.mode));
		EXPECT_TRUE(HasMode("g", row.mode));
	}
	umask(old);
}

// A pipeline that fails reports once, starts nothing that outlives the call
// and leaves no file behind; under safe_popen the "can not spawn" line
// follows.
TEST_F(SystemTest, FailedPipelines)
{
	struct Row {
		const char *cmd, *message;
		int commands;  // started (and then killed) before the failure
	};
	// An operator with nothing after it is itself taken as the file name, so the message for a
	// trailing "<" names "<". A program that is not found adds no text of its own, hence the empty
	// messages.
	const Row rows[] = {
	    {"'/bin/true' 3<&0", "Unknown shell function (3<&0) in ('/bin/true' 3<&0)\n", 0},
	    {"'/bin/true' 0<&1", "Unknown shell function (0<&1) in ('/bin/true' 0<&1)\n", 0},
	    {"'/bin/true' 3>f", "Unknown shell function (3>) in ('/bin/true' 3>f)\n", 0},
	    {"'/bin/true' 9<f", "Unknown shell function (9<) in ('/bin/true' 9<f)\n", 0},
	    {"'/bin/true' 4>&1", "Unknown shell function (4>&1) in ('/bin/true' 4>&1)\n", 0},
	    {"'/bin/cat' < missing | '/bin/true'", "utils/system:61: missing: No such file or directory\n", 0},
	    {"'/bin/true' > nodir/f", "utils/system:83: nodir/f: No such file or directory\n", 0},
	    {"'/bin/true' <", "utils/system:61: <: No such file or directory\n", 0},
	    {"'/bin/true' >>", "utils/system:83: >>: No such file or directory\n", 0},
	    {"'/bin/true' | '/bin/true' 2>", "utils/system:83: 2>: No such file or directory\n", 0},
	    {"no-such-program-qn", "", 0},
	    {"no-such-program-qn | '/bin/true'", "", 0},
	    // sleep is killed: were it not, reaping it would never end.
	    {"'/bin/sleep' 1000 | no-such-program-qn", "", 1},
	    {"'/bin/sleep' 1000 | '/bin/sleep' 1000 | '/bin/true' 3<&0", "Unknown shell function (3<&0) in "
	                                                              "('/bin/sleep' 1000 | '/bin/sleep' 1000 | "
	                                                              "'/bin/true' 3<&0)\n",
	     2},
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.cmd);
		starts = 0;
		// Starts at 0 so that the -1 below must come from the call.
		int status = 0;
		std::string err = CaptureFd(2, [&] { status = safe_system(row.cmd); });
		EXPECT_EQ(status, -1);
		// Compares the whole captured text, so a report printed twice fails as well as a wrong
		// one.
		EXPECT_EQ(err, row.message);
		EXPECT_EQ(starts, row.commands);
		EXPECT_TRUE(DoesNotExist("f"));

		starts = 0;
		// A non-null marker that is never used as a stream: the null checked below must have been
		// returned by safe_popen.
		FILE *f = reinterpret_cast<FILE *>(1);
		err = CaptureFd(2, [&] { f = safe_popen(row.cmd, "r"); });
		EXPECT_EQ(f, nullptr);
		EXPECT_EQ(err, row.message + std::string("popen: can not spawn cmd \"") + row.cmd + "\"\n");
		EXPECT_EQ(starts, row.commands);
	}
}

// Descriptors 3 to 9 of the caller are never closed or replaced by a
// command line; "2>&N" may still copy one of them.
TEST_F(SystemTest, HighDescriptorsOfTheCallerStayAlone)
{
	// dup2 would silently replace a descriptor 5 that the test's surroundings already use.
	if (fcntl(5, F_GETFD) != -1) GTEST_SKIP() << "descriptor 5 is in use";
	int fd = open("keep", O_WRONLY | O_CREAT | O_TRUNC, 0644);
	ASSERT_GE(fd, 0);
	ASSERT_EQ(dup2(fd, 5), 5);
	close(fd);
	struct stat before {}, after {};
	fstat(5, &before);

	std::string err = CaptureFd(2, [] { EXPECT_EQ(safe_system("/bin/true 5>f"), -1); });
	EXPECT_EQ(err, "Unknown shell function (5>) in (/bin/true 5>f)\n");
	EXPECT_EQ(safe_system("'/bin/sh' -c 'echo e >&2' 2>&5"), 0);

	ASSERT_EQ(fstat(5, &after), 0) << "descriptor 5 is still open";
	// Being open is not enough: the same device and inode show that 5 still refers to "keep" and
	// was not replaced by another file.
	EXPECT_EQ(after.st_dev, before.st_dev);
	EXPECT_EQ(after.st_ino, before.st_ino);
	close(5);
	EXPECT_TRUE(FileHasContents("keep", "e\n"));
	EXPECT_TRUE(DoesNotExist("f"));
}

// The count includes the program name, so Words(98) is "/bin/true" and 97 arguments.
std::string Words(int n)
{
	std::string cmd = "/bin/true";
	for (int i = 1; i < n; i++) cmd += " w";
	return cmd;
}

TEST_F(SystemTest, NinetyEightWordsFit)
{
	// The longest command that fits: the vector's check is ac < size, which 98 passes and 99
	// fails, so the last of its 99 places remains for the closing null.
	EXPECT_EQ(safe_system(Words(98).c_str()), 0);
	// The limit holds for each command, not for the line: 196 words in two commands pass. With the
	// single command above that makes three starts.
	EXPECT_EQ(safe_system((Words(98) + " | " + Words(98)).c_str()), 0);
	EXPECT_EQ(starts, 3);
}

TEST_F(SystemDeathTest, MalformedCommandsAreProgrammingErrors)
{
	// Named strings, because the rows keep only c_str() pointers, which must stay valid until the
	// loop ends.
	const std::string words99 = Words(99), words200 = Words(200);
	const std::string before = words99 + " | /bin/true", beforeLong = words200 + " | /bin/true";
	struct Row {
		const char *cmd, *message;
	};
	// The messages are regular expressions, hence the escaped brackets and stars. Commands before
	// a '|' and the last command are checked in separate places, so both the empty and the
	// overlong case appear for each.
	const Row rows[] = {
	    {"", "utils/system:100: failed assertion `ac > 0'"},
	    {"   ", "utils/system:100: failed assertion `ac > 0'"},
	    {"/bin/true |", "utils/system:100: failed assertion `ac > 0'"},
	    {"| /bin/true", "utils/system:44: failed assertion `ac > 0'"},
	    {"/bin/true | | /bin/true", "utils/system:44: failed assertion `ac > 0'"},
	    {words99.c_str(), "utils/system:102: failed assertion `ac < sizeof\\(av\\)/sizeof\\(char \\*\\)'"},
	    {words200.c_str(), "utils/system:102: failed assertion `ac < sizeof\\(av\\)/sizeof\\(char \\*\\)'"},
	    {before.c_str(), "utils/system:46: failed assertion `ac < sizeof\\(av\\)/sizeof\\(char \\*\\)'"},
	    {beforeLong.c_str(), "utils/system:46: failed assertion `ac < sizeof\\(av\\)/sizeof\\(char \\*\\)'"},
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.cmd);
		EXPECT_DEATH(safe_system(row.cmd), row.message);
	}
}

// A refused line ends the process with status 1 before anything starts.
TEST_F(SystemDeathTest, RefusedLineExitsWithStatus1)
{
	// The faulty part stands at the end and the first command would create "made". The death
	// test's process shares this directory, so the missing file shows that the whole line is
	// judged before its first command starts.
	EXPECT_EXIT(safe_system("'/bin/sh' -c 'echo > made' | /bin/true ; /bin/true"),
	            testing::ExitedWithCode(1), "unhandled shell expressions");
	EXPECT_EXIT(safe_popen("'/bin/sh' -c 'echo > made' | /bin/true 'x", "r"), testing::ExitedWithCode(1),
	            "unmatched '");
	EXPECT_TRUE(DoesNotExist("made"));
}

TEST_F(SystemTest, TwentyStreamsAtMost)
{
	std::vector<FILE *> streams;
	for (int i = 0; i < MAX_POPEN; i++) {
		FILE *f = safe_popen("/bin/true", "r");
		ASSERT_NE(f, nullptr) << i;
		// The programs may have ended long before, but a record stays taken until its stream is
		// closed, so the table fills up from 0 to MAX_POPEN - 1.
		ASSERT_EQ(child[i].pf, f) << "records are taken in index order";
		streams.push_back(f);
	}
	char *av[] = {const_cast<char *>("/bin/true"), nullptr};
	FILE *extra = nullptr, *extravp = nullptr;
	std::string err = CaptureFd(2, [&] {
		extra = safe_popen("/bin/true", "r");
		extravp = popenvp(av, "r");
	});
	EXPECT_EQ(extra, nullptr);
	EXPECT_EQ(extravp, nullptr);
	EXPECT_EQ(err, "Too many popen()s.\nToo many popen()s.\n");
	EXPECT_EQ(starts, MAX_POPEN) << "the refused calls start nothing";

	// Frees a record in the middle. It is then the only free one, so the next stream must take
	// index 3; opening it for writing shows that a record is not tied to a direction.
	EXPECT_EQ(safe_pclose(streams[3]), 0);
	EXPECT_EQ(child[3].pids, nullptr);
	streams[3] = safe_popen("/bin/true", "w");
	ASSERT_NE(streams[3], nullptr);
	EXPECT_EQ(child[3].pf, streams[3]) << "the freed record is reused";
	for (FILE *f : streams) EXPECT_EQ(safe_pclose(f), 0);
}

TEST_F(SystemTest, PcloseOfNullIsEbadf)
{
	errno = 0;
	// Free records hold a null stream too, so a null argument must not be looked up in the table
	// as if it were an entry.
	EXPECT_EQ(safe_pclose(nullptr), -1);
	EXPECT_EQ(errno, EBADF);
}

TEST_F(SystemTest, UnknownTypeIsRefused)
{
	char *av[] = {const_cast<char *>("/bin/true"), nullptr};
	FILE *a = nullptr, *b = nullptr;
	std::string err = CaptureFd(2, [&] {
		a = safe_popen("/bin/true", "x");
		// fopen would accept "a", but a pipe stream is opened only for "r" or "w". The refusal
		// comes before any program is started.
		b = popenvp(av, "a");
	});
	EXPECT_EQ(a, nullptr);
	EXPECT_EQ(b, nullptr);
	EXPECT_EQ(err, "popen: unknown type x\npopen: unknown type a\n");
	EXPECT_EQ(starts, 0);
}

TEST_F(SystemTest, PopenvpReadsAndWrites)
{
	char *echo[] = {const_cast<char *>("/bin/echo"), const_cast<char *>("a | b"), nullptr};
	FILE *f = popenvp(echo, "r");
	ASSERT_NE(f, nullptr);
	// The '|' travels inside one argument and reaches echo as text; safe_popen would have seen a
	// pipeline in it.
	EXPECT_EQ(ReadStream(f), "a | b\n") << "the vector is never split";
	EXPECT_EQ(safe_pclose(f), 0);

	char *cat[] = {const_cast<char *>("/bin/sh"), const_cast<char *>("-c"),
	               const_cast<char *>("cat > out; exit 4"), nullptr};
	f = popenvp(cat, "w");
	ASSERT_NE(f, nullptr);
	fputs("written\n", f);
	EXPECT_EQ(safe_pclose(f), 4 << 8);
	EXPECT_TRUE(FileHasContents("out", "written\n"));
}

TEST_F(SystemTest, PopenvpOfMissingProgram)
{
	char *av[] = {const_cast<char *>("no-such-program-qn"), nullptr};
	FILE *f = reinterpret_cast<FILE *>(1);
	// TearDown completes this test: a failed start must also give back its record and leave the
	// standard descriptors alone.
	std::string err = CaptureFd(2, [&] { f = popenvp(av, "r"); });
	EXPECT_EQ(f, nullptr);
	EXPECT_EQ(err, "popenvp: spawn failed\n");
}

TEST_F(SystemDeathTest, TableStreamsAndPlainStreamsDoNotMix)
{
	FILE *plain = fopen("plain", "w");
	ASSERT_NE(plain, nullptr);
	// The assertion kills only the death test's own process. The stream stays open here and must
	// still be closed with the matching function.
	EXPECT_DEATH(safe_pclose(plain), "utils/system:296: failed assertion `j != MAX_POPEN'");
	EXPECT_EQ(safe_fclose(plain), 0);

	FILE *piped = safe_popen("/bin/true", "r");
	ASSERT_NE(piped, nullptr);
	EXPECT_DEATH(safe_fclose(piped), "utils/system:318: failed assertion `j == MAX_POPEN'");
	EXPECT_EQ(safe_pclose(piped), 0);
}

TEST_F(SystemTest, ShellPrefersQnShell)
{
	{
		ScopedEnv g("QN_SHELL", "/opt/my/sh");
		// Who owns the result depends on where it came from: the variable's value belongs to the
		// environment and must not be freed, while a shell that was searched for, as at the end of
		// this test, is freed by the caller.
		EXPECT_EQ(shell(), getenv("QN_SHELL")) << "the variable's own value, not a copy";
	}
	{
		ScopedEnv g("QN_SHELL", "");
		// An empty value counts as set and stops the search.
		EXPECT_STREQ(shell(), "");
	}
	ScopedEnv g("QN_SHELL", nullptr);
	char *sh = shell();
	ASSERT_NE(sh, nullptr);
	EXPECT_EQ(access(sh, X_OK), 0) << sh;
	free(sh);
}

TEST_F(SystemDeathTest, NoShellAtAll)
{
	mkdir("empty", 0755);
	ScopedEnv g("QN_SHELL", nullptr);
	// PATH names one directory with nothing in it, so the search has no shell to find. The path is
	// absolute and does not depend on the current directory.
	ScopedEnv p("PATH", (tmp() + "/empty").c_str());
	EXPECT_DEATH(shell(), "utils/system:338: failed assertion `\"No shell\" == 0'");
}

// With too few descriptors left, a pipe or a copy cannot be made: the call
// reports it, fails, and leaves every descriptor as it was. Run in a child
// process, since the limit stays lowered.
TEST_F(SystemDeathTest, RunningOutOfDescriptors)
{
	struct Row {
		int left;
		bool (*fails)();
		const char *message;
	};
	// The first number is how many descriptors may still be opened. With 0, safe_popen fails at
	// its own pipe; with 2, a single command without a pipe fails too, because saving descriptors
	// 0 to 2 takes three copies.
	const Row rows[] = {
	    // The three copies of descriptors 0 to 2 fit, the pipe does not.
	    {3, [] { return safe_system("/bin/true | /bin/true") == -1; }, "utils/system:37: pipe: Too many open files"},
	    {0, [] { return safe_popen("/bin/true", "r") == nullptr; }, "utils/system:201: pipe: Too many open files"},
	    {2, [] { return safe_system("/bin/true") == -1; }, "utils/system:[0-9]+: dup: Too many open files"},
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.message);
		EXPECT_EXIT(qntest::ExitZeroIfFailsCleanly(row.left, row.fails), testing::ExitedWithCode(0), row.message);
	}
}

// A caller whose descriptor 0 or 1 is closed: the pipes must not take those
// numbers, the streams must still work, and the closed descriptors are
// closed again afterwards. Run in a child process, since it closes its own
// standard descriptors.
TEST_F(SystemDeathTest, ClosedStandardDescriptorsOfTheCaller)
{
	struct Row {
		const char *name;
		bool (*works)();
	};
	// The system hands out the lowest free number, so after close(0) a plain pipe() would get 0 as
	// its read end, just where a command's input is to be placed.
	const Row rows[] = {
	    {"popen w with 0 closed",
	     [] {
		     close(0);
		     FILE *f = safe_popen("/bin/cat > out", "w");
		     if (!f) return false;
		     fputs("through", f);
		     // safe_pclose comes first, since it flushes the text and waits for cat; "out" is read
		     // only after that. F_GETFD giving -1 means the descriptor is closed.
		     bool ok = safe_pclose(f) == 0 && fcntl(0, F_GETFD) == -1;
		     return ok && ReadFile("out") == "through";
	     }},
	    {"popen r with 0 and 1 closed",
	     [] {
		     close(0);
		     close(1);
		     FILE *f = safe_popen("/bin/echo hi", "r");
		     if (!f) return false;
		     char buf[16] = "";
		     bool got = fgets(buf, sizeof buf, f) && !strcmp(buf, "hi\n") && getc(f) == EOF;
		     // The stream is closed whether or not the text was right, so the child is reaped in
		     // both cases.
		     return safe_pclose(f) == 0 && got && fcntl(0, F_GETFD) == -1 && fcntl(1, F_GETFD) == -1;
	     }},
	    {"pipe with 1 closed",
	     [] {
		     close(1);
		     return safe_system("/bin/echo x | /bin/cat > out") == 0 && ReadFile("out") == "x\n" &&
		            fcntl(1, F_GETFD) == -1;
	     }},
	    {"errno kept with 2 closed",
	     [] {
		     close(2);
		     errno = 0;
		     // ENOENT from the failed lookup must survive the restoring of the descriptors, where
		     // a call on the closed descriptor 2 could set errno to EBADF.
		     return safe_system("nosuchprogram-qn") == -1 && errno == ENOENT;
	     }},
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		// A pipe end left open somewhere would make a read wait forever; the alarm then kills the
		// process by signal, which fails the exit check instead of hanging the run. _exit skips
		// the exit handlers and stdio buffers copied from the parent.
		EXPECT_EXIT({ alarm(20); _exit(row.works() ? 0 : 1); }, testing::ExitedWithCode(0), "");
	}
}

}  // namespace
