// The installer's unpacking steps: unpack_blob, make_symlinks, chdir_or_die,
// the room the unpack needs, the archive check of --check, and the count of
// the unpack's workers.

#include <fcntl.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <string>

#include "extractor.h"
#include "format.h"
#include "lode_archive.h"
#include "payload.h"
#include "test_util.h"
#include "unpack.h"

// Entry points of zstd's readers of its legacy formats, which the installer
// defines as refusals (NoReaderOfALegacyFormatIsLinked).
extern "C" {
struct ZSTDv05_DCtx_s;
struct ZSTDv06_DCtx_s;
struct ZBUFFv07_DCtx_s;
ZSTDv05_DCtx_s *ZSTDv05_createDCtx(void);
ZSTDv06_DCtx_s *ZSTDv06_createDCtx(void);
ZBUFFv07_DCtx_s *ZBUFFv07_createDCtx(void);
}

using namespace qntest;

// The payload this test links in place of a packaged one: two fake members
// and an empty record (the steps tested here do not read it).
extern "C" {
const u32 tool_blob_size = 18;
const unsigned char tool_blob[18] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0, 0xe8, 0x03, 0, 0};
const u32 archive_blob_size = 20;
const unsigned char archive_blob[20] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0x70, 0x11, 0x01, 0};
const struct payload_manifest payload_manifest = {};
}

namespace {

// One gzip member of data, as the packaging command makes them.
std::string Gzip(const std::string &data)
{
	z_stream zs{};
	EXPECT_EQ(deflateInit2(&zs, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
	std::string out(deflateBound(&zs, data.size()) + 32, '\0');
	zs.next_in = (Bytef *)data.data();
	zs.avail_in = (uInt)data.size();
	zs.next_out = (Bytef *)out.data();
	zs.avail_out = (uInt)out.size();
	EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
	out.resize(zs.total_out);
	deflateEnd(&zs);
	return out;
}

std::string Content()
{
	std::string s;
	for (int i = 0; i < 5000; i++) s += "line " + std::to_string(i * 7919 % 1000) + "\n";
	return s;
}

int Unpack(const std::string &name, const std::string &blob, const std::string &dir)
{
	int fd = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
	int r = unpack_blob(name.c_str(), (const unsigned char *)blob.data(), (u32)blob.size(), fd, dir.c_str());
	close(fd);
	return r;
}

class UnpackTest : public TempDirTest {
protected:
	void SetUp() override
	{
		TempDirTest::SetUp();
		umask(022);
	}
};

TEST_F(UnpackTest, WritesTheDecompressedFileAndRemovesTheStoredOne)
{
	std::string data = Content();
	std::string gz = Gzip(data);
	EXPECT_EQ(std::string(gz, 0, 10), std::string("\x1f\x8b\x08\0\0\0\0\0\0\x03", 10)) << "member header";
	EXPECT_EQ(Unpack("lodeball", gz, tmp()), 0);
	EXPECT_TRUE(FileHasContents(tmp() + "/lodeball", data));
	EXPECT_TRUE(HasMode(tmp() + "/lodeball", 0755));
	EXPECT_TRUE(DoesNotExist(tmp() + "/lodeball.zz"));
}

TEST_F(UnpackTest, WritesALargeMemberInPiecesAndWhole)
{
	// Several pieces of the stored bytes, the last one short, and a
	// decompressed size that is no multiple of the read size.
	std::string data;
	unsigned x = 88172645u;
	while (data.size() < 2 * 1024 * 1024 + 777) {
		x ^= x << 13;
		x ^= x >> 17;
		x ^= x << 5;
		data += (char)x;
	}
	std::string gz = Gzip(data);
	ASSERT_GT(gz.size(), 2u * 1024 * 1024) << "hardly compressible";
	std::string before = gz;
	EXPECT_EQ(Unpack("lodeball", gz, tmp()), 0);
	EXPECT_TRUE(ReadFile(tmp() + "/lodeball") == data) << "the unpacked file differs";
	EXPECT_TRUE(gz == before) << "the caller's bytes are left as they were";
	EXPECT_TRUE(DoesNotExist(tmp() + "/lodeball.zz"));
}

TEST_F(UnpackTest, CopiesDataWithoutGzipHeaderUnchanged)
{
	EXPECT_EQ(Unpack("lode.exe", "#!/bin/sh\nexit 0\n", tmp()), 0);
	EXPECT_TRUE(FileHasContents(tmp() + "/lode.exe", "#!/bin/sh\nexit 0\n"));
	EXPECT_TRUE(DoesNotExist(tmp() + "/lode.exe.zz"));
}

TEST_F(UnpackTest, StopsOnAnIntermediateFileLeftFromEarlier)
{
	WriteFile(tmp() + "/lodeball.zz", "old");
	EXPECT_EXIT(Unpack("lodeball", Gzip("x"), tmp()), ::testing::ExitedWithCode(1),
	            "^extractor:421: " + tmp() + "/lodeball.zz: File exists\n");
	EXPECT_TRUE(FileHasContents(tmp() + "/lodeball.zz", "old")) << "an existing file is never truncated";
}

TEST_F(UnpackTest, StopsOnADamagedMember)
{
	std::string good = Gzip(Content());
	auto flip = [](std::string s, size_t at, size_t n) {
		for (size_t i = 0; i < n; i++) s[at + i] = (char)~s[at + i];
		return s;
	};
	const struct {
		const char *what;
		std::string blob;
	} cases[] = {
		{"bytes flipped in the data", flip(good, good.size() / 2, 16)},
		{"bad check in the trailer", flip(good, good.size() - 8, 1)},
		{"bad length in the trailer", flip(good, good.size() - 4, 1)},
		{"cut short", good.substr(0, good.size() / 2)},
		{"trailer missing", good.substr(0, good.size() - 8)},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		unlink((tmp() + "/lodeball").c_str());
		unlink((tmp() + "/lodeball.zz").c_str());
		EXPECT_EXIT(Unpack("lodeball", c.blob, tmp()), ::testing::ExitedWithCode(1),
		            "The installer is damaged: " + tmp() + "/lodeball does not unpack");
	}
}

// One zstd frame of data at level 3 with a window of at most 2^wlog bytes,
// naming its size as qn-pack's do.
std::string Zstd(const std::string &data, int wlog = kZstdWindowLog)
{
	ZSTD_CCtx *z = ZSTD_createCCtx();
	ZSTD_CCtx_setParameter(z, ZSTD_c_compressionLevel, 3);
	ZSTD_CCtx_setParameter(z, ZSTD_c_windowLog, wlog);
	std::string out(ZSTD_compressBound(data.size()), '\0');
	size_t n = ZSTD_compress2(z, out.data(), out.size(), data.data(), data.size());
	ZSTD_freeCCtx(z);
	EXPECT_FALSE(ZSTD_isError(n));
	out.resize(ZSTD_isError(n) ? 0 : n);
	return out;
}

payload_member RowOf(const std::string &stored, uint64_t size)
{
	payload_member row = {stored.size(), size, {}};
	sha256_ctx h;
	sha256_init(&h);
	sha256_update(&h, stored.data(), stored.size());
	sha256_final(&h, row.sha256);
	return row;
}

// What the whole-frame decoder (the install's workers, lode.exe) and the
// streaming one (the inspection options) make of stored, recorded as size:
// null, or the fault.
struct ZstdVerdicts {
	const char *whole, *stream;
	std::string streamed;
};
ZstdVerdicts Judge(const std::string &stored, uint64_t size)
{
	ZstdVerdicts v;
	Decoders d;
	std::string out(size, '\0');
	v.whole = unzstd_frame(d.zstd(), (const unsigned char *)stored.data(), stored.size(), (unsigned char *)out.data(), size);
	ZstdFrameStream z;
	z.start((const unsigned char *)stored.data(), stored.size(), size);
	unsigned char piece[4096];
	while (size_t n = z.read(piece, sizeof piece)) v.streamed.append((const char *)piece, n);
	v.stream = z.fault();
	return v;
}

// A zstd member must be exactly one frame of its stored size that decodes to
// exactly its recorded size, with a window the streaming decoder may hold:
// both decoders judge every case alike, and the member workers refuse it.
TEST(ZstdFrameTest, ExactlyOneFrameOfTheRecordedSizes)
{
	const std::string data = Content() + Content(), frame = Zstd(data);
	ASSERT_GT(frame.size(), 100u);
	std::string big((4u << 20) + 4096, '\0');
	for (size_t i = 0; i < big.size(); i++) big[i] = (char)("abcdefgh"[i * 2654435761u % 7] + i % 3);
	std::string skippable("\x50\x2a\x4d\x18\x04\0\0\0abcd", 12);
	std::string bad_magic = frame;
	bad_magic[0] ^= 1;
	std::string bad_block = frame;
	bad_block[frame.size() / 2] ^= 0x5a;
	bad_block[frame.size() / 2 + 1] ^= 0x5a;
	const struct {
		const char *what;
		std::string stored;
		uint64_t size;
		const char *whole;  // null: whole; "": any fault
	} cases[] = {
		{"the frame as written", frame, data.size(), nullptr},
		{"a frame larger than its stored size (cut short)", frame.substr(0, frame.size() - 7), data.size(),
		 "unexpected end of data"},
		{"its header alone", frame.substr(0, 6), data.size(), ""},
		{"it decodes to more than recorded", frame, data.size() - 1, "it is larger than the size recorded"},
		{"it decodes to less than recorded", frame, data.size() + 1, "it is smaller than the size recorded"},
		{"a second frame after it", frame + frame, 2 * data.size(), "bytes follow its zstd frame"},
		{"no zstd magic", bad_magic, data.size(), "it is no zstd frame"},
		{"a skippable frame", skippable, 0, "it is no zstd frame"},
		{"gzip member instead", Gzip(data), data.size(), "it is no zstd frame"},
		{"a window of 8 MiB", Zstd(big, 23), big.size(), "its window is larger than the installer allows"},
		{"a window of 4 MiB", Zstd(big, 22), big.size(), nullptr},
		{"a window of 2 MiB", Zstd(big, 21), big.size(), nullptr},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		ZstdVerdicts v = Judge(c.stored, c.size);
		if (!c.whole) {
			EXPECT_EQ(v.whole, nullptr) << v.whole;
			EXPECT_EQ(v.stream, nullptr) << v.stream;
			EXPECT_EQ(v.streamed.size(), c.size);
		} else {
			ASSERT_NE(v.whole, nullptr);
			ASSERT_NE(v.stream, nullptr);
			if (*c.whole) {
				EXPECT_STREQ(v.whole, c.whole);
			}
		}
		// The member workers: the digest first, then the frame.
		Decoders d;
		MemberPipeline::Buffer buf;
		payload_member row = RowOf(c.stored, c.size);
		MemberPipeline::Fault f =
			MemberPipeline::inflate_member(row, (const unsigned char *)c.stored.data(), &d, &buf, payload_codec::zstd);
		EXPECT_EQ(f.kind, c.whole ? MemberPipeline::Fault::kData : MemberPipeline::Fault::kNone);
	}
	// Damaged bytes are found by the digest before any is decoded.
	Decoders d;
	MemberPipeline::Buffer buf;
	payload_member row = RowOf(frame, data.size());
	EXPECT_EQ(MemberPipeline::inflate_member(row, (const unsigned char *)bad_block.data(), &d, &buf, payload_codec::zstd).kind,
	          MemberPipeline::Fault::kDigest);
	// And one codec per image: a gzip member read as zstd, a zstd frame as gzip.
	const std::string gz = Gzip(data);
	EXPECT_EQ(MemberPipeline::inflate_member(RowOf(gz, data.size()), (const unsigned char *)gz.data(), &d, &buf,
	                                         payload_codec::zstd)
	              .kind,
	          MemberPipeline::Fault::kData);
	EXPECT_EQ(MemberPipeline::inflate_member(row, (const unsigned char *)frame.data(), &d, &buf, payload_codec::gzip).kind,
	          MemberPipeline::Fault::kData);
}

// zstd's readers of its legacy formats are left out (installer/zstdlegacy.cpp):
// the entry points libzstd's decoder reaches them by are refusals, here as in
// the installer, which links the same objects (the declarations are above,
// outside the namespace), and none of the readers' own code is linked.
TEST(ZstdFrameTest, NoReaderOfALegacyFormatIsLinked)
{
	EXPECT_EQ(ZSTDv05_createDCtx(), nullptr);
	EXPECT_EQ(ZSTDv06_createDCtx(), nullptr);
	EXPECT_EQ(ZBUFFv07_createDCtx(), nullptr);
	RunResult r = qntest::Run({"/usr/bin/nm", "/proc/" + std::to_string(getpid()) + "/exe"});
	ASSERT_EQ(r.exit_code(), 0) << r.err;
	EXPECT_NE(r.out.find(" T ZSTD_decompressStream"), std::string::npos) << "libzstd's decoder is linked";
	for (const char *sym : {"ZSTDv05_decompressDCtx", "ZSTDv06_decompressDCtx", "ZSTDv07_decompressDCtx"})
		EXPECT_EQ(r.out.find(sym), std::string::npos) << sym;
}

// A frame of data that hardly compresses streams: the member workers decode
// it a piece at a time straight into the output, through a window of at
// most 2^kZstdStreamWindowLog bytes, and refuse it (having written no more
// than its recorded size) when it asks for more, is cut, has bytes after
// it, or decodes to another size; a damaged byte is a digest fault
// wherever the decoder stops.
TEST_F(UnpackTest, ZstdFrameOfNoiseStreamsWithinItsWindow)
{
	const std::string noise = Noise((1u << 20) + 1234);
	const std::string frame = Zstd(noise, kZstdStreamWindowLog);
	ASSERT_TRUE(zstd_frame_streams(frame.size(), noise.size()));
	std::string not_zstd = frame, damaged = frame;
	not_zstd[0] ^= 1;
	damaged[frame.size() / 2] ^= 0x5a;
	const std::string wide = Zstd(noise, kZstdStreamWindowLog + 1), cut = frame.substr(0, frame.size() - 7);
	using F = MemberPipeline::Fault;
	const struct {
		const char *what;
		std::string stored;
		payload_member row;
		F::Kind kind;
	} cases[] = {
		{"the frame as written", frame, RowOf(frame, noise.size()), F::kNone},
		{"a window one step wider", wide, RowOf(wide, noise.size()), F::kData},
		{"cut short", cut, RowOf(cut, noise.size()), F::kData},
		{"it decodes to more than recorded", frame, RowOf(frame, noise.size() - 1), F::kData},
		{"it decodes to less than recorded", frame, RowOf(frame, noise.size() + 1), F::kData},
		{"bytes after it", frame + "abcdefgh", RowOf(frame + "abcdefgh", noise.size()), F::kData},
		{"two frames", frame + frame, RowOf(frame + frame, 2 * noise.size()), F::kData},
		{"no zstd magic", not_zstd, RowOf(not_zstd, noise.size()), F::kData},
		{"a damaged byte", damaged, RowOf(frame, noise.size()), F::kDigest},
	};
	Decoders d;
	MemberPipeline::Buffer in, out;
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		ASSERT_TRUE(zstd_frame_streams(c.row.stored, c.row.size));
		std::string file = tmp() + "/lodeball";
		int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
		ASSERT_GE(fd, 0);
		// At an offset, as a member after others.
		F f = MemberPipeline::stream_member(c.row, (const unsigned char *)c.stored.data(), 0, &d, &in, &out, fd, 4096);
		close(fd);
		EXPECT_EQ(f.kind, c.kind);
		std::string got = ReadFile(file);
		EXPECT_LE(got.size(), 4096 + c.row.size);
		if (c.kind == F::kNone) {
			EXPECT_TRUE(got.size() == 4096 + noise.size() && got.compare(4096, std::string::npos, noise) == 0);
		}
	}
}

// The tool as the install writes it: one zstd frame of the recorded size
// into the file, or a fault and nothing more than the recorded size.
TEST_F(UnpackTest, ZstdToolIsOneFrameOfItsSize)
{
	const std::string data = Content(), frame = Zstd(data);
	const struct {
		const char *what;
		std::string blob;
		uint64_t expected;
		bool ok;
	} cases[] = {
		{"whole", frame, data.size(), true},
		{"cut", frame.substr(0, frame.size() - 3), data.size(), false},
		{"recorded one smaller", frame, data.size() - 1, false},
		{"recorded one larger", frame, data.size() + 1, false},
		{"no size recorded", frame, 0, false},
		{"a gzip member", Gzip(data), data.size(), false},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		std::string out = tmp() + "/tool";
		int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
		ASSERT_GE(fd, 0);
		inflate_fault f =
			inflate_blob(fd, (const unsigned char *)c.blob.data(), (u32)c.blob.size(), c.expected, nullptr, payload_codec::zstd);
		close(fd);
		EXPECT_EQ(f.ok(), c.ok) << (f.why ? f.why : "");
		if (c.ok) {
			EXPECT_TRUE(FileHasContents(out, data));
		}
		EXPECT_LE(ReadFile(out).size(), data.size());
	}
}

// The record of a product of 3,000 files of 10 bytes in 10 directories.
struct payload_manifest SmallFilesRecord()
{
	struct payload_manifest m {};
	m.tool_size = 5000;
	m.archive_size = 400000;
	m.entries = 3000;
	m.directories = 10;
	m.file_bytes = 30000;
	m.block_bytes = 3000 * 4096;
	return m;
}

// The room counts whole blocks and inodes: 3,000 files of 10 bytes take
// 3,000 blocks, not 30,000 bytes.
TEST(UnpackRoomTest, CountsBlocksAndInodes)
{
	const struct payload_manifest m = SmallFilesRecord();
	const struct {
		u64 block, bytes;
	} cases[] = {
		// stored tool and archive, unpacked tool and archive, the files,
		// and 13 directories (qnsetup<pid>, the tree's, gnu and gnu/tmp)
		{4096, 4096 + 4096 * 2 + 4096 * 2 + 4096 * 98 + 3000 * 4096 + 13 * 4096},
		{1024, 1024 + 5120 + 5120 + 1024 * 391 + 3000 * 4096 + 13 * 1024},
		{65536, 65536 + 65536 + 65536 + 65536 * 7 + 30000 + 3000 * 65535 + 13 * 65536},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.block);
		unpack_room r = room_needed(m, 100, 5000, c.block);
		EXPECT_EQ(r.bytes, c.bytes);
		EXPECT_EQ(r.inodes, 4u + 3000u + 13u) << "the unpacked files, the entries and the directories";
	}
}

// The destination's room: the tree and its record copied there; beside the
// unpack on its file system, the record alone when the tree is moved, and
// the tree twice (without the stored copies, gone by then) when it is
// copied.
TEST(UnpackRoomTest, DestinationRoomCountsWhatTheInstallAdds)
{
	struct payload_manifest m = SmallFilesRecord();
	const unpack_room unpack = room_needed(m, 100, 5000, 4096);
	// The record: 100 bytes an entry, the archive's 370,000 bytes of heads
	// and names, and 4096 more, in 165 blocks.
	const u64 record = 165 * 4096;
	const struct {
		const char *what;
		tree_placement where;
		u64 bytes, inodes;
	} rows[] = {
		// the record, the files and 12 directories (the tree's, gnu, gnu/tmp)
		{"elsewhere", tree_placement::elsewhere, record + 3000 * 4096 + 12 * 4096, 1 + 3000 + 12},
		{"moved beside", tree_placement::moved_beside, record + unpack.bytes, 1 + unpack.inodes},
		// lode.exe, lodeball, the unpacked tree with qnsetup<pid>, and the copy
		{"copied beside", tree_placement::copied_beside,
		 2 * 4096 + 98 * 4096 + 3000 * 4096 + 13 * 4096 + record + 3000 * 4096 + 12 * 4096,
		 1 + 3000 + 12 + unpack.inodes},
	};
	for (auto &row : rows) {
		SCOPED_TRACE(row.what);
		unpack_room r = install_room_needed(m, 100, 5000, 4096, row.where);
		EXPECT_EQ(r.bytes, row.bytes);
		EXPECT_EQ(r.inodes, row.inodes);
	}
	// However large the record's figures, the sums stop at the largest.
	m.entries = m.block_bytes = ~(u64)0 - 10;
	for (tree_placement where : {tree_placement::elsewhere, tree_placement::moved_beside, tree_placement::copied_beside}) {
		unpack_room r = install_room_needed(m, 100, 5000, 4096, where);
		EXPECT_GE(r.bytes, ~(u64)0 - 10);
		EXPECT_GE(r.inodes, ~(u64)0 - 10);
	}
}

// Where holes can be punched the room is what is held at once: a stored
// copy holds a piece at most, and the archive with its tree no more than
// the tree, the archive's headers and what lode holds twice. Without, all
// of it, as above.
TEST(UnpackRoomTest, WhatIsGivenBackIsNotAskedFor)
{
	struct payload_manifest m {};
	m.tool_size = 5000;
	m.archive_size = 64u << 20;
	m.entries = 3000;
	m.directories = 10;
	m.file_bytes = 60u << 20;
	m.block_bytes = (60u << 20) + 1500 * 4096;
	const u64 tool = 4096 + 8192, dirs = 13 * 4096, stored = 30u << 20;
	const u64 tree = m.block_bytes, piece = kStoredPieceRoom + 4096;
	const struct {
		const char *what;
		unpack_frees frees;
		u64 bytes;
	} cases[] = {
	    {"nothing given back", {false, false}, tool + stored + m.archive_size + tree + dirs},
	    {"the stored copies (QN_SAVE_INSTALL)", {true, false}, 8192 + 4096 + piece + m.archive_size + tree + dirs},
	    {"the stored copies and the archive", {true, true},
	     8192 + 4096 + piece + (4u << 20) + kArchiveHeldTwice + 4096 + tree + dirs},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		unpack_room r = room_needed(m, 100, (uint32_t)stored, 4096, c.frees);
		EXPECT_EQ(r.bytes, c.bytes);
		EXPECT_EQ(r.inodes, 4u + 3000u + 13u);
	}
	// A small archive is never asked for more than it is.
	m.archive_size = 400000;
	m.file_bytes = 30000;
	m.block_bytes = 3000 * 4096;
	EXPECT_EQ(room_needed(m, 100, 5000, 4096, {true, true}).bytes, room_needed(m, 100, 5000, 4096, {true, false}).bytes);
}

// Sizes that a record sealed to agree could still carry: the room asked
// of TMPDIR is never less than any one of them (a tool size of 2^64 - 130
// once wrapped the sum to 22 MB), whatever the block size.
TEST(UnpackRoomTest, LargeSizesAddWithoutWrapping)
{
	const u64 huge = ~(u64)0 - 129;
	const struct {
		const char *what;
		u64 payload_manifest::*field;
	} fields[] = {
		{"tool size", &payload_manifest::tool_size},       {"archive size", &payload_manifest::archive_size},
		{"entries", &payload_manifest::entries},           {"directories", &payload_manifest::directories},
		{"file bytes", &payload_manifest::file_bytes},     {"block bytes", &payload_manifest::block_bytes},
	};
	for (auto &f : fields)
		for (u64 block : {(u64)512, (u64)4096, (u64)1 << 20, (u64)0}) {
			SCOPED_TRACE(std::string(f.what) + ", block " + std::to_string(block));
			struct payload_manifest m {};
			m.tool_size = 1000000;
			m.archive_size = 22000000;
			m.entries = 10;
			m.directories = 3;
			m.file_bytes = 20000000;
			m.block_bytes = 20040960;
			m.*f.field = huge;
			unpack_room r = room_needed(m, 0xffffffffu, 0xffffffffu, block);
			EXPECT_GE(r.bytes, 2 * (u64)0xffffffffu);
			// (With blocks of 4096 bytes or less the files count by
			// block_bytes, with larger ones by file_bytes and entries.)
			const bool counts = f.field == &payload_manifest::entries || f.field == &payload_manifest::directories;
			const bool unused = (f.field == &payload_manifest::file_bytes && block <= 4096) ||
			                    (f.field == &payload_manifest::block_bytes && block > 4096);
			if (counts) {
				EXPECT_GE(r.inodes, huge);
			} else if (!unused) {
				EXPECT_GE(r.bytes, huge) << "the room is at least the size itself";
			}
		}
}

// QN_UNPACK_THREADS is read by the library's rule for a count from the
// environment: digits from 1 up, however many, at most 64; anything else
// leaves one worker per usable core, at most 8.
TEST(UnpackThreadsTest, TheCountFromTheEnvironmentOrTheCores)
{
	const unsigned cores = (unsigned)std::min(usable_cores(), 8);
	const struct {
		const char *value;  // null: unset
		unsigned threads;
	} rows[] = {
	    {"1", 1}, {"3", 3}, {"007", 7}, {"64", 64}, {"65", 64},
	    {"99999999999999999999999", 64},  // larger than any number: the most
	    {nullptr, cores}, {"", cores}, {"0", cores}, {"-2", cores}, {"+2", cores},
	    {" 2", cores}, {"2 ", cores}, {"many", cores}, {"4x", cores},
	};
	for (auto &r : rows) {
		SCOPED_TRACE(r.value ? r.value : "(unset)");
		ScopedEnv env("QN_UNPACK_THREADS", r.value);
		EXPECT_EQ(r.threads, unpack_threads());
	}
}

TEST_F(UnpackTest, ChdirOrDieStopsOnAMissingDirectory)
{
	EXPECT_EXIT(chdir_or_die("nowhere"), ::testing::ExitedWithCode(1),
	            "^extractor:406: nowhere: No such file or directory\n");
}

TEST_F(UnpackTest, MakesTheListedLinks)
{
	struct Link {
		const char *name, *target;
	};
	const struct {
		std::string list;
		std::vector<Link> made;
		std::vector<const char *> absent;
	} cases[] = {
		{"qn|sccs\ndoc/manual.txt|MANUAL\n", {{"sccs", "qn"}, {"MANUAL", "doc/manual.txt"}}, {}},
		{"../x|y|z\n", {{"y|z", "../x"}}, {"y"}},
		{"a|b\r\n\nc|d\n", {{"b", "a"}}, {"d"}},
		{"no bar here\na|b\n", {}, {"b"}},
		{"a|README\n", {}, {}},  // a name already there keeps what it is
		{"|e\nx|\nf|g\n", {{"g", "f"}}, {"e"}},  // an empty target or name makes no link
		{std::string("a|b\0|c\nd|e\n", 12), {{"b", "a"}, {"e", "d"}}, {"b|c"}},  // a line is read as far as its NUL
		{std::string("a\0|b\nc|d\n", 9), {}, {"b", "d"}},  // ... which here leaves no "|": the list ends
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.list);
		ScopedTempDir dir;
		WriteFile("quillon/README", "readme");
		WriteFile("quillon/symlinks", c.list);
		make_symlinks();
		char cwd[1024];
		ASSERT_TRUE(getcwd(cwd, sizeof cwd));
		EXPECT_EQ(std::string(cwd), dir.path()) << "back in the temporary directory";
		for (auto &l : c.made) EXPECT_TRUE(IsSymlinkTo("quillon/" + std::string(l.name), l.target));
		for (auto a : c.absent) EXPECT_TRUE(DoesNotExist("quillon/" + std::string(a)));
		EXPECT_TRUE(FileHasContents("quillon/README", "readme"));
	}
}

// A list line whose link would be made outside the tree is skipped with a
// message naming it; the lines around it still make their links.
// make_symlinks_or_die run as it is, or (walk) in a child where openat2
// fails with ENOSYS, as on a kernel without it, so that the walk of one
// component at a time is attacked too. What it wrote on standard error.
std::string MakeLinks(bool walk)
{
	if (!walk) return CaptureFd(2, [] { make_symlinks_or_die(); });
	fflush(nullptr);
	pid_t p = fork();
	if (p == 0) {
		int e = open("links.err", O_WRONLY | O_CREAT | O_TRUNC, 0644);
		dup2(e, 2);
		NoOpenat2();
		make_symlinks_or_die();
		_exit(0);
	}
	int st;
	waitpid(p, &st, 0);
	EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "status " << st;
	std::string err = ReadFile("links.err");
	unlink("links.err");
	return err;
}

TEST_F(UnpackTest, MakesNoLinkOutsideTheTree)
{
	const std::string outside = tmp() + "/outside";
	const struct {
		std::string line, reason;
		std::string escaped;  // what the link would have been, outside the tree
	} cases[] = {
		{"t|" + outside + "/abs", "its name is absolute", outside + "/abs"},
		{"t|../up", "its name has a .. component", tmp() + "/up"},
		{"t|doc/../../up", "its name has a .. component", tmp() + "/up"},
		{"t|esc/evil", "its directory passes through a symbolic link", outside + "/evil"},
		{"t|old/evil", "its directory passes through a symbolic link", outside + "/evil"},
	};
	for (bool walk : {false, true})
	for (auto &c : cases) {
		SCOPED_TRACE(c.line + (walk ? " (no openat2)" : ""));
		RemoveTree(tmp() + "/quillon");
		RemoveTree(outside);
		ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
		WriteFile("quillon/doc/manual.txt", "manual");
		ASSERT_EQ(symlink("../outside", "quillon/old"), 0);  // already in the tree
		// esc is made by the list itself, just before the line it serves.
		WriteFile("quillon/symlinks", "../outside|esc\n" + c.line + "\ndoc/manual.txt|MANUAL\n");
		std::string err = MakeLinks(walk);
		EXPECT_EQ(err, "Skipping the link " + c.line.substr(2) + " of quillon/symlinks: it would land outside the tree (" +
		                   c.reason + ").\n");
		EXPECT_TRUE(DoesNotExist(c.escaped));
		EXPECT_EQ(rmdir(outside.c_str()), 0) << "nothing was made outside";
		EXPECT_TRUE(IsSymlinkTo("quillon/esc", "../outside")) << "a link's target is data";
		EXPECT_TRUE(IsSymlinkTo("quillon/MANUAL", "doc/manual.txt")) << "the list goes on";
	}
}

// A name that ends in "/" or "/." names a directory, not a link: skipped
// with a message, whatever is there; the lines around it still make theirs.
TEST_F(UnpackTest, SkipsANameThatIsADirectory)
{
	const struct {
		const char *line, *name;
	} cases[] = {
		{"README|a/.", "a/."},  // a is the link the line before makes
		{"x|doc/", "doc/"},
		{"x|doc/.", "doc/."},
		{"x|new/", "new/"},
		{"x|.", "."},
	};
	for (bool walk : {false, true})
	for (auto &c : cases) {
		SCOPED_TRACE(std::string(c.line) + (walk ? " (no openat2)" : ""));
		RemoveTree(tmp() + "/quillon");
		WriteFile("quillon/README", "readme");
		WriteFile("quillon/doc/manual.txt", "manual");
		WriteFile("quillon/symlinks", "README|a\n" + std::string(c.line) + "\ndoc/manual.txt|MANUAL\n");
		std::string err = MakeLinks(walk);
		EXPECT_EQ(err, "Skipping the link " + std::string(c.name) +
		                   " of quillon/symlinks: its name ends in \"/\" or \"/.\", which names a directory, not a link.\n");
		EXPECT_TRUE(IsSymlinkTo("quillon/a", "README"));
		EXPECT_TRUE(IsSymlinkTo("quillon/MANUAL", "doc/manual.txt")) << "the list goes on";
		EXPECT_TRUE(DoesNotExist("quillon/new"));
		EXPECT_EQ(Names("quillon/doc"), std::vector<std::string>{"manual.txt"});
	}
}

// make_symlinks itself writes nothing: what it skipped, and why, comes
// back in list order; a tree that cannot be opened comes back as its errno,
// which the flow reports under installer/links:30 with status 1.
TEST_F(UnpackTest, LinksReturnWhatTheySkipped)
{
	WriteFile("quillon/README", "readme");
	WriteFile("quillon/symlinks", "t|/abs\nREADME|a\nx|doc/\nt|../up\n");
	links_made made;
	EXPECT_EQ(CaptureFd(2, [&] { made = make_symlinks(); }), "");
	EXPECT_EQ(made.tree_err, 0);
	ASSERT_EQ(made.skipped.size(), 3u);
	EXPECT_EQ(made.skipped[0].name, "/abs");
	EXPECT_STREQ(made.skipped[0].why, "its name is absolute");
	EXPECT_EQ(made.skipped[1].name, "doc/");
	EXPECT_EQ(made.skipped[1].why, nullptr);
	EXPECT_EQ(made.skipped[2].name, "../up");
	EXPECT_STREQ(made.skipped[2].why, "its name has a .. component");
	EXPECT_TRUE(IsSymlinkTo("quillon/a", "README"));

	RemoveTree(tmp() + "/quillon");
	WriteFile("tree/symlinks", "README|a\n");
	ASSERT_EQ(symlink("tree", "quillon"), 0);  // not followed
	EXPECT_EQ(CaptureFd(2, [&] { made = make_symlinks(); }), "");
	EXPECT_EQ(made.tree_err, ENOTDIR);
	EXPECT_TRUE(made.skipped.empty());
	EXPECT_EXIT(make_symlinks_or_die(), ::testing::ExitedWithCode(1),
	            "^installer/links:30: quillon: Not a directory\n");
}

TEST_F(UnpackTest, MakesNoLinksWithoutAListFile)
{
	ASSERT_EQ(mkdir("quillon", 0755), 0);
	WriteFile("list", "a|b\n");
	ASSERT_EQ(symlink("../list", "quillon/symlinks"), 0);
	make_symlinks();  // a link named symlinks is not read
	EXPECT_TRUE(DoesNotExist("quillon/b"));
	ASSERT_EQ(unlink("quillon/symlinks"), 0);
	make_symlinks();  // no list at all
	EXPECT_TRUE(DoesNotExist("quillon/b"));
}

// Hand-made archives, whole and damaged, through the check that --check
// runs: every field and checksum, as lode reads them.
TEST(CheckArchiveTest, NamesTheFirstFault)
{
	using namespace lodetest;
	const std::string abc = File("a/b", "abc");  // "abc", mode 644
	const std::string link = Slnk("l", "t");     // l -> t
	const std::string restart = Marker(lodefmt::kRestartMarker);
	const struct {
		const char *what;
		std::string archive;
		long long entries;
		std::string fault;
	} cases[] = {
		{"empty", kM + kEnd, 0, ""},
		{"a file and a link", kM + abc + link + kEnd, 2, ""},
		{"no end marker", kM + abc, 1, ""},
		{"a hard link", kM + abc + Hlnk("h", "a/b") + kEnd, 2, ""},
		{"a restart", kM + abc + restart + kM + link + kEnd, 2, ""},
		// lode -iqm refuses an archive without modes: so does the check.
		{"no modes", kP + File("a/b", "abc", -1) + kEnd, -1,
		 "the archive is not whole: its header is that of an archive without modes"},
		{"not an archive", "\x7f" "ELF and more", -1, "the archive is not whole: not a lode archive"},
		{"checksum mismatch", kM + abc.substr(0, 20) + "0038600999644", -1,
		 "the archive is not whole at a/b: checksum mismatch"},
		{"cut in the data", kM + abc.substr(0, 19), -1, "the archive is not whole at a/b: cut short in an entry"},
		// lode scans "00000x0003" as the size 0 (the digits end at the x),
		// so the size that both refuse is one that begins with no digit.
		{"bad size", kM + Head("a/b") + "x000000003abc0038404390644", -1, "the archive is not whole at a/b: bad size"},
		{"bad link length", kM + Head("l") + lodefmt::kSymlinkTag + "xx01t0000007605777", -1,
		 "the archive is not whole at l: bad link length"},
		{"length too long", std::string(kM) + "1024", -1, "the archive is not whole: bad length"},
		{"the writer failed", kM + abc + Marker(lodefmt::kOpenFailed), -1,
		 "the archive is not whole at a/b: the writer of the archive failed"},
		{"restart with the other header", kM + abc + restart + kP, -1,
		 "the archive is not whole at a/b: a restart with another header"},
		{"a .. component", kM + File("a/../x", "abc") + kEnd, -1,
		 "the archive is not whole at a/../x: path has a .. component"},
		{"an absolute path", kM + File("/x", "abc") + kEnd, -1, "the archive is not whole at /x: path is absolute"},
		{"a path through a link", kM + link + File("l/x", "abc") + kEnd, -1,
		 "the archive is not whole at l/x: path passes through a symbolic link"},
		{"a hard-link target with a .. component", kM + Hlnk("h", "../x") + kEnd, -1,
		 "the archive is not whole at h: hard-link target has a .. component"},
		{"a link target with a NUL", kM + Slnk("s", std::string("a\0b", 3)) + kEnd, -1,
		 "the archive is not whole at s: symbolic-link target holds a NUL byte"},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		std::string gz = Gzip(c.archive), fault;
		EXPECT_EQ(check_archive((const unsigned char *)gz.data(), (u32)gz.size(), &fault), c.entries);
		EXPECT_EQ(fault, c.fault);
	}
	// Two members one after another are one stream; bytes that are no
	// member are a fault of the inflate.
	std::string two = Gzip(kM + abc) + Gzip(link + kEnd), fault;
	EXPECT_EQ(check_archive((const unsigned char *)two.data(), (u32)two.size(), &fault), 2);
	std::string junk = Gzip(kM + abc + kEnd) + "junk";
	EXPECT_EQ(check_archive((const unsigned char *)junk.data(), (u32)junk.size(), &fault), -1);
	EXPECT_EQ(fault.rfind("the archive does not unpack (", 0), 0u) << fault;
}

// The installer's check and lode, which is what extracts, judge an archive
// alike: each row's odd field goes to check_archive and to lode -pqm, and
// both must accept it or both refuse it. Each row is one entry, field by
// field, in a stream with modes; "abc" sums to 38404390.
class CheckAgreesWithLodeTest : public TempDirTest {};

TEST_F(CheckAgreesWithLodeTest, OddFieldsGetOneVerdict)
{
	const std::string kSlnk = lodefmt::kSymlinkTag, kHlnk = lodefmt::kHardlinkTag;
	const struct {
		const char *what;
		std::string len, path, kind, body, sum, mode;
		bool accepted;
	} rows[] = {
	    {"the writer's own form", "0003", "a/b", "0000000003", "abc", "0038404390", "644", true},
	    {"length padded with blanks", "   3", "a/b", "0000000003", "abc", "0038404390", "644", true},
	    {"length followed by blanks", "3   ", "a/b", "0000000003", "abc", "0038404390", "644", true},
	    {"length with a sign", "+003", "a/b", "0000000003", "abc", "0038404390", "644", true},
	    {"length of 1024", "1024", std::string(1024, 'n'), "0000000000", "", "0000000000", "644", false},
	    {"length of 1023", "1023", std::string(1023, 'n'), "0000000000", "", "0000000000", "644", true},
	    {"length of no number ends the archive", "abcd", "", "", "", "", "", true},
	    {"length that is an error marker", "-003", "", "", "", "", "", false},
	    {"size padded with blanks before", "0003", "a/b", "         3", "abc", "0038404390", "644", true},
	    {"size padded with blanks after", "0003", "a/b", "3         ", "abc", "0038404390", "644", true},
	    {"size with a plus sign", "0003", "a/b", "+000000003", "abc", "0038404390", "644", true},
	    {"size with a minus sign", "0003", "a/b", "-000000003", "abc", "0038404390", "644", false},
	    {"size of minus zero", "0003", "a/b", "-000000000", "", "0000000000", "644", true},
	    {"size beginning with a non-digit", "0003", "a/b", "x000000003", "abc", "0038404390", "644", false},
	    {"size of blanks alone", "0003", "a/b", "          ", "", "0000000000", "644", false},
	    {"size at the 32-bit bound, cut short", "0003", "a/b", "4294967295", "abc", "0038404390", "644", false},
	    {"size above the 32-bit bound", "0003", "a/b", "4294967296", "abc", "0038404390", "644", false},
	    {"size over-long", "0003", "a/b", "9999999999", "abc", "0038404390", "644", false},
	    {"checksum padded with blanks before", "0003", "a/b", "0000000003", "abc", "  38404390", "644", true},
	    {"checksum padded with blanks after", "0003", "a/b", "0000000003", "abc", "38404390  ", "644", true},
	    {"checksum with a plus sign", "0003", "a/b", "0000000003", "abc", "+038404390", "644", true},
	    {"checksum of no number on an empty file", "0003", "a/b", "0000000000", "", "xxxxxxxxxx", "644", true},
	    {"checksum of blanks alone on an empty file", "0003", "a/b", "0000000000", "", "          ", "644", false},
	    {"checksum over-long", "0003", "a/b", "0000000003", "abc", "9999999999", "644", false},
	    {"checksum from Adler-32's usual start", "0003", "a/b", "0000000003", "abc", "0038600999", "644", false},
	    {"mode padded with blanks", "0003", "a/b", "0000000003", "abc", "0038404390", "  6", true},
	    {"mode of no octal digit", "0003", "a/b", "0000000003", "abc", "0038404390", "abc", true},
	    {"mode with a sign", "0003", "a/b", "0000000003", "abc", "0038404390", "-77", true},
	    {"link length padded with blanks", "0001", "l", kSlnk + "   1", "t", "0007602292", "777", true},
	    {"link length with a sign", "0001", "l", kSlnk + "+001", "t", "0007602292", "777", true},
	    {"link length of no number", "0001", "l", kSlnk + "abcd", "t", "0007602292", "777", false},
	    {"link length of 1024", "0001", "l", kSlnk + "1024", "t", "0007602292", "777", false},
	    {"hard-link length of 0", "0001", "h", kHlnk + "0000", "", "0000000000", "644", false},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.what);
		char end[16];
		std::string archive = lodefmt::kMagicModes + r.len + r.path + r.kind + r.body + r.sum + r.mode +
		                      std::string(end, lodefmt::put_marker(end, lodefmt::kEndMarker));
		std::string gz = Gzip(archive), fault;
		bool check = check_archive((const unsigned char *)gz.data(), (u32)gz.size(), &fault) >= 0;
		RunResult lode = qntest::Run({LODE_BIN, "-pqm"}, archive, {"-QN_NO_LODE_PREFIX", "-_QN_VIA_REMOTE"}, tmp());
		EXPECT_EQ(check, lode.exit_code() == 0) << "check: " << (fault.empty() ? "whole" : fault) << "; lode: "
		                                        << lode.exit_code() << " " << lode.err;
		EXPECT_EQ(check, r.accepted) << fault;
	}
}

// Whole streams, odd in their header, their names or their markers: the
// check, lode -pqm and lode -iqm (into a directory of its own, as the
// installer runs it) must all accept them or all refuse them.
TEST_F(CheckAgreesWithLodeTest, OddStreamsGetOneVerdict)
{
	using namespace lodetest;
	const std::string abc = File("a/b", "abc"), restart = Marker(lodefmt::kRestartMarker);
	const struct {
		const char *what;
		std::string archive;
		bool accepted;
	} rows[] = {
	    {"the writer's own form", kM + abc + kEnd, true},
	    {"the header of the variant without modes", kP + File("a/b", "abc", -1) + kEnd, false},
	    {"a header that is none", std::string(kM).substr(0, 5) + "vm1.5" + abc + kEnd, false},
	    {"a restart", kM + abc + restart + kM + File("c", "abc") + kEnd, true},
	    {"a restart with the variant without modes", kM + abc + restart + kP + kEnd, false},
	    {"a restart cut short", kM + abc + restart + std::string(kM).substr(0, 4), false},
	    {"no end marker", kM + abc, true},
	    {"bytes after the end marker", kM + abc + kEnd + "junk", true},
	    {"a length of no number ends it", kM + abc + "abcd" + "junk", true},
	    {"an error marker", kM + abc + Marker(lodefmt::kReadlinkFailed), false},
	    {"an error marker of no known code", kM + abc + "-999", false},
	    {"leading zeros and blanks", std::string(kM) + "  03a/b" + "   0000003abc" + " 038404390" + "644" + kEnd, true},
	    {"a name with a NUL", kM + File(std::string("a\0b", 3), "abc") + kEnd, false},
	    {"an absolute name", kM + File("/a", "abc") + kEnd, false},
	    {"a .. component", kM + File("a/../b", "abc") + kEnd, false},
	    {"a name ending in a slash", kM + File("a/", "abc") + kEnd, false},
	    {"a . component and a doubled slash", kM + File("./a//b", "abc") + kEnd, true},
	    {"a path through a link made before", kM + Slnk("d", "e") + File("d/x", "abc") + kEnd, false},
	    {"a path through a second name of a link", kM + Slnk("d", "e") + Hlnk("d2", "d") + File("d2/x", "abc") + kEnd,
	     false},
	    {"a hard link to an earlier file", kM + abc + Hlnk("h", "a/b") + kEnd, true},
	    {"a hard-link target through a link", kM + abc + Slnk("d", "a") + Hlnk("h", "d/b") + kEnd, false},
	    {"a hard-link target that is absolute", kM + Hlnk("h", "/etc/passwd") + kEnd, false},
	    {"a link whose target climbs out", kM + Slnk("s", "../../x") + kEnd, true},
	    {"a link target with a NUL", kM + Slnk("s", std::string("a\0b", 3)) + kEnd, false},
	};
	int n = 0;
	for (const auto &r : rows) {
		SCOPED_TRACE(r.what);
		std::string gz = Gzip(r.archive), fault;
		bool check = check_archive((const unsigned char *)gz.data(), (u32)gz.size(), &fault) >= 0;
		const std::vector<std::string> env{"-QN_NO_LODE_PREFIX", "-_QN_VIA_REMOTE", "-_QN_ALLOW_BAD_CRC"};
		RunResult list = qntest::Run({LODE_BIN, "-pqm"}, r.archive, env, tmp());
		std::string dir = tmp() + "/x" + std::to_string(n++);
		ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
		RunResult input = qntest::Run({LODE_BIN, "-iqm"}, r.archive, env, dir);
		EXPECT_EQ(check, r.accepted) << (fault.empty() ? "whole" : fault);
		EXPECT_EQ(list.exit_code() == 0, r.accepted) << "lode -pqm: " << list.exit_code() << " " << list.err;
		EXPECT_EQ(input.exit_code() == 0, r.accepted) << "lode -iqm: " << input.exit_code() << " " << input.err;
	}
}

}  // namespace
