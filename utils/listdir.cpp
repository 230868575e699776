// One sorted directory listing.
//
// list_dir_sorted(dirfd, names): *names gets the names in the directory open
//   as dirfd, "." and ".." left out, sorted by the bytes of the names, so
//   that whatever walks a tree in this order does so the same way on every
//   file system. dirfd itself is neither moved nor closed: the listing
//   reads a new open description of the same directory, from its start.
//   0, or -1 with errno from openat or readdir (the list is then empty).
// list_dir_sorted(dirfd, entries): the same with each name's type as the
//   listing gives it (a DT_ value; DT_UNKNOWN where the file system does
//   not say), which spares a status call per entry.
#include "fileutils.h"
#include "internal.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>

#include <algorithm>

namespace {

// Calls add(name, type) for every entry but "." and "..".
template <class Add>
int readEntries(int dirfd, Add add)
{
	// A dup would share the caller's reading position; this is a new one.
	int fd = openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (fd < 0) return -1;
	qn::Dir d(fdopendir(fd));
	if (!d) {
		qn::Fd close_it(fd);
		return -1;
	}
	errno = 0;
	while (struct dirent *e = readdir(d.get())) {
		const char *n = e->d_name;
		if (!(n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0)))) add(n, e->d_type);
		errno = 0;
	}
	return errno ? -1 : 0;
}

}  // namespace

int list_dir_sorted(int dirfd, std::vector<std::string> *names)
{
	names->clear();
	if (readEntries(dirfd, [names](const char *n, unsigned char) { names->emplace_back(n); }) != 0) {
		qn::SaveErrno keep;
		names->clear();
		return -1;
	}
	// std::string compares as unsigned bytes, the order wanted.
	std::sort(names->begin(), names->end());
	return 0;
}

int list_dir_sorted(int dirfd, std::vector<dir_entry> *entries)
{
	entries->clear();
	if (readEntries(dirfd, [entries](const char *n, unsigned char t) { entries->push_back({n, t}); }) != 0) {
		qn::SaveErrno keep;
		entries->clear();
		return -1;
	}
	std::sort(entries->begin(), entries->end(),
	          [](const dir_entry &a, const dir_entry &b) { return a.name < b.name; });
	return 0;
}
