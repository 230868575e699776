// Opening a directory by a name that other users cannot lead elsewhere: the
// walk down to the temporary root of the install and the walk to the
// directory that --extract writes into are this one walk with two sets of
// options. Nothing here prints or exits; the flows say what a fault means.
//
// SECURITY: root may be asked to work under a directory that other users
// can change, and a name checked first and then followed could be made,
// between the two, to lead into a directory only root may enter. So the
// name is walked one component at a time from "/" (or the working
// directory), each opened relative to the one before with O_NOFOLLOW, and
// every directory on the way and the one named must be out of other users'
// reach (open_to_others). A symbolic link on the way is followed only when
// the caller allows it and it is ours or root's: it lies in a directory
// that was checked, so nobody else can swap it. Do not replace any of this
// with a check of the name: what is checked must be what was opened.

#include "extractor.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <string>
#include <vector>

#include "fileutils.h"
#include "internal.h"

const char *open_to_others(int fd)
{
	struct stat sb;
	if (fstat(fd, &sb) != 0) return "cannot be examined";
	if (sb.st_uid != 0 && sb.st_uid != geteuid()) return "belongs to another user";
	if ((sb.st_mode & (S_IWGRP | S_IWOTH)) && !(sb.st_mode & S_ISVTX)) {
		return "may be written by other users and is not sticky";
	}
	return nullptr;
}

walk_fault walk_checked(const char *path, const walk_options &opt, walked_dir *out)
{
	std::deque<std::string> todo;
	qn::Fd at;
	auto fail = [](walk_fault::kind k, int err = 0, const char *why = nullptr) { return walk_fault{k, err, why}; };
	// The start, "/" or ".", checked like every directory after it.
	auto start = [&](bool root) -> walk_fault {
		out->shown.assign(1, root ? '/' : '.');  // not = "/": g++ 12 -O2 warns of a false overlap
		at.reset(open(out->shown.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
		if (!at) return fail(walk_fault::failed, errno);
		if (const char *why = open_to_others(at.get())) return fail(walk_fault::others, 0, why);
		return {};
	};
	walk_fault f = start(*path == '/');
	if (f.what != walk_fault::none) return f;
	walk_push_components(&todo, path);
	for (int links = 0; !todo.empty();) {
		std::string c = todo.front();
		todo.pop_front();
		const std::string &shown = out->shown;
		std::string name = shown == "/" ? "/" + c : shown == "." ? c : shown + "/" + c;
		bool there = true;
		if (opt.follow_own_links) {
			struct stat ls;
			there = fstatat(at.get(), c.c_str(), &ls, AT_SYMLINK_NOFOLLOW) == 0;
			if (!there && errno != ENOENT) return fail(walk_fault::failed, errno);
			if (there && S_ISLNK(ls.st_mode)) {
				if (ls.st_uid != 0 && ls.st_uid != geteuid()) {
					out->shown = name;
					return fail(walk_fault::foreign_link);
				}
				if (++links > 40) return fail(walk_fault::failed, ELOOP);
				char target[PATH_MAX];
				ssize_t n = readlinkat(at.get(), c.c_str(), target, sizeof target);
				if (n < 0 || (size_t)n >= sizeof target) return fail(walk_fault::failed, n < 0 ? errno : ENAMETOOLONG);
				std::string text(target, (size_t)n);
				if (text[0] == '/' && (f = start(true)).what != walk_fault::none) return f;
				walk_push_components(&todo, text);
				continue;
			}
		}
		const bool last = todo.empty();
		if (!there && last && opt.make_last && c != "..") {
			if (mkdirat(at.get(), c.c_str(), 0755) != 0) return fail(walk_fault::failed, errno);
			out->made = true;
		}
		int flags = (last ? opt.last_flags : O_PATH) | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
		qn::Fd next(openat(at.get(), c.c_str(), flags));
		out->shown = name;  // a fault names the component it met
		if (!next) return fail(walk_fault::failed, errno);
		if (const char *why = open_to_others(next.get())) {
			// One made for us and then refused (a file system that reports
			// another owner) goes again.
			if (out->made) unlinkat(at.get(), c.c_str(), AT_REMOVEDIR);
			out->made = false;
			return fail(walk_fault::others, 0, why);
		}
		if (last && c != "..") {
			out->parent = std::move(at);
			out->last = c;
			out->dir = std::move(next);
			return {};
		}
		at = std::move(next);
	}
	// The path names no directory of its own ("/", ".", "a/.."): the one
	// reached.
	out->dir.reset(openat(at.get(), ".", opt.last_flags | O_DIRECTORY | O_CLOEXEC));
	return out->dir ? walk_fault{} : fail(walk_fault::failed, errno);
}
