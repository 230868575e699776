// qn-pack stores files as gzip members or zstd frames, compressed on all
// cores.

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pack.h"
#include "utils.h"

namespace {

// The archive is stored as gzip members of kMemberInput bytes of input each
// (the last one shorter): together one valid gzip stream that gzip and
// zlib's reader read whole, compressed on all cores, and inflated by the
// installer a bounded piece at a time. Members start at fixed offsets of the
// input, so the bytes do not depend on the number of cores; restarting the
// dictionary every 512 KiB costs about 0.2% against one member. An archive of
// at most kOneMember bytes gains nothing from pieces and stays one member.
constexpr size_t kMemberInput = 512 << 10;
constexpr uint64_t kOneMember = 4 << 20;
// With zstd, frames of kFrameInput bytes of input each, whatever the
// archive's size: one valid zstd stream that `zstd -d` reads whole. Each
// frame starts with an empty window, which costs the most where many small
// files are alike: on /usr/lib/python3.11 at level 12, frames of 1, 4 and
// 8 MiB with windows as large store 14.17, 13.56 and 13.32 MB (level 19:
// 12.79, 12.16 and 11.90 MB). The installer decodes a frame whole into a
// buffer of its size, which is then its window, and holds four at once;
// frames of 8 MiB made its lode wait longer for the first and installed
// the library in 1.3 times gzip's time, frames of 4 MiB in 1.1 times. A
// frame of data that hardly compresses gets a small window and is decoded
// a piece at a time (zstd_frame_streams).
constexpr size_t kFrameInput = 4 << 20;

// One member: a piece of the input compressed, with gzip at level 6 with no
// name and no time stamp (header 1f 8b 08 00 00 00 00 00 00 03), as
// gzip -n -6 does; or with zstd at its level as one frame that names its
// size, its window at most 2^kZstdWindowLog bytes, on one thread, so that
// the bytes are the same whatever the number of cores. A zstd frame that
// stores in 3/4 of its input or more is compressed again with a window of
// 2^kZstdStreamWindowLog bytes (what it stores hardly changes), and that
// one is kept: the installer decodes it in pieces through that window.
struct Piece {
	off_t at = 0;
	size_t size = 0;
	std::vector<unsigned char> out;
	unsigned char sha256[32] = {};  // of out, taken on the worker
	int error = 0;  // errno of a failed read; -1: the codec failed
};

bool gzip_piece(const std::vector<unsigned char> &in, Piece *p)
{
	z_stream zs;
	memset(&zs, 0, sizeof zs);
	if (deflateInit2(&zs, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
	p->out.resize(deflateBound(&zs, p->size));
	zs.next_in = const_cast<unsigned char *>(in.data());
	zs.avail_in = (uInt)p->size;
	zs.next_out = p->out.data();
	zs.avail_out = (uInt)p->out.size();
	bool ok = deflate(&zs, Z_FINISH) == Z_STREAM_END;
	p->out.resize(p->out.size() - zs.avail_out);
	deflateEnd(&zs);
	return ok;
}

bool zstd_frame(const std::vector<unsigned char> &in, int level, int window_log, Piece *p)
{
	ZSTD_CCtx *z = ZSTD_createCCtx();
	if (!z) return false;
	p->out.resize(ZSTD_compressBound(p->size));
	size_t n = 0;
	bool ok = !ZSTD_isError(ZSTD_CCtx_setParameter(z, ZSTD_c_compressionLevel, level)) &&
	          !ZSTD_isError(ZSTD_CCtx_setParameter(z, ZSTD_c_windowLog, window_log)) &&
	          !ZSTD_isError(ZSTD_CCtx_setParameter(z, ZSTD_c_contentSizeFlag, 1)) &&
	          !ZSTD_isError(n = ZSTD_compress2(z, p->out.data(), p->out.size(), in.data(), p->size));
	ZSTD_freeCCtx(z);
	p->out.resize(ok ? n : 0);
	return ok;
}

bool zstd_piece(const std::vector<unsigned char> &in, int level, Piece *p)
{
	if (!zstd_frame(in, level, kZstdWindowLog, p)) return false;
	return !zstd_frame_streams(p->out.size(), p->size) || zstd_frame(in, level, kZstdStreamWindowLog, p);
}

void compress_piece(int fd, const PackCodec &codec, Piece *p)
{
	std::vector<unsigned char> in(p->size);
	ssize_t n = pread_all(fd, in.data(), p->size, p->at);
	if (n != (ssize_t)p->size) {
		p->error = n < 0 ? errno : EIO;  // EIO: the file ended early
		return;
	}
	bool ok = codec.codec == payload_codec::zstd ? zstd_piece(in, codec.level, p) : gzip_piece(in, p);
	if (!ok) p->error = -1;
	sha256_ctx hash;
	sha256_init(&hash);
	sha256_update(&hash, p->out.data(), p->out.size());
	sha256_final(&hash, p->sha256);
}

}  // namespace

size_t member_input_for(const std::string &file, payload_codec codec)
{
	if (codec == payload_codec::zstd) return kFrameInput;
	struct stat sb;
	return stat(file.c_str(), &sb) == 0 && (uint64_t)sb.st_size <= kOneMember ? SIZE_MAX : kMemberInput;
}

namespace {

// A file being stored: its input, where its members go, their digest so far
// and its record.
struct Output {
	int in = -1;
	FILE *out = nullptr;
	sha256_ctx hash;
	Stored st;
};

struct Job {
	size_t file;
	Piece piece;
	bool done = false;
};

// Opens each file and its output and cuts it into jobs of its member size,
// in order; the input bytes of all of them.
uint64_t plan_or_die(const std::vector<ToStore> &files, std::vector<Output> *outs, std::vector<Job> *jobs)
{
	uint64_t total = 0;
	outs->resize(files.size());
	for (size_t f = 0; f < files.size(); f++) {
		Output &o = (*outs)[f];
		struct stat sb;
		o.in = open(files[f].from.c_str(), O_RDONLY | O_CLOEXEC);
		if (o.in < 0 || fstat(o.in, &sb) != 0) die("cannot read %s: %s", files[f].from.c_str(), strerror(errno));
		o.out = files[f].into ? files[f].into : fopen(files[f].to.c_str(), "wbxe");
		if (!o.out) cannot_write_or_die(files[f].to, errno);
		sha256_init(&o.hash);
		uint64_t size = (uint64_t)sb.st_size, step = files[f].member_input;
		total += size;
		for (uint64_t at = 0; at == 0 || at < size; at += step) {
			Job j;
			j.file = f;
			j.piece.at = (off_t)at;
			j.piece.size = (size_t)std::min<uint64_t>(step, size - at);
			jobs->push_back(std::move(j));
		}
	}
	return total;
}

// The workers, a worker per core taking the next job in order, at most a
// window of jobs ahead of the writing, which bounds the memory whatever the
// size of the archive.
class MemberPool {
public:
	MemberPool(const std::vector<ToStore> &files, std::vector<Output> &outs, std::vector<Job> &jobs, size_t cores)
	    : files_(files), outs_(outs), jobs_(jobs), window_(2 * cores)
	{
		workers_ = start_workers((int)std::min(cores, jobs.size()), [this](int) { work(); });
	}
	~MemberPool() { stop(); }
	MemberPool(const MemberPool &) = delete;
	MemberPool &operator=(const MemberPool &) = delete;

	// Job i, once it is done; compressed here when no worker could start.
	Job &wait(size_t i)
	{
		Job &j = jobs_[i];
		if (workers_.empty()) {
			next_ = i + 1;
			compress_piece(outs_[j.file].in, files_[j.file].codec, &j.piece);
			j.done = true;
		}
		std::unique_lock<std::mutex> hold(lock_);
		changed_.wait(hold, [&] { return j.done; });
		return j;
	}

	// Job i is written: the window moves.
	void written(size_t i)
	{
		{
			std::lock_guard<std::mutex> hold(lock_);
			written_ = i + 1;
		}
		changed_.notify_all();
	}

	// The workers finish what they hold, start nothing more, and end.
	void stop()
	{
		{
			std::lock_guard<std::mutex> hold(lock_);
			next_ = jobs_.size();
		}
		changed_.notify_all();
		for (auto &w : workers_) w.join();
		workers_.clear();
	}

private:
	void work()
	{
		std::unique_lock<std::mutex> hold(lock_);
		for (;;) {
			changed_.wait(hold, [&] { return next_ >= jobs_.size() || next_ < written_ + window_; });
			if (next_ >= jobs_.size()) return;
			Job &j = jobs_[next_++];
			hold.unlock();
			compress_piece(outs_[j.file].in, files_[j.file].codec, &j.piece);
			hold.lock();
			j.done = true;
			changed_.notify_all();
		}
	}

	const std::vector<ToStore> &files_;
	std::vector<Output> &outs_;
	std::vector<Job> &jobs_;
	const size_t window_;
	std::mutex lock_;
	std::condition_variable changed_;
	size_t next_ = 0, written_ = 0;
	std::vector<std::thread> workers_;
};

// A done member into its file, in order, and into the file's record. 0,
// or the errno of the write, which the caller reports once its workers are
// stopped.
int write_member(Output &o, Piece &p)
{
	if (!p.out.empty() && fwrite(p.out.data(), 1, p.out.size(), o.out) != p.out.size()) return errno;
	sha256_update(&o.hash, p.out.data(), p.out.size());
	payload_member row = {p.out.size(), p.size, {}};
	memcpy(row.sha256, p.sha256, sizeof row.sha256);
	o.st.members.push_back(row);
	o.st.stored += p.out.size();
	o.st.original += p.size;
	std::vector<unsigned char>().swap(p.out);
	return 0;
}

// Each file's output closed (unless it was the caller's) and its record
// finished.
std::vector<Stored> finish_or_die(const std::vector<ToStore> &files, std::vector<Output> &outs)
{
	std::vector<Stored> stored;
	for (size_t f = 0; f < files.size(); f++) {
		Output &o = outs[f];
		close(o.in);
		if (!files[f].into && fclose(o.out) != 0) cannot_write_or_die(files[f].to, errno);
		sha256_final(&o.hash, o.st.sha256);
		// The installer holds the stored sizes in 32-bit words.
		if (o.st.original > 0xffffffffULL || o.st.stored > 0xffffffffULL)
			die("%s is 4 GiB or larger", files[f].from.c_str());
		stored.push_back(o.st);
	}
	return stored;
}

}  // namespace

// Compresses each file into its members: the pool's workers take the next
// member, in order (lode's one member first, so that it runs alongside the
// archive's), and this thread writes each file's members in order as they
// are done.
std::vector<Stored> compress_or_die(const std::vector<ToStore> &files, ProgressLine &progress)
{
	std::vector<Output> outs;
	std::vector<Job> jobs;
	uint64_t total = plan_or_die(files, &outs, &jobs);
	progress.start("compressing", total);
	MemberPool pool(files, outs, jobs, (size_t)usable_cores());
	uint64_t done = 0;
	for (size_t i = 0; i < jobs.size(); i++) {
		Job &j = pool.wait(i);
		const ToStore &f = files[j.file];
		Piece &p = j.piece;
		// Before a stop: the workers finish what they hold and start nothing
		// more, and are joined, so that none runs on while the process exits.
		if (p.error != 0) pool.stop();
		if (p.error > 0) die("cannot read %s: %s", f.from.c_str(), strerror(p.error));
		if (p.error < 0) die("%s could not compress %s", f.codec.codec == payload_codec::zstd ? "zstd" : "zlib", f.from.c_str());
		if (int err = write_member(outs[j.file], p)) {
			pool.stop();
			cannot_write_or_die(f.to, err);
		}
		done += p.size;
		pool.written(i);
		progress.advance(done);
	}
	pool.stop();
	return finish_or_die(files, outs);
}
