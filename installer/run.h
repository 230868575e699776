// The run of the installer's install (extractor.cpp) and its stops
// (cleanup.cpp): the one object that holds what the run was asked to do and
// what it made, and the ways it ends, each of which removes what it made.
// These two units are the install's flow: they alone report and exit.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <mutex>
#include <string>
#include <thread>

#include "internal.h"
#include "unpack.h"

namespace flow {

// One run of the installer: what it was asked to do, what it made, and the
// threads of an unpack under way, which every stop of the run ends and
// waits for before the process exits: none may still write while the exit
// hook removes the directory.
struct RunState {
	int ac = 0;
	char **av = nullptr;
	unsigned pid = 0;
	std::string origdir;            // where the user started us
	std::string existing;           // the installation on the PATH, or ""
	std::string dest;               // batch modes: the destination, else ""
	bool upgrade = false, links = false;
	std::string tmproot;            // the checked temporary root, real name
	std::string tmpname;            // qnsetup<pid>, in tmproot
	std::string tmpdir;             // tmproot/tmpname
	qn::Fd rootfd, tmpfd;           // descriptors of the two, as checked
	bool keep = false;              // QN_SAVE_INSTALL: the directory stays
	unpack_frees frees;             // what the unpack gives back as it goes (holes punched)
	char cleaning[96] = "";         // the clean-up line, made before any signal may need it
	volatile sig_atomic_t armed = 0;  // tmpdir is ours to remove when we stop
	volatile sig_atomic_t announced = 0;  // the clean-up line is out
	int feed = -1;                  // the side channel we tell lode lodeball's complete size on, or -1
	bool feeding = false;           // lode still reads it
	std::thread lode;               // runs lode while we feed it
	std::mutex lode_lock;           // over lode_pid and lode_killed
	pid_t lode_pid = 0;             // lode while it runs, until it is reaped
	bool lode_killed = false;       // a lode that starts from now on is killed at once
	StoredCopy *stored = nullptr;   // NAME.zz being written, while it is
	MemberPipeline *members = nullptr;  // the member pool, while it runs
};
// The run of this process. It is the flow's one global, because the exit
// hook and the interrupt guard's clean-up, which take no argument, must
// reach it; everything else is handed the run.
extern RunState the_run;

// ------------------------------------------------------------ cleanup.cpp

// The unpack's threads end, and lode with them (killed, unless kill_it is
// false after an interrupt that reached it too, which it ends by itself).
void end_lode(bool kill_it = true);
// lode and the threads ended, then exit status 1: the exit hook removes
// what the run made.
[[noreturn]] void die();
// From here on an interrupt, or an output closed under us, ends the run
// with 128 + the signal's number, removing the temporary directory once it
// is armed; and so does every exit (the exit hook is set).
void guard_interrupts();
// Removes the temporary directory once, unless QN_SAVE_INSTALL keeps it.
void remove_tmpdir(RunState &run);
// After an interrupt that reached the command we ran: clean up and exit
// with 128 + the signal's number.
void stop_if_caught();

}  // namespace flow
