// Where a run of qn-pack writes, and what it removes at every exit: the work
// directory, the installer under its temporary name until it is renamed into
// place, and the progress line on the terminal.

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fileutils.h"
#include "pack.h"
#include "utils.h"

PackRun pack_run;

namespace {

// A name into one of the run's fixed buffers, or a stop when it does not fit.
void remember_or_die(char *buf, const std::string &path)
{
	if (path.size() >= PATH_MAX) die("the name %s is too long", path.c_str());
	memcpy(buf, path.c_str(), path.size() + 1);
}

void forget(char *path) { path[0] = 0; }

std::string last_component(const std::string &path)
{
	std::string copy = path;
	return basenm(copy.data());
}

// Whether path (absolute, without symbolic links) is dir or lies beneath it.
bool is_within(const std::string &path, const std::string &dir)
{
	return path.compare(0, dir.size(), dir) == 0 && (path.size() == dir.size() || dir == "/" || path[dir.size()] == '/');
}

}  // namespace

void pack_cleanup()
{
	if (pack_run.outtmp_path[0]) unlink(pack_run.outtmp_path);
	if (pack_run.sigtmp_path[0]) unlink(pack_run.sigtmp_path);
	if (pack_run.workdir_path[0]) remove_tree_at(AT_FDCWD, pack_run.workdir_path);
}

void pack_cleanup_after_signal()
{
	pack_run.progress.end_in_handler();  // the terminal's "^C" stays, the prompt comes below
	pack_cleanup();
}

void die(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	pack_run.progress.clear();
	fputs("qn-pack: ", stderr);
	vfprintf(stderr, fmt, ap);
	fprintf(stderr, "; %s\n", pack_run.nothing_written);
	va_end(ap);
	pack_cleanup();
	// Not exit: a stop during compression comes while the pool's threads
	// still run, and exit would destroy the objects they use under them.
	fflush(nullptr);
	_exit(1);
}

namespace {

bool no_room(int err) { return err == ENOSPC || err == EDQUOT; }

// What the file system lacks, as the stop says it.
const char *full_text(int err) { return err == EDQUOT ? "over your disk quota" : "full"; }

// TMPDIR named in a stop: the directory the work directory is made in.
std::string tmpdir_named(const PackRun &run)
{
	return "the temporary directory " + run.tmproot +
	       (run.tmpdir_set ? " (TMPDIR)" : " (the default, TMPDIR being unset)");
}

constexpr const char kTmpdirAdvice[] =
    "free some space there, or set TMPDIR to a directory on a file system with more room";

}  // namespace

void cannot_write_or_die(const std::string &name, int err)
{
	if (no_room(err) && !pack_run.workdir.empty() && is_within(name, pack_run.workdir))
		die("%s is %s: cannot write %s (%s); %s", tmpdir_named(pack_run).c_str(), full_text(err), name.c_str(),
		    strerror(err), kTmpdirAdvice);
	if (no_room(err) && !pack_run.output.empty() &&
	    (name == pack_run.output || name == pack_run.outtmp_path || name == pack_run.sigtmp_path ||
	     name == pack_run.output + ".minisig"))
		die("the OUTPUT %s cannot be written: the file system of %s is %s (%s, writing %s); free some space there "
		    "or choose another OUTPUT",
		    pack_run.output.c_str(), directory_of(pack_run.output).c_str(), full_text(err), strerror(err),
		    name.c_str());
	die("cannot write %s: %s", name.c_str(), strerror(err));
}

void stop_if_work_directory_full(const PackRun &run, const std::string &what)
{
	struct statvfs vs;
	if (run.workdir.empty() || statvfs(run.workdir.c_str(), &vs) != 0) return;
	const uint64_t block = vs.f_frsize ? vs.f_frsize : vs.f_bsize;
	const uint64_t avail = (uint64_t)(geteuid() == 0 ? vs.f_bfree : vs.f_bavail) * block;
	const bool no_inode = vs.f_files != 0 && (geteuid() == 0 ? vs.f_ffree : vs.f_favail) == 0;
	if (avail >= kFullBelow && !no_inode) return;
	const std::string left = no_inode ? "no inode free" : std::to_string(avail / 1024) + " KB free";
	die("%s is full (%s): %s; %s", tmpdir_named(run).c_str(), left.c_str(), what.c_str(), kTmpdirAdvice);
}

void write_or_die(FILE *out, const void *buf, size_t n, const std::string &name)
{
	if (n && fwrite(buf, 1, n, out) != n) cannot_write_or_die(name, errno);
}

std::string directory_of(const std::string &path)
{
	std::string copy = path;
	return dirname(copy.data());
}

std::string output_path_or_die(const std::string &output)
{
	// A name ending in "/", "." or ".." is a directory's whether or not it
	// exists yet: never the file to write.
	std::string last = last_component(output);
	if (output.back() == '/' || last == "." || last == "..")
		die("%s names a directory: OUTPUT is the name of the installer file to write", output.c_str());
	std::string dir = directory_of(output);
	char real[PATH_MAX];
	if (!realpath(dir.c_str(), real)) die("cannot write in %s: %s", dir.c_str(), strerror(errno));
	std::string target = std::string(real) + "/" + last_component(output);
	struct stat sb;
	if (lstat(target.c_str(), &sb) == 0 && S_ISDIR(sb.st_mode)) die("%s is a directory: OUTPUT is the name of the installer file to write", output.c_str());
	return target;
}

void check_outside_tree_or_die(const std::string &root, const std::string &target)
{
	if (is_within(target, root))
		die("the output %s lies inside the product tree %s, and the next installer made from the tree would carry "
		    "this one: write it outside the tree",
		    target.c_str(), root.c_str());
	const char *tmp = getenv("TMPDIR");
	std::string parent = tmp && *tmp ? tmp : "/tmp";
	char real[PATH_MAX];
	if (realpath(parent.c_str(), real) && is_within(real, root))
		die("the work directory would go in %s (TMPDIR), inside the product tree %s, and be archived with it: set "
		    "TMPDIR to a directory outside the tree",
		    real, root.c_str());
}

void make_work_directory_or_die(PackRun &run)
{
	const char *tmp = getenv("TMPDIR");
	std::string parent = tmp && *tmp ? tmp : "/tmp", tmpl = parent + "/qn-pack-XXXXXX";
	char real[PATH_MAX];
	if (!realpath(parent.c_str(), real)) die("cannot create a directory like %s: %s", tmpl.c_str(), strerror(errno));
	run.tmproot = real;
	run.tmpdir_set = tmp && *tmp;
	std::string made = std::string(real) + "/qn-pack-XXXXXX";
	if (made.size() >= PATH_MAX) die("the name %s is too long", made.c_str());
	{
		qn::HeldInterrupts hold;  // made and noted for the clean-up at once
		if (!mkdtemp(made.data())) {
			const int err = errno;
			if (no_room(err))
				die("%s is %s: cannot create a directory like %s (%s); %s", tmpdir_named(run).c_str(), full_text(err),
				    tmpl.c_str(), strerror(err), kTmpdirAdvice);
			die("cannot create a directory like %s: %s", tmpl.c_str(), strerror(err));
		}
		remember_or_die(run.workdir_path, made);
	}
	run.workdir = made;
	// The temporary files of the programs it runs go here too, and with it.
	setenv("TMPDIR", made.c_str(), 1);
}

FILE *create_installer_or_die(PackRun &run, const std::string &target)
{
	std::vector<char> o(target.begin(), target.end());
	for (char c : std::string(".partXXXXXX")) o.push_back(c);
	o.push_back(0);
	if (o.size() > PATH_MAX) die("the name %s is too long", target.c_str());
	qn::HeldInterrupts hold;
	run.output = target;
	int fd = mkstemp(o.data());
	if (fd < 0) {
		if (no_room(errno)) cannot_write_or_die(target, errno);
		die("cannot write in %s: %s", directory_of(target).c_str(), strerror(errno));
	}
	remember_or_die(run.outtmp_path, o.data());
	FILE *out = fdopen(fd, "wb");
	if (!out || fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) cannot_write_or_die(run.outtmp_path, errno);
	return out;
}

FILE *create_signature_or_die(PackRun &run)
{
	std::string name = std::string(run.outtmp_path) + ".minisig";
	if (name.size() >= PATH_MAX) die("the name %s is too long", name.c_str());
	qn::HeldInterrupts hold;
	int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
	if (fd < 0) cannot_write_or_die(name, errno);
	remember_or_die(run.sigtmp_path, name);
	FILE *out = fdopen(fd, "wb");
	if (!out) cannot_write_or_die(name, errno);
	return out;
}

// An unsigned installer written over a signed one: OUTPUT.minisig beside
// it is the old installer's signature, which minisign -V would hold
// against the new file, and which tells a reader that it is signed. It
// goes once the new installer has its name (before, a failed rename would
// leave the old installer without it); only a regular file of that name,
// not a link or whatever else an admin put there.
static void remove_earlier_signature_or_die(PackRun &run, const std::string &target)
{
	const std::string sig = target + ".minisig";
	struct stat sb;
	if (lstat(sig.c_str(), &sb) != 0 || !S_ISREG(sb.st_mode)) return;
	if (unlink(sig.c_str()) != 0 && errno != ENOENT)
		die("cannot remove %s, the signature of the installer that %s replaced, which does not sign this one: %s; "
		    "remove it",
		    sig.c_str(), target.c_str(), strerror(errno));
	run.progress.clear();
	fprintf(stderr, "qn-pack: removed %s, the signature of the installer that %s replaced: this one is not signed\n",
	        sig.c_str(), target.c_str());
}

void put_installer_in_place_or_die(PackRun &run, FILE *out, const std::string &target)
{
	mode_t mask = umask(0);
	umask(mask);
	if (fchmod(fileno(out), 0777 & ~mask) != 0 || fclose(out) != 0)
		cannot_write_or_die(run.outtmp_path, errno);
	// The signature first: once the installer has its name, the run has
	// succeeded.
	const bool signed_run = run.sigtmp_path[0] != 0;
	if (signed_run) {
		const std::string sig = target + ".minisig";
		if (rename(run.sigtmp_path, sig.c_str()) != 0) cannot_write_or_die(sig, errno);
		forget(run.sigtmp_path);
	}
	// Once the installer has its name, the run has succeeded, and an
	// interrupt that comes now is dropped at the exit.
	interrupt_hold(nullptr);
	if (rename(run.outtmp_path, target.c_str()) != 0) cannot_write_or_die(target, errno);
	forget(run.outtmp_path);
	if (!signed_run) remove_earlier_signature_or_die(run, target);
}
