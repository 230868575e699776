// The installer's own interface: the objects that its image carries and the
// steps of the main flow that tests drive one by one.
#pragma once

#include "utils.h"

// The whole run of the installer, from its command line to its exit status
// (see extractor.cpp); main (main.cpp) is nothing but the call.
int installer_main(int ac, char **av);

// The embedded payload, resolved at link time (the packaging command
// assembles them from the archive tool and the product archive). Each size
// is a 32-bit little-endian word right in front of its bytes, and each blob
// is one gzip member.
extern "C" {
extern const u32 tool_blob_size;
extern const unsigned char tool_blob[];
extern const u32 archive_blob_size;
extern const unsigned char archive_blob[];
}

// Writes blob (size bytes) to NAME.zz in the directory dirfd, decompresses
// it into NAME there (mode 0755) and removes NAME.zz. Returns the result of
// that removal (reported when it fails). dir is dirfd's name, for messages.
// Both steps work in fixed pieces, and pages of the image's own payload
// objects leave the resident set once written, so memory does not grow with
// the member's size; memory the caller passes in is only read.
// Every other failure, a damaged gzip member included, is reported and ends
// the process with status 1.
int unpack_blob(const char *name, const unsigned char *blob, u32 size, int dirfd, const char *dir);

// Makes the links that "quillon/symlinks" lists ("target|name" per line),
// beneath the directory "quillon" of the working directory, by descriptor:
// a name that is absolute, has a .. component or passes through a symbolic
// link is skipped with a message. The working directory does not change.
void make_symlinks(void);

// chdir, or the report "extractor:406: DIR: ..." and exit status 1.
void chdir_or_die(const char *dir);

// The directory of the installation that "qn bin" / "qn pwd" report on the
// PATH, newly allocated, or NULL when there is none.
char *find_existing_install(void);

// The uncompressed size that a gzip member announces in its trailer (ISIZE);
// a blob that is not a gzip member is its own size.
u64 blob_unpacked_size(const unsigned char *blob, u32 size);

// Bytes the unpack writes at its peak: both members as stored, both
// decompressed, and the extracted tree (as large as the archive it comes from).
u64 unpack_room(void);
