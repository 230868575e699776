// The links an install makes outside the installation ("qn" in the link
// directory, $QN_LINKDIR else /usr/bin) and their removal. The record names
// them, and others may have written in the record or in the directories on
// the way: each is looked at and changed in the directory it was reached
// in, from the root and without following a link, never through a name that
// a link or a rename could point elsewhere meanwhile.
#include "qn_internal.h"

#include "utils.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace qncmd {
namespace {

// Whether name in the directory open as dirfd is a symbolic link to dest's
// qn: a link an install made.
bool links_to_qn_at(int dirfd, const std::string &name, const std::string &dest)
{
	std::vector<char> target(PATH_MAX + 1);
	ssize_t n = readlinkat(dirfd, name.c_str(), target.data(), target.size());
	return n > 0 && (size_t)n < target.size() && std::string(target.data(), (size_t)n) == dest + "/qn";
}

}  // namespace

int open_parent_of(const std::string &abs, std::string *last)
{
	size_t first = abs.find_first_not_of('/');
	if (first == std::string::npos) {  // "/" or "//": no name in a directory
		errno = ENOENT;
		return -1;
	}
	qn::Fd root(open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
	if (!root) return -1;
	return open_parent_beneath(root.get(), abs.substr(first), last);
}

// The link is named by its directory's real name, so that its removal can
// reach it without following a link. A link directory that is missing,
// not a directory or not writable is skipped, and a name there that is not
// a symbolic link (someone else's qn) is left alone: each is said, since
// the admin asked for the link.
std::string link_to_make(Reports &rep)
{
	const char *dir = getenv("QN_LINKDIR");
	const std::string given = dir ? dir : "/usr/bin";
	const std::string skip = "no link made for qn: ";
	char *real = realpath(given.c_str(), nullptr);
	if (!real) {
		rep.warn(Fault::say(skip + (errno == ENOENT ? "the link directory " + given + " does not exist"
		                                            : "the link directory " + given + ": " + strerror(errno)) +
		                    "; create it, or set QN_LINKDIR to the directory for the link"));
		return "";
	}
	std::string name = real;
	free(real);
	struct stat sb;
	if (stat(name.c_str(), &sb) != 0 || !S_ISDIR(sb.st_mode)) {
		rep.warn(Fault::say(skip + given + " is not a directory; set QN_LINKDIR to the directory for the link"));
		return "";
	}
	if (access(name.c_str(), W_OK) != 0) {
		rep.warn(Fault::say(skip + "this user may not write in " + given +
		                    "; install as a user who may, or set QN_LINKDIR to a directory of your own"));
		return "";
	}
	name += name == "/" ? "qn" : "/qn";
	std::string last;
	qn::Fd parent(open_parent_of(name, &last));
	if (!parent) {
		rep.warn(Fault::system(skip + name));
		return "";
	}
	if (fstatat(parent.get(), last.c_str(), &sb, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISLNK(sb.st_mode)) {
		rep.warn(Fault::say(name + " exists and is not a symbolic link; left alone"));
		return "";
	}
	return name;
}

// Made aside and renamed over in its directory, so that an old link is
// replaced in one step; an old link to somewhere else is named.
Fault make_link(const std::string &name, const std::string &dest, Reports &rep)
{
	std::string last;
	qn::Fd dir(open_parent_of(name, &last));
	if (!dir) return Fault::system(name);
	std::vector<char> old(PATH_MAX + 1);
	ssize_t n = readlinkat(dir.get(), last.c_str(), old.data(), old.size());
	const std::string was = n > 0 && (size_t)n < old.size() ? std::string(old.data(), (size_t)n) : "";
	std::string tmp = ".qn-link." + std::to_string(getpid());
	unlinkat(dir.get(), tmp.c_str(), 0);
	if (symlinkat((dest + "/qn").c_str(), dir.get(), tmp.c_str()) != 0)
		return Fault::system(name.substr(0, name.size() - last.size()) + tmp);
	if (renameat(dir.get(), tmp.c_str(), dir.get(), last.c_str()) != 0) {
		Fault f = Fault::system(name);
		unlinkat(dir.get(), tmp.c_str(), 0);
		return f;
	}
	if (!was.empty() && was != dest + "/qn")
		rep.warn(Fault::say("replaced the link " + name + ", which led to " + octal_escaped(was) + ", with one to " +
		                    dest + "/qn"));
	return {};
}

bool links_to_qn_in(const std::string &abs, const std::string &dest)
{
	std::string last;
	qn::Fd dir(open_parent_of(abs, &last));
	return dir && links_to_qn_at(dir.get(), last, dest);
}

// A record line that someone added, or a directory on the way that they
// flip, cannot have a file removed in a directory other than the one
// looked into.
int remove_made_links(const std::vector<std::string> &made, const std::string &dest, Reports &rep)
{
	int errors = 0;
	for (const std::string &l : made) {
		std::string last;
		qn::Fd dir(open_parent_of(l, &last));
		struct stat sb;
		if (!dir && errno == ELOOP) {
			rep.say("Kept " + l + ": its directory is reached through a symbolic link");
		} else if (!dir || fstatat(dir.get(), last.c_str(), &sb, AT_SYMLINK_NOFOLLOW) != 0) {
			if (errno != ENOENT && errno != ENOTDIR) {
				rep.warn(Fault::system("cannot remove " + l));
				errors++;
			}
		} else if (!links_to_qn_at(dir.get(), last, dest)) {
			rep.say("Kept " + l + ": no longer a link to this installation");
		} else if (unlinkat(dir.get(), last.c_str(), 0) != 0) {
			if (errno != ENOENT) {
				rep.warn(Fault::system("cannot remove " + l));
				errors++;
			}
		} else {
			rep.say("Removed the link " + l + ": it led to " + dest + "/qn");
		}
	}
	return errors;
}

}  // namespace qncmd
