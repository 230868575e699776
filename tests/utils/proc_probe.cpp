// Test helper for the spawning tests: writes what it was started with to the
// file named by its first argument, one "key value" line each:
//   argv0 ARGV0
//   fds N N ...      the open descriptors below 128, before it opened any
//   pid N
//   sid N
// The file is written by name because a detached child has no standard
// streams.
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

int main(int argc, char **argv)
{
	if (argc < 2) return 2;
	char fds[128 * 4 + 1] = "";
	int len = 0;
	for (int fd = 0; fd < 128; fd++)
		if (fcntl(fd, F_GETFD) != -1) len += snprintf(fds + len, sizeof fds - len, " %d", fd);
	FILE *f = fopen(argv[1], "w");
	if (!f) return 3;
	fprintf(f, "argv0 %s\nfds%s\npid %d\nsid %d\n", argv[0], fds, (int)getpid(), (int)getsid(0));
	return fclose(f) == 0 ? 0 : 4;
}
