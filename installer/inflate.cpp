// A blob of the payload inflated into a file (see inflate_blob in
// unpack.h): by libdeflate whole where it can, else by zlib's stream in
// fixed pieces, the image's pages dropped as they are used. Nothing here
// prints or exits: the fault is a value, which the flow reports.

#include "unpack.h"

#include <errno.h>
#include <string.h>
#include <zlib.h>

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

}  // namespace

bool is_gzip(const unsigned char *p, size_t n)
{
	return n >= 2 && p[0] == 0x1f && p[1] == 0x8b;
}

inflate_fault inflate_blob(int fd, const unsigned char *blob, u32 size, u64 expected, ProgressLine *progress)
{
	if (expected > 0 && expected <= kMaxMember && is_gzip(blob, size)) {
		std::unique_ptr<unsigned char[]> buf(new (std::nothrow) unsigned char[expected]);
		Decompressor d = new_decompressor();
		size_t in = 0, got = 0;
		if (buf && d &&
		    libdeflate_gzip_decompress_ex(d.get(), blob, size, buf.get(), expected, &in, &got) == LIBDEFLATE_SUCCESS &&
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
