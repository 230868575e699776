// uninstall: removes what the record lists and is still as installed, then
// the links the installs made, the record and the directory if it is empty.
// What the record does not list, or what changed since, is kept and named.
#include "qn_internal.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

namespace qncmd {
namespace {

// The entries of in's record removed, deepest first (the record lists each
// directory before what it holds). Each entry is looked at and removed in
// one directory, opened once beneath the top: a directory renamed or
// swapped for a link meanwhile can neither lead the removal out of the
// installation nor have it remove what another directory holds after
// checking this one. What is kept because it changed goes into *kept, what
// fails to rep; the number of failures.
int remove_entries(const Installation &in, std::map<std::string, std::string> *kept, Reports &rep)
{
	const std::string &dest = in.dest;
	const int top = in.top.get();
	int errors = 0;
	for (auto it = in.rec.entries.rbegin(); it != in.rec.entries.rend(); ++it) {
		const qnrec::Entry &e = *it;
		std::string detail, last;
		qn::Fd parent(open_parent_beneath(top, e.path, &last));
		if (e.kind != qnrec::Entry::kDir) {
			Found found = parent ? check_entry_at(parent.get(), last, e, &detail) : parent_fault(errno);
			if (found == Found::kMissing) continue;
			if (found == Found::kUnreadable) {
				rep.warn(Fault::system(dest + "/" + e.path));
				errors++;
				continue;
			}
			if (found == Found::kChanged) {
				// Another kind of entry in its place is named as added.
				if (parent && kind_at(parent.get(), last.c_str()) == e.kind)
					(*kept)[dest + "/" + e.path] = "changed since it was installed";
				continue;
			}
		}
		if (!parent) continue;
		if (unlinkat(parent.get(), last.c_str(), e.kind == qnrec::Entry::kDir ? AT_REMOVEDIR : 0) == 0) continue;
		if (e.kind == qnrec::Entry::kDir && (errno == ENOTEMPTY || errno == EEXIST || errno == ENOENT ||
		                                     errno == ENOTDIR))
			continue;  // what keeps it is named
		rep.warn(Fault::system("cannot remove " + dest + "/" + e.path));
		errors++;
	}
	return errors;
}

}  // namespace

Fault uninstall_installation(const Installation &in, Reports &rep)
{
	const std::string &dest = in.dest;
	const int top = in.top.get();

	std::vector<std::string> added;
	std::string failed;
	if (!collect_added(top, "", listed_in(in.rec), &added, &failed)) return Fault::system(dest + "/" + failed);
	std::map<std::string, std::string> kept;  // path, why
	for (const std::string &p : added) kept[dest + "/" + p] = "not part of the installation";

	int errors = remove_entries(in, &kept, rep);
	for (auto &[path, why] : kept) rep.say("Kept " + path + ": " + why);
	errors += remove_made_links(in.rec.made_links, dest, rep);
	if (errors) return Fault::say("Quillon is not wholly removed from " + dest + "; its record stays");
	if (unlinkat(top, qnrec::kRecordName, 0) != 0)
		return Fault::system("cannot remove " + dest + "/" + qnrec::kRecordName);
	// The directory itself, while its name still stands for it.
	struct stat mine, named;
	if (in.parent && fstat(top, &mine) == 0 &&
	    fstatat(in.parent.get(), in.name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && mine.st_dev == named.st_dev &&
	    mine.st_ino == named.st_ino && unlinkat(in.parent.get(), in.name.c_str(), AT_REMOVEDIR) != 0 &&
	    errno != ENOTEMPTY && errno != EEXIST)
		return Fault::system("cannot remove " + dest);
	return {};
}

}  // namespace qncmd
