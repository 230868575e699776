// The payload record that the packaging command (tools/qn-pack) writes into
// every installer image next to the two stored members, and that the
// installer reads before it touches them. The kit's installer image is
// linked once, with the record's room and the archive tool in place; qn-pack
// fills the record in and writes the archive, the times table and the member
// table after it, so both sides share this one layout, and this one check of
// it (payload.cpp). Every integer is little-endian, as on every target we
// build for.
//
// What covers what: image_sha256 covers the file's bytes before the payload
// (the installer's code and data, its headers included); record_sha256 the
// record itself, the two stored sizes in front of the blobs and the member
// table; the table each member's stored bytes; tool_sha256 the tool's;
// times_sha256 the times table's. So every byte that the installer runs,
// reads or installs is covered by a digest that payload_fault, or the
// unpack of the member it is in, checks before it is used.
#pragma once

#include <stdint.h>

#include <string>

struct payload_manifest {
	char magic[8];                    // "QNPAYLD1"
	uint32_t layout;                  // kPayloadLayout (gzip) or kPayloadLayoutZstd: the codec of both blobs
	uint32_t archive_members;         // members (gzip) or frames (zstd) one after another in archive_blob (>= 1)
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
	uint64_t times_size;              // bytes of the times table (0: the image carries none)
	unsigned char times_sha256[32];   // SHA-256 of the times table's bytes (of none, when it is empty)
	unsigned char image_sha256[32];   // SHA-256 of the file's bytes before the payload section
	unsigned char record_sha256[32];  // payload_record_digest: this record, the stored sizes, the member table
};
static_assert(sizeof(payload_manifest) == 296, "the record's layout is shared with qn-pack");
static_assert(sizeof(payload_manifest) % 8 == 0, "tool_blob_size follows the record without a gap");

// The layouts this installer reads and this qn-pack writes. They differ in
// the codec alone: every field, table and digest is the same. Layout 2, the
// default, stores the tool and the archive as gzip members (and so every
// gzip image keeps the bytes it had); layout 3, on request, as zstd frames,
// one valid zstd stream, each frame's window bounded (kZstdWindowLog). A
// codec is the image's, never a blob's: the tool and the archive share it.
constexpr uint32_t kPayloadLayout = 2;
constexpr uint32_t kPayloadLayoutZstd = 3;

enum class payload_codec { gzip, zstd };

// The codec of a record's layout; false when the layout is none this
// installer reads.
bool payload_codec_of(uint32_t layout, payload_codec *codec);
constexpr uint32_t payload_layout_for(payload_codec c) { return c == payload_codec::zstd ? kPayloadLayoutZstd : kPayloadLayout; }
// "gzip" or "zstd", as --info and qn-pack --codec name them.
const char *payload_codec_name(payload_codec c);

// The window of a zstd frame, at most 2^kZstdWindowLog bytes: what a
// streaming decoder must hold, whatever the frame. qn-pack compresses with
// no larger window, and the installer's decoders refuse a frame that asks
// for one.
constexpr int kZstdWindowLog = 22;
// A frame stored in at least 3/4 of its size (data that hardly
// compresses, and what shares a frame with it) has a window of at most
// 2^kZstdStreamWindowLog bytes: the install decodes such a frame a piece at
// a time, in a bounded memory whatever the frame's size, and refuses one
// that asks for more; any other frame it decodes whole into a buffer of its
// size, which is then its window.
constexpr int kZstdStreamWindowLog = 17;
constexpr bool zstd_frame_streams(uint64_t stored, uint64_t size) { return stored * 4 >= size * 3; }

// One member (a gzip member or a zstd frame) of archive_blob, as the member
// table lists it.
struct payload_member {
	uint64_t stored;            // its bytes in archive_blob
	uint64_t size;              // the same decompressed
	unsigned char sha256[32];   // SHA-256 of its stored bytes
};
static_assert(sizeof(payload_member) == 48, "the table's layout is shared with qn-pack");

extern "C" {
extern const struct payload_manifest payload_manifest;
}

// Where the tables lie. After archive_blob's bytes, at the next multiple of
// kMemberTableAlign of the address, comes the times table (times_size
// bytes), then, at the next multiple again, the member table
// (archive_members rows, in the order the members are stored), which ends
// the image's last loaded segment. Neither has a symbol of its own: the
// installer finds them from that end (the program headers), back, and the
// archive's stored size must then end right before them.
constexpr uint64_t kMemberTableAlign = 8;

// What the format and the programs that write it can hold. A member larger
// than kMaxMember decompressed is no member qn-pack wrote (its buffer is the
// memory a whole-member inflate takes); a gzip member is at least 20 bytes
// (a 10-byte header, an empty deflate block, the 8-byte trailer), and
// deflate grows nothing by more than 1032 times. A zstd frame is at least 8
// bytes (magic, frame header, window, an empty last block's header), and
// grows nothing by more than 32768 times (a 4-byte RLE block of 128 KiB).
constexpr uint64_t kMaxMember = 64u << 20;
constexpr uint64_t kSmallestMember = 20;
constexpr uint64_t kDeflateRatio = 1032;
constexpr uint64_t kSmallestFrame = 8;
constexpr uint64_t kZstdRatio = 32768;

// The smallest stored member and the largest growth of the codec.
struct codec_bounds {
	uint64_t smallest, ratio;
};
constexpr codec_bounds payload_bounds(payload_codec c)
{
	return c == payload_codec::zstd ? codec_bounds{kSmallestFrame, kZstdRatio} : codec_bounds{kSmallestMember, kDeflateRatio};
}

// The digest that record_sha256 holds: SHA-256 of the record m with
// record_sha256 zero, then tool_stored and archive_stored as 32-bit
// little-endian words, then the member table's m.archive_members rows.
void payload_record_digest(const struct payload_manifest &m, uint32_t tool_stored, uint32_t archive_stored,
                           const struct payload_member *rows, unsigned char out[32]);

struct sha256_ctx;

// An installer image as the installer (or a test, or a fuzz target) sees
// it: where the parts of its payload lie in memory. The caller fills in the
// first part; payload_fault fills in where the tables are.
struct payload_image {
	const struct payload_manifest *record = nullptr;
	const unsigned char *tool = nullptr;     // tool_blob
	uint32_t tool_stored = 0;                // tool_blob_size
	uint64_t tool_room = 0;                  // bytes from tool_blob to archive_blob_size: what it may hold
	const unsigned char *archive = nullptr;  // archive_blob
	uint32_t archive_stored = 0;             // archive_blob_size
	const unsigned char *end = nullptr;      // the end of the payload's loaded segment
	// Feeds the file's bytes before the payload into the hash; false when
	// they cannot be read (no file to read them from), which leaves the
	// code unchecked (payload_fault says so through *code_checked).
	bool (*hash_code)(struct sha256_ctx *hash, void *arg) = nullptr;
	void *code_arg = nullptr;
	uint64_t code_bytes = 0;                 // how many bytes hash_code feeds (for reports)

	// Filled in by payload_fault once the record is found:
	payload_codec codec = payload_codec::gzip;  // both blobs'
	const struct payload_member *table = nullptr;
	const unsigned char *times = nullptr;
};

// The one check of a whole image, which the install and every inspection
// option make before they use any of it: the record is there, its digest
// is the one of the record, the stored sizes and the member table; every
// size is bounded by what the segment and the format can hold before any
// is added or used, and the sums agree (member sizes with the stored and
// the decompressed archive, the counts with the archive); the times
// table's digest, and last the digest of the code. The members' own bytes
// are checked as each is unpacked, against the table.
//
// Returns "" when the image is whole, else what is damaged, as it follows
// "The installer is damaged: " ("its payload record is missing", "its
// payload record does not describe its payload (the member sizes)", "its
// code is not the one it was made with", ...). *code_checked (when given)
// tells whether hash_code could read the code at all.
std::string payload_fault(struct payload_image *img, bool *code_checked = nullptr);

// What unpacking and extracting the payload takes on a file system whose
// blocks hold block bytes: bytes in whole blocks (the stored members and
// their decompressed files, each file of the tree, one block per
// directory) and inodes (one per file and directory made). From the
// payload record m and the members' stored sizes.
//
// Where the file system punches holes, the unpack gives back what it is done
// with as it goes, and frees says what: the stored copies (each then holds
// at most kStoredPieceRoom at once), and the archive that lode reads (which
// then never takes, with the tree made from it, more than the tree, the
// archive's own headers, and what lode holds twice: kArchiveHeldTwice, or
// the archive when that is smaller). Without (the default), everything
// written stays until the end of the unpack.
struct unpack_room {
	uint64_t bytes = 0, inodes = 0;
};
struct unpack_frees {
	bool stored = false, archive = false;
};
// The stored copies' pieces (256 KiB), and what lode keeps of its input
// beyond the entries it is done with: the entries its workers still read
// (8 MiB), a punch step (1 MiB) and its read-ahead buffer (128 KiB).
constexpr uint64_t kStoredPieceRoom = 256u << 10;
constexpr uint64_t kArchiveHeldTwice = (8u << 20) + (1u << 20) + (128u << 10);
unpack_room room_needed(const struct payload_manifest &m, uint32_t tool_stored, uint32_t archive_stored, uint64_t block,
                        const unpack_frees &frees = {});

// What installing takes in the destination's file system, whose blocks
// hold block bytes. A tree copied there takes its files and directories as
// room_needed counts them (quillon/gnu/tmp with its parent among them) and
// the installation record qn writes into its top (a line of at most about
// 100 bytes for each entry, besides its names, which the archive's headers
// hold too). On the temporary directory's file system the unpack's room
// (room_needed) is added: a tree moved into place from there then takes
// the record alone, one copied takes itself once more. The links of the
// tree's symbolic links list and a carried config are not in the payload
// record, and are left out. frees is the unpack's, as for room_needed.
enum class tree_placement {
	elsewhere,     // another file system: the tree is copied
	moved_beside,  // the temporary directory's: the tree is moved (renamed)
	copied_beside  // the temporary directory's: the tree is copied
};
unpack_room install_room_needed(const struct payload_manifest &m, uint32_t tool_stored, uint32_t archive_stored,
                                uint64_t block, tree_placement where, const unpack_frees &frees = {});
