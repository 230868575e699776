// qn-pack: turns a product tree into a Quillon installer, in one command.
//
//   qn-pack [-t TOOL] PRODUCT_DIR OUTPUT
//
// The tree is archived with lode -om from a directory named "quillon" (the
// tree itself when it is named so, else a copy), the archive tool and the
// archive are compressed into one gzip member each, an assembler file turns
// them into the four payload objects, and the prebuilt installer objects are
// linked against them with the C++ compiler the build used (QN_PACK_CXX
// overrides it). -t embeds another archive tool instead of the built lode.
//
// The same tree gives the same bytes: the members carry no name and no time,
// the payload is assembled from relative names without debug information,
// and nothing depends on the temporary directory's name. The installer is
// linked under a temporary name next to OUTPUT and renamed at the end, so a
// failure never leaves a half-written installer.
//
// Exit status: 0 written; 1 the tree cannot be carried or a step failed;
// 2 usage; 128 + the signal's number after SIGINT, SIGTERM or SIGHUP.

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <limits.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "qn-pack-config.h"

namespace {

const char *const kLinkInputs[] = {QN_PACK_LINK_INPUTS};
const char *const kLinkFlags[] = {QN_PACK_LDFLAGS nullptr};

std::string workdir;  // removed at every exit
std::string outtmp;   // the installer being linked, removed unless renamed
volatile sig_atomic_t caught;
volatile pid_t running;

void remove_tree(const std::string &top)
{
	nftw(
		top.c_str(),
		[](const char *path, const struct stat *sb, int, struct FTW *) {
			if (S_ISDIR(sb->st_mode)) chmod(path, 0700);
			remove(path);
			return 0;
		},
		16, FTW_DEPTH | FTW_PHYS);
}

void cleanup()
{
	if (!outtmp.empty()) unlink(outtmp.c_str());
	outtmp.clear();
	if (!workdir.empty()) remove_tree(workdir);
	workdir.clear();
}

[[noreturn]] void fail(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void fail(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	fputs("qn-pack: ", stderr);
	vfprintf(stderr, fmt, ap);
	fputs("; no installer written\n", stderr);
	va_end(ap);
	cleanup();
	exit(1);
}

void stop_if_caught()
{
	if (!caught) return;
	cleanup();
	exit(128 + caught);
}

void on_signal(int sig)
{
	if (!caught) caught = sig;
	pid_t c = running;
	if (c > 0) kill(c, sig);
}

// Runs argv in cwd with standard input from in and standard output to out
// (either may be empty: inherited); quiet drops its standard error. Returns the wait status, -1 when it
// could not be started.
int run(const std::vector<std::string> &args, const std::string &cwd, const std::string &in,
        const std::string &out, bool quiet = false)
{
	std::vector<char *> av;
	for (auto &a : args) av.push_back(const_cast<char *>(a.c_str()));
	av.push_back(nullptr);
	pid_t p = fork();
	if (p < 0) return -1;
	if (p == 0) {
		if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
		if (!in.empty()) {
			int fd = open(in.c_str(), O_RDONLY);
			if (fd < 0 || dup2(fd, 0) < 0) _exit(126);
			close(fd);
		}
		if (!out.empty()) {
			int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
			if (fd < 0 || dup2(fd, 1) < 0) _exit(126);
			close(fd);
		}
		if (quiet) {
			int fd = open("/dev/null", O_WRONLY);
			if (fd < 0 || dup2(fd, 2) < 0) _exit(126);
			close(fd);
		}
		execvp(av[0], av.data());
		if (quiet) _exit(127);
		fprintf(stderr, "qn-pack: %s: %s\n", av[0], strerror(errno));
		_exit(127);
	}
	running = p;
	if (caught) kill(p, caught);
	int st;
	while (waitpid(p, &st, 0) < 0) {
		if (errno != EINTR) {
			st = -1;
			break;
		}
	}
	running = 0;
	stop_if_caught();
	return st;
}

std::string describe(int st)
{
	if (st == -1) return "could not be started";
	if (WIFEXITED(st)) return "exit status " + std::to_string(WEXITSTATUS(st));
	return "killed by signal " + std::to_string(WTERMSIG(st));
}

const char *kind(mode_t m)
{
	if (S_ISFIFO(m)) return "a named pipe";
	if (S_ISSOCK(m)) return "a socket";
	if (S_ISCHR(m)) return "a character device";
	if (S_ISBLK(m)) return "a block device";
	return "a special file";
}

std::vector<std::string> entries(const std::string &dir)
{
	std::vector<std::string> names;
	DIR *d = opendir(dir.c_str());
	if (!d) fail("cannot read %s: %s", dir.c_str(), strerror(errno));
	while (struct dirent *e = readdir(d)) {
		if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) names.push_back(e->d_name);
	}
	closedir(d);
	return names;
}

// The archive carries regular files (below 4 GiB) and symbolic links, with
// paths of at most 1023 bytes; directories come with what they hold. A tree
// with anything else in it cannot be installed as it is, so it is refused
// here, before anything is written. rel is the path in the archive.
void check_tree(const std::string &dir, const std::string &rel)
{
	std::vector<std::string> names = entries(dir);
	if (names.empty()) {
		fprintf(stderr, "qn-pack: warning: the empty directory %s is not carried\n", dir.c_str());
	}
	for (auto &n : names) {
		std::string path = dir + "/" + n, r = rel + "/" + n;
		struct stat sb;
		if (lstat(path.c_str(), &sb) != 0) fail("cannot read %s: %s", path.c_str(), strerror(errno));
		if (r.size() > 1023) fail("cannot carry %s: its name in the archive is longer than 1023 bytes", path.c_str());
		if (S_ISDIR(sb.st_mode)) {
			check_tree(path, r);
		} else if (S_ISREG(sb.st_mode)) {
			if ((unsigned long long)sb.st_size > 0xffffffffULL) fail("cannot carry %s: it is 4 GiB or larger", path.c_str());
			if (access(path.c_str(), R_OK) != 0) fail("cannot read %s: %s", path.c_str(), strerror(errno));
		} else if (S_ISLNK(sb.st_mode)) {
			if (sb.st_size > 1023) fail("cannot carry %s: its target is longer than 1023 bytes", path.c_str());
		} else {
			fail("cannot carry %s: it is %s, and the archive holds only files, symbolic links and directories",
			     path.c_str(), kind(sb.st_mode));
		}
	}
}

// The installer makes each link of the tree's "symlinks" list (lines
// TARGET|NAME, up to the first line without a '|') relative to the tree's
// top. A name that is absolute, climbs out with "..", or passes through a
// symbolic link (one of the tree's, or one that an earlier line makes) would
// put a link outside the tree, where nothing removes it: such a list is
// refused here, naming its line. The list is read the way the installer
// reads it: pieces of at most 2047 bytes, trailing newlines chomped.
void check_symlinks_list(const std::string &root)
{
	std::string list = root + "/symlinks";
	struct stat sb;
	if (lstat(list.c_str(), &sb) != 0 || !S_ISREG(sb.st_mode)) return;  // the installer reads only a file
	FILE *f = fopen(list.c_str(), "re");
	if (!f) fail("cannot read %s: %s", list.c_str(), strerror(errno));
	std::vector<std::string> made;  // the names earlier lines link, clean
	char piece[2048];
	for (int line = 1, next = 1; fgets(piece, sizeof piece, f); line = next) {
		size_t len = strlen(piece);
		if (len > 0 && piece[len - 1] == '\n') next++;
		while (len > 0 && (piece[len - 1] == '\n' || piece[len - 1] == '\r')) piece[--len] = 0;
		char *bar = strchr(piece, '|');
		if (!bar) break;
		const char *name = bar + 1;
		auto refuse = [&](const std::string &why) {
			fclose(f);
			fail("cannot carry %s: its line %d, \"%s\", makes a link %s", list.c_str(), line, piece, why.c_str());
		};
		if (name[0] == '/') refuse("at an absolute name");
		std::vector<std::string> parts;
		for (const char *p = name; *p;) {
			const char *e = strchrnul(p, '/');
			std::string c(p, e);
			if (c == "..") refuse("outside the tree (a .. component)");
			if (!c.empty() && c != ".") parts.push_back(c);
			p = *e ? e + 1 : e;
		}
		std::string clean;
		for (size_t i = 0; i < parts.size(); i++) {
			if (i + 1 < parts.size()) {
				std::string dir = clean.empty() ? parts[i] : clean + "/" + parts[i];
				struct stat db;
				bool in_tree = lstat((root + "/" + dir).c_str(), &db) == 0;
				if ((in_tree && S_ISLNK(db.st_mode)) ||
				    (!in_tree && std::find(made.begin(), made.end(), dir) != made.end()))
					refuse("through the symbolic link " + dir);
			}
			clean += (clean.empty() ? "" : "/") + parts[i];
		}
		made.push_back(clean);
	}
	fclose(f);
}

void copy_file(const std::string &from, const std::string &to, mode_t mode)
{
	int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
	if (in < 0) fail("cannot read %s: %s", from.c_str(), strerror(errno));
	int out = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
	if (out < 0) fail("cannot write %s: %s", to.c_str(), strerror(errno));
	char buf[65536];
	ssize_t n;
	while ((n = read(in, buf, sizeof buf)) > 0) {
		for (ssize_t done = 0; done < n;) {
			ssize_t w = write(out, buf + done, (size_t)(n - done));
			if (w <= 0) fail("cannot write %s: %s", to.c_str(), strerror(errno));
			done += w;
		}
		stop_if_caught();
	}
	if (n < 0) fail("cannot read %s: %s", from.c_str(), strerror(errno));
	close(in);
	if (fchmod(out, mode & 0777) != 0 || close(out) != 0) fail("cannot write %s: %s", to.c_str(), strerror(errno));
}

// A copy of an already checked tree: files with their modes, links as links.
void copy_tree(const std::string &from, const std::string &to)
{
	if (mkdir(to.c_str(), 0700) != 0) fail("cannot create %s: %s", to.c_str(), strerror(errno));
	for (auto &n : entries(from)) {
		std::string src = from + "/" + n, dst = to + "/" + n;
		struct stat sb;
		if (lstat(src.c_str(), &sb) != 0) fail("cannot read %s: %s", src.c_str(), strerror(errno));
		if (S_ISDIR(sb.st_mode)) {
			copy_tree(src, dst);
		} else if (S_ISLNK(sb.st_mode)) {
			char target[1024];
			ssize_t len = readlink(src.c_str(), target, sizeof target - 1);
			if (len < 0) fail("cannot read %s: %s", src.c_str(), strerror(errno));
			target[len] = 0;
			if (symlink(target, dst.c_str()) != 0) fail("cannot create %s: %s", dst.c_str(), strerror(errno));
		} else {
			copy_file(src, dst, sb.st_mode);
		}
	}
	struct stat sb;
	// The archive carries no directory modes; the copy stays ours to remove.
	if (stat(from.c_str(), &sb) == 0) chmod(to.c_str(), (sb.st_mode & 0777) | 0700);
}

// One gzip member with no name and no time stamp, level 6: the header is
// 1f 8b 08 00 00 00 00 00 00 03. Returns the compressed size.
unsigned long long gzip_file(const std::string &from, const std::string &to)
{
	FILE *in = fopen(from.c_str(), "rbe");
	if (!in) fail("cannot read %s: %s", from.c_str(), strerror(errno));
	FILE *out = fopen(to.c_str(), "wbxe");
	if (!out) fail("cannot write %s: %s", to.c_str(), strerror(errno));
	z_stream zs;
	memset(&zs, 0, sizeof zs);
	if (deflateInit2(&zs, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) fail("zlib: %s", zs.msg ? zs.msg : "init failed");
	std::vector<unsigned char> ibuf(1 << 16), obuf(1 << 16);
	unsigned long long total_in = 0, total_out = 0;
	int flush;
	do {
		size_t n = fread(ibuf.data(), 1, ibuf.size(), in);
		if (ferror(in)) fail("cannot read %s: %s", from.c_str(), strerror(errno));
		total_in += n;
		flush = feof(in) ? Z_FINISH : Z_NO_FLUSH;
		zs.next_in = ibuf.data();
		zs.avail_in = (uInt)n;
		do {
			zs.next_out = obuf.data();
			zs.avail_out = (uInt)obuf.size();
			deflate(&zs, flush);
			size_t have = obuf.size() - zs.avail_out;
			if (fwrite(obuf.data(), 1, have, out) != have) fail("cannot write %s: %s", to.c_str(), strerror(errno));
			total_out += have;
		} while (zs.avail_out == 0);
		stop_if_caught();
	} while (flush != Z_FINISH);
	deflateEnd(&zs);
	fclose(in);
	if (fclose(out) != 0) fail("cannot write %s: %s", to.c_str(), strerror(errno));
	// The sizes are 32-bit words in the image, and the installer reads the
	// room it needs from the 32-bit length in the trailer.
	if (total_in > 0xffffffffULL || total_out > 0xffffffffULL) fail("%s is 4 GiB or larger", from.c_str());
	return total_out;
}

std::string le32(unsigned long long v)
{
	char b[64];
	snprintf(b, sizeof b, ".byte %llu, %llu, %llu, %llu", v & 0xff, (v >> 8) & 0xff, (v >> 16) & 0xff,
	         (v >> 24) & 0xff);
	return b;
}

void write_payload(const std::string &file, unsigned long long tool, unsigned long long archive)
{
	std::string s = "\t.section .rodata\n";
	auto pair = [&](const char *name, const char *gz, unsigned long long size) {
		s += "\t.balign 4\n";
		s += std::string("\t.globl ") + name + "_size\n\t.type " + name + "_size, @object\n\t.size " + name + "_size, 4\n";
		s += std::string(name) + "_size:\n\t" + le32(size) + "\n";
		s += std::string("\t.globl ") + name + "\n\t.type " + name + ", @object\n\t.size " + name + ", " +
		     std::to_string(size) + "\n";
		s += std::string(name) + ":\n\t.incbin \"" + gz + "\"\n";
	};
	pair("tool_blob", "tool.gz", tool);
	pair("archive_blob", "archive.gz", archive);
	s += "\t.section .note.GNU-stack,\"\",@progbits\n";
	FILE *f = fopen(file.c_str(), "wxe");
	if (!f || fputs(s.c_str(), f) < 0 || fclose(f) != 0) fail("cannot write %s: %s", file.c_str(), strerror(errno));
}

std::string dir_of(const std::string &p)
{
	size_t s = p.rfind('/');
	if (s == std::string::npos) return ".";
	return s == 0 ? "/" : p.substr(0, s);
}

std::string base_of(const std::string &p)
{
	size_t s = p.rfind('/');
	return s == std::string::npos ? p : p.substr(s + 1);
}

[[noreturn]] void usage()
{
	fputs("usage: qn-pack [-t TOOL] PRODUCT_DIR OUTPUT\n", stderr);
	exit(2);
}

}  // namespace

int main(int ac, char **av)
{
	std::string tool = QN_PACK_LODE;
	int i = 1;
	for (; i < ac && av[i][0] == '-' && av[i][1]; i++) {
		if (!strcmp(av[i], "--")) {
			i++;
			break;
		}
		if (!strcmp(av[i], "-t") && i + 1 < ac) {
			tool = av[++i];
		} else {
			usage();
		}
	}
	if (ac - i != 2) usage();
	std::string product = av[i], output = av[i + 1];
	const char *cxx = getenv("QN_PACK_CXX");
	if (!cxx || !*cxx) cxx = QN_PACK_CXX;

	for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
		struct sigaction sa;
		memset(&sa, 0, sizeof sa);
		sa.sa_handler = on_signal;
		sa.sa_flags = SA_RESTART;
		sigaction(sig, &sa, nullptr);
	}

	char real[PATH_MAX];
	struct stat sb;
	if (!realpath(product.c_str(), real) || stat(real, &sb) != 0) fail("cannot read the product tree %s: %s", product.c_str(), strerror(errno));
	if (!S_ISDIR(sb.st_mode)) fail("the product tree %s is not a directory", product.c_str());
	if (access(real, R_OK | X_OK) != 0) fail("cannot read the product tree %s: %s", product.c_str(), strerror(errno));
	if (access(tool.c_str(), R_OK) != 0) fail("cannot read the archive tool %s: %s", tool.c_str(), strerror(errno));
	std::string root = real;
	check_tree(root, "quillon");
	check_symlinks_list(root);

	// The output's directory, absolute: the compiler runs in the work directory.
	std::string outdir = dir_of(output);
	char realout[PATH_MAX];
	if (!realpath(outdir.c_str(), realout)) fail("cannot write in %s: %s", outdir.c_str(), strerror(errno));
	std::string target = std::string(realout) + "/" + base_of(output);
	struct stat osb;
	if (lstat(target.c_str(), &osb) == 0 && S_ISDIR(osb.st_mode)) fail("%s is a directory", output.c_str());

	const char *tmp = getenv("TMPDIR");
	std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/qn-pack-XXXXXX";
	std::vector<char> t(tmpl.begin(), tmpl.end());
	t.push_back(0);
	if (!mkdtemp(t.data())) fail("cannot create a directory like %s: %s", tmpl.c_str(), strerror(errno));
	workdir = t.data();
	// Absolute, since the archive tool runs from the tree's parent and
	// reads and writes its files here (a relative TMPDIR would miss them).
	char realwork[PATH_MAX];
	if (!realpath(workdir.c_str(), realwork)) fail("cannot use %s: %s", workdir.c_str(), strerror(errno));
	workdir = realwork;

	// lode writes the paths as it finds them, so it runs from the parent of
	// a directory named "quillon".
	std::string parent;
	if (base_of(root) == "quillon") {
		parent = dir_of(root);
	} else {
		parent = workdir + "/tree";
		if (mkdir(parent.c_str(), 0700) != 0) fail("cannot create %s: %s", parent.c_str(), strerror(errno));
		copy_tree(root, parent + "/quillon");
	}
	std::string names = workdir + "/names", ball = workdir + "/lodeball";
	FILE *f = fopen(names.c_str(), "we");
	if (!f || fputs("quillon\n", f) < 0 || fclose(f) != 0) fail("cannot write %s: %s", names.c_str(), strerror(errno));
	int st = run({QN_PACK_LODE, "-oqm"}, parent, names, ball);
	if (st != 0) fail("lode could not archive %s (%s)", product.c_str(), describe(st).c_str());
	// What goes into an installer must read back.
	st = run({QN_PACK_LODE, "-pqm"}, workdir, ball, "/dev/null");
	if (st != 0) fail("the archive of %s does not read back (%s)", product.c_str(), describe(st).c_str());

	// The tool goes in without its symbols and debug information when strip
	// can take them off (a script, say, is embedded as it is).
	std::string stripped = workdir + "/tool";
	if (run({"strip", "--strip-all", "-o", stripped, tool}, "", "", "/dev/null", true) == 0) tool = stripped;
	unsigned long long toolsz = gzip_file(tool, workdir + "/tool.gz");
	unsigned long long ballsz = gzip_file(ball, workdir + "/archive.gz");
	write_payload(workdir + "/payload.s", toolsz, ballsz);
	st = run({cxx, "-c", "-x", "assembler", "payload.s", "-o", "payload.o"}, workdir, "", "");
	if (st != 0) fail("%s could not assemble the payload (%s)", cxx, describe(st).c_str());

	std::string otmpl = target + ".partXXXXXX";
	std::vector<char> o(otmpl.begin(), otmpl.end());
	o.push_back(0);
	int ofd = mkstemp(o.data());
	if (ofd < 0) fail("cannot write in %s: %s", realout, strerror(errno));
	close(ofd);
	outtmp = o.data();

	std::vector<std::string> link = {cxx};
	for (const char *fl : kLinkFlags) {
		if (fl) link.push_back(fl);
	}
	link.insert(link.end(), {"-o", outtmp, "payload.o"});
	for (const char *in : kLinkInputs) link.push_back(in);
	st = run(link, workdir, "", "");
	if (st != 0) fail("%s could not link the installer (%s)", cxx, describe(st).c_str());

	mode_t mask = umask(0);
	umask(mask);
	if (chmod(outtmp.c_str(), 0777 & ~mask) != 0) fail("cannot write %s: %s", outtmp.c_str(), strerror(errno));
	stop_if_caught();
	if (rename(outtmp.c_str(), target.c_str()) != 0) fail("cannot write %s: %s", output.c_str(), strerror(errno));
	outtmp.clear();
	cleanup();
	return 0;
}
