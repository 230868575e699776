// lode's archive input and its whole-run I/O (lode_internal.h, lode.h):
// every byte of the archive comes in through the run's ArchiveInput, and
// the fixed-width number fields are scanned here.
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "format.h"
#include "internal.h"
#include "lode.h"
#include "lode_internal.h"

char *ArchiveInput::buffer()
{
	if (!buf_) buf_.reset(new char[kBuffer]);
	return buf_.get();
}

int ArchiveInput::peek(const char **p, int size)
{
	char *buf = buffer();
	int have = len_ - pos_;
	if (have < size) {
		// What is left moves to the front and one read fills the rest, so
		// that a piece is not split where the buffer happens to end.
		if (have > 0) memmove(buf, buf + pos_, have);
		pos_ = 0;
		len_ = have;
		ssize_t r = fill(buf + have, kBuffer - have);
		if (r > 0) {
			len_ += (int)r;
			moved(r);
		}
		if (len_ == 0) return 0;
	}
	int k = len_ - pos_ < size ? len_ - pos_ : size;
	*p = buf + pos_;
	pos_ += k;
	return k;
}

int ArchiveInput::read(char *out, int size)
{
	int got = 0;
	while (got < size) {
		if (pos_ == len_) {
			// A large request bypasses the buffer.
			if (size - got >= kBuffer) {
				ssize_t r;
				while (got < size && (r = fill(out + got, size - got)) > 0) {
					moved(r);
					got += (int)r;
				}
				return got;
			}
			ssize_t r = fill(buffer(), kBuffer);
			if (r <= 0) break;
			pos_ = 0;
			len_ = (int)r;
			moved(r);
		}
		int k = len_ - pos_ < size - got ? len_ - pos_ : size - got;
		memcpy(out + got, buf_.get() + pos_, k);
		pos_ += k;
		got += k;
	}
	return got;
}

void ArchiveInput::unread()
{
	if (pos_ < len_) {
		qn::SaveErrno keep;
		lseek(0, -(off_t)(len_ - pos_), SEEK_CUR);  // fails harmlessly on a pipe
	}
	pos_ = len_ = 0;
	end_ = -1;
}


off_t ArchiveInput::position()
{
	if (end_ < 0) end_ = lseek(0, 0, SEEK_CUR);
	return end_ - (off_t)(len_ - pos_);
}

void ArchiveInput::skip(u32 n)
{
	u32 have = (u32)(len_ - pos_);
	if (n <= have) {
		pos_ += (int)n;
		return;
	}
	off_t to = position() + (off_t)n;
	end_ = lseek(0, to, SEEK_SET);
	pos_ = len_ = 0;
}

// A scratch input is punched out in steps of this many bytes, each at a
// multiple of it: one call per MiB read costs nothing beside the reads,
// and what the run keeps beyond what it needs stays under a step.
constexpr off_t kScratchStep = 1 << 20;

void ArchiveInput::release()
{
	off_t to = position();
	if (keep_from_ >= 0 && keep_from_ < to) to = keep_from_;
	to -= to % kScratchStep;
	if (to <= freed_) return;
	qn::SaveErrno keep;
	// A file system that cannot punch holes keeps the file whole: the run
	// is the same, only its room is not given back.
	if (punch_out(0, freed_, to - freed_) != 0) {
		scratch_ = false;
		return;
	}
	freed_ = to;
}

int ArchiveInput::scratchFrom(const char *env)
{
	if (!env || !*env) return 0;
	struct stat in;
	int fl = fcntl(0, F_GETFL);
	if (fl < 0 || (fl & O_ACCMODE) == O_RDONLY || fstat(0, &in) != 0 || !S_ISREG(in.st_mode)) {
		fputs("lode: LODE_INPUT_SCRATCH is for a standard input that is a regular file open for writing\n", stderr);
		return 1;
	}
	if (end_ < 0) end_ = lseek(0, 0, SEEK_CUR);
	if (end_ < 0) {
		my_perror("../lode", kSiteHeaderRead, "lseek");
		return 1;
	}
	// Only what follows the offset lode starts at is its to punch.
	freed_ = end_ - end_ % kScratchStep + (end_ % kScratchStep ? kScratchStep : 0);
	keep_from_ = -1;
	scratch_ = true;
	return 0;
}

ssize_t ArchiveInput::fill(char *to, size_t n)
{
	// Everything before the bytes now read, or the first entry a worker
	// still reads, has been used for good.
	if (scratch_) release();
	while (grows_fd_ >= 0 && complete_ <= end_)
		if (!nextCount()) break;
	if (grows_fd_ >= 0 || broken_) {
		// What the side channel announced before it failed is still good.
		if (complete_ <= end_) {
			errno = EPROTO;
			return -1;
		}
		if ((off_t)n > complete_ - end_) n = (size_t)(complete_ - end_);
	}
	return ::read(0, to, n);
}

int ArchiveInput::growFrom(const char *env)
{
	if (!env || !*env) return 0;
	int fd = 0;
	const char *p = env;
	for (; *p >= '0' && *p <= '9' && fd <= 1 << 20; p++) fd = fd * 10 + (*p - '0');
	struct stat in, side;
	if (*p || fd > 1 << 20) {
		fprintf(stderr, "lode: LODE_INPUT_GROWS=%s is no descriptor number\n", env);
		return 1;
	}
	if (fstat(0, &in) != 0 || !S_ISREG(in.st_mode)) {
		fputs("lode: LODE_INPUT_GROWS is for a standard input that is a regular file\n", stderr);
		return 1;
	}
	int fl = fcntl(fd, F_GETFL);
	if (fl < 0 || fstat(fd, &side) != 0 || !(S_ISFIFO(side.st_mode) || S_ISSOCK(side.st_mode)) ||
	    (fl & O_ACCMODE) == O_WRONLY) {
		fprintf(stderr, "lode: LODE_INPUT_GROWS=%s: descriptor %d is not the read end of a pipe\n", env, fd);
		return 1;
	}
	end_ = lseek(0, 0, SEEK_CUR);
	if (end_ < 0) {
		my_perror("../lode", kSiteHeaderRead, "lseek");
		return 1;
	}
	grows_fd_ = fd;
	complete_ = 0;
	broken_ = false;
	return 0;
}

bool ArchiveInput::broke(const char *fmt, ...)
{
	char why[160];
	va_list ap;
	va_start(ap, fmt);
	vsnprintf(why, sizeof why, fmt, ap);
	va_end(ap);
	fault_ = std::string("lode: LODE_INPUT_GROWS: ") + why + "\n";
	broken_ = true;
	grows_fd_ = -1;
	return false;
}

void ArchiveInput::reportFault()
{
	if (fault_.empty()) return;
	fputs(fault_.c_str(), stderr);
	fault_.clear();
}

bool ArchiveInput::nextCount()
{
	unsigned char b[8];
	ssize_t r = read_all(grows_fd_, b, sizeof b);
	if (r < 0) {
		return broke("read: %s", strerror(errno));
	}
	size_t got = (size_t)r;
	if (got == 0) {
		// The end of the channel: the file is complete as it stands.
		grows_fd_ = -1;
		return false;
	}
	if (got < sizeof b) {
		return broke("a count of %zu bytes, not 8", got);
	}
	u64 n = load_le64(b);
	if (n > (u64)INT64_MAX) {
		return broke("%llu is no count of bytes", (unsigned long long)n);
	}
	if ((off_t)n < complete_) {
		return broke("the count %llu comes after %llu: counts only grow", (unsigned long long)n,
		             (unsigned long long)complete_);
	}
	complete_ = (off_t)n;
	return true;
}

off_t ArchiveInput::completeTo(off_t end)
{
	while (grows_fd_ >= 0 && complete_ < end)
		if (!nextCount()) break;
	if (grows_fd_ >= 0 || broken_) return complete_;
	struct stat sb;
	return fstat(0, &sb) == 0 ? sb.st_size : -1;
}

int lode_read(char *buf, int size)
{
	errno = 0;  // a short read at the end of input reports no system error
	return lode_run.input.read(buf, size);
}

void lode_unread(void) { lode_run.input.unread(); }

bool lode_read_sum(unsigned *v, int *err)
{
	InputSource in;
	uint32_t sum;
	if (!lodefmt::read_sum(in, &sum)) return *err = errno, false;
	*v = sum;
	return true;
}

bool lode_read_mode(unsigned *v, int *err)
{
	InputSource in;
	if (!lodefmt::read_mode(in, v)) return *err = errno, false;
	return true;
}

void lode_short_read(LodeSite site, const char *what)
{
	lode_run.input.reportFault();
	// lode_read clears errno, so a read that met the end of the input
	// leaves none: the system's text for that would be "Success".
	if (errno == 0)
		fprintf(stderr, "../lode:%d: %s: unexpected end of archive\n", (int)site, what);
	else
		my_perror("../lode", site, what);
}

int readn(int from, char *buf, int size)
{
	int got = 0;
	while (got < size) {
		ssize_t r = read(from, buf + got, size - got);
		if (r <= 0) break;
		got += (int)r;
	}
	return got;
}

int writen(int to, char *buf, int size)
{
	if (size <= 0) return 0;
	return write_all(to, buf, (size_t)size) == 0 ? size : 0;
}

void send_eof(int error)
{
	char b[16];
	write_all(1, b, lodefmt::put_marker(b, error));
}
