// The progress line: one self-updating line on a terminal, in MB (10^6
// bytes), the unit the installer has always shown its users.
//
// What it shows: "\r" + the prefix and the step's name + " NNN%  D.D of T.T MB  R.R MB/s "
// for a step with a total, the step's name alone for one without; with
// erase, each drawing ends by erasing the rest of the terminal's line, so
// that a shorter line leaves nothing of a longer one. At most ten drawings
// a second, and always the one that reaches the total. Nothing at all when
// the descriptor is not a terminal, so that scripts and logs see only the
// messages.
#include "utils.h"

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

namespace {

double now()
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

}  // namespace

ProgressLine::ProgressLine(const char *prefix, bool erase, int fd)
    : prefix_(prefix), on_(isatty(fd) == 1), erase_(erase), fd_(fd)
{
}

void ProgressLine::start(const char *step, u64 total)
{
	step_ = step;
	total_ = total;
	done_ = 0;
	begin_ = shown_at_ = now();
	draw(begin_);
}

void ProgressLine::advance(u64 done)
{
	done_ = std::min(done, total_);
	if (!on_) return;
	double t = now();
	if (t - shown_at_ < 0.1 && done_ < total_) return;
	shown_at_ = t;
	draw(t);
}

void ProgressLine::add(u64 n) { advance(done_ + n); }

void ProgressLine::finish()
{
	if (!on_) return;
	draw(now());
	put("\n", 1);
	shown_ = false;
}

void ProgressLine::clear()
{
	if (on_ && shown_) put("\r\033[K", 4);
	shown_ = false;
}

void ProgressLine::clear_in_handler() const
{
	if (on_ && shown_) (void)!write(fd_, "\r\033[K", 4);
}

void ProgressLine::draw(double t)
{
	if (!on_) return;
	char line[512];
	int n;
	if (total_ == 0) {
		n = snprintf(line, sizeof line, "\r%s%s", prefix_, step_);
	} else {
		double secs = std::max(t - begin_, 1e-3), mb = 1e6;
		n = snprintf(line, sizeof line, "\r%s%s %3u%%  %.1f of %.1f MB  %.1f MB/s ", prefix_, step_,
		             (unsigned)(done_ * 100 / total_), (double)done_ / mb, (double)total_ / mb,
		             (double)done_ / mb / secs);
	}
	if (n < 0) return;
	// A step's name long enough to fill the buffer is shown cut: the line
	// is a display, and the messages say the rest.
	size_t len = std::min((size_t)n, sizeof line - 1);
	if (erase_ && len + 3 < sizeof line) {
		memcpy(line + len, "\033[K", 3);
		len += 3;
	}
	shown_ = true;
	put(line, len);
}

void ProgressLine::put(const char *s, size_t n) const
{
	// Through stdio when the line is on standard error, so that it keeps
	// its place among the messages written there.
	if (fd_ == 2) {
		fwrite(s, 1, n, stderr);
		fflush(stderr);
	} else {
		(void)write_all(fd_, s, n);
	}
}
