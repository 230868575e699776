// qn-pack's checks of a product tree: what cannot make a working installer
// is refused before anything is written.

#include <fcntl.h>
#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fileutils.h"
#include "pack.h"

namespace {

const char *kind_of(mode_t m)
{
	if (S_ISFIFO(m)) return "a named pipe";
	if (S_ISSOCK(m)) return "a socket";
	if (S_ISCHR(m)) return "a character device";
	if (S_ISBLK(m)) return "a block device";
	return "a special file";
}

std::vector<std::string> entries_or_die(const std::string &dir)
{
	std::vector<std::string> names;
	int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (fd < 0 || list_dir_sorted(fd, &names) != 0) {
		int e = errno;
		if (fd >= 0) close(fd);
		die("cannot read %s: %s", dir.c_str(), strerror(e));
	}
	close(fd);
	return names;
}

}  // namespace

// The archive carries regular files (below 4 GiB) and symbolic links, with
// paths of at most 1023 bytes ("quillon/" included); directories come with
// what they hold. A tree
// with anything else in it cannot be installed as it is, so it is refused
// here, before anything is written. rel is the path in the archive.

void check_tree_or_die(const std::string &dir, const std::string &rel, uint64_t *bytes)
{
	std::vector<std::string> names = entries_or_die(dir);
	if (names.empty()) {
		fprintf(stderr, "qn-pack: warning: the empty directory %s is not carried\n", dir.c_str());
	}
	for (auto &n : names) {
		std::string path = dir + "/" + n, r = rel + "/" + n;
		struct stat sb;
		if (lstat(path.c_str(), &sb) != 0) die("cannot read %s: %s", path.c_str(), strerror(errno));
		// The only limit on names: the installer, lode and qn reach every
		// one by descriptor, one component at a time.
		if (r.size() > 1023)
			die("cannot carry %s: its name in the archive is longer than 1023 bytes, the most an entry's name holds",
			    path.c_str());
		if (S_ISDIR(sb.st_mode)) {
			check_tree_or_die(path, r, bytes);
		} else if (S_ISREG(sb.st_mode)) {
			if ((unsigned long long)sb.st_size > 0xffffffffULL) die("cannot carry %s: it is 4 GiB or larger", path.c_str());
			if (access(path.c_str(), R_OK) != 0) die("cannot read %s: %s", path.c_str(), strerror(errno));
			*bytes += (uint64_t)sb.st_size;
		} else if (S_ISLNK(sb.st_mode)) {
			if (sb.st_size > 1023) die("cannot carry %s: its target is longer than 1023 bytes", path.c_str());
		} else {
			die("cannot carry %s: it is %s, and the archive holds only files, symbolic links and directories",
			    path.c_str(), kind_of(sb.st_mode));
		}
	}
}

// The installer runs the product's qn from the extracted tree's top, found
// through the PATH it sets; without one there it would find another.
void check_product_command_or_die(const std::string &root)
{
	struct stat sb;
	std::string qn = root + "/qn";
	if (lstat(qn.c_str(), &sb) != 0 || !S_ISREG(sb.st_mode) || !(sb.st_mode & S_IXUSR))
		die("cannot carry %s: it holds no executable regular file qn at its top, and the installer would run "
		    "whatever qn it finds on PATH",
		    root.c_str());
}

// The installer makes each link of the tree's "symlinks" list (lines
// TARGET|NAME, up to the first line without a '|') relative to the tree's
// top. A name that is absolute, climbs out with "..", or passes through a
// symbolic link (one of the tree's, or one that an earlier line makes) would
// put a link outside the tree, where nothing removes it: such a list is
// refused here, naming its line. The list is read the way the installer
// reads it: pieces of at most 2047 bytes, trailing newlines chomped.
void check_symlinks_list_or_die(const std::string &root)
{
	std::string list = root + "/symlinks";
	struct stat sb;
	if (lstat(list.c_str(), &sb) != 0 || !S_ISREG(sb.st_mode)) return;  // the installer reads only a file
	FILE *f = fopen(list.c_str(), "re");
	if (!f) die("cannot read %s: %s", list.c_str(), strerror(errno));
	std::vector<std::string> made;  // the names earlier lines link, clean
	char piece[2048];
	for (int line = 1, next = 1; fgets(piece, sizeof piece, f); line = next) {
		size_t len = strlen(piece);
		if (len > 0 && piece[len - 1] == '\n') next++;
		while (len > 0 && (piece[len - 1] == '\n' || piece[len - 1] == '\r')) piece[--len] = 0;
		char *bar = strchr(piece, '|');
		if (!bar) break;
		const char *name = bar + 1;
		auto refuse = [&](const std::string &why) {
			fclose(f);
			die("cannot carry %s: its line %d, \"%s\", makes a link %s", list.c_str(), line, piece, why.c_str());
		};
		if (name[0] == '/') refuse("at an absolute name");
		std::vector<std::string> parts;
		for (const char *p = name; *p;) {
			const char *e = strchrnul(p, '/');
			std::string c(p, e);
			if (c == "..") refuse("outside the tree (a .. component)");
			if (!c.empty() && c != ".") parts.push_back(c);
			p = *e ? e + 1 : e;
		}
		std::string clean;
		for (size_t i = 0; i < parts.size(); i++) {
			if (i + 1 < parts.size()) {
				std::string dir = clean.empty() ? parts[i] : clean + "/" + parts[i];
				struct stat db;
				bool in_tree = lstat((root + "/" + dir).c_str(), &db) == 0;
				if ((in_tree && S_ISLNK(db.st_mode)) ||
				    (!in_tree && std::find(made.begin(), made.end(), dir) != made.end()))
					refuse("through the symbolic link " + dir);
			}
			clean += (clean.empty() ? "" : "/") + parts[i];
		}
		made.push_back(clean);
	}
	fclose(f);
}

