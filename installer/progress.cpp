// The one self-updating line that the install shows on a terminal while it
// unpacks (see Progress in unpack.h). It is the only output of the units
// below the flow, and only on a terminal: scripted output stays as it is.

#include "unpack.h"

#include <stdio.h>
#include <time.h>
#include <unistd.h>

namespace {

double now()
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

}  // namespace

Progress::Progress(u64 total) : on_(total > 0 && isatty(2)), total_(total), start_(now()) {}

void Progress::add(u64 n)
{
	done_ += n;
	if (!on_) return;
	double t = now();
	if (t - shown_ < 0.1 && done_ < total_) return;  // ten lines a second at most
	shown_ = t;
	draw(t);
}

void Progress::finish()
{
	if (!on_) return;
	draw(now());
	fputs("\n", stderr);
	on_ = false;
}

void Progress::draw(double t)
{
	u64 done = done_ < total_ ? done_ : total_;
	double secs = t - start_ > 1e-3 ? t - start_ : 1e-3;
	fprintf(stderr, "\rUnpacking %3u%%  %.1f of %.1f MB  %.1f MB/s ", (unsigned)(done * 100 / total_), (double)done / 1e6,
	        (double)total_ / 1e6, (double)done / 1e6 / secs);
}
