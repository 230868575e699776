// qn-pack: turns a product tree into a Quillon installer, in one command.
//
//   qn-pack [-t TOOL] [-c CXX] PRODUCT_DIR OUTPUT
//
// The steps, in order: the tree is checked (tools/treecheck: what the archive
// can carry, a qn at its top, a symlinks list that stays inside it); its
// files' and directories' times taken (tools/treetimes); archived with lode -oqmH from inside it, its paths put under "quillon/"
// as the payload record's counts are taken (tools/relocate), and read back
// with lode -pqm; the archive is compressed into gzip members on all cores
// (tools/members); the kit's installer image, linked once when the kit was
// built with the record's room and the kit's lode in place, gets the record,
// the archive's members, the times table and the member table
// (tools/image). No compiler or
// linker runs. -t carries another archive tool than the kit's lode, in the
// room of the kit's one; -c and QN_PACK_CXX, which once named the compiler
// that linked each installer, are accepted and ignored.
//
// The same tree gives the same bytes: the members carry no name and no time
// and start at fixed offsets, and nothing depends on the temporary
// directory's name or the number of cores; the times table holds the
// tree's own modification times, SOURCE_DATE_EPOCH clamping later ones, so
// a tree made again packs the same when that is set. The installer is written under a
// temporary name next to OUTPUT and renamed at the end, so a failure never
// leaves a half-written installer.
//
// Exit status: 0 written; 1 the tree cannot be carried or a step failed;
// 2 usage; 128 + the signal's number after SIGINT, SIGTERM or SIGHUP.

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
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

#include "fileutils.h"
#include "pack.h"
#include "qn-pack-config.h"
#include "utils.h"

namespace {

const char kUsage[] = "usage: qn-pack [-t TOOL] [-c CXX] PRODUCT_DIR OUTPUT\n";

const char kHelp[] =
	"\n"
	"Makes OUTPUT, a self-extracting installer of the product tree PRODUCT_DIR.\n"
	"The tree becomes the quillon/ directory of the installation; it must hold\n"
	"an executable qn at its top. Its version is the first line of its VERSION\n"
	"file, else the first line that its qn version prints.\n"
	"\n"
	"  -t TOOL   carry TOOL as the archive tool instead of the lode of this kit\n"
	"  -c CXX    ignored: the installer comes linked with this kit, and\n"
	"            packaging runs no compiler (so is QN_PACK_CXX)\n"
	"  --help    this text\n"
	"\n"
	"Environment: TMPDIR (the work directory); SOURCE_DATE_EPOCH (later file\n"
	"times are recorded as it); QN_PACK_CXX is ignored.\n"
	"Exit status: 0 written, 1 the tree cannot be carried or a step failed\n"
	"(nothing written), 2 usage, 128 + n after signal n.\n";

// What a run has made, removed at every exit: the work directory and the
// installer being written (until it is renamed into place). Kept in fixed
// buffers, since the interrupt guard's handler removes them too.
char workdir_path[PATH_MAX];
char outtmp_path[PATH_MAX];
std::string workdir;  // workdir_path, for building names

// Async-signal-safe: only system calls and remove_tree_at. Runs again
// harmlessly.
void cleanup()
{
	if (outtmp_path[0]) unlink(outtmp_path);
	if (workdir_path[0]) remove_tree_at(AT_FDCWD, workdir_path);
}

// The interrupt guard's clean-up: the progress line goes too.
void cleanup_after_signal()
{
	progress.clear_in_handler();
	cleanup();
}

void forget(char *path) { path[0] = 0; }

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
	// Not exit: a stop during compression comes while the pool's threads
	// still run, and exit would destroy the objects they use under them.
	fflush(nullptr);
	_exit(1);
}

namespace {

// Runs a step's program with no shell: standard input from in, standard
// output to out (empty: inherited), standard error dropped when quiet. An
// interrupt meanwhile goes to the program; run_step then ends qn-pack with
// the clean-up. The wait status, -1 when it could not be started.
int run_program(const std::vector<std::string> &args, const std::string &cwd, const std::string &in,
                const std::string &out, bool quiet = false)
{
	std::vector<char *> av;
	for (auto &a : args) av.push_back(const_cast<char *>(a.c_str()));
	av.push_back(nullptr);
	run_options opt;
	opt.cwd = cwd.empty() ? nullptr : cwd.c_str();
	opt.in_path = in.empty() ? nullptr : in.c_str();
	opt.out_path = out.empty() ? nullptr : out.c_str();
	opt.err_path = quiet ? "/dev/null" : nullptr;
	return run_command(av.data(), opt);
}

// After a program ran: an interrupt that reached it ends qn-pack now.
void exit_if_interrupted()
{
	if (!interrupt_caught()) return;
	progress.clear();
	interrupt_exit();
}

int run_step(const std::vector<std::string> &args, const std::string &cwd, const std::string &in,
             const std::string &out, bool quiet = false)
{
	int st = run_program(args, cwd, in, out, quiet);
	exit_if_interrupted();
	return st;
}

std::string describe(int st)
{
	if (st == -1) return "could not be started";
	if (WIFEXITED(st)) return "exit status " + std::to_string(WEXITSTATUS(st));
	return "killed by signal " + std::to_string(WTERMSIG(st));
}

// The directory part of a path, by the library's dirname.
std::string directory_of(const std::string &path)
{
	std::string copy = path;
	return dirname(copy.data());
}

std::string last_component(const std::string &path)
{
	std::string copy = path;
	return basenm(copy.data());
}

// A name into one of the fixed buffers, or a stop when it does not fit.
void remember_or_die(char *buf, const std::string &path)
{
	if (path.size() >= PATH_MAX) die("the name %s is too long", path.c_str());
	memcpy(buf, path.c_str(), path.size() + 1);
}

// What this qn-pack fills in and carries: the installer image and the lode
// of the build tree it was built in, when it runs from there, else those
// installed next to it (bin/lode, lib/quillon/).
struct Kit {
	std::string lode, image;
};

Kit find_kit_or_die(const char *argv0)
{
	char self[PATH_MAX], build[PATH_MAX];
	if (!realpath("/proc/self/exe", self) && !realpath(argv0, self))
		die("cannot find where qn-pack is installed: %s", strerror(errno));
	std::string bindir = directory_of(self);
	Kit kit;
	kit.lode = bindir + "/lode";
	if (realpath(QN_PACK_BUILD_BINDIR, build) && bindir == build) {
		kit.image = QN_PACK_BUILD_IMAGE;
	} else {
		kit.image = directory_of(bindir) + "/" QN_PACK_IMAGE;
	}
	if (access(kit.image.c_str(), R_OK) != 0)
		die("cannot read the installer's object %s: %s", kit.image.c_str(), strerror(errno));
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
// the first line that the tree's own "qn version" prints; "unknown" when
// that is empty.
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
		if (run_step({root + "/qn", "version"}, root, "/dev/null", out, true) == 0) v = first_line(out);
	}
	if (v.empty()) v = "unknown";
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
		qn::HeldInterrupts hold;  // for the watching thread
		watch = std::thread([&] {
			while (!done) {
				struct stat sb;
				if (stat(raw.c_str(), &sb) == 0) progress.advance((uint64_t)sb.st_size);
				usleep(50000);
			}
		});
	}
	int st = run_program({lode, "-oqmH"}, root, names, raw);
	done = true;
	if (watch.joinable()) watch.join();
	exit_if_interrupted();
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

namespace {

struct Options {
	std::string tool;  // the archive tool to carry; empty: the kit's lode
	std::string product, output;
};

Options parse_options_or_exit(int ac, char **av)
{
	Options opt;
	// Once the compiler that linked each installer: taken, so that scripts
	// that name one go on working, and said to do nothing.
	bool cxx = false;
	int i = 1;
	for (; i < ac && av[i][0] == '-' && av[i][1]; i++) {
		if (!strcmp(av[i], "--")) {
			i++;
			break;
		}
		if (!strcmp(av[i], "--help")) {
			fputs(kUsage, stdout);
			fputs(kHelp, stdout);
			exit(fflush(stdout) == 0 ? 0 : 1);
		}
		if (!strcmp(av[i], "-t") && i + 1 < ac) {
			opt.tool = av[++i];
		} else if (!strcmp(av[i], "-c") && i + 1 < ac) {
			cxx = true;
			i++;
		} else {
			usage_and_exit();
		}
	}
	if (ac - i != 2) usage_and_exit();
	if (cxx) fputs("qn-pack: -c is ignored: the installer comes linked with the kit\n", stderr);
	if (getenv("QN_PACK_CXX")) fputs("qn-pack: QN_PACK_CXX is ignored: the installer comes linked with the kit\n", stderr);
	opt.product = av[i];
	opt.output = av[i + 1];
	return opt;
}

// The product tree's absolute name, once it is a readable directory.
std::string product_tree_or_die(const std::string &product)
{
	char real[PATH_MAX];
	struct stat sb;
	if (!realpath(product.c_str(), real) || stat(real, &sb) != 0)
		die("cannot read the product tree %s: %s", product.c_str(), strerror(errno));
	if (!S_ISDIR(sb.st_mode)) die("the product tree %s is not a directory", product.c_str());
	if (access(real, R_OK | X_OK) != 0) die("cannot read the product tree %s: %s", product.c_str(), strerror(errno));
	return real;
}

// The output's absolute name, whatever directory the steps' programs run in.
std::string output_path_or_die(const std::string &output)
{
	std::string dir = directory_of(output);
	char real[PATH_MAX];
	if (!realpath(dir.c_str(), real)) die("cannot write in %s: %s", dir.c_str(), strerror(errno));
	std::string target = std::string(real) + "/" + last_component(output);
	struct stat sb;
	if (lstat(target.c_str(), &sb) == 0 && S_ISDIR(sb.st_mode)) die("%s is a directory", output.c_str());
	return target;
}

// Whether path (absolute, without symbolic links) is dir or lies beneath it.
bool is_within(const std::string &path, const std::string &dir)
{
	return path.compare(0, dir.size(), dir) == 0 && (path.size() == dir.size() || dir == "/" || path[dir.size()] == '/');
}

// The installer and the work directory outside the tree that is archived:
// one inside it would be packed into the installer, the output into the
// next one made from the tree, the work directory while it is written.
void check_outside_tree_or_die(const std::string &root, const std::string &target)
{
	if (is_within(target, root))
		die("the output %s lies inside the product tree %s, and the next installer made from the tree would carry "
		    "this one: write it outside the tree",
		    target.c_str(), root.c_str());
	const char *tmp = getenv("TMPDIR");
	std::string parent = tmp && *tmp ? tmp : "/tmp";
	char real[PATH_MAX];
	if (realpath(parent.c_str(), real) && is_within(real, root))
		die("the work directory would go in %s (TMPDIR), inside the product tree %s, and be archived with it: set "
		    "TMPDIR to a directory outside the tree",
		    real, root.c_str());
}

// A fresh work directory under TMPDIR, by its absolute name, since the
// archive tool runs in the tree and writes here (a relative TMPDIR would
// miss it).
void make_work_directory_or_die()
{
	const char *tmp = getenv("TMPDIR");
	std::string parent = tmp && *tmp ? tmp : "/tmp", tmpl = parent + "/qn-pack-XXXXXX";
	char real[PATH_MAX];
	if (!realpath(parent.c_str(), real)) die("cannot create a directory like %s: %s", tmpl.c_str(), strerror(errno));
	std::string made = std::string(real) + "/qn-pack-XXXXXX";
	if (made.size() >= PATH_MAX) die("the name %s is too long", made.c_str());
	{
		qn::HeldInterrupts hold;  // made and noted for the clean-up at once
		if (!mkdtemp(made.data())) die("cannot create a directory like %s: %s", tmpl.c_str(), strerror(errno));
		remember_or_die(workdir_path, made);
	}
	workdir = made;
	// The temporary files of the programs it runs go here too, and with it.
	setenv("TMPDIR", made.c_str(), 1);
}

// The tree's archive in the work directory's "lodeball", its paths under
// "quillon/", read back whole.
ArchiveStats archive_tree_or_die(const Kit &kit, const std::string &root, const std::string &product,
                                 uint64_t tree_bytes)
{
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
	st = run_step({kit.lode, "-pqm"}, workdir, ball, "/dev/null");
	if (st != 0) die("the archive of %s does not read back (%s)", product.c_str(), describe(st).c_str());
	return stats;
}

// The archive tool as it goes in: without its symbols and debug information
// when strip can take them off (a script, say, is carried as it is).
std::string carried_tool(const std::string &tool)
{
	std::string stripped = workdir + "/tool";
	return run_step({"strip", "--strip-all", "-o", stripped, tool}, "", "", "/dev/null", true) == 0 ? stripped : tool;
}

struct payload_manifest payload_record(const ArchiveStats &stats, const Stored &tool, const Stored &archive,
                                       const std::string &version)
{
	struct payload_manifest record;
	memset(&record, 0, sizeof record);
	memcpy(record.magic, "QNPAYLD1", 8);
	record.layout = kPayloadLayout;
	record.archive_members = (uint32_t)archive.members.size();
	memcpy(record.tool_sha256, tool.sha256, 32);
	memcpy(record.archive_sha256, archive.sha256, 32);
	record.tool_size = tool.original;
	record.archive_size = archive.original;
	record.entries = stats.entries;
	record.directories = stats.directories;
	record.file_bytes = stats.file_bytes;
	record.block_bytes = stats.block_bytes;
	strcpy(record.product, "Quillon");
	memcpy(record.version, version.data(), version.size());
	return record;
}

// The installer's temporary file next to target, made and taken note of for
// the clean-up with the interrupts held; one that comes while it is written
// ends qn-pack with the clean-up.
FILE *create_installer_or_die(const std::string &target)
{
	std::vector<char> o(target.begin(), target.end());
	for (char c : std::string(".partXXXXXX")) o.push_back(c);
	o.push_back(0);
	if (o.size() > PATH_MAX) die("the name %s is too long", target.c_str());
	qn::HeldInterrupts hold;
	int fd = mkstemp(o.data());
	if (fd < 0) die("cannot write in %s: %s", directory_of(target).c_str(), strerror(errno));
	remember_or_die(outtmp_path, o.data());
	FILE *out = fdopen(fd, "wb");
	if (!out || fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) die("cannot write %s: %s", outtmp_path, strerror(errno));
	return out;
}

// The written installer renamed into place, with the modes the umask
// leaves. Returns with the interrupts held.
void put_installer_in_place_or_die(FILE *out, const std::string &target)
{
	mode_t mask = umask(0);
	umask(mask);
	if (fchmod(fileno(out), 0777 & ~mask) != 0 || fclose(out) != 0)
		die("cannot write %s: %s", outtmp_path, strerror(errno));
	// Once the installer has its name, the run has succeeded, and an
	// interrupt that comes now is dropped at the exit.
	interrupt_hold(nullptr);
	if (rename(outtmp_path, target.c_str()) != 0) die("cannot write %s: %s", target.c_str(), strerror(errno));
	forget(outtmp_path);
}

// The last line on a terminal.
void report_written(const std::string &target, uint64_t entries)
{
	if (!progress.on()) return;
	progress.clear();
	struct stat sb;
	fprintf(stderr, "qn-pack: wrote %s, %lld bytes, %llu entries\n", target.c_str(),
	        stat(target.c_str(), &sb) == 0 ? (long long)sb.st_size : -1LL, (unsigned long long)entries);
}

}  // namespace

int pack_main(int ac, char **av)
{
	interrupt_guard(cleanup_after_signal);
	Options opt = parse_options_or_exit(ac, av);
	Clamp clamp = source_date_epoch_or_die();
	Kit kit = find_kit_or_die(av[0]);

	std::string root = product_tree_or_die(opt.product);
	if (!opt.tool.empty() && access(opt.tool.c_str(), R_OK) != 0)
		die("cannot read the archive tool %s: %s", opt.tool.c_str(), strerror(errno));
	uint64_t tree_bytes = 0;
	struct stat top;
	if (stat(root.c_str(), &top) == 0) directory_mode_note(root, top.st_mode);
	check_tree_or_die(root, "quillon", &tree_bytes);
	check_product_command_or_die(root);
	check_symlinks_list_or_die(root);
	std::string target = output_path_or_die(opt.output);
	check_outside_tree_or_die(root, target);
	InstallerImage image = read_installer_image_or_die(kit.image);
	std::string times = tree_times_or_die(root, clamp);

	make_work_directory_or_die();
	ArchiveStats stats = archive_tree_or_die(kit, root, opt.product, tree_bytes);
	std::string version = product_version_or_die(root);
	// The archive's members go straight into the installer, after the
	// image's fixed part; the kit's lode is in the image already, and
	// another goes in its room.
	FILE *out = create_installer_or_die(target);
	start_installer_or_die(out, outtmp_path, image);
	std::string ball = workdir + "/lodeball", tool_gz;
	std::vector<ToStore> files = {{ball, outtmp_path, member_input_for(ball), out}};
	if (!opt.tool.empty()) {
		tool_gz = workdir + "/tool.gz";
		files.insert(files.begin(), {carried_tool(opt.tool), tool_gz, SIZE_MAX});
	}
	std::vector<Stored> members = compress_or_die(files);
	const Stored &archive = members.back(), &tool = opt.tool.empty() ? image.tool : members[0];
	if (tool.stored > image.tool_room)
		die("the archive tool %s takes %llu bytes compressed, and the installer has room for %llu (the kit's lode)",
		    opt.tool.c_str(), (unsigned long long)tool.stored, (unsigned long long)image.tool_room);
	progress.start("writing the installer", 0);
	finish_installer_or_die(out, outtmp_path, image, payload_record(stats, tool, archive, version), tool, tool_gz,
	                        archive, times);
	put_installer_in_place_or_die(out, target);
	cleanup();
	report_written(target, stats.entries);
	return 0;
}
