// File utilities: the directory walk and listing, tree removal and copy,
// file copy and the environment setter.
#pragma once

#include <sys/stat.h>

#include <deque>
#include <string>
#include <vector>

// ----------------------------------------------------------------- utils/dirs

// The walk callback: path (valid only during the call), the entry's status
// record (mode 0 when not taken), and the caller's context.
// Results: 0 go on; -1 do not descend here; -2 stop in this directory;
// positive stop the whole walk with that value.
typedef int (*walkfn)(const char *path, struct stat *sb, void *data);

int walkdir(const char *path, walkfn fn, void *data);
char **read_dir(const char *path, struct stat *sb);
char **read_dir(const char *path);
int dir_entry_order(const void *a, const void *b);

// --------------------------------------------------------------- utils/rmtree

int rmtree(const char *dir);

// ------------------------------------------------------------- utils/filecopy

int filecopy(const char *from, const char *to);

// --------------------------------------------------------------- utils/putenv

// The strings putenv_fmt has handed to putenv, one per variable name.
extern char **putenv_owned;

void putenv_fmt(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// -------------------------------------------------------------- utils/listdir

// The names in the directory open as dirfd, "." and ".." left out, sorted
// by their bytes. 0, or -1 with errno.
int list_dir_sorted(int dirfd, std::vector<std::string> *names);
// The same with each name's DT_ type as the listing gives it (DT_UNKNOWN
// where the file system does not say).
struct dir_entry {
	std::string name;
	unsigned char type;
};
int list_dir_sorted(int dirfd, std::vector<dir_entry> *entries);

// ----------------------------------------------------------- utils/removetree

// Removes name (relative to dirfd) and everything below it: no name-length
// limit, never follows a symbolic link, makes directories writable to empty
// them. 0 also when name was missing; -1 with errno. Async-signal-safe.
int remove_tree_at(int dirfd, const char *name);
// Removes everything inside the directory open as fd (giving it its owner's
// bits first), the directory itself staying. 0, or -1 with errno.
// Async-signal-safe.
int remove_tree_contents(int fd);

// ------------------------------------------------------------- utils/treecopy

// The entries of directory src copied into the existing directory dst
// (copy_file_range for the data; permission bits, link targets and the
// modification times of files and directories kept, set-id and sticky bits
// dropped, nothing overwritten). 0, or -1 with errno and, when fault is
// given, the entry that failed.
struct tree_copy_fault {
	std::string path;            // src or dst joined with the entry's relative name
	bool not_copyable = false;   // neither a regular file, a directory nor a link (EINVAL)
};
int copy_tree_at(int srcdir, const char *src, int dstdir, const char *dst, tree_copy_fault *fault = nullptr);

// --------------------------------------------------------------- utils/walkto

// What walk_to reached (see utils/walkto.cpp for the whole contract).
struct walk_result {
	std::string name;  // the absolute name reached: no link, ".", ".." in it
	std::string last;  // its last component, in the directory returned; "" for "/"
	std::string link;  // on EPERM: the link of another user's that stopped the walk
};
enum { kWalkMakeParents = 1 };  // make missing directories on the way (0755)
// The directory that holds path's last component, reached one component at
// a time with O_NOFOLLOW, following only links of root's or of the
// effective user's. A descriptor, or -1 with errno (EPERM: another user's
// link, named in r->link).
int walk_to(const char *path, int flags, walk_result *r);
// The components of text ("." and empty ones left out) put in front of
// *todo, in order: how the walks take a path, or a link's target, apart.
void walk_push_components(std::deque<std::string> *todo, const std::string &text);
