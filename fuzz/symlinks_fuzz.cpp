// Fuzz target for the product's symlinks list (fuzz_symlinks): qn-pack's
// check of a tree (symlinks_list_fault, tools/treecheck) and the installer's
// links (make_symlinks, installer/links, and what it skipped) on one tree,
// which must agree.
//
// Input: a description of a product tree, a line "--", then the bytes of
// its "symlinks" list (without a "--" line the whole input is the list, in
// the default tree). The description's lines:
//   f PATH          a regular file (its parents made as directories)
//   d PATH          a directory, empty unless later lines fill it
//   l PATH TARGET   a symbolic link holding TARGET (the rest of the line)
// PATH is relative, of plain components (no ".", "..", or empty one); a line
// that breaks this, or whose parent is no directory, is passed over.
//
// The tree, made afresh for every input (ROOT: a new directory under
// $QN_FUZZ_TMP/$TMPDIR):
//   ROOT/src/quillon   the product tree as described, with the list in it,
//                      which qn-pack checks
//   ROOT/ext/quillon   what lode extracts of it: files and links with the
//                      directories they lie in, so that an empty directory
//                      is not there; the installer makes the links here,
//                      from ROOT/ext
//   ROOT/ext/outside   must stay empty
// After every input: nothing changes in ROOT/ext but new symbolic links
// inside ROOT/ext/quillon; and when qn-pack accepted the list, the new
// links are exactly the ones it listed (name and target), and the installer
// said nothing. A list the installer would not follow as written must be
// refused by qn-pack. Any breach aborts, so libFuzzer saves the input.
// QN_FUZZ_VERBOSE=1 prints qn-pack's verdict and what the installer said.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "extractor.h"
#include "fuzz_util.h"
#include "pack.h"

using qnfuzz::fail;

// qn-pack's report-and-exit: the checks under test return their faults, so
// that reaching it is a fault of its own.
void die(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	char msg[1024];
	vsnprintf(msg, sizeof msg, fmt, ap);
	va_end(ap);
	fail("die() was called: %s", msg);
}

namespace {

std::string gRoot, gSrc, gExt;

// Makes path (plain components) beneath the directory top: its parents as
// directories, opened one at a time without following a link, then what
// kind says. False when a parent is no directory or the name is taken.
bool make_entry(const std::string &top, const std::string &path, char kind, const std::string &target)
{
	std::vector<std::string> parts;
	for (size_t at = 0; at <= path.size();) {
		size_t end = path.find('/', at);
		if (end == std::string::npos) end = path.size();
		std::string part = path.substr(at, end - at);
		if (part.empty() || part == "." || part == ".." || part.size() > 100) return false;
		parts.push_back(part);
		at = end + 1;
	}
	int dir = open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (dir < 0) fail("cannot open %s: %s", top.c_str(), strerror(errno));
	bool ok = true;
	for (size_t i = 0; ok && i + 1 < parts.size(); i++) {
		mkdirat(dir, parts[i].c_str(), 0755);
		int next = openat(dir, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
		close(dir);
		dir = next;
		ok = dir >= 0;
	}
	if (ok) {
		const char *name = parts.back().c_str();
		if (kind == 'd') {
			ok = mkdirat(dir, name, 0755) == 0;
		} else if (kind == 'l') {
			ok = symlinkat(target.c_str(), dir, name) == 0;
		} else {
			int fd = openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
			ok = fd >= 0 && write(fd, target.data(), target.size()) == (ssize_t)target.size();
			if (fd >= 0) close(fd);
		}
	}
	if (dir >= 0) close(dir);
	return ok;
}

// What a tree holds, by relative name: "d", "f CONTENT" or "l TARGET".
using Snapshot = std::map<std::string, std::string>;

void snapshot(const std::string &top, const std::string &rel, Snapshot *s)
{
	for (const std::string &n : qnfuzz::listDir(top + (rel.empty() ? "" : "/" + rel))) {
		std::string r = rel.empty() ? n : rel + "/" + n, path = top + "/" + r;
		struct stat sb;
		if (lstat(path.c_str(), &sb) != 0) fail("lstat %s: %s", path.c_str(), strerror(errno));
		if (S_ISDIR(sb.st_mode)) {
			(*s)[r] = "d";
			snapshot(top, r, s);
		} else if (S_ISLNK(sb.st_mode)) {
			char buf[PATH_MAX];
			ssize_t len = readlink(path.c_str(), buf, sizeof buf);
			if (len < 0) fail("readlink %s: %s", path.c_str(), strerror(errno));
			(*s)[r] = "l " + std::string(buf, (size_t)len);
		} else {
			std::string content;
			FILE *f = fopen(path.c_str(), "re");
			if (!f) fail("cannot read %s: %s", path.c_str(), strerror(errno));
			for (int c; (c = getc(f)) != EOF;) content += (char)c;
			fclose(f);
			(*s)[r] = "f " + content;
		}
	}
}

// The extracted tree, as lode makes it from the archive of the source:
// every file and link, with the directories on its way; nothing else.
void extract(const Snapshot &src, const std::string &top)
{
	for (auto &[name, what] : src) {
		if (what[0] == 'd') continue;
		if (!make_entry(top, name, what[0], what.substr(2))) fail("cannot copy %s into the extracted tree", name.c_str());
	}
}

// The installer's links, made from ext with its standard error in a file;
// what it wrote there (nothing, a unit below the flow), then each link it
// skipped and a tree it could not open, which the flow would report.
std::string make_links(const std::string &ext)
{
	std::string here = qnfuzz::cwd(), err = gRoot + "/links.err";
	if (chdir(ext.c_str()) != 0) fail("chdir %s: %s", ext.c_str(), strerror(errno));
	fflush(stderr);
	int saved = dup(2), fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
	if (saved < 0 || fd < 0) fail("cannot redirect standard error: %s", strerror(errno));
	dup2(fd, 2);
	close(fd);
	const links_made made = make_symlinks();
	fflush(stderr);
	dup2(saved, 2);
	close(saved);
	if (chdir(here.c_str()) != 0) fail("chdir %s: %s", here.c_str(), strerror(errno));
	std::string said;
	FILE *f = fopen(err.c_str(), "re");
	if (f) {
		for (int c; (c = getc(f)) != EOF;) said += (char)c;
		fclose(f);
	}
	unlink(err.c_str());
	if (made.tree_err) said += std::string("the tree cannot be opened: ") + strerror(made.tree_err) + "\n";
	for (const skipped_link &l : made.skipped)
		said += "skipped " + l.name + ": " + (l.why ? l.why : "its name is a directory's") + "\n";
	return said;
}

void setup()
{
	qnfuzz::ensureStdFds();
	gRoot = qnfuzz::makeTempRoot("symlinks");
	gSrc = gRoot + "/src";
	gExt = gRoot + "/ext";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (gRoot.empty()) setup();
	qnfuzz::removeContents(gRoot);
	const std::string in((const char *)data, size);
	std::string tree_text, list = in;
	if (in.compare(0, 3, "--\n") == 0) {
		tree_text = "";
		list = in.substr(3);
	} else if (size_t sep = in.find("\n--\n"); sep != std::string::npos) {
		tree_text = in.substr(0, sep + 1);
		list = in.substr(sep + 4);
	} else {
		tree_text = "f qn\nf README\nf doc/manual.txt\nd empty\nl up ../outside\n";
	}
	for (const std::string &d : {gSrc, gSrc + "/quillon", gExt, gExt + "/quillon", gExt + "/outside"})
		if (mkdir(d.c_str(), 0755) != 0) fail("mkdir %s: %s", d.c_str(), strerror(errno));
	const std::string src = gSrc + "/quillon";
	for (size_t at = 0; at < tree_text.size();) {
		size_t end = tree_text.find('\n', at);
		if (end == std::string::npos) end = tree_text.size();
		std::string line = tree_text.substr(at, end - at);
		at = end + 1;
		if (line.size() < 3 || line[1] != ' ' || !strchr("fdl", line[0]) || line.find('\0') != std::string::npos)
			continue;
		std::string path = line.substr(2), target;
		if (line[0] == 'l') {
			size_t space = path.find(' ');
			if (space == std::string::npos) continue;
			target = path.substr(space + 1);
			path.resize(space);
		}
		if (line[0] == 'l' && target.empty()) continue;
		make_entry(src, path, line[0], target);
	}
	// The list goes in unless the tree has taken its name.
	make_entry(src, "symlinks", 'f', list);

	Snapshot source;
	snapshot(src, "", &source);
	extract(source, gExt + "/quillon");
	Snapshot before;
	snapshot(gExt, "", &before);

	std::vector<ListedLink> links;
	const std::string fault = symlinks_list_fault(src, &links);
	if (!fault.empty() && !links.empty()) fail("a refused list with links: %s", fault.c_str());
	const std::string said = make_links(gExt);
	if (getenv("QN_FUZZ_VERBOSE"))
		fprintf(stderr, "qn-pack: %s\ninstaller: %s\n", fault.empty() ? "accepted" : fault.c_str(),
		        said.empty() ? "(nothing)" : said.c_str());

	Snapshot after;
	snapshot(gExt, "", &after);
	// Whatever the list says: only new links inside the tree.
	for (auto &[name, what] : before) {
		auto now = after.find(name);
		if (now == after.end() || now->second != what) fail("the installer changed %s", name.c_str());
	}
	std::map<std::string, std::string> made;
	for (auto &[name, what] : after) {
		if (before.count(name)) continue;
		if (name.compare(0, 8, "quillon/") != 0 || what[0] != 'l')
			fail("the installer made %s (%s) outside the tree or other than a link", name.c_str(), what.c_str());
		made[name.substr(8)] = what.substr(2);
	}
	if (!fault.empty()) return 0;
	// What qn-pack accepts, the installer makes exactly, without a word.
	std::map<std::string, std::string> listed;
	for (const ListedLink &l : links) listed[l.name] = l.target;
	if (listed.size() != links.size()) fail("qn-pack accepted a name twice");
	if (made != listed) {
		for (auto &[n, t] : listed)
			if (!made.count(n)) fprintf(stderr, "qn-fuzz: listed but not made: %s -> %s\n", n.c_str(), t.c_str());
		for (auto &[n, t] : made)
			if (!listed.count(n)) fprintf(stderr, "qn-fuzz: made but not listed: %s -> %s\n", n.c_str(), t.c_str());
		fail("qn-pack accepted a list that the installer does not make as it lists it");
	}
	if (!said.empty()) fail("qn-pack accepted a list, and the installer said: %s", said.c_str());
	return 0;
}
