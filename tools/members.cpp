// qn-pack stores files as gzip members, compressed on all cores.

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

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

// One member: a piece of the input compressed at level 6, with no name and
// no time stamp (header 1f 8b 08 00 00 00 00 00 00 03), as gzip -n -6 does.
struct Piece {
	off_t at = 0;
	size_t size = 0;
	std::vector<unsigned char> out;
	unsigned char sha256[32] = {};  // of out, taken on the worker
	int error = 0;  // errno of a failed read; -1: zlib failed
};

void compress_piece(int fd, Piece *p)
{
	std::vector<unsigned char> in(p->size);
	ssize_t n = pread_all(fd, in.data(), p->size, p->at);
	if (n != (ssize_t)p->size) {
		p->error = n < 0 ? errno : EIO;  // EIO: the file ended early
		return;
	}
	z_stream zs;
	memset(&zs, 0, sizeof zs);
	if (deflateInit2(&zs, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
		p->error = -1;
		return;
	}
	p->out.resize(deflateBound(&zs, p->size));
	zs.next_in = in.data();
	zs.avail_in = (uInt)p->size;
	zs.next_out = p->out.data();
	zs.avail_out = (uInt)p->out.size();
	if (deflate(&zs, Z_FINISH) != Z_STREAM_END) p->error = -1;
	p->out.resize(p->out.size() - zs.avail_out);
	deflateEnd(&zs);
	sha256_ctx hash;
	sha256_init(&hash);
	sha256_update(&hash, p->out.data(), p->out.size());
	sha256_final(&hash, p->sha256);
}

}  // namespace

size_t member_input_for(const std::string &file)
{
	struct stat sb;
	return stat(file.c_str(), &sb) == 0 && (uint64_t)sb.st_size <= kOneMember ? SIZE_MAX : kMemberInput;
}

// Compresses each file into its members: a worker per core takes the next
// member, in order (lode's one member first, so that it runs alongside the
// archive's), and this thread writes each file's members in order as they
// are done. Workers stay at most a window of members ahead of the writing,
// which bounds the memory whatever the size of the archive.
std::vector<Stored> compress_or_die(const std::vector<ToStore> &files, ProgressLine &progress)
{
	struct Output {
		int in;
		FILE *out;
		sha256_ctx hash;
		Stored st;
	};
	std::vector<Output> outs(files.size());
	struct Job {
		size_t file;
		Piece piece;
		bool done = false;
	};
	std::vector<Job> jobs;
	uint64_t total = 0;
	for (size_t f = 0; f < files.size(); f++) {
		Output &o = outs[f];
		struct stat sb;
		o.in = open(files[f].from.c_str(), O_RDONLY | O_CLOEXEC);
		if (o.in < 0 || fstat(o.in, &sb) != 0) die("cannot read %s: %s", files[f].from.c_str(), strerror(errno));
		o.out = files[f].into ? files[f].into : fopen(files[f].to.c_str(), "wbxe");
		if (!o.out) die("cannot write %s: %s", files[f].to.c_str(), strerror(errno));
		sha256_init(&o.hash);
		uint64_t size = (uint64_t)sb.st_size, step = files[f].member_input;
		total += size;
		for (uint64_t at = 0; at == 0 || at < size; at += step) {
			Job j;
			j.file = f;
			j.piece.at = (off_t)at;
			j.piece.size = (size_t)std::min<uint64_t>(step, size - at);
			jobs.push_back(std::move(j));
		}
	}
	progress.start("compressing", total);
	const size_t cores = (size_t)usable_cores(), window = 2 * cores;
	std::mutex lock;
	std::condition_variable changed;
	size_t next = 0, written = 0;
	auto work = [&](int) {
		std::unique_lock<std::mutex> hold(lock);
		for (;;) {
			changed.wait(hold, [&] { return next >= jobs.size() || next < written + window; });
			if (next >= jobs.size()) return;
			Job &j = jobs[next++];
			hold.unlock();
			compress_piece(outs[j.file].in, &j.piece);
			hold.lock();
			j.done = true;
			changed.notify_all();
		}
	};
	std::vector<std::thread> workers = start_workers((int)std::min(cores, jobs.size()), work);
	// Before a stop: the workers finish what they hold and start nothing more.
	auto stop_workers = [&] {
		{
			std::lock_guard<std::mutex> hold(lock);
			next = jobs.size();
		}
		changed.notify_all();
		for (auto &w : workers) w.join();
		workers.clear();
	};
	uint64_t done = 0;
	for (size_t i = 0; i < jobs.size(); i++) {
		Job &j = jobs[i];
		if (workers.empty()) {
			// No thread could be started: this one compresses, in order.
			next = i + 1;
			compress_piece(outs[j.file].in, &j.piece);
			j.done = true;
		}
		{
			std::unique_lock<std::mutex> hold(lock);
			changed.wait(hold, [&] { return j.done; });
		}
		const ToStore &f = files[j.file];
		Output &o = outs[j.file];
		Piece &p = j.piece;
		if (p.error != 0) stop_workers();
		if (p.error > 0) die("cannot read %s: %s", f.from.c_str(), strerror(p.error));
		if (p.error < 0) die("zlib could not compress %s", f.from.c_str());
		write_or_die(o.out, p.out.data(), p.out.size(), f.to);
		sha256_update(&o.hash, p.out.data(), p.out.size());
		payload_member row = {p.out.size(), p.size, {}};
		memcpy(row.sha256, p.sha256, sizeof row.sha256);
		o.st.members.push_back(row);
		o.st.stored += p.out.size();
		o.st.original += p.size;
		done += p.size;
		std::vector<unsigned char>().swap(p.out);
		{
			std::lock_guard<std::mutex> hold(lock);
			written = i + 1;
		}
		changed.notify_all();  // the window moved
		progress.advance(done);
	}
	for (auto &w : workers) w.join();
	std::vector<Stored> stored;
	for (size_t f = 0; f < files.size(); f++) {
		Output &o = outs[f];
		close(o.in);
		if (!files[f].into && fclose(o.out) != 0) die("cannot write %s: %s", files[f].to.c_str(), strerror(errno));
		sha256_final(&o.hash, o.st.sha256);
		// The installer holds the stored sizes in 32-bit words.
		if (o.st.original > 0xffffffffULL || o.st.stored > 0xffffffffULL)
			die("%s is 4 GiB or larger", files[f].from.c_str());
		stored.push_back(o.st);
	}
	return stored;
}

