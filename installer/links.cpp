// The links that the product's "quillon/symlinks" list names, made beneath
// the extracted tree's descriptor (see make_symlinks in extractor.h).
// Nothing here prints or exits: what was skipped, and why, goes back to the
// flow, which reports it.
#include "extractor.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fileutils.h"
#include "internal.h"
#include "symlinks.h"

namespace {

// Makes one link of the list beneath the product tree qfd; one that would
// land outside it, or whose name is a directory's, is skipped and added to
// *skipped. A name already there keeps what it is, and a missing directory,
// an empty name or an empty target make no link, as before.
void make_link(int qfd, const symlinks_line &line, std::vector<skipped_link> *skipped)
{
	const char *why = nullptr;
	switch (symlink_name_fault(line.name)) {
	case symlinks_fault::none: break;
	case symlinks_fault::absolute: why = "its name is absolute"; break;
	case symlinks_fault::dotdot: why = "its name has a .. component"; break;
	case symlinks_fault::names_directory: skipped->push_back({line.name, nullptr}); return;
	default: return;
	}
	if (!why && line.target.empty()) return;
	std::string last;
	qn::Fd parent;
	if (!why) {
		parent.reset(open_parent_beneath(qfd, line.name, &last, O_PATH));
		if (!parent && (errno == ELOOP || errno == EXDEV)) why = "its directory passes through a symbolic link";
	}
	if (why) {
		skipped->push_back({line.name, why});
		return;
	}
	if (parent) (void)!symlinkat(line.target.c_str(), parent.get(), last.c_str());
}

}  // namespace

// SECURITY: the list is the product's data, and its names are made beneath
// the product tree's descriptor only: never an absolute name, a .. component
// or a way through a symbolic link (one the list made earlier included).
links_made make_symlinks(void)
{
	links_made made;
	if (size("quillon/symlinks") == 0) return made;
	qn::Fd qfd(open("quillon", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
	if (!qfd) {
		made.tree_err = errno;
		return made;
	}
	qn::Fd list(openat(qfd.get(), "symlinks", O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
	FILE *f = list ? fdopen(list.get(), "r") : nullptr;
	if (!f) return made;
	list.release();
	SymlinksReader list_lines(f);
	for (symlinks_line line; list_lines.next(&line) && !line.ends_list;) make_link(qfd.get(), line, &made.skipped);
	safe_fclose(f);
	return made;
}

