// lode's archive input and its whole-run I/O (lode_internal.h, lode.h):
// every byte of the archive comes in through the run's ArchiveInput, and
// the fixed-width number fields are scanned here.
#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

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
		ssize_t r = ::read(0, buf + have, kBuffer - have);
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
				int r = readn(0, out + got, size - got);
				moved(r);
				return got + r;
			}
			ssize_t r = ::read(0, buffer(), kBuffer);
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

int lode_read(char *buf, int size)
{
	errno = 0;  // a short read at the end of input reports no system error
	return lode_run.input.read(buf, size);
}

void lode_unread(void) { lode_run.input.unread(); }

bool lode_read_field(int width, int base, unsigned *v, int *err)
{
	char f[11];
	if (lode_read(f, width) != width) {
		*err = errno;
		return false;
	}
	f[width] = 0;
	*v = 0;
	// A value that does not fit becomes one that no field can mean: no
	// Adler-32 reaches 0xffffffff (each half stays below 65521).
	if (lode_scan_u(f, width, base, v) < 0) *v = 0xffffffffu;
	return true;
}

void lode_short_read(LodeSite site, const char *what)
{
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

// Most fields are nothing but digits, and those need no scan.
int lode_scan_u(const char *f, int width, int base, unsigned *v)
{
	u64 n = 0;
	int i = 0;
	while (i < width && f[i] >= '0' && f[i] < '0' + base) n = n * base + (f[i++] - '0');
	if (i == width) {
		if (n > 0xffffffffu) return -1;
		*v = (unsigned)n;
		return 1;
	}
	// The scan takes blanks and a sign before the digits; a number that
	// does not fit 32 bits, a negative one included, is no number (sscanf
	// would wrap it silently).
	i = 0;
	while (i < width && isspace((unsigned char)f[i])) i++;
	bool minus = i < width && f[i] == '-';
	if (i < width && (f[i] == '+' || f[i] == '-')) i++;
	for (n = 0; i < width && f[i] >= '0' && f[i] < '0' + base; i++)
		if ((n = n * base + (f[i] - '0')) > 0xffffffffu) return -1;
	if (minus && n != 0) return -1;
	char fmt[8];
	snprintf(fmt, sizeof fmt, "%%%d%c", width, base == 8 ? 'o' : 'u');
	return sscanf(f, fmt, v);
}

int lode_scan_d(const char *f, int width, int *v)
{
	int n = 0, i = 0;
	while (i < width && f[i] >= '0' && f[i] <= '9') n = n * 10 + (f[i++] - '0');
	if (i == width) {
		*v = n;
		return 1;
	}
	char fmt[8];
	snprintf(fmt, sizeof fmt, "%%%dd", width);
	return sscanf(f, fmt, v);
}

void send_eof(int error)
{
	char b[16];
	int n = snprintf(b, sizeof b, "%4d", error <= 0 ? error : -error);
	write_all(1, b, (size_t)n);
}
