// lode's internal pieces that its units share and its unit tests reach: the
// message sites, the parent resolution beneath the start directory
// (lode/resolve), the interrupt slots (lode/interrupt), the entry reports
// and the regular-file entry (lode/lode_utils), the archive input
// (lode/input), the workers of lode -i (lode/pool), and the run state that
// holds them (lode/lode_utils). Not part of the program's interface
// (lode.h); the links list mode remembers are in linkset.h.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "format.h"
#include "internal.h"
#include "linkset.h"
#include "lode.h"
#include "utils.h"

// The fixed numbers that lode's reports carry after "../lode:", one per
// distinct failure. Users and scripts read them: they never change.
enum LodeSite : int {
	// writer (lode -o)
	kSiteWriteOut = 164,         // writing the archive to standard output
	kSiteListedStat = 296,       // lstat of a listed name
	kSiteDirOpen = 336,          // opening a directory to descend into it
	kSiteDirRead = 343,          // reading a directory's names
	kSiteFoundStat = 368,        // lstat of a name found in a directory
	kSiteFileOpen = 386,         // opening a file to archive it
	kSiteFileRead = 403,         // reading a file's data
	kSiteLinkRead = 429,         // reading a symbolic link's target
	// options
	kSiteOptionsAlloc = 511,     // the options record (an assertion)
	// reader loop
	kSiteHeaderRead = 521,
	kSiteLengthRead = 533,
	kSitePathRead = 577,
	kSiteKindRead = 583,
	// entry handlers
	kSiteSymlinkMake = 701,
	kSiteSymlinkChecksumRead = 707,
	kSiteSymlinkModeRead = 717,
	kSiteHardlinkMake = 755,
	kSiteHardlinkChecksumRead = 761,
	kSiteHardlinkModeRead = 772,
	kSiteFileCreate = 802,
	kSiteFileWrite = 822,
	kSiteFileChecksumRead = 831,
	kSiteFileModeRead = 843,
	kSiteNameTaken = 951,        // a dangling symbolic link holds the name
	kSiteParentsMake = 957,      // the parent directories could not be made
	// 140: list mode's link set cannot grow (an assertion), linkset.h
};

// ---------------------------------------------------------------- lode/resolve

// Results of the resolution besides a descriptor.
constexpr int kFailed = -1;   // errno tells why
constexpr int kSymlink = -2;  // the path passes through a symbolic link

// The parent directories of entries, resolved beneath the directory that
// was current when the first one was asked for (the start directory) and
// never through a symbolic link: several components at once with
// openat2(RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS)
// where the kernel has it (openat2_beneath), else one component at a time
// with open_step (O_NOFOLLOW | O_DIRECTORY) and mkdirat. Paths must have
// passed lodefmt::path_fault: "..", absolute paths and NUL bytes never get
// here.
//
// The directories of entries are held open as a chain: each level a
// directory beneath the one before, whose key (lode_key) extends that
// level's key. An archive written from a tree lists each directory's entries
// together, so moving on to a sibling directory closes one level and opens
// one, and going back up opens nothing. lode removes a directory it made
// only after forget(), so a held descriptor stays the directory its key
// names.
class Resolver {
public:
	// try_openat2 false: always walk, as on a kernel without openat2 (the
	// tests of the walk; whether the kernel has it is utils/beneath's to
	// learn).
	explicit Resolver(bool try_openat2 = true) : try_openat2_(try_openat2) {}

	// The directory that holds path's last component, which *base is set
	// to. create: make missing directories (an entry's own path); else they
	// must exist (a hard-link target). A descriptor that stays the
	// resolver's (valid until the next call with create, and for a target
	// until the next call without), or kSymlink, or kFailed with errno.
	int parentOf(const char *path, const char **base, bool create);
	// After a failed parentOf with create: the parent exists but is not a
	// directory, and every directory above it is one.
	bool parentNotDir() const { return parent_not_dir_; }
	// The descriptor that the last successful parentOf with create gave,
	// shared: whoever holds it keeps the directory open after the chain has
	// moved on (a worker making a file in it).
	std::shared_ptr<qn::Fd> lastParent() const { return last_; }
	// With on, the keys of the directories that parentOf makes are added to
	// *made (the parallel extraction removes them again when a failure
	// before them stops the run).
	void logMade(std::vector<std::string> *made) { made_ = made; }
	// The descriptors the resolver holds (start directory included).
	size_t held() const;
	// Closes every descriptor but the start directory's: before directories
	// that this run made are removed, and so that a removed one keeps no
	// inode. The next parentOf resolves from the start directory again.
	void forget();

private:
	using Handle = std::shared_ptr<qn::Fd>;
	struct Level {
		std::string key;
		Handle fd;
		bool fresh;  // made by this run
	};
	int start();
	int beneath(int base, const char *dir);
	int chainDir(const std::string &dir);
	int targetDir(const std::string &dir);
	void push(std::string key, int fd, bool fresh);

	Handle start_;
	std::vector<Level> chain_;  // beneath start_, outermost first
	Handle last_;
	std::string target_key_;    // the last target directory outside the chain
	qn::Fd target_fd_;
	std::vector<std::string> *made_ = nullptr;
	std::string key_;           // reused, so that most entries allocate nothing
	bool try_openat2_;
	bool parent_not_dir_ = false;
};

// lode_key into out, reusing its storage.
void lode_key_into(std::string &out, const char *path, size_t len);

// -------------------------------------------------------------- lode/interrupt

// What the interrupt handler needs to remove the file a worker is making.
struct WorkerSlot {
	std::atomic<int> state{0};
	std::atomic<int> dir{-1};
	std::atomic<const char *> base{nullptr};
};
constexpr int kMaxWorkers = 64;
// Worker index's slot (0 to kMaxWorkers - 1).
WorkerSlot *lode_worker_slot(int index);

// Around every create of an entry, with the worker's slot (null: the reading
// thread): the create begins; it returned, and made tells whether it made
// base beneath dir; the entry is complete (or about to be removed by its own
// failure path). An interrupt in between removes what was made.
void lode_begin_create(WorkerSlot *slot);
void lode_end_create(WorkerSlot *slot, bool made, int dir, const char *base);
void lode_entry_done(WorkerSlot *slot = nullptr);

// ------------------------------------------------------------- lode/lode_utils

// The entry checksum: Adler-32 continued from sum (0 at the start) over n
// bytes.
u32 lode_adler32(u32 sum, const void *p, size_t n);

// Where the reports of an entry go: straight to standard error, or (for an
// entry a worker makes) into the entry's text, which the reading thread
// writes out in stream order.
class Reports {
public:
	explicit Reports(std::string *text = nullptr) : text_(text) {}
	void say(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
	// my_perror's report of unit and site for errno err.
	void perror(const char *unit, int site, const char *what, int err);
	// The report of a field that came short: err, or 0 at the end of input.
	void shortRead(LodeSite site, const char *what, int err);
	// The errno of the last system error reported, 0: none.
	int lastError() const { return last_err_; }

private:
	std::string *text_;
	int last_err_ = 0;
};

// Where a regular file's data and its trailing fields come from: the
// archive input, or what the reading thread gave a worker.
class FileSource {
public:
	virtual ~FileSource() = default;
	// The next piece of the data, at most want bytes: its count, with *p
	// pointing at it; 0 when the input ended (or failed) first.
	virtual int data(const char **p, int want) = 0;
	// The checksum or mode field: true with its value; false when the input
	// ended or failed first, with *err the errno (0 at the end).
	virtual bool checksum(unsigned *stored, int *err) = 0;
	virtual bool mode(unsigned *mode, int *err) = 0;
};

// A regular-file entry from its create on, the one algorithm of the
// sequential and the parallel extraction: dirfd and base are its parent's
// descriptor and last component (extract), src gives the data and fields,
// out takes the reports, slot is the worker's (null: the reading thread).
// *made (when given) tells whether a new file was made and kept. 0, or 1.
int lode_file_entry(const char *file, int dirfd, const char *base, u32 todo, bool extract, FileSource &src,
                    Reports &out, WorkerSlot *slot, bool *made);
// The parent of a regular-file entry, made with its missing parents as
// in_file makes it, with *base its last component: a descriptor that stays
// the resolver's (lode_run.dirs), or -1 after in_file's reports.
int lode_file_parent(char *file, const char **base);
// What the entries of a run read once, before any worker starts.
void lode_start_run(void);

// ------------------------------------------------------------------ lode/input

// Read the checksum or the mode field from the archive input, scanned as the
// format scans them (lodefmt::sum_value, lodefmt::mode_value): true with *v,
// or false with *err the errno of the short read (0 at the end of input).
bool lode_read_sum(unsigned *v, int *err);
bool lode_read_mode(unsigned *v, int *err);

// The archive input as the format library reads it (lodefmt::read_head and
// the rest): lode_read, which clears errno first, so that a short read's
// report can tell the end of the input from a failed read.
class InputSource : public lodefmt::Source {
public:
	int read(char *buf, int n) override { return lode_read(buf, n); }
};

// The report of a field of the archive that came short, at site: the
// system's error, or "unexpected end of archive" at the end of the input.
void lode_short_read(LodeSite site, const char *what);

// The archive input: every byte of the archive is read from descriptor 0
// through its read-ahead buffer, and through nothing else, so that one
// entry's small fields do not each cost a system call.
class ArchiveInput {
public:
	// Up to size bytes into buf with readn's rules: their count, short at
	// the end of input or on a failed read.
	int read(char *buf, int size);
	// Up to size bytes (at most kBuffer) straight from the buffer: their
	// count, with *p pointing at them, or 0 at the end of input or on a
	// failed read.
	int peek(const char **p, int size);
	// Gives back to a seekable descriptor 0 what was read ahead and not used.
	void unread();
	// For a seekable descriptor 0: the offset of the next byte the archive
	// gives, and a skip of n bytes without reading them.
	off_t position();
	void skip(u32 n);

	// LODE_INPUT_GROWS (env: its value, null or empty: unset): descriptor
	// 0 is a regular file that is still being written, and the descriptor
	// that env names gives, as 8-byte little-endian numbers, ever larger
	// counts of its bytes that are complete; its end means that the whole
	// file is. No byte at or past the last count is read, and a read that
	// needs one waits for the next count. 0, or 1 after the report of a
	// value that names no such descriptor.
	int growFrom(const char *env);
	// The bytes of descriptor 0 that may be read (a regular file's): an
	// input that grows is waited for until end bytes are complete or the
	// file is, else its size now; -1 when fstat fails.
	off_t completeTo(off_t end);
	// Whether the bytes before end may be read without waiting: false for
	// an input that grows whose count has not reached end yet.
	bool holds(off_t end) const { return grows_fd_ < 0 || complete_ >= end; }
	// LODE_INPUT_SCRATCH (env: its value, null or empty: unset): descriptor
	// 0 is a scratch file that nobody reads again, open for writing, and the
	// bytes that every reader of the run is done with are punched out of it
	// (FALLOC_FL_PUNCH_HOLE) as the run goes, so that the archive and the
	// tree made from it do not both take their room. 0, or 1 after the
	// report of an input that is no such file.
	int scratchFrom(const char *env);
	bool scratch() const { return scratch_; }
	// Bytes at and past from are still needed (a worker reads an entry's
	// data there), -1: none beyond what the reading thread has not read yet.
	void keepFrom(off_t from) { keep_from_ = from; }
	// The report of a side channel that failed, once, before the first
	// report that its failure causes (in stream order: the reading
	// thread's, or a worker's entry that it cut short).
	void reportFault();
	std::string takeFault() { return std::move(fault_); }

	static constexpr int kBuffer = 1 << 17;

private:
	char *buffer();
	// One read of descriptor 0 into to, at most n bytes and none past what
	// is complete: read's result.
	ssize_t fill(char *to, size_t n);
	// The next count of an input that grows: false when there is none (the
	// file is complete, or the side channel failed: reported).
	bool nextCount();
	// The side channel failed for the reason fmt gives: false.
	bool broke(const char *fmt, ...) __attribute__((format(printf, 2, 3)));

	// The input moved on by n bytes (where its offset is being followed).
	void moved(ssize_t n)
	{
		if (end_ >= 0 && n > 0) end_ += n;
	}

	std::unique_ptr<char[]> buf_;  // kBuffer bytes, from the first read on
	int pos_ = 0, len_ = 0;
	off_t end_ = -1;  // descriptor 0's offset at the buffer's end, once asked for
	// An input that grows: the side channel (-1: none, or the file is
	// complete), the bytes announced complete, and whether the channel
	// failed (nothing more is read then).
	int grows_fd_ = -1;
	off_t complete_ = 0;
	bool broken_ = false;
	std::string fault_;  // the failure's report, until it is made
	// A scratch input: the bytes before freed_ are punched out; keep_from_
	// as keepFrom sets it.
	void release();
	bool scratch_ = false;
	off_t freed_ = 0, keep_from_ = -1;
};

// ------------------------------------------------------------------- lode/pool

// The parallel extraction of lode -i. The reading thread does, in stream
// order, everything that decides what a name means (path checks, parent
// resolution and mkdir, links); regular files go to a pool of workers that
// create them beneath the parent the reading thread resolved (held open for
// them), write the data, verify the checksum and set the mode. Reports come
// out in stream order. When an entry fails, whatever the entries after it
// made is removed again, with the directories made for them, so that what
// is left is what the sequential run leaves.
class ExtractPool {
public:
	explicit ExtractPool(int workers);
	~ExtractPool();
	// The workers that could be started (at most the number asked for).
	int workers() const;
	ExtractPool(const ExtractPool &) = delete;
	ExtractPool &operator=(const ExtractPool &) = delete;

	// A regular-file entry whose path passed the checks, with size bytes
	// of data next in the input. 0 to go on; 1 to stop the run (reported).
	int fileEntry(char *path, u32 size);
	// Waits until every entry handed over is done and reported: true, or
	// false when one failed (reported, and the run stops).
	bool drain();

	struct Job;

private:
	void work(int index);
	bool submit(std::unique_ptr<Job> job);
	int retireFront(bool wait);
	void waitAllDone();
	bool replayWindow();
	void undoAfter(uint64_t seq);
	void removeDirsAfter(uint64_t seq);

	struct Shared;
	std::unique_ptr<Shared> sh_;
};

// The number of workers for lode -i: LODE_THREADS when it is a whole
// number from 1 up (above kMaxWorkers: kMaxWorkers), else the default for
// the cores this process may run on: 1 on one core, else one more than the
// cores, at most 8. 1: sequential.
int lode_workers(void);
// lode_workers' choice for the value env of LODE_THREADS (null: unset) and
// a number of cores.
int lode_workers_for(const char *env, int cores);

// --------------------------------------------- the run state (lode/lode_utils)

// Everything one run of lode keeps besides its options: a new run, or a
// reset, is an assignment of a fresh LodeRun, which closes every descriptor
// and frees every buffer of the old one.
struct LodeRun {
	ArchiveInput input;
	Resolver dirs;
	LinkSet listed_links;  // list mode: the links input mode would make
	mode_t umask_bits = (mode_t)-1;  // the process umask, read once when needed
	bool allow_bad_crc = false;      // _QN_ALLOW_BAD_CRC is set
	// nextfile: standard input has ended; the next -a / -A name
	bool names_from_stdin_done = false;
	int next_more = 1;
};

extern LodeRun lode_run;
