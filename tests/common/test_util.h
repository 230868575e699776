// Shared helpers of the tests: a temporary-directory fixture, file
// assertions, and a runner for the built programs.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qntest {

// A fresh directory under $TMPDIR (or /tmp), entered on construction; on
// destruction the old working directory is restored and the tree removed,
// unless QN_TEST_KEEP is set.
class ScopedTempDir {
public:
	ScopedTempDir();
	~ScopedTempDir();
	ScopedTempDir(const ScopedTempDir &) = delete;
	ScopedTempDir &operator=(const ScopedTempDir &) = delete;
	const std::string &path() const { return path_; }

private:
	std::string path_;
	std::string olddir_;
};

// A test that runs inside its own ScopedTempDir.
class TempDirTest : public ::testing::Test {
protected:
	void SetUp() override { tmp_ = new ScopedTempDir(); }
	void TearDown() override { delete tmp_; }
	const std::string &tmp() const { return tmp_->path(); }

private:
	ScopedTempDir *tmp_ = nullptr;
};

// Removes a tree, first giving every directory owner rwx so that it can be
// emptied. Does not follow symbolic links.
void RemoveTree(const std::string &path);

// Whole-file I/O; WriteFile creates missing parent directories.
std::string ReadFile(const std::string &path);
void WriteFile(const std::string &path, const std::string &data, mode_t mode = 0644);

// At least bytes of text made of a dozen words in an order that is the same
// every run: it compresses about as well as prose, so that a product of it
// takes the archive members its size asks for.
std::string WordText(size_t bytes);

// size bytes that do not compress, the same every run for a seed (xorshift).
std::string Noise(size_t size, unsigned seed = 2463534242u);

::testing::AssertionResult FileHasContents(const std::string &path, const std::string &data);
::testing::AssertionResult IsSymlinkTo(const std::string &path, const std::string &target);
::testing::AssertionResult HasMode(const std::string &path, mode_t mode);
::testing::AssertionResult DoesNotExist(const std::string &path);

// A tree as it is on disk: one entry per name, keyed by its path relative
// to the top ("." for the top itself, "a/b" below it), in byte order:
//   "d 0755"             a directory and its permission bits
//   "f 0644 BYTES"       a regular file, its bits and its contents
//   "l TARGET"           a symbolic link and its target
//   "? 010000"           anything else, by its file type bits
// Links are never followed. A missing top gives an empty snapshot.
using TreeSnapshot = std::map<std::string, std::string>;
TreeSnapshot SnapshotTree(const std::string &top);

// An installed tree (SnapshotTree of dest) without its installation
// record, which must be there (a failed expectation otherwise).
TreeSnapshot Installed(const std::string &dest);

// The names in a directory, without . and .., in the order readdir gives;
// none for a missing directory. IsEmptyDir lists what it still holds.
std::vector<std::string> Names(const std::string &dir);
::testing::AssertionResult IsEmptyDir(const std::string &dir);

// A seccomp filter that makes openat2 fail with ENOSYS from here on, as on a
// kernel without it, so that the fallback walk of one component at a time
// is run. For a child process (Run's prep, a fork): exits 125 if the filter
// cannot be installed.
void NoOpenat2();
// The same with err for ENOSYS (a filter that answers EPERM); and one that
// kills the process at its next openat2, to show that none is made.
void RefuseOpenat2(int err);
void KillOnOpenat2();

// The same tree: every name, kind, permission bits, contents and link
// target alike. On failure, lists the names that differ (at most ten).
::testing::AssertionResult SameTree(const TreeSnapshot &want, const TreeSnapshot &got);
::testing::AssertionResult SameTree(const std::string &a, const std::string &b);

// The modification times in a tree, keyed as SnapshotTree keys it: one
// entry "SECONDS.NANOSECONDS" (nine digits) per regular file and directory;
// symbolic links and what they point at are left out. SetTime sets one
// name's modification time without following a link.
using TimesSnapshot = std::map<std::string, std::string>;
TimesSnapshot SnapshotTimes(const std::string &top);
std::string TimeOf(const std::string &path);
void SetTime(const std::string &path, long long sec, long nsec = 0);

struct RunResult {
	int status = -1;       // wait status as waitpid reports it
	std::string out, err;  // what the program wrote to stdout and stderr
	int exit_code() const;  // WEXITSTATUS, or -1 when it did not exit
};

// Runs argv[0] (a path) with input on its standard input. env entries are
// "NAME=VALUE" to set and "-NAME" to remove, on top of the test's own
// environment. cwd, when not empty, is the child's working directory. prep,
// when given, runs in the child last before the exec (a seccomp filter,
// dropped privileges, ...).
RunResult Run(const std::vector<std::string> &argv, const std::string &input = "",
              const std::vector<std::string> &env = {}, const std::string &cwd = "",
              const std::function<void()> &prep = nullptr);

// What fn(arg) did in a child process that cannot override permissions.
struct ChildResult {
	bool ran = false;  // false: privileges could not be dropped
	int ret = 0, err = 0;
	std::string stderr_text;
};

// Runs fn(arg) in a forked child as nobody (65534) when the tests run as
// root, else as the current user; reports fn's result, errno and what it
// wrote to standard error.
ChildResult RunUnprivileged(int (*fn)(const char *arg), const char *arg);

// Sets (value) or removes (nullptr) an environment variable for one scope.
class ScopedEnv {
public:
	ScopedEnv(const char *name, const char *value);
	~ScopedEnv();
	ScopedEnv(const ScopedEnv &) = delete;
	ScopedEnv &operator=(const ScopedEnv &) = delete;

private:
	std::string name_;
	std::optional<std::string> old_;
};

// A tmpfs of its own, mounted with options ("size=64k,nr_inodes=12") at
// dir (made when missing) for one scope and unmounted at its end. Needs
// root and a mount that the container allows: why() says what failed, for
// a GTEST_SKIP, and "" when it is mounted.
class ScopedTmpfs {
public:
	ScopedTmpfs(const std::string &dir, const std::string &options);
	~ScopedTmpfs();
	ScopedTmpfs(const ScopedTmpfs &) = delete;
	ScopedTmpfs &operator=(const ScopedTmpfs &) = delete;
	const std::string &why() const { return why_; }

private:
	std::string dir_, why_;
};

// Device and inode behind descriptors 0 to 2; zeros for a closed one.
std::vector<std::pair<dev_t, ino_t>> StdFds();

// The number of open descriptors below 1024.
int OpenCount();

// Lowers the descriptor limit so that exactly k more descriptors can be made.
void LeaveFreeDescriptors(int k);

// For a death test: with only k descriptors left, runs fails() and exits 0
// when it reported failure and left descriptors 0 to 2 and the number of
// open descriptors as they were, else 1.
[[noreturn]] void ExitZeroIfFailsCleanly(int k, bool (*fails)());

// Runs fn with descriptor fd pointed at a fresh file in the current
// directory; returns what reached it.
template <class F>
std::string CaptureFd(int fd, F &&fn)
{
	static int serial = 0;
	std::string name = "capture." + std::to_string(serial++);
	fflush(nullptr);
	int keep = fcntl(fd, F_DUPFD_CLOEXEC, 20);
	int out = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
	dup2(out, fd);
	close(out);
	fn();
	fflush(nullptr);
	dup2(keep, fd);
	close(keep);
	return ReadFile(name);
}

// A pseudo-terminal of a given width: the program side (slave) for a
// program to write on, the terminal's side (master) read back. ok() is
// false where none can be had (the caller skips).
class PseudoTerminal {
public:
	PseudoTerminal();
	~PseudoTerminal();
	PseudoTerminal(const PseudoTerminal &) = delete;
	PseudoTerminal &operator=(const PseudoTerminal &) = delete;
	bool ok() const { return slave_ >= 0; }
	int master() const { return master_; }
	int slave() const { return slave_; }
	const std::string &slave_name() const { return name_; }
	// The window's width, as a terminal emulator sets it on a resize.
	void resize(unsigned columns);
	// No \n to \r\n, no echo: what the program writes, byte for byte.
	void raw();
	// What was written so far, without waiting.
	std::string take();
	// Our descriptor of the program side closed, so that reading the
	// terminal's side ends once the programs' last one is closed.
	void close_slave();

private:
	int master_ = -1, slave_ = -1;
	std::string name_;
};

// The widest row that output draws on a terminal: the most columns any
// row reaches, rows starting after "\r" and "\n", escape sequences
// ("\033[" up to a letter) taking none. Only rows that contain which when
// it is given.
size_t WidestRow(const std::string &output, const std::string &which = "");

}  // namespace qntest
