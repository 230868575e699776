/*
 * Gives the process-level tests their tools: scratch directories, file trees made and compared,
 * programs run with their output caught, and processes put under odd conditions. A tree is
 * compared by way of SnapshotTree, which turns it into entries keyed by relative path, and
 * SameTree, which walks two such sets and lists what differs. Run starts a program in a forked
 * child, feeds and drains its pipes, and returns output and wait status together. The Scoped
 * classes change state of the test process or the file system and put it back when destroyed. The
 * openat2 filters and ExitZeroIfFailsCleanly affect the calling process for good, so they belong
 * in a forked child, for instance in Run's prep.
 */
#include "test_util.h"

#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <stddef.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <fstream>
#include <sstream>

namespace qntest {

// Makes a fresh directory under TMPDIR (or /tmp when that is unset or empty) and moves the whole
// process into it. If mkdtemp fails, path_ stays empty, and the destructor then removes nothing.
ScopedTempDir::ScopedTempDir()
{
	char cwd[PATH_MAX];
	if (getcwd(cwd, sizeof cwd)) olddir_ = cwd;
	const char *root = getenv("TMPDIR");
	if (!root || !*root) root = "/tmp";
	std::string tmpl = std::string(root) + "/qn-test-XXXXXX";
	// mkdtemp writes the chosen name over the X's in place, so it needs a writable buffer that
	// ends in a null byte.
	std::vector<char> buf(tmpl.begin(), tmpl.end());
	buf.push_back(0);
	if (!mkdtemp(buf.data())) {
		ADD_FAILURE() << "mkdtemp " << tmpl << ": " << strerror(errno);
		return;
	}
	path_ = buf.data();
	if (chdir(path_.c_str()) != 0) ADD_FAILURE() << "chdir " << path_;
}

// Goes back to the old directory before removing this one, so that the process is not left in a
// directory that no longer exists. With QN_TEST_KEEP set, the tree stays and its path is printed.
ScopedTempDir::~ScopedTempDir()
{
	if (!olddir_.empty() && chdir(olddir_.c_str()) != 0) (void)!chdir("/");
	if (path_.empty()) return;
	if (getenv("QN_TEST_KEEP")) {
		fprintf(stderr, "kept %s\n", path_.c_str());
		return;
	}
	RemoveTree(path_);
}

void RemoveTree(const std::string &path)
{
	// lstat, not stat: a symbolic link is unlinked itself, and the tree it points to is left
	// alone.
	struct stat sb;
	if (lstat(path.c_str(), &sb) != 0) return;
	if (S_ISDIR(sb.st_mode)) {
		// Tests leave directories without owner permissions; without read, write and search
		// permission their entries could be neither listed nor removed.
		chmod(path.c_str(), (sb.st_mode & 07777) | 0700);
		if (DIR *d = opendir(path.c_str())) {
			// The names are collected and the directory closed before the recursion, so a deep
			// tree does not hold a descriptor open per level, and no directory changes while it is
			// being read.
			std::vector<std::string> names;
			while (struct dirent *e = readdir(d)) {
				if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) names.push_back(e->d_name);
			}
			closedir(d);
			for (auto &n : names) RemoveTree(path + "/" + n);
		}
		rmdir(path.c_str());
	} else {
		unlink(path.c_str());
	}
}

// Repeatable text that compresses well: the generator starts from a fixed value, so the same size
// gives the same text. Whole words are appended until the size is reached, so the result can be up
// to 9 bytes longer than asked ("installer " has 10).
std::string WordText(size_t bytes)
{
	static const char *const words[] = {"lode ", "quillon ", "archive ", "member ", "installer ", "tree\n",
	                                    "block ", "inflate ", "deflate ", "core ", "thread ", "byte "};
	std::string text;
	unsigned x = 88172645u;  // xorshift
	while (text.size() < bytes) {
		x ^= x << 13;
		x ^= x >> 17;
		x ^= x << 5;
		text += words[x % 12];
	}
	return text;
}

// Exactly size bytes that hardly compress, the same for the same seed. The seed must not be 0: the
// shifts and xors map 0 to itself, and every byte would be zero.
std::string Noise(size_t size, unsigned seed)
{
	std::string noise(size, '\0');
	for (char &c : noise) {
		seed ^= seed << 13;
		seed ^= seed >> 17;
		seed ^= seed << 5;
		c = (char)seed;
	}
	return noise;
}

// Returns "" for a file that cannot be opened, just as for an empty one; callers that must tell
// them apart check first, as FileHasContents does.
std::string ReadFile(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	std::ostringstream ss;
	ss << in.rdbuf();
	return ss.str();
}

// Makes each directory above path: for "a/b/c" it makes "a", then "a/b". Starting at 1 skips the
// slash of an absolute path. Errors are ignored, since most often the directory is there already;
// a real one shows when WriteFile opens the file.
static void MakeParents(const std::string &path)
{
	for (size_t i = 1; i < path.size(); i++) {
		if (path[i] == '/') mkdir(path.substr(0, i).c_str(), 0755);
	}
}

void WriteFile(const std::string &path, const std::string &data, mode_t mode)
{
	MakeParents(path);
	int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
	ASSERT_GE(fd, 0) << "open " << path << ": " << strerror(errno);
	ASSERT_EQ(write(fd, data.data(), data.size()), (ssize_t)data.size());
	// Set on the open descriptor after writing, so that the mode is exact: open's mode is cut by
	// the umask and has no effect on a file that already exists.
	fchmod(fd, mode);
	close(fd);
}

::testing::AssertionResult FileHasContents(const std::string &path, const std::string &data)
{
	// lstat makes a symbolic link to a file with the right contents fail here.
	struct stat sb;
	if (lstat(path.c_str(), &sb) != 0) return ::testing::AssertionFailure() << path << " does not exist";
	if (!S_ISREG(sb.st_mode)) return ::testing::AssertionFailure() << path << " is not a regular file";
	std::string got = ReadFile(path);
	if (got != data)
		return ::testing::AssertionFailure() << path << " holds \"" << got << "\", expected \"" << data << "\"";
	return ::testing::AssertionSuccess();
}

::testing::AssertionResult IsSymlinkTo(const std::string &path, const std::string &target)
{
	char buf[PATH_MAX];
	ssize_t n = readlink(path.c_str(), buf, sizeof buf);
	if (n < 0) return ::testing::AssertionFailure() << path << " is not a symbolic link";
	// readlink adds no null byte, so the length it returns bounds the string.
	std::string got(buf, n);
	if (got != target)
		return ::testing::AssertionFailure() << path << " -> " << got << ", expected " << target;
	return ::testing::AssertionSuccess();
}

::testing::AssertionResult HasMode(const std::string &path, mode_t mode)
{
	struct stat sb;
	if (lstat(path.c_str(), &sb) != 0) return ::testing::AssertionFailure() << path << " does not exist";
	if ((sb.st_mode & 07777) != mode)
		return ::testing::AssertionFailure() << path << " has mode 0" << std::oct << (sb.st_mode & 07777)
		                                     << ", expected 0" << mode;
	return ::testing::AssertionSuccess();
}

::testing::AssertionResult DoesNotExist(const std::string &path)
{
	// lstat also finds a dangling symbolic link, which stat would report as missing.
	struct stat sb;
	if (lstat(path.c_str(), &sb) == 0) return ::testing::AssertionFailure() << path << " exists";
	return ::testing::AssertionSuccess();
}

namespace {

// At least four digits, so the permissions of a snapshot entry have a fixed width; Shown cuts the
// entry by that width.
std::string Octal(mode_t m)
{
	char buf[16];
	snprintf(buf, sizeof buf, "%04o", (unsigned)m);
	return buf;
}

// Adds path and what is below it to out, under names relative to the top: ".", then "a", then
// "a/b". Each entry starts with its kind: "d 0755", "l target", "f 0644 contents", or "?" with the
// file type bits for others, so comparing two strings compares kind, mode and contents at once. A
// path that does not exist adds nothing.
void Snapshot(const std::string &path, const std::string &rel, TreeSnapshot *out)
{
	struct stat sb;
	if (lstat(path.c_str(), &sb) != 0) return;
	if (S_ISDIR(sb.st_mode)) {
		(*out)[rel] = "d " + Octal(sb.st_mode & 07777);
		std::vector<std::string> names;
		if (DIR *d = opendir(path.c_str())) {
			while (struct dirent *e = readdir(d))
				if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) names.push_back(e->d_name);
			closedir(d);
		}
		for (auto &n : names) Snapshot(path + "/" + n, rel == "." ? n : rel + "/" + n, out);
	} else if (S_ISLNK(sb.st_mode)) {
		std::string target(sb.st_size + 1, '\0');
		ssize_t n = readlink(path.c_str(), target.data(), target.size());
		target.resize(n > 0 ? (size_t)n : 0);
		(*out)[rel] = "l " + target;
	} else if (S_ISREG(sb.st_mode)) {
		(*out)[rel] = "f " + Octal(sb.st_mode & 07777) + " " + ReadFile(path);
	} else {
		(*out)[rel] = "? " + Octal(sb.st_mode & S_IFMT);
	}
}

// An entry for a message: its kind and mode, and a file's size, not its bytes.
std::string Shown(const std::string &v)
{
	// "f 0644 hello" is shown as "f 0644, 5 bytes": the first 6 characters are kind and mode, and
	// the 7th is the space before the contents.
	if (v[0] != 'f') return v.size() > 80 ? v.substr(0, 80) + "..." : v;
	return v.substr(0, 6) + ", " + std::to_string(v.size() - 7) + " bytes";
}

}  // namespace

TreeSnapshot SnapshotTree(const std::string &top)
{
	TreeSnapshot t;
	Snapshot(top, ".", &t);
	return t;
}

// Modification time as text, with the nanoseconds padded to nine digits: 5 s and 7 ns give
// "5.000000007".
std::string TimeOf(const std::string &path)
{
	struct stat sb;
	if (lstat(path.c_str(), &sb) != 0) return "missing";
	char buf[64];
	snprintf(buf, sizeof buf, "%lld.%09ld", (long long)sb.st_mtim.tv_sec, (long)sb.st_mtim.tv_nsec);
	return buf;
}

void SetTime(const std::string &path, long long sec, long nsec)
{
	// UTIME_OMIT leaves the access time as it is, and AT_SYMLINK_NOFOLLOW sets the time of a link
	// itself, not of its target.
	struct timespec ts[2] = {{0, UTIME_OMIT}, {(time_t)sec, nsec}};
	ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path << ": " << strerror(errno);
}

// Times of directories and regular files only, under the same relative names as SnapshotTree;
// links are left out.
TimesSnapshot SnapshotTimes(const std::string &top)
{
	TimesSnapshot times;
	for (auto &[rel, what] : SnapshotTree(top)) {
		if (what[0] == 'd' || what[0] == 'f') times[rel] = TimeOf(rel == "." ? top : top + "/" + rel);
	}
	return times;
}

// The tree at dest without the installation record, so that it can be compared with the tree that
// was packed. A missing record fails the test but still returns the snapshot.
TreeSnapshot Installed(const std::string &dest)
{
	TreeSnapshot m = SnapshotTree(dest);
	EXPECT_EQ(m.erase(".qn-installation"), 1u) << "no installation record in " << dest;
	return m;
}

// Names in the order readdir gives them, unsorted. A directory that cannot be opened gives an
// empty list, which IsEmptyDir takes as empty.
std::vector<std::string> Names(const std::string &dir)
{
	std::vector<std::string> out;
	if (DIR *d = opendir(dir.c_str())) {
		while (struct dirent *e = readdir(d)) {
			if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) out.push_back(e->d_name);
		}
		closedir(d);
	}
	return out;
}

// ThreadSanitizer's runtime makes "tsan.rodata.PID" in TMPDIR as a process
// starts and removes it at once; a program killed in between leaves it.
// That file is the sanitizer's, not ours, so a ThreadSanitizer build of the
// tests does not count it.
static bool SanitizerLeftover(const std::string &name)
{
#if defined(__SANITIZE_THREAD__)
	return name.rfind("tsan.rodata.", 0) == 0;
#else
	(void)name;
	return false;
#endif
}

::testing::AssertionResult IsEmptyDir(const std::string &dir)
{
	std::vector<std::string> n = Names(dir);
	std::erase_if(n, SanitizerLeftover);
	if (n.empty()) return ::testing::AssertionSuccess();
	auto r = ::testing::AssertionFailure() << dir << " still holds";
	for (auto &x : n) r << " " << x;
	return r;
}

namespace {

// A seccomp filter that answers openat2 with action from here on.
void FilterOpenat2(unsigned action)
{
	// Loads the system call number; if it is openat2 the next statement returns action, else the
	// jump skips one statement and the call is allowed.
	struct sock_filter f[] = {
	    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
	    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
	    BPF_STMT(BPF_RET | BPF_K, action),
	    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
	};
	struct sock_fprog prog = {(unsigned short)(sizeof f / sizeof f[0]), f};
	// Without CAP_SYS_ADMIN the kernel takes a filter only after no_new_privs is set. The filter
	// survives execv and cannot be removed; if it cannot be installed, the process ends with 125
	// rather than run unfiltered.
	if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog)) _exit(125);
}

}  // namespace

// ENOSYS is what a kernel without openat2 answers, so this exercises a program's fallback.
void NoOpenat2() { FilterOpenat2(SECCOMP_RET_ERRNO | ENOSYS); }
void RefuseOpenat2(int err) { FilterOpenat2(SECCOMP_RET_ERRNO | (unsigned)err); }
// The call ends the whole process by a signal, so RunResult::exit_code() gives -1: proof that a
// program made the call.
void KillOnOpenat2() { FilterOpenat2(SECCOMP_RET_KILL_PROCESS); }

::testing::AssertionResult SameTree(const TreeSnapshot &want, const TreeSnapshot &got)
{
	std::vector<std::string> diffs;
	// Both snapshots are walked in key order, as in a merge: the smaller key is missing from the
	// other side. With a and c wanted and b and c found, it reports a missing, b unexpected, and
	// then compares the two c entries.
	auto w = want.begin(), g = got.begin();
	while (w != want.end() || g != got.end()) {
		if (g == got.end() || (w != want.end() && w->first < g->first)) {
			diffs.push_back("missing " + w->first + " (" + Shown(w->second) + ")");
			++w;
		} else if (w == want.end() || g->first < w->first) {
			diffs.push_back("unexpected " + g->first + " (" + Shown(g->second) + ")");
			++g;
		} else {
			if (w->second != g->second) {
				std::string d = w->first + ": want " + Shown(w->second) + ", got " + Shown(g->second);
				// Files of the same mode and size look alike once Shown has dropped their bytes,
				// so this note is what tells them apart.
				if (w->second.size() == g->second.size() && w->second[0] == 'f') d += " (the contents differ)";
				diffs.push_back(d);
			}
			++w;
			++g;
		}
	}
	if (diffs.empty()) return ::testing::AssertionSuccess();
	auto r = ::testing::AssertionFailure() << diffs.size() << " difference(s) in " << want.size() << " entries:";
	for (size_t i = 0; i < diffs.size() && i < 10; i++) r << "\n  " << diffs[i];
	return r;
}

::testing::AssertionResult SameTree(const std::string &a, const std::string &b)
{
	TreeSnapshot ta = SnapshotTree(a), tb = SnapshotTree(b);
	// An existing top always has at least its "." entry, so an empty snapshot means that there is
	// no such path.
	if (ta.empty()) return ::testing::AssertionFailure() << a << " does not exist";
	if (tb.empty()) return ::testing::AssertionFailure() << b << " does not exist";
	auto r = SameTree(ta, tb);
	if (!r) r << "\n  (comparing " << b << " with " << a << ")";
	return r;
}

// -1 stands for a program that did not exit by itself, such as one killed by a signal.
int RunResult::exit_code() const { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

// argv[0] must be a path, as execv does not search PATH. An env item "NAME=value" sets a variable
// and "-NAME" removes it. The child exits with 126 if it cannot enter cwd and 127 if the program
// cannot be started.
RunResult Run(const std::vector<std::string> &argv, const std::string &input,
              const std::vector<std::string> &env, const std::string &cwd, const std::function<void()> &prep)
{
	RunResult r;
	int in[2], out[2], err[2];
	// Close-on-exec keeps the pipe ends themselves out of the program; the copies dup2 makes on 0,
	// 1 and 2 do not inherit the flag.
	if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) {
		ADD_FAILURE() << "pipe";
		return r;
	}
	pid_t pid = fork();
	if (pid == 0) {
		dup2(in[0], 0);
		dup2(out[1], 1);
		dup2(err[1], 2);
		for (auto &e : env) {
			if (!e.empty() && e[0] == '-')
				unsetenv(e.c_str() + 1);
			else
				putenv(strdup(e.c_str()));
		}
		if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
		// Runs last before execv, with the pipes, environment and directory in place, so limits
		// and filters set here apply to the program.
		if (prep) prep();
		std::vector<char *> av;
		for (auto &a : argv) av.push_back(const_cast<char *>(a.c_str()));
		av.push_back(nullptr);
		execv(av[0], av.data());
		_exit(127);
	}
	// The parent must drop its copies of the child's ends: while it held a write end open, reading
	// the output would never reach its end.
	close(in[0]);
	close(out[1]);
	close(err[1]);
	// A program may exit without reading its input; the write then fails with EPIPE, which is
	// handled below, instead of killing the test process.
	signal(SIGPIPE, SIG_IGN);
	size_t off = 0;
	int infd = in[1];
	if (input.empty()) {
		close(infd);
		infd = -1;
	}
	bool outopen = true, erropen = true;
	while (outopen || erropen || infd >= 0) {
		struct pollfd p[3];
		int n = 0;
		if (outopen) p[n++] = {out[0], POLLIN, 0};
		if (erropen) p[n++] = {err[0], POLLIN, 0};
		if (infd >= 0) p[n++] = {infd, POLLOUT, 0};
		if (poll(p, n, -1) < 0) {
			if (errno == EINTR) continue;
			break;
		}
		for (int i = 0; i < n; i++) {
			// Any event counts, not just the one asked for: the end of a pipe can come as POLLHUP
			// alone, and the read below then returns 0 and closes it.
			if (!p[i].revents) continue;
			char buf[65536];
			if (p[i].fd == infd) {
				ssize_t w = write(infd, input.data() + off, std::min<size_t>(input.size() - off, 65536));
				if (w > 0) off += w;
				// Closing the pipe after the last byte gives the program its end of input; a
				// failed write means that it no longer reads.
				if (w < 0 || off == input.size()) {
					close(infd);
					infd = -1;
				}
				continue;
			}
			ssize_t k = read(p[i].fd, buf, sizeof buf);
			if (k <= 0) {
				close(p[i].fd);
				(p[i].fd == out[0] ? outopen : erropen) = false;
			} else {
				(p[i].fd == out[0] ? r.out : r.err).append(buf, k);
			}
		}
	}
	waitpid(pid, &r.status, 0);
	return r;
}

ScopedTmpfs::ScopedTmpfs(const std::string &dir, const std::string &options) : dir_(dir)
{
	if (geteuid() != 0) {
		why_ = "mounting a tmpfs needs root";
	} else if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
		why_ = "cannot make " + dir + ": " + strerror(errno);
	} else if (mount("none", dir.c_str(), "tmpfs", 0, options.c_str()) != 0) {
		why_ = "cannot mount a tmpfs here (" + std::string(strerror(errno)) + "): no CAP_SYS_ADMIN?";
	}
}

ScopedTmpfs::~ScopedTmpfs()
{
	// An empty why_ means the mount succeeded. MNT_DETACH unmounts even while something still uses
	// it; the directory itself stays.
	if (why_.empty()) umount2(dir_.c_str(), MNT_DETACH);
}

ScopedEnv::ScopedEnv(const char *name, const char *value) : name_(name)
{
	// The old value is copied before the change, since setenv may invalidate what getenv returned.
	// old_ stays unset for a variable that was not there, so the destructor can tell that from an
	// empty one.
	if (const char *old = getenv(name)) old_ = old;
	if (value)
		setenv(name, value, 1);
	else
		unsetenv(name);
}

ScopedEnv::~ScopedEnv()
{
	if (old_)
		setenv(name_.c_str(), old_->c_str(), 1);
	else
		unsetenv(name_.c_str());
}

// Device and inode of descriptors 0 to 2, with zeros for a closed one, so that a descriptor closed
// and reopened on another file shows up as a change.
std::vector<std::pair<dev_t, ino_t>> StdFds()
{
	std::vector<std::pair<dev_t, ino_t>> r;
	for (int fd = 0; fd < 3; fd++) {
		struct stat sb {};
		if (fstat(fd, &sb) != 0) sb = {};
		r.emplace_back(sb.st_dev, sb.st_ino);
	}
	return r;
}

int OpenCount()
{
	int n = 0;
	for (int fd = 0; fd < 1024; fd++) n += fcntl(fd, F_GETFD) != -1;
	return n;
}

// Lowers the soft limit so that exactly k more descriptors can be opened. With 0 to 2 open and k =
// 2, it passes the free 3 and 4 and stops at 5; a limit of 5 then allows just those two.
void LeaveFreeDescriptors(int k)
{
	int fd = 0;
	for (int left = k;; fd++)
		if (fcntl(fd, F_GETFD) == -1 && left-- == 0) break;
	struct rlimit rl {};
	getrlimit(RLIMIT_NOFILE, &rl);
	rl.rlim_cur = fd;
	setrlimit(RLIMIT_NOFILE, &rl);
}

// Runs fn(arg) in a forked child that cannot override permissions: as nobody
// (65534) when the tests run as root, else as the current user. The child
// reports fn's result, errno and what it wrote to stderr.
ChildResult RunUnprivileged(int (*fn)(const char *arg), const char *arg)
{
	int res[2], err[2];
	if (pipe(res) != 0 || pipe(err) != 0) return {};
	// Text still buffered at the fork would otherwise be written by both processes.
	fflush(stderr);
	pid_t pid = fork();
	if (pid == 0) {
		close(res[0]);
		close(err[0]);
		dup2(err[1], 2);
		int out[3] = {0, 0, 0};
		// Groups go first and the user last, because after setuid the process may no longer change
		// its groups. If a step fails, fn is not run and the first number sent stays 0.
		if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) {
			(void)!write(res[1], out, sizeof out);
			_exit(0);
		}
		out[0] = 1;
		out[1] = fn(arg);
		// Read directly after fn, before another call can change errno.
		out[2] = errno;
		fflush(stderr);
		(void)!write(res[1], out, sizeof out);
		_exit(0);
	}
	close(res[1]);
	close(err[1]);
	ChildResult r;
	int in[3] = {0, 0, 0};
	if (read(res[0], in, sizeof in) == (ssize_t)sizeof in) {
		r.ran = in[0] == 1;
		r.ret = in[1];
		r.err = in[2];
	}
	char buf[4096];
	ssize_t n;
	while ((n = read(err[0], buf, sizeof buf)) > 0) r.stderr_text.append(buf, (size_t)n);
	close(res[0]);
	close(err[0]);
	int status;
	waitpid(pid, &status, 0);
	return r;
}

void ExitZeroIfFailsCleanly(int k, bool (*fails)())
{
	// Both are taken before the limit is lowered, so that they describe the state fails() must
	// leave behind: the same files on 0 to 2 and as many open descriptors.
	auto before = StdFds();
	int open = OpenCount();
	LeaveFreeDescriptors(k);
	bool failed = fails();
	_exit(failed && StdFds() == before && OpenCount() == open ? 0 : 1);
}

PseudoTerminal::PseudoTerminal()
{
	master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
	// The slave can be opened only after grantpt and unlockpt. O_NOCTTY keeps it from becoming the
	// test's controlling terminal.
	if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
	name_ = ptsname(master_);
	slave_ = open(name_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
}

PseudoTerminal::~PseudoTerminal()
{
	if (slave_ >= 0) close(slave_);
	if (master_ >= 0) close(master_);
}

void PseudoTerminal::resize(unsigned columns)
{
	struct winsize ws = {};
	ws.ws_row = 24;
	ws.ws_col = (unsigned short)columns;
	EXPECT_EQ(ioctl(master_, TIOCSWINSZ, &ws), 0) << strerror(errno);
}

void PseudoTerminal::raw()
{
	struct termios t;
	if (tcgetattr(slave_, &t) != 0) return;
	// Raw mode turns off output processing, so that "\n" is not turned into "\r\n" and the test
	// reads the bytes as written.
	cfmakeraw(&t);
	tcsetattr(slave_, TCSANOW, &t);
}

std::string PseudoTerminal::take()
{
	std::string got;
	int fl = fcntl(master_, F_GETFL);
	// Non-blocking, so that the loop ends once what has been written so far is read, instead of
	// waiting for more; the old flags are put back afterwards.
	fcntl(master_, F_SETFL, fl | O_NONBLOCK);
	char buf[4096];
	for (ssize_t n; (n = read(master_, buf, sizeof buf)) > 0;) got.append(buf, (size_t)n);
	fcntl(master_, F_SETFL, fl);
	return got;
}

void PseudoTerminal::close_slave()
{
	if (slave_ >= 0) close(slave_);
	// Keeps the destructor from closing this number again, when it may belong to another file.
	slave_ = -1;
}

// The widest row in columns, of the rows that contain which, or of all when it is empty. A
// carriage return starts again at column 0 and colour sequences take no room: "abc\rde" gives 3,
// and "\033[31mab" gives 2.
size_t WidestRow(const std::string &output, const std::string &which)
{
	size_t widest = 0, start = 0;
	while (start <= output.size()) {
		size_t end = output.find('\n', start);
		if (end == std::string::npos) end = output.size();
		std::string row = output.substr(start, end - start);
		if (which.empty() || row.find(which) != std::string::npos) {
			size_t col = 0;
			for (size_t i = 0; i < row.size(); i++) {
				if (row[i] == '\r') {
					col = 0;
				} else if (row[i] == '\033' && i + 1 < row.size() && row[i + 1] == '[') {
					// Skips to the letter that ends the sequence; the outer loop's i++ then steps
					// over that letter.
					for (i += 2; i < row.size() && !isalpha((unsigned char)row[i]); i++) {
					}
				} else {
					widest = std::max(widest, ++col);
				}
			}
		}
		start = end + 1;
	}
	return widest;
}

}  // namespace qntest
