// qn: the stand-in product command of the sample product Quillon. It lives
// at the top of the product tree and answers what the installer asks of it:
//
//   qn bin                      the directory that holds this qn, if it is an
//                               installation
//   qn pwd DIR                  DIR's absolute, clean name, if it is one
//   qn install [-S] [-u] DIR    copy the tree this qn runs from into DIR
//   qn uninstall DIR            remove what was installed in DIR
//   qn verify DIR               name what is missing or changed in DIR
//   qn version                  the version report
//   qn installtool [ARGS]       text-mode install tool (questions on stdin)
//   qn help -s lode             lode's usage summary
//
// Usage errors print the usage line and exit with status 2; every other
// failure prints a message and exits with status 1.
//
// An installation is a directory that holds the installation record
// (record.h), which qn install writes; nothing else makes one, a file named
// qn least of all: a build directory on the PATH holds one too.
//
// install, in short: the tree is copied (permission bits, symbolic links,
// the "config" file and everything else) into a fresh hidden directory
// beside DIR, the record is written into it, and only then is it renamed
// into place, so an install that fails or is interrupted leaves nothing
// half-copied under DIR and removes its temporary copy. DIR may be missing
// (its parents are created) or an empty directory. A DIR that already holds
// an installation is replaced only with -u, and what the admin added to it
// (what its record does not list) is carried into the new one; a DIR that
// holds anything else is never touched, -u or not. -S then makes the link
// "qn" in the link directory ($QN_LINKDIR, else /usr/bin) and skips that
// quietly when the directory cannot be written.
//
// The one exception to the copy: the installer's own extracted tree, which
// the installer names in _QN_DISPOSABLE_TREE and removes right after the
// install command, is moved into the hidden directory instead of copied
// (see may_move for what must hold). A tree run from anywhere else, an
// installation above all, is always copied and never changed.
#include "qn.h"
#include "record.h"

#include "fileutils.h"
#include "internal.h"
#include "utils.h"
#include "usage.h"  // lode's usage text, what "qn help -s lode" prints

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr const char kProduct[] = "Quillon";
constexpr const char kProductVersion[] = "1.0 (stand-in)";
constexpr const char kVersion[] = "Quillon 1.0 (stand-in)";
constexpr const char kDefaultDest[] = "/usr/libexec/quillon";
constexpr const char kUsage[] =
    "usage: qn bin | pwd DIR | install [-S] [-u] DIR | uninstall DIR | verify DIR | version | installtool [ARGS] |"
    " help -s lode\n";

// The hidden directory of the install under way, which the library's
// interrupt guard removes should SIGINT, SIGTERM or SIGHUP end qn before the
// install is committed (remove_tree_at is async-signal-safe). Written
// before g_scratch_set says it may be read.
int g_scratch_parent = -1;
char g_scratch_name[NAME_MAX + 1];
volatile sig_atomic_t g_scratch_set = 0;

void remove_scratch(void)
{
	if (g_scratch_set) remove_tree_at(g_scratch_parent, g_scratch_name);
}

[[noreturn]] void die_with_usage()
{
	fputs(kUsage, stderr);
	exit(2);
}

// "qn: WHAT: system error", false.
bool report_failure(const std::string &what)
{
	fprintf(stderr, "qn: %s: %s\n", what.c_str(), strerror(errno));
	return false;
}

// The directory part of path, by the library's dirname.
std::string directory_of(std::string path) { return dirname(path.data()); }

// The directory holding the running qn, links resolved.
std::string self_dir_or_die(const char *argv0)
{
	std::vector<char> buf(PATH_MAX);
	for (;;) {
		ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
		if (n < 0) break;
		if ((size_t)n < buf.size()) return directory_of(std::string(buf.data(), (size_t)n));
		buf.resize(buf.size() * 2);
	}
	// No /proc: the name we were started by, when it says where, else the qn
	// that the PATH search which started us finds.
	char *found = strchr(argv0, '/') ? strdup(argv0) : which(argv0);
	char *real = found ? realpath(found, nullptr) : nullptr;
	free(found);
	if (real) {
		std::string s = directory_of(real);
		free(real);
		return s;
	}
	report_failure("cannot find the directory of this qn");
	exit(1);
}

// path made absolute with its links resolved as far as it exists; the
// missing rest is appended unchanged. For comparing trees, not for use.
std::string resolve_existing_part(const std::string &abs)
{
	std::string head = abs, rest;
	struct stat sb;
	while (head.size() > 1 && lstat(head.c_str(), &sb) != 0) {
		rest.insert(0, basenm(head.data()));
		rest.insert(0, 1, '/');
		head = directory_of(head);
	}
	char *real = realpath(head.c_str(), nullptr);
	if (!real) return abs;
	std::string s = real;
	free(real);
	if (s == "/" && !rest.empty()) return rest;
	return s + rest;
}

// The tree src into the existing, empty directory dst, by the library's
// descriptor-based copy; a failure is reported with the name it concerns.
bool copy_tree(const std::string &src, const std::string &dst)
{
	tree_copy_fault fault;
	if (copy_tree_at(AT_FDCWD, src.c_str(), AT_FDCWD, dst.c_str(), &fault) == 0) return true;
	if (fault.not_copyable) {
		fprintf(stderr, "qn: %s: not a regular file, directory or symbolic link\n", fault.path.c_str());
		return false;
	}
	return report_failure(fault.path);
}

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

// Up to n bytes from fd into buf, fewer only at the end of the file; the
// count, or -1 with errno.
ssize_t read_up_to(int fd, char *buf, size_t n)
{
	size_t have = 0;
	while (have < n) {
		ssize_t got = read(fd, buf + have, n - have);
		if (got < 0 && errno == EINTR) continue;
		if (got < 0) return -1;
		if (got == 0) break;
		have += (size_t)got;
	}
	return (ssize_t)have;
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
		ssize_t na = read_up_to(fa.get(), ba.data(), ba.size()), nb = read_up_to(fb.get(), bb.data(), bb.size());
		if (na < 0 || na != nb || memcmp(ba.data(), bb.data(), (size_t)na) != 0) return false;
		if ((size_t)na < ba.size()) return true;
	}
}

// The configuration of the installation replaced, for a tree that has none,
// into the new tree: opened without following a link or waiting on a pipe,
// and carried only when what was opened is a regular file (else it stays
// with the old tree, with one line saying so). The file opened is linked
// into the new tree (the old one is removed right after), so that nothing
// is read through a name that may have changed since it was looked at, or
// copied from that descriptor where it cannot be linked so (no privilege to
// link a descriptor, another file system), with its read and write bits.
bool carry_config(int olddir, int newdir, const std::string &old_name, const std::string &new_name)
{
	struct stat sb;
	qn::Fd from(open_regular_at(olddir, "config", &sb));
	if (!from) {
		if (errno == ENOENT) return true;
		if (errno != EINVAL && errno != ELOOP) return report_failure(old_name);
		fprintf(stderr, "qn: %s is not a regular file; not carried into the new version\n", old_name.c_str());
		return true;
	}
	if (linkat(from.get(), "", newdir, "config", AT_EMPTY_PATH) == 0) return true;
	if (errno != ENOENT && errno != EPERM && errno != EXDEV && errno != EMLINK) return report_failure(new_name);
	qn::Fd to(openat(newdir, "config", O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
	if (!to) return report_failure(new_name);
	std::vector<char> buf(1 << 16);
	for (;;) {
		ssize_t n = read_up_to(from.get(), buf.data(), buf.size());
		if (n < 0) return report_failure(old_name);
		if (n > 0 && write_all(to.get(), buf.data(), (size_t)n) != 0) return report_failure(new_name);
		if ((size_t)n < buf.size()) break;
	}
	if (fchmod(to.get(), sb.st_mode & 0666) != 0) return report_failure(new_name);
	return true;
}

// What a directory is to qn: an installation (it holds a whole record), none
// (no record: a build directory or a product tree, whatever files it holds),
// or one with a damaged record, which nothing replaces or removes.
enum class Installed { kYes, kNo, kDamaged };

// The directory open as fd; rec, when not null, gets the record.
Installed installation_in(int fd, qnrec::Record *rec, std::string *why)
{
	if (qnrec::read_record(fd, rec, why) == 0) return Installed::kYes;
	if (errno == ENOENT || errno == ENOTDIR) return Installed::kNo;
	if (errno != EINVAL) *why = strerror(errno);
	return Installed::kDamaged;
}

// The same for the directory named dir.
Installed installation_at(const std::string &dir, qnrec::Record *rec, std::string *why)
{
	qn::Fd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
	if (!fd) return Installed::kNo;
	return installation_in(fd.get(), rec, why);
}

bool is_installation(const std::string &dir)
{
	std::string why;
	return installation_at(dir, nullptr, &why) == Installed::kYes;
}

// "qn: DIR holds no installation of Quillon" and why, for the queries.
int report_no_installation(const std::string &dir, Installed state, const std::string &why)
{
	if (state == Installed::kDamaged)
		fprintf(stderr, "qn: %s holds no installation of Quillon: its record is damaged (%s)\n", dir.c_str(),
		        why.c_str());
	else
		fprintf(stderr, "qn: %s holds no installation of Quillon (no record %s)\n", dir.c_str(), qnrec::kRecordName);
	return 1;
}

bool is_empty_dir(int dirfd)
{
	std::vector<std::string> names;
	return list_dir_sorted(dirfd, &names) == 0 && names.empty();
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

// While the install is committed (the trees renamed, what the admin added
// carried over, the old tree removed, the link made), signals wait: a commit
// stopped halfway could leave the admin's files in a tree that is then
// removed. On leaving, nothing is left for the guard to remove (the mark
// goes before the signals are let through), and a signal that came
// meanwhile ends qn then.
class CommitPhase : qn::HeldInterrupts {
public:
	~CommitPhase() { g_scratch_set = 0; }
};

// The directory that holds the absolute name abs, opened from the root one
// component at a time without following a symbolic link, and abs's last
// component in *last. The links an install made are named by the record,
// which others may have written: a removal must act in the directory that
// was looked at, never in one a link or a rename put in its way meanwhile.
// A descriptor, or -1 with errno (ELOOP where a link is on the way).
int open_parent_of(const std::string &abs, std::string *last)
{
	size_t first = abs.find_first_not_of('/');
	if (first == std::string::npos) {  // "/" or "//": no name in a directory
		errno = ENOENT;
		return -1;
	}
	qn::Fd root(open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
	if (!root) return -1;
	return qnrec::open_parent_at(root.get(), abs.substr(first), last);
}

// The link "qn" that -S asks for, in the link directory ($QN_LINKDIR, else
// /usr/bin) by its real name, so that its removal can reach it without
// following a link, or "" when none is to be made: a directory that cannot
// be written is skipped quietly, and a name there that is not a symbolic
// link (someone else's qn) is left alone with a warning.
std::string link_to_make()
{
	const char *dir = getenv("QN_LINKDIR");
	char *real = realpath(dir ? dir : "/usr/bin", nullptr);
	if (!real) return "";
	std::string name = real;
	free(real);
	struct stat sb;
	if (stat(name.c_str(), &sb) != 0 || !S_ISDIR(sb.st_mode) || access(name.c_str(), W_OK) != 0) return "";
	name += name == "/" ? "qn" : "/qn";
	std::string last;
	qn::Fd parent(open_parent_of(name, &last));
	if (!parent) return "";
	if (fstatat(parent.get(), last.c_str(), &sb, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISLNK(sb.st_mode)) {
		fprintf(stderr, "qn: %s exists and is not a symbolic link; left alone\n", name.c_str());
		return "";
	}
	return name;
}

// The link name to dest's qn, made aside and renamed over in its directory,
// so that an old link is replaced in one step.
bool make_link(const std::string &name, const std::string &dest)
{
	std::string last;
	qn::Fd dir(open_parent_of(name, &last));
	if (!dir) return report_failure(name);
	std::string tmp = ".qn-link." + std::to_string(getpid());
	unlinkat(dir.get(), tmp.c_str(), 0);
	if (symlinkat((dest + "/qn").c_str(), dir.get(), tmp.c_str()) != 0)
		return report_failure(name.substr(0, name.size() - last.size()) + tmp);
	if (renameat(dir.get(), tmp.c_str(), dir.get(), last.c_str()) != 0) {
		qn::SaveErrno keep;
		unlinkat(dir.get(), tmp.c_str(), 0);
		return report_failure(name);
	}
	return true;
}

// Whether name in the directory open as dirfd is a symbolic link to dest's
// qn: a link an install made.
bool links_to_qn_at(int dirfd, const std::string &name, const std::string &dest)
{
	std::vector<char> target(PATH_MAX + 1);
	ssize_t n = readlinkat(dirfd, name.c_str(), target.data(), target.size());
	return n > 0 && (size_t)n < target.size() && std::string(target.data(), (size_t)n) == dest + "/qn";
}

// The same for the absolute name abs.
bool links_to_qn_in(const std::string &abs, const std::string &dest)
{
	std::string last;
	qn::Fd dir(open_parent_of(abs, &last));
	return dir && links_to_qn_at(dir.get(), last, dest);
}

// Removes a temporary tree of ours (a partial copy, or the installation
// just replaced), tmp, in the directory open as parent, through fd, the
// descriptor it was opened as (or -1: opened here). The replaced
// installation may be writable by others, who could put a link in place of
// one of its directories, or another tree in place of the whole, while it
// is removed: the removal goes by descriptors, level by level, never
// follows a link, and takes the name away only while it still names the
// tree that was emptied.
void remove_our_tree(int parent, const std::string &tmp, int fd)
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
			fprintf(stderr, "qn: %s no longer names the tree qn emptied; left as it is\n", tmp.c_str());
			return;
		}
		if (unlinkat(parent, name, AT_REMOVEDIR) == 0) return;
	}
	fprintf(stderr, "qn: could not remove %s: %s; remove it by hand\n", tmp.c_str(), strerror(errno));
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
	static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
	for (int attempt = 0; attempt < 100; attempt++) {
		unsigned char noise[6];
		if (getrandom(noise, sizeof noise, 0) != (ssize_t)sizeof noise) return false;
		std::string name = tmpl.substr(0, tmpl.size() - sizeof noise);
		for (unsigned char n : noise) name += kChars[n % (sizeof kChars - 1)];
		// The move and its mark, as far as a signal can tell, together.
		qn::HeldInterrupts hold;
		if (renameat2(AT_FDCWD, src.c_str(), AT_FDCWD, name.c_str(), RENAME_NOREPLACE) == 0) {
			mark_scratch(parent, name);
			*tmp = name;
			return true;
		}
		if (errno != EEXIST) return false;
	}
	return false;
}

// Besides the kinds a record lists: no such name (nor a directory on its
// way), and anything else (a named pipe, a device, a link or file where a
// directory should be on the way, a name that cannot be looked at).
constexpr int kAbsent = -1, kOther = -2;

// The kind of name's entry in dirfd, not following a link.
int kind_at(int dirfd, const char *name)
{
	struct stat sb;
	if (fstatat(dirfd, name, &sb, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? kAbsent : kOther;
	if (S_ISDIR(sb.st_mode)) return qnrec::Entry::kDir;
	if (S_ISLNK(sb.st_mode)) return qnrec::Entry::kLink;
	if (S_ISREG(sb.st_mode)) return qnrec::Entry::kFile;
	return kOther;
}

using Listed = std::map<std::string, int>;  // a record's paths and their kinds

Listed listed_in(const qnrec::Record &rec)
{
	Listed listed;
	for (const qnrec::Entry &e : rec.entries) listed[e.path] = e.kind;
	return listed;
}

// What the admin added to the installation open as dirfd: every name that
// its record does not list, or lists as another kind (a listed file that is
// now a directory is someone's directory). Listed directories are looked
// into; an added one is one name, whatever it holds. False, with errno and
// *failed, when a directory cannot be read.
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

// The kind of the entry rel beneath top, following no link on the way.
int kind_beneath(int top, const std::string &rel)
{
	std::string last;
	qn::Fd parent(qnrec::open_parent_at(top, rel, &last));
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
		qn::Fd old(qnrec::open_dir_beneath(oldtop, path, O_RDONLY));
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
// tree's modes. False with errno.
bool carry_over(int oldtop, int newtop, const std::string &path)
{
	qn::Fd from(fcntl(oldtop, F_DUPFD_CLOEXEC, 3)), to(fcntl(newtop, F_DUPFD_CLOEXEC, 3));
	if (!from || !to) return false;
	size_t start = 0;
	for (size_t slash; (slash = path.find('/', start)) != std::string::npos; start = slash + 1) {
		std::string part = path.substr(start, slash - start);
		qn::Fd f(openat(from.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
		if (!f) return false;
		qn::Fd t(openat(to.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
		if (!t && errno == ENOENT) {
			struct stat sb;
			if (fstat(f.get(), &sb) != 0 || mkdirat(to.get(), part.c_str(), 0700) != 0) return false;
			t.reset(openat(to.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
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
// everything else they added. False when it cannot be dropped (said so).
bool drop_carried_config(int oldtop, int newtop, const std::vector<std::string> &added, const std::string &tmp)
{
	if (std::find(added.begin(), added.end(), "config") == added.end()) return true;
	if (!same_regular_file(oldtop, newtop, "config")) return true;
	return unlinkat(newtop, "config", 0) == 0 || report_failure(tmp + "/config");
}

// The record of the new tree open as dirfd, with the links made for it:
// those of the installation it replaces that still point at dest's qn, and
// the one about to be made.
bool write_new_record(int dirfd, const std::string &tmp, const qnrec::Record &old, const std::string &link,
                      const std::string &dest)
{
	qnrec::Record rec;
	rec.product = kProduct;
	rec.version = kProductVersion;
	std::string failed;
	if (qnrec::scan_tree(dirfd, &rec.entries, &failed) != 0) return report_failure(tmp + "/" + failed);
	for (const std::string &l : old.made_links)
		if (l != link && links_to_qn_in(l, dest)) rec.made_links.push_back(l);
	if (!link.empty()) rec.made_links.push_back(link);
	if (qnrec::write_record(dirfd, rec) != 0) return report_failure(tmp + "/" + qnrec::kRecordName);
	return true;
}

int install_tree(const char *dirarg, bool links, bool upgrade, const char *argv0)
{
	if (!*dirarg) die_with_usage();
	std::string src = self_dir_or_die(argv0);
	std::string dest = full_name(dirarg);
	struct stat sb, src_st;

	if (dest.empty()) {
		report_failure(dirarg);
		return 1;
	}
	if (lstat(src.c_str(), &src_st) != 0) {
		report_failure(src);
		return 1;
	}

	// A link to a directory stands for that directory: the link stays.
	if (lstat(dest.c_str(), &sb) == 0 && S_ISLNK(sb.st_mode) && stat(dest.c_str(), &sb) == 0 &&
	    S_ISDIR(sb.st_mode)) {
		dest = resolve_existing_part(dest);
	}
	if (dest == "/") {
		fprintf(stderr, "qn: refusing to install into /\n");
		return 1;
	}
	std::string real_src = resolve_existing_part(src), real_dest = resolve_existing_part(dest);
	if (real_dest == real_src || real_dest.compare(0, real_src.size() + 1, real_src + "/") == 0) {
		fprintf(stderr, "qn: cannot install into %s: it is inside the tree being installed (%s)\n",
		        dest.c_str(), src.c_str());
		return 1;
	}

	// Only a directory that holds a record is an installation to replace:
	// a directory with a qn in it and no record (a build directory) is not.
	// It is opened once, not following a link put in its place, and read
	// and changed through that descriptor from here on.
	qnrec::Record old;
	qn::Fd destfd;
	bool present = lstat(dest.c_str(), &sb) == 0, replace = false;
	if (present) {
		if (!S_ISDIR(sb.st_mode)) {
			fprintf(stderr, "qn: %s exists and is not a directory\n", dest.c_str());
			return 1;
		}
		if (!(destfd = qn::Fd(open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)))) {
			report_failure(dest);
			return 1;
		}
		std::string why;
		Installed state = installation_in(destfd.get(), &old, &why);
		if (state == Installed::kYes) {
			if (!upgrade) {
				fprintf(stderr,
				        "qn: %s already holds an installation of Quillon; "
				        "use -u to replace it, or remove it first\n",
				        dest.c_str());
				return 1;
			}
			replace = true;
		} else if (state == Installed::kDamaged) {
			fprintf(stderr, "qn: %s: the installation record is damaged (%s); not touching it\n", dest.c_str(),
			        why.c_str());
			return 1;
		} else if (!is_empty_dir(destfd.get())) {
			fprintf(stderr, "qn: %s is not empty and holds no installation of Quillon; not touching it\n",
			        dest.c_str());
			return 1;
		}
	}

	std::string parent = directory_of(dest);
	if (!isdir_follow(parent.c_str())) {
		std::vector<char> p(parent.begin(), parent.end());
		p.push_back(0);
		if (mkdirp(p.data()) != 0) {
			report_failure(parent);
			return 1;
		}
	}
	// The hidden trees and the destination are renamed and removed by their
	// names in this directory, opened once.
	qn::Fd parentfd(open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
	if (!parentfd) {
		report_failure(parent);
		return 1;
	}
	const std::string dest_name = basenm(dest.data());
	auto name_in_parent = [](const std::string &path) { return path.substr(path.rfind('/') + 1); };

	interrupt_guard(remove_scratch);
	std::string tmpl = parent + "/." + dest_name + ".qn-install.XXXXXX", tmp;
	// The installer's own disposable tree is moved in one step to a hidden
	// name; anything else is copied into a hidden directory made for it. On
	// another file system the move fails and the tree is copied too.
	bool moved = may_move(src) && move_aside(src, parentfd.get(), tmpl, &tmp);
	if (!moved) {
		std::vector<char> tmp_name(tmpl.begin(), tmpl.end());
		tmp_name.push_back(0);
		// The hidden directory and its mark come into being together, as
		// far as a signal can tell: none can leave it unmarked.
		qn::HeldInterrupts hold;
		if (!mkdtemp(tmp_name.data())) {
			report_failure(tmpl);
			return 1;
		}
		mark_scratch(parentfd.get(), tmp_name.data());
		tmp = tmp_name.data();
	}
	bool ok = moved || copy_tree(src, tmp);
	qn::Fd tmpfd;
	if (ok && !(tmpfd = qn::Fd(openat(parentfd.get(), name_in_parent(tmp).c_str(),
	                                  O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC))))
		ok = report_failure(tmp);

	// What the admin added to the installation replaced is carried into the
	// new one; a name that both have stops the upgrade here, unchanged.
	std::vector<std::string> added, carry;
	if (ok && replace) {
		std::string failed, clash;
		if (!collect_added(destfd.get(), "", listed_in(old), &added, &failed)) {
			ok = report_failure(dest + (failed.empty() ? "" : "/" + failed));
		} else if (!drop_carried_config(destfd.get(), tmpfd.get(), added, tmp)) {
			ok = false;
		} else if (!plan_carry(destfd.get(), tmpfd.get(), added, &carry, &clash)) {
			fprintf(stderr,
			        "qn: %s/%s is not part of the installation, and the new version has a file of that name; "
			        "move it away and upgrade again\n",
			        dest.c_str(), clash.c_str());
			ok = false;
		}
	}
	// A tree without its own configuration keeps the one it replaces.
	bool own_config = std::find(added.begin(), added.end(), "config") != added.end();
	if (ok && replace && !own_config && kind_at(tmpfd.get(), "config") == kAbsent &&
	    kind_at(destfd.get(), "config") == qnrec::Entry::kFile)
		ok = carry_config(destfd.get(), tmpfd.get(), dest + "/config", tmp + "/config");
	std::string link = ok && links ? link_to_make() : "";
	if (ok) ok = write_new_record(tmpfd.get(), tmp, old, link, dest);
	if (ok && fchmod(tmpfd.get(), src_st.st_mode & 0777) != 0) ok = report_failure(tmp);
	// The top keeps the product tree's time too, which writing the record
	// into it changed (the copy keeps every time below it).
	struct timespec top_time[2] = {{0, UTIME_OMIT}, src_st.st_mtim};
	if (ok && futimens(tmpfd.get(), top_time) != 0) ok = report_failure(tmp);

	CommitPhase commit;

	const int pfd = parentfd.get();
	if (ok && !replace) {
		// Over nothing, or over an empty directory, in one step.
		if (renameat(pfd, name_in_parent(tmp).c_str(), pfd, dest_name.c_str()) != 0) ok = report_failure(dest);
	} else if (ok) {
		// The new tree and the old one change places; the old one, now
		// under the temporary name, goes with it.
		if (renameat2(pfd, name_in_parent(tmp).c_str(), pfd, dest_name.c_str(), RENAME_EXCHANGE) != 0) {
			if (errno != EINVAL && errno != ENOSYS) {
				ok = report_failure(dest);
			} else {
				std::string oldt = parent + "/." + dest_name + ".qn-old.XXXXXX";
				std::vector<char> old_name(oldt.begin(), oldt.end());
				old_name.push_back(0);
				std::string old_base;
				if (!mkdtemp(old_name.data()) ||
				    renameat(pfd, dest_name.c_str(), pfd, (old_base = name_in_parent(old_name.data())).c_str()) != 0) {
					ok = report_failure(dest);
					if (!old_base.empty()) unlinkat(pfd, old_base.c_str(), AT_REMOVEDIR);
				} else if (renameat(pfd, name_in_parent(tmp).c_str(), pfd, dest_name.c_str()) != 0) {
					ok = report_failure(dest);
					(void)renameat(pfd, old_base.c_str(), pfd, dest_name.c_str());
				} else {
					tmp = old_name.data();
				}
			}
		}
	}
	if (ok && replace) {
		// The old tree (destfd) is now beside the new one (tmpfd): what the
		// admin added moves over. Should a move fail, the old tree stays,
		// so that nothing of theirs is lost.
		for (const std::string &path : carry) {
			if (!carry_over(destfd.get(), tmpfd.get(), path)) {
				report_failure("cannot keep " + dest + "/" + path);
				fprintf(stderr, "qn: Quillon is installed in %s; the installation it replaced is left in %s\n",
				        dest.c_str(), tmp.c_str());
				return 1;
			}
			printf("Kept %s/%s: not part of the installation\n", dest.c_str(), path.c_str());
		}
	}
	if (!ok)
		remove_our_tree(pfd, tmp, tmpfd ? tmpfd.get() : -1);
	else if (replace)
		remove_our_tree(pfd, tmp, destfd.get());  // the old tree, now under the temporary name
	if (!ok) {
		fprintf(stderr, "qn: nothing installed in %s\n", dest.c_str());
		return 1;
	}
	if (!link.empty() && !make_link(link, dest)) return 1;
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
			default: die_with_usage();
			}
		}
	}
	if (i != argc - 1) die_with_usage();
	return install_tree(argv[i], links, upgrade, argv[0]);
}

// An installation that uninstall and verify act on, opened once: the top
// directory and its parent as descriptors, and the record read through the
// first. Everything after goes through them, never through a name that
// someone who may write in the installation could point elsewhere.
struct Installation {
	std::string dest;  // its absolute name, for messages
	std::string name;  // its name in parent
	qn::Fd parent;     // its directory (not open for "/")
	qn::Fd top;
	qnrec::Record rec;
};

// The installation named by dirarg, opened; false when it is none (said so).
bool open_installation(const char *dirarg, Installation *in)
{
	in->dest = full_name(dirarg);
	if (in->dest.empty()) return report_failure(dirarg);
	struct stat sb;
	if (lstat(in->dest.c_str(), &sb) == 0 && S_ISLNK(sb.st_mode)) in->dest = resolve_existing_part(in->dest);
	const std::string &dest = in->dest;
	if (dest == "/") {
		in->top.reset(open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
	} else {
		in->name = basenm(std::string(dest).data());
		in->parent.reset(open(directory_of(dest).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
		if (in->parent)
			in->top.reset(openat(in->parent.get(), in->name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
	}
	std::string why;
	Installed state = !in->top && (errno == ENOENT || errno == ENOTDIR) ? Installed::kNo
	                  : !in->top                                        ? Installed::kDamaged
	                                                                    : installation_in(in->top.get(), &in->rec, &why);
	if (!in->top && state == Installed::kDamaged) return report_failure(dest);
	if (state != Installed::kYes) {
		report_no_installation(dest, state, why);
		return false;
	}
	return true;
}

// How an entry of the record stands on disk now.
enum class Found { kAsInstalled, kMissing, kChanged, kUnreadable };

// The entry e, whose last component is name in the directory open as
// parent, against the record.
Found check_entry_at(int parent, const std::string &name, const qnrec::Entry &e, std::string *detail)
{
	struct stat sb {};
	switch (e.kind) {
	case qnrec::Entry::kDir:
		if (fstatat(parent, name.c_str(), &sb, AT_SYMLINK_NOFOLLOW) != 0)
			return errno == ENOENT ? Found::kMissing : Found::kUnreadable;
		if (!S_ISDIR(sb.st_mode)) {
			*detail = "no longer a directory";
			return Found::kChanged;
		}
		break;
	case qnrec::Entry::kLink: {
		std::vector<char> target(PATH_MAX + 1);
		ssize_t n = readlinkat(parent, name.c_str(), target.data(), target.size());
		if (n < 0 && errno == EINVAL) *detail = "no longer a symbolic link";
		if (n < 0) return errno == ENOENT ? Found::kMissing : errno == EINVAL ? Found::kChanged : Found::kUnreadable;
		if (std::string(target.data(), (size_t)n) != e.target) {
			*detail = "links elsewhere";
			return Found::kChanged;
		}
		return Found::kAsInstalled;
	}
	case qnrec::Entry::kFile: {
		std::string hex;
		if (qnrec::hash_file_at(parent, name.c_str(), &sb, &hex) != 0) {
			if (errno == ENOENT) return Found::kMissing;
			if (errno != ELOOP && errno != EINVAL) return Found::kUnreadable;
			*detail = "no longer a regular file";
			return Found::kChanged;
		}
		if (sb.st_size != e.size || hex != e.sha256) {
			*detail = "contents";
			return Found::kChanged;
		}
		break;
	}
	}
	if ((sb.st_mode & 0777) != e.mode) {
		char what[40];
		snprintf(what, sizeof what, "mode %04o, installed %04o", (unsigned)(sb.st_mode & 0777), (unsigned)e.mode);
		*detail = what;
		return Found::kChanged;
	}
	return Found::kAsInstalled;
}

// How a directory on the way to an entry that cannot be opened stands.
Found parent_fault(int err) { return err == ENOENT ? Found::kMissing : err == EACCES ? Found::kUnreadable : Found::kChanged; }

// qn verify DIR: every entry of the record against the disk; one line for
// each that is missing or changed, and status 1 if there is any.
int cmd_verify(const char *dirarg)
{
	Installation in;
	if (!open_installation(dirarg, &in)) return 1;
	const std::string &dest = in.dest;
	const qnrec::Record &rec = in.rec;
	int missing = 0, changed = 0;
	for (const qnrec::Entry &e : rec.entries) {
		std::string detail, last;
		qn::Fd parent(qnrec::open_parent_at(in.top.get(), e.path, &last));
		const int err = parent ? 0 : errno;
		if (!parent) detail = "a directory on the way is no longer a directory";
		switch (parent ? check_entry_at(parent.get(), last, e, &detail) : parent_fault(err)) {
		case Found::kAsInstalled: break;
		case Found::kMissing:
			printf("missing: %s/%s\n", dest.c_str(), e.path.c_str());
			missing++;
			break;
		case Found::kChanged:
			printf("changed: %s/%s (%s)\n", dest.c_str(), e.path.c_str(), detail.c_str());
			changed++;
			break;
		case Found::kUnreadable:
			report_failure(dest + "/" + e.path);
			changed++;
			break;
		}
	}
	if (missing || changed) {
		fprintf(stderr, "qn: the installation in %s has %d missing and %d changed entries\n", dest.c_str(), missing,
		        changed);
		return 1;
	}
	printf("The installation of %s %s in %s is complete and unchanged (%zu entries)\n", rec.product.c_str(),
	       rec.version.c_str(), dest.c_str(), rec.entries.size());
	return 0;
}

// qn uninstall DIR: removes what the record lists and is still as installed,
// then the links the installs made, the record and DIR if it is empty. What
// the record does not list, or what changed since, is kept and named.
int cmd_uninstall(const char *dirarg)
{
	Installation in;
	if (!open_installation(dirarg, &in)) return 1;
	const std::string &dest = in.dest;
	const qnrec::Record &rec = in.rec;
	const int top = in.top.get();

	std::vector<std::string> added;
	std::string failed;
	if (!collect_added(top, "", listed_in(rec), &added, &failed)) {
		report_failure(dest + "/" + failed);
		return 1;
	}
	std::map<std::string, std::string> kept;  // path, why
	for (const std::string &p : added) kept[dest + "/" + p] = "not part of the installation";

	// Deepest first: the record lists each directory before what it holds.
	// Each entry is looked at and removed in one directory, opened once
	// beneath the top: a directory renamed or swapped for a link meanwhile
	// can neither lead the removal out of the installation nor have it
	// remove what another directory holds after checking this one.
	int errors = 0;
	for (auto it = rec.entries.rbegin(); it != rec.entries.rend(); ++it) {
		const qnrec::Entry &e = *it;
		std::string detail, last;
		qn::Fd parent(qnrec::open_parent_at(top, e.path, &last));
		if (e.kind != qnrec::Entry::kDir) {
			Found found = parent ? check_entry_at(parent.get(), last, e, &detail) : parent_fault(errno);
			if (found == Found::kMissing) continue;
			if (found == Found::kUnreadable) {
				errors += !report_failure(dest + "/" + e.path);
				continue;
			}
			if (found == Found::kChanged) {
				// Another kind of entry in its place is named as added.
				if (parent && kind_at(parent.get(), last.c_str()) == e.kind)
					kept[dest + "/" + e.path] = "changed since it was installed";
				continue;
			}
		}
		if (!parent) continue;
		if (unlinkat(parent.get(), last.c_str(), e.kind == qnrec::Entry::kDir ? AT_REMOVEDIR : 0) == 0) continue;
		if (e.kind == qnrec::Entry::kDir && (errno == ENOTEMPTY || errno == EEXIST || errno == ENOENT ||
		                                     errno == ENOTDIR))
			continue;  // what keeps it is named
		report_failure("cannot remove " + dest + "/" + e.path);
		errors++;
	}
	for (auto &[path, why] : kept) printf("Kept %s: %s\n", path.c_str(), why.c_str());
	// The links made elsewhere: each looked at and removed in its directory,
	// reached from the root without following a link, so that a record line
	// that someone added, or a directory on the way that they flip, cannot
	// have a file removed in a directory other than the one looked into.
	for (const std::string &l : rec.made_links) {
		std::string last;
		qn::Fd dir(open_parent_of(l, &last));
		struct stat sb;
		if (!dir && errno == ELOOP) {
			printf("Kept %s: its directory is reached through a symbolic link\n", l.c_str());
		} else if (!dir || fstatat(dir.get(), last.c_str(), &sb, AT_SYMLINK_NOFOLLOW) != 0) {
			if (errno != ENOENT && errno != ENOTDIR) errors += !report_failure("cannot remove " + l);
		} else if (!links_to_qn_at(dir.get(), last, dest)) {
			printf("Kept %s: no longer a link to this installation\n", l.c_str());
		} else if (unlinkat(dir.get(), last.c_str(), 0) != 0 && errno != ENOENT) {
			errors += !report_failure("cannot remove " + l);
		}
	}
	if (errors) {
		fprintf(stderr, "qn: Quillon is not wholly removed from %s; its record stays\n", dest.c_str());
		return 1;
	}
	if (unlinkat(top, qnrec::kRecordName, 0) != 0) {
		report_failure("cannot remove " + dest + "/" + qnrec::kRecordName);
		return 1;
	}
	// The directory itself, while its name still stands for it.
	struct stat mine, named;
	if (in.parent && fstat(top, &mine) == 0 &&
	    fstatat(in.parent.get(), in.name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && mine.st_dev == named.st_dev &&
	    mine.st_ino == named.st_ino && unlinkat(in.parent.get(), in.name.c_str(), AT_REMOVEDIR) != 0 &&
	    errno != ENOTEMPTY && errno != EEXIST) {
		report_failure("cannot remove " + dest);
		return 1;
	}
	printf("Quillon is removed from %s\n", dest.c_str());
	return 0;
}

// One answer from standard input, without its line end and surrounding
// blanks. False at the end of the input with nothing read.
bool ask_line(const char *prompt, std::string &answer)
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
	if (!ask_line(prompt, answer)) {
		fprintf(stderr, "qn installtool: no answer on standard input; nothing installed\n");
		return 1;
	}
	std::string dest = full_name(answer.empty() ? kDefaultDest : answer.c_str());
	bool upgrade = is_installation(dest);
	std::string q = (upgrade ? "Replace the installation of Quillon in " : "Install Quillon in ") + dest +
	                "? [y/n] ";
	for (;;) {
		if (!ask_line(q.c_str(), answer)) {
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
	int rc = install_tree(dest.c_str(), !getenv("QN_NOLINKS"), upgrade, argv0);
	if (rc == 0) printf("Quillon is installed in %s\n", dest.c_str());
	return rc;
}

}  // namespace

int qn_main(int argc, char **argv)
{
	if (argc < 2) die_with_usage();
	const char *cmd = argv[1];

	// bin and pwd answer the installer's look-up of an installation on the
	// PATH: a directory without a record is none, whatever it holds.
	if (!strcmp(cmd, "bin") || !strcmp(cmd, "pwd")) {
		bool bin = !strcmp(cmd, "bin");
		if (argc != (bin ? 2 : 3) || (!bin && !*argv[2])) die_with_usage();
		std::string dir = bin ? self_dir_or_die(argv[0]) : full_name(argv[2]);
		if (dir.empty()) return !report_failure(argv[2]);
		std::string why;
		Installed state = installation_at(dir, nullptr, &why);  // checked whole, nothing kept
		if (state != Installed::kYes) return report_no_installation(dir, state, why);
		printf("%s\n", dir.c_str());
		return 0;
	}
	if (!strcmp(cmd, "install")) return cmd_install(argc, argv);
	if (!strcmp(cmd, "uninstall") || !strcmp(cmd, "verify")) {
		if (argc != 3 || !*argv[2]) die_with_usage();
		return !strcmp(cmd, "verify") ? cmd_verify(argv[2]) : cmd_uninstall(argv[2]);
	}
	if (!strcmp(cmd, "version")) {
		if (argc != 2) die_with_usage();
		printf("%s\n", kVersion);
		return 0;
	}
	if (!strcmp(cmd, "installtool")) return cmd_installtool(argv[0]);
	if (!strcmp(cmd, "help")) {
		// To standard error: lode runs this for its usage errors, when its
		// standard output may be an archive.
		if (argc != 4 || strcmp(argv[2], "-s") || strcmp(argv[3], "lode")) die_with_usage();
		fputs(kLodeUsage, stderr);
		return 0;
	}
	die_with_usage();
}
