// The progress line: one self-updating line on a terminal, in binary units
// (MiB, 2^20 bytes), that fits the terminal's width.
//
// What it shows: "\r" + the prefix and the step's name + " NNN%  D.D of T.T MiB  R.R MiB/s"
// for a step with a total, the prefix and the step's name alone for one
// without. The width is read (TIOCGWINSZ) at every drawing, so a resized
// terminal (SIGWINCH) is followed by the next one; a drawing takes at most
// the width less three columns: one, so that the cursor never reaches the
// last column and the terminal never wraps, and two for the "^C" that the
// terminal echoes after it on an interrupt. Where the whole line does not
// fit, the rate goes first, then the "of" and the total, then the end of
// the step's name (then the bytes done too, the percentage staying), and at
// last the end of what is left.
//
// With erase, each drawing ends by erasing the rest of the terminal's line;
// without, a drawing shorter than the one before is padded with blanks over
// it. At most ten drawings a second, and always the one that reaches the
// total. Nothing at all when the descriptor is not a terminal, so that
// scripts and logs see only the messages.
//
// The line being shown is known to the process (there is one at a time), so
// that a message, or an interrupt's handler, can end it first: a message
// never starts behind the line.
#include "utils.h"

#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>

namespace {

// The line on the screen now, or null.
std::atomic<ProgressLine *> g_shown{nullptr};

double now()
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

constexpr double kMiB = 1024.0 * 1024.0;
constexpr unsigned kDefaultColumns = 80;  // a terminal that does not say

}  // namespace

ProgressLine::ProgressLine(const char *prefix, bool erase, int fd)
    : prefix_(prefix), on_(isatty(fd) == 1), erase_(erase), fd_(fd)
{
}

ProgressLine::~ProgressLine() { forget(); }

void ProgressLine::forget()
{
	shown_ = false;
	last_ = 0;
	ProgressLine *self = this;
	g_shown.compare_exchange_strong(self, nullptr);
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
	forget();
}

void ProgressLine::clear()
{
	if (on_ && shown_) {
		if (erase_) {
			put("\r\033[K", 4);
		} else {
			std::string blank = "\r" + std::string(last_, ' ') + "\r";
			put(blank.data(), blank.size());
		}
	}
	forget();
}

void ProgressLine::end()
{
	if (on_ && shown_) put("\n", 1);
	forget();
}

void ProgressLine::end_in_handler()
{
	// Once, however many handlers and clean-ups ask (an atomic exchange,
	// lock-free, is safe in a handler).
	if (on_ && shown_.exchange(false)) (void)!write(fd_, "\n", 1);
}

unsigned ProgressLine::columns() const
{
	struct winsize ws;
	if (ioctl(fd_, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
	return kDefaultColumns;
}

std::string ProgressLine::text(double t, size_t room) const
{
	std::string head = prefix_, step = step_;
	if (total_ == 0) return (head + step).substr(0, room);
	char pct[16], part[64], of[64], rate[64];
	double secs = std::max(t - begin_, 1e-3);
	snprintf(pct, sizeof pct, " %3u%%", (unsigned)(done_ * 100 / total_));
	snprintf(part, sizeof part, "  %.1f", (double)done_ / kMiB);
	snprintf(of, sizeof of, " of %.1f", (double)total_ / kMiB);
	snprintf(rate, sizeof rate, "  %.1f MiB/s", (double)done_ / kMiB / secs);
	// The forms from the whole line down, each with less of the figures;
	// then the step's name is cut, and at last what is left.
	const std::string tails[] = {
		std::string(pct) + part + of + " MiB" + rate,
		std::string(pct) + part + of + " MiB",
		std::string(pct) + part + " MiB",
	};
	for (const std::string &tail : tails)
		if (head.size() + step.size() + tail.size() <= room) return head + step + tail;
	for (const std::string &tail : {tails[2], std::string(pct)}) {
		if (head.size() + tail.size() >= room) continue;
		std::string cut = step.substr(0, room - head.size() - tail.size());
		while (!cut.empty() && cut.back() == ' ') cut.pop_back();
		return head + cut + tail;
	}
	return (head + step).substr(0, room);
}

void ProgressLine::draw(double t)
{
	if (!on_) return;
	unsigned cols = columns();
	size_t room = cols > 3 ? cols - 3 : 1;
	std::string line = "\r" + text(t, room);
	size_t len = line.size() - 1;
	if (erase_) {
		line += "\033[K";
	} else if (len < last_) {
		line.append(std::min(last_, room) - len, ' ');
	}
	last_ = std::max(len, std::min(last_, room));
	shown_ = true;
	g_shown.store(this);
	put(line.data(), line.size());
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

void progress_end()
{
	if (ProgressLine *line = g_shown.load()) line->end();
}

void progress_end_in_handler()
{
	if (ProgressLine *line = g_shown.load()) line->end_in_handler();
}
