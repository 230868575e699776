// File utilities: the directory walk and listing, tree removal and copy,
// file copy and the environment setter.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <deque>
#include <string>
#include <string_view>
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

// -------------------------------------------------------------- utils/beneath

// rel opened beneath the directory dirfd with open(2)'s flags and mode,
// close-on-exec, following no symbolic link on the way and never leaving
// dirfd: openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS where the kernel
// has it, else the same walk of one component at a time. Empty and "."
// components are passed over; a trailing "/" asks for a directory; "" is
// dirfd itself. A link as the last component is refused too, unless flags
// hold O_NOFOLLOW (then it is what open(2) makes of it: O_PATH opens the
// link itself). A descriptor, or -1 with errno (ELOOP: a symbolic link on
// the way; EXDEV: rel is absolute or has a ".." component; see
// utils/beneath.cpp for the rest).
int open_beneath(int dirfd, const char *rel, int flags, mode_t mode = 0);
// The directory that holds rel's last component, which *last is set to
// (what follows rel's last "/"), opened by open_beneath with flags and
// O_DIRECTORY; a duplicate of dirfd when rel has no "/". The entry is then
// reached relative to it with an *at call that follows no link.
int open_parent_beneath(int dirfd, const std::string &rel, std::string *last, int flags = O_RDONLY);
// open_beneath in one openat2 call: -1 with ENOSYS when the kernel has no
// openat2 or a filter refuses it (learnt once per process). For a caller
// that walks in its own way where openat2 is missing (lode makes the
// directories on the way).
int openat2_beneath(int dirfd, const char *rel, int flags, mode_t mode = 0);
// One component name in dirfd, with O_NOFOLLOW | O_CLOEXEC added to flags:
// a symbolic link there fails as ELOOP (with O_DIRECTORY too), except that
// O_PATH without O_DIRECTORY opens the link itself. The step of every walk.
int open_step(int dirfd, const char *name, int flags, mode_t mode = 0);

// What keeps a name from outside input from being opened beneath a
// directory, by its text alone, in the order they are looked for.
enum class path_fault {
	none,
	empty,
	nul,       // a NUL byte in it
	absolute,  // it begins with "/"
	dotdot,    // a ".." component: it may climb out
	loose,     // kPathCanonical: an empty or "." component
	no_name,   // it ends in "/" or "/." (or is "."): a directory on the way, no name of its own
};
enum { kPathCanonical = 1 };  // components joined by single slashes, none "."
path_fault path_fault_of(std::string_view path, int rules = 0);
