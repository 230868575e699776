// One-call questions about a path or an open descriptor.
//
// Every predicate answers 0 when its status call fails; none of them reports
// anything. "Not following links" means lstat (a symbolic link answers for
// itself), "following links" means stat.
#include "utils.h"

#include <sys/stat.h>

namespace {

// lstat into sb; true on success.
bool lstatOk(const char *s, struct stat *sb) { return lstat(s, sb) == 0; }
bool statOk(const char *s, struct stat *sb) { return stat(s, sb) == 0; }

}  // namespace

// Modification time in seconds; 0 when s cannot be examined.
time_t mtime(const char *s)
{
	struct stat sb;
	return lstatOk(s, &sb) ? sb.st_mtime : 0;
}

// 1 when s names anything, a dangling symbolic link included.
int exists(const char *s)
{
	struct stat sb;
	return lstatOk(s, &sb);
}

// 1 for a directory itself; a symbolic link to one gives 0.
int isdir(const char *s)
{
	struct stat sb;
	return lstatOk(s, &sb) && S_ISDIR(sb.st_mode);
}

// 1 for a directory or a symbolic link that leads to one.
int isdir_follow(const char *s)
{
	struct stat sb;
	return statOk(s, &sb) && S_ISDIR(sb.st_mode);
}

int isreg(const char *s)
{
	struct stat sb;
	return lstatOk(s, &sb) && S_ISREG(sb.st_mode);
}

int isSymlnk(const char *s)
{
	struct stat sb;
	return lstatOk(s, &sb) && S_ISLNK(sb.st_mode);
}

// A cheap guess that a and b are links of one file: equal sizes and equal
// link counts above 1. Device and inode are deliberately not compared.
int hardlinked(const char *a, const char *b)
{
	struct stat sa, sb;
	if (!statOk(a, &sa) || !statOk(b, &sb)) return 0;
	return sa.st_size == sb.st_size && sa.st_nlink == sb.st_nlink && sa.st_nlink > 1;
}

// 1 for any symbolic link, else 1 when any write bit (0222) is set. The
// process's own rights are not consulted: this looks at the mode only.
int writable(const char *s)
{
	struct stat sb;
	if (!lstatOk(s, &sb)) return 0;
	return S_ISLNK(sb.st_mode) || (sb.st_mode & 0222) != 0;
}

// Size of the regular file open on fd; 0 for anything else or on failure.
off_t fsize(int fd)
{
	struct stat sb;
	return fstat(fd, &sb) == 0 && S_ISREG(sb.st_mode) ? sb.st_size : 0;
}

// Size of the regular file s (not following links); 0 for anything else.
off_t size(const char *s)
{
	struct stat sb;
	return lstatOk(s, &sb) && S_ISREG(sb.st_mode) ? sb.st_size : 0;
}

// 1 when what s leads to has exactly one link.
int onelink(const char *s)
{
	struct stat sb;
	return statOk(s, &sb) && sb.st_nlink == 1;
}
