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
// a worker and not yet written into lodeball: with qn-pack's members of
// 512 KiB, four of them. A larger member is still taken when none is held.
constexpr u64 kMemberBudget = 2u << 20;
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
	for (u64 i = 0; i < count; i++) biggest = std::max<u64>(biggest, table_[i].size);
	u64 most = std::max<u64>(1, std::min<u64>(count, kMemberBudget / biggest));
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
			return stopping_ || next_ == members_.size() || held_ == 0 || held_ + table_[next_].size <= kMemberBudget;
		});
		if (stopping_ || next_ == members_.size()) return;
		u64 i = next_++;
		held_ += table_[i].size;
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
		held_ -= table_[i].size;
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
	if (pwrite_all(fd, buf->bytes.get(), row.size, (off_t)members_[i].out) != 0) return {Fault::kWrite, errno};
	return {};
}
