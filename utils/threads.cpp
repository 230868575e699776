// Threads: how many, and how they start.
//
// usable_cores(): the cores this process may run on (its affinity mask,
//   which a container or taskset narrows), at least 1; 1 when the mask
//   cannot be read.
// thread_count_from(value, max): the count an environment variable's value
//   asks for: digits only, however many, from 1 up; above max it is max.
//   0 for a null, empty or other value, which leaves the choice to the
//   caller's default.
// start_workers(n, body): starts up to n threads, the i-th running body(i),
//   with SIGINT, SIGTERM and SIGHUP held on each of them (they inherit the
//   mask they start under), so that the interrupt guard's handler runs on
//   the calling thread, which knows what the workers are making. The first
//   thread the system refuses (memory, a process limit) ends the starting:
//   the caller gets those started, possibly none, and hands the work to
//   them. The calling thread's mask is as before when it returns.
// start_thread(t, fn, hold_interrupts): one thread, *t, running fn, with
//   the three signals held on it as for the workers, or with the caller's
//   mask when hold_interrupts is false (a thread that starts a child which
//   must inherit the interrupts let in). False with errno (from the
//   system's refusal) when it could not be made; the caller's mask is as
//   before either way.
#include "utils.h"

#include "internal.h"

#include <errno.h>
#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <system_error>

int usable_cores(void)
{
	cpu_set_t set;
	if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
	return std::max(1, CPU_COUNT(&set));
}

int thread_count_from(const char *value, int max)
{
	if (!value || !*value) return 0;
	int n = 0;
	const char *p = value;
	for (; *p >= '0' && *p <= '9'; p++) n = std::min(n * 10 + (*p - '0'), max);
	return !*p && n >= 1 ? n : 0;
}

std::vector<std::thread> start_workers(int n, const std::function<void(int)> &body)
{
	std::vector<std::thread> started;
	qn::HeldInterrupts hold;  // for the workers, which inherit it
	for (int i = 0; i < n; i++) {
		try {
			started.emplace_back(body, i);
		} catch (const std::system_error &) {
			break;
		}
	}
	return started;
}

bool start_thread(std::thread *t, std::function<void()> fn, bool hold_interrupts)
{
	sigset_t old;
	if (hold_interrupts) interrupt_hold(&old);
	bool ok = true;
	try {
		*t = std::thread(std::move(fn));
	} catch (const std::system_error &e) {
		errno = e.code().value();
		ok = false;
	}
	if (hold_interrupts) interrupt_release(&old);
	return ok;
}
