// qn-pack: turns a product tree into a Quillon installer, in one command.
//
//   qn-pack [-t TOOL] [-c CXX] [--arch ARCH] [--sign KEYFILE]
//           [--codec gzip|zstd[:LEVEL]] PRODUCT_DIR OUTPUT
//   qn-pack --keygen PREFIX
//
// The steps, in order: the tree is checked (tools/treecheck: what the archive
// can carry, a qn at its top, a symlinks list that stays inside it); the
// installer's architecture is that of the tree's qn, from its ELF header
// (tools/arch), unless --arch names one, and the kit's image for it is the
// one filled in (the build machine's lode writes every architecture's
// archive; the image carries its architecture's lode); its
// files' and directories' times taken (tools/treetimes); archived with lode -oqmH from inside it, its paths put under "quillon/"
// as the payload record's counts are taken (tools/relocate), and read back
// with lode -pqm; the archive is compressed into gzip members (or, with
// --codec zstd, zstd frames, the carried lode too) on all cores
// (tools/members); the kit's installer image, linked once when the kit was
// built with the record's room and the kit's lode in place, gets the record,
// the archive's members, the times table and the member table
// (tools/image). No compiler or
// linker runs. -t carries another archive tool than the kit's lode, in the
// room of the kit's one; -c and QN_PACK_CXX, which once named the compiler
// that linked each installer, are accepted and ignored. --sign signs the
// installer (tools/keys): the signature block after the image, and
// OUTPUT.minisig beside it; --keygen makes a key pair.
//
// The same tree gives the same bytes: the members carry no name and no time
// and start at fixed offsets, and nothing depends on the temporary
// directory's name, the number of cores or the machine that packs; the times table holds the
// tree's own modification times, SOURCE_DATE_EPOCH clamping later ones, so
// a tree made again packs the same when that is set. The installer is written under a
// temporary name next to OUTPUT and renamed at the end, so a failure never
// leaves a half-written installer.
//
// The command line is read in tools/options, what the run writes and
// removes at every exit is kept in tools/workdir; this unit holds the steps
// and their order.
//
// Exit status: 0 written; 1 the tree cannot be carried or a step failed;
// 2 usage; 128 + the signal's number after SIGINT, SIGTERM or SIGHUP.

#include <errno.h>
#include <limits.h>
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
#include "utils.h"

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
void exit_if_interrupted(PackRun &run)
{
	if (!interrupt_caught()) return;
	run.progress.end();
	interrupt_exit();
}

int run_step(PackRun &run, const std::vector<std::string> &args, const std::string &cwd, const std::string &in,
             const std::string &out, bool quiet = false)
{
	int st = run_program(args, cwd, in, out, quiet);
	exit_if_interrupted(run);
	return st;
}

// What this qn-pack runs, fills in and carries: the lode of the build tree
// it was built in when it runs from there, else the one installed next to
// it (bin/lode), which writes every architecture's archive; and the
// installer images under the kit's top, the parent of its directory: its
// own architecture's in lib/quillon/ (or where the build tree has it),
// another's in lib/quillon/ARCH/.
struct Kit {
	std::string lode, top, native_image;
};

Kit find_kit_or_die(const char *argv0)
{
	char self[PATH_MAX], build[PATH_MAX];
	if (!realpath("/proc/self/exe", self) && !realpath(argv0, self))
		die("cannot find where qn-pack is installed: %s", strerror(errno));
	std::string bindir = directory_of(self);
	Kit kit;
	kit.lode = bindir + "/lode";
	kit.top = directory_of(bindir);
	if (realpath(QN_PACK_BUILD_BINDIR, build) && bindir == build) {
		kit.native_image = QN_PACK_BUILD_IMAGE;
	} else {
		kit.native_image = kit.top + "/" QN_PACK_IMAGE;
	}
	return kit;
}

// The architecture the installer is made for: --arch's, else that of the
// tree's qn, which the installer runs and so must be a program the kit has
// an image for. why: how it was chosen, for messages; kind: what qn is.
const Architecture &target_architecture_or_die(const PackOptions &opt, const std::string &root, std::string *why,
                                               ProgramKind &kind)
{
	const std::string qn = root + "/qn";
	if (program_kind(qn, &kind) != 0) die("cannot read %s: %s", qn.c_str(), strerror(errno));
	if (opt.arch) {
		*why = std::string("--arch ") + opt.arch->name;
		if (kind.elf && kind.arch != opt.arch)
			fprintf(stderr, "qn-pack: warning: %s is %s; the installer is for %s, as --arch says\n", qn.c_str(),
			        kind.what.c_str(), opt.arch->name);
		return *opt.arch;
	}
	if (!kind.elf)
		die("%s is %s, which tells no architecture; name the installer's with --arch (%s)", qn.c_str(), kind.what.c_str(),
		    architecture_names().c_str());
	if (!kind.arch)
		die("%s is %s, and qn-pack makes installers for %s only", qn.c_str(), kind.what.c_str(),
		    architecture_names().c_str());
	*why = "the tree's qn is " + kind.what;
	return *kind.arch;
}

// The kit's installer image for arch.
std::string kit_image_or_die(const Kit &kit, const Architecture &arch, const std::string &why)
{
	if (&arch == &native_architecture()) {
		if (access(kit.native_image.c_str(), R_OK) != 0)
			die("cannot read the installer's object %s: %s", kit.native_image.c_str(), strerror(errno));
		return kit.native_image;
	}
	std::string image = kit.top + "/lib/quillon/" + arch.name + "/" QN_PACK_IMAGE_NAME;
	if (access(image.c_str(), R_OK) != 0)
		die("%s, and this kit has no installer image for %s (%s: %s)%s", why.c_str(), arch.name, image.c_str(),
		    strerror(errno), arch.machine == EM_AARCH64 ? "; a kit built with -DQN_AARCH64=ON has one" : "");
	return image;
}

// An archive tool of -t that is a program must run where the installer
// does; a script is carried as it is.
void check_tool_architecture_or_die(const std::string &tool, const Architecture &arch)
{
	ProgramKind kind;
	if (program_kind(tool, &kind) != 0) die("cannot read the archive tool %s: %s", tool.c_str(), strerror(errno));
	if (kind.elf && kind.arch != &arch)
		die("the archive tool %s is %s, and the installer is for %s, where the tool must run", tool.c_str(),
		    kind.what.c_str(), arch.name);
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
// that is empty. A qn of another architecture that this machine cannot
// execute (no emulator registered with binfmt_misc: the exec fails, with
// spawn's status) stops qn-pack rather than giving "unknown": the installer
// must not depend on the machine that packs it.
std::string product_version_or_die(PackRun &run, const std::string &root, const ProgramKind &qn)
{
	std::string file = root + "/VERSION", from = file;
	struct stat sb;
	std::string v;
	if (stat(file.c_str(), &sb) == 0 && S_ISREG(sb.st_mode)) {
		v = first_line(file);
	} else {
		std::string out = run.workdir + "/version";
		from = "the first line of " + root + "/qn version";
		int st = run_step(run, {root + "/qn", "version"}, root, "/dev/null", out, true);
		if (qn.elf && qn.arch != &native_architecture() && WIFEXITED(st) && WEXITSTATUS(st) == SPAWN_EXEC_FAILED)
			die("this machine cannot run %s/qn, %s, to ask its version; a VERSION file at the tree's top names it, or "
			    "an emulator of its architecture registered with binfmt_misc (qemu-user-static) runs it",
			    root.c_str(), qn.what.c_str());
		if (st == 0) v = first_line(out);
		// An answer that could not be written is no "unknown" version.
		if (st != 0) stop_if_work_directory_full(run, "cannot ask " + root + "/qn its version");
	}
	if (v.empty()) v = "unknown";
	if (v.size() >= sizeof payload_manifest.version)
		die("the version \"%s\" (%s) is longer than %zu bytes; a VERSION file at the tree's top can name a shorter one",
		    v.c_str(), from.c_str(), sizeof payload_manifest.version - 1);
	return v;
}

// lode -oqmH over the tree, from inside it, into raw; on a terminal the
// line follows the archive as it grows. Returns lode's wait status.
int archive_tree(PackRun &run, const std::string &lode, const std::string &root, const std::string &names,
                 const std::string &raw, uint64_t tree_bytes)
{
	run.progress.start("archiving", tree_bytes);
	std::atomic<bool> done{false};
	std::thread watch;
	if (run.progress.on()) {
		qn::HeldInterrupts hold;  // for the watching thread
		watch = std::thread([&] {
			while (!done) {
				struct stat sb;
				if (stat(raw.c_str(), &sb) == 0) run.progress.advance((uint64_t)sb.st_size);
				usleep(50000);
			}
		});
	}
	int st = run_program({lode, "-oqmH"}, root, names, raw);
	done = true;
	if (watch.joinable()) watch.join();
	exit_if_interrupted(run);
	return st;
}

void write_file_or_die(const std::string &name, const void *data, size_t n)
{
	FILE *f = fopen(name.c_str(), "wbxe");
	if (!f) cannot_write_or_die(name, errno);
	write_or_die(f, data, n, name);
	if (fclose(f) != 0) cannot_write_or_die(name, errno);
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

// The tree's archive in the work directory's "lodeball", its paths under
// "quillon/", read back whole.
ArchiveStats archive_tree_or_die(PackRun &run, const Kit &kit, const std::string &root, const std::string &product,
                                 uint64_t tree_bytes)
{
	// lode writes the paths as it finds them, from inside the tree; -H
	// keeps hard links.
	std::string names = run.workdir + "/names", raw = run.workdir + "/tree.lode", ball = run.workdir + "/lodeball";
	write_file_or_die(names, ".\n", 2);
	int st = archive_tree(run, kit.lode, root, names, raw, tree_bytes);
	if (st != 0) {
		const std::string what = "lode could not archive " + product + " (" + wait_status_text(st) + ")";
		stop_if_work_directory_full(run, what);
		die("%s", what.c_str());
	}
	ArchiveStats stats = relocate_archive_or_die(raw, ball, tree_bytes, run.progress);
	unlink(raw.c_str());
	// What goes into an installer must read back.
	run.progress.start("checking the archive", 0);
	st = run_step(run, {kit.lode, "-pqm"}, run.workdir, ball, "/dev/null");
	if (st != 0) die("the archive of %s does not read back (%s)", product.c_str(), wait_status_text(st).c_str());
	return stats;
}

// The archive tool as it goes in: without its symbols and debug information
// when strip can take them off (a script, say, is carried as it is): the
// build machine's strip, else the one of the installer's architecture that
// Debian's cross binutils name ARCH-linux-gnu-strip.
std::string carried_tool(PackRun &run, const std::string &tool, const Architecture &arch)
{
	std::string stripped = run.workdir + "/tool";
	for (std::string strip : {std::string("strip"), std::string(arch.name) + "-linux-gnu-strip"}) {
		unlink(stripped.c_str());
		if (run_step(run, {strip, "--strip-all", "-o", stripped, tool}, "", "", "/dev/null", true) == 0) return stripped;
	}
	unlink(stripped.c_str());
	return tool;
}

// The carried tool's codec: the archive's, at least at level (zstd). The
// tool must fit the room of the kit's gzip member, and it is in every
// image, so it is stored at level 19: in a Release build 353 KB against
// 397 KB at level 12 and gzip's 403 KB (levels 20 to 22, with the window
// bounded as every frame's is, store 44 bytes less). It takes a quarter of
// a second on one core, while the archive's frames are compressed on the
// others.
constexpr int kZstdToolLevel = 19;
PackCodec tool_codec(PackCodec c, int level)
{
	if (c.codec == payload_codec::zstd) c.level = std::max(c.level, level);
	return c;
}

struct payload_manifest payload_record(const ArchiveStats &stats, const Stored &tool, const Stored &archive,
                                       const std::string &version, payload_codec codec)
{
	struct payload_manifest record;
	memset(&record, 0, sizeof record);
	memcpy(record.magic, "QNPAYLD1", 8);
	record.layout = payload_layout_for(codec);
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

// The last line on a terminal.
void report_written(PackRun &run, const std::string &target, uint64_t entries)
{
	if (!run.progress.on()) return;
	run.progress.clear();
	struct stat sb;
	fprintf(stderr, "qn-pack: wrote %s, %lld bytes, %llu entries\n", target.c_str(),
	        stat(target.c_str(), &sb) == 0 ? (long long)sb.st_size : -1LL, (unsigned long long)entries);
}

}  // namespace

int pack_main(int ac, char **av)
{
	PackRun &run = pack_run;
	interrupt_guard(pack_cleanup_after_signal);
	PackOptions opt = parse_options_or_exit(ac, av);
	if (!opt.keygen.empty()) return keygen_main(opt.keygen);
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
	std::string why;
	ProgramKind qn;
	const Architecture &arch = target_architecture_or_die(opt, root, &why, qn);
	if (!opt.tool.empty()) check_tool_architecture_or_die(opt.tool, arch);
	check_symlinks_list_or_die(root);
	std::string target = output_path_or_die(opt.output);
	check_outside_tree_or_die(root, target);
	InstallerImage image = read_installer_image_or_die(kit_image_or_die(kit, arch, why), arch);
	std::string times = tree_times_or_die(root, clamp);
	// The key and its password before anything is written.
	SigningKey key = opt.sign.empty() ? nullptr : signing_key_or_die(opt.sign);

	make_work_directory_or_die(run);
	ArchiveStats stats = archive_tree_or_die(run, kit, root, opt.product, tree_bytes);
	std::string version = product_version_or_die(run, root, qn);
	// The archive's members go straight into the installer, after the
	// image's fixed part; the kit's lode is in the image already, and
	// another goes in its room.
	FILE *out = create_installer_or_die(run, target);
	start_installer_or_die(out, run.outtmp_path, image);
	// With another codec than the kit's gzip, the kit's lode is compressed
	// anew, like a tool of -t: an image has one codec.
	const payload_codec codec = opt.codec.codec;
	std::string ball = run.workdir + "/lodeball", tool_gz, tool = opt.tool.empty() ? "" : carried_tool(run, opt.tool, arch);
	if (tool.empty() && codec != payload_codec::gzip) {
		tool = run.workdir + "/lode";
		write_kit_tool_or_die(image, tool);
	}
	std::vector<ToStore> files = {{ball, run.outtmp_path, member_input_for(ball, codec), out, opt.codec}};
	if (!tool.empty()) {
		tool_gz = run.workdir + "/tool.z";
		files.insert(files.begin(), {tool, tool_gz, SIZE_MAX, nullptr, tool_codec(opt.codec, kZstdToolLevel)});
	}
	std::vector<Stored> members = compress_or_die(files, run.progress);
	const Stored &archive = members.back(), &carried = tool.empty() ? image.tool : members[0];
	if (carried.stored > image.tool_room)
		die("the archive tool %s takes %llu bytes compressed, and the installer has room for %llu (the kit's lode)",
		    opt.tool.empty() ? "lode" : opt.tool.c_str(), (unsigned long long)carried.stored,
		    (unsigned long long)image.tool_room);
	run.progress.start("writing the installer", 0);
	const struct payload_manifest record = payload_record(stats, carried, archive, version, codec);
	finish_installer_or_die(out, run.outtmp_path, image, record, carried, tool_gz, archive, times);
	if (key) {
		run.progress.start("signing the installer", 0);
		sign_installer_or_die(run, out, *key, record);
	}
	put_installer_in_place_or_die(run, out, target);
	pack_cleanup();
	report_written(run, target, stats.entries);
	return 0;
}
