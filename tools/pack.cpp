// qn-pack: turns a product tree into a Quillon installer, in one command.
//
//   qn-pack [-t TOOL] [-c CXX] PRODUCT_DIR OUTPUT
//
// The steps, in order: the tree is checked (tools/treecheck: what the archive
// can carry, a qn at its top, a symlinks list that stays inside it);
// archived with lode -oqmH from inside it, its paths put under "quillon/"
// as the payload record's counts are taken (tools/relocate), and read back
// with lode -pqm; the archive tool and the archive are compressed into gzip
// members on all cores (tools/members); the record, the member sizes and the
// members become the payload object (tools/payload_object), which the C++
// compiler the kit was built with (-c or QN_PACK_CXX overrides it) links with
// the prebuilt installer objects. -t carries another archive tool than the
// kit's lode.
//
// The same tree gives the same bytes: the members carry no name and no time
// and start at fixed offsets, and nothing depends on the temporary
// directory's name or the number of cores. The installer is linked under a
// temporary name next to OUTPUT and renamed at the end, so a failure never
// leaves a half-written installer.
//
// Exit status: 0 written; 1 the tree cannot be carried or a step failed;
// 2 usage; 128 + the signal's number after SIGINT, SIGTERM or SIGHUP.

#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <limits.h>
#include <signal.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "pack.h"
#include "qn-pack-config.h"

namespace {

const char *const kBuildInputs[] = {QN_PACK_BUILD_INPUTS};
const char *const kInstalledInputs[] = {QN_PACK_INSTALLED_INPUTS};
const char *const kLinkFlags[] = {QN_PACK_LDFLAGS nullptr};

const char kUsage[] = "usage: qn-pack [-t TOOL] [-c CXX] PRODUCT_DIR OUTPUT\n";

const char kHelp[] =
	"\n"
	"Makes OUTPUT, a self-extracting installer of the product tree PRODUCT_DIR.\n"
	"The tree becomes the quillon/ directory of the installation; it must hold\n"
	"an executable qn at its top. Its version is the first line of its VERSION\n"
	"file, else the first line that its qn version prints.\n"
	"\n"
	"  -t TOOL   carry TOOL as the archive tool instead of the lode of this kit\n"
	"  -c CXX    link the installer with the C++ compiler CXX (default: the one\n"
	"            this kit was built with, or QN_PACK_CXX)\n"
	"  --help    this text\n"
	"\n"
	"Environment: QN_PACK_CXX (the compiler), TMPDIR (the work directory).\n"
	"Exit status: 0 written, 1 the tree cannot be carried or a step failed\n"
	"(nothing written), 2 usage, 128 + n after signal n.\n";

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

}  // namespace

void die(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	progress.clear();
	fputs("qn-pack: ", stderr);
	vfprintf(stderr, fmt, ap);
	fputs("; no installer written\n", stderr);
	va_end(ap);
	cleanup();
	exit(1);
}

bool interrupted() { return caught != 0; }

void exit_if_interrupted()
{
	if (!caught) return;
	progress.clear();
	cleanup();
	exit(128 + caught);
}

namespace {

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
	exit_if_interrupted();
	return st;
}

std::string describe(int st)
{
	if (st == -1) return "could not be started";
	if (WIFEXITED(st)) return "exit status " + std::to_string(WEXITSTATUS(st));
	return "killed by signal " + std::to_string(WTERMSIG(st));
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

// What this qn-pack carries and links: the lode and the installer objects of
// the build tree it was built in, when it runs from there, else those
// installed next to it (bin/lode, lib/quillon/).
struct Kit {
	std::string lode;
	std::vector<std::string> inputs;
};

Kit find_kit_or_die(const char *argv0)
{
	char self[PATH_MAX], build[PATH_MAX];
	if (!realpath("/proc/self/exe", self) && !realpath(argv0, self))
		die("cannot find where qn-pack is installed: %s", strerror(errno));
	std::string bindir = dir_of(self);
	Kit kit;
	if (realpath(QN_PACK_BUILD_BINDIR, build) && bindir == build) {
		kit.lode = bindir + "/lode";
		kit.inputs.assign(std::begin(kBuildInputs), std::end(kBuildInputs));
	} else {
		kit.lode = bindir + "/lode";
		for (const char *name : kInstalledInputs) kit.inputs.push_back(dir_of(bindir) + "/" QN_PACK_LIBDIR "/" + name);
	}
	for (auto &in : kit.inputs) {
		if (access(in.c_str(), R_OK) != 0) die("cannot read the installer's object %s: %s", in.c_str(), strerror(errno));
	}
	return kit;
}

// The first line of a file, without its line end; "" when there is none.
std::string first_line(const std::string &file)
{
	std::string line;
	if (FILE *f = fopen(file.c_str(), "re")) {
		for (int c; (c = getc(f)) != EOF && c != '\n';) line += (char)c;
		fclose(f);
	}
	while (!line.empty() && line.back() == '\r') line.pop_back();
	return line;
}

// The product's version: the first line of the tree's VERSION file, else
// the first line that the tree's own "qn version" prints, else "unknown".
std::string product_version_or_die(const std::string &root)
{
	std::string file = root + "/VERSION", from = file;
	struct stat sb;
	std::string v;
	if (stat(file.c_str(), &sb) == 0 && S_ISREG(sb.st_mode)) {
		v = first_line(file);
	} else {
		std::string out = workdir + "/version";
		from = "the first line of " + root + "/qn version";
		if (run({root + "/qn", "version"}, root, "/dev/null", out, true) == 0) v = first_line(out);
		if (v.empty()) v = "unknown";
	}
	if (v.size() >= sizeof payload_manifest.version)
		die("the version \"%s\" (%s) is longer than %zu bytes; a VERSION file at the tree's top can name a shorter one",
		    v.c_str(), from.c_str(), sizeof payload_manifest.version - 1);
	return v;
}

// lode -oqmH over the tree, from inside it, into raw; on a terminal the
// line follows the archive as it grows. Returns lode's wait status.
int archive_tree(const std::string &lode, const std::string &root, const std::string &names, const std::string &raw,
                 uint64_t tree_bytes)
{
	progress.start("archiving", tree_bytes);
	std::atomic<bool> done{false};
	std::thread watch;
	if (progress.on()) {
		watch = std::thread([&] {
			while (!done) {
				struct stat sb;
				if (stat(raw.c_str(), &sb) == 0) progress.advance((uint64_t)sb.st_size);
				usleep(50000);
			}
		});
	}
	int st = run({lode, "-oqmH"}, root, names, raw);
	done = true;
	if (watch.joinable()) watch.join();
	return st;
}

void write_file_or_die(const std::string &name, const void *data, size_t n)
{
	FILE *f = fopen(name.c_str(), "wbxe");
	if (!f) die("cannot write %s: %s", name.c_str(), strerror(errno));
	write_or_die(f, data, n, name);
	if (fclose(f) != 0) die("cannot write %s: %s", name.c_str(), strerror(errno));
}

[[noreturn]] void usage_and_exit()
{
	fputs(kUsage, stderr);
	exit(2);
}

}  // namespace

void write_or_die(FILE *out, const void *buf, size_t n, const std::string &name)
{
	if (n && fwrite(buf, 1, n, out) != n) die("cannot write %s: %s", name.c_str(), strerror(errno));
}

int pack_main(int ac, char **av)
{
	std::string tool;
	const char *cxx = getenv("QN_PACK_CXX");
	if (!cxx || !*cxx) cxx = QN_PACK_CXX;
	int i = 1;
	for (; i < ac && av[i][0] == '-' && av[i][1]; i++) {
		if (!strcmp(av[i], "--")) {
			i++;
			break;
		}
		if (!strcmp(av[i], "--help")) {
			fputs(kUsage, stdout);
			fputs(kHelp, stdout);
			return fflush(stdout) == 0 ? 0 : 1;
		}
		if (!strcmp(av[i], "-t") && i + 1 < ac) {
			tool = av[++i];
		} else if (!strcmp(av[i], "-c") && i + 1 < ac) {
			cxx = av[++i];
		} else {
			usage_and_exit();
		}
	}
	if (ac - i != 2) usage_and_exit();
	std::string product = av[i], output = av[i + 1];
	Kit kit = find_kit_or_die(av[0]);
	if (tool.empty()) tool = kit.lode;

	for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
		struct sigaction sa;
		memset(&sa, 0, sizeof sa);
		sa.sa_handler = on_signal;
		sa.sa_flags = SA_RESTART;
		sigaction(sig, &sa, nullptr);
	}

	char real[PATH_MAX];
	struct stat sb;
	if (!realpath(product.c_str(), real) || stat(real, &sb) != 0) die("cannot read the product tree %s: %s", product.c_str(), strerror(errno));
	if (!S_ISDIR(sb.st_mode)) die("the product tree %s is not a directory", product.c_str());
	if (access(real, R_OK | X_OK) != 0) die("cannot read the product tree %s: %s", product.c_str(), strerror(errno));
	if (access(tool.c_str(), R_OK) != 0) die("cannot read the archive tool %s: %s", tool.c_str(), strerror(errno));
	std::string root = real;
	uint64_t tree_bytes = 0;
	check_tree_or_die(root, "quillon", &tree_bytes);
	check_product_command_or_die(root);
	check_symlinks_list_or_die(root);

	// The output's directory, absolute: the compiler runs in the work directory.
	std::string outdir = dir_of(output);
	char realout[PATH_MAX];
	if (!realpath(outdir.c_str(), realout)) die("cannot write in %s: %s", outdir.c_str(), strerror(errno));
	std::string target = std::string(realout) + "/" + base_of(output);
	struct stat osb;
	if (lstat(target.c_str(), &osb) == 0 && S_ISDIR(osb.st_mode)) die("%s is a directory", output.c_str());

	const char *tmp = getenv("TMPDIR");
	std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/qn-pack-XXXXXX";
	std::vector<char> t(tmpl.begin(), tmpl.end());
	t.push_back(0);
	if (!mkdtemp(t.data())) die("cannot create a directory like %s: %s", tmpl.c_str(), strerror(errno));
	workdir = t.data();
	// Absolute, since the archive tool runs in the tree and writes here (a
	// relative TMPDIR would miss it).
	char realwork[PATH_MAX];
	if (!realpath(workdir.c_str(), realwork)) die("cannot use %s: %s", workdir.c_str(), strerror(errno));
	workdir = realwork;

	// lode writes the paths as it finds them, from inside the tree; -H
	// keeps hard links.
	std::string names = workdir + "/names", raw = workdir + "/tree.lode", ball = workdir + "/lodeball";
	write_file_or_die(names, ".\n", 2);
	int st = archive_tree(kit.lode, root, names, raw, tree_bytes);
	if (st != 0) die("lode could not archive %s (%s)", product.c_str(), describe(st).c_str());
	ArchiveStats stats = relocate_archive_or_die(raw, ball, tree_bytes);
	unlink(raw.c_str());
	// What goes into an installer must read back.
	progress.start("checking the archive", 0);
	st = run({kit.lode, "-pqm"}, workdir, ball, "/dev/null");
	if (st != 0) die("the archive of %s does not read back (%s)", product.c_str(), describe(st).c_str());
	std::string version = product_version_or_die(root);

	// The tool goes in without its symbols and debug information when strip
	// can take them off (a script, say, is embedded as it is).
	std::string stripped = workdir + "/tool";
	if (run({"strip", "--strip-all", "-o", stripped, tool}, "", "", "/dev/null", true) == 0) tool = stripped;
	std::vector<Stored> members = compress_or_die({{tool, workdir + "/tool.gz", SIZE_MAX},
	                                               {ball, workdir + "/archive.gz", member_input_for(ball)}});
	const Stored &toolgz = members[0], &archivegz = members[1];

	struct payload_manifest record;
	memset(&record, 0, sizeof record);
	memcpy(record.magic, "QNPAYLD1", 8);
	record.layout = 1;
	record.archive_members = (uint32_t)archivegz.members.size();
	memcpy(record.tool_sha256, toolgz.sha256, 32);
	memcpy(record.archive_sha256, archivegz.sha256, 32);
	record.tool_size = toolgz.original;
	record.archive_size = archivegz.original;
	record.entries = stats.entries;
	record.directories = stats.directories;
	record.file_bytes = stats.file_bytes;
	record.block_bytes = stats.block_bytes;
	strcpy(record.product, "Quillon");
	memcpy(record.version, version.data(), version.size());
	progress.start("linking", 0);
	write_payload_object_or_die(workdir + "/payload.o", record, toolgz, workdir + "/tool.gz", archivegz,
	                            workdir + "/archive.gz");

	std::string otmpl = target + ".partXXXXXX";
	std::vector<char> o(otmpl.begin(), otmpl.end());
	o.push_back(0);
	int ofd = mkstemp(o.data());
	if (ofd < 0) die("cannot write in %s: %s", realout, strerror(errno));
	close(ofd);
	outtmp = o.data();

	std::vector<std::string> link = {cxx};
	for (const char *fl : kLinkFlags) {
		if (fl) link.push_back(fl);
	}
	link.insert(link.end(), {"-o", outtmp, "payload.o"});
	link.insert(link.end(), kit.inputs.begin(), kit.inputs.end());
	st = run(link, workdir, "", "");
	if (st != 0) die("%s could not link the installer (%s)", cxx, describe(st).c_str());

	mode_t mask = umask(0);
	umask(mask);
	if (chmod(outtmp.c_str(), 0777 & ~mask) != 0) die("cannot write %s: %s", outtmp.c_str(), strerror(errno));
	exit_if_interrupted();
	if (rename(outtmp.c_str(), target.c_str()) != 0) die("cannot write %s: %s", output.c_str(), strerror(errno));
	outtmp.clear();
	cleanup();
	if (progress.on()) {
		progress.clear();
		struct stat done;
		fprintf(stderr, "qn-pack: wrote %s, %lld bytes, %llu entries\n", target.c_str(),
		        stat(target.c_str(), &done) == 0 ? (long long)done.st_size : -1LL, (unsigned long long)stats.entries);
	}
	return 0;
}
