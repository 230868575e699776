// How the install's run ends, each way removing what it made: a fatal
// stop (die), the exit hook, an interrupt, an output closed under us. The
// threads of an unpack and lode are ended first, so that nothing still
// writes in the directory that the clean-up removes.

#include "run.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fileutils.h"
#include "utils.h"

namespace flow {

// The run of this process. It is the flow's one global, because the exit
// hook and the interrupt guard's clean-up, which take no argument, must
// reach it; everything else is handed the run.
RunState the_run;

namespace {

// The unpack's threads end and are waited for.
void stop_background(RunState &run)
{
	if (run.members) run.members->stop();
	if (run.stored) run.stored->stop();
}

}  // namespace

// The unpack's threads end, and lode with them: a fatal stop or an
// interrupt must not leave them writing in the directory that the clean-up
// removes. A fatal stop kills lode, which may be in the middle of an entry
// and must not report its input cut short: its side channel is not ended
// (that would tell it that lodeball is complete as it stands, holes of
// members not yet written included), so that a lode whose thread has not
// yet heard its id (watch_lode kills it then) cannot see the end first.
// After an interrupt, which reached lode too, lode ends in its own way (it
// removes the entry it was making), waiting for no more counts.
void end_lode(bool kill_it)
{
	RunState &run = the_run;
	stop_background(run);
	if (kill_it) {
		std::lock_guard<std::mutex> hold(run.lode_lock);
		run.lode_killed = true;
		if (run.lode_pid > 0) kill(run.lode_pid, SIGKILL);
	}
	if (run.lode.joinable()) run.lode.join();
}

[[noreturn]] void die()
{
	end_lode();
	exit(1);
}

namespace {

// The clean-up line, once, however many of the removals below start; on a
// line of its own (async-signal-safe: it runs in the handler too).
void announce_cleaning(RunState &run)
{
	if (run.announced) return;
	run.announced = 1;
	progress_end_in_handler();
	(void)!write(2, run.cleaning, strlen(run.cleaning));
}

}  // namespace

// Removes the temporary tree, by its name in the checked temporary root:
// at once when nothing is in the way, else up to ten attempts with growing
// pauses, each failure named. Runs once, and never with QN_SAVE_INSTALL.
// The directory stays armed until it is gone: an interrupt in the middle of
// the removal leaves the rest to the signal's clean-up, which removes what
// is left before the run ends.
void remove_tmpdir(RunState &run)
{
	if (!run.armed) return;
	if (run.keep) {
		run.armed = 0;
		// The archive is data: kept, it loses the execute bits it was
		// unpacked with, and the admin is told where the tree stays.
		qn::Fd ball(openat(run.tmpfd.get(), "lodeball", O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
		struct stat sb;
		if (ball && fstat(ball.get(), &sb) == 0 && S_ISREG(sb.st_mode)) (void)fchmod(ball.get(), sb.st_mode & 0666);
		progress_end();
		fprintf(stderr, "%s: QN_SAVE_INSTALL is set: the unpacked tree stays in %s; remove it when you are done.\n",
		        run.av[0], octal_escaped(run.tmpdir).c_str());
		return;
	}
	announce_cleaning(run);
	for (unsigned n = 1; remove_tree_at(run.rootfd.get(), run.tmpname.c_str()) != 0; n++) {
		// An interrupt ends the retries: the run then exits with 128 + its
		// number instead of waiting out the pauses.
		if (n == 10 || interrupt_caught()) break;
		fprintf(stderr, "Cannot remove %s yet: %s; trying again in %u s.\n", run.tmpdir.c_str(), strerror(errno), n);
		sleep(n);
	}
	run.armed = 0;
}

namespace {

// Every exit after tmpdir was made ours removes it, fatal stops included.
// remove_tree_at never exits, so this hook cannot exit during exit.
void at_exit()
{
	end_lode();  // an exit from inside the library while lode runs
	remove_tmpdir(the_run);
}

// The interrupt guard's clean-up, inside a signal handler: one attempt,
// with async-signal-safe calls only. It may interrupt remove_tmpdir's own
// removal, and finishes it; the process ends right after it.
void clean_up_after_signal()
{
	RunState *run = &the_run;
	// The progress line ends first: the terminal's "^C" stays at its end,
	// and what comes next (the clean-up line, the shell's prompt) starts
	// on a fresh line.
	progress_end_in_handler();
	if (!run->armed) return;
	if (!run->keep) {
		announce_cleaning(*run);
		remove_tree_at(run->rootfd.get(), run->tmpname.c_str());
	}
	run->armed = 0;
}

// An output closed under us (installer | head) ends the run cleanly too.
void on_broken_pipe(int)
{
	clean_up_after_signal();
	_exit(128 + SIGPIPE);
}

}  // namespace

void guard_interrupts()
{
	interrupt_guard(clean_up_after_signal);
	struct sigaction sa, old;
	memset(&sa, 0, sizeof sa);
	sa.sa_handler = on_broken_pipe;
	// A SIGPIPE ignored by whoever started us stays ignored.
	if (sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler != SIG_IGN) sigaction(SIGPIPE, &sa, nullptr);
	atexit(at_exit);
}

void stop_if_caught()
{
	if (!interrupt_caught()) return;
	end_lode(false);
	interrupt_exit();
}


}  // namespace flow
