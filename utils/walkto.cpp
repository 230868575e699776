// Reaching a name without following another user's symbolic link.
//
// walk_to(path, flags, r): the directory that holds path's last component,
//   reached from "/" (path absolute) or the working directory one component
//   at a time, each opened relative to the one before with O_NOFOLLOW.
//   A symbolic link met on the way, the last component included, is
//   followed only when it belongs to root or to the effective user; one of
//   another user's stops the walk (EPERM, r->link naming it). The result
//   is a descriptor of that directory (O_RDONLY where it may be read, else
//   O_PATH), with r->last the last component's name in it (empty when path
//   names "/") and r->name the absolute name reached, free of links, "."
//   and "..". The last component itself need not exist; directories on the
//   way must, unless kWalkMakeParents asks for them to be made (0755, less
//   the umask). -1 with errno: ENOENT, ENOTDIR, EACCES, ELOOP (more than
//   40 links), ENAMETOOLONG, EPERM (a link of another user's), or an
//   error of mkdirat.
//
// SECURITY: root may be asked to act on a name that passes through a
// directory other users can write in (a shared 1777 directory). Had it
// checked the name and then used it, or followed a link that such a user
// made, he could lead root into a directory only root may enter. Linux's
// protected_symlinks refuses another user's link only in sticky
// directories; this walk refuses it everywhere. Each component is opened
// once and its descriptor is what the next step stands on, so nothing
// looked at can be swapped before it is used; a link is read through the
// descriptor that was checked, never by its name again. Do not replace
// the walk with a check by name.
#include "fileutils.h"
#include "internal.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>

namespace {

std::string join(const std::string &dir, const std::string &name) { return dir == "/" ? "/" + name : dir + "/" + name; }

std::string up(const std::string &dir)
{
	size_t slash = dir.rfind('/');
	return slash == 0 || slash == std::string::npos ? "/" : dir.substr(0, slash);
}

// The directory open as at, for reading where we may read it.
int hand_over(qn::Fd at)
{
	int fd = openat(at.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	return fd >= 0 || errno != EACCES ? fd : at.release();
}

}  // namespace

// The components of text, "." and empty ones left out, before what is
// still to walk.
void walk_push_components(std::deque<std::string> *todo, const std::string &text)
{
	std::deque<std::string> parts;
	for (size_t at = 0; at <= text.size();) {
		size_t end = text.find('/', at);
		if (end == std::string::npos) end = text.size();
		if (end > at && text.compare(at, end - at, ".") != 0) parts.push_back(text.substr(at, end - at));
		at = end + 1;
	}
	todo->insert(todo->begin(), parts.begin(), parts.end());
}

namespace {

// One walk's state: the directory it stands on (its name in r->name), what
// is still to walk, the links followed so far, and the result it fills in.
struct Walk {
	walk_result *r;
	qn::Fd at;
	std::deque<std::string> todo;
	int links = 0;

	bool start_at_root()
	{
		r->name.assign(1, '/');  // not = "/": g++ 12 -O2 warns of a false overlap (-Wrestrict)
		at.reset(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
		return at.ok();
	}

	// Stands on "/" (path absolute) or the working directory, with path's
	// components to walk. false with errno.
	bool start(const char *path)
	{
		walk_push_components(&todo, path);
		if (*path == '/') return start_at_root();
		char cwd[PATH_MAX];
		if (!getcwd(cwd, sizeof cwd)) return false;
		r->name = cwd;
		at.reset(open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
		return at.ok();
	}

	// The symbolic link here, named c in the directory stood on, read
	// through its descriptor: refused when another user's (EPERM, r->link
	// naming it) or the 41st (ELOOP), else its target's components put
	// before what is still to walk, from "/" when it is absolute. false
	// with errno.
	bool follow(int here, const struct stat &sb, const std::string &c)
	{
		if (sb.st_uid != 0 && sb.st_uid != geteuid()) {
			r->link = join(r->name, c);
			errno = EPERM;
			return false;
		}
		if (++links > 40) {
			errno = ELOOP;
			return false;
		}
		char target[PATH_MAX];
		ssize_t n = readlinkat(here, "", target, sizeof target);
		if (n < 0) return false;
		if ((size_t)n >= sizeof target) {
			errno = ENAMETOOLONG;
			return false;
		}
		std::string text(target, (size_t)n);
		if (text[0] == '/' && !start_at_root()) return false;
		walk_push_components(&todo, text);
		return true;
	}

	// The end: the directory stood on holds the last component, c.
	int found(const std::string &c)
	{
		r->last = c;
		r->name = join(r->name, c);
		return hand_over(std::move(at));
	}

	// The path ended on a directory with no name of its own ("/", ".",
	// "a/..", a link to one): its parent, reached from it, holds it.
	int ended_on_directory()
	{
		if (r->name == "/") return hand_over(std::move(at));
		r->last = r->name.substr(r->name.rfind('/') + 1);
		qn::Fd parent(openat(at.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
		if (!parent) return -1;
		return hand_over(std::move(parent));
	}
};

}  // namespace

// The walk's steps: one component at a time, ".." back up, a missing one
// made or found last, a link followed, a directory stood on.
int walk_to(const char *path, int flags, walk_result *r)
{
	*r = walk_result();
	if (!*path) {
		errno = ENOENT;
		return -1;
	}
	Walk w{r, {}, {}};
	if (!w.start(path)) return -1;
	while (!w.todo.empty()) {
		std::string c = w.todo.front();
		w.todo.pop_front();
		if (c == "..") {
			qn::Fd next(openat(w.at.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
			if (!next) return -1;
			w.at = std::move(next);
			r->name = up(r->name);
			continue;
		}
		if (c.size() > NAME_MAX) {
			errno = ENAMETOOLONG;
			return -1;
		}
		// One open of the component, not following it (a link is opened
		// itself): what is looked at below is what the next step stands on.
		qn::Fd here(open_step(w.at.get(), c.c_str(), O_PATH));
		if (!here) {
			if (errno != ENOENT) return -1;
			if (w.todo.empty()) return w.found(c);
			if (!(flags & kWalkMakeParents)) return -1;
			if (mkdirat(w.at.get(), c.c_str(), 0755) != 0 && errno != EEXIST) return -1;
			w.todo.push_front(c);  // looked at again, whoever made it
			continue;
		}
		struct stat sb;
		if (fstat(here.get(), &sb) != 0) return -1;
		if (S_ISLNK(sb.st_mode)) {
			if (!w.follow(here.get(), sb, c)) return -1;
			continue;
		}
		if (w.todo.empty()) return w.found(c);
		if (!S_ISDIR(sb.st_mode)) {
			errno = ENOTDIR;
			return -1;
		}
		w.at = std::move(here);
		r->name = join(r->name, c);
	}
	return w.ended_on_directory();
}
