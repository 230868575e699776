// The links that the product's "quillon/symlinks" list names, made beneath
// the extracted tree's descriptor (see make_symlinks in extractor.h).
#include "extractor.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "internal.h"
#include "symlinks.h"

namespace {

// The numbers that this unit's reports carry ("installer/links:NN: ...").
enum Site : int {
	kTreeOpen = 30,  // the extracted tree cannot be opened
};

// The directory dir beneath base, following no symbolic link and never
// leaving base: openat2 where the kernel has it, else a walk of one
// component at a time with O_NOFOLLOW. A descriptor (O_PATH), or -1 with
// errno (ELOOP or EXDEV: the way passes through a link).
int open_beneath(int base, const std::string &dir)
{
	if (dir.empty()) return fcntl(base, F_DUPFD_CLOEXEC, 0);
	static bool use_openat2 = true;
	if (use_openat2) {
		struct open_how how;
		memset(&how, 0, sizeof how);
		how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
		how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
		int fd = (int)syscall(SYS_openat2, base, dir.c_str(), &how, sizeof how);
		if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) return fd;
		use_openat2 = false;  // an old kernel, or a filter that does not know the call
	}
	qn::Fd at(fcntl(base, F_DUPFD_CLOEXEC, 0));
	for (size_t i = 0; at && i < dir.size();) {
		size_t j = dir.find('/', i);
		if (j == std::string::npos) j = dir.size();
		if (j > i && dir.compare(i, j - i, ".") != 0) {
			std::string part = dir.substr(i, j - i);
			int fd = openat(at.get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
			// A link there fails as ENOTDIR with O_DIRECTORY; say ELOOP,
			// as openat2 does.
			struct stat sb;
			if (fd < 0 && errno == ENOTDIR && fstatat(at.get(), part.c_str(), &sb, AT_SYMLINK_NOFOLLOW) == 0 &&
			    S_ISLNK(sb.st_mode))
				errno = ELOOP;
			at.reset(fd);
		}
		i = j + 1;
	}
	return at.release();
}

// Makes one link of the list beneath the product tree qfd; one that would
// land outside it, or whose name is a directory's, is skipped with a
// message. A name already there keeps what it is, and a missing directory,
// an empty name or an empty target make no link, as before.
void make_link(int qfd, const symlinks_line &line)
{
	const char *why = nullptr;
	switch (symlink_name_fault(line.name)) {
	case symlinks_fault::none: break;
	case symlinks_fault::absolute: why = "its name is absolute"; break;
	case symlinks_fault::dotdot: why = "its name has a .. component"; break;
	case symlinks_fault::names_directory:
		fprintf(stderr,
		        "Skipping the link %s of quillon/symlinks: its name ends in \"/\" or \"/.\", which names a "
		        "directory, not a link.\n",
		        line.name.c_str());
		return;
	default: return;
	}
	if (!why && line.target.empty()) return;
	std::vector<std::string> parts = link_name_components(line.name);
	qn::Fd parent;
	if (!why) {
		std::string dir;
		for (size_t i = 0; i + 1 < parts.size(); i++) dir += (i ? "/" : "") + parts[i];
		parent.reset(open_beneath(qfd, dir));
		if (!parent && (errno == ELOOP || errno == EXDEV)) why = "its directory passes through a symbolic link";
	}
	if (why) {
		fprintf(stderr, "Skipping the link %s of quillon/symlinks: it would land outside the tree (%s).\n",
		        line.name.c_str(), why);
		return;
	}
	if (parent) (void)!symlinkat(line.target.c_str(), parent.get(), parts.back().c_str());
}

}  // namespace

// SECURITY: the list is the product's data, and its names are made beneath
// the product tree's descriptor only: never an absolute name, a .. component
// or a way through a symbolic link (one the list made earlier included).
void make_symlinks(void)
{
	if (size("quillon/symlinks") == 0) return;
	qn::Fd qfd(open("quillon", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
	if (!qfd) {
		my_perror("installer/links", kTreeOpen, "quillon");
		exit(1);
	}
	qn::Fd list(openat(qfd.get(), "symlinks", O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
	FILE *f = list ? fdopen(list.get(), "r") : nullptr;
	if (!f) return;
	list.release();
	SymlinksReader list_lines(f);
	for (symlinks_line line; list_lines.next(&line) && !line.ends_list;) make_link(qfd.get(), line);
	safe_fclose(f);
}

