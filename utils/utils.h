// The Quillon utility library: the interface shared by lode, the installer,
// qn and qn-pack.
//
// The layers that every program uses instead of its own copy:
//  - utils/fdio: descriptor I/O, the loops over short counts and EINTR
//    (write_all, pwrite_all, read_all, pread_all, read_whole_fd,
//    read_whole_file);
//  - little-endian fields (load_le32/64, store_le32/64), in this header;
//  - utils/threads: usable_cores, thread_count_from (a count from the
//    environment), start_workers (interrupts held, fewer on failure);
//  - utils/interrupt: the interrupt guard, and interrupts held for a scope
//    (interrupt_signals, interrupt_hold and interrupt_release, and
//    qn::HeldInterrupts in internal.h);
//  - utils/progress: ProgressLine, the one progress line, in MiB;
//  - utils/sha256: SHA-256 of a buffer, and of a file at a descriptor
//    (sha256_fd).
//
// Conventions of every unit below:
//  - predicates return 1 or 0;
//  - operations on files and processes return 0 for success and -1 (or null)
//    for failure, with errno describing it;
//  - operations on lines arrays return the array, possibly a new block, which
//    the caller stores in place of the old pointer;
//  - a failed system call is reported with my_perror() under the reporting
//    unit's name ("utils/mmap", "utils/system", ...) and a fixed line number;
//  - programming errors are caught by QN_ASSERT, which prints
//    "%s:%u: failed assertion `%s'\n" and aborts.
#pragma once

#include <signal.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <atomic>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

typedef uint16_t u16;
typedef uint32_t u32;
typedef uint64_t u64;

// ---------------------------------------------------------------- utils/utils

// Writes "FILE:LINE: " to stderr, then perror(msg), on a line of its own (a
// progress line shown is ended first). Returns; never exits.
void my_perror(const char *file, int line, const char *msg);

// Removes every trailing '\n' and '\r'; 1 when something was removed, else 0.
int chomp(char *s);

// s as a message shows it: every byte outside printable ASCII (0x20..0x7e),
// and every byte of also, as a backslash and three octal digits, so that
// what a file holds puts no control bytes on the terminal.
std::string octal_escaped(std::string_view s, const char *also = "");

// s as one field of a line-per-item list (the installation record, the
// installer's --list): every byte at or below the blank, the byte 0x7f and
// the backslash as a backslash and three octal digits ("my file" is
// "my\040file"), so that a field holds no blank and no line end; bytes of
// 0x80 and above stay as they are. Appended to *out.
void append_field_escaped(std::string *out, std::string_view s);

// The assertion report: "%s:%u: failed assertion `%s'\n", flush, abort().
[[noreturn]] void qn_assert_fail(const char *file, unsigned line, const char *expr);

// QN_ASSERT(source, line, expr): the line is the fixed number that the
// report carries: a named constant of the unit (its enum of sites), never
// __LINE__, which would move with the code.
#define QN_ASSERT(file, line, expr) \
	((expr) ? (void)0 : qn_assert_fail((file), (line), #expr))

// -------------------------------------------------------------- utils/aprintf

// printf into a new string that the caller frees.
char *aprintf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// The same with a va_list; every attempt formats again from a copy of ap.
char *vaprintf(const char *fmt, va_list ap);

// ---------------------------------------------------------------- utils/lines

// A lines array: slot 0 holds the capacity, slots 1.. the elements, ended by
// the first NULL (or by the capacity when the block is full). NULL is a
// valid empty array.
#define LSIZ(s) ((int)(long)(s)[0])

// "for each line": i runs from 1 while the array exists, i is below the
// capacity and element i is not NULL. The conditions are tested before every
// step, so removing the current element with removeLineN() is safe.
#define EACH_INDEX(s, i) for ((i) = 1; (s) && (i) < LSIZ(s) && (s)[i]; (i)++)
#define EACH(s) EACH_INDEX(s, i)

typedef void (*freefn)(void *);
typedef int (*sortfn)(const void *, const void *);

// The count cache: the array last measured and its number of elements.
extern char **addLine_lastp;
extern int addLine_lasti;

char **allocLines(int n);
char **addLine(char **space, void *line);
int nLines(char **space);
void reverseLines(char **space);
int string_sort(const void *a, const void *b);
int number_sort(const void *a, const void *b);
void sortLines(char **space, sortfn compar);
void uniqLines(char **space, freefn freep);
int sameLines(char **p, char **p2);
void freeLines(char **space, freefn freep);
int removeLine(char **space, const char *s, freefn freep);
void removeLineN(char **space, int rm, freefn freep);
void *popLine(char **space);
char **file2Lines(char **space, const char *file);
int lines2File(char **space, const char *file);
char *joinLines(const char *sep, char **space);
char **splitLine(const char *line, const char *delim, char **tokens);
char **splitLineToLines(const char *line, char **tokens);

// Shell-like splitting without a shell. Each element is text, NUL, and a
// kind byte: 0 for a word, 1 for an operator token. NULL for a blank line.
// A refused line ends the process with status 1 after a message.
char **shellSplit(const char *line);
// The kind byte of an element of shellSplit's result.
static inline int shellKind(const char *elem) { return elem[__builtin_strlen(elem) + 1]; }
// Quotes in so that shellSplit gives it back as one word; caller frees.
char *shellquote(const char *in);

// Data buffers: a lines array whose slot 1 holds a dinfo record and whose
// later slots hold the chunks.
typedef struct dinfo {
	char *buf;     // newest own chunk with free room, or NULL
	u32 buflen;    // size of buf
	u32 left;      // free bytes at the end of buf
	u32 bytes;     // total bytes appended
	u16 len[1];    // len[0] capacity sized for, len[1] newest slot, len[i] chunk sizes
} dinfo;

char **data_append(char **space, void *str, int len, int gift);
char **str_append(char **space, void *str, int gift);
u32 data_length(char **space);
void *_pullup(u32 *bytep, char **space, int null);

// ------------------------------------------------------------- utils/fileinfo

time_t mtime(const char *s);
int exists(const char *s);
int isdir(const char *s);
int isdir_follow(const char *s);
int isreg(const char *s);
int isSymlnk(const char *s);
int hardlinked(const char *a, const char *b);
int writable(const char *s);
off_t fsize(int fd);
off_t size(const char *s);
int onelink(const char *s);

// ---------------------------------------------------------------- utils/mkdir

// mkdirp and mkdirf cut their argument at slashes while they work and put
// every slash back before they return.
int mkdirp(char *dir);
int mkdirf(char *file);
int test_mkdirp(const char *dir);

// ----------------------------------------------------------- utils/smartrename

int smartMkdir(const char *dir, mode_t mode);
int smartUnlink(const char *file);
int smartRename(const char *old, const char *new_);

// ----------------------------------------------------------------- utils/mmap

typedef struct mmap {
	char *mmap;   // first byte of the view; NULL for an empty view
	size_t size;  // length of the view
	char *where;  // current position
	char *end;    // one past the last byte
	int flags;    // MMAP_MAPPED, MMAP_BINARY
	int fd;       // descriptor behind a mapping, else -1
} MMAP;

#define MMAP_MAPPED 1
#define MMAP_BINARY 2

MMAP *mopen(const char *file, const char *mode);
MMAP *mrange(char *start, char *stop, const char *mode);
void mclose(MMAP *m);
size_t msize(MMAP *m);
int mpeekc(MMAP *m);
void mseekto(MMAP *m, off_t off);
off_t mtell(MMAP *m);
int mcmp(MMAP *gf, const char *sf);
// The unit and numbers of mopen's reports ("utils/mmap:35: FILE: ..."): the
// file could not be opened, examined, or mapped. lode maps the file it
// compares an entry with by itself (beneath its start directory) and reports
// a failure under them, as the view it is.
inline constexpr char kMmapUnit[] = "utils/mmap";
enum MmapSite : int {
	kMmapOpen = 35,
	kMmapStat = 40,
	kMmapMap = 67,
};

// ------------------------------------------------------ utils/spawn, spawnvpio

#define SPAWN_NOWAIT 1
#define SPAWN_DETACH 2
// The exit status of a child whose program could not be executed.
#define SPAWN_EXEC_FAILED 19

extern void (*spawn_preHook)(int flags, char **av);

pid_t qn_spawnvp(int flags, const char *cmdname, char *const av[]);
// In a child between fork and exec, after the exec of path failed: writes
// "utils/spawn:43: PATH: " and the system's text for errno, in one write
// to descriptor 2, and ends the child with _exit(SPAWN_EXEC_FAILED).
// Async-signal-safe: a child of a process with threads may call it.
[[noreturn]] void spawn_exec_failed(const char *path);
pid_t spawnvpio(int *fd0, int *fd1, int *fd2, char *const av[]);

// --------------------------------------------------------------- utils/system

#define MAX_POPEN 20

// The pipe-stream table: pf is the caller's stream, pids the process ids
// behind it (a lines array); a NULL pids marks a free record.
struct popen_child {
	FILE *pf;
	char **pids;
};
extern struct popen_child child[MAX_POPEN];

int safe_system(const char *cmd);
FILE *safe_popen(const char *cmd, const char *type);
FILE *popenvp(char *const av[], const char *type);
int safe_pclose(FILE *f);
char *shell(void);
int safe_fclose(FILE *f);

// ----------------------------------------- utils/cleanpath, fullname, dirname,
//                                           concat_path, which

#define IsFullPath(p) ((p)[0] == '/')

void cleanPath(const char *path, char *out);
char *basenm(char *s);
char *full_name(const char *xfile);
char *fast_getcwd(char *buf, int len);
char *dirname(char *path);
char *dirname_alloc(const char *path);
void concat_path(char *buf, const char *first, const char *second);
char *which(const char *exe);

// --------------------------------------------------------------- utils/sha256

// SHA-256, fed in pieces: init, any number of updates, final. Never fails.
struct sha256_ctx {
	u32 state[8];
	u64 bytes;                 // the message's length so far
	size_t fill;               // bytes waiting in block
	unsigned char block[64];
};
void sha256_init(sha256_ctx *c);
void sha256_update(sha256_ctx *c, const void *data, size_t n);
void sha256_final(sha256_ctx *c, unsigned char out[32]);
// The digest as 64 lower-case hex digits and a NUL.
void sha256_hex(const unsigned char digest[32], char out[65]);
// The digest of what fd gives from its position to its end, read
// kSha256FdChunk bytes at a time; *bytes, when not null, the count hashed.
// 0, or -1 with errno from read.
constexpr size_t kSha256FdChunk = 1 << 17;
int sha256_fd(int fd, unsigned char out[32], u64 *bytes = nullptr);
// For the tests: true sends every later block through the portable code even
// where the CPU has the SHA extensions; false gives the choice back.
void sha256_portable_only(bool on);

// ----------------------------------------------------------------- utils/fdio

// Descriptor I/O through short counts and EINTR. None reports or exits.
// Writes all n bytes (at offset at, for pwrite_all). 0, or -1 with errno
// (ENOSPC when write wrote nothing).
int write_all(int fd, const void *buf, size_t n);
int pwrite_all(int fd, const void *buf, size_t n, off_t at);
// Reads until n bytes are in or the input ends (from offset at, for
// pread_all). The count, below n only at the end; -1 with errno.
ssize_t read_all(int fd, void *buf, size_t n);
ssize_t pread_all(int fd, void *buf, size_t n, off_t at);
// *out: what fd gives from its position to its end, but never more than
// limit + 1 bytes (enough to tell that it is too large). 0, or -1 with
// errno (and *out empty).
int read_whole_fd(int fd, size_t limit, std::string *out);
// *out: the whole file name. 0, or -1 with errno.
int read_whole_file(const char *name, std::string *out);
// Gives back the blocks of n bytes of fd (open for writing) from offset at,
// which read as zeros from then on; the file keeps its size. 0, or -1 with
// errno (EOPNOTSUPP where the file system cannot punch holes).
int punch_out(int fd, off_t at, off_t n);
// Whether files made in the directory dirfd can have holes punched in
// them: tried on a file of one block made there (unnamed where the file
// system allows, else under a name removed at once).
bool punches_holes(int dirfd);

// ------------------------------------------------------- little-endian fields

// The fields of the payload and of the archive's count channel: the bytes
// at p, least significant first, whatever the machine's own order.
inline u32 load_le32(const void *p)
{
	const unsigned char *b = static_cast<const unsigned char *>(p);
	return (u32)b[0] | (u32)b[1] << 8 | (u32)b[2] << 16 | (u32)b[3] << 24;
}
inline u64 load_le64(const void *p)
{
	const unsigned char *b = static_cast<const unsigned char *>(p);
	return (u64)load_le32(b) | (u64)load_le32(b + 4) << 32;
}
inline void store_le32(void *p, u32 v)
{
	unsigned char *b = static_cast<unsigned char *>(p);
	for (int i = 0; i < 4; i++) b[i] = (unsigned char)(v >> (8 * i));
}
inline void store_le64(void *p, u64 v)
{
	unsigned char *b = static_cast<unsigned char *>(p);
	store_le32(b, (u32)v);
	store_le32(b + 4, (u32)(v >> 32));
}

// -------------------------------------------------------------- utils/threads

// The cores this process may run on (its affinity mask), at least 1.
int usable_cores(void);
// The count an environment variable's value asks for: digits only, from 1
// up, at most max. 0 for a null, empty or other value: the caller's default.
int thread_count_from(const char *value, int max);
// Up to n threads, the i-th running body(i), started with SIGINT, SIGTERM
// and SIGHUP held (they inherit it), so that the interrupts reach the
// calling thread only. Stops at the first thread the system refuses: the
// result holds those started, possibly none. The caller joins them.
std::vector<std::thread> start_workers(int n, const std::function<void(int)> &body);
// fn started on a thread of its own as *t, with SIGINT, SIGTERM and SIGHUP
// held there unless hold_interrupts is false (then it inherits the caller's
// mask). False, with errno, when the system refuses the thread.
bool start_thread(std::thread *t, std::function<void()> fn, bool hold_interrupts = true);

// ------------------------------------------------------------- utils/progress

// One self-updating line on a terminal: "\rPREFIXSTEP NNN%  D.D of T.T MiB
// R.R MiB/s" (MiB: 2^20 bytes), or the prefix and the step's name alone for
// a step without a total; with erase, each drawing ends by erasing the rest
// of the line, without, a shorter drawing is padded with blanks. Each
// drawing fits the terminal's width as it is then (TIOCGWINSZ, so a resize
// counts from the next drawing): at most the width less three columns, the
// rate dropped first, then the total, then the step's name cut. At most ten
// drawings a second, and the one that reaches the total. Nothing when fd is
// not a terminal, so that scripts see only the messages. prefix must
// outlive the line. The line shown is known to the process, so that
// progress_end can end it before a message.
class ProgressLine {
public:
	explicit ProgressLine(const char *prefix = "", bool erase = true, int fd = 2);
	~ProgressLine();
	ProgressLine(const ProgressLine &) = delete;
	ProgressLine &operator=(const ProgressLine &) = delete;
	// A new step (total 0: shown by its name), drawn at once. step must
	// outlive the step.
	void start(const char *step, u64 total);
	void advance(u64 done);  // done of the total so far
	void add(u64 n);         // n more done
	// The line drawn once more and ended with a newline: it stays.
	void finish();
	// The line taken off the screen, before any other message.
	void clear();
	// The line ended where it stands with a newline (it stays as last
	// drawn), so that what comes next starts on a fresh line.
	void end();
	// The same from a signal handler: one write, no stdio. The terminal's
	// echoed "^C" stays at the end of the line.
	void end_in_handler();
	bool on() const { return on_; }

private:
	void draw(double t);
	std::string text(double t, size_t room) const;
	unsigned columns() const;
	void forget();
	void put(const char *s, size_t n) const;
	const char *prefix_;
	bool on_, erase_;
	std::atomic<bool> shown_{false};
	int fd_;
	size_t last_ = 0;  // the columns the last drawing took
	const char *step_ = "";
	u64 total_ = 0, done_ = 0;
	double begin_ = 0, shown_at_ = 0;
};
// The line on the screen now, if any, ended with a newline: every message
// written while a line may be shown calls this first (my_perror does).
void progress_end();
// The same from a signal handler, before its message.
void progress_end_in_handler();

// --------------------------------------------------------------- utils/runner

// A child-process runner with no shell.
struct run_options {
	const char *cwd = nullptr;        // the child's working directory; null: ours
	int in = -1, out = -1, err = -1;  // descriptors for the child's 0, 1, 2; -1: inherited
	const char *in_path = nullptr;    // or a file for 0 (O_RDONLY)
	const char *out_path = nullptr;   // or a file for 1 (created/truncated, 0600)
	const char *err_path = nullptr;   // or a file for 2 (created/truncated, 0600)
	// Told the child's process id once it is started, and 0 once it has
	// ended but before it is reaped: a caller that signals the id from
	// another thread, under a lock that watch takes too, never reaches a
	// process that was given the id afterwards.
	void (*watch)(pid_t pid, void *arg) = nullptr;
	void *watch_arg = nullptr;
	// A descriptor above 2 that the child keeps under its number, though it
	// is close-on-exec here (the flag is cleared in the child only); -1: none.
	int keep = -1;
	// The child's environment, "NAME=VALUE" entries ending with a null;
	// null: ours.
	char *const *env = nullptr;
	// The program as a descriptor open on it (it may be close-on-exec), run
	// with fexecve instead of the file argv[0] names; -1: argv[0] looked up.
	int exe = -1;
	// The child's working directory as a descriptor, entered with fchdir
	// before cwd; -1: none.
	int dir = -1;
	// Called once the program runs, before it is waited for: a caller that
	// writes the child's input through a pipe does it here. The child is
	// registered for the interrupts meanwhile.
	void (*feed)(void *arg) = nullptr;
	void *feed_arg = nullptr;
};
// Runs argv (argv[0] looked up with which, as qn_spawnvp does) and waits
// for it through EINTR; a SIGINT, SIGTERM or SIGHUP that reaches us
// meanwhile is passed on to it (see the interrupt guard). The wait status,
// or -1 with errno when it could not be started (no program found: nothing
// is started). A program found but not executable keeps spawn's contract:
// the "utils/spawn:43: PATH: reason" report and exit status 19.
int run_command(char *const argv[], const run_options &opt = {});
// waitpid(pid, status, 0) through EINTR.
pid_t wait_child(pid_t pid, int *status);
// What a wait status says, for a message: "exit status N", "killed by
// signal N", or "could not be started" for -1.
std::string wait_status_text(int status);

// ------------------------------------------------------------ utils/interrupt

// Installs handlers for SIGINT, SIGTERM and SIGHUP (signals ignored at the
// start stay ignored). While a child registered with interrupt_forward_to
// runs, a signal is passed on to it and remembered; the caller sees it with
// interrupt_caught() once the child ended, and calls interrupt_exit(). With
// no child registered the handler runs cleanup (async-signal-safe; may be
// null) and _exit(128 + n) at once.
void interrupt_guard(void (*cleanup)(void));
// The three signals, and also when it is not 0 (a program whose clean-up
// handler takes SIGPIPE as well), and nothing else, in set.
void interrupt_signals(sigset_t *set, int also = 0);
void interrupt_forward_to(pid_t pid);   // 0: none
int interrupt_caught(void);             // the signal number caught, 0: none
[[noreturn]] void interrupt_exit(void); // runs cleanup, exits 128 + n
// SIGINT, SIGTERM and SIGHUP (and also, when not 0) added to the calling
// thread's signal mask, the mask before into *old; interrupt_release(old)
// puts that mask back, and a signal that came meanwhile is handled then.
// qn::HeldInterrupts (internal.h) does both for a scope.
void interrupt_hold(sigset_t *old, int also = 0);
void interrupt_release(const sigset_t *old);
