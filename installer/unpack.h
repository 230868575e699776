// The units below the installer's flow that unpack the payload: the
// threads it starts and the pool of workers that unpack the archive's
// members (members.cpp). Nothing here prints or exits: faults come back as
// values, which the flow (extractor.cpp) reports with its tags.
#pragma once

#include <libdeflate.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "payload.h"
#include "utils.h"

// ------------------------------------------------------------ members.cpp

// Starts fn on a thread of its own, with SIGINT, SIGTERM and SIGHUP held
// back there unless told otherwise, so that they reach the main thread,
// whose steps the clean-up knows. False, with errno, when no thread could
// be made.
bool start_thread(std::thread *t, std::function<void()> fn, bool hold_interrupts = true);

using Decompressor = std::unique_ptr<libdeflate_decompressor, void (*)(libdeflate_decompressor *)>;
Decompressor new_decompressor();

// The workers of the archive's unpack: QN_UNPACK_THREADS when it is a whole
// number from 1 up (above kMaxThreads, that many), else one per core that
// the process may run on, at most kMaxWorkers.
unsigned unpack_threads();

// The archive's gzip members, unpacked on worker threads: each worker takes
// the next member, checks its stored bytes against the SHA-256 that the
// member table records, inflates it whole (libdeflate) into a buffer of the
// size the table records, and writes it into the output file at its place,
// after the sizes of the members before it, and gives its buffer to the
// next member it takes. The main thread learns strictly in order which
// members are written (ready), to tell lode, which so only ever reads bytes
// already checked. The members being inflated at once stay within
// kMemberBudget bytes, whatever the archive; the image's pages leave our
// memory again after each member.
class MemberPipeline {
public:
	struct Fault {
		enum Kind { kNone, kDigest, kData, kWrite } kind = kNone;
		int error = 0;  // kWrite: errno
	};

	// Starts the workers; start_error() says whether any could start.
	MemberPipeline(const unsigned char *blob, const payload_member *table, u64 count, unsigned threads);
	~MemberPipeline();
	MemberPipeline(const MemberPipeline &) = delete;
	MemberPipeline &operator=(const MemberPipeline &) = delete;

	// 0 when the workers run; else errno of the first thread, which could
	// not be made (no member is unpacked then).
	int start_error() const { return start_error_; }

	// The file the workers write into; until it is given they unpack into
	// their buffers and wait there.
	void set_output(int fd);

	// Whether member i is checked, inflated and written within ms
	// milliseconds; false too (with *fault set) when a fault was found in
	// any member: nothing more may be told to lode then.
	bool ready(u64 i, Fault *fault, int ms);

	struct Buffer {
		std::unique_ptr<unsigned char[]> bytes;
		size_t size = 0;
	};

	// One member as a worker takes it: its stored bytes in (row.stored of
	// them) checked against the SHA-256 that its row records before a byte
	// is inflated (a member that differs from what the packaging command
	// stored never reaches lode), then inflated whole into *buf (made or
	// grown as needed) to exactly row.size bytes, ending exactly at its
	// stored end.
	static Fault inflate_member(const payload_member &row, const unsigned char *in, libdeflate_decompressor *d,
	                            Buffer *buf);

	// The workers stop at their next step, and are waited for.
	void stop();

private:
	struct Member {
		u64 at = 0, out = 0;  // where its bytes are stored, and where they go
		bool ready = false;
	};

	void work();
	Fault unpack(u64 i, libdeflate_decompressor *d, Buffer *stored, Buffer *buf, std::unique_lock<std::mutex> &hold);

	const unsigned char *blob_;
	const payload_member *table_;
	std::vector<Member> members_;
	unsigned workers_ = 1;
	int start_error_ = 0;
	std::thread first_;
	std::vector<std::thread> others_;  // started by first_, under lock_
	std::mutex lock_;
	std::condition_variable changed_;
	// Under lock_:
	u64 next_ = 0;        // the next member to take
	u64 held_ = 0;        // decompressed bytes of the members being unpacked
	int out_ = -1;
	bool stopping_ = false;
	Fault fault_;         // the first fault found
	std::vector<Buffer> spare_;  // buffers of members written, for the next ones
};
