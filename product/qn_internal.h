// The units of qn below its commands. qn.cpp and installtool.cpp are the
// commands: they alone print and choose the exit status. The units below
// them return a result or a Fault, and hand the lines a step says on its way
// (what an upgrade kept, a tree it could not remove) to the Reports the
// command gives them, in the order they happen.
#pragma once

#include "fileutils.h"  // walk_result
#include "internal.h"
#include "record.h"

#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

namespace qncmd {

constexpr const char kProduct[] = "Quillon";
constexpr const char kProductVersion[] = "1.0 (stand-in)";

// What stopped a step: one or more lines, each reported as "qn: LINE". None
// when empty.
struct Fault {
	std::vector<std::string> lines;

	// "NAME: the system error" for errno as it is now.
	static Fault system(const std::string &name);
	static Fault say(std::string line);
	// The same fault with one more line after it.
	Fault then(std::string line) &&;
	explicit operator bool() const { return !lines.empty(); }
};

// Where a step's lines go on its way; the commands print them.
class Reports {
public:
	virtual ~Reports() = default;
	virtual void say(const std::string &line) = 0;  // a line of its own, to standard output
	virtual void warn(const Fault &f) = 0;          // a failure that does not stop the step
};

// ---------------------------------------------------- product/qn (commands)

// The install of dirarg, reported; the exit status. An empty dirarg is a
// usage error (exit 2 from inside).
int install_command(const char *dirarg, bool links, bool upgrade, const char *argv0);

// ----------------------------------------------------- product/installtool

// The text-mode install tool, asking on standard input; the exit status.
int cmd_installtool(const char *argv0);

// ----------------------------------------------------------- product/detect

// What a directory is to qn: an installation (it holds a whole record), none
// (no record: a build directory or a product tree, whatever files it holds),
// or one with a damaged record, which nothing replaces or removes.
enum class Installed { kYes, kNo, kDamaged };

// The directory open as fd; rec, when not null, gets the record, *why what
// is damaged.
Installed installation_in(int fd, qnrec::Record *rec, std::string *why);
// The same for the directory named dir.
Installed installation_at(const std::string &dir, qnrec::Record *rec, std::string *why);
bool is_installation(const std::string &dir);
// "DIR holds no installation of Quillon" and why.
Fault no_installation(const std::string &dir, Installed state, const std::string &why);

// The directory part of path, by the library's dirname.
std::string directory_of(std::string path);
// The directory holding the running qn, links resolved; "" with *fault.
std::string self_dir(const char *argv0, Fault *fault);
// abs with its links resolved as far as it exists; the missing rest is
// appended unchanged. For comparing trees, not for use.
std::string resolve_existing_part(const std::string &abs);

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

// The installation named by dirarg, opened into *in; a fault when it is none.
// It is reached by walk_to (utils/walkto): a symbolic link of another
// user's on the way, the last component included, is refused.
Fault open_installation(const char *dirarg, Installation *in);

// What stopped walk_to on the way to dirarg, errno as it left it: another
// user's link, named with what to do, or the system error.
Fault walk_fault(const char *dirarg, const walk_result &r);

// ------------------------------------------------------------ product/links

// The directory that holds the absolute name abs, opened from the root one
// component at a time without following a symbolic link, and abs's last
// component in *last. A descriptor, or -1 with errno (ELOOP where a link is
// on the way).
int open_parent_of(const std::string &abs, std::string *last);
// The link "qn" that -S asks for, or "" when none is to be made; why not
// (a link directory missing, not a directory or not writable, a name there
// that is not a symbolic link) is said to rep.
std::string link_to_make(Reports &rep);
// The link name to dest's qn, made aside and renamed over; a link it
// replaces that led elsewhere is said to rep.
Fault make_link(const std::string &name, const std::string &dest, Reports &rep);
// Whether the absolute name abs is a symbolic link to dest's qn.
bool links_to_qn_in(const std::string &abs, const std::string &dest);
// Removes the links of made that still point at dest's qn, each in its
// directory reached from the root without following a link; what is kept
// and what fails go to rep. The number of failures.
int remove_made_links(const std::vector<std::string> &made, const std::string &dest, Reports &rep);

// ------------------------------------------------------------ product/verify

// How an entry of the record stands on disk now.
enum class Found { kAsInstalled, kMissing, kChanged, kUnreadable };

// The entry e, whose last component is name in the directory open as
// parent, against the record; *detail says what changed.
Found check_entry_at(int parent, const std::string &name, const qnrec::Entry &e, std::string *detail);
// How a directory on the way to an entry that cannot be opened stands.
Found parent_fault(int err);

// One entry of the record that is not as installed.
struct Finding {
	const qnrec::Entry *entry;
	Found found;         // never kAsInstalled
	std::string detail;  // kChanged: what
	Fault fault;         // kUnreadable: why
};

// Every entry of in's record against the disk, in the record's order.
std::vector<Finding> verify_installation(const Installation &in);
// The copies an upgrade kept of the admin's changed files (NAME.qn-saved
// beside a recorded file or link NAME), relative to the top.
std::vector<std::string> saved_copies(const Installation &in);

// --------------------------------------------------------- product/uninstall

// Removes the installation in (its entries still as installed, the links
// its installs made, the record, the directory if empty); what is kept and
// what fails on the way go to rep. A fault: not wholly removed.
Fault uninstall_installation(const Installation &in, Reports &rep);

// ----------------------------------------------------------- product/upgrade

// Besides the kinds a record lists: no such name (nor a directory on its
// way), and anything else (a named pipe, a device, a link or file where a
// directory should be on the way, a name that cannot be looked at).
constexpr int kAbsent = -1, kOther = -2;

// The kind of name's entry in dirfd, not following a link.
int kind_at(int dirfd, const char *name);

using Listed = std::map<std::string, int>;  // a record's paths and their kinds
Listed listed_in(const qnrec::Record &rec);

// What the admin added to the installation open as dirfd: every name that
// its record does not list, or lists as another kind. Listed directories are
// looked into; an added one is one name, whatever it holds. False, with
// errno and *failed, when a directory cannot be read.
bool collect_added(int dirfd, const std::string &rel, const Listed &listed, std::vector<std::string> *added,
                   std::string *failed);

// The install under way (install.cpp), as far as an upgrade looks at it.
struct InstallRun;

// What the admin added to the installation replaced, planned into the new
// tree (run.added, run.carry), and its configuration carried where the new
// tree has none of its own. A fault stops the upgrade before anything of
// the old installation changed.
Fault plan_upgrade(InstallRun &run, Reports &rep);
// Keeps a copy of each file or link of the installation replaced that the
// admin changed since it was installed (contents, mode or link target)
// beside its name in the new tree, as NAME.qn-saved, after the new record is
// written (the copies are not part of the installation). A fault stops the
// upgrade before anything of the old installation changed.
Fault save_changed_files(InstallRun &run, Reports &rep);
// Moves what run.carry names from the old tree into the new one, saying
// "Kept ..." for each, then the lines of run.saved; a fault when one cannot
// be moved.
Fault carry_added(InstallRun &run, Reports &rep);

// ----------------------------------------------------------- product/install

// One install's state, from the first look at the destination to the
// commit: what was asked, the trees and directories involved (opened once,
// read and changed through the descriptors from then on), and the plan.
struct InstallRun {
	// Asked.
	bool links = false, upgrade = false;
	std::string src, dest;  // this qn's tree, the destination (absolute)
	struct stat src_st {};

	// Found at the destination.
	qnrec::Record old;  // the record of the installation replaced
	qn::Fd destfd;      // the destination, when it exists
	bool replace = false;
	std::string parent, dest_name;  // its directory, its name there
	qn::Fd parentfd;

	// Made.
	std::string tmp;  // the hidden new tree (after the exchange: the old one)
	qn::Fd tmpfd;
	std::vector<std::string> added, carry;  // the admin's names; those moved over
	std::vector<std::string> saved;         // the lines naming the admin's changed files kept as NAME.qn-saved
	std::string link;                       // the link to make, "" for none
	bool committed = false;                 // the new tree stands under dest
};

// The source and destination looked at and the destination's directory
// opened. A fault: nothing made.
Fault prepare_install(InstallRun &run, const char *dirarg, const char *argv0);
// The new tree made beside the destination under a hidden name and its
// record written. A fault with run.tmp empty: nothing made; else the
// hidden tree is to be discarded.
Fault stage_install(InstallRun &run, Reports &rep);
// The new tree put in place, and what the admin added carried into it. A
// fault with run.committed: the new installation stands and the old one is
// left in run.tmp; else nothing changed and the hidden tree is to be
// discarded.
Fault commit_install(InstallRun &run, Reports &rep);
// Removes the hidden tree (a partial copy, or the old installation after
// the commit); what stops it goes to rep.
void discard_hidden_tree(InstallRun &run, Reports &rep);

// From the commit to the end of the install: SIGINT, SIGTERM and SIGHUP
// wait (a commit stopped halfway could leave the admin's files in a tree
// that is then removed), and on leaving nothing is left for the interrupt
// guard to remove; a signal that came meanwhile ends qn then.
class CommitPhase : qn::HeldInterrupts {
public:
	CommitPhase() = default;
	~CommitPhase();
};

}  // namespace qncmd
