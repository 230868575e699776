// The interrupt guard: SIGINT, SIGTERM and SIGHUP end the program cleanly,
// after its clean-up, with status 128 + the signal's number; while a child
// runs, the signal is passed on to it first and the program ends once the
// child has.
//
// interrupt_guard(cleanup): installs the handlers (a signal that was ignored
//   when the program started, under nohup say, stays ignored). cleanup may
//   be null; it runs inside the handler, so it must be async-signal-safe
//   (remove_tree_at is), and it must bear being run more than once.
// interrupt_forward_to(pid): while pid (not 0) is registered, a signal is
//   sent on to it and remembered instead of ending us; a signal remembered
//   before the registration is sent at once. 0 ends the registration.
// interrupt_caught(): the number of the signal remembered, 0 when none.
// interrupt_hold(old, also), interrupt_release(old): the three signals (and
//   also, when not 0) held on the calling thread, and the mask before put
//   back (pthread_sigmask: the programs that hold them have helper threads).
// interrupt_exit(): blocks the three signals, runs cleanup and exits with
//   128 + the remembered signal's number (an assertion when there is none).
// interrupt_signals(set, also): set holds the three signals, also when it is
//   not 0, and nothing else.
#include "utils.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace {

// The numbers that this unit's messages carry ("utils/interrupt:NN: ...").
enum Site : unsigned {
	kExitWithoutSignal = 60,   // interrupt_exit with nothing caught
};

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

void (*volatile g_cleanup)(void);
volatile sig_atomic_t g_caught;
volatile sig_atomic_t g_child;   // a pid_t fits: both are int on Linux

void onSignal(int sig)
{
	int saved = errno;
	if (!g_caught) g_caught = sig;
	pid_t child = (pid_t)g_child;
	if (child > 0) {
		kill(child, sig);
		errno = saved;
		return;
	}
	if (void (*c)(void) = g_cleanup) c();
	_exit(128 + sig);
}

}  // namespace

void interrupt_signals(sigset_t *set, int also)
{
	sigemptyset(set);
	for (int s : kSignals) sigaddset(set, s);
	if (also) sigaddset(set, also);
}

void interrupt_guard(void (*cleanup)(void))
{
	g_cleanup = cleanup;
	struct sigaction sa;
	memset(&sa, 0, sizeof sa);
	sa.sa_handler = onSignal;
	sa.sa_flags = SA_RESTART;
	interrupt_signals(&sa.sa_mask);   // one handler at a time: the clean-up runs once per signal
	for (int sig : kSignals) {
		struct sigaction old;
		if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
		sigaction(sig, &sa, nullptr);
	}
}

void interrupt_forward_to(pid_t pid)
{
	g_child = pid;
	int sig = g_caught;
	if (pid > 0 && sig) kill(pid, sig);
}

int interrupt_caught(void) { return g_caught; }

void interrupt_hold(sigset_t *old, int also)
{
	sigset_t set;
	interrupt_signals(&set, also);
	pthread_sigmask(SIG_BLOCK, &set, old);
}

void interrupt_release(const sigset_t *old) { pthread_sigmask(SIG_SETMASK, old, nullptr); }

void interrupt_exit(void)
{
	sigset_t set;
	interrupt_signals(&set);
	sigprocmask(SIG_BLOCK, &set, nullptr);
	int sig = g_caught;
	QN_ASSERT("utils/interrupt", kExitWithoutSignal, sig != 0);
	if (void (*c)(void) = g_cleanup) c();
	exit(128 + sig);
}
