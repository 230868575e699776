// The product library: the installation record (the mark that makes a
// directory an installation of the product, and the list of what `qn
// install` put there) and the scan of a tree it is made from. Names in an
// installation are opened beneath its top with utils/beneath.
//
// It is the file kRecordName at the top of the installation, plain text, one
// item per line, fields separated by one blank:
//
//   qn-installation 1                   the format and its version
//   product Quillon                     the product
//   version 1.0 (stand-in)              its version (the rest of the line)
//   signer RWQ...                       optional: the minisign public key
//                                       that signed the installer it came
//                                       from (the base64 line of a minisign
//                                       public key); records written before
//                                       there were signers lack it
//   dir MODE PATH                       a directory
//   file MODE SIZE SHA256 PATH          a regular file: size in bytes and
//                                       the SHA-256 of its data, in hex
//   link PATH TARGET                    a symbolic link and its target
//   madelink PATH                       a link made outside the installation
//                                       (absolute), pointing at its qn
//   end                                 the last line: the record is whole
//
// MODE is four octal digits. PATH is relative to the top of the installation,
// in byte order of the names, each directory before what it holds; it never
// names the record. In PATH and TARGET every byte at or below the blank, the
// byte 0x7f and the backslash are written as a backslash and three octal
// digits ("my file" is "my\040file"), so that a field never holds a blank;
// a reader refuses a field that holds any of those bytes raw.
#pragma once

#include <stddef.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace qnrec {

constexpr const char kRecordName[] = ".qn-installation";

struct Entry {
	enum Kind { kDir, kFile, kLink } kind;
	std::string path;    // relative, clean, never empty
	mode_t mode = 0;     // kDir, kFile: the permission bits
	off_t size = 0;      // kFile
	std::string sha256;  // kFile: 64 lower-case hex digits
	std::string target;  // kLink
};

struct Record {
	std::string product, version;
	std::string signer;  // the signer's public key line, or "" for none
	std::vector<Entry> entries;
	std::vector<std::string> made_links;
};

// What a record may hold, so that reading one never asks for more memory
// than a real one needs: at most kMaxRecordEntries entries (four million
// names, far more than any product: the scan that writes the record keeps
// every one of them in memory), and at most kMaxRecordBytes bytes, room for
// that many lines of 256 bytes on average (a line is under 100 bytes and the
// path, four times that where every byte of a path is escaped). A larger
// file, whatever it holds, is no record qn wrote.
constexpr size_t kMaxRecordEntries = size_t{1} << 22;
constexpr size_t kMaxRecordBytes = kMaxRecordEntries * 256;

// ------------------------------------------------------------ product/record

// The record of the directory open as dirfd. 0, or -1 with errno: ENOENT
// (no record: no installation), EINVAL (not a record, a damaged one, or a
// file larger than a record can be: *why says what and where), or the error
// of reading it. With rec null the
// record is only checked, just as strictly.
int read_record(int dirfd, Record *rec, std::string *why);

// The record as text.
std::string format_record(const Record &rec);

// ------------------------------------------------------ product/record_write

// Writes rec as the record of the directory open as dirfd: into a temporary
// file beside it, flushed to disk, then renamed over the old one, so that a
// reader finds the old record or the new one, never part of one. 0, or -1
// with errno.
int write_record(int dirfd, const Record &rec);

// -------------------------------------------------------------- product/scan

// Lists the tree open as dirfd into *entries (everything but the record at
// its top), each regular file with its size and checksum. 0, or -1 with
// errno and *failed naming the relative path that could not be read; a name
// that is no directory, regular file or symbolic link fails with EINVAL, a
// file whose size changed while it was read with EAGAIN. Of several
// failures, the first in the record's order among those of the walk
// (listing a directory, opening one, reading a link) is named, else the
// first among the files. threads: how many walk and hash, at most 64 (0: one
// per core the process may run on, at most sixteen); the result does not
// depend on it.
int scan_tree(int dirfd, std::vector<Entry> *entries, std::string *failed, size_t threads = 0);

// The checksum of the regular file name in dirfd, not following a link, into
// *hex, and its status into *sb. 0, or -1 with errno (ELOOP for a link,
// EINVAL for anything else that is not a regular file).
int hash_file_at(int dirfd, const char *name, struct stat *sb, std::string *hex);

}  // namespace qnrec
