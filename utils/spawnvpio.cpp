// Starting a program with pipes to any of its standard streams.
//
// spawnvpio(fd0, fd1, fd2, av) starts av[0] (looked up as by qn_spawnvp)
// without waiting. For each non-null fdN the child's stream N is a pipe and
// *fdN receives the caller's end: the write end for 0, the read ends for 1
// and 2, all close-on-exec. The caller closes its ends and then reaps the
// child itself.
// Return: the child's process id, or -1 with every requested *fdN set to -1
// and its pipe closed. In every case the caller's descriptors 0 to 2 refer
// to what they referred to before the call.
#include "utils.h"

#include <fcntl.h>
#include <unistd.h>

namespace {

// The fixed report lines and assertion texts of each stream.
struct StreamLines {
	unsigned pipe, readEnd, save, dupBefore, dupAfter;
	const char *readText, *saveText;
};
constexpr StreamLines streamLines[3] = {
	{13, 16, 17, 18, 52, "p0[0] > 1", "old0 > 0"},
	{24, 27, 28, 29, 61, "p1[0] > 1", "old1 > 0"},
	{35, 38, 39, 40, 70, "p2[0] > 1", "old2 > 0"},
};

void check(bool ok, unsigned line, const char *text)
{
	if (!ok) qn_assert_fail("utils/spawnvpio", line, text);
}

}  // namespace

pid_t spawnvpio(int *fd0, int *fd1, int *fd2, char *const av[])
{
	int *want[3] = {fd0, fd1, fd2};
	int mine[3] = {-1, -1, -1};  // the caller's ends
	int old[3] = {-1, -1, -1};   // the caller's own descriptors 0 to 2
	bool ok = true;

	// Point descriptor N at the child's end for the moment of the start.
	for (int n = 0; n < 3 && ok; n++) {
		if (!want[n]) continue;
		int p[2];
		// Both ends close-on-exec: dup2 below gives the child's copy
		// without the flag, and the caller's end keeps it.
		if (pipe2(p, O_CLOEXEC) < 0) {
			my_perror("utils/spawnvpio", (int)streamLines[n].pipe, "pipe");
			ok = false;
			break;
		}
		check(p[0] > 1, streamLines[n].readEnd, streamLines[n].readText);
		old[n] = fcntl(n, F_DUPFD_CLOEXEC, 0);
		check(old[n] > 0, streamLines[n].save, streamLines[n].saveText);
		int theirs = n == 0 ? p[0] : p[1];
		mine[n] = n == 0 ? p[1] : p[0];
		int rc = dup2(theirs, n);
		check(rc != -1, streamLines[n].dupBefore, "rc != -1");
		close(theirs);
	}

	pid_t pid = ok ? qn_spawnvp(SPAWN_NOWAIT, av[0], av) : -1;

	// Put the caller's descriptors back, whatever happened above; a stream
	// whose pipe was never made has nothing to put back.
	for (int n = 0; n < 3; n++) {
		if (!want[n]) continue;
		if (old[n] >= 0) {
			int rc = dup2(old[n], n);
			check(rc != -1, streamLines[n].dupAfter, "rc != -1");
			close(old[n]);
		}
		if (pid < 0 && mine[n] >= 0) {
			close(mine[n]);
			mine[n] = -1;
		}
		*want[n] = mine[n];
	}
	return pid;
}
