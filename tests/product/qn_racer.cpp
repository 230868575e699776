// A second user's side of the races that the qn tests run: started as an
// unprivileged user (through setpriv) beside a qn run as root, it changes
// names in a tree that user may write in, for a number of rounds that the
// test bounds, and says by files in CTL when it is ready and when it did
// what it was started for:
//
//   qn_racer exchange CTL A B ROUNDS
//       swaps the names A and B (renameat2 RENAME_EXCHANGE) over and over,
//       until CTL/stop exists or ROUNDS swaps are done
//   qn_racer replace-on-move CTL DIR NAME TARGET ROUNDS
//       holds DIR open and waits (at most ROUNDS looks) until the name DIR
//       no longer stands for it, then moves DIR's NAME aside and puts a
//       symbolic link to TARGET in its place; CTL/done says it did
//
// Exit status: 0 when it did its work, 1 when it came too late (for
// replace-on-move: the rounds ran out, or NAME was gone already), 2 on a
// usage or system error.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace {

bool touch(const std::string &name)
{
	int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
	if (fd < 0) return false;
	close(fd);
	return true;
}

bool exists(const std::string &name) { return access(name.c_str(), F_OK) == 0; }

int exchange(const std::string &ctl, const char *a, const char *b, long rounds)
{
	if (!touch(ctl + "/ready")) return 2;
	const std::string stop = ctl + "/stop";
	for (long i = 0; i < rounds; i++) {
		if (renameat2(AT_FDCWD, a, AT_FDCWD, b, RENAME_EXCHANGE) != 0) {
			perror("qn_racer: renameat2");
			return 2;
		}
		if (i % 64 == 0 && exists(stop)) break;
	}
	return 0;
}

int replace_on_move(const std::string &ctl, const char *dir, const char *name, const char *target, long rounds)
{
	int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	struct stat held, now;
	if (fd < 0 || fstat(fd, &held) != 0 || !touch(ctl + "/ready")) return 2;
	for (long i = 0; i < rounds; i++) {
		if (stat(dir, &now) == 0 && now.st_ino == held.st_ino && now.st_dev == held.st_dev) continue;
		const std::string aside = std::string(name) + ".moved";
		if (renameat(fd, name, fd, aside.c_str()) != 0) {
			if (errno == ENOENT) return 1;  // removed already: too late this time
			perror("qn_racer: rename");
			return 2;
		}
		if (symlinkat(target, fd, name) != 0) {
			perror("qn_racer: symlink");
			return 2;
		}
		return touch(ctl + "/done") ? 0 : 2;
	}
	return 1;
}

}  // namespace

int main(int argc, char **argv)
{
	if (argc == 6 && !strcmp(argv[1], "exchange")) return exchange(argv[2], argv[3], argv[4], atol(argv[5]));
	if (argc == 7 && !strcmp(argv[1], "replace-on-move"))
		return replace_on_move(argv[2], argv[3], argv[4], argv[5], atol(argv[6]));
	fprintf(stderr, "usage: qn_racer exchange CTL A B ROUNDS | replace-on-move CTL DIR NAME TARGET ROUNDS\n");
	return 2;
}
