// The installer's own interface: the objects that its image carries and the
// steps of the main flow that tests drive one by one.
#pragma once

#include <fcntl.h>

#include <string>
#include <vector>

#include "internal.h"
#include "payload.h"
#include "utils.h"

// The whole run of the installer, from its command line to its exit status
// (see extractor.cpp); main (main.cpp) is nothing but the call.
int installer_main(int ac, char **av);

// The inspection options (inspect.cpp): --list, --info, --check, --extract
// DIR, --version and --help. is_inspect_option tells them from every other
// word; inspect_main runs one (av[1]) and returns the exit status.
bool is_inspect_option(const char *arg);
int inspect_main(int ac, char **av);

// usage.cpp: the texts the installer prints whole. The default destination
// of an upgrade that finds no installation; the usage text after a word
// the installer does not take (a printf format: %s is that destination);
// the refusal of -u without an installation on the PATH; the refusal of a
// temporary directory where lode cannot be run (%s: the directory); and
// what --help prints: the modes, the options, the environment, the statuses.
extern const char kInstallerDefaultDest[];
extern const char kInstallerUsage[];
extern const char kInstallerNoUpgrade[];
extern const char kInstallerNoExec[];
std::string installer_help_text(const char *argv0);
// The line that says the installer's code went unchecked (own_image).
extern const char kInstallerCodeUnread[];

// The embedded payload, resolved at link time: the kit's installer image is
// linked with the archive tool in place and an empty archive, which the
// packaging command fills in for each product. Each size is a 32-bit
// little-endian word right in front of its bytes, and each blob holds gzip
// members.
extern "C" {
extern const u32 tool_blob_size;
extern const unsigned char tool_blob[];
extern const u32 archive_blob_size;
extern const unsigned char archive_blob[];
}

// image.cpp: the installer's own image, the file it runs from and the
// payload in it. Nothing here prints or exits.
//
// Whether the installer's file holds every byte that its image needs (its
// loaded segments and its section headers): a cut download faults where a
// page of the image lies past the end of the file, so this is asked before
// anything touches the payload. True when whole, or when the file cannot
// be opened (nothing to compare with); false with *have and *need, the
// file's size and the bytes it needs. A whole file is kept open: the
// payload's bytes are read from it from then on (own_file_serves).
bool own_file_whole(u64 *have, u64 *need);
// Whether the image's own file serves the payload's bytes (read_stored).
bool own_file_serves();
// The image's own file (kept by own_file_whole), or -1 when it is not
// read; and the image's size as its headers give it (its entry's recorded
// size): what follows it in the file is a signed installer's signature
// block (signblock.h).
int own_file_descriptor();
u64 own_image_bytes();
// n stored bytes of blob (tool_blob or archive_blob) from offset at, read
// from the image's own file into buf; false where there is no such file,
// blob is other memory, or the read fails (the caller uses the mapped
// bytes then; what it reads is checked against the record either way).
bool read_stored(const unsigned char *blob, size_t at, size_t n, unsigned char *buf);
// Drops from our resident set the pages of blob that hold nothing but bytes
// already used, given that [0, to) has been used and [0, from) was used by
// the previous call: the page that the previous piece ended in goes now, and
// the one this piece ends in goes next time, and so do the pages of the span
// before from that a fault in this piece may have mapped again. Pages that
// the blob shares with other data stay. It acts on tool_blob and
// archive_blob alone (file-backed, read-only), and does nothing for any
// other memory.
void drop_pages(const unsigned char *blob, size_t from, size_t to);

// The installer's own image (its record, blobs and tables where it runs)
// and the one verdict of payload_fault (payload.h) on it, made at the first
// call and given again to every later one: the install and every
// inspection option judge this one copy. Null, with *damage saying what is
// damaged ("its payload record is missing", ...), for a damaged image. The
// code's digest is taken over the installer's own file; where that cannot
// be read (an installer its user may run but not read) the call that made
// the verdict sets *code_unread (when given), and its caller says on
// standard error that the code went unchecked (kInstallerCodeUnread).
const payload_image *own_image(std::string *damage, bool *code_unread);

// The times table that qn-pack stored in the payload, read from the
// installer's own file like the rest of the payload (from its mapped image
// where the file cannot be read) and checked against the record's
// times_sha256. True with *bytes holding it (empty: the image carries
// none); false for a damaged image or a table that does not read back as
// recorded, which the caller reports as damage.
bool payload_times(std::string *bytes);

// links.cpp: makes the links that "quillon/symlinks" lists ("target|name" per line,
// read by symlinks.h's reader), beneath the directory "quillon" of the
// working directory, by descriptor: a name that is absolute, has a ..
// component, passes through a symbolic link or ends in "/" or "/." (a
// directory's) is skipped and named in the result. The working directory
// does not change. Nothing here prints or exits.
//
// A link of the list that was not made: why it would land outside the tree
// ("its name is absolute", ...), or null when its name is a directory's.
struct skipped_link {
	std::string name;
	const char *why = nullptr;
};
// What make_symlinks did: tree_err is errno when "quillon" cannot be
// opened (no link made), else 0; skipped lists the lines skipped, in the
// list's order.
struct links_made {
	int tree_err = 0;
	std::vector<skipped_link> skipped;
};
links_made make_symlinks(void);
// The report tag of a tree that cannot be opened ("installer/links:30: quillon: ...").
constexpr int kLinksTreeOpen = 30;

// extractor.cpp: make_symlinks, each skipped link reported on standard
// error ("Skipping the link NAME of quillon/symlinks: ..."), a tree that
// cannot be opened reported under kLinksTreeOpen with exit status 1.
void make_symlinks_or_die(void);

// walk.cpp: a directory opened by a name that other users cannot lead
// elsewhere. Nothing here prints or exits.
//
// Why another user could change what the directory open as fd holds, or
// null when nobody but root and we can: it belongs to someone else, or
// group or others may write in it and it is not sticky (so they may rename
// entries that are not theirs).
const char *open_to_others(int fd);

// How walk_checked goes: whether it follows a symbolic link of ours or
// root's on the way (else a link fails to open, as any component that is
// no directory), whether it makes the last component (0755) when it is
// missing, and how it opens the directory named (O_PATH or O_RDONLY; every
// one before it is O_PATH).
struct walk_options {
	bool follow_own_links = false;
	bool make_last = false;
	int last_flags = O_PATH;
};
// What the walk reached: the directory named, its parent and its name
// there (no parent, and "", when the path names no directory of its own:
// "/", ".", "a/.."), whether the walk made it, and the name of the last
// directory walked into, or of the component that a fault was met at.
struct walked_dir {
	qn::Fd parent, dir;
	std::string last;
	bool made = false;
	std::string shown;
};
// What stopped the walk: a component that cannot be opened, read or made
// (err: errno); a directory open to others (why: open_to_others' reason);
// a link of another user's (followed links only). shown names where.
struct walk_fault {
	enum kind { none, failed, others, foreign_link } what = none;
	int err = 0;
	const char *why = nullptr;
};
// Walks path from "/" (absolute) or the working directory one component at
// a time, each opened beneath the one before without following a link, and
// checks every directory on the way and the one named with open_to_others.
// A directory the walk made and then refuses is removed again.
walk_fault walk_checked(const char *path, const walk_options &opt, walked_dir *out);

// chdir, or the report "extractor:406: DIR: ..." and exit status 1.
void chdir_or_die(const char *dir);

// The directory of the installation that "qn bin" / "qn pwd" report on the
// PATH, newly allocated, or NULL when there is none.
char *find_existing_install(void);

// ------------------------------------------- for the tests and the fuzz target
//
// Entry points into the steps above that the installer itself reaches
// through its flow, not by these names: the unit tests drive the steps one
// by one with them, the payload fuzz target feeds them images.

// What --check does to the archive: blob (one or more gzip members) is
// inflated and walked entry by entry, every field and checksum checked as
// lode checks them. The number of entries, or -1 with *fault naming the
// first fault ("the archive is not whole at NAME: checksum mismatch").
long long check_archive(const unsigned char *blob, u32 size, std::string *fault);

// Writes blob (size bytes) to NAME.zz in the directory dirfd, decompresses
// it into NAME there (mode 0755) and removes NAME.zz. Returns the result of
// that removal (reported when it fails). dir is dirfd's name, for messages.
// NAME.zz is written by a thread of its own while blob is inflated straight
// from memory; both work in fixed pieces, and pages of the image's own
// payload objects leave the resident set once used, so memory does not grow
// with the member's size; memory the caller passes in is only read.
// Every other failure, a damaged gzip member included, is reported and ends
// the process with status 1.
int unpack_blob(const char *name, const unsigned char *blob, u32 size, int dirfd, const char *dir);

// What the install's unpack and each inspection option make of img instead
// of the installer's own image.
// unpack_check makes the one check of the whole image, then the unpack's
// checks of the tool and of every member as the install's workers make
// them, writing nothing: 0 whole, 1 damaged. inspect_image runs option
// ("--list", "--info", "--check", "--version", or "--extract", whose
// checks and inflate of the archive run into nothing, lode not started)
// with no report on standard error, and returns its status.
int unpack_check(const payload_image &img);
int inspect_image(const payload_image &img, const char *option);
