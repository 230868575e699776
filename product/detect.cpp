// Installation detection: what a directory is to qn (an installation, none,
// or one whose record is damaged), where this qn runs from, and opening an
// installation once for verify and uninstall.
//
// An installation is a directory that holds the installation record
// (record.h), which qn install writes; nothing else makes one, a file named
// qn least of all: a build directory on the PATH holds one too.
#include "qn_internal.h"

#include "fileutils.h"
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

Fault Fault::system(const std::string &name) { return say(name + ": " + strerror(errno)); }

Fault Fault::say(std::string line)
{
	Fault f;
	f.lines.push_back(std::move(line));
	return f;
}

Fault Fault::then(std::string line) &&
{
	lines.push_back(std::move(line));
	return std::move(*this);
}

std::string directory_of(std::string path) { return dirname(path.data()); }

std::string self_dir(const char *argv0, Fault *fault)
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
	*fault = Fault::system("cannot find the directory of this qn");
	return "";
}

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

Installed installation_in(int fd, qnrec::Record *rec, std::string *why)
{
	if (qnrec::read_record(fd, rec, why) == 0) return Installed::kYes;
	if (errno == ENOENT || errno == ENOTDIR) return Installed::kNo;
	if (errno != EINVAL) *why = strerror(errno);
	return Installed::kDamaged;
}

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

Fault no_installation(const std::string &dir, Installed state, const std::string &why)
{
	if (state == Installed::kDamaged)
		return Fault::say(dir + " holds no installation of Quillon: its record is damaged (" + why + ")");
	return Fault::say(dir + " holds no installation of Quillon (no record " + qnrec::kRecordName + ")");
}

Fault walk_fault(const char *dirarg, const walk_result &r)
{
	if (errno == EPERM && !r.link.empty())
		return Fault::say(std::string(dirarg) + ": " + r.link +
		                  " is a symbolic link of another user's; name the directory it leads to, if that is "
		                  "the one you mean, or have the link removed");
	return Fault::system(dirarg);
}

Fault open_installation(const char *dirarg, Installation *in)
{
	in->dest = full_name(dirarg);
	if (in->dest.empty()) return Fault::system(dirarg);
	// SECURITY: reached one component at a time, so that no link another
	// user made or swapped in on the way leads the removal or the check
	// into a directory that only root may enter.
	walk_result r;
	qn::Fd at(walk_to(dirarg, 0, &r));
	if (!at) {
		if (errno == ENOENT)
			return Fault::say(in->dest + " does not exist; name the directory of an installation of Quillon");
		if (errno == ENOTDIR) return no_installation(in->dest, Installed::kNo, "");
		return walk_fault(dirarg, r);
	}
	in->dest = r.name;
	const std::string &dest = in->dest;
	if (r.last.empty()) {
		in->top.reset(openat(at.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));  // "/"
	} else {
		in->name = r.last;
		in->parent = std::move(at);
		in->top.reset(openat(in->parent.get(), in->name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
	}
	if (!in->top && errno == ENOENT)
		return Fault::say(dest + " does not exist; name the directory of an installation of Quillon");
	std::string why;
	Installed state = !in->top && (errno == ENOENT || errno == ENOTDIR) ? Installed::kNo
	                  : !in->top                                        ? Installed::kDamaged
	                                                                    : installation_in(in->top.get(), &in->rec, &why);
	if (!in->top && state == Installed::kDamaged) return Fault::system(dest);
	if (state != Installed::kYes) return no_installation(dest, state, why);
	return {};
}

}  // namespace qncmd
