// A blob of the payload decompressed into a file (see inflate_blob in
// unpack.h): gzip by libdeflate whole where it can, else by zlib's stream in
// fixed pieces; zstd frames whole, or a piece at a time through a bounded
// window; the image's pages dropped as they are used. Only zstd's decoder
// is called here, so only it is linked. Nothing here prints or exits: the
// fault is a value, which the flow reports.

#include "unpack.h"

#include <errno.h>
#include <string.h>
#include <zlib.h>
#include <zstd_errors.h>

#include <algorithm>
#include <memory>
#include <new>

#include "extractor.h"

namespace {

// Bytes that are no gzip member are copied in pieces of this size.
constexpr size_t kCopyPiece = 256 << 10;
// A blob that is no single member of the size expected is inflated by
// zlib's stream, in pieces of this size whatever the blob's.
constexpr unsigned kInflatePiece = 128 * 1024;

// A write into the output that failed, as the fault it is.
inflate_fault write_failed()
{
	return {nullptr, errno ? errno : EIO};
}

// Why zstd refused a frame, in the words the installer's reports use.
const char *zstd_why(size_t rc)
{
	switch (ZSTD_getErrorCode(rc)) {
	case ZSTD_error_srcSize_wrong: return "unexpected end of data";
	case ZSTD_error_dstSize_tooSmall: return "it is larger than the size recorded";
	case ZSTD_error_frameParameter_windowTooLarge: return "its window is larger than the installer allows";
	case ZSTD_error_memory_allocation: return "out of memory";
	default: return ZSTD_getErrorName(rc);
	}
}

// The zstd decoder's window bound, on a context made or reset.
ZSTD_DCtx *bounded(ZSTD_DCtx *d, int window_log = kZstdWindowLog)
{
	if (d && ZSTD_isError(ZSTD_DCtx_setParameter(d, ZSTD_d_windowLogMax, window_log))) {
		ZSTD_freeDCtx(d);
		return nullptr;
	}
	return d;
}

inflate_fault unzstd_blob(int fd, const unsigned char *blob, u32 size, u64 expected, ProgressLine *progress)
{
	if (expected == 0 || !is_zstd(blob, size)) return {"it is no zstd frame", 0};
	if (expected <= kMaxMember) {
		std::unique_ptr<unsigned char[]> buf(new (std::nothrow) unsigned char[expected]);
		Decoders d;
		if (!buf || !d.zstd()) return {"out of memory", 0};
		if (const char *why = unzstd_frame(d.zstd(), blob, size, buf.get(), expected)) return {why, 0};
		drop_pages(blob, 0, size);
		if (write_all(fd, buf.get(), expected) != 0) return write_failed();
		if (progress) progress->add(expected);
		return {};
	}
	std::unique_ptr<unsigned char[]> io(new unsigned char[kInflatePiece]);
	ZstdFrameStream z;
	z.start(blob, size, expected);
	size_t dropped = 0;
	while (size_t n = z.read(io.get(), kInflatePiece)) {
		if (write_all(fd, io.get(), n) != 0) return write_failed();
		if (progress) progress->add(n);
		drop_pages(blob, dropped, (size_t)z.used());
		dropped = (size_t)z.used();
	}
	return {z.fault(), 0};
}

}  // namespace

Decoders::~Decoders()
{
	if (deflate_) libdeflate_free_decompressor(deflate_);
	ZSTD_freeDCtx(zstd_);
	ZSTD_freeDCtx(zstd_stream_);
}

libdeflate_decompressor *Decoders::deflate()
{
	if (!deflate_) deflate_ = libdeflate_alloc_decompressor();
	return deflate_;
}

ZSTD_DCtx *Decoders::zstd()
{
	if (!zstd_) zstd_ = bounded(ZSTD_createDCtx());
	return zstd_;
}

ZSTD_DCtx *Decoders::zstd_stream()
{
	if (!zstd_stream_) zstd_stream_ = bounded(ZSTD_createDCtx(), kZstdStreamWindowLog);
	return zstd_stream_;
}

bool is_zstd(const unsigned char *p, size_t n)
{
	return n >= 4 && load_le32(p) == ZSTD_MAGICNUMBER;
}

const char *unzstd_frame(ZSTD_DCtx *d, const unsigned char *in, size_t stored, unsigned char *out, size_t size)
{
	if (!is_zstd(in, stored)) return "it is no zstd frame";
	// One frame, ending where its stored bytes end, of a window no decoder
	// of ours would refuse (the streaming ones hold it), asking for the size
	// recorded when it names one; then the bytes themselves.
	size_t frame = ZSTD_findFrameCompressedSize(in, stored);
	if (ZSTD_isError(frame)) return zstd_why(frame);
	if (frame != stored) return "bytes follow its zstd frame";
	ZSTD_frameHeader h;
	if (ZSTD_getFrameHeader(&h, in, stored) != 0) return "unexpected end of data";
	if (h.windowSize > (1ull << kZstdWindowLog)) return "its window is larger than the installer allows";
	if (h.frameContentSize != ZSTD_CONTENTSIZE_UNKNOWN && h.frameContentSize != size)
		return h.frameContentSize > size ? "it is larger than the size recorded" : "it is smaller than the size recorded";
	size_t got = ZSTD_decompressDCtx(d, out, size, in, stored);
	if (ZSTD_isError(got)) return zstd_why(got);
	return got == size ? nullptr : "it is smaller than the size recorded";
}

ZstdFrameStream::ZstdFrameStream() : d_(bounded(ZSTD_createDCtx())) {}

ZstdFrameStream::~ZstdFrameStream() { ZSTD_freeDCtx(d_); }

void ZstdFrameStream::start(const unsigned char *in, u64 stored, u64 size)
{
	in_ = {in, (size_t)stored, 0};
	size_ = size;
	out_ = 0;
	done_ = false;
	fault_ = nullptr;
	if (!d_) fault_ = "out of memory";
	else if (!is_zstd(in, (size_t)stored)) fault_ = "it is no zstd frame";
	else ZSTD_DCtx_reset(d_, ZSTD_reset_session_only);
}

size_t ZstdFrameStream::read(unsigned char *out, size_t room)
{
	if (fault_ || done_) return 0;
	// Never more than one byte past the size recorded.
	ZSTD_outBuffer o = {out, (size_t)std::min<u64>(room, size_ - out_ + 1), 0};
	while (o.pos == 0) {
		size_t rc = ZSTD_decompressStream(d_, &o, &in_);
		if (ZSTD_isError(rc)) {
			fault_ = zstd_why(rc);
			return 0;
		}
		out_ += o.pos;
		if (out_ > size_) {
			fault_ = "it is larger than the size recorded";
			return 0;
		}
		if (rc == 0) {  // the frame is whole, and all of it handed out
			done_ = true;
			if (in_.pos != in_.size) fault_ = "it ends before its stored bytes do";
			else if (out_ != size_) fault_ = "it is smaller than the size recorded";
			return fault_ ? 0 : o.pos;
		}
		if (in_.pos == in_.size && o.pos < o.size) {
			fault_ = "unexpected end of data";
			return 0;
		}
	}
	return o.pos;
}

bool is_gzip(const unsigned char *p, size_t n)
{
	return n >= 2 && p[0] == 0x1f && p[1] == 0x8b;
}

inflate_fault inflate_blob(int fd, const unsigned char *blob, u32 size, u64 expected, ProgressLine *progress,
                           payload_codec codec)
{
	if (codec == payload_codec::zstd) return unzstd_blob(fd, blob, size, expected, progress);
	if (expected > 0 && expected <= kMaxMember && is_gzip(blob, size)) {
		std::unique_ptr<unsigned char[]> buf(new (std::nothrow) unsigned char[expected]);
		Decoders d;
		size_t in = 0, got = 0;
		if (buf && d.deflate() &&
		    libdeflate_gzip_decompress_ex(d.deflate(), blob, size, buf.get(), expected, &in, &got) == LIBDEFLATE_SUCCESS &&
		    in == size && got == expected) {
			drop_pages(blob, 0, size);
			if (write_all(fd, buf.get(), expected) != 0) return write_failed();
			if (progress) progress->add(expected);
			return {};
		}
	}
	std::unique_ptr<unsigned char[]> io(new unsigned char[kInflatePiece]);
	if (!is_gzip(blob, size)) {
		if (expected > 0) return {"it is no gzip member", 0};
		for (size_t done = 0; done < size;) {
			size_t n = size - done < kCopyPiece ? size - done : kCopyPiece;
			if (write_all(fd, blob + done, n) != 0) return write_failed();
			drop_pages(blob, done, done + n);
			if (progress) progress->add(n);
			done += n;
		}
		return {};
	}
	z_stream zs;
	memset(&zs, 0, sizeof zs);
	if (inflateInit2(&zs, 15 + 16) != Z_OK) return {"out of memory", 0};
	std::unique_ptr<z_stream, int (*)(z_stream *)> end(&zs, inflateEnd);
	zs.next_in = const_cast<unsigned char *>(blob);
	zs.avail_in = size;
	size_t dropped = 0;
	u64 total = 0;
	for (;;) {
		zs.next_out = io.get();
		// Never more than the expected size: one byte past it is enough to
		// tell, and a damaged length writes nothing more to disk.
		u64 room = expected > 0 ? std::min<u64>(kInflatePiece, expected - total + 1) : kInflatePiece;
		zs.avail_out = (uInt)room;
		int rc = inflate(&zs, Z_NO_FLUSH);
		size_t n = (size_t)room - zs.avail_out, used = size - zs.avail_in;
		total += n;
		if (expected > 0 && total > expected) return {"it is larger than the size recorded", 0};
		if (write_all(fd, io.get(), n) != 0) return write_failed();
		if (progress) progress->add(n);
		drop_pages(blob, dropped, used);
		dropped = used;
		if (rc == Z_STREAM_END) {
			if (expected > 0) {
				if (zs.avail_in != 0) return {"bytes follow its gzip member", 0};
				return {total == expected ? nullptr : "it is smaller than the size recorded", 0};
			}
			if (!is_gzip(zs.next_in, zs.avail_in)) return {};
			inflateReset(&zs);
		} else if (rc == Z_BUF_ERROR || (rc == Z_OK && zs.avail_in == 0 && zs.avail_out > 0)) {
			return {"unexpected end of data", 0};
		} else if (rc != Z_OK) {
			return {zs.msg ? zs.msg : "bad data", 0};
		}
	}
}
