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
#include "utils.h"

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The number that this unit's message carries ("utils/spawn:43: ...").
enum Site : unsigned {
	kExec = 43,   // the child could not execute the program
};

}  // namespace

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
		my_perror("utils/spawn", kExec, path);
		_exit(19);  // no exit handlers, no flush of the parent's buffers
	}
	free(path);
	if (pid < 0) return -1;
	if (flags & (SPAWN_NOWAIT | SPAWN_DETACH)) return pid;

	// An interrupted wait is not retried: the caller sees -1.
	int status;
	if (waitpid(pid, &status, 0) != pid) return -1;
	return status;
}
