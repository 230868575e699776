// The payload record that the packaging command (tools/qn-pack) writes into
// every installer image next to the two stored members, and that the
// installer reads before it touches them. The kit's installer image is
// linked once, with the record's room and the archive tool in place; qn-pack
// fills the record in and writes the archive and the member table after it,
// so both sides share this one layout. Every integer is little-endian, as on
// every target we build for.
#pragma once

#include <stdint.h>

struct payload_manifest {
	char magic[8];                    // "QNPAYLD1"
	uint32_t layout;                  // 1
	uint32_t archive_members;         // gzip members stored one after another in archive_blob (>= 1)
	unsigned char tool_sha256[32];    // SHA-256 of tool_blob as stored (its tool_blob_size bytes)
	unsigned char archive_sha256[32]; // SHA-256 of archive_blob as stored
	uint64_t tool_size;               // tool_blob decompressed
	uint64_t archive_size;            // archive_blob decompressed (the lode archive)
	uint64_t entries;                 // entries in the archive: regular files, symbolic links, hard links
	uint64_t directories;             // distinct directories that extracting the archive makes
	uint64_t file_bytes;              // sum of the regular files' sizes
	uint64_t block_bytes;             // the same, each file rounded up to 4096 bytes
	char product[32];                 // NUL-padded product name ("Quillon")
	char version[32];                 // NUL-padded product version, "unknown" when the tree does not say
};
static_assert(sizeof(payload_manifest) == 192, "the record's layout is shared with qn-pack");

// One gzip member of archive_blob, as the member table lists it.
struct payload_member {
	uint64_t stored;            // its bytes in archive_blob
	uint64_t size;              // the same decompressed
	unsigned char sha256[32];   // SHA-256 of its stored bytes
};
static_assert(sizeof(payload_member) == 48, "the table's layout is shared with qn-pack");

extern "C" {
extern const struct payload_manifest payload_manifest;
}

// The member table: archive_members rows, one per member, in the order they
// are stored. Its place depends on the archive's size, so it has no symbol
// of its own: qn-pack writes it after archive_blob's bytes, at the next
// multiple of kMemberTableAlign of the address, and it ends the image's last
// loaded segment. The installer finds it from that end (the program
// headers), so that a damaged archive_blob_size reads as the archive's
// damage, not as a table elsewhere.
constexpr uint64_t kMemberTableAlign = 8;
const struct payload_member *archive_member_table(void);
