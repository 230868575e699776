// The units below the installer's flow that unpack the payload: the inflate
// of a blob into a file (inflate.cpp), the stored copy NAME.zz and its writer thread
// (stored.cpp), the threads it starts and the pool of workers that unpack
// the archive's members (members.cpp). Nothing here prints or exits: faults come back as
// values, which the flow (extractor.cpp) reports with its tags.
#pragma once

#include <libdeflate.h>
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameHeader, for the window a frame asks for
#include <zstd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal.h"
#include "payload.h"
#include "utils.h"

// ------------------------------------------------------------- inflate.cpp

// Whether p starts a gzip member.
bool is_gzip(const unsigned char *p, size_t n);

// What stopped an inflate: why the data does not inflate, or errno of a
// write that failed (neither: the blob is whole in the file).
struct inflate_fault {
	const char *why = nullptr;
	int write_error = 0;
	bool ok() const { return !why && !write_error; }
};

// The decoders of both codecs that one thread keeps from member to member,
// each made when it is first needed: null when there was no memory.
class Decoders {
public:
	Decoders() = default;
	~Decoders();
	Decoders(const Decoders &) = delete;
	Decoders &operator=(const Decoders &) = delete;
	libdeflate_decompressor *deflate();
	ZSTD_DCtx *zstd();
	// For frames decoded a piece at a time: windows of at most
	// 2^kZstdStreamWindowLog bytes.
	ZSTD_DCtx *zstd_stream();

private:
	libdeflate_decompressor *deflate_ = nullptr;
	ZSTD_DCtx *zstd_ = nullptr, *zstd_stream_ = nullptr;
};

// Whether p starts a zstd frame (not a skippable one).
bool is_zstd(const unsigned char *p, size_t n);

// One zstd frame of exactly stored bytes decoded whole into out, to exactly
// size bytes; its window no larger than 2^kZstdWindowLog, like every frame
// qn-pack writes. Null, or why not ("it is larger than the size recorded",
// "unexpected end of data", ...).
const char *unzstd_frame(ZSTD_DCtx *d, const unsigned char *in, size_t stored, unsigned char *out, size_t size);

// One zstd frame decoded a piece at a time: what it holds is its window, at
// most 2^kZstdWindowLog bytes, whatever the frame's size. The frame must be
// exactly stored bytes and decode to exactly size bytes: reading stops one
// byte past the size.
class ZstdFrameStream {
public:
	ZstdFrameStream();
	~ZstdFrameStream();
	ZstdFrameStream(const ZstdFrameStream &) = delete;
	ZstdFrameStream &operator=(const ZstdFrameStream &) = delete;

	void start(const unsigned char *in, u64 stored, u64 size);
	// The next decoded bytes into out (at most room): how many; 0 at the
	// frame's end (done()) or on a fault (fault()).
	size_t read(unsigned char *out, size_t room);
	bool done() const { return done_; }
	const char *fault() const { return fault_; }
	u64 used() const { return in_.pos; }  // stored bytes read so far

private:
	ZSTD_DCtx *d_;
	ZSTD_inBuffer in_ = {nullptr, 0, 0};
	u64 size_ = 0, out_ = 0;
	bool done_ = false;
	const char *fault_ = nullptr;
};

// blob inflated into the file fd: whole by libdeflate, about 2.7 times as
// fast as zlib's stream, when it is one gzip member of the expected size
// and that size is one a buffer may have; else by zlib's stream in fixed
// pieces. With an expected size (the record's: not 0) the blob must be
// exactly one gzip member of that size, whichever inflate runs: the stream
// stops at the first byte more. Without one (0), it reads as zlib's gzip
// reader reads a file: member after member, data without a gzip header
// copied as it is, and bytes after a member that start no other member
// ignored. The bytes written are added to progress (when given). With the
// zstd codec the blob must be one zstd frame of the expected size (not 0),
// decoded whole when a buffer may hold it, else a piece at a time.
inflate_fault inflate_blob(int fd, const unsigned char *blob, u32 size, u64 expected, ProgressLine *progress,
                           payload_codec codec = payload_codec::gzip);

// -------------------------------------------------------------- stored.cpp

// NAME.zz: a blob's bytes as they are stored in the image, written by a
// thread of its own while the blob is inflated, and their SHA-256 taken in
// the same pass. The file is created here, exclusively, so that one left
// from an earlier run is never truncated; it goes again with remove().
class StoredCopy {
public:
	// Creates name in dirfd and starts the writer; create_error() is errno
	// when the file could not be created (nothing is written then). With
	// punch, each piece is punched out again once it is written: nothing
	// reads the copy back (the members are read from the image, and the
	// digest is taken as the bytes go out), so it need not hold the room of
	// more than a piece.
	StoredCopy(int dirfd, const char *name, const unsigned char *blob, u32 size, bool punch = false);
	~StoredCopy();
	StoredCopy(const StoredCopy &) = delete;
	StoredCopy &operator=(const StoredCopy &) = delete;

	int create_error() const { return create_error_; }

	// Waits for the writer: 0 when the bytes are on disk and the file is
	// closed, digest holding their SHA-256; else errno, with *closing
	// telling whether the close (not a write) failed.
	int finish(unsigned char digest[32], bool *closing);

	// unlinkat's result: 0, or -1 with errno.
	int remove();

	// The writer gives up at its next piece; waits for it.
	void stop();

private:
	void run();

	int dirfd_;
	const unsigned char *blob_;
	size_t size_;
	std::string name_;
	qn::Fd fd_;
	int create_error_ = 0;
	std::thread thread_;
	std::atomic<bool> stopping_{false};
	bool punch_ = false;     // the writer's, once it runs
	int error_ = 0;          // written by the thread, read once it is joined
	bool closing_ = false;   // likewise: the close failed
	unsigned char digest_[32] = {};
};

// ------------------------------------------------------------ members.cpp

// The workers of the archive's unpack: QN_UNPACK_THREADS when it is a whole
// number from 1 up (above kMaxThreads, that many), else one per core that
// the process may run on, at most kMaxWorkers.
unsigned unpack_threads();

// The archive's members (gzip members or zstd frames, as the codec says),
// unpacked on worker threads: each worker takes the next member, checks its
// stored bytes against the SHA-256 that the member table records,
// decompresses it whole (libdeflate, or zstd) into a buffer of the
// size the table records, and writes it into the output file at its place,
// after the sizes of the members before it, and gives its buffer to the
// next member it takes. The main thread learns strictly in order which
// members are written (ready), to tell lode, which so only ever reads bytes
// already checked. A zstd frame of data that hardly compresses
// (zstd_frame_streams) is decoded and written a piece at a time instead.
// The members being inflated at once stay within a budget of four times
// the largest (at least kMemberBudget, at most kFrameBudget bytes),
// whatever the archive; the image's pages leave our memory again after
// each member.
class MemberPipeline {
public:
	struct Fault {
		enum Kind { kNone, kDigest, kData, kWrite } kind = kNone;
		int error = 0;  // kWrite: errno
	};

	// Starts the workers; start_error() says whether any could start.
	MemberPipeline(const unsigned char *blob, const payload_member *table, u64 count, unsigned threads,
	               payload_codec codec = payload_codec::gzip);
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
	static Fault inflate_member(const payload_member &row, const unsigned char *in, Decoders *d, Buffer *buf,
	                            payload_codec codec = payload_codec::gzip);

	// One zstd frame that streams (zstd_frame_streams), stored at blob + at,
	// decoded by d (d->zstd_stream(): a window of at most
	// 2^kZstdStreamWindowLog bytes) a piece at a time, its stored bytes read
	// into *in where the image's file serves, and written through *out into
	// fd from offset at_out, to exactly row.size bytes, ending exactly at its
	// stored end. Its stored bytes' SHA-256 is taken as they are decoded and
	// compared with its row's at the end, before the member may be ready (a
	// damaged frame is a kDigest fault, wherever the decoder stopped). The
	// memory it takes is the window and the pieces, whatever the frame's
	// size.
	static Fault stream_member(const payload_member &row, const unsigned char *blob, u64 at, Decoders *d, Buffer *in,
	                           Buffer *out, int fd, u64 at_out);

	// The workers stop at their next step, and are waited for.
	void stop();

private:
	struct Member {
		u64 at = 0, out = 0;  // where its bytes are stored, and where they go
		bool ready = false;
	};

	void work();
	Fault unpack(u64 i, Decoders *d, Buffer *stored, Buffer *buf, std::unique_lock<std::mutex> &hold);
	// What member i holds while it is unpacked: its size, or, for a frame
	// that streams, kStreamCost.
	u64 cost(u64 i) const;
	Fault stream(u64 i, Decoders *d, Buffer *stored, Buffer *buf, std::unique_lock<std::mutex> &hold);

	const unsigned char *blob_;
	payload_codec codec_;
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
	u64 held_ = 0;        // cost() of the members being unpacked
	u64 budget_ = 0;      // what held_ may reach (one member may go over it)
	int out_ = -1;
	bool stopping_ = false;
	Fault fault_;         // the first fault found
	std::vector<Buffer> spare_;  // buffers of members written, for the next ones
};
