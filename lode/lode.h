// lode, the stream-archive tool: its options record (unit lode/lode), the
// reader loop (lode/reader), the writer (lode/writer), the entry handlers
// (lode/lode_utils), the archive input and I/O (lode/input), and the keys of
// paths (lode/resolve). The internal pieces, the run state, interrupts and
// the workers of lode -i among them, are in lode_internal.h.
//
// Every report goes to standard error under the source name "../lode";
// handlers return 0 to go on and non-zero to stop the run.
#pragma once

#include <string>

#include "utils.h"

// The options record, allocated zeroed once by main and read everywhere.
struct lode_opts {
	unsigned quiet : 1;      // -q: no per-entry reports
	unsigned doModes : 1;    // -m: streams with modes (lodefmt::kMagicModes), modes applied
	unsigned echo : 1;       // -e: link names on standard output
	unsigned force : 1;      // -f: remove a name before linking over it
	unsigned bp_tuple : 1;   // -B: every entry goes to in_bptuple
	unsigned hardlinks : 1;  // -H: the writer carries hard links
	unsigned key2path : 1;   // -K: output mode only; lifts the remote refusal
	int mode;                // 0 none, 1 input, 2 output, 3 list
	char newline;            // '\n', or '\r' with -r
	char **more;             // -a / -A names for the writer (a lines array)
	char *prefix;            // -P: written before each reported name
	void *sent;              // unused
	int recurse;             // 1, or 0 with -l: the writer does not descend
	char **missing;          // unused
	u64 todo;                // -b sets it to 0
	u64 done;                // regular-file data bytes read so far
};

extern lode_opts *opts;

// ------------------------------------------------------------------ lode/lode

// The program: parses the options and runs the chosen mode; the exit status.
int lode_main(int ac, char **av);
// The next name for the writer with its "\n": standard input first, then the
// -a / -A names; NULL when there is none.
char *nextfile(char *buf);
// Puts lode back in the state it starts a process in, so that lode_main
// can run again in the same process (the fuzz targets do): a fresh run
// state (every descriptor lode keeps closed, the read-ahead input and what
// list mode remembers dropped, nextfile restarted), the option parser
// restarted, and the options record freed.
void lode_reset(void);

// ---------------------------------------------------------------- lode/reader

// Reads one archive from descriptor 0; extract is 1 for -i, 0 for -p.
// While it extracts, SIGINT, SIGTERM and SIGHUP remove the entry being
// made and end the process with 128 + the signal's number.
// Returns 0, 1 on any failure, or the code e of an error marker when it is
// 2 to 255 (a larger code, which no exit status can carry, gives 1).
int lode_in(int extract);
// The -B hook: "Unsupported.\n", returns 1.
int in_bptuple(char *keys, char *datalen, int extract);

// ---------------------------------------------------------------- lode/writer

// Writes an archive of the names from nextfile() to standard output.
// Returns 0, or the code of the error marker it ended with (1 for a name or
// file that the format cannot carry).
int lode_out(void);

// ----------------------------------------------------------------- lode/input

// Whole-run I/O. readn: the count read, from 0 to size; a read that fails
// (EINTR included) or meets the end of input ends it early. writen: size,
// or 0 when the write failed (the library's write_all, through short
// writes and EINTR).
int readn(int from, char *buf, int size);
int writen(int to, char *buf, int size);
// Writes the end marker (0) or the error marker of code error, "%4d".
void send_eof(int error);
// The archive input: every byte of the archive is read through here. It
// reads descriptor 0 with readn's rules (the count, a failure or end of input
// ends it early) through the run's read-ahead buffer, so that one entry's
// small fields do not each cost a system call.
int lode_read(char *buf, int size);
// Gives back to a seekable standard input what was read ahead and not used.
void lode_unread(void);

// ------------------------------------------------------------ lode/lode_utils

// Entry handlers: read the rest of the entry from the archive input (body,
// checksum, mode), check it and, when extract is 1, create it. 0 or 1.
int in_file(char *file, u32 todo, int extract);
int in_symlink(char *file, int pathlen, int extract);
int in_hardlink(char *file, int pathlen, int extract);

// Creates file as a new empty regular file (mode 0600 less the umask) with
// its missing parents, beneath the directory lode started in and never
// through a symbolic link. The descriptor, or -1 with errno (EEXIST: the
// name is taken; ELOOP: the path passes through a symbolic link).
int mkfile(char *file);
// Adler-32 from 0 of a file's content through a mapped view; 0 when the file
// cannot be viewed or is empty.
u32 adler32_file(char *file);
// The message hook for message name with its argument text, a mark
// character and a stream: writes nothing, returns 0.
int getMsg(char *name, char *arg, int mark, FILE *out);
// Refuses entry when path (the entry's own path or its hard-link target,
// named by what) has a lexical fault (lodefmt::path_fault) or, in list mode
// (track set), passes through a symbolic link that an earlier entry of the
// archive would have made: writes "Refusing ENTRY: WHAT REASON\n" and
// returns 1. Else 0.
int lode_refuse(const char *entry, const char *what, const char *path, int len, int track);

// ------------------------------------------------------------- lode/interrupt

// Installs (on) or takes back (off) the interrupt handlers of lode_in.
void lode_interrupts(bool on);

// --------------------------------------------------------------- lode/resolve

// The path of len bytes without "." components, doubled slashes and
// trailing slashes: the key under which two spellings of one name meet.
std::string lode_key(const char *path, int len);
