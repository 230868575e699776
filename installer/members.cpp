// The pool of workers that unpack the archive's members while lode already
// reads the ones written (see MemberPipeline in unpack.h), and the threads
// that the unpack starts. Nothing here prints or exits: a fault is a value
// that the flow reports.

#include "unpack.h"

#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <system_error>

#include "extractor.h"

namespace {

// The decompressed bytes of the archive's members held at once, taken by
// a worker and not yet written into lodeball: four times the largest
// member, at least kMemberBudget (qn-pack's gzip members of 512 KiB: four
// of them), at most kFrameBudget (its zstd frames of 4 MiB: four). A
// larger member is still taken when none is held.
constexpr u64 kMemberBudget = 2u << 20;
constexpr u64 kFrameBudget = 16u << 20;
constexpr u64 kHeldMembers = 4;
constexpr u64 kWritePiece = 512u << 10;
// A zstd frame decoded a piece at a time holds its decoder's window
// (2^kZstdStreamWindowLog bytes at most), a block as large, the decoder's
// tables and the piece: less than this, whatever its size.
constexpr u64 kStreamCost = 512u << 10;
constexpr size_t kStreamPiece = 128u << 10;
// Workers that unpack the archive's members, at most; QN_UNPACK_THREADS may
// ask for up to kMaxThreads.
constexpr unsigned kMaxWorkers = 8;
constexpr unsigned kMaxThreads = 64;

}  // namespace

unsigned unpack_threads()
{
	if (int n = thread_count_from(getenv("QN_UNPACK_THREADS"), (int)kMaxThreads)) return (unsigned)n;
	return (unsigned)std::min(usable_cores(), (int)kMaxWorkers);
}


MemberPipeline::MemberPipeline(const unsigned char *blob, const payload_member *table, u64 count, unsigned threads,
                               payload_codec codec)
	: blob_(blob), codec_(codec), table_(table), members_(count)
{
	u64 at = 0, out = 0;
	for (Member &m : members_) {
		const payload_member &row = table_[&m - members_.data()];
		m.at = at;
		m.out = out;
		at += row.stored;
		out += row.size;
	}
	// No more workers than members may be held at once.
	u64 biggest = 1;
	for (u64 i = 0; i < count; i++) biggest = std::max<u64>(biggest, cost(i));
	budget_ = std::clamp<u64>(kHeldMembers * biggest, kMemberBudget, kFrameBudget);
	u64 most = std::max<u64>(1, std::min<u64>(count, budget_ / biggest));
	workers_ = (unsigned)std::min<u64>(threads, most);
	// The first worker starts the others, so that the main thread goes
	// on at once with the tool.
	if (!start_thread(&first_, [this] {
		    for (unsigned i = 1; i < workers_; i++) {
			    std::thread t;
			    if (!start_thread(&t, [this] { work(); })) break;  // fewer workers
			    std::lock_guard<std::mutex> hold(lock_);
			    others_.push_back(std::move(t));
		    }
		    work();
	    }))
		start_error_ = errno;
}

MemberPipeline::~MemberPipeline()
{
	stop();
}

void MemberPipeline::set_output(int fd)
{
	std::lock_guard<std::mutex> hold(lock_);
	out_ = fd;
	changed_.notify_all();
}

bool MemberPipeline::ready(u64 i, Fault *fault, int ms)
{
	std::unique_lock<std::mutex> hold(lock_);
	changed_.wait_for(hold, std::chrono::milliseconds(ms),
	                  [&] { return fault_.kind != Fault::kNone || members_[i].ready; });
	*fault = fault_;
	return fault_.kind == Fault::kNone && members_[i].ready;
}

MemberPipeline::Fault MemberPipeline::inflate_member(const payload_member &row, const unsigned char *in,
                                                     Decoders *d, Buffer *buf, payload_codec codec)
{
	sha256_ctx hash;
	sha256_init(&hash);
	sha256_update(&hash, in, row.stored);
	unsigned char digest[32];
	sha256_final(&hash, digest);
	if (memcmp(digest, row.sha256, sizeof digest) != 0) return {Fault::kDigest, 0};
	// A buffer holds kMaxMember bytes at most: the image's check bounds
	// the sizes.
	if (buf->size < row.size || !buf->bytes) {
		buf->bytes.reset(new (std::nothrow) unsigned char[row.size ? row.size : 1]);
		if (!buf->bytes) return {Fault::kWrite, ENOMEM};
		buf->size = row.size;
	}
	if (codec == payload_codec::zstd) {
		if (!d->zstd()) return {Fault::kWrite, ENOMEM};
		if (unzstd_frame(d->zstd(), in, row.stored, buf->bytes.get(), row.size)) return {Fault::kData, 0};
		return {};
	}
	if (!d->deflate()) return {Fault::kWrite, ENOMEM};
	size_t used = 0, got = 0;
	enum libdeflate_result rc =
		libdeflate_gzip_decompress_ex(d->deflate(), in, row.stored, buf->bytes.get(), row.size, &used, &got);
	if (rc != LIBDEFLATE_SUCCESS || used != row.stored || got != row.size) return {Fault::kData, 0};
	return {};
}

namespace {

// A piece buffer of kStreamPiece bytes at least; false without memory.
bool piece_buffer(MemberPipeline::Buffer *b)
{
	if (b->size >= kStreamPiece && b->bytes) return true;
	b->bytes.reset(new (std::nothrow) unsigned char[kStreamPiece]);
	b->size = b->bytes ? kStreamPiece : 0;
	return (bool)b->bytes;
}

}  // namespace

MemberPipeline::Fault MemberPipeline::stream_member(const payload_member &row, const unsigned char *blob, u64 at,
                                                     Decoders *d, Buffer *in, Buffer *out, int fd, u64 at_out)
{
	ZSTD_DCtx *z = d->zstd_stream();
	if (!z || !piece_buffer(in) || !piece_buffer(out)) return {Fault::kWrite, ENOMEM};
	ZSTD_DCtx_reset(z, ZSTD_reset_session_only);
	sha256_ctx hash;
	sha256_init(&hash);
	u64 written = 0;
	bool bad = false, ended = false;
	for (u64 done = 0; done < row.stored;) {
		const size_t n = (size_t)std::min<u64>(kStreamPiece, row.stored - done);
		const unsigned char *p = blob + at + done;
		if (own_file_serves() && read_stored(blob, (size_t)(at + done), n, in->bytes.get())) p = in->bytes.get();
		sha256_update(&hash, p, n);
		if (done == 0 && !is_zstd(p, n)) bad = true;
		// Bytes after the frame's end, or more than the size recorded, are
		// bad data; the digest still takes every stored byte.
		ZSTD_inBuffer ib = {p, n, 0};
		while (!bad && (ib.pos < ib.size || !ended)) {
			if (ended) {
				bad = true;  // bytes follow the frame
				break;
			}
			// Never more than one byte past the size recorded.
			ZSTD_outBuffer ob = {out->bytes.get(), (size_t)std::min<u64>(kStreamPiece, row.size - written + 1), 0};
			size_t rc = ZSTD_decompressStream(z, &ob, &ib);
			if (ZSTD_isError(rc) || written + ob.pos > row.size) {
				bad = true;
				break;
			}
			if (ob.pos && pwrite_all(fd, out->bytes.get(), ob.pos, (off_t)(at_out + written)) != 0)
				return {Fault::kWrite, errno};
			written += ob.pos;
			ended = rc == 0;
			if (ib.pos == ib.size && ob.pos < ob.size) break;  // the next piece
		}
		drop_pages(blob, (size_t)(at + done), (size_t)(at + done + n));
		done += n;
	}
	unsigned char digest[32];
	sha256_final(&hash, digest);
	if (memcmp(digest, row.sha256, sizeof digest) != 0) return {Fault::kDigest, 0};
	if (bad || !ended || written != row.size) return {Fault::kData, 0};
	return {};
}

u64 MemberPipeline::cost(u64 i) const
{
	const payload_member &row = table_[i];
	return codec_ == payload_codec::zstd && zstd_frame_streams(row.stored, row.size) ? std::min<u64>(row.size, kStreamCost)
	                                                                                  : row.size;
}

void MemberPipeline::stop()
{
	{
		std::lock_guard<std::mutex> hold(lock_);
		stopping_ = true;
		changed_.notify_all();
	}
	// Once the first has ended, it starts no more.
	if (first_.joinable()) first_.join();
	for (auto &w : others_) w.join();
	others_.clear();
}

void MemberPipeline::work()
{
	Decoders d;
	Buffer in;  // the member's stored bytes, read from the image's file
	std::unique_lock<std::mutex> hold(lock_);
	for (;;) {
		changed_.wait(hold, [&] {
			return stopping_ || next_ == members_.size() || held_ == 0 || held_ + cost(next_) <= budget_;
		});
		if (stopping_ || next_ == members_.size()) return;
		u64 i = next_++;
		held_ += cost(i);
		Buffer buf;
		if (!spare_.empty()) {
			buf = std::move(spare_.back());
			spare_.pop_back();
		}
		hold.unlock();
		Fault f = unpack(i, &d, &in, &buf, hold);
		if (!hold.owns_lock()) hold.lock();
		if (f.kind != Fault::kNone && fault_.kind == Fault::kNone) fault_ = f;
		spare_.push_back(std::move(buf));
		held_ -= cost(i);
		members_[i].ready = f.kind == Fault::kNone && !stopping_;
		changed_.notify_all();
	}
}

// Member i into *buf (made or grown as needed) and into the output file,
// its stored bytes read into *stored where the image's file serves. Waits
// for the output under hold, which it may return locked.
MemberPipeline::Fault MemberPipeline::unpack(u64 i, Decoders *d, Buffer *stored, Buffer *buf,
                                             std::unique_lock<std::mutex> &hold)
{
	const payload_member &row = table_[i];
	if (codec_ == payload_codec::zstd && zstd_frame_streams(row.stored, row.size)) return stream(i, d, stored, buf, hold);
	const unsigned char *in = blob_ + members_[i].at;
	if (own_file_serves() && row.stored <= kMaxMember) {
		if (stored->size < row.stored || !stored->bytes) {
			stored->bytes.reset(new (std::nothrow) unsigned char[row.stored ? row.stored : 1]);
			stored->size = stored->bytes ? row.stored : 0;
		}
		if (stored->bytes && read_stored(blob_, members_[i].at, row.stored, stored->bytes.get())) in = stored->bytes.get();
	}
	Fault f = inflate_member(row, in, d, buf, codec_);
	drop_pages(blob_, members_[i].at, members_[i].at + row.stored);
	if (f.kind != Fault::kNone) return f;
	hold.lock();
	changed_.wait(hold, [&] { return stopping_ || out_ >= 0; });
	if (stopping_) return {};
	int fd = out_;
	hold.unlock();
	// In pieces: each write holds the file's lock while it copies, and
	// lode's punching and the other workers' writes wait for it.
	for (u64 done = 0; done < row.size;) {
		const u64 n = std::min<u64>(row.size - done, kWritePiece);
		if (pwrite_all(fd, buf->bytes.get() + done, n, (off_t)(members_[i].out + done)) != 0)
			return {Fault::kWrite, errno};
		done += n;
	}
	return {};
}

// Member i, a zstd frame that streams, straight into the output file once
// it is given: only the pieces are held, not the member. Returns with hold
// unlocked.
MemberPipeline::Fault MemberPipeline::stream(u64 i, Decoders *d, Buffer *stored, Buffer *buf,
                                             std::unique_lock<std::mutex> &hold)
{
	hold.lock();
	changed_.wait(hold, [&] { return stopping_ || out_ >= 0; });
	if (stopping_) return {};
	int fd = out_;
	hold.unlock();
	return stream_member(table_[i], blob_, members_[i].at, d, stored, buf, fd, members_[i].out);
}
