// The times table: the modification times of a product tree's regular files
// and directories, which the archive format has no field for. qn-pack walks
// the tree and writes the table into the payload; the installer applies it
// to the extracted tree before the install command runs, so that what the
// product compares with its files' times (compiled modules against their
// sources, make's targets against their prerequisites) holds after the
// install as it held where the product was made.
//
// Layout, version 1. Every integer is little-endian.
//
//   header   8 bytes   "QNTIMES1" (its last byte is the version)
//            u32       entries: the number of entries that follow
//   entry    u16       shared: the leading bytes of the previous entry's path
//                      that begin this one (0 for the first entry)
//            u16       length: the bytes of this path after them
//            length    those bytes
//            u8        kind: 'f' a regular file, 'd' a directory
//            s64       seconds of the modification time since the epoch
//            u32       its nanoseconds, below 1000000000
//
// A path is relative to the tree's top, the empty path being the top
// itself: components joined by single slashes, none of them empty, "." or
// "..", no NUL byte, at most kTimesPathMax bytes. Entries come in strictly
// increasing byte order of their paths, so each path is there once and the
// same tree gives the same bytes; a directory precedes what it holds.
// Nothing follows the last entry. Symbolic links have no entry: their
// times are not carried. Nanoseconds are kept (four bytes an entry) so that
// a check that compares them finds the file unchanged; shared prefixes keep
// the table small (25 to 33 bytes an entry on /usr/include, /usr/share/doc
// and a Python library: some 300 KiB for 10,000 files).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

constexpr char kTimesMagic[8] = {'Q', 'N', 'T', 'I', 'M', 'E', 'S', '1'};
constexpr size_t kTimesPathMax = 1023;

struct tree_time {
	std::string path;   // relative to the tree's top; "" the top itself
	bool dir = false;   // a directory, else a regular file
	int64_t sec = 0;    // modification time: seconds since the epoch
	uint32_t nsec = 0;  // and nanoseconds, below 1000000000
};

// The table of entries, sorted here. Each path must be one the layout
// allows, and be there once.
std::string encode_times(std::vector<tree_time> entries);

// The entries of the table in bytes[0, n) into *out, in the table's order.
// The parser trusts no count or length: every field is checked against the
// bytes left and against the layout. Null, or what is wrong ("the entry
// after a/b is out of order"); *out is then empty.
const char *decode_times(const unsigned char *bytes, size_t n, std::vector<tree_time> *out);

// What apply_times did.
struct times_applied {
	uint64_t set = 0;      // entries whose time was set
	uint64_t skipped = 0;  // missing, of another kind, or reached only through a symbolic link
	std::string failed;    // on failure: the path that could not be set
};

// SECURITY: the tree may hold names that are not what the table says (a
// symbolic link where it lists a file), and no name is ever followed. Sets
// the modification time of each entry beneath top, the tree's top directory
// opened without following a link (O_RDONLY or O_PATH): each parent is
// opened beneath top through no link (open_beneath), and the entry is
// looked at (in the parent's listing, or by fstatat where that does not
// say) and set relative to that parent with AT_SYMLINK_NOFOLLOW. An entry
// that is missing, is not of the kind the table gives, or whose way passes
// through something other than a directory is skipped. Access times are
// left alone. Up to threads threads (0: one per usable core, at most 12)
// share the directories out; setting a time changes no directory's, so
// the order does not matter. 0, or -1 with errno and counts->failed naming
// the entry (EPERM: not ours to set): of several that fail, the last in
// the table's order, whatever the number of threads; the counts are then
// those of what was done.
int apply_times(int top, const std::vector<tree_time> &entries, times_applied *counts, int threads = 0);

// The table in bytes (empty: no table, nothing to do) decoded and applied
// beneath top. 0, or -1 with errno: EINVAL when bytes are no table, with
// counts->failed empty; else as apply_times.
int apply_times_table(int top, const std::string &bytes, times_applied *counts);
