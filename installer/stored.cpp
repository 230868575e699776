// NAME.zz, a blob's stored bytes written out by a thread of its own while
// the flow inflates the blob (see StoredCopy in unpack.h). Nothing here
// prints or exits: a failure is errno, which the flow reports.

#include "unpack.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <new>

#include "extractor.h"

namespace {

// The stored bytes go to disk, and are hashed, in pieces of this size.
constexpr size_t kStorePiece = 256 << 10;

}  // namespace

StoredCopy::StoredCopy(int dirfd, const char *name, const unsigned char *blob, u32 size, bool punch)
	: dirfd_(dirfd), blob_(blob), size_(size), name_(name), punch_(punch)
{
	fd_.reset(openat(dirfd, name, O_WRONLY | O_CREAT | O_TRUNC | O_EXCL | O_CLOEXEC, 0755));
	if (!fd_) {
		create_error_ = errno;
		return;
	}
	if (!start_thread(&thread_, [this] { run(); })) run();
}

StoredCopy::~StoredCopy()
{
	stop();
}

int StoredCopy::finish(unsigned char digest[32], bool *closing)
{
	if (thread_.joinable()) thread_.join();
	*closing = closing_;
	if (error_) return error_;
	memcpy(digest, digest_, sizeof digest_);
	return 0;
}

int StoredCopy::remove()
{
	return unlinkat(dirfd_, name_.c_str(), 0);
}

void StoredCopy::stop()
{
	stopping_ = true;
	if (thread_.joinable()) thread_.join();
}

// In pieces rather than in one write, and each piece written leaves our
// memory: however large the blob, the resident set stays flat (one write
// would fault it in whole).
void StoredCopy::run()
{
	sha256_ctx hash;
	sha256_init(&hash);
	std::unique_ptr<unsigned char[]> piece(own_file_serves() ? new (std::nothrow) unsigned char[kStorePiece] : nullptr);
	for (size_t done = 0; done < size_ && !stopping_;) {
		size_t n = size_ - done < kStorePiece ? size_ - done : kStorePiece;
		const unsigned char *p = blob_ + done;
		if (piece && read_stored(blob_, done, n, piece.get())) p = piece.get();
		sha256_update(&hash, p, n);
		if (write_all(fd_.get(), p, n) != 0) {
			error_ = errno;
			return;
		}
		drop_pages(blob_, done, done + n);
		// A file system that will not punch keeps the copy whole.
		if (punch_ && punch_out(fd_.get(), (off_t)done, (off_t)n) != 0) punch_ = false;
		done += n;
	}
	sha256_final(&hash, digest_);
	if (close(fd_.release()) != 0) {
		error_ = errno;
		closing_ = true;
	}
}
