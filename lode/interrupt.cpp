// lode's interrupt handling (lode_internal.h): SIGINT, SIGTERM and SIGHUP
// during an extraction remove the entries being made and end lode with
// 128 + the signal's number.
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

#include "lode_internal.h"

namespace {

// The entries being made, for the interrupt handler: SIGINT, SIGTERM and
// SIGHUP remove them and end lode with 128 + the signal's number, so that no
// partial file is left under its final name. This is process state, as
// signal handlers are: lode_interrupts sets it up and takes it back around
// each extraction.
//
// The reading thread's own entry: while its create is under way the handler
// (which runs on this thread: the workers block the signals) only notes the
// signal, since whether the name is ours is known when the call returns (an
// existing file of that name is never removed).
enum : int { kIdle, kCreating, kMade };
volatile sig_atomic_t inflight_state = kIdle;
volatile sig_atomic_t inflight_signal = 0;
int inflight_dir = -1;
const char *inflight_base = nullptr;

// The workers' entries: the handler first says that the process is dying,
// so that no worker starts a create after it looked, then waits for each
// create under way to return and removes what it made.
std::atomic<int> dying{0};
WorkerSlot worker_slots[kMaxWorkers];

constexpr int kInterrupts[] = {SIGINT, SIGTERM, SIGHUP};
struct sigaction saved_actions[3];
bool handlers_installed = false;

void onInterrupt(int sig)
{
	if (inflight_state == kCreating) {
		inflight_signal = sig;
		return;
	}
	dying.store(1);
	for (WorkerSlot &w : worker_slots) {
		while (w.state.load() == kCreating) {
		}
		if (w.state.load() == kMade) unlinkat(w.dir.load(), w.base.load(), 0);
	}
	if (inflight_state == kMade) unlinkat(inflight_dir, inflight_base, 0);
	_exit(128 + sig);
}

}  // namespace

void lode_begin_create(WorkerSlot *w)
{
	if (w) {
		w->state.store(kCreating);
		if (dying.load()) {
			// The handler is removing what is made and ending the process.
			w->state.store(kIdle);
			for (;;) pause();
		}
		return;
	}
	inflight_state = kCreating;
	std::atomic_signal_fence(std::memory_order_seq_cst);
}

void lode_end_create(WorkerSlot *w, bool made, int dir, const char *base)
{
	if (w) {
		if (made) {
			w->dir.store(dir);
			w->base.store(base);
		}
		w->state.store(made ? kMade : kIdle);
		return;
	}
	if (made) {
		inflight_dir = dir;
		inflight_base = base;
	}
	std::atomic_signal_fence(std::memory_order_seq_cst);
	inflight_state = made ? kMade : kIdle;
	std::atomic_signal_fence(std::memory_order_seq_cst);
	if (inflight_signal) onInterrupt(inflight_signal);
}

void lode_entry_done(WorkerSlot *w)
{
	if (w) {
		w->state.store(kIdle);
		return;
	}
	inflight_state = kIdle;
	std::atomic_signal_fence(std::memory_order_seq_cst);
}

WorkerSlot *lode_worker_slot(int index) { return &worker_slots[index]; }


void lode_interrupts(bool on)
{
	if (on == handlers_installed) return;
	for (size_t i = 0; i < 3; i++) {
		if (on) {
			sigaction(kInterrupts[i], nullptr, &saved_actions[i]);
			// A signal ignored when lode started stays ignored (a job
			// started in the background, nohup).
			if (saved_actions[i].sa_handler == SIG_IGN) continue;
			struct sigaction sa;
			memset(&sa, 0, sizeof sa);
			sa.sa_handler = onInterrupt;
			sigfillset(&sa.sa_mask);
			sa.sa_flags = SA_RESTART;
			sigaction(kInterrupts[i], &sa, nullptr);
		} else {
			sigaction(kInterrupts[i], &saved_actions[i], nullptr);
		}
	}
	handlers_installed = on;
	lode_entry_done();
	inflight_signal = 0;
	dying.store(0);
	for (WorkerSlot &w : worker_slots) w.state.store(kIdle);
}
