// The parallel extraction of lode -i (lode_internal.h): the reading thread
// hands regular files to workers, writes their reports in stream order, and
// on a failure removes what the entries after the failing one made.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "lode.h"
#include "lode_internal.h"

namespace {

constexpr int kPiece = 1 << 16;          // a worker's reads of the archive file
constexpr u32 kPipeCopyLimit = 1 << 20;  // from a pipe, files up to this are copied to their job
// From a file that grows, files up to this wait for their data whole and go
// to a worker; a larger one is made the sequential way as its data comes.
// Its cost is the drain before it: in the installer of the bench's product
// a 1 MiB file made so took 2.5 ms more than its wait. A 1 GiB file waited
// for whole took 0.9 s more than one written as it came.
constexpr u32 kGrowWaitLimit = 16u << 20;
constexpr size_t kMaxJobs = 1024;        // entries handed over and not yet reported
constexpr size_t kMaxBytes = 4u << 20;   // the copies they hold
// From a scratch input (LODE_INPUT_SCRATCH), the data that their entries
// still read from the archive file: it stays on disk beside the files being
// made of it until the front of the window is reported, so this bounds what
// the run holds twice.
constexpr size_t kMaxScratchBytes = 8u << 20;
constexpr size_t kMaxDirs = 64;          // the parent directories they hold open
constexpr size_t kStdio = 4;             // descriptors 0 to 2, and one to spare
// Consecutive entries go to one worker in runs of this many: creates in one
// directory take its lock in turn, so workers that all create in the same
// directory mostly wait; runs spread the directories over the workers.
// (On a copy of /usr/include, 8 workers: 85 ms entry by entry, 73 in runs.)
constexpr uint64_t kRun = 8;

}  // namespace

struct ExtractPool::Job {
	uint64_t seq = 0;
	uint64_t key_hash = 0;
	std::string path;  // as the archive gives it, for the reports
	size_t base_at = 0;
	std::shared_ptr<qn::Fd> dir;  // the parent, held open for the worker
	bool new_dir = false;         // its parent is not the entry's before it
	u32 size = 0;
	std::unique_ptr<char[]> data;  // the data, or null: in descriptor 0 at offset
	off_t offset = -1;
	u32 have = 0;  // bytes of data the input holds (size unless it ended)
	bool has_sum = false, has_mode = false;
	unsigned sum = 0, mode = 0;
	int sum_err = 0, mode_err = 0;
	// set by the worker, under the lock
	bool done = false, failed = false, made = false;
	bool short_of_room = false;  // failed for want of space or descriptors
	std::string report;
};

struct ExtractPool::Shared {
	std::mutex mu;
	std::condition_variable done_cv;
	// Each worker's entries, handed over and not yet taken.
	struct Queue {
		std::deque<Job *> jobs;
		std::condition_variable cv;
	};
	std::vector<Queue> queues;
	bool quit = false;
	std::atomic<uint64_t> stop_after{UINT64_MAX};  // later jobs are not started
	std::vector<std::thread> threads;

	// the reading thread's
	std::deque<std::unique_ptr<Job>> window;  // stream order, not yet reported
	std::unordered_multiset<uint64_t> in_flight;  // the window's keys
	std::deque<std::pair<uint64_t, std::string>> made;  // directories made for entries
	std::vector<std::string> made_now;
	std::vector<uint64_t> hashes;
	uint64_t next_seq = 1;
	size_t bytes = 0;
	size_t file_bytes = 0;  // of the window's entries read from the archive file
	// The parents the window holds open, counted where one entry's differs
	// from the last one's, and their bound: a run must not fail for want of
	// descriptors where the sequential one would not.
	size_t dirs = 0, max_dirs = kMaxDirs;
	std::shared_ptr<qn::Fd> last_dir;
	size_t fd_limit = SIZE_MAX;  // RLIMIT_NOFILE
	bool seekable = false;
	off_t input_size = 0;
	bool failed = false;
};

namespace {

// A job's data and fields as the reading thread took them.
class JobSource : public FileSource {
public:
	JobSource(ExtractPool::Job &job, char *buf) : job_(job), buf_(buf) {}
	int data(const char **p, int want) override
	{
		u32 left = job_.have - pos_;
		int n = left < (u32)want ? (int)left : want;
		if (n == 0) return 0;
		if (job_.data) {
			*p = job_.data.get() + pos_;
		} else {
			ssize_t r = pread(0, buf_, n, job_.offset + pos_);
			if (r <= 0) return 0;
			n = (int)r;
			*p = buf_;
		}
		pos_ += (u32)n;
		return n;
	}
	bool checksum(unsigned *v, int *err) override { return field(job_.has_sum, job_.sum, job_.sum_err, v, err); }
	bool mode(unsigned *v, int *err) override { return field(job_.has_mode, job_.mode, job_.mode_err, v, err); }

private:
	static bool field(bool has, unsigned value, int field_err, unsigned *v, int *err)
	{
		if (!has) {
			*err = field_err;
			return false;
		}
		*v = value;
		return true;
	}
	ExtractPool::Job &job_;
	char *buf_;
	u32 pos_ = 0;
};

}  // namespace

int lode_workers_for(const char *env, int cores)
{
	// Digits only, however many; beyond kMaxWorkers the count stops.
	if (int n = thread_count_from(env, kMaxWorkers)) return n;
	// The workers spend their time waiting on the file system and the
	// reading thread little of its own, so one worker more than the cores
	// keeps them busy: on 2 cores, a copy of /usr/include took 149 ms with
	// 3 workers, 163 with 2 and 173 with 4 (medians; GNU tar 274). One core
	// is the sequential way; more than 8 workers gain nothing here.
	if (cores <= 1) return 1;
	return std::min(cores + 1, 8);
}

int lode_workers(void) { return lode_workers_for(getenv("LODE_THREADS"), usable_cores()); }

ExtractPool::ExtractPool(int workers) : sh_(std::make_unique<Shared>())
{
	struct stat sb;
	sh_->seekable = fstat(0, &sb) == 0 && S_ISREG(sb.st_mode) && lseek(0, 0, SEEK_CUR) >= 0;
	struct rlimit rl;
	if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
		sh_->max_dirs = std::clamp<size_t>(rl.rlim_cur > 256 ? (rl.rlim_cur - 128) / 2 : 4, 4, kMaxDirs);
		sh_->fd_limit = (size_t)rl.rlim_cur;
	}
	workers = std::min(workers, kMaxWorkers);
	sh_->queues = std::vector<Shared::Queue>(workers);
	// The workers hold the interrupts, so that the handler runs on the
	// reading thread, which knows what every worker is making. As many
	// workers as the system gives (threads need memory and a process
	// slot); the jobs go to those that started.
	sh_->threads = start_workers(workers, [this](int i) { work(i); });
}

int ExtractPool::workers() const { return (int)sh_->threads.size(); }

ExtractPool::~ExtractPool()
{
	{
		std::lock_guard<std::mutex> lk(sh_->mu);
		sh_->quit = true;
	}
	for (auto &q : sh_->queues) q.cv.notify_all();
	for (auto &t : sh_->threads) t.join();
}

void ExtractPool::work(int index)
{
	Shared &s = *sh_;
	std::unique_ptr<char[]> buf(new char[kPiece]);
	WorkerSlot *slot = lode_worker_slot(index);
	for (;;) {
		Job *job;
		{
			std::unique_lock<std::mutex> lk(s.mu);
			auto &q = s.queues[index];
			q.cv.wait(lk, [&] { return s.quit || !q.jobs.empty(); });
			if (q.jobs.empty()) return;
			job = q.jobs.front();
			q.jobs.pop_front();
		}
		bool failed = false, made = false, short_of_room = false;
		if (job->seq <= s.stop_after.load()) {
			JobSource src(*job, buf.get());
			Reports out(&job->report);
			failed = lode_file_entry(job->path.c_str(), job->dir->get(), job->path.c_str() + job->base_at, job->size,
			                         true, src, out, slot, &made) != 0;
			int e = out.lastError();
			short_of_room = failed && (e == ENOSPC || e == EDQUOT || e == EMFILE || e == ENFILE);
		}
		{
			std::lock_guard<std::mutex> lk(s.mu);
			job->done = true;
			job->failed = failed;
			job->made = made;
			job->short_of_room = short_of_room;
		}
		s.done_cv.notify_all();
	}
}

namespace {

// The job's data taken from the input: a copy of it (copy: from a pipe),
// or its offset in the archive file, whose size *input_size is asked again
// when the entry seems to pass its end; then its checksum and mode, as far
// as the input holds them.
void take_job_data(ExtractPool::Job &job, bool copy, off_t *input_size)
{
	const u32 size = job.size;
	if (copy) {
		job.data.reset(new char[size ? size : 1]);
		int got = lode_read(job.data.get(), (int)size);
		job.have = got > 0 ? (u32)got : 0;
	} else {
		job.offset = lode_run.input.position();
		// The archive file's size, asked again only when an entry seems
		// to pass its end (a file that grows: LODE_INPUT_GROWS waits for
		// the entry's data to be complete).
		if (job.offset + (off_t)size > *input_size) {
			off_t complete = lode_run.input.completeTo(job.offset + (off_t)size);
			if (complete >= 0) *input_size = complete;
		}
		job.have = (u32)std::clamp<off_t>(*input_size - job.offset, 0, size);
		lode_run.input.skip(job.have);
	}
	opts->done += job.have;
	if (job.have == size) job.has_sum = lode_read_sum(&job.sum, &job.sum_err);
	if (job.has_sum && opts->doModes) job.has_mode = lode_read_mode(&job.mode, &job.mode_err);
}

}  // namespace

int ExtractPool::fileEntry(char *path, u32 size)
{
	Shared &s = *sh_;
	size_t len = strlen(path);
	// A name that a worker still has in flight, as the entry's own name or
	// as a directory on its way, is waited for: the outcome must be the
	// sequential one. (Two keys that share a hash only cost a wait.)
	lode_key_hashes(path, len, s.hashes);
	for (uint64_t h : s.hashes) {
		if (s.in_flight.count(h)) {
			if (!drain()) return 1;
			break;
		}
	}
	Resolver &dirs = lode_run.dirs;
	// Near the descriptor limit the entry is made the sequential way, with
	// nothing in flight: the descriptors this entry's parents may take, the
	// ones held now, the parents of the window and a file on every worker
	// must all fit, or a create (on a worker, or the resolution here) could
	// fail where the sequential run has the descriptors it needs.
	if (dirs.held() + s.hashes.size() + s.dirs + s.threads.size() + kStdio >= s.fd_limit) {
		if (!drain()) return 1;
		return in_file(path, size, 1);
	}
	uint64_t seq = s.next_seq++;
	const char *base;
	s.made_now.clear();
	dirs.logMade(&s.made_now);
	int d = dirs.parentOf(path, &base, true);
	dirs.logMade(nullptr);
	for (auto &key : s.made_now) s.made.emplace_back(seq, std::move(key));
	// From an archive file the worker reads the data itself; from a pipe
	// it gets a copy, and a large file is made the sequential way. So is a
	// large file whose data a file that grows does not hold whole yet: it
	// is written as its data comes instead of after all of it.
	bool copy = !s.seekable;
	bool coming = !copy && size > kGrowWaitLimit && !lode_run.input.holds(lode_run.input.position() + (off_t)size);
	if (d < 0 || (copy && size > kPipeCopyLimit) || coming) {
		// A refusal or a failure of the parents, or a large file from a
		// pipe or still coming: after the entries before it, the
		// sequential way.
		if (!drain()) return 1;
		return in_file(path, size, 1);
	}

	auto job = std::make_unique<Job>();
	job->seq = seq;
	job->key_hash = s.hashes.empty() ? 0 : s.hashes.back();
	job->path.assign(path, len);
	job->base_at = (size_t)(base - path);
	job->dir = dirs.lastParent();
	job->size = size;
	// The entry's data, which the reading thread skips, stays on disk for
	// its worker: the window's front holds it, or, first in the window, it.
	if (s.window.empty() && lode_run.input.scratch()) lode_run.input.keepFrom(lode_run.input.position());
	take_job_data(*job, copy, &s.input_size);
	// An entry cut short fails, and is the last; a side channel that cut
	// it short is reported first.
	bool last = !job->has_sum || (opts->doModes && !job->has_mode);
	if (last) job->report = lode_run.input.takeFault();
	if (!submit(std::move(job))) return 1;
	if (last) {
		drain();
		return 1;
	}
	return 0;
}

bool ExtractPool::submit(std::unique_ptr<Job> job)
{
	Shared &s = *sh_;
	s.in_flight.insert(job->key_hash);
	if (job->data) s.bytes += job->size;
	else s.file_bytes += job->size;
	job->new_dir = job->dir != s.last_dir;
	s.last_dir = job->dir;
	s.dirs += job->new_dir;
	Job *p = job.get();
	auto &q = s.queues[(p->seq / kRun) % s.threads.size()];
	{
		std::lock_guard<std::mutex> lk(s.mu);
		s.window.push_back(std::move(job));
		q.jobs.push_back(p);
	}
	q.cv.notify_one();
	// Report what is done, and keep the window bounded.
	while (!s.window.empty()) {
		bool full = s.window.size() > kMaxJobs || s.bytes > kMaxBytes || s.dirs > s.max_dirs ||
		            (lode_run.input.scratch() && s.file_bytes > kMaxScratchBytes);
		int r = retireFront(full);
		if (r < 0) return false;
		if (r == 0) break;
	}
	return true;
}

bool ExtractPool::drain()
{
	Shared &s = *sh_;
	if (s.failed) return false;
	while (!s.window.empty())
		if (retireFront(true) < 0) return false;
	// Nothing is in flight: no parent is held open for a worker.
	s.last_dir.reset();
	return true;
}

// The oldest entry handed over: 1 when it was done and is reported, 0 when
// it is not done yet (and wait is false), -1 when it failed.
int ExtractPool::retireFront(bool wait)
{
	Shared &s = *sh_;
	Job *front = s.window.front().get();
	{
		std::unique_lock<std::mutex> lk(s.mu);
		if (!front->done) {
			if (!wait) return 0;
			s.done_cv.wait(lk, [&] { return front->done; });
		}
	}
	// An entry that found no room (space, inodes, descriptors) may have
	// lost it to the entries after it, which the sequential run makes
	// later: it is made again, and those after it, the sequential way.
	if (front->failed && front->short_of_room) return replayWindow() ? 1 : -1;
	fwrite(front->report.data(), 1, front->report.size(), stderr);
	if (front->failed) {
		undoAfter(front->seq);
		return -1;
	}
	auto it = s.in_flight.find(front->key_hash);
	if (it != s.in_flight.end()) s.in_flight.erase(it);
	if (front->data) s.bytes -= front->size;
	else s.file_bytes -= front->size;
	s.dirs -= front->new_dir;
	// Directories made up to this entry are the sequential run's too.
	while (!s.made.empty() && s.made.front().first <= front->seq) s.made.pop_front();
	s.window.pop_front();
	lode_run.input.keepFrom(s.window.empty() || s.window.front()->data ? -1 : s.window.front()->offset);
	return 1;
}

void ExtractPool::waitAllDone()
{
	Shared &s = *sh_;
	std::unique_lock<std::mutex> lk(s.mu);
	s.done_cv.wait(lk, [&] { return std::all_of(s.window.begin(), s.window.end(), [](auto &j) { return j->done; }); });
}

// The window's front entry found no room: every file the window's entries
// made goes, and so does every directory made for them (the reading thread
// made those ahead, and each holds an inode or blocks that the sequential
// run gives to an earlier file); then they are made again one after the
// other on this thread, each entry's directories and then its file, as the
// sequential run makes them, their data from their copies or the archive
// file. True when all of them are made (the window is then empty); false
// when one failed (reported, and what came after it is undone).
bool ExtractPool::replayWindow()
{
	Shared &s = *sh_;
	waitAllDone();
	for (auto it = s.window.rbegin(); it != s.window.rend(); ++it) {
		Job &job = **it;
		if (job.made) unlinkat(job.dir->get(), job.path.c_str() + job.base_at, 0);
		job.made = false;
	}
	uint64_t first = s.window.front()->seq;
	removeDirsAfter(first - 1);
	// No descriptor may keep a removed directory, and its inode, alive.
	for (auto &job : s.window) job->dir.reset();
	s.last_dir.reset();
	lode_run.dirs.forget();
	std::unique_ptr<char[]> buf(new char[kPiece]);
	for (auto &job : s.window) {
		const char *base;
		int d = lode_file_parent(job->path.data(), &base);
		if (d >= 0) job->dir = lode_run.dirs.lastParent();
		JobSource src(*job, buf.get());
		Reports out;
		if (d < 0 || lode_file_entry(job->path.c_str(), d, base, job->size, true, src, out, nullptr, nullptr) != 0) {
			undoAfter(job->seq);
			return false;
		}
	}
	s.window.clear();
	s.in_flight.clear();
	s.bytes = s.file_bytes = 0;
	s.dirs = 0;
	s.last_dir.reset();
	lode_run.input.keepFrom(-1);
	return true;
}

// Removes, newest first, the directories made for the entries after seq.
// Their files are gone by then, so each is empty unless something else
// put a name in it, and then it stays.
void ExtractPool::removeDirsAfter(uint64_t seq)
{
	Shared &s = *sh_;
	while (!s.made.empty() && s.made.back().first > seq) {
		const char *base;
		int d = lode_run.dirs.parentOf(s.made.back().second.c_str(), &base, false);
		if (d >= 0) unlinkat(d, base, AT_REMOVEDIR);
		s.made.pop_back();
	}
}

// Entry seq failed: what the entries after it made goes, the files the
// workers made and then the directories made for them, newest first.
void ExtractPool::undoAfter(uint64_t seq)
{
	Shared &s = *sh_;
	s.failed = true;
	s.stop_after.store(seq);
	waitAllDone();
	for (auto &job : s.window)
		if (job->seq > seq && job->made) unlinkat(job->dir->get(), job->path.c_str() + job->base_at, 0);
	removeDirsAfter(seq);
	s.made.clear();
	s.window.clear();
	s.in_flight.clear();
	s.dirs = 0;
	lode_run.input.keepFrom(-1);
}
