// qn-pack's checks of a product tree: what cannot make a working installer
// is refused before anything is written.

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "fileutils.h"
#include "pack.h"
#include "symlinks.h"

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

// The bits of a mode that the archive does not carry, by name: "" for none,
// else "the set-user-id bit", "the set-user-id and sticky bits", ...
std::string special_bits(mode_t m)
{
	std::vector<const char *> bits;
	if (m & S_ISUID) bits.push_back("set-user-id");
	if (m & S_ISGID) bits.push_back("set-group-id");
	if (m & S_ISVTX) bits.push_back("sticky");
	std::string s;
	for (size_t i = 0; i < bits.size(); i++) s += (i == 0 ? "" : i + 1 == bits.size() ? " and " : ", ") + std::string(bits[i]);
	return s.empty() ? s : "the " + s + (bits.size() > 1 ? " bits" : " bit");
}

}  // namespace

// The archive has no entries of directories, so no modes of theirs: lode
// makes every directory with 0777 less the installing user's umask, which
// the copy into the installation keeps. A directory of another mode (a
// private 0700 one above all) is named, once, and packing goes on.
void directory_mode_note(const std::string &path, mode_t mode)
{
	if ((mode & 07777) == 0755) return;
	fprintf(stderr,
	        "qn-pack: warning: the directory %s has mode %04o, and the archive carries no modes of directories: it is "
	        "installed with 0777 less the installing user's umask (0755 under umask 022)\n",
	        path.c_str(), (unsigned)(mode & 07777));
}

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
			directory_mode_note(path, sb.st_mode);
			check_tree_or_die(path, r, bytes);
		} else if (S_ISREG(sb.st_mode)) {
			if ((unsigned long long)sb.st_size > 0xffffffffULL) die("cannot carry %s: it is 4 GiB or larger", path.c_str());
			if (access(path.c_str(), R_OK) != 0) die("cannot read %s: %s", path.c_str(), strerror(errno));
			*bytes += (uint64_t)sb.st_size;
			// The archive's mode field holds the permission bits alone.
			std::string lost = special_bits(sb.st_mode);
			if (!lost.empty())
				fprintf(stderr, "qn-pack: warning: %s has mode %04o, and the archive carries %04o: it is installed without %s\n",
				        path.c_str(), (unsigned)(sb.st_mode & 07777), (unsigned)(sb.st_mode & 0777), lost.c_str());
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

namespace {

// A list line as a message shows it: its line end dropped, and bytes that
// are not printable as octal escapes.
std::string shown(const symlinks_line &line)
{
	std::string b = line.bytes;
	while (!b.empty() && (b.back() == '\n' || b.back() == '\r')) b.pop_back();
	return octal_escaped(b, "\\");
}

// What the installer's copy of the tree at root holds when it makes the
// links: lode carries files and symbolic links, and a directory only with
// what it holds, so that a directory without a file or link somewhere
// below it (kEmptyDirectory) is not there.
class ExtractedTree {
public:
	enum Kind { kNothing, kEmptyDirectory, kDirectory, kSymlink, kOther };
	explicit ExtractedTree(const std::string &root) : root_(root) {}

	// What rel (components joined by '/', each directory on its way a
	// directory of the tree) is there.
	Kind kind(const std::string &rel)
	{
		struct stat sb;
		std::string path = root_ + "/" + rel;
		if (lstat(path.c_str(), &sb) != 0) return kNothing;
		if (S_ISLNK(sb.st_mode)) return kSymlink;
		if (!S_ISDIR(sb.st_mode)) return kOther;
		return carried(path) ? kDirectory : kEmptyDirectory;
	}

private:
	bool carried(const std::string &dir)
	{
		auto known = carried_.find(dir);
		if (known != carried_.end()) return known->second;
		bool found = false;
		std::vector<std::string> names;
		int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
		if (fd >= 0 && list_dir_sorted(fd, &names) == 0) {
			for (size_t i = 0; !found && i < names.size(); i++) {
				struct stat sb;
				std::string path = dir + "/" + names[i];
				if (lstat(path.c_str(), &sb) == 0) found = !S_ISDIR(sb.st_mode) || carried(path);
			}
		}
		if (fd >= 0) close(fd);
		return carried_[dir] = found;
	}

	std::string root_;
	std::map<std::string, bool> carried_;
};

// Why the installer would not make a link of line as it is written, for a
// message, or "".
std::string line_fault(const symlinks_line &line)
{
	switch (symlinks_line_fault(line)) {
	case symlinks_fault::none: return "";
	case symlinks_fault::too_long:
		return "is longer than " + std::to_string(kSymlinksPiece - 2) +
		       " bytes, the most the installer reads as one line (it takes each piece of a longer one for a line)";
	case symlinks_fault::nul: return "holds a NUL byte, and the installer reads the line only as far as that";
	case symlinks_fault::no_bar:
		return "holds no \"|\" between a target and a name, and the installer stops reading the list there (an empty "
		       "line ends it)";
	case symlinks_fault::empty_target: return "makes a link with an empty target, which no link can hold";
	case symlinks_fault::empty_name: return "makes a link with an empty name";
	case symlinks_fault::absolute: return "makes a link at an absolute name";
	case symlinks_fault::dotdot: return "makes a link outside the tree (a .. component)";
	case symlinks_fault::names_directory:
		return "makes a link at a name that ends in \"/\" or \"/.\", which names a directory, not a link";
	}
	return "";
}

}  // namespace

// The installer makes each link of the tree's "symlinks" list beneath the
// tree's top, refuses a name that would land outside it (absolute, with a ..
// component, through a symbolic link of the tree's or one that an earlier
// line makes), and makes no link where the name is taken already or its
// directory is missing. Every such line is refused here, and so is one
// that the installer would read otherwise than it looks (with no "|", a
// NUL byte, over-long), so that what is packed is what gets made.
std::string symlinks_list_fault(const std::string &root, std::vector<ListedLink> *links, unsigned *unread_after)
{
	links->clear();
	if (unread_after) *unread_after = 0;
	std::string list = root + "/symlinks";
	struct stat sb;
	if (lstat(list.c_str(), &sb) != 0 || !S_ISREG(sb.st_mode)) return "";  // the installer reads only a file
	FILE *f = fopen(list.c_str(), "re");
	if (!f) return "cannot read " + list + ": " + strerror(errno);
	ExtractedTree tree(root);
	std::map<std::string, unsigned> made;  // the names earlier lines link, clean, and their lines
	std::string fault;
	SymlinksReader reader(f);
	symlinks_line line;
	auto refuse = [&](const std::string &why) {
		fault = "cannot carry " + list + ": its line " + std::to_string(line.number) + ", \"" + shown(line) + "\", " + why;
	};
	while (fault.empty() && reader.next(&line)) {
		std::string why = line_fault(line);
		if (!why.empty()) {
			refuse(why);
			break;
		}
		if (line.ends_list) {
			// An empty line ends the list: what follows it is never read.
			unsigned end = line.number;
			while (unread_after && !*unread_after && reader.next(&line))
				if (line.bytes.find_first_not_of("\r\n") != std::string::npos) *unread_after = end;
			break;
		}
		std::vector<std::string> parts = link_name_components(line.name);
		std::string clean;
		for (size_t i = 0; fault.empty() && i < parts.size(); i++) {
			const std::string &part = parts[i];
			if (part.size() > NAME_MAX) {
				refuse("makes a link whose name has a component longer than " + std::to_string(NAME_MAX) + " bytes");
				break;
			}
			clean += (clean.empty() ? "" : "/") + part;
			ExtractedTree::Kind kind = made.count(clean) ? ExtractedTree::kSymlink : tree.kind(clean);
			if (i + 1 == parts.size()) {
				if (made.count(clean))
					refuse("makes the link " + clean + " again (line " + std::to_string(made[clean]) + " makes it)");
				else if (kind != ExtractedTree::kNothing && kind != ExtractedTree::kEmptyDirectory)
					refuse("makes a link at " + clean + ", which the tree holds already, and the installer leaves it as "
					       "it is");
			} else if (kind == ExtractedTree::kSymlink) {
				refuse("makes a link through the symbolic link " + clean);
			} else if (kind == ExtractedTree::kOther) {
				refuse("makes a link in " + clean + ", which is not a directory");
			} else if (kind == ExtractedTree::kNothing) {
				refuse("makes a link in the directory " + clean + ", which the tree does not hold");
			} else if (kind == ExtractedTree::kEmptyDirectory) {
				refuse("makes a link in the directory " + clean +
				       ", which the installed tree does not hold: it is empty, and an empty directory is not carried");
			}
		}
		if (!fault.empty()) break;
		made[clean] = line.number;
		links->push_back({clean, line.target});
	}
	if (fault.empty() && ferror(f)) fault = "cannot read " + list + ": " + strerror(errno);
	fclose(f);
	if (!fault.empty()) links->clear();
	return fault;
}

void check_symlinks_list_or_die(const std::string &root)
{
	std::vector<ListedLink> links;
	unsigned end = 0;
	std::string fault = symlinks_list_fault(root, &links, &end);
	if (!fault.empty()) die("%s", fault.c_str());
	if (end)
		fprintf(stderr,
		        "qn-pack: warning: %s/symlinks: its line %u, which is empty, ends the list, and the installer reads none "
		        "of the lines after it\n",
		        root.c_str(), end);
}
