// File utilities: the directory walk, tree removal, file copy and the
// environment setter.
#pragma once

#include <sys/stat.h>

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
