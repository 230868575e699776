// The one check of an installer image's payload (payload.h), shared by the
// installer's install and inspection options, by qn-pack (the record's
// digest) and by the fuzz target of the record; and the room that the
// unpack of a payload so recorded needs on disk.
//
// SECURITY: every size here comes from the image, which is outside input.
// Each is bounded by the room it must fit in before it is added to another
// or used to find anything, so no sum below can wrap: the stored sizes are
// 32-bit, the segment's room is what the address space holds, and each
// decompressed size is bounded by kMaxMember or by the codec's ratio times a
// stored size before it is summed.

#include "payload.h"

#include <string.h>

#include <algorithm>

#include "times.h"
#include "utils.h"

void payload_record_digest(const struct payload_manifest &m, uint32_t tool_stored, uint32_t archive_stored,
                           const struct payload_member *rows, unsigned char out[32])
{
	struct payload_manifest copy = m;
	memset(copy.record_sha256, 0, sizeof copy.record_sha256);
	unsigned char sizes[8];
	for (int i = 0; i < 4; i++) {
		sizes[i] = (unsigned char)(tool_stored >> (8 * i));
		sizes[4 + i] = (unsigned char)(archive_stored >> (8 * i));
	}
	sha256_ctx hash;
	sha256_init(&hash);
	sha256_update(&hash, &copy, sizeof copy);
	sha256_update(&hash, sizes, sizeof sizes);
	sha256_update(&hash, rows, (size_t)m.archive_members * sizeof *rows);
	sha256_final(&hash, out);
}

bool payload_codec_of(uint32_t layout, payload_codec *codec)
{
	if (layout == kPayloadLayout) *codec = payload_codec::gzip;
	else if (layout == kPayloadLayoutZstd) *codec = payload_codec::zstd;
	else return false;
	return true;
}

const char *payload_codec_name(payload_codec c) { return c == payload_codec::zstd ? "zstd" : "gzip"; }

namespace {

uint64_t aligned(uint64_t n) { return (n + kMemberTableAlign - 1) / kMemberTableAlign * kMemberTableAlign; }

std::string undescribed(const char *what)
{
	return std::string("its payload record does not describe its payload (") + what + ")";
}

bool same_digest(const unsigned char *data, uint64_t n, const unsigned char want[32])
{
	sha256_ctx hash;
	sha256_init(&hash);
	sha256_update(&hash, data, (size_t)n);
	unsigned char got[32];
	sha256_final(&hash, got);
	return memcmp(got, want, 32) == 0;
}

// The tables from the segment's end back, and the archive's stored size
// against them: the layout qn-pack writes, exactly. Null, or the field.
const char *place_tables(struct payload_image *img)
{
	const struct payload_manifest &m = *img->record;
	const uintptr_t archive = (uintptr_t)img->archive, end = (uintptr_t)img->end;
	if (end < archive) return "the member count";
	const uint64_t room = end - archive;  // archive, times table, member table and their padding
	if (m.archive_members < 1 || m.archive_members > room / sizeof(payload_member)) return "the member count";
	const uint64_t table_at = room - (uint64_t)m.archive_members * sizeof(payload_member);
	if ((archive + table_at) % kMemberTableAlign != 0) return "the member count";
	if (m.times_size > table_at || aligned(m.times_size) > table_at) return "the times table's size";
	const uint64_t times_at = table_at - aligned(m.times_size);
	if ((uint64_t)img->archive_stored > times_at || aligned(archive + img->archive_stored) != archive + times_at)
		return "the archive's stored size";
	img->table = (const struct payload_member *)(img->archive + table_at);
	img->times = img->archive + times_at;
	return nullptr;
}

// The numbers of the record, each bounded before it is summed. Null, or the
// field that is out of bounds.
const char *bound_sizes(const struct payload_image &img)
{
	const struct payload_manifest &m = *img.record;
	const codec_bounds c = payload_bounds(img.codec);
	if (img.tool_stored < c.smallest || img.tool_stored > img.tool_room) return "the tool's stored size";
	if (m.tool_size < 1 || m.tool_size > (uint64_t)img.tool_stored * c.ratio) return "the tool's size";
	// Each row's sizes bounded, then summed: at most 2^32 / 8 rows of at
	// most 2^32 stored and kMaxMember decompressed bytes each.
	uint64_t stored = 0, inflated = 0;
	for (uint64_t i = 0; i < m.archive_members; i++) {
		const struct payload_member &row = img.table[i];
		if (row.stored < c.smallest || row.stored > img.archive_stored) return "the member sizes";
		if (row.size > kMaxMember || row.size > row.stored * c.ratio) return "the member sizes";
		stored += row.stored;
		inflated += row.size;
		if (stored > img.archive_stored) return "the member sizes";
	}
	if (stored != img.archive_stored || inflated != m.archive_size) return "the member sizes";
	// Counts no tree of this archive can have: the files' bytes are in the
	// archive, each rounded up by less than a block; every entry takes at
	// least 25 bytes of it (length, a one-byte name, kind, checksum), every
	// directory at least two of a name ("d/"). archive_size is below 2^55
	// now, so 4095 times the entries cannot wrap.
	if (m.file_bytes > m.archive_size) return "the file bytes";
	if (m.entries > m.archive_size / 25) return "the entry count";
	if (m.block_bytes < m.file_bytes || m.block_bytes - m.file_bytes > 4095 * m.entries) return "the block bytes";
	if (m.directories < 1 || m.directories > m.archive_size / 2) return "the directory count";
	return nullptr;
}

}  // namespace

std::string payload_fault(struct payload_image *img, bool *code_checked)
{
	if (code_checked) *code_checked = false;
	const struct payload_manifest &m = *img->record;
	if (memcmp(m.magic, "QNPAYLD1", 8) != 0 || !payload_codec_of(m.layout, &img->codec))
		return "its payload record is missing";
	if (const char *what = place_tables(img)) return undescribed(what);
	// The record's digest before any of its numbers is believed: a flipped
	// byte anywhere in it (the version, a count) or in the table is found
	// here, and what follows bounds a record that was made to agree.
	unsigned char digest[32];
	payload_record_digest(m, img->tool_stored, img->archive_stored, img->table, digest);
	if (memcmp(digest, m.record_sha256, sizeof digest) != 0) return undescribed("its SHA-256 is not the one recorded");
	if (const char *what = bound_sizes(*img)) return undescribed(what);
	if (!same_digest(img->times, m.times_size, m.times_sha256))
		return "its times table is not the one recorded (its SHA-256 differs)";
	// Read as it will be applied, so that a table that qn-pack cannot have
	// written stops the installer here, before anything is unpacked.
	std::vector<tree_time> times;
	if (m.times_size) {
		if (const char *fault = decode_times(img->times, (size_t)m.times_size, &times))
			return std::string("its times table does not read (") + fault + ")";
	}
	// The code last: it is most of the image's bytes (a few milliseconds).
	sha256_ctx hash;
	sha256_init(&hash);
	if (!img->hash_code || !img->hash_code(&hash, img->code_arg)) return "";
	if (code_checked) *code_checked = true;
	sha256_final(&hash, digest);
	if (memcmp(digest, m.image_sha256, sizeof digest) != 0)
		return "its code is not the one it was made with (its SHA-256 is not the one recorded)";
	return "";
}

namespace {

// A sum or product that stops at UINT64_MAX instead of wrapping: a figure
// that large is more room than any file system has, and is refused as such.
uint64_t add_bounded(uint64_t a, uint64_t b)
{
	uint64_t r;
	return __builtin_add_overflow(a, b, &r) ? UINT64_MAX : r;
}
uint64_t mul_bounded(uint64_t a, uint64_t b)
{
	uint64_t r;
	return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}

}  // namespace

unpack_room room_needed(const struct payload_manifest &m, uint32_t tool_stored, uint32_t archive_stored, uint64_t block,
                        const unpack_frees &frees)
{
	if (block == 0) block = 1;
	auto blocks = [block](uint64_t n) { return n == 0 ? 0 : mul_bounded((n - 1) / block + 1, block); };
	// The record counts each file in 4096-byte blocks; with larger blocks,
	// a file takes at most one block less than a whole one more than its size.
	uint64_t tree = block <= 4096 ? m.block_bytes : add_bounded(m.file_bytes, mul_bounded(m.entries, block - 1));
	unpack_room room;
	// qnsetup<pid>, the tree's directories, and quillon/gnu/tmp with its parent.
	uint64_t dirs = add_bounded(m.directories, 3);
	// Every figure is added without wrapping, whatever the record says.
	// A stored copy punched as it is written holds a piece and the block
	// that a piece may end in.
	auto stored = [&](uint64_t n) {
		return frees.stored ? std::min(blocks(n), add_bounded(blocks(kStoredPieceRoom), block)) : blocks(n);
	};
	// An archive given back as lode reads it: each entry is either in it or
	// in the tree (so the tree, and the headers and marks around the
	// files' data), except those lode holds twice, and a block at each
	// punch's edge.
	uint64_t archive = blocks(m.archive_size);
	if (frees.archive) {
		uint64_t around = m.archive_size > m.file_bytes ? m.archive_size - m.file_bytes : 0;
		uint64_t twice = add_bounded(std::min<uint64_t>(kArchiveHeldTwice, m.archive_size), block);
		archive = std::min(archive, add_bounded(blocks(around), twice));
	}
	for (uint64_t part : {stored(tool_stored), stored(archive_stored), blocks(m.tool_size), archive, tree,
	                      mul_bounded(dirs, block)})
		room.bytes = add_bounded(room.bytes, part);
	// The two stored members, lode.exe, lodeball, and the tree.
	room.inodes = add_bounded(add_bounded(4, m.entries), dirs);
	return room;
}

namespace {

// The tree's files on a file system whose blocks hold block bytes, as
// room_needed counts them.
uint64_t tree_bytes(const struct payload_manifest &m, uint64_t block)
{
	return block <= 4096 ? m.block_bytes : add_bounded(m.file_bytes, mul_bounded(m.entries, block - 1));
}

}  // namespace

unpack_room install_room_needed(const struct payload_manifest &m, uint32_t tool_stored, uint32_t archive_stored,
                                uint64_t block, tree_placement where, const unpack_frees &frees)
{
	if (block == 0) block = 1;
	auto blocks = [block](uint64_t n) { return n == 0 ? 0 : mul_bounded((n - 1) / block + 1, block); };
	// The archive's bytes beyond the files' data: its headers, names and
	// link targets, which the record names again.
	const uint64_t names = m.archive_size > m.file_bytes ? m.archive_size - m.file_bytes : 0;
	const uint64_t record = add_bounded(add_bounded(mul_bounded(m.entries, 100), names), 4096);
	unpack_room room;
	room.bytes = blocks(record);
	room.inodes = 1;
	if (where != tree_placement::moved_beside) {
		// The tree's directories, quillon/gnu/tmp with its parent.
		const uint64_t dirs = add_bounded(m.directories, 2);
		room.bytes = add_bounded(add_bounded(room.bytes, tree_bytes(m, block)), mul_bounded(dirs, block));
		room.inodes = add_bounded(add_bounded(room.inodes, m.entries), dirs);
	}
	if (where == tree_placement::elsewhere) return room;
	const unpack_room unpack = room_needed(m, tool_stored, archive_stored, block, frees);
	room.inodes = add_bounded(room.inodes, unpack.inodes);
	if (where == tree_placement::moved_beside) {
		room.bytes = add_bounded(room.bytes, unpack.bytes);
		return room;
	}
	// Copied: the copy is made once the stored copies are gone, and all
	// else that the unpack wrote is still there (lodeball counted whole):
	// lode.exe, lodeball, the tree and its directories with qnsetup<pid>.
	const uint64_t after =
	    add_bounded(add_bounded(blocks(m.tool_size), blocks(m.archive_size)),
	                add_bounded(tree_bytes(m, block), mul_bounded(add_bounded(m.directories, 3), block)));
	room.bytes = std::max(unpack.bytes, add_bounded(room.bytes, after));
	return room;
}
