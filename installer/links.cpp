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

#include "internal.h"

namespace {

// The numbers that this unit's reports carry ("installer/links:NN: ...").
enum Site : int {
	kTreeOpen = 30,  // the extracted tree cannot be opened
};

// Why a link named name (relative to the product tree) could land outside
// the tree, by its text alone, or null.
const char *outside_by_name(const char *name)
{
	if (name[0] == '/') return "its name is absolute";
	for (const char *p = name; *p;) {
		const char *end = strchrnul(p, '/');
		if (end - p == 2 && p[0] == '.' && p[1] == '.') return "its name has a .. component";
		p = *end ? end + 1 : end;
	}
	return nullptr;
}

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
// land outside it is skipped with a message. A name already there keeps
// what it is, and a missing directory makes no link, as before.
void make_link(int qfd, const char *target, const char *name)
{
	const char *why = outside_by_name(name);
	std::string path = name;
	size_t slash = path.rfind('/');
	std::string dir = slash == std::string::npos ? "" : path.substr(0, slash);
	const char *base = slash == std::string::npos ? name : name + slash + 1;
	qn::Fd parent;
	if (!why) {
		parent.reset(open_beneath(qfd, dir));
		if (!parent && (errno == ELOOP || errno == EXDEV)) why = "its directory passes through a symbolic link";
	}
	if (why) {
		fprintf(stderr, "Skipping the link %s of quillon/symlinks: it would land outside the tree (%s).\n", name,
		        why);
		return;
	}
	if (parent) (void)!symlinkat(target, parent.get(), base);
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
	char line[2048];
	while (fgets(line, sizeof line, f)) {
		chomp(line);
		char *bar = strchr(line, '|');
		if (!bar) break;
		*bar = 0;
		make_link(qfd.get(), line, bar + 1);
	}
	safe_fclose(f);
}

