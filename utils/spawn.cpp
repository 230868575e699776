// Starting a program straight from an argument vector, with no shell.
//
// qn_spawnvp(flags, cmdname, av) looks cmdname up with which() and forks.
// The child keeps only descriptors 0 to 2 (none below 100 when detached)
// and executes the program with av unchanged, av[0] included. When the exec
// fails the child reports "utils/spawn:43: PATH: reason" and exits with 19.
// Return:
//   flags 0                        the child's wait status, or -1
//   SPAWN_NOWAIT and/or SPAWN_DETACH  the child's process id, or -1
//   -1 also when the program is not found (nothing is started, the hook is
//   not called, nothing is printed) or the fork fails.
//
// spawn_exec_failed(path): the end of such a child, for every starter of
// programs (the runner too): the report on descriptor 2 and _exit(19).
#include "utils.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The number that this unit's message carries ("utils/spawn:43: ...").
enum Site : unsigned {
	kExec = 43,   // the child could not execute the program
};

// Appends text to the report being built in buf (of size n) at *at,
// cutting it where the buffer ends.
void append(char *buf, size_t n, size_t *at, const char *text)
{
	while (*text && *at + 1 < n) buf[(*at)++] = *text++;
}

// The decimal digits of v (not negative).
const char *digits(int v, char (&out)[16])
{
	char *p = out + sizeof out - 1;
	*p = 0;
	do *--p = (char)('0' + v % 10);
	while ((v /= 10) > 0 && p > out);
	return p;
}

}  // namespace

void spawn_exec_failed(const char *path)
{
	// This runs in a child of a process that may have other threads, where
	// only async-signal-safe calls may be made: no stdio, no allocation.
	// The text is my_perror's ("%s:%d: " and perror's "PATH: reason\n"),
	// written at once so that it cannot mix with another process's lines.
	int e = errno;
	char buf[1200], num[16];
	size_t at = 0;
	const char *reason = strerrordesc_np(e);
	append(buf, sizeof buf, &at, "utils/spawn:");
	append(buf, sizeof buf, &at, digits(kExec, num));
	append(buf, sizeof buf, &at, ": ");
	append(buf, sizeof buf, &at, path);
	append(buf, sizeof buf, &at, ": ");
	if (reason) {
		append(buf, sizeof buf, &at, reason);
	} else {
		append(buf, sizeof buf, &at, "Unknown error ");
		append(buf, sizeof buf, &at, digits(e, num));
	}
	buf[at++] = '\n';
	(void)!write(2, buf, at);
	_exit(SPAWN_EXEC_FAILED);  // no exit handlers, no flush of the parent's buffers
}

void (*spawn_preHook)(int flags, char **av) = nullptr;

pid_t qn_spawnvp(int flags, const char *cmdname, char *const av[])
{
	char *path = which(cmdname);
	if (!path) return -1;
	if (spawn_preHook) spawn_preHook(flags, const_cast<char **>(av));

	pid_t pid = fork();
	if (pid == 0) {
		int first = 3;
		if (flags & SPAWN_DETACH) {
			if (!getenv("_NO_SETSID")) setsid();
			first = 0;
		}
		// Only the standard streams are inherited; descriptors from 100 up
		// are the caller's business.
		for (int fd = first; fd < 100; fd++) close(fd);
		execv(path, av);
		spawn_exec_failed(path);
	}
	free(path);
	if (pid < 0) return -1;
	if (flags & (SPAWN_NOWAIT | SPAWN_DETACH)) return pid;

	// An interrupted wait is not retried: the caller sees -1.
	int status;
	if (waitpid(pid, &status, 0) != pid) return -1;
	return status;
}
