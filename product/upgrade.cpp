// Upgrade: what the admin added to the installation being replaced (every
// name its record does not list) is found, planned into the new tree and
// moved over once the new tree stands; a name that both have stops the
// upgrade before anything changed. Uninstall uses the same look at what was
// added, to keep it. A file or link of the installation the admin changed
// is kept beside the new version's as NAME.qn-saved.
#include "qn_internal.h"

#include "fileutils.h"
#include "utils.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace qncmd {
namespace {

// The regular file name in dirfd, opened for reading without following a
// link and without waiting on a named pipe put in its place; -1 with errno
// (EINVAL: not a regular file).
int open_regular_at(int dirfd, const char *name, struct stat *sb)
{
	qn::Fd fd(openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
	if (!fd || fstat(fd.get(), sb) != 0) return -1;
	if (!S_ISREG(sb->st_mode)) {
		errno = EINVAL;
		return -1;
	}
	return fd.release();
}

// Whether name in the directories open as a and b are regular files with the
// same bytes (neither read through a link, nor a named pipe opened).
bool same_regular_file(int a, int b, const char *name)
{
	struct stat sa, sb;
	qn::Fd fa(open_regular_at(a, name, &sa)), fb(open_regular_at(b, name, &sb));
	if (!fa || !fb || sa.st_size != sb.st_size) return false;
	std::vector<char> ba(1 << 16), bb(1 << 16);
	for (;;) {
		ssize_t na = read_all(fa.get(), ba.data(), ba.size()), nb = read_all(fb.get(), bb.data(), bb.size());
		if (na < 0 || na != nb || memcmp(ba.data(), bb.data(), (size_t)na) != 0) return false;
		if ((size_t)na < ba.size()) return true;
	}
}

// The bytes read from the descriptor from into a new file name in dirfd,
// made with mode; on a fault the part written is removed.
Fault copy_regular_to(int from, int dirfd, const char *name, mode_t mode, const std::string &from_name,
                      const std::string &to_name)
{
	qn::Fd to(openat(dirfd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
	if (!to) return Fault::system(to_name);
	std::vector<char> buf(1 << 16);
	Fault f;
	for (;;) {
		ssize_t n = read_all(from, buf.data(), buf.size());
		if (n < 0) {
			f = Fault::system(from_name);
			break;
		}
		if (n > 0 && write_all(to.get(), buf.data(), (size_t)n) != 0) {
			f = Fault::system(to_name);
			break;
		}
		if ((size_t)n < buf.size()) break;
	}
	if (!f && fchmod(to.get(), mode) != 0) f = Fault::system(to_name);
	if (f) unlinkat(dirfd, name, 0);
	return f;
}

// The configuration of the installation replaced, for a tree that has none,
// into the new tree: opened without following a link or waiting on a pipe,
// and carried only when what was opened is a regular file (else it stays
// with the old tree, said so to rep). The file opened is linked into the new
// tree (the old one is removed right after), so that nothing is read
// through a name that may have changed since it was looked at, or copied
// from that descriptor where it cannot be linked so (no privilege to link a
// descriptor, another file system), with its read and write bits.
Fault carry_config(int olddir, int newdir, const std::string &old_name, const std::string &new_name, Reports &rep)
{
	struct stat sb;
	qn::Fd from(open_regular_at(olddir, "config", &sb));
	if (!from) {
		if (errno == ENOENT) return {};
		if (errno != EINVAL && errno != ELOOP) return Fault::system(old_name);
		rep.warn(Fault::say(old_name + " is not a regular file; not carried into the new version"));
		return {};
	}
	if (linkat(from.get(), "", newdir, "config", AT_EMPTY_PATH) == 0) return {};
	if (errno != ENOENT && errno != EPERM && errno != EXDEV && errno != EMLINK) return Fault::system(new_name);
	return copy_regular_to(from.get(), newdir, "config", sb.st_mode & 0666, old_name, new_name);
}

// The admin's changed copy of the recorded file or link e, in the old tree
// (oldtop), kept in the new tree (newtop) beside its name as NAME.qn-saved:
// the bytes with the permission bits of a file (never set-user-ID,
// set-group-ID or sticky: root makes the copy, whoever changed the file), a
// link made anew. Only what is still of
// the kind recorded (anything else is an added name, carried as it is), and
// only where the new tree has the directory and the name is free, and not
// where the new tree holds it as it is; the line naming it goes to
// run.saved.
Fault save_changed(InstallRun &run, const qnrec::Entry &e, Reports &rep)
{
	std::string last, detail;
	qn::Fd old(open_parent_beneath(run.destfd.get(), e.path, &last));
	if (!old) return {};  // a directory on the way changed: it is carried, or gone with the old tree
	if (check_entry_at(old.get(), last, e, &detail) != Found::kChanged) return {};
	if (kind_at(old.get(), last.c_str()) != e.kind) return {};
	const std::string from_name = run.dest + "/" + e.path, saved = e.path + ".qn-saved";
	const std::string to_name = run.dest + "/" + saved, tmp_name = run.tmp + "/" + saved;
	// An older saved copy gives way to the admin's version of now.
	run.carry.erase(std::remove(run.carry.begin(), run.carry.end(), saved), run.carry.end());
	std::string newlast;
	qn::Fd to(open_parent_beneath(run.tmpfd.get(), saved, &newlast));
	if (to && e.kind == qnrec::Entry::kFile && same_regular_file(old.get(), to.get(), last.c_str())) {
		struct stat a, b;  // the new tree has it as it is (the configuration carried): nothing is lost
		if (fstatat(old.get(), last.c_str(), &a, AT_SYMLINK_NOFOLLOW) == 0 &&
		    fstatat(to.get(), last.c_str(), &b, AT_SYMLINK_NOFOLLOW) == 0 && a.st_mode == b.st_mode)
			return {};
	}
	if (!to || kind_at(to.get(), newlast.c_str()) != kAbsent) {
		rep.warn(Fault::say(from_name + " changed since it was installed (" + detail + ") and is replaced; no copy kept, as " +
		                    to_name + " cannot be made"));
		return {};
	}
	if (e.kind == qnrec::Entry::kLink) {
		std::vector<char> target(PATH_MAX + 1);
		ssize_t n = readlinkat(old.get(), last.c_str(), target.data(), target.size());
		if (n < 0 || (size_t)n >= target.size()) return Fault::system(from_name);
		if (symlinkat(std::string(target.data(), (size_t)n).c_str(), to.get(), newlast.c_str()) != 0)
			return Fault::system(tmp_name);
	} else {
		struct stat sb;
		qn::Fd from(open_regular_at(old.get(), last.c_str(), &sb));
		if (!from) return Fault::system(from_name);
		if (Fault f = copy_regular_to(from.get(), to.get(), newlast.c_str(), sb.st_mode & 0777, from_name, tmp_name))
			return f;
	}
	run.saved.push_back("qn: kept " + from_name + " as " + to_name + ": changed since it was installed (" + detail + ")");
	return {};
}

// The kind of the entry rel beneath top, following no link on the way.
int kind_beneath(int top, const std::string &rel)
{
	std::string last;
	qn::Fd parent(open_parent_beneath(top, rel, &last));
	if (!parent) return errno == ENOENT ? kAbsent : kOther;
	return kind_at(parent.get(), last.c_str());
}

// What is to be carried from the old installation (oldtop) into the new
// tree (newtop): the added names, where a name the new tree also has is
// either two directories, which merge (the old one's names are carried one
// by one), or a clash, which stops the upgrade before anything changed
// (false, *clash naming it). Anything else that fails to be read is a
// clash too.
bool plan_carry(int oldtop, int newtop, const std::vector<std::string> &added, std::vector<std::string> *carry,
                std::string *clash)
{
	for (const std::string &path : added) {
		int theirs = kind_beneath(newtop, path);
		if (theirs == kAbsent) {  // (perhaps in a directory the new version no longer has)
			carry->push_back(path);
			continue;
		}
		if (theirs != qnrec::Entry::kDir || kind_beneath(oldtop, path) != qnrec::Entry::kDir) {
			*clash = path;
			return false;
		}
		qn::Fd old(open_beneath(oldtop, path.c_str(), O_RDONLY | O_DIRECTORY));
		std::vector<std::string> names, inside;
		if (!old || list_dir_sorted(old.get(), &names) != 0) {
			*clash = path;
			return false;
		}
		for (const std::string &n : names) inside.push_back(path + "/" + n);
		if (!plan_carry(oldtop, newtop, inside, carry, clash)) return false;
	}
	return true;
}

// Moves path from the old installation's tree into the new one, making the
// directories on its way that the new version no longer has, with the old
// tree's modes; no link on the way is followed in either tree. False with
// errno (ELOOP: a directory on the way became a link).
bool carry_over(int oldtop, int newtop, const std::string &path)
{
	qn::Fd from(fcntl(oldtop, F_DUPFD_CLOEXEC, 3)), to(fcntl(newtop, F_DUPFD_CLOEXEC, 3));
	if (!from || !to) return false;
	size_t start = 0;
	for (size_t slash; (slash = path.find('/', start)) != std::string::npos; start = slash + 1) {
		std::string part = path.substr(start, slash - start);
		qn::Fd f(open_step(from.get(), part.c_str(), O_RDONLY | O_DIRECTORY));
		if (!f) return false;
		qn::Fd t(open_step(to.get(), part.c_str(), O_RDONLY | O_DIRECTORY));
		if (!t && errno == ENOENT) {
			struct stat sb;
			if (fstat(f.get(), &sb) != 0 || mkdirat(to.get(), part.c_str(), 0700) != 0) return false;
			t.reset(open_step(to.get(), part.c_str(), O_RDONLY | O_DIRECTORY));
			if (!t || fchmod(t.get(), sb.st_mode & 0777) != 0) return false;
		}
		if (!t) return false;
		from = std::move(f);
		to = std::move(t);
	}
	std::string last = path.substr(start);
	if (renameat2(from.get(), last.c_str(), to.get(), last.c_str(), RENAME_NOREPLACE) == 0) return true;
	if (errno != EINVAL && errno != ENOSYS) return false;
	if (kind_at(to.get(), last.c_str()) != kAbsent) {
		errno = EEXIST;
		return false;
	}
	return renameat(from.get(), last.c_str(), to.get(), last.c_str()) == 0;
}

// The installer copies the "config" of the installation it upgrades into
// the tree it extracted. Where the record does not list that file (a
// product without a config of its own), it is the admin's, and the copy in
// the new tree, byte for byte the same, is no file of the new version: it
// is dropped, so that the admin's own is carried over as theirs, like
// everything else they added.
Fault drop_carried_config(int oldtop, int newtop, const std::vector<std::string> &added, const std::string &tmp)
{
	if (std::find(added.begin(), added.end(), "config") == added.end()) return {};
	if (!same_regular_file(oldtop, newtop, "config")) return {};
	if (unlinkat(newtop, "config", 0) != 0) return Fault::system(tmp + "/config");
	return {};
}

}  // namespace

int kind_at(int dirfd, const char *name)
{
	struct stat sb;
	if (fstatat(dirfd, name, &sb, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? kAbsent : kOther;
	if (S_ISDIR(sb.st_mode)) return qnrec::Entry::kDir;
	if (S_ISLNK(sb.st_mode)) return qnrec::Entry::kLink;
	if (S_ISREG(sb.st_mode)) return qnrec::Entry::kFile;
	return kOther;
}

Listed listed_in(const qnrec::Record &rec)
{
	Listed listed;
	for (const qnrec::Entry &e : rec.entries) listed[e.path] = e.kind;
	return listed;
}

bool collect_added(int dirfd, const std::string &rel, const Listed &listed, std::vector<std::string> *added,
                   std::string *failed)
{
	std::vector<std::string> names;
	if (list_dir_sorted(dirfd, &names) != 0) {
		*failed = rel;
		return false;
	}
	for (const std::string &name : names) {
		if (rel.empty() && name == qnrec::kRecordName) continue;
		std::string path = rel.empty() ? name : rel + "/" + name;
		int kind = kind_at(dirfd, name.c_str());
		auto it = listed.find(path);
		if (it == listed.end() || it->second != kind) {
			added->push_back(path);
			continue;
		}
		if (kind != qnrec::Entry::kDir) continue;
		qn::Fd sub(openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
		if (!sub || !collect_added(sub.get(), path, listed, added, failed)) {
			if (!sub) *failed = path;
			return false;
		}
	}
	return true;
}

Fault plan_upgrade(InstallRun &run, Reports &rep)
{
	const int oldtop = run.destfd.get(), newtop = run.tmpfd.get();
	std::string failed, clash;
	if (!collect_added(oldtop, "", listed_in(run.old), &run.added, &failed))
		return Fault::system(run.dest + (failed.empty() ? "" : "/" + failed));
	if (Fault f = drop_carried_config(oldtop, newtop, run.added, run.tmp)) return f;
	if (!plan_carry(oldtop, newtop, run.added, &run.carry, &clash))
		return Fault::say(run.dest + "/" + clash +
		                  " is not part of the installation, and the new version has a file of that name; "
		                  "move it away and upgrade again");
	// A tree without its own configuration keeps the one it replaces.
	bool own_config = std::find(run.added.begin(), run.added.end(), "config") != run.added.end();
	if (!own_config && kind_at(newtop, "config") == kAbsent && kind_at(oldtop, "config") == qnrec::Entry::kFile)
		return carry_config(oldtop, newtop, run.dest + "/config", run.tmp + "/config", rep);
	return {};
}

Fault save_changed_files(InstallRun &run, Reports &rep)
{
	for (const qnrec::Entry &e : run.old.entries)
		if (e.kind != qnrec::Entry::kDir)
			if (Fault f = save_changed(run, e, rep)) return f;
	return {};
}

// Should a move fail, the old tree stays, so that nothing of the admin's is
// lost.
Fault carry_added(InstallRun &run, Reports &rep)
{
	for (const std::string &path : run.carry) {
		if (!carry_over(run.destfd.get(), run.tmpfd.get(), path))
			return Fault::system("cannot keep " + run.dest + "/" + path)
			    .then("Quillon is installed in " + run.dest + "; the installation it replaced is left in " + run.tmp);
		rep.say("Kept " + run.dest + "/" + path + ": not part of the installation");
	}
	for (const std::string &line : run.saved) rep.say(line);
	return {};
}

}  // namespace qncmd
