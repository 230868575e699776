// qn: the stand-in product command of the sample product Quillon. It lives
// at the top of the product tree and answers what the installer asks of it:
//
//   qn bin                      the directory that holds this qn
//   qn pwd DIR                  DIR's absolute, clean name
//   qn install [-S] [-u] DIR    copy the tree this qn runs from into DIR
//   qn version                  the version report
//   qn installtool [ARGS]       text-mode install tool (questions on stdin)
//   qn help -s lode             lode's usage summary
//
// Usage errors print the usage line and exit with status 2; every other
// failure prints a message and exits with status 1.
//
// install, in short: the tree is copied (permission bits, symbolic links,
// the "config" file and everything else) into a fresh hidden directory
// beside DIR and only then renamed into place, so an install that fails or
// is interrupted leaves nothing half-copied under DIR and removes its
// temporary copy. DIR may be missing (its parents are created) or an empty
// directory. A DIR that already holds an installation (a "qn" file at its
// top) is replaced only with -u; a DIR that holds anything else is never
// touched, -u or not. -S then makes the link "qn" in the link directory
// ($QN_LINKDIR, else /usr/bin) and skips that quietly when the directory
// cannot be written.
//
// The one exception to the copy: the installer's own extracted tree, which
// the installer names in _QN_DISPOSABLE_TREE and removes right after the
// install command, is moved into the hidden directory instead of copied
// (see may_move for what must hold). A tree run from anywhere else, an
// installation above all, is always copied and never changed.
#include "fileutils.h"
#include "internal.h"
#include "utils.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

constexpr const char kVersion[] = "Quillon 1.0 (stand-in)";
constexpr const char kDefaultDest[] = "/usr/libexec/quillon";
constexpr const char kUsage[] =
    "usage: qn bin | pwd DIR | install [-S] [-u] DIR | version | installtool [ARGS] | help -s lode\n";

constexpr const char kLodeUsage[] =
    "usage: lode -i|-p [-qmefrB] [-P<prefix>] [-] < archive\n"
    "       lode -o [-qmHlK] [-a<name>] [-A<file>] [-b<text>] < names > archive\n"
    "  -i          extract the archive read on standard input\n"
    "  -o          write an archive of the names read on standard input\n"
    "  -p          read and check the archive, create nothing\n"
    "  -q          quiet: no report per entry\n"
    "  -m          archive with permission modes (LODE vm1.4)\n"
    "  -e          print the names of link entries on standard output\n"
    "  -f          remove an existing name before making a link over it\n"
    "  -r          end the per-entry reports with a carriage return\n"
    "  -H          write hard links as links (output)\n"
    "  -l          do not descend into directories (output)\n"
    "  -B          hand entries to the tuple handler (unsupported)\n"
    "  -K          keys name paths (output only)\n"
    "  -P<prefix>  print <prefix> before each name in the reports\n"
    "  -a<name>    add <name> to the names to write (output only)\n"
    "  -A<file>    add the names listed in <file> (output only)\n"
    "  -b<text>    size hint; ignored\n";

// Set by the handler of SIGINT, SIGTERM and SIGHUP during an install; the
// copy checks it between files and between chunks of data.
volatile sig_atomic_t g_signal = 0;

[[noreturn]] void usage()
{
	fputs(kUsage, stderr);
	exit(2);
}

// "qn: WHAT: system error", false.
bool fail(const std::string &what)
{
	fprintf(stderr, "qn: %s: %s\n", what.c_str(), strerror(errno));
	return false;
}

std::string dir_of(const std::string &path)
{
	size_t slash = path.rfind('/');
	if (slash == std::string::npos) return ".";
	if (slash == 0) return "/";
	return path.substr(0, slash);
}

std::string base_of(const std::string &path) { return path.substr(path.rfind('/') + 1); }

// The directory holding the running qn, links resolved.
std::string self_dir(const char *argv0)
{
	std::vector<char> buf(PATH_MAX);
	for (;;) {
		ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
		if (n < 0) break;
		if ((size_t)n < buf.size()) return dir_of(std::string(buf.data(), (size_t)n));
		buf.resize(buf.size() * 2);
	}
	// No /proc: the name we were started by, when it says where.
	if (strchr(argv0, '/')) {
		if (char *real = realpath(argv0, nullptr)) {
			std::string s = dir_of(real);
			free(real);
			return s;
		}
	}
	fail("cannot find the directory of this qn");
	exit(1);
}

// path made absolute with its links resolved as far as it exists; the
// missing rest is appended unchanged. For comparing trees, not for use.
std::string resolved(const std::string &abs)
{
	std::string head = abs, rest;
	struct stat sb;
	while (head.size() > 1 && lstat(head.c_str(), &sb) != 0) {
		rest.insert(0, base_of(head));
		rest.insert(0, 1, '/');
		head = dir_of(head);
	}
	char *real = realpath(head.c_str(), nullptr);
	if (!real) return abs;
	std::string s = real;
	free(real);
	if (s == "/" && !rest.empty()) return rest;
	return s + rest;
}

bool interrupted()
{
	if (!g_signal) return false;
	errno = EINTR;
	return true;
}

// File data, size bytes of it, through copy_file_range where the kernel
// can, else read/write. The size comes from the source's status, so the
// usual last call that only finds the end is not made; a file that grows
// meanwhile is copied as it was when it was looked at.
bool copy_data(int in, int out, off_t size, const std::string &src)
{
	bool fast = true;
	std::vector<char> buf;
	for (off_t done = 0; done < size;) {
		if (interrupted()) return fail(src);
		size_t want = (size_t)std::min<off_t>(size - done, 1 << 30);
		ssize_t n;
		if (fast) {
			n = copy_file_range(in, nullptr, out, nullptr, want, 0);
			if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP ||
			              errno == EBADF || errno == EPERM)) {
				fast = false;
				continue;
			}
		} else {
			if (buf.empty()) buf.resize(1 << 16);
			n = read(in, buf.data(), std::min(want, buf.size()));
			for (ssize_t off = 0; n > 0 && off < n;) {
				ssize_t w = write(out, buf.data() + off, (size_t)(n - off));
				if (w < 0 && errno == EINTR && !g_signal) continue;
				if (w <= 0) {
					if (w == 0) errno = EIO;
					return fail(src);
				}
				off += w;
			}
		}
		if (n == 0) return true;  // it shrank: what there is has been copied
		if (n < 0) {
			if (errno == EINTR && !g_signal) continue;
			return fail(src);
		}
		done += n;
	}
	return true;
}

// The copy's file-creation mask is 0: every file and directory is created
// with the mode it is to have, so no chmod per file is needed afterwards.
// Set-id and sticky bits are never carried.
bool copy_file_at(int sdir, const char *sname, int ddir, const char *dname, const std::string &src,
                  const std::string &dst)
{
	// Never blocks, should a named pipe have taken the file's place.
	qn::Fd in(openat(sdir, sname, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
	if (!in) return fail(src);
	struct stat sb;
	if (fstat(in.get(), &sb) != 0) return fail(src);
	if (!S_ISREG(sb.st_mode)) {
		fprintf(stderr, "qn: %s: not a regular file, directory or symbolic link\n", src.c_str());
		return false;
	}
	qn::Fd out(openat(ddir, dname, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, sb.st_mode & 0777));
	if (!out) return fail(dst);
	if (!copy_data(in.get(), out.get(), sb.st_size, src)) return false;
	if (close(out.release()) != 0) return fail(dst);
	return true;
}

bool copy_link_at(int sdir, int ddir, const char *name, const std::string &src, const std::string &dst)
{
	std::vector<char> target(PATH_MAX);
	for (;;) {
		ssize_t n = readlinkat(sdir, name, target.data(), target.size());
		if (n < 0) return fail(src);
		if ((size_t)n < target.size()) {
			target[(size_t)n] = 0;
			break;
		}
		target.resize(target.size() * 2);  // a target longer than PATH_MAX
	}
	if (symlinkat(target.data(), ddir, name) != 0) return fail(dst);
	return true;
}

bool copy_dir_contents(int sdir, int ddir, const std::string &src, const std::string &dst);

// A directory: created owner-writable while it is filled, its own mode last.
bool copy_dir_at(int sdir, int ddir, const char *name, const std::string &src, const std::string &dst)
{
	qn::Fd s(openat(sdir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
	if (!s) return fail(src);
	struct stat sb;
	if (fstat(s.get(), &sb) != 0) return fail(src);
	mode_t mode = sb.st_mode & 0777;
	bool later = (mode & 0700) != 0700;
	if (mkdirat(ddir, name, later ? 0700 : mode) != 0) return fail(dst);
	qn::Fd d(openat(ddir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
	if (!d) return fail(dst);
	if (!copy_dir_contents(s.get(), d.get(), src, dst)) return false;
	if (later && fchmod(d.get(), mode) != 0) return fail(dst);
	return true;
}

// The entries of the directory open as sdir into the directory open as ddir;
// src and dst are their names for messages. Entries are handled by the type
// the directory listing gives, so no status call is made for a link, and one
// (on the open file) for a file or a directory.
bool copy_dir_contents(int sdir, int ddir, const std::string &src, const std::string &dst)
{
	std::vector<std::pair<std::string, unsigned char>> names;
	{
		int fd = fcntl(sdir, F_DUPFD_CLOEXEC, 3);
		if (fd < 0) return fail(src);
		qn::Dir d(fdopendir(fd));
		if (!d) {
			close(fd);
			return fail(src);
		}
		errno = 0;
		while (struct dirent *e = readdir(d.get())) {
			if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) names.emplace_back(e->d_name, e->d_type);
			errno = 0;
		}
		if (errno) return fail(src);
	}
	std::sort(names.begin(), names.end());
	for (auto &[n, type] : names) {
		if (interrupted()) return fail(src);
		std::string s = src + "/" + n, d = dst + "/" + n;
		unsigned char t = type;
		if (t == DT_UNKNOWN) {
			struct stat sb;
			if (fstatat(sdir, n.c_str(), &sb, AT_SYMLINK_NOFOLLOW) != 0) return fail(s);
			t = S_ISDIR(sb.st_mode) ? DT_DIR : S_ISLNK(sb.st_mode) ? DT_LNK : S_ISREG(sb.st_mode) ? DT_REG : DT_FIFO;
		}
		bool ok;
		switch (t) {
		case DT_DIR: ok = copy_dir_at(sdir, ddir, n.c_str(), s, d); break;
		case DT_LNK: ok = copy_link_at(sdir, ddir, n.c_str(), s, d); break;
		case DT_REG: ok = copy_file_at(sdir, n.c_str(), ddir, n.c_str(), s, d); break;
		default:
			fprintf(stderr, "qn: %s: not a regular file, directory or symbolic link\n", s.c_str());
			ok = false;
		}
		if (!ok) return false;
	}
	return true;
}

// The tree src into the existing, empty directory dst, with the file-creation
// mask cleared for the copy only.
bool copy_tree(const std::string &src, const std::string &dst)
{
	qn::Fd s(open(src.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
	if (!s) return fail(src);
	qn::Fd d(open(dst.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
	if (!d) return fail(dst);
	mode_t old = umask(0);
	bool ok = copy_dir_contents(s.get(), d.get(), src, dst);
	umask(old);
	return ok;
}

// One file, for the configuration carried over from the tree replaced.
bool copy_file(const std::string &src, const std::string &dst)
{
	mode_t old = umask(0);
	bool ok = copy_file_at(AT_FDCWD, src.c_str(), AT_FDCWD, dst.c_str(), src, dst);
	umask(old);
	return ok;
}

// A directory holds an installation when a regular file "qn" sits at its top.
bool is_installation(const std::string &dir)
{
	struct stat sb;
	return lstat((dir + "/qn").c_str(), &sb) == 0 && S_ISREG(sb.st_mode);
}

bool is_empty_dir(const std::string &dir)
{
	qn::Dir d(opendir(dir.c_str()));
	if (!d) return false;
	while (struct dirent *e = readdir(d.get())) {
		if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) return false;
	}
	return true;
}

void on_signal(int sig) { g_signal = sig; }

void catch_signals()
{
	struct sigaction sa;
	memset(&sa, 0, sizeof sa);
	sa.sa_handler = on_signal;  // no SA_RESTART: a blocked copy returns
	sigemptyset(&sa.sa_mask);
	for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
}

// Ends the process by the signal that interrupted it, once cleaned up.
void die_if_signalled()
{
	int sig = g_signal;
	if (!sig) return;
	signal(sig, SIG_DFL);
	raise(sig);
	exit(128 + sig);
}

// The link "qn" in the link directory. A directory that cannot be written is
// skipped quietly; a name there that is not a symbolic link (someone else's
// qn) is left alone with a warning. Returns false when a link that could be
// made was not.
bool make_links(const std::string &dest)
{
	const char *dir = getenv("QN_LINKDIR");
	std::string linkdir = dir ? dir : "/usr/bin";
	struct stat sb;
	if (stat(linkdir.c_str(), &sb) != 0 || !S_ISDIR(sb.st_mode) || access(linkdir.c_str(), W_OK) != 0)
		return true;
	std::string name = linkdir + "/qn";
	if (lstat(name.c_str(), &sb) == 0 && !S_ISLNK(sb.st_mode)) {
		fprintf(stderr, "qn: %s exists and is not a symbolic link; left alone\n", name.c_str());
		return true;
	}
	// Made aside and renamed over, so an old link is replaced in one step.
	std::string tmp = linkdir + "/.qn-link." + std::to_string(getpid());
	unlink(tmp.c_str());
	if (symlink((dest + "/qn").c_str(), tmp.c_str()) != 0) return fail(tmp);
	if (rename(tmp.c_str(), name.c_str()) != 0) {
		int e = errno;
		unlink(tmp.c_str());
		errno = e;
		return fail(name);
	}
	return true;
}

// Removes a temporary tree of ours (a partial copy, or the installation
// just replaced); rmtree reports its own failures.
void remove_tmp(const std::string &tmp)
{
	struct stat sb;
	if (lstat(tmp.c_str(), &sb) == 0 && rmtree(tmp.c_str()) != 0)
		fprintf(stderr, "qn: could not remove %s; remove it by hand\n", tmp.c_str());
}

// The installer that started us names, in _QN_DISPOSABLE_TREE, the tree it
// extracted and removes right after this command. That tree may be moved
// into place instead of copied, which saves the copy and the removal. A
// move out of a real installation would destroy it, so every one of these
// must hold, or the tree is copied as always:
//   - the variable names exactly the tree this qn runs from;
//   - that tree sits directly in a directory named "qnsetup" and our parent's
//     process id: the installer names its temporary directory so and starts
//     this command itself;
//   - the tree and that directory are real directories owned by us, and the
//     directory is closed to group and others, as the installer makes it.
bool may_move(const std::string &src)
{
	const char *named = getenv("_QN_DISPOSABLE_TREE");
	if (!named || !*named) return false;
	char *real = realpath(named, nullptr);
	if (!real) return false;
	bool same = src == real;
	free(real);
	if (!same) return false;
	std::string parent = dir_of(src);
	if (base_of(parent) != "qnsetup" + std::to_string(getppid())) return false;
	struct stat sb;
	if (lstat(src.c_str(), &sb) != 0 || !S_ISDIR(sb.st_mode) || sb.st_uid != geteuid()) return false;
	return lstat(parent.c_str(), &sb) == 0 && S_ISDIR(sb.st_mode) && sb.st_uid == geteuid() &&
	       (sb.st_mode & 077) == 0;
}

int do_install(const char *dirarg, bool links, bool upgrade, const char *argv0)
{
	if (!*dirarg) usage();
	std::string src = self_dir(argv0);
	std::string dest = full_name(dirarg);
	struct stat sb, srcsb;

	if (lstat(src.c_str(), &srcsb) != 0) {
		fail(src);
		return 1;
	}

	// A link to a directory stands for that directory: the link stays.
	if (lstat(dest.c_str(), &sb) == 0 && S_ISLNK(sb.st_mode) && stat(dest.c_str(), &sb) == 0 &&
	    S_ISDIR(sb.st_mode)) {
		dest = resolved(dest);
	}
	if (dest == "/") {
		fprintf(stderr, "qn: refusing to install into /\n");
		return 1;
	}
	std::string rsrc = resolved(src), rdest = resolved(dest);
	if (rdest == rsrc || rdest.compare(0, rsrc.size() + 1, rsrc + "/") == 0) {
		fprintf(stderr, "qn: cannot install into %s: it is inside the tree being installed (%s)\n",
		        dest.c_str(), src.c_str());
		return 1;
	}

	bool present = lstat(dest.c_str(), &sb) == 0, replace = false;
	if (present) {
		if (!S_ISDIR(sb.st_mode)) {
			fprintf(stderr, "qn: %s exists and is not a directory\n", dest.c_str());
			return 1;
		}
		if (is_installation(dest)) {
			if (!upgrade) {
				fprintf(stderr,
				        "qn: %s already holds an installation of Quillon; "
				        "use -u to replace it, or remove it first\n",
				        dest.c_str());
				return 1;
			}
			replace = true;
		} else if (!is_empty_dir(dest)) {
			fprintf(stderr, "qn: %s is not empty and holds no installation of Quillon; not touching it\n",
			        dest.c_str());
			return 1;
		}
	}

	std::string parent = dir_of(dest);
	if (!isdir_follow(parent.c_str())) {
		std::vector<char> p(parent.begin(), parent.end());
		p.push_back(0);
		if (mkdirp(p.data()) != 0) {
			fail(parent);
			return 1;
		}
	}

	catch_signals();
	std::string tmpl = parent + "/." + base_of(dest) + ".qn-install.XXXXXX";
	std::vector<char> t(tmpl.begin(), tmpl.end());
	t.push_back(0);
	if (!mkdtemp(t.data())) {
		fail(tmpl);
		return 1;
	}
	std::string tmp = t.data();

	// The installer's own disposable tree is moved in one step (over the
	// empty directory just made); anything else is copied into it. On
	// another file system the move fails and the tree is copied too.
	bool ok = (may_move(src) && rename(src.c_str(), tmp.c_str()) == 0) || copy_tree(src, tmp);
	if (ok && replace && !exists((tmp + "/config").c_str()) && exists((dest + "/config").c_str())) {
		// A tree without its own configuration keeps the one it replaces.
		struct stat csb;
		ok = lstat((dest + "/config").c_str(), &csb) == 0 && S_ISREG(csb.st_mode)
		         ? copy_file(dest + "/config", tmp + "/config")
		         : true;
	}
	if (ok && chmod(tmp.c_str(), srcsb.st_mode & 0777) != 0) ok = fail(tmp);
	if (ok && interrupted()) ok = fail(dest);

	if (ok && !replace) {
		// Over nothing, or over an empty directory, in one step.
		if (rename(tmp.c_str(), dest.c_str()) != 0) ok = fail(dest);
	} else if (ok) {
		// The new tree and the old one change places; the old one, now
		// under the temporary name, goes with it.
		if (renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, dest.c_str(), RENAME_EXCHANGE) != 0) {
			if (errno != EINVAL && errno != ENOSYS) {
				ok = fail(dest);
			} else {
				std::string oldt = parent + "/." + base_of(dest) + ".qn-old.XXXXXX";
				std::vector<char> o(oldt.begin(), oldt.end());
				o.push_back(0);
				if (!mkdtemp(o.data()) || rename(dest.c_str(), o.data()) != 0) {
					ok = fail(dest);
					rmdir(o.data());
				} else if (rename(tmp.c_str(), dest.c_str()) != 0) {
					ok = fail(dest);
					(void)rename(o.data(), dest.c_str());
				} else {
					tmp = o.data();
				}
			}
		}
	}
	remove_tmp(tmp);
	if (!ok) {
		fprintf(stderr, "qn: nothing installed in %s\n", dest.c_str());
		die_if_signalled();
		return 1;
	}
	if (links && !make_links(dest)) return 1;
	return 0;
}

int cmd_install(int argc, char **argv)
{
	bool links = false, upgrade = false;
	int i = 2;
	for (; i < argc && argv[i][0] == '-' && argv[i][1]; i++) {
		if (!strcmp(argv[i], "--")) {
			i++;
			break;
		}
		for (const char *p = argv[i] + 1; *p; p++) {
			switch (*p) {
			case 'S': links = true; break;
			case 'u': upgrade = true; break;
			default: usage();
			}
		}
	}
	if (i != argc - 1) usage();
	return do_install(argv[i], links, upgrade, argv[0]);
}

// One answer from standard input, without its line end and surrounding
// blanks. False at the end of the input with nothing read.
bool ask(const char *prompt, std::string &answer)
{
	fputs(prompt, stdout);
	fflush(stdout);
	answer.clear();
	char buf[1024];
	bool got = false;
	while (fgets(buf, sizeof buf, stdin)) {
		got = true;
		answer += buf;
		if (!answer.empty() && answer.back() == '\n') break;
	}
	if (!got) {
		fputs("\n", stdout);
		return false;
	}
	size_t b = answer.find_first_not_of(" \t\r\n");
	size_t e = answer.find_last_not_of(" \t\r\n");
	answer = b == std::string::npos ? "" : answer.substr(b, e - b + 1);
	// Answers from a pipe are not echoed by a terminal: show them, so that
	// a log of the session reads like one.
	if (!isatty(0)) printf("%s\n", answer.c_str());
	return true;
}

// The install tool: where, then whether; then an install with the links
// (unless QN_NOLINKS is set) and, over an installation, its replacement.
// Its arguments (those the installer was given) are accepted and unused.
int cmd_installtool(const char *argv0)
{
	std::string answer;
	printf("Quillon installation\n\n");
	char prompt[1200];
	snprintf(prompt, sizeof prompt, "Install Quillon in which directory? [%s] ", kDefaultDest);
	if (!ask(prompt, answer)) {
		fprintf(stderr, "qn installtool: no answer on standard input; nothing installed\n");
		return 1;
	}
	std::string dest = full_name(answer.empty() ? kDefaultDest : answer.c_str());
	bool upgrade = is_installation(dest);
	std::string q = (upgrade ? "Replace the installation of Quillon in " : "Install Quillon in ") + dest +
	                "? [y/n] ";
	for (;;) {
		if (!ask(q.c_str(), answer)) {
			fprintf(stderr, "qn installtool: no answer on standard input; nothing installed\n");
			return 1;
		}
		if (answer == "y" || answer == "Y" || answer == "yes") break;
		if (answer == "n" || answer == "N" || answer == "no") {
			printf("Installation cancelled; nothing installed.\n");
			return 1;
		}
		printf("Please answer y or n.\n");
	}
	int rc = do_install(dest.c_str(), !getenv("QN_NOLINKS"), upgrade, argv0);
	if (rc == 0) printf("Quillon is installed in %s\n", dest.c_str());
	return rc;
}

}  // namespace

int main(int argc, char **argv)
{
	if (argc < 2) usage();
	const char *cmd = argv[1];

	if (!strcmp(cmd, "bin")) {
		if (argc != 2) usage();
		printf("%s\n", self_dir(argv[0]).c_str());
		return 0;
	}
	if (!strcmp(cmd, "pwd")) {
		if (argc != 3 || !*argv[2]) usage();
		printf("%s\n", full_name(argv[2]));
		return 0;
	}
	if (!strcmp(cmd, "install")) return cmd_install(argc, argv);
	if (!strcmp(cmd, "version")) {
		if (argc != 2) usage();
		printf("%s\n", kVersion);
		return 0;
	}
	if (!strcmp(cmd, "installtool")) return cmd_installtool(argv[0]);
	if (!strcmp(cmd, "help")) {
		// To standard error: lode runs this for its usage errors, when its
		// standard output may be an archive.
		if (argc != 4 || strcmp(argv[2], "-s") || strcmp(argv[3], "lode")) usage();
		fputs(kLodeUsage, stderr);
		return 0;
	}
	usage();
}
