// The directory walker: visits every name of a tree in a fixed order and
// hands each to a callback, with as few status calls as the link counts of
// the directories allow.
//
// Order: the top; then all entries of a directory (dir_entry_order), before
// anything below it; then each subdirectory, completely, one after another.
//
// Path buffer: the walk builds every path in one 1024-byte buffer. A path
// that would not fit (1023 characters and the NUL) is never cut: it stops
// the whole walk, which reports it with ENAMETOOLONG and returns -1, as
// when the top cannot be examined. A tree that cannot be walked whole is
// not half-walked as if it were complete (rmtree would otherwise report a
// tree removed while deep parts of it are still there).
#include "fileutils.h"
#include "internal.h"
#include "utils.h"

#include <dirent.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The numbers that this unit's messages carry ("utils/dirs:NN: ...").
// Scripts and users see them, so they stay fixed when the code moves.
enum Site : unsigned {
	kWalkStart = 42,       // walkdir: the starting path too long, or no status
	kWalkTooLong = 66,     // a path met during the walk does not fit
	kWalkMemory = 89,      // memory for a subdirectory to come back to
	kReadStatus = 174,     // read_dir(path): the directory cannot be read
	kReadOpen = 190,       // read_dir(path, sb): ... cannot be opened
	kReadRecheck = 201,    // ... its status after the listing
};

constexpr const char *SRC = "utils/dirs";
constexpr size_t kPathBuf = 1024;

// A subdirectory met in its parent's listing, entered after the parent's
// own entries are done. The status record taken during the listing serves
// as the subdirectory's link count and as the reference of its listing's
// stability test, so no status call is made for it again before it is read.
struct pending {
	char *name;
	struct stat sb;
};

int walk_subdir(char *buf, struct stat *dirsb, walkfn fn, void *data);
int walk_pending(char *buf, size_t len, char **todo, int result, walkfn fn, void *data);

// Walks the directory whose path is in buf: its entries, each handed to fn,
// then its subdirectories (walk_pending). On return buf holds that path
// again (the entries' names are cut off).
int walk_subdir(char *buf, struct stat *dirsb, walkfn fn, void *data)
{
	char **names = read_dir(buf, dirsb);
	sortLines(names, dir_entry_order);

	size_t len = strlen(buf);
	int files = nLines(names);
	int links = (int)dirsb->st_nlink;
	int dirs = 0;
	int result = 0;
	char **todo = 0;
	struct stat sb;
	int i;

	EACH(names) {
		char *name = names[i];
		bool kept = false;
		if (result == 0) {
			size_t nl = strlen(name);
			if (len + 1 + nl >= kPathBuf) {
				// Never written past the buffer: the walk stops here.
				buf[len] = 0;
				char *whole = aprintf("%s/%s", buf, name);
				errno = ENAMETOOLONG;
				my_perror(SRC, kWalkTooLong, whole ? whole : buf);
				free(whole);
				result = -1;
				free(name);
				continue;
			}
			buf[len] = '/';
			memcpy(buf + len + 1, name, nl + 1);

			// Link-count shortcut: once every subdirectory has been seen,
			// the remaining entries cannot be directories and are not
			// looked at.
			if (links == 2) {
				memset(&sb, 0, sizeof sb);
			} else if (lstat(buf, &sb) != 0) {
				memset(&sb, 0, sizeof sb);
			}
			int r = fn(buf, &sb, data);
			if (S_ISDIR(sb.st_mode)) {
				dirs++;
				if (links > 2) links--;
				if (r == 0) {
					pending *p = static_cast<pending *>(malloc(sizeof *p));
					QN_ASSERT(SRC, kWalkMemory, p);
					p->name = name;
					p->sb = sb;
					todo = addLine(todo, p);
					kept = true;
				}
			}
			result = (r == -1) ? 0 : r;
		}
		if (!kept) free(name);
	}
	freeLines(names, 0);
	buf[len] = 0;

	// Every entry was examined, yet fewer subdirectories turned up than the
	// link count promised: the tree is not what the walk can trust.
	if (result == 0 && links > 2 && links < files - dirs + 2) {
		fprintf(stderr, "walkdir() hit unexpected condition:\n\tdir=%s (links=%d files=%d dirs=%d)\n",
		        buf, links, files, dirs);
		exit(1);
	}

	return walk_pending(buf, len, todo, result, fn, data);
}

// The subdirectories of the directory whose path is buf[0..len), each
// walked completely in turn while result stays 0; todo freed. The walk's
// result, -2 (skip the rest of this directory) made 0.
int walk_pending(char *buf, size_t len, char **todo, int result, walkfn fn, void *data)
{
	int i;
	EACH(todo) {
		pending *p = reinterpret_cast<pending *>(todo[i]);
		if (result == 0) {
			// The name fitted when it was passed to the callback.
			buf[len] = '/';
			strcpy(buf + len + 1, p->name);
			result = walk_subdir(buf, &p->sb, fn, data);
			buf[len] = 0;
		}
		free(p->name);
	}
	freeLines(todo, free);
	if (result == -2) result = 0;
	return result;
}

}  // namespace

int walkdir(const char *path, walkfn fn, void *data)
{
	char buf[kPathBuf];
	struct stat sb;

	if (strlen(path) >= sizeof buf) {
		errno = ENAMETOOLONG;
		my_perror(SRC, kWalkStart, path);
		return -1;
	}
	if (lstat(path, &sb) != 0) {
		my_perror(SRC, kWalkStart, path);
		return -1;
	}
	strcpy(buf, path);
	int r = fn(buf, &sb, data);
	if (r > 0) return r;
	if (!S_ISDIR(sb.st_mode) || r == -1) return 0;
	strcpy(buf, path);
	return walk_subdir(buf, &sb, fn, data);
}

char **read_dir(const char *path, struct stat *sb)
{
	for (;;) {
		DIR *d = opendir(path);
		if (!d) {
			if (errno != ENOENT) my_perror(SRC, kReadOpen, path);
			return 0;
		}
		char **names = 0;
		{
			qn::Dir dir(d);
			while (struct dirent *e = readdir(d)) {
				const char *n = e->d_name;
				if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
				if (!names) names = allocLines(16);
				names = addLine(names, strdup(n));
			}
		}
		struct stat now;
		if (lstat(path, &now) != 0) {
			if (errno != ENOENT) my_perror(SRC, kReadRecheck, path);
			freeLines(names, free);
			return 0;
		}
		// Stable when neither the modification time nor the size moved
		// while the directory was read; otherwise read it again.
		if (now.st_mtime == sb->st_mtime && now.st_size == sb->st_size) {
			if (!names) return allocLines(2);
			uniqLines(names, free);
			return names;
		}
		freeLines(names, free);
		*sb = now;
	}
}

char **read_dir(const char *path)
{
	struct stat sb;

	if (lstat(path, &sb) != 0) {
		if (errno != ENOENT) my_perror(SRC, kReadStatus, path);
		return 0;
	}
	return read_dir(path, &sb);
}

// "SCCS" first, then the names without a dot, then the names with a dot;
// byte order within each group.
int dir_entry_order(const void *a, const void *b)
{
	const char *l = *static_cast<char *const *>(a);
	const char *r = *static_cast<char *const *>(b);
	int rl = !strchr(l, '.') + !strcmp(l, "SCCS");
	int rr = !strchr(r, '.') + !strcmp(r, "SCCS");
	if (rl != rr) return rr - rl;
	return strcmp(l, r);
}
