// The texts the installer prints whole: the usage text of a word it does
// not take, the two refusals that say what to do, and --help. Text only:
// the flow (extractor.cpp) prints them where they apply.

#include "extractor.h"

#include <string.h>

// A const array at namespace scope is private to its file in C++ unless an extern declaration is
// seen first, so this one and the texts below need theirs in a header included above. Being an
// array, its sizeof counts the ending null too.
const char kInstallerDefaultDest[] = "/usr/libexec/quillon";

// A printf format, not plain text: the one %s, in the paragraph on -u, takes the directory a new
// installation goes to. Whoever prints it must pass exactly one string, and a literal percent sign
// added here would have to be doubled.
const char kInstallerUsage[] =
	"Installs Quillon on the system.\n\n"
	"With no arguments this installer will unpack itself in a temp\n"
	"directory and then start a graphical installer to walk through the\n"
	"installation.\n\n"
	"If a directory is provided on the command line then a default\n"
	"installation is written to that directory.\n\n"
	"The -u option is for batch upgrades.  The existing Quillon is\n"
	"found on your PATH and then this version is installed over the top\n"
	"of it.  If no existing version of Quillon can be found, then a\n"
	"new installation is written to %s\n\n"
	"Normally symlinks are created in /usr/bin for 'qn' and common SCCS\n"
	"tools.  If the user doesn't have permissions to write in /usr/bin\n"
	"or QN_NOLINKS is set then this step will be skipped.\n\n"
	"If DISPLAY is not set in the environment, then the destination must\n"
	"be set on the command line.\n";

// Takes no argument, unlike the texts before and after it: it holds no conversion, and should stay
// so unless its caller changes too.
const char kInstallerNoUpgrade[] =
	"You requested an automatic upgrade, but you don't seem to have\n"
	"Quillon installed on your machine. Make sure that the directory\n"
	"where you installed Quillon is in your PATH environment variable\n"
	"and that you can run 'qn version'\n\n"
	"If you need help, write to support@quillon.example with the output\n"
	"of this installer, or see https://www.quillon.example/support\n";

// Also a format with one %s, the directory that lode could not be executed in. The advice names
// TMPDIR because the temporary directory is made under it.
const char kInstallerNoExec[] =
	"qn install failed because it was unabled to execute lode in %s.\n"
	"On some systems this might be /tmp does not have execute permissions.\n"
	"In that case try rerunning with TMPDIR set to a new directory.\n";

// A whole line with its newline and no conversion. It tells of a check that was not made, not of
// one that failed.
const char kInstallerCodeUnread[] =
	"quillon-installer: its own file cannot be read, so its code is not checked against its digest.\n";

// argv0 must not be null, since strrchr reads it at once. The result carries a file name, which
// may hold a percent sign, so it is to be printed as data and never as a format.
std::string installer_help_text(const char *argv0)
{
	// Named as the admin ran it: a download keeps its own file name.
	const char *slash = strrchr(argv0, '/');
	// "/tmp/setup.bin" gives "setup.bin"; a name without a slash is taken whole. A file name may
	// hold newlines and terminal control bytes, hence the escaping before it enters the text.
	const std::string prog = octal_escaped(slash ? slash + 1 : argv0);
	// The defaults are spelled out here, not taken from constants, so a change to the worker
	// limit, the link directory or the system's key list must be repeated in this text. With
	// 128+N, an interrupt (signal 2) gives 130.
	return "usage: " + prog + " [DIRECTORY | -u | --upgrade]\n" +
	       "       " + prog + " --list | --info | --check | --version | --help\n" +
	       "       " + prog + " --extract DIRECTORY\n" +
	       "\n"
	       "Installs Quillon. The installer unpacks the archive tool it carries and the\n"
	       "product archive into a private directory qnsetup<pid> under TMPDIR, extracts\n"
	       "the product tree there, and hands the install to the product's own qn:\n"
	       "\n"
	       "  (no argument)   qn installtool: asks for the destination, then installs\n"
	       "  DIRECTORY       qn install -S DIRECTORY: a batch install, with the links\n"
	       "                  for qn in QN_LINKDIR (default /usr/bin) unless QN_NOLINKS\n"
	       "  -u, --upgrade   qn install -u over the installation found on the PATH\n"
	       "  other options   passed to the install tool when DISPLAY is set\n"
	       "\n"
	       "Then the temporary directory is removed. Inspection, with nothing installed,\n"
	       "nothing run and nothing written to TMPDIR:\n"
	       "\n"
	       "  --list          every entry of the product archive: kind, mode, size, name\n"
	       "  --info          product, version, entries, sizes and SHA-256 of the payload\n"
	       "  --check         unpacks the whole payload in memory and verifies every\n"
	       "                  checksum; status 1 names the first fault\n"
	       "  --extract DIR   extracts the product tree into DIR (DIR/quillon)\n"
	       "  --version       the product and its version\n"
	       "  --help          this text\n"
	       "\n"
	       "Environment: TMPDIR (where qnsetup<pid> is made, default /tmp; every\n"
	       "directory on the way must be closed to other users' renames), QN_NOLINKS\n"
	       "(no links), QN_LINKDIR (where qn makes its links), QN_SAVE_INSTALL (keep the\n"
	       "temporary directory), QN_UNPACK_THREADS (the threads that unpack the archive,\n"
	       "1 up; default one per core, at most 8), DISPLAY (other options go to the\n"
	       "install tool), PATH (the installation that -u upgrades), QN_TRUSTED_KEYS\n"
	       "(a file of minisign public keys: only an installer signed by one of them\n"
	       "runs; else /etc/quillon/trusted-keys when it exists).\n"
	       "\n"
	       "Exit status: 0 installed, or the inspection succeeded; 1 the installer could\n"
	       "not go on or is damaged (the message says why); 2 a usage error of an\n"
	       "inspection option; N the install command's own status; 128+N stopped by\n"
	       "signal N.\n";
}
