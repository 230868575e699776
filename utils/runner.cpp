// The child-process runner: argv run without a shell, with a working
// directory and standard streams of the caller's choice, waited for through
// EINTR, and reached by the interrupts that reach us (see utils/interrupt).
//
// run_command(argv, opt): runs the program that which() finds for argv[0]
//   (the lookup of qn_spawnvp: a name beginning with "/", "./" or "../" as
//   it is when it is executable, any other name searched for on PATH; both
//   from our directory, not from opt.cwd) with the arguments argv, in
//   opt.cwd when given; the child's descriptor 0 is opt.in, else the file
//   opt.in_path opened for reading, else ours (1 and 2 likewise with
//   opt.out / opt.out_path and opt.err / opt.err_path, the files created or
//   truncated with mode 0600).
//   Of our other descriptors the child keeps those that are not
//   close-on-exec, as exec has it; its signal mask is ours from before the
//   call, and a signal we ignore stays ignored in it. While it runs it is registered
//   with interrupt_forward_to, so a SIGINT, SIGTERM or SIGHUP that reaches
//   us is passed on to it.
//   opt.keep, when given, stays open in the child under its number (it may
//   be close-on-exec here); opt.env, when given, is the child's environment.
//   opt.watch, when given, is told the child's id once it runs and 0 once it
//   has ended, before it is reaped.
//   opt.exe, when given, is the program: a descriptor open on it, executed
//   with fexecve (no lookup; argv[0] only names it), which the program
//   keeps open, so that an interpreter can open it. opt.dir, when given, is
//   the directory the child enters (fchdir) before opt.cwd, if any.
//   opt.feed, when given, is called once the child runs (its report pipe
//   closed by the exec or by its end) and before the wait: the caller writes
//   the child's input there, with the child registered for the interrupts.
//   Returns the wait status as waitpid gives it, or -1 with errno when the
//   child could not be started: no program was found (errno from which:
//   ENOENT, or ENAMETOOLONG; nothing is started and nothing printed, as
//   with qn_spawnvp), a file of opt could not be opened, opt.cwd could not
//   be entered (errno from fchdir or chdir), or fork failed. A program that is found
//   but cannot be executed keeps spawn's contract: the child writes
//   "utils/spawn:43: PATH: reason" to its standard error and exits with
//   SPAWN_EXEC_FAILED (19). A file that is not a program is never handed
//   to a shell.
// wait_child(pid, status): waitpid(pid, status, 0) through EINTR; its result.
// wait_status_text(status): the one wording of a wait status in messages:
//   "exit status N", "killed by signal N", "could not be started" (-1).
#include "utils.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "internal.h"

namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

// The descriptor for the child's fd n: given, or a file opened here.
int streamFor(int given, const char *path, int flags, qn::Fd *opened)
{
	if (given >= 0 || !path) return given;
	opened->reset(open(path, flags | O_CLOEXEC, 0600));
	return opened->ok() ? opened->get() : -2;
}

// In the child, between fork and exec: only async-signal-safe calls. Each
// source is first moved above 2 so that placing one cannot overwrite
// another still to come (a caller may pass its own 1 as the child's 2).
// path is the program found before the fork. A failure before the exec is
// the caller's -1 (its errno goes through report); a failed exec is the
// program's, reported on the child's own standard error.
[[noreturn]] void runChild(const char *path, char *const argv[], const run_options &opt, const int src[3],
                        int report, const sigset_t *mask)
{
	const char *cwd = opt.cwd;
	auto fail = [report] {
		int e = errno;
		(void)!write(report, &e, sizeof e);
		_exit(127);
	};
	// The program's and the directory's descriptors are used before a
	// stream is placed over 0, 1 or 2 where they might be.
	// The program's stays open across the exec: a program that an
	// interpreter runs (a script, or another architecture's program that an
	// emulator registered with binfmt_misc runs) is opened by it under its
	// /dev/fd name after the exec, which a close-on-exec descriptor would
	// leave naming nothing.
	int exe = opt.exe >= 0 ? fcntl(opt.exe, F_DUPFD, 3) : -1;
	if (opt.exe >= 0 && exe < 0) fail();
	if (opt.dir >= 0 && fchdir(opt.dir) != 0) fail();
	int high[3];
	for (int i = 0; i < 3; i++) high[i] = src[i] >= 0 ? fcntl(src[i], F_DUPFD_CLOEXEC, 3) : -1;
	for (int i = 0; i < 3; i++)
		if (src[i] >= 0 && (high[i] < 0 || dup2(high[i], i) < 0)) fail();
	if (opt.keep > 2 && fcntl(opt.keep, F_SETFD, 0) != 0) fail();
	if (cwd && chdir(cwd) != 0) fail();
	// Our handlers must not run here: the interrupt guard's clean-up is the
	// parent's. exec would reset them, but a signal may come before it.
	for (int s : kSignals) {
		struct sigaction sa;
		if (sigaction(s, nullptr, &sa) == 0 && sa.sa_handler != SIG_IGN) signal(s, SIG_DFL);
	}
	sigprocmask(SIG_SETMASK, mask, nullptr);
	// execve, not execvp: execvp runs a file it cannot execute with /bin/sh.
	if (exe >= 0)
		fexecve(exe, argv, opt.env ? opt.env : environ);
	else
		execve(path, argv, opt.env ? opt.env : environ);
	spawn_exec_failed(path);
}

}  // namespace

pid_t wait_child(pid_t pid, int *status)
{
	pid_t r;
	while ((r = waitpid(pid, status, 0)) < 0 && errno == EINTR) {}
	return r;
}

int run_command(char *const argv[], const run_options &opt)
{
	qn::Fd files[3];
	const int src[3] = {
	    streamFor(opt.in, opt.in_path, O_RDONLY, &files[0]),
	    streamFor(opt.out, opt.out_path, O_WRONLY | O_CREAT | O_TRUNC, &files[1]),
	    streamFor(opt.err, opt.err_path, O_WRONLY | O_CREAT | O_TRUNC, &files[2]),
	};
	for (int fd : src)
		if (fd == -2) return -1;

	// Looked up here, where allocating is safe, as qn_spawnvp looks up:
	// what it would not start is not started here either. A program given
	// as a descriptor is not looked up; argv[0] names it in a report.
	char *path = opt.exe >= 0 ? strdup(argv[0]) : which(argv[0]);
	if (!path) return -1;
	struct FreePath {
		char *p;
		~FreePath() { free(p); }
	} free_path{path};
	// A relative name was found from our directory, and the child executes
	// it after entering opt.dir or opt.cwd: it goes there whole.
	std::string whole;
	if (opt.exe < 0 && (opt.cwd || opt.dir >= 0) && path[0] != '/') {
		char here[PATH_MAX];
		if (!getcwd(here, sizeof here)) return -1;
		whole = std::string(here) + "/" + path;
	}
	const char *program = whole.empty() ? path : whole.c_str();

	// The child reports a failure before exec through this pipe; exec
	// closes it, so an empty read means the program is running.
	int p[2];
	if (pipe2(p, O_CLOEXEC) != 0) return -1;
	qn::Fd rd(p[0]), wr(p[1]);

	// The interrupts wait while the child is made and registered, so that
	// none ends us with a child nobody passes it on to.
	sigset_t block, old;
	interrupt_signals(&block);
	sigprocmask(SIG_BLOCK, &block, &old);
	pid_t pid = fork();
	if (pid == 0) runChild(program, argv, opt, src, wr.get(), &old);
	int fork_errno = errno;
	if (pid > 0) interrupt_forward_to(pid);
	sigprocmask(SIG_SETMASK, &old, nullptr);
	if (pid < 0) {
		errno = fork_errno;
		return -1;
	}
	wr.reset();
	if (opt.watch) opt.watch(pid, opt.watch_arg);

	int child_errno = 0;
	ssize_t n = read_all(rd.get(), &child_errno, sizeof child_errno);
	rd.reset();
	if (n == 0 && opt.feed) opt.feed(opt.feed_arg);
	// The child stays registered until it has ended, and no longer: it is
	// waited for without being reaped, so that its process id cannot be
	// given to another process while a signal may still be sent to it.
	siginfo_t info;
	while (waitid(P_PID, (id_t)pid, &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {}
	interrupt_forward_to(0);
	if (opt.watch) opt.watch(0, opt.watch_arg);
	int status = 0;
	pid_t r = wait_child(pid, &status);
	int wait_errno = errno;
	if (n == (ssize_t)sizeof child_errno) {
		errno = child_errno;
		return -1;
	}
	if (r < 0) {
		errno = wait_errno;
		return -1;
	}
	return status;
}

std::string wait_status_text(int status)
{
	if (status == -1) return "could not be started";
	if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
	return "killed by signal " + std::to_string(WTERMSIG(status));
}
