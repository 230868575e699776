#include "fuzz_util.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace qnfuzz {

namespace {

std::vector<std::string> &roots()
{
	static std::vector<std::string> r;
	return r;
}

void removeRootsAtExit()
{
	for (const std::string &r : roots()) removeTree(r);
}

int removeOne(const char *path, const struct stat *, int type, struct FTW *ftw)
{
	if (ftw->level == 0) return 0;  // the top directory itself stays
	int rc = (type == FTW_DP || type == FTW_D) ? rmdir(path) : unlink(path);
	if (rc != 0 && errno != ENOENT) fail("cannot remove %s: %s", path, strerror(errno));
	return 0;
}

// Gives every directory below dir owner rwx so that it can be emptied even
// when the fuzz input gave it mode 000 and we are not root.
int openUp(const char *path, const struct stat *sb, int type, struct FTW *)
{
	if (type == FTW_D && (sb->st_mode & 0700) != 0700) chmod(path, (sb->st_mode & 07777) | 0700);
	return 0;
}

}  // namespace

void fail(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	fputs("qn-fuzz: ", stderr);
	vfprintf(stderr, fmt, ap);
	fputc('\n', stderr);
	va_end(ap);
	fflush(stderr);
	abort();
}

void ensureStdFds()
{
	for (int fd = 0; fd <= 2; fd++) {
		if (fcntl(fd, F_GETFD) != -1) continue;
		int n = open("/dev/null", O_RDWR);
		if (n < 0) fail("cannot open /dev/null: %s", strerror(errno));
		if (n != fd) {
			dup2(n, fd);
			close(n);
		}
	}
}

std::string makeTempRoot(const char *name)
{
	const char *base = getenv("QN_FUZZ_TMP");
	if (!base || !*base) base = getenv("TMPDIR");
	if (!base || !*base) base = ".";
	// Numbered, not random: the names reach the code under test, and a
	// random one would make runs with a fixed seed differ. mkdir is
	// exclusive, so a name that exists already is passed over, never used.
	std::string dir;
	for (int n = 0;; n++) {
		dir = std::string(base) + "/qnfuzz-" + name + "-" + std::to_string(n);
		if (mkdir(dir.c_str(), 0700) == 0) break;
		if (errno != EEXIST || n == 999) fail("mkdir %s: %s", dir.c_str(), strerror(errno));
	}
	char real[PATH_MAX];
	if (!realpath(dir.c_str(), real)) fail("realpath %s: %s", dir.c_str(), strerror(errno));
	if (roots().empty()) atexit(removeRootsAtExit);
	roots().push_back(real);
	return real;
}

void removeContents(const std::string &dir)
{
	nftw(dir.c_str(), openUp, 32, FTW_PHYS | FTW_MOUNT);
	if (nftw(dir.c_str(), removeOne, 32, FTW_PHYS | FTW_DEPTH | FTW_MOUNT) != 0 && errno != ENOENT)
		fail("cannot walk %s: %s", dir.c_str(), strerror(errno));
}

void removeTree(const std::string &dir)
{
	removeContents(dir);
	rmdir(dir.c_str());
}

std::set<std::string> listDir(const std::string &dir)
{
	std::set<std::string> names;
	DIR *d = opendir(dir.c_str());
	if (!d) fail("opendir %s: %s", dir.c_str(), strerror(errno));
	while (struct dirent *e = readdir(d)) {
		if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) names.insert(e->d_name);
	}
	closedir(d);
	return names;
}

std::set<int> openFds()
{
	std::set<int> fds;
	DIR *d = opendir("/proc/self/fd");
	if (!d) fail("opendir /proc/self/fd: %s", strerror(errno));
	int self = dirfd(d);
	while (struct dirent *e = readdir(d)) {
		if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
		int fd = atoi(e->d_name);
		if (fd != self) fds.insert(fd);
	}
	closedir(d);
	return fds;
}

int closeFdsNotIn(const std::set<int> &before)
{
	int n = 0;
	for (int fd : openFds()) {
		if (!before.count(fd)) {
			close(fd);
			n++;
		}
	}
	return n;
}

std::string cwd()
{
	char buf[PATH_MAX];
	return getcwd(buf, sizeof buf) ? std::string(buf) : std::string();
}

}  // namespace qnfuzz
