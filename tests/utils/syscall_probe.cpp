// Runs fast_getcwd and full_name in loops between marker writes, so that
// syscall_count.sh can count, under strace, the system calls of each loop.
// Not a test: it prints nothing but the markers.
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "utils.h"

namespace {

constexpr int kCalls = 1000;

void mark(const char *what)
{
	std::string s = std::string("MARK ") + what + "\n";
	(void)!write(2, s.data(), s.size());
}

}  // namespace

int main()
{
	const char *root = getenv("TMPDIR");
	std::string tmpl = std::string(root && *root ? root : "/tmp") + "/qn-probe-XXXXXX";
	char *dir = tmpl.data();
	if (!mkdtemp(dir) || chdir(dir) != 0) return 1;
	mkdir("a", 0755);
	mkdir("a/b", 0755);
	mkdir("real", 0755);
	if (symlink("real", "l") != 0) return 1;
	char buf[1024];

	unsetenv("PWD");
	mark("fast_getcwd-first");   // nothing remembered: getcwd
	fast_getcwd(buf, sizeof buf);
	mark("fast_getcwd-second");  // the name learned, its identity not yet
	fast_getcwd(buf, sizeof buf);
	mark("fast_getcwd-loop");
	for (int i = 0; i < kCalls; i++) fast_getcwd(buf, sizeof buf);
	mark("full_name-nolink-loop");   // "a/b/c": a, a/b exist, c does not
	for (int i = 0; i < kCalls; i++) full_name("a/b/c");
	mark("full_name-abs-nolink-loop");
	std::string abs = std::string(dir) + "/a/b";
	for (int i = 0; i < kCalls; i++) full_name(abs.c_str());
	mark("full_name-link-loop");     // for contrast: "l/x" goes through a link
	for (int i = 0; i < kCalls; i++) full_name("l/x");
	mark("end");

	unlink("l");
	rmdir("real");
	rmdir("a/b");
	rmdir("a");
	if (chdir("/") != 0) return 1;
	rmdir(dir);
	return 0;
}
