// The installer of Quillon. Its image carries the archive tool and the
// product archive (see extractor.h); it writes both into a private temporary
// directory, lets the tool extract the product tree there, prepares the tree
// and hands the installation to the product's own `qn`: its install tool, a
// batch install into a directory, or a batch upgrade of the installation
// found on the PATH. Then it removes the temporary directory.
//
// Exit status: 0 when the install command succeeded; that command's exit
// code (or the low byte of its wait status when a signal ended it, 255 when
// it could not be started) when it failed; 1 for every failure of the
// installer's own; 128 + the signal's number after SIGINT, SIGTERM or SIGHUP.
//
// installer_main reads as its steps, each over the one RunState: choose the
// mode, make the private temporary directory, unpack the payload, extract
// the tree, prepare it, run the install, clean up. A step that cannot go on
// reports and exits (..._or_die); the exit hook then removes what was made.

#include "extractor.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fileutils.h"
#include "payload.h"
#include "internal.h"
#include "record.h"
#include "times.h"
#include "run.h"
#include "trust.h"
#include "unpack.h"

using namespace flow;

namespace {

// The numbers that the installer's reports carry ("extractor:NNN: ..."):
// part of its interface, so fixed here, one per distinct failure.
enum Site : int {
	kMakeTmpdir = 171,     // the temporary directory cannot be made
	kLode = 202,           // the archive tool failed
	kOutputCreate = 399,   // an unpacked file cannot be created
	kOutputWrite = 407,    // writing an unpacked file failed
	kOutputClose = 410,    // closing an unpacked file failed
	kChdir = 406,          // a change of directory failed
	kStoredCreate = 421,   // a stored member's file cannot be created
	kStoredWrite = 426,    // writing a stored member failed
	kStoredClose = 427,    // closing a stored member's file failed
	kStoredRemove = 436,   // a stored member's file cannot be removed
	kFeed = 205,           // the archive tool's input, or a thread of the unpack, cannot be made
	kGetcwd = 503,         // the starting directory cannot be determined
	kTimes = 212,          // a time of the times table cannot be set
};

// snprintf that refuses to cut a path or command line short.
void form_or_die(char *buf, size_t len, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
void form_or_die(char *buf, size_t len, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	int n = vsnprintf(buf, len, fmt, ap);
	va_end(ap);
	if (n < 0 || (size_t)n >= len) {
		fprintf(stderr, "The path %.60s... is longer than %zu bytes; not provided for.\n", buf, len - 1);
		die();
	}
}

// A value as one word of a command line, whatever it holds. shellquote
// leaves a value without blanks or shell characters bare; an empty value
// and one with a backquote still need quotes to come back as one word.
std::string word(const char *s)
{
	char *q = shellquote(s);
	std::string w = q;
	free(q);
	if (w.empty() || (w[0] != '"' && w.find('`') != std::string::npos)) w = "\"" + w + "\"";
	return w;
}

// One command holds at most 98 words, as in every command line the library
// runs.
constexpr size_t kMaxWords = 98;

// Runs argv (argv[0] found on the PATH unless it holds a '/') to its end
// with the library's runner, which passes our interrupts on to it. The wait
// status, or -1 when it could not be started.
int run_command_or_die(const std::vector<std::string> &args, const run_options &opt = {})
{
	if (args.size() > kMaxWords) {
		fprintf(stderr, "Too many arguments for %s: a command takes at most 98 words.\n", args[0].c_str());
		die();
	}
	std::vector<char *> av;
	for (auto &a : args) av.push_back(const_cast<char *>(a.c_str()));
	av.push_back(nullptr);
	return run_command(av.data(), opt);
}

// The installer's exit status for a command's wait status.
int exit_status(int wait_status)
{
	if (wait_status == 0) return 0;
	if (wait_status == -1) return 255;
	if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
	return wait_status & 0xff;
}

// The temporary directory is reused only when it is really ours: a
// directory, not a link to one, owned by us and closed to everyone else.
// Anything else in its place may belong to another user who could read or
// change what we unpack. Returns a descriptor of the checked directory
// NAME in the temporary root rootfd (dir is its whole name, for messages).
// A directory that we have just made (fresh) and still refuse, as a file
// system that reports other owners or modes may make us do, is removed.
int open_private_or_die(int rootfd, const char *name, const char *dir, bool fresh)
{
	int fd = openat(rootfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
	struct stat sb;
	if (fd >= 0 && fstat(fd, &sb) == 0 && sb.st_uid == geteuid() && (sb.st_mode & 077) == 0) return fd;
	if (fd >= 0) close(fd);
	if (fresh) {
		// Gone, and no longer ours: whatever takes the name later is not
		// removed by the clean-up.
		the_run.armed = 0;
		unlinkat(rootfd, name, AT_REMOVEDIR);
	}
	fprintf(stderr,
	        "%s already exists and is not a private directory of yours\n"
	        "(it must be a directory of your own that nobody else can open).\n"
	        "Remove it, or set TMPDIR to a directory of your own, and run the installer again.\n",
	        dir);
	die();
}

// SECURITY: we run lode.exe and quillon/qn by name from under the
// temporary root, so every directory from "/" down to it must be out of
// other users' reach. Were one of them open, another user could rename the
// checked qnsetup<pid> (or a directory above it) away and put his own
// programs where we run them. The walk (walk_checked) takes one component
// of the real name at a time from the descriptor of the directory before
// it, following no link, so what is checked is what the names lead to; the
// temporary directory is then made relative to the descriptor returned
// (O_PATH).
// -1 with errno when a component cannot be opened (the root names a file,
// or a directory on the way has just gone): the temporary directory cannot
// be made there, and the caller says so.
int open_tmproot_or_die(const char *real)
{
	walked_dir root;
	walk_fault f = walk_checked(real, walk_options{}, &root);
	if (f.what == walk_fault::failed) {
		errno = f.err;
		return -1;
	}
	if (f.what != walk_fault::none) {
		fprintf(stderr,
		        "The temporary directory cannot go under %s: %s %s,\n"
		        "so another user could replace what the installer unpacks and runs there.\n"
		        "Set TMPDIR to a directory that only you and root can change, and run the installer again.\n",
		        real, root.shown.c_str(), f.why);
		die();
	}
	return root.dir.release();
}

// The payload, checked once for the whole run, or the report that the
// image is damaged.
const payload_image &image_or_die()
{
	std::string damage;
	bool unread = false;
	const payload_image *img = own_image(&damage, &unread);
	if (unread) fputs(kInstallerCodeUnread, stderr);
	if (img) return *img;
	fprintf(stderr, "The installer is damaged: %s.\nPlease get a new copy of the installer.\n", damage.c_str());
	die();
}

// The admin's trusted keys against the installer's signature, before
// anything is written or run: the bad lines of the keys named, then the
// refusal, one line, when no trusted key vouches for the installer.
void trusted_or_die(const RunState &run)
{
	const TrustVerdict &v = own_trust();
	for (const std::string &note : v.notes) fprintf(stderr, "%s: %s\n", run.av[0], note.c_str());
	if (!v.refused) return;
	fprintf(stderr, "%s: %s\n", run.av[0], v.line.c_str());
	die();
}

// An upgrade over an installation that records the key its installer was
// signed with comes only from an installer signed with that key, or with
// one the admin trusts; before anything is unpacked.
void pinned_upgrade_or_die(const RunState &run)
{
	qn::Fd dir(open(run.existing.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
	qnrec::Record rec;
	std::string why;
	// A record that cannot be read pins nothing here; qn install -u, which
	// reads it again, refuses to replace a damaged one.
	if (!dir || qnrec::read_record(dir.get(), &rec, &why) != 0 || rec.signer.empty()) return;
	minisign::PublicKey pinned;
	if (minisign::read_public_key_line(rec.signer, &pinned)) return;
	std::string fault = pinned_upgrade_fault(pinned, run.existing);
	if (fault.empty()) return;
	fprintf(stderr, "%s: %s\n", run.av[0], fault.c_str());
	die();
}

// Enough room under the temporary directory for everything the unpack and
// the extraction write, in blocks and in inodes, or a message that says how
// much is needed where. Where its file system punches holes, the unpack
// gives back what it is done with (the stored copies always, the archive
// unless QN_SAVE_INSTALL keeps it whole), and the room asked for is what is
// held at once; else all of it.
void check_room_or_die(RunState &run)
{
	const char *dir = run.tmpdir.c_str();
	const bool holes = punches_holes(run.tmpfd.get());
	run.frees.stored = holes;
	run.frees.archive = holes && !run.keep;
	struct statvfs vs;
	if (fstatvfs(run.tmpfd.get(), &vs) != 0) return;  // no figure to compare with
	u64 block = vs.f_frsize ? vs.f_frsize : vs.f_bsize;
	const payload_image &img = image_or_die();
	unpack_room room = room_needed(*img.record, img.tool_stored, img.archive_stored, block, run.frees);
	u64 avail = (u64)(geteuid() == 0 ? vs.f_bfree : vs.f_bavail) * block;
	if (avail < room.bytes) {
		fprintf(stderr,
		        "Not enough room in %s: unpacking needs %llu KB, and only %llu KB are free.\n"
		        "Set TMPDIR to a directory on a file system with more room and run the installer again.\n",
		        dir, (unsigned long long)((room.bytes + 1023) / 1024), (unsigned long long)(avail / 1024));
		die();
	}
	// A file system without a fixed number of inodes reports none at all.
	if (vs.f_files != 0 && vs.f_favail < room.inodes) {
		fprintf(stderr,
		        "Not enough room in %s: unpacking makes %llu files and directories, and only %llu more can be made.\n"
		        "Set TMPDIR to a directory on a file system with more room and run the installer again.\n",
		        dir, (unsigned long long)room.inodes, (unsigned long long)vs.f_favail);
		die();
	}
}

// The file system that dest is made on: dest itself, or the nearest
// directory above it that exists (qn makes the missing ones). Its figures
// into *vs and its device into *dev; false when none can be read.
bool destination_file_system(const std::string &dest, struct statvfs *vs, dev_t *dev)
{
	std::string dir = dest;
	for (;;) {
		struct stat sb;
		if (stat(dir.c_str(), &sb) == 0) {
			*dev = sb.st_dev;
			return statvfs(dir.c_str(), vs) == 0;
		}
		if (errno != ENOENT || dir == "/" || dir.empty()) return false;
		std::string copy = dir;
		dir = dirname(copy.data());
	}
}

// Enough room in the destination's file system for the installed tree,
// checked before anything is unpacked, so that a destination that cannot
// hold it is named with the figures and nothing is written anywhere. On
// the file system of the temporary directory, a tree that qn moves into
// place takes no room of its own beyond what the unpack already asked for
// there, save the record; one that is copied (QN_SAVE_INSTALL keeps the
// unpacked tree) needs both.
void check_destination_room_or_die(const RunState &run)
{
	struct statvfs vs;
	dev_t dev;
	if (!destination_file_system(run.dest, &vs, &dev)) return;  // no figure to compare with; qn reports what fails
	const bool root = geteuid() == 0;
	const u64 block = vs.f_frsize ? vs.f_frsize : vs.f_bsize;
	const payload_image &img = image_or_die();
	struct stat tsb;
	const bool shared = fstat(run.tmpfd.get(), &tsb) == 0 && tsb.st_dev == dev;
	const tree_placement where = !shared ? tree_placement::elsewhere
	                             : run.keep ? tree_placement::copied_beside
	                                        : tree_placement::moved_beside;
	const unpack_room need = install_room_needed(*img.record, img.tool_stored, img.archive_stored, block, where, run.frees);
	const char *prog = run.av[0], *dest = run.dest.c_str();
	const char *beside = shared ? ", unpacking in TMPDIR on the same file system included" : "";
	const u64 avail = (u64)(root ? vs.f_bfree : vs.f_bavail) * block;
	if (avail < need.bytes) {
		fprintf(stderr,
		        "%s: not enough room in %s: installing needs %llu KB there%s, and only %llu KB are free; free some "
		        "space there or choose another directory.\n",
		        prog, dest, (unsigned long long)((need.bytes + 1023) / 1024), beside, (unsigned long long)(avail / 1024));
		die();
	}
	// A file system without a fixed number of inodes reports none at all;
	// root may use the inodes kept back from others, where any are.
	const u64 inodes = root ? vs.f_ffree : vs.f_favail;
	if (vs.f_files != 0 && inodes < need.inodes) {
		fprintf(stderr,
		        "%s: not enough room in %s: installing makes %llu files and directories there%s, and only %llu more "
		        "can be made; free some there or choose another directory.\n",
		        prog, dest, (unsigned long long)need.inodes, beside, (unsigned long long)inodes);
		die();
	}
}

// The extracted tree is ours to lose once the install command has run: the
// clean-up removes it. Saying so lets the product's install command move it
// into place instead of copying it; qn moves it only when it runs from the
// very tree named here, inside the private qnsetup<pid> directory of the
// installer that started it. With QN_SAVE_INSTALL the tree is kept, so it is
// not offered, and a value inherited from our caller is cleared.
void offer_tree(const RunState &run)
{
	// The key the installer is signed with, for the record qn writes (an
	// upgrade later comes only from an installer signed with it); none, and
	// a value inherited from our caller cleared, for an unsigned one.
	const TrustVerdict &v = own_trust();
	putenv_fmt("_QN_SIGNER=%s", v.has_signer ? minisign::public_key_line(v.signer).c_str() : "");
	if (getenv("QN_SAVE_INSTALL")) {
		putenv_fmt("_QN_DISPOSABLE_TREE=");
	} else {
		putenv_fmt("_QN_DISPOSABLE_TREE=%s/quillon", run.tmpdir.c_str());
	}
}

bool noexec(const char *dir)
{
	struct statvfs vs;
	return statvfs(dir, &vs) == 0 && (vs.f_flag & ST_NOEXEC);
}

}  // namespace

void chdir_or_die(const char *dir)
{
	if (chdir(dir) != 0) {
		my_perror("extractor", kChdir, dir);
		die();
	}
}

namespace {

constexpr const char kDigestMismatch[] = "its SHA-256 is not the one recorded";

// Ends lode and the unpack's threads before the report: nothing of a
// damaged payload goes on, and lode adds no message of its own.
[[noreturn]] void damaged_or_die(const char *out, const char *why)
{
	end_lode();
	progress_end();
	fprintf(stderr,
	        "The installer is damaged: %s does not unpack (%s).\n"
	        "Please get a new copy of the installer.\n",
	        out, why);
	die();
}


// NAME out of a blob of one or more gzip members: NAME.zz written in the
// background while the blob is inflated straight from the image into NAME
// (mode 0755). Bytes whose SHA-256 is not sha256 (when given) are damaged,
// and so are members that do not inflate; either is reported once both are
// known, before NAME may be used. Then NAME.zz goes; the result of that.
// NAME.zz for blob in the checked directory dirfd (dir: its name, for
// messages), written by its thread and known to the run while it lives; a
// file that cannot be made or written is reported and ends the run.
class StoredOrDie {
public:
	StoredOrDie(int dirfd, const char *dir, const char *name, const unsigned char *blob, u32 size, bool punch)
		: name_(formed("%s.zz", name, "")), shown_(formed("%s/%s", dir, name_.c_str())),
		  copy_(dirfd, name_.c_str(), blob, size, punch)
	{
		if (int err = copy_.create_error()) {
			errno = err;
			my_perror("extractor", kStoredCreate, shown_.c_str());
			die();
		}
		the_run.stored = &copy_;
	}
	~StoredOrDie()
	{
		copy_.stop();
		if (the_run.stored == &copy_) the_run.stored = nullptr;
	}
	StoredOrDie(const StoredOrDie &) = delete;
	StoredOrDie &operator=(const StoredOrDie &) = delete;

	// Waits for the writer: the bytes are on disk and the file is closed,
	// digest holds their SHA-256.
	void finish(unsigned char digest[32])
	{
		bool closing = false;
		if (int err = copy_.finish(digest, &closing)) {
			errno = err;
			my_perror("extractor", closing ? kStoredClose : kStoredWrite, shown_.c_str());
			die();
		}
	}

	// unlinkat's result; a failure is reported, and the run goes on.
	int remove()
	{
		if (copy_.remove() == 0) return 0;
		my_perror("extractor", kStoredRemove, shown_.c_str());
		return -1;
	}

private:
	static std::string formed(const char *fmt, const char *a, const char *b)
	{
		char buf[1024];
		form_or_die(buf, sizeof buf, fmt, a, b);
		return buf;
	}
	std::string name_, shown_;
	StoredCopy copy_;
};

// What inflate_blob found wrong with blob, inflated into out: a write that
// failed is reported at once; why the data does not inflate comes back.
const char *inflated_or_die(const inflate_fault &f, const char *out)
{
	if (f.write_error) {
		errno = f.write_error;
		my_perror("extractor", kOutputWrite, out);
		die();
	}
	return f.why;
}

int unpack_whole(const char *name, const unsigned char *blob, u32 size, int dirfd, const char *dir,
                 const unsigned char *sha256, u64 expected, ProgressLine *progress,
                 payload_codec codec = payload_codec::gzip, bool punch = false)
{
	// Every file is opened relative to dirfd, the directory that was
	// checked; the names with dir are for the messages only.
	char out[1024];
	form_or_die(out, sizeof out, "%s/%s", dir, name);
	StoredOrDie stored(dirfd, dir, name, blob, size, punch);
	qn::Fd fd(openat(dirfd, name, O_WRONLY | O_CREAT | O_TRUNC | O_EXCL | O_CLOEXEC, 0755));
	if (!fd) {
		my_perror("extractor", kOutputCreate, out);
		die();
	}
	const char *why = inflated_or_die(inflate_blob(fd.get(), blob, size, expected, progress, codec), out);
	unsigned char digest[32];
	stored.finish(digest);
	// A member that differs from what the packaging command stored (a gzip
	// header damaged too, which zlib's reader would pass through as plain
	// data) is never run.
	if (sha256 && memcmp(digest, sha256, sizeof digest) != 0) damaged_or_die(out, kDigestMismatch);
	if (why) damaged_or_die(out, why);
	if (close(fd.release()) != 0) {
		my_perror("extractor", kOutputClose, out);
		die();
	}
	return stored.remove();
}


}  // namespace

int unpack_blob(const char *name, const unsigned char *blob, u32 size, int dirfd, const char *dir)
{
	return unpack_whole(name, blob, size, dirfd, dir, nullptr, 0, nullptr);
}

int unpack_check(const payload_image &view)
{
	payload_image img = view;
	if (!payload_fault(&img).empty()) return 1;
	const struct payload_manifest &m = *img.record;
	auto same = [](const unsigned char *p, u64 n, const unsigned char *want) {
		sha256_ctx hash;
		sha256_init(&hash);
		sha256_update(&hash, p, (size_t)n);
		unsigned char got[32];
		sha256_final(&hash, got);
		return memcmp(got, want, sizeof got) == 0;
	};
	// The tool as unpack_tool_or_die takes it, inflated into nothing.
	qn::Fd null(open("/dev/null", O_WRONLY | O_CLOEXEC));
	if (!null || !same(img.tool, img.tool_stored, m.tool_sha256)) return 1;
	if (!inflate_blob(null.get(), img.tool, img.tool_stored, m.tool_size, nullptr, img.codec).ok()) return 1;
	// Each member as the workers take it, then the whole archive's digest.
	Decoders d;
	MemberPipeline::Buffer buf;
	u64 at = 0;
	for (u64 i = 0; i < m.archive_members; i++) {
		if (MemberPipeline::inflate_member(img.table[i], img.archive + at, &d, &buf, img.codec).kind !=
		    MemberPipeline::Fault::kNone)
			return 1;
		at += img.table[i].stored;
	}
	return same(img.archive, img.archive_stored, m.archive_sha256) ? 0 : 1;
}

namespace {

// The first line a command prints, chomped, or "" when it prints nothing or
// cannot be started.
std::string first_line(const char *cmd)
{
	FILE *f = safe_popen(cmd, "r");
	if (!f) return "";
	char buf[1024];
	buf[0] = 0;
	if (!fgets(buf, sizeof buf, f)) buf[0] = 0;
	safe_pclose(f);
	chomp(buf);
	return buf;
}

}  // namespace

char *find_existing_install(void)
{
	char *qn = which("qn");
	if (!qn) return nullptr;
	free(qn);
	std::string bin = first_line("qn bin");
	if (bin.empty()) return nullptr;
	std::string cmd = "qn pwd " + word(bin.c_str());
	std::string dir = first_line(cmd.c_str());
	if (dir.empty()) return nullptr;
	return strdup(dir.c_str());
}

void make_symlinks_or_die(void)
{
	links_made made = make_symlinks();
	if (made.tree_err) {
		errno = made.tree_err;
		my_perror("installer/links", kLinksTreeOpen, "quillon");
		die();
	}
	for (const skipped_link &s : made.skipped) {
		if (s.why)
			fprintf(stderr, "Skipping the link %s of quillon/symlinks: it would land outside the tree (%s).\n",
			        s.name.c_str(), s.why);
		else
			fprintf(stderr,
			        "Skipping the link %s of quillon/symlinks: its name ends in \"/\" or \"/.\", which names a "
			        "directory, not a link.\n",
			        s.name.c_str());
	}
}

namespace {

// The absolute name of the batch destination arg, or, before anything is
// unpacked, a message that names it and says why it cannot work.
std::string destination_or_die(const char *arg)
{
	const char *why = nullptr;
	std::string dest;
	if (!*arg) {
		why = "the name is empty";
	} else {
		errno = 0;
		dest = full_name(arg);
		struct stat sb;
		if (dest.empty()) {
			why = errno == ENAMETOOLONG ? "its full name is longer than 1023 bytes" : strerror(errno);
		} else if (stat(dest.c_str(), &sb) == 0 && !S_ISDIR(sb.st_mode)) {
			why = "it exists and is not a directory";
		}
	}
	// full_name resolves the links of the directory part, and a link of
	// another user's there could lead root's install into a directory only
	// root may enter: refused here, before anything is unpacked (qn walks
	// the name it is given the same way, and refuses what changes after).
	std::string link;
	if (!why) {
		walk_result r;
		qn::Fd reached(walk_to(arg, 0, &r));
		if (!reached && errno == EPERM && !r.link.empty()) {
			link = r.link + " is a symbolic link of another user's; name the directory it leads to, if that is the "
			                "one you mean";
			why = link.c_str();
		}
	}
	if (!why) return dest;
	size_t n = strlen(arg);
	fprintf(stderr, "Cannot install into %.*s%s: %s.\n", (int)(n > 100 ? 100 : n), arg, n > 100 ? "..." : "", why);
	die();
}

// The batch modes take one word and drop the rest; never without saying
// so, since an unquoted name with a blank installs into its first part.
void warn_ignored_words(const RunState &run)
{
	if (run.ac <= 2) return;
	std::string words;
	for (int i = 2; i < run.ac; i++) words += std::string(words.empty() ? "" : " ") + "'" + octal_escaped(run.av[i]) + "'";
	if (run.upgrade) {
		fprintf(stderr,
		        "%s: ignoring %s: -u takes no directory; it upgrades the installation that qn on the PATH "
		        "reports (%s).\n",
		        run.av[0], words.c_str(), octal_escaped(run.dest).c_str());
	} else {
		fprintf(stderr, "%s: ignoring %s: installing into %s alone; quote a directory name that holds blanks.\n",
		        run.av[0], words.c_str(), octal_escaped(run.dest).c_str());
	}
}

// The mode from the command line, with the installation on the PATH; the
// usage case and an upgrade without an installation stop here.
void choose_mode_or_die(RunState &run)
{
	char cwd[1024];
	if (!getcwd(cwd, sizeof cwd)) {
		my_perror("extractor", kGetcwd, "getcwd");
		die();
	}
	run.origdir = cwd;
	if (char *existing = find_existing_install()) {
		run.existing = existing;
		free(existing);
	}
	if (run.ac > 1 && run.av[1][0] == '-') {
		if (!strcmp(run.av[1], "-u") || !strcmp(run.av[1], "--upgrade")) {
			if (run.existing.empty()) {
				fputs(kInstallerNoUpgrade, stderr);
				die();
			}
			run.upgrade = true;
			run.dest = run.existing;
		} else if (!getenv("DISPLAY")) {
			fprintf(stderr, "usage: %s [-u || <directory>]\n", run.av[0]);
			fprintf(stderr, kInstallerUsage, kInstallerDefaultDest);
			die();
		}
	} else if (run.ac > 1) {
		run.dest = destination_or_die(run.av[1]);
		run.links = !getenv("QN_NOLINKS");
	}
	if (!run.dest.empty()) warn_ignored_words(run);
	// The install tool's command line: "qn", "installtool" and our arguments.
	if (run.dest.empty() && (size_t)run.ac + 1 > kMaxWords) {
		fprintf(stderr, "Too many arguments for %s: a command takes at most 98 words.\n", "qn");
		die();
	}
}

// What to do after the report that the temporary directory cannot be made
// (err: why), on a line of its own.
void tmpdir_hint(const RunState &run, int err)
{
	const char *prog = run.av[0];
	const bool set = getenv("TMPDIR") != nullptr;
	if (err == ENOENT) {
		if (set) {
			fprintf(stderr, "%s: TMPDIR names a directory that does not exist; set it to an existing one.\n", prog);
		} else {
			fprintf(stderr, "%s: /tmp does not exist; set TMPDIR to an existing directory.\n", prog);
		}
	} else if (err == ENOTDIR) {
		fprintf(stderr, "%s: %s names something that is not a directory; set TMPDIR to a directory.\n", prog,
		        set ? "TMPDIR" : "/tmp");
	} else {
		fprintf(stderr, "%s: no directory can be made there; set TMPDIR to a directory of your own.\n", prog);
	}
}

[[noreturn]] void tmpdir_fails_or_die(const RunState &run, int err)
{
	errno = err;
	my_perror("extractor", kMakeTmpdir, run.tmpdir.c_str());
	tmpdir_hint(run, err);
	die();
}

// The private temporary directory qnsetup<pid> under the checked temporary
// root, entered by its descriptor; the PATH of every command we run then
// starts with it and with its quillon/.
void make_private_tmpdir_or_die(RunState &run)
{
	const char *root = getenv("TMPDIR");
	if (!root) root = "/tmp";
	char name[64];
	form_or_die(name, sizeof name, "%s%u", "qnsetup", run.pid);
	run.tmpname = name;
	// The temporary root by its real name: the directories that the walk
	// below checks are the ones every later name of ours passes through (a
	// relative TMPDIR would also stop naming it once we are in it). A root
	// that cannot be resolved is named as it was given.
	char real[PATH_MAX];
	const bool resolved = realpath(*root ? root : "/", real) != nullptr;
	const int unresolved = errno;
	run.tmproot = resolved ? real : root;
	run.tmpdir = (run.tmproot == "/" ? "" : run.tmproot) + "/" + name;
	if (run.tmpdir.size() > 1023) {
		fprintf(stderr, "The path %.60s... is longer than %zu bytes; not provided for.\n", run.tmpdir.c_str(),
		        (size_t)1023);
		die();
	}
	const char *tmpdir = run.tmpdir.c_str();
	// From here on an interrupt, or an output closed under us, ends the run
	// with 128 + the signal's number, and with the temporary directory
	// removed once it is armed below.
	run.keep = getenv("QN_SAVE_INSTALL") != nullptr;
	snprintf(run.cleaning, sizeof run.cleaning, "Cleaning up temp files in %s ...\n", name);
	guard_interrupts();
	// Said before anything is made or refused there, so that every report
	// about the directory follows the line that names it.
	fprintf(stderr, "Please wait while we unpack in %s ...\n", tmpdir);
	if (!resolved) tmpdir_fails_or_die(run, unresolved);

	// tmpdir heads the PATH of every command we run: a ':' in it would
	// split it there, and the search would run programs from whichever
	// directories the pieces name.
	if (strchr(tmpdir, ':')) {
		fprintf(stderr,
		        "The temporary directory %s has a ':' in its name, which cannot stand in PATH.\n"
		        "Set TMPDIR to a directory without one and run the installer again.\n",
		        tmpdir);
		die();
	}
	int rootfd = open_tmproot_or_die(real);
	if (rootfd < 0) tmpdir_fails_or_die(run, errno);
	run.rootfd.reset(rootfd);

	// The interrupts wait while the directory is made and checked: from the
	// moment it exists until it is armed for removal, a signal would end the
	// run and leave it behind.
	sigset_t old;
	interrupt_hold(&old, SIGPIPE);
	bool fresh = mkdirat(run.rootfd.get(), name, 0700) == 0;
	if (!fresh && errno != EEXIST) tmpdir_fails_or_die(run, errno);
	// One that we have just made is ours to remove, whatever comes next; one
	// that was there only once it has passed the check below.
	if (fresh) run.armed = 1;
	// Something that is not a directory holds the name: refused like any
	// other temporary directory that is not ours.
	run.tmpfd.reset(open_private_or_die(run.rootfd.get(), name, tmpdir, fresh));
	run.armed = 1;
	interrupt_release(&old);
	stop_if_caught();
	// Into the very directory that was checked, not whatever the name
	// points at by now.
	if (fchdir(run.tmpfd.get()) != 0) {
		my_perror("extractor", kChdir, tmpdir);
		die();
	}

	const char *path = getenv("PATH");
	std::string oldpath = path ? path : "";
	putenv_fmt("_QN_ITOOL_OPATH=%s", oldpath.c_str());
	putenv_fmt("QN_OLDPATH=");
	if (path) {
		putenv_fmt("PATH=%s%c%s/quillon%c%s", tmpdir, ':', tmpdir, ':', oldpath.c_str());
	} else {
		putenv_fmt("PATH=%s%c%s/quillon", tmpdir, ':', tmpdir);
	}
}

// Before anything is written: an executable temporary directory with room
// for everything (the image's check has made sure that its members, as the
// member table lists them, make up its stored bytes).
void check_unpack_or_die(RunState &run)
{
	const char *tmpdir = run.tmpdir.c_str();
	// On a noexec file system the PATH search would pass over our lode.exe
	// and might find some other program of that name.
	if (noexec(tmpdir)) {
		fprintf(stderr, kInstallerNoExec, tmpdir);
		die();
	}
	check_room_or_die(run);
}

// lode.exe, written out of the image into the temporary directory and
// checked against the SHA-256 that the record holds for it, while the
// workers already unpack the archive's first members.
void unpack_tool_or_die(RunState &run, ProgressLine &progress)
{
	const payload_image &img = image_or_die();
	const struct payload_manifest &m = *img.record;
	unpack_whole("lode.exe", img.tool, img.tool_stored, run.tmpfd.get(), run.tmpdir.c_str(), m.tool_sha256, m.tool_size,
	             &progress, img.codec, run.frees.stored);
	stop_if_caught();
}

// Tells lode that the first n bytes of lodeball are complete (an 8-byte
// little-endian count on its side channel); a lode that stopped reading is
// told no more (its status tells why it stopped).
void feed(RunState &run, u64 complete)
{
	unsigned char buf[8];
	store_le64(buf, complete);
	const unsigned char *p = buf;
	size_t n = sizeof buf;
	while (run.feeding && n > 0) {
		ssize_t w = send(run.feed, p, n, MSG_NOSIGNAL);
		if (w < 0 && errno == EINTR) continue;
		if (w <= 0) {
			run.feeding = false;
			break;
		}
		p += w;
		n -= (size_t)w;
	}
}

// lode's process id while it runs, for end_lode.
void watch_lode(pid_t pid, void *arg)
{
	RunState *run = (RunState *)arg;
	std::lock_guard<std::mutex> hold(run->lode_lock);
	run->lode_pid = pid;
	if (pid > 0 && run->lode_killed) kill(pid, SIGKILL);
}

// Why the extracted tree has no quillon/qn that we can run, or null. Every
// later command finds qn by the PATH, which goes on past our directories:
// without a program of the tree's own there, the search would run whatever
// other qn it meets. Judged by the descriptor, no link followed.
const char *no_product_command(const RunState &run)
{
	qn::Fd tree(openat(run.tmpfd.get(), "quillon", O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
	if (!tree) return errno == ENOENT ? "there is no quillon directory" : "quillon is no directory";
	qn::Fd qn(openat(tree.get(), "qn", O_PATH | O_NOFOLLOW | O_CLOEXEC));
	struct stat sb;
	if (!qn) return errno == ENOENT ? "it is missing" : strerror(errno);
	if (fstat(qn.get(), &sb) != 0) return strerror(errno);
	if (S_ISLNK(sb.st_mode)) return "it is a symbolic link";
	if (!S_ISREG(sb.st_mode)) return "it is not a regular file";
	// We made it: its owner's bit is ours, unless we are root, who may run
	// a file that anyone may.
	mode_t x = geteuid() == 0 || sb.st_uid != geteuid() ? 0111 : S_IXUSR;
	if (!(sb.st_mode & x)) return "it is not executable";
	return nullptr;
}

// The tree lode made holds its own qn, or the run stops before anything
// else touches the tree.
void own_qn_or_die(const RunState &run)
{
	if (const char *why = no_product_command(run)) {
		fprintf(stderr,
		        "The installer is damaged: its product tree has no program quillon/qn to install with (%s).\n"
		        "Please get a new copy of the installer.\n",
		        why);
		die();
	}
}

// What lode's wait status st says once it has ended: a tree that holds its
// own qn goes on; anything else is reported and ends the run.
void lode_done_or_die(const RunState &run, int st)
{
	if (st == 0) {
		own_qn_or_die(run);
		return;
	}
	// A tool that could not be executed (a damaged one; its child has said
	// why), or one on a noexec mount, which is not found at all.
	bool cannot_exec =
	    (st != -1 && WIFEXITED(st) && WEXITSTATUS(st) == SPAWN_EXEC_FAILED) || access("lode.exe", X_OK) != 0;
	if (cannot_exec) {
		fprintf(stderr, kInstallerNoExec, run.tmpdir.c_str());
	} else if (st == -1) {
		my_perror("extractor", kLode, "lode");  // errno says why it did not start
	} else {
		fprintf(stderr, "extractor:%d: lode: %s\n", kLode, wait_status_text(st).c_str());
	}
	die();
}

// Our environment for lode, with the side channel named, and lodeball
// its scratch input when it is ours to give back as lode goes.
std::vector<std::string> lode_environment(int side, bool scratch)
{
	std::vector<std::string> env;
	for (char **e = environ; *e; e++)
		if (strncmp(*e, "LODE_INPUT_GROWS=", 17) != 0 && strncmp(*e, "LODE_INPUT_SCRATCH=", 19) != 0)
			env.push_back(*e);
	env.push_back("LODE_INPUT_GROWS=" + std::to_string(side));
	if (scratch) env.push_back("LODE_INPUT_SCRATCH=1");
	return env;
}

// The members, in order, as the workers finish them: each end told to lode
// and shown on the progress line; a damaged one, or one that could not be
// written into out (lodeball), ends the run.
void feed_members_or_die(RunState &run, ProgressLine &progress, MemberPipeline &members, const payload_image &img,
                         const char *out)
{
	const struct payload_member *rows = img.table;
	u64 complete = 0;
	for (u64 i = 0; i < img.record->archive_members; i++) {
		MemberPipeline::Fault fault;
		while (!members.ready(i, &fault, 50) && fault.kind == MemberPipeline::Fault::kNone) stop_if_caught();
		switch (fault.kind) {
		case MemberPipeline::Fault::kNone: break;
		case MemberPipeline::Fault::kDigest: damaged_or_die(out, kDigestMismatch);
		case MemberPipeline::Fault::kData: damaged_or_die(out, "bad data");
		case MemberPipeline::Fault::kWrite:
			end_lode();
			errno = fault.error;
			my_perror("extractor", kOutputWrite, out);
			die();
		}
		complete += rows[i].size;
		feed(run, complete);
		progress.add(rows[i].size);
		stop_if_caught();
	}
}

// The product tree: "lode.exe -iqm < lodeball" in the temporary directory,
// started the moment lode.exe is whole, while the workers still check and
// inflate the archive's members into lodeball, each at its place. lode
// reads the file as it grows (its workers read their data straight from
// it) and reads no byte that it was not told is complete: on a side
// channel (LODE_INPUT_GROWS) it learns, in order, the end of each member
// that was checked and written, and the channel's end says that the file
// is whole. So the unpack and the extraction overlap. A damaged member,
// wherever it is, stops lode and the run before anything of the product
// runs; lode never sees its bytes. The tree made must hold its own qn.
void extract_tree_or_die(RunState &run, ProgressLine &progress, MemberPipeline &members)
{
	const payload_image &img = image_or_die();
	const struct payload_manifest &m = *img.record;
	const char *tmpdir = run.tmpdir.c_str();
	char out[1024];
	form_or_die(out, sizeof out, "%s/%s", tmpdir, "lodeball");
	StoredOrDie stored(run.tmpfd.get(), tmpdir, "lodeball", img.archive, img.archive_stored, run.frees.stored);
	qn::Fd ball(openat(run.tmpfd.get(), "lodeball", O_WRONLY | O_CREAT | O_TRUNC | O_EXCL | O_CLOEXEC, 0755));
	if (!ball) {
		my_perror("extractor", kOutputCreate, out);
		die();
	}
	// lode punches out what it is done with through its input, which must
	// be open for writing for that.
	qn::Fd input(openat(run.tmpfd.get(), "lodeball", (run.frees.archive ? O_RDWR : O_RDONLY) | O_CLOEXEC));
	if (!input) {
		my_perror("extractor", kOutputCreate, out);
		die();
	}
	members.set_output(ball.get());

	// The side channel: a socket, so that a tool that stopped reading
	// raises no SIGPIPE. lode keeps its end under its number.
	int sv[2];
	if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
		my_perror("extractor", kFeed, "socketpair");
		die();
	}
	qn::Fd to_lode(sv[0]), side(sv[1]);
	std::vector<std::string> env_text = lode_environment(side.get(), run.frees.archive);
	std::vector<char *> env;
	for (auto &e : env_text) env.push_back(e.data());
	env.push_back(nullptr);
	int st = -1;
	run.feed = to_lode.get();
	run.feeding = true;
	// lode inherits this thread's signal mask, with the interrupts let in.
	bool started = start_thread(
		&run.lode,
		[&run, &st, &input, &side, &env]() {
			run_options opt;
			opt.in = input.get();
			opt.keep = side.get();
			opt.env = env.data();
			opt.watch = watch_lode;
			opt.watch_arg = &run;
			st = run_command_or_die({"lode.exe", "-iqm"}, opt);
			input.reset();
			side.reset();
		},
		false);
	if (!started) {
		my_perror("extractor", kFeed, "thread");
		die();
	}
	feed_members_or_die(run, progress, members, img, out);
	shutdown(to_lode.get(), SHUT_WR);  // lodeball is whole: lode finishes while we check the rest
	members.stop();
	if (close(ball.release()) != 0) {
		my_perror("extractor", kOutputClose, out);
		die();
	}
	// Each member was checked on its own; the digest of the whole stored
	// archive is the record's too.
	unsigned char digest[32];
	stored.finish(digest);
	if (memcmp(digest, m.archive_sha256, sizeof digest) != 0) damaged_or_die(out, kDigestMismatch);
	stored.remove();
	if (run.lode.joinable()) run.lode.join();
	run.feed = -1;
	progress.finish();
	stop_if_caught();
	lode_done_or_die(run, st);
}

// The configuration of the installation on the PATH, carried into the
// tree as quillon/config with the read and write bits it had (never made
// writable for everyone).
// SECURITY: the installation may be open to other users, who could put in
// place of its config a link to a file they may not read, or a FIFO that
// would hold the install up. So only a regular file is carried, judged by
// what was opened: the installation directory and then "config" beneath
// it are opened without following a link, without waiting (O_NONBLOCK),
// and the bytes are read from that descriptor. Anything else is left where
// it is, with one line that says so.
void carry_config(const RunState &run)
{
	if (run.existing.empty()) return;
	char cfg[1024];
	concat_path(cfg, run.existing.c_str(), "config");
	auto leave = [&](const char *why) { fprintf(stderr, "%s: not carrying %s over: %s.\n", run.av[0], cfg, why); };
	auto reason = [](int err) { return err == ELOOP ? "it is reached through a symbolic link" : strerror(err); };
	qn::Fd inst(open(run.existing.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
	if (!inst) {
		if (errno != ENOENT) leave(reason(errno));
		return;
	}
	qn::Fd in(openat(inst.get(), "config", O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
	if (!in) {
		if (errno != ENOENT) leave(errno == ELOOP ? "it is a symbolic link" : strerror(errno));
		return;
	}
	struct stat sb;
	if (fstat(in.get(), &sb) != 0) return leave(strerror(errno));
	if (!S_ISREG(sb.st_mode)) return leave("it is not a regular file");
	// Written under a name of its own and renamed over the tree's config,
	// so that a copy cut short leaves the tree's own one in place.
	constexpr const char kCarry[] = ".config.carried";
	qn::Fd tree(openat(run.tmpfd.get(), "quillon", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
	qn::Fd out(tree ? openat(tree.get(), kCarry, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600) : -1);
	if (!out) return leave(strerror(errno));
	char buf[8192];
	int err = 0;
	for (;;) {
		ssize_t n = read_all(in.get(), buf, sizeof buf);
		if (n < 0 || write_all(out.get(), buf, (size_t)n) != 0) {
			err = errno;
			break;
		}
		if ((size_t)n < sizeof buf) break;  // its end
	}
	if (!err && fchmod(out.get(), sb.st_mode & 0666) != 0) err = errno;
	if (!err && close(out.release()) != 0) err = errno;
	if (!err && renameat(tree.get(), kCarry, tree.get(), "config") != 0) err = errno;
	if (!err) return;
	unlinkat(tree.get(), kCarry, 0);
	leave(strerror(err));
}

// The listed links, the configuration of the installation on the PATH and
// quillon/gnu/tmp.
void prepare_tree_or_die(RunState &run)
{
	make_symlinks_or_die();
	carry_config(run);
	smartMkdir("quillon/gnu/tmp", 0777);
}

// The times that the product tree had when the installer was made: the
// payload's times table, which the image's check has read already.
std::vector<tree_time> times_table_or_die()
{
	std::string bytes;
	std::vector<tree_time> table;
	if (!payload_times(&bytes) || (!bytes.empty() && decode_times((const unsigned char *)bytes.data(), bytes.size(), &table))) {
		fputs("The installer is damaged: its times table is not the one recorded.\n"
		      "Please get a new copy of the installer.\n",
		      stderr);
		die();
	}
	return table;
}

// The table's times given to the extracted tree, or only to its
// directories: once the links, the carried configuration and gnu/tmp are
// made in them, the directories get theirs again, while a file that was
// written meanwhile (the carried config) keeps the time it was written at.
void apply_times_or_die(RunState &run, const std::vector<tree_time> &table, bool directories)
{
	std::vector<tree_time> dirs;
	if (directories) std::copy_if(table.begin(), table.end(), std::back_inserter(dirs), [](auto &t) { return t.dir; });
	qn::Fd top(openat(run.tmpfd.get(), "quillon", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
	times_applied counts;
	if (!top || apply_times(top.get(), directories ? dirs : table, &counts) != 0) {
		std::string where = run.tmpdir + "/quillon" + (counts.failed.empty() ? "" : "/" + counts.failed);
		my_perror("extractor", kTimes, where.c_str());
		die();
	}
}

// The install proper, from the user's directory: "qn install" into the
// destination (with the version and directory reports after a success), or
// the install tool with our arguments. Returns its wait status.
int run_install_or_die(RunState &run)
{
	chdir_or_die(run.origdir.c_str());
	stop_if_caught();
	offer_tree(run);
	if (run.dest.empty()) {
		std::vector<std::string> tool = {"qn", "installtool"};
		for (int i = 1; i < run.ac; i++) tool.push_back(run.av[i]);
		int st = run_command_or_die(tool);
		stop_if_caught();
		return st;
	}
	putenv_fmt("%s", "QN_NO_GUI_PROMPT=1");
	fprintf(stderr, "Installing Quillon in %s\n", run.dest.c_str());
	std::vector<std::string> install = {"qn", "install"};
	if (run.links) install.push_back("-S");
	if (run.upgrade) install.push_back("-u");
	install.push_back(run.dest);
	int st = run_command_or_die(install);
	stop_if_caught();
	if (st != 0) return st;
	std::string qn = run.dest + "/qn";
	fputs("\nInstalled version information:\n\n", stderr);
	run_command_or_die({qn, "version"});
	stop_if_caught();
	fputs("\nInstallation directory: ", stderr);
	run_command_or_die({qn, "bin"});
	stop_if_caught();
	fputs("\n", stderr);
	return st;
}

// A cut download is reported before anything touches the payload.
void check_image_whole_or_die()
{
	u64 have = 0, need = 0;
	if (own_file_whole(&have, &need)) return;
	fprintf(stderr, "The installer is incomplete: it has %llu of its %llu bytes. Download it again.\n",
	        (unsigned long long)have, (unsigned long long)need);
	die();
}

}  // namespace

int installer_main(int ac, char **av)
{
	RunState &run = the_run;  // reached by the exit hook, which runs after we return
	run.ac = ac;
	run.av = av;
	run.pid = (unsigned)getpid();
	setbuf(stderr, nullptr);
	setbuf(stdout, nullptr);

	check_image_whole_or_die();
	if (ac > 1 && is_inspect_option(av[1])) return inspect_main(ac, av);
	// Before anything runs: the one check of the whole image, code included.
	const payload_image &img = image_or_die();
	trusted_or_die(run);
	choose_mode_or_die(run);
	if (run.upgrade) pinned_upgrade_or_die(run);
	make_private_tmpdir_or_die(run);
	const struct payload_manifest &m = *img.record;
	check_unpack_or_die(run);
	if (!run.dest.empty()) check_destination_room_or_die(run);
	MemberPipeline members(img.archive, img.table, m.archive_members, unpack_threads(), img.codec);
	if (members.start_error()) {
		errno = members.start_error();
		my_perror("extractor", kFeed, "thread");
		die();
	}
	// Until it is gone, every stop of the run ends it first.
	run.members = &members;
	struct Forget {
		RunState &run;
		~Forget() { run.members = nullptr; }
	} forget{run};
	// The library's line, not erasing behind itself (a shorter drawing is
	// padded with blanks); drawn from here on, once no refusal of the
	// temporary directory can come between it and its end.
	ProgressLine progress("", false);
	progress.start("Unpacking", m.tool_size + m.archive_size);  // both bounded by the check
	unpack_tool_or_die(run, progress);
	extract_tree_or_die(run, progress, members);
	const std::vector<tree_time> times = times_table_or_die();
	apply_times_or_die(run, times, false);
	prepare_tree_or_die(run);
	apply_times_or_die(run, times, true);
	int st = run_install_or_die(run);
	remove_tmpdir(run);
	return exit_status(st);
}
