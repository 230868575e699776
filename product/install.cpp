// install: the tree this qn runs from becomes an installation in DIR.
//
// The tree is copied (permission bits, symbolic links, the "config" file and
// everything else) into a fresh hidden directory beside DIR, the record is
// written into it, and only then is it renamed into place, so an install
// that fails or is interrupted leaves nothing half-copied under DIR and
// removes its temporary copy; a file system without room for the copy is
// named with the figures before anything is copied. DIR may be missing (its
// parents are created) or an empty directory. A DIR that already holds an
// installation is replaced only with -u, and what the admin added to it
// (what its record does not list) is carried into the new one
// (upgrade.cpp); a DIR that holds anything else is never touched, -u or
// not. -S then makes the link "qn" in the link directory (links.cpp).
//
// The one exception to the copy: the installer's own extracted tree, which
// the installer names in _QN_DISPOSABLE_TREE and removes right after the
// install command, is moved into the hidden directory instead of copied
// (see may_move for what must hold). A tree run from anywhere else, an
// installation above all, is always copied and never changed.
#include "qn_internal.h"

#include "fileutils.h"
#include "minisign.h"
#include "utils.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace qncmd {
namespace {

// The hidden directory of the install under way, which the library's
// interrupt guard removes should SIGINT, SIGTERM or SIGHUP end qn before the
// install is committed (remove_tree_at is async-signal-safe). The guard's
// handler takes no argument and may run at any moment, so this mark is the
// one state of an install outside its InstallRun. Written before
// g_scratch_set says it may be read.
int g_scratch_parent = -1;
char g_scratch_name[NAME_MAX + 1];
volatile sig_atomic_t g_scratch_set = 0;

void remove_scratch(void)
{
	if (g_scratch_set) remove_tree_at(g_scratch_parent, g_scratch_name);
}

// Marks tmp (in the directory open as parent) as what an interrupt removes.
// A name that does not fit is not marked: an interrupt then leaves it behind.
void mark_scratch(int parent, const std::string &tmp)
{
	const char *name = tmp.c_str() + tmp.rfind('/') + 1;
	if (strlen(name) >= sizeof g_scratch_name) return;
	g_scratch_parent = fcntl(parent, F_DUPFD_CLOEXEC, 3);
	if (g_scratch_parent < 0) return;
	strcpy(g_scratch_name, name);
	g_scratch_set = 1;
}

std::string name_in_parent(const std::string &path) { return path.substr(path.rfind('/') + 1); }

// The tree src into the existing, empty hidden directory run.tmp, reached
// through the destination's directory, by the library's descriptor-based
// copy; a fault names the name it concerns.
Fault copy_tree(const InstallRun &run)
{
	tree_copy_fault fault;
	const std::string name = name_in_parent(run.tmp);
	if (copy_tree_at(AT_FDCWD, run.src.c_str(), run.parentfd.get(), name.c_str(), &fault) == 0) return {};
	// The copy names what it met by the name it was given.
	if (fault.path.compare(0, name.size(), name) == 0) fault.path = run.parent + "/" + fault.path;
	if (fault.not_copyable) return Fault::say(fault.path + ": not a regular file, directory or symbolic link");
	return Fault::system(fault.path);
}

// tmpl (a name ending in XXXXXX) with the Xs replaced by random letters.
bool random_name(const std::string &tmpl, std::string *name)
{
	static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
	unsigned char noise[6];
	if (getrandom(noise, sizeof noise, 0) != (ssize_t)sizeof noise) return false;
	*name = tmpl.substr(0, tmpl.size() - sizeof noise);
	for (unsigned char n : noise) *name += kChars[n % (sizeof kChars - 1)];
	return true;
}

// A fresh directory (0700) made from tmpl in the directory open as parent,
// as mkdtemp makes one but relative to the descriptor; its name (tmpl's
// directory kept) into *made. False with errno.
bool make_dir_at(int parent, const std::string &tmpl, std::string *made)
{
	for (int attempt = 0; attempt < 100; attempt++) {
		std::string name;
		if (!random_name(tmpl, &name)) return false;
		if (mkdirat(parent, name_in_parent(name).c_str(), 0700) == 0) {
			*made = name;
			return true;
		}
		if (errno != EEXIST) return false;
	}
	return false;
}

bool is_empty_dir(int dirfd)
{
	std::vector<std::string> names;
	return list_dir_sorted(dirfd, &names) == 0 && names.empty();
}

// Removes a temporary tree of ours (a partial copy, or the installation
// just replaced), tmp, in the directory open as parent, through fd, the
// descriptor it was opened as (or -1: opened here). The replaced
// installation may be writable by others, who could put a link in place of
// one of its directories, or another tree in place of the whole, while it
// is removed: the removal goes by descriptors, level by level, never
// follows a link, and takes the name away only while it still names the
// tree that was emptied.
void remove_our_tree(int parent, const std::string &tmp, int fd, Reports &rep)
{
	const char *name = tmp.c_str() + tmp.rfind('/') + 1;
	qn::Fd own;
	if (fd < 0) {
		own.reset(openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
		if (!own && errno == ENOENT) return;
		fd = own.get();
	}
	struct stat mine, named;
	if (fd >= 0 && remove_tree_contents(fd) == 0 && fstat(fd, &mine) == 0) {
		if (fstatat(parent, name, &named, AT_SYMLINK_NOFOLLOW) != 0 || named.st_dev != mine.st_dev ||
		    named.st_ino != mine.st_ino) {
			rep.warn(Fault::say(tmp + " no longer names the tree qn emptied; left as it is"));
			return;
		}
		if (unlinkat(parent, name, AT_REMOVEDIR) == 0) return;
	}
	rep.warn(Fault::say("could not remove " + tmp + ": " + strerror(errno) + "; remove it by hand"));
}

// The installer that started us names, in _QN_DISPOSABLE_TREE, the tree it
// extracted and removes right after this command. That tree may be moved
// into place instead of copied, which saves the copy and the removal. A
// move out of a real installation would destroy it, so every one of these
// must hold, or the tree is copied as always:
//   - the variable names exactly the tree this qn runs from;
//   - that tree holds no installation record: an installation is never
//     moved away, whatever names it;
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
	struct stat sb;
	if (lstat((src + "/" + qnrec::kRecordName).c_str(), &sb) == 0 || errno != ENOENT) return false;
	std::string parent = directory_of(src);
	if (basenm(parent.data()) != "qnsetup" + std::to_string(getppid())) return false;
	if (lstat(src.c_str(), &sb) != 0 || !S_ISDIR(sb.st_mode) || sb.st_uid != geteuid()) return false;
	return lstat(parent.c_str(), &sb) == 0 && S_ISDIR(sb.st_mode) && sb.st_uid == geteuid() &&
	       (sb.st_mode & 077) == 0;
}

// Moves the tree src to a fresh name made from tmpl (its XXXXXX replaced),
// beside the destination in parent, and marks it as what an interrupt
// removes, into *tmp. It is never moved over anything: an empty directory
// made to reserve the name would be freed by the move, and on a file system
// mounted with discard that waits for the disk. False when it cannot be
// moved so (another file system, no RENAME_NOREPLACE): then it is copied.
bool move_aside(const std::string &src, int parent, const std::string &tmpl, std::string *tmp)
{
	for (int attempt = 0; attempt < 100; attempt++) {
		std::string name;
		if (!random_name(tmpl, &name)) return false;
		// The move and its mark, as far as a signal can tell, together.
		qn::HeldInterrupts hold;
		if (renameat2(AT_FDCWD, src.c_str(), parent, name_in_parent(name).c_str(), RENAME_NOREPLACE) == 0) {
			mark_scratch(parent, name);
			*tmp = name;
			return true;
		}
		if (errno != EEXIST) return false;
	}
	return false;
}

// What copying a tree takes on a file system of block-byte blocks: each
// file in whole blocks, a block for each directory, an inode for each
// entry; and the record qn writes, about 100 bytes a line besides its name.
struct TreeRoom {
	uint64_t block, bytes = 0, inodes = 0, record = 4096;
};

uint64_t whole_blocks(uint64_t n, uint64_t block) { return (n + block - 1) / block * block; }

int measure_entry(const char *path, struct stat *sb, void *data)
{
	TreeRoom &t = *static_cast<TreeRoom *>(data);
	struct stat own;
	// The walk leaves the status of some entries untaken.
	if (sb->st_mode == 0 && lstat(path, &own) == 0) sb = &own;
	t.inodes++;
	t.record += 100 + strlen(path);
	if (S_ISREG(sb->st_mode)) t.bytes += whole_blocks((uint64_t)sb->st_size, t.block);
	if (S_ISDIR(sb->st_mode)) t.bytes += t.block;
	return 0;
}

// Whether the destination's file system, where the hidden directory is
// made, has room for a copy of the tree, in blocks and in inodes: checked
// before anything is copied, so that a destination too full is named with
// the figures rather than by a copy that stops half-way. Root is given the
// blocks and inodes kept back for it.
Fault room_fault(const InstallRun &run, const struct statvfs &vs)
{
	TreeRoom t;
	t.block = vs.f_frsize ? vs.f_frsize : vs.f_bsize;
	if (t.block == 0) t.block = 1;
	// A tree that cannot be walked is reported by the copy.
	if (walkdir(run.src.c_str(), measure_entry, &t) != 0) return {};
	const uint64_t bytes = t.bytes + whole_blocks(t.record, t.block), inodes = t.inodes + 1;
	const bool root = geteuid() == 0;
	const uint64_t avail = (uint64_t)(root ? vs.f_bfree : vs.f_bavail) * t.block;
	const uint64_t left = root ? vs.f_ffree : vs.f_favail;
	if (avail < bytes)
		return Fault::say("not enough room in " + run.dest + ": installing needs " + std::to_string((bytes + 1023) / 1024) +
		                  " KB there, and only " + std::to_string(avail / 1024) +
		                  " KB are free; free some space there or choose another directory");
	// A file system without a fixed number of inodes reports none at all.
	if (vs.f_files != 0 && left < inodes)
		return Fault::say("not enough room in " + run.dest + ": installing makes " + std::to_string(inodes) +
		                  " files and directories there, and only " + std::to_string(left) +
		                  " more can be made; free some there or choose another directory");
	return {};
}

// The same before the missing directories on the way to the destination
// are made, on the file system of the nearest one that exists, unless the
// tree is to be moved there (see stage_install): a destination too full
// leaves none of them behind.
Fault room_fault_before_parents(const InstallRun &run)
{
	std::string dir = run.dest;
	struct stat sb;
	while (stat(dir.c_str(), &sb) != 0) {
		if (errno != ENOENT || dir == "/") return {};
		dir = directory_of(dir);
	}
	struct statvfs vs;
	if ((sb.st_dev == run.src_st.st_dev && may_move(run.src)) || statvfs(dir.c_str(), &vs) != 0) return {};
	return room_fault(run, vs);
}

// The hidden directory made from tmpl and marked, into run.tmp.
Fault make_hidden_dir(InstallRun &run, const std::string &tmpl)
{
	// The hidden directory and its mark come into being together, as far
	// as a signal can tell: none can leave it unmarked.
	qn::HeldInterrupts hold;
	std::string made;
	if (!make_dir_at(run.parentfd.get(), tmpl, &made)) {
		// The hidden name is ours: the admin knows the destination and
		// the directory it goes into.
		const int err = errno;
		if (err != EACCES && err != EPERM && err != EROFS) return Fault::system(tmpl);
		return Fault::say("cannot install into " + run.dest + ": " + run.parent + " cannot be written (" +
		                  strerror(err) + "); choose a directory you may write in, or install as a user who may");
	}
	mark_scratch(run.parentfd.get(), made);
	run.tmp = made;
	return {};
}

// The key that signed the installer this tree comes from, which the
// installer names in _QN_SIGNER: "" for none (an unsigned installer, or a
// tree installed by hand), and nothing but a whole public key line counts.
std::string signer_of_this_tree()
{
	const char *line = getenv("_QN_SIGNER");
	minisign::PublicKey key;
	if (!line || !*line || minisign::read_public_key_line(line, &key)) return "";
	return minisign::public_key_line(key);
}

// SECURITY: an installation whose record names the key its installer was
// signed with is replaced only by a tree from an installer signed with
// that key, or with one the admin lists in his trusted keys (a change of
// the publisher's key). The installer checked its signature before it
// unpacked anything; this is the same rule where qn install -u is run by
// other means.
Fault pinned_fault(const InstallRun &run)
{
	minisign::PublicKey pinned, now;
	if (run.old.signer.empty() || minisign::read_public_key_line(run.old.signer, &pinned)) return {};
	const std::string line = signer_of_this_tree();
	const bool is_signed = !line.empty() && !minisign::read_public_key_line(line, &now);
	if (is_signed && now == pinned) return {};
	minisign::TrustSource source = minisign::trust_source();
	minisign::TrustedKeys trusted;
	if (is_signed && source.given && minisign::load_trusted_keys(source, &trusted).empty() && trusted.holds(now))
		return {};
	const std::string p = minisign::key_id_text(pinned.id);
	if (!is_signed)
		return Fault::say(run.dest + " was installed from an installer signed by key " + p +
		                  ", and this tree comes from no signed installer; refusing the upgrade (use an installer "
		                  "signed by key " + p + ")");
	const std::string k = minisign::key_id_text(now.id);
	return Fault::say(run.dest + " was installed from an installer signed by key " + p + ", and this tree comes from one "
	                  "signed by key " + k + "; refusing the upgrade. If the publisher has changed keys and you trust "
	                  "key " + k + ", add its public key to QN_TRUSTED_KEYS (or " + minisign::kSystemTrustedKeys +
	                  ") and run the upgrade again");
}

// The record of the new tree, with the links made for it: those of the
// installation it replaces that still point at dest's qn, and the one about
// to be made.
Fault write_new_record(const InstallRun &run)
{
	qnrec::Record rec;
	rec.product = kProduct;
	rec.version = kProductVersion;
	rec.signer = signer_of_this_tree();
	std::string failed;
	if (qnrec::scan_tree(run.tmpfd.get(), &rec.entries, &failed) != 0) return Fault::system(run.tmp + "/" + failed);
	for (const std::string &l : run.old.made_links)
		if (l != run.link && links_to_qn_in(l, run.dest)) rec.made_links.push_back(l);
	if (!run.link.empty()) rec.made_links.push_back(run.link);
	if (qnrec::write_record(run.tmpfd.get(), rec) != 0) return Fault::system(run.tmp + "/" + qnrec::kRecordName);
	return {};
}

// What stands at the destination: nothing, an empty directory, or an
// installation that -u replaces (opened once into run.destfd, not following
// a link put in its place, and read and changed through it from here on).
// Only a directory that holds a record is an installation to replace: a
// directory with a qn in it and no record (a build directory) is not.
Fault look_at_destination(InstallRun &run)
{
	const std::string &dest = run.dest;
	const int pfd = run.parentfd.get();
	struct stat sb;
	if (fstatat(pfd, run.dest_name.c_str(), &sb, AT_SYMLINK_NOFOLLOW) != 0) return {};
	if (!S_ISDIR(sb.st_mode)) return Fault::say(dest + " exists and is not a directory");
	if (!(run.destfd = qn::Fd(openat(pfd, run.dest_name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC))))
		return Fault::system(dest);
	std::string why;
	switch (installation_in(run.destfd.get(), &run.old, &why)) {
	case Installed::kYes:
		if (!run.upgrade)
			return Fault::say(dest + " already holds an installation of Quillon; use -u to replace it, or remove it first")
			    .then("qn install -u " + dest + " replaces it; the installer's -u takes no directory and upgrades the "
			          "installation whose qn is first on the PATH");
		run.replace = true;
		return pinned_fault(run);
	case Installed::kDamaged:
		return Fault::say(dest + ": the installation record is damaged (" + why + "); not touching it");
	case Installed::kNo: break;
	}
	if (!is_empty_dir(run.destfd.get()))
		return Fault::say(dest + " is not empty and holds no installation of Quillon; not touching it");
	return {};
}

// The directory that holds the destination, reached by walk_to into
// run.parentfd (directories on the way made with kWalkMakeParents), and the
// destination's real name and its name there. A link to a directory stands
// for that directory: the link stays.
// SECURITY: the destination often lies in a directory others may write in
// (a shared tree, a 1777 directory): a link of theirs on the way, the last
// component included, is refused rather than followed, and everything from
// here on is done relative to the descriptors reached, never by the name.
// A fault leaves the walk's errno in *err.
Fault reach_destination(InstallRun &run, const char *dirarg, int flags, int *err)
{
	walk_result r;
	run.parentfd.reset(walk_to(dirarg, flags, &r));
	*err = errno;
	if (!run.parentfd) return walk_fault(dirarg, r);
	run.dest = r.name;
	run.dest_name = r.last;
	run.parent = r.last.empty() ? "/" : directory_of(r.name);
	return {};
}

}  // namespace

Fault prepare_install(InstallRun &run, const char *dirarg, const char *argv0)
{
	Fault fault;
	run.src = self_dir(argv0, &fault);
	if (run.src.empty()) return fault;
	run.dest = full_name(dirarg);
	if (run.dest.empty()) return Fault::system(dirarg);
	if (lstat(run.src.c_str(), &run.src_st) != 0) return Fault::system(run.src);

	// Directories on the way that are missing are made only once the
	// destination is known to be one to install into.
	int err;
	Fault reached = reach_destination(run, dirarg, 0, &err);
	const bool parents_missing = reached && err == ENOENT;
	if (reached && !parents_missing) return reached;
	if (run.dest == "/") return Fault::say("refusing to install into /");
	std::string real_src = resolve_existing_part(run.src), real_dest = resolve_existing_part(run.dest);
	if (real_dest == real_src || real_dest.compare(0, real_src.size() + 1, real_src + "/") == 0)
		return Fault::say("cannot install into " + run.dest + ": it is inside the tree being installed (" + run.src +
		                  ")");
	if (parents_missing) {
		// A tree to be copied is measured again once the parents are made.
		if (Fault f = room_fault_before_parents(run)) return f;
		if (Fault f = reach_destination(run, dirarg, kWalkMakeParents, &err)) return f;
	}
	return look_at_destination(run);
}

Fault stage_install(InstallRun &run, Reports &rep)
{
	interrupt_guard(remove_scratch);
	std::string tmpl = run.parent + "/." + run.dest_name + ".qn-install.XXXXXX";
	// The installer's own disposable tree is moved in one step to a hidden
	// name; anything else is copied into a hidden directory made for it. On
	// another file system the move fails and the tree is copied too.
	bool moved = may_move(run.src) && move_aside(run.src, run.parentfd.get(), tmpl, &run.tmp);
	if (!moved) {
		struct statvfs vs;
		if (fstatvfs(run.parentfd.get(), &vs) == 0)
			if (Fault f = room_fault(run, vs)) return f;
		if (Fault f = make_hidden_dir(run, tmpl)) return f;
		if (Fault f = copy_tree(run)) return f;
	}
	if (!(run.tmpfd = qn::Fd(openat(run.parentfd.get(), name_in_parent(run.tmp).c_str(),
	                                O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC))))
		return Fault::system(run.tmp);

	// What the admin added to the installation replaced is carried into the
	// new one; a name that both have stops the upgrade here, unchanged.
	if (run.replace)
		if (Fault f = plan_upgrade(run, rep)) return f;
	if (run.links) run.link = link_to_make(rep);
	if (Fault f = write_new_record(run)) return f;
	if (run.replace)
		if (Fault f = save_changed_files(run, rep)) return f;
	if (fchmod(run.tmpfd.get(), run.src_st.st_mode & 0777) != 0) return Fault::system(run.tmp);
	// The top keeps the product tree's time too, which writing the record
	// into it changed (the copy keeps every time below it).
	struct timespec top_time[2] = {{0, UTIME_OMIT}, run.src_st.st_mtim};
	if (futimens(run.tmpfd.get(), top_time) != 0) return Fault::system(run.tmp);
	return {};
}

Fault commit_install(InstallRun &run, Reports &rep)
{
	const int pfd = run.parentfd.get();
	const std::string &dest = run.dest, &dest_name = run.dest_name;
	if (!run.replace) {
		// Over nothing, or over an empty directory, in one step.
		if (renameat(pfd, name_in_parent(run.tmp).c_str(), pfd, dest_name.c_str()) != 0) {
			if (errno == ENOTEMPTY || errno == EEXIST)
				return Fault::say(dest + " was filled while this install ran: another install holds it now; look at "
				                  "what it holds (qn verify " + dest + "), then run again with -u to replace it");
			return Fault::system(dest);
		}
		run.committed = true;
		return {};
	}
	// The new tree and the old one change places; the old one, now under
	// the temporary name, goes with it. Where the exchange is not to be had,
	// the old tree is renamed aside first, and back should the new one not
	// follow.
	if (renameat2(pfd, name_in_parent(run.tmp).c_str(), pfd, dest_name.c_str(), RENAME_EXCHANGE) != 0) {
		if (errno != EINVAL && errno != ENOSYS) return Fault::system(dest);
		std::string old_name, old_base;
		if (!make_dir_at(pfd, run.parent + "/." + dest_name + ".qn-old.XXXXXX", &old_name) ||
		    renameat(pfd, dest_name.c_str(), pfd, (old_base = name_in_parent(old_name)).c_str()) != 0) {
			Fault f = Fault::system(dest);
			if (!old_base.empty()) unlinkat(pfd, old_base.c_str(), AT_REMOVEDIR);
			return f;
		}
		if (renameat(pfd, name_in_parent(run.tmp).c_str(), pfd, dest_name.c_str()) != 0) {
			Fault f = Fault::system(dest);
			(void)renameat(pfd, old_base.c_str(), pfd, dest_name.c_str());
			return f;
		}
		run.tmp = old_name;
	}
	run.committed = true;
	// The old tree (destfd) is now beside the new one (tmpfd): what the
	// admin added moves over.
	return carry_added(run, rep);
}

void discard_hidden_tree(InstallRun &run, Reports &rep)
{
	// Before the commit the hidden tree is the new one (perhaps not even
	// opened yet); after it, the installation replaced.
	const qn::Fd &fd = run.committed ? run.destfd : run.tmpfd;
	remove_our_tree(run.parentfd.get(), run.tmp, fd ? fd.get() : -1, rep);
}

CommitPhase::~CommitPhase() { g_scratch_set = 0; }

}  // namespace qncmd
