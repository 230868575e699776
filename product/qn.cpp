// qn: the stand-in product command of the sample product Quillon. It lives
// at the top of the product tree and answers what the installer asks of it:
//
//   qn bin                      the directory that holds this qn, if it is an
//                               installation
//   qn pwd DIR                  DIR's absolute, clean name, if it is one
//   qn install [-S] [-u] DIR    copy the tree this qn runs from into DIR
//   qn uninstall DIR            remove what was installed in DIR
//   qn verify DIR               name what is missing or changed in DIR
//   qn version                  the version report
//   qn installtool [ARGS]       text-mode install tool (questions on stdin)
//   qn help -s lode             lode's usage summary
//   qn -h | --help | --version  the help; the version report
//
// Options are read by getopt_long, each command's after its name (not
// installtool's, which hands its words on): "--" ends them, and -h/--help
// (anywhere, and "qn --help") prints the help on standard output. A usage
// error names the offending word on a line of its own, then prints the
// usage line, and exits with status 2; every other failure prints a
// message and exits with status 1.
//
// This unit is the dispatch and the commands: they alone print and choose
// the status. The work is in the units below them (qn_internal.h):
// detect.cpp (what is an installation), install.cpp, upgrade.cpp, links.cpp,
// verify.cpp and uninstall.cpp, which return a result or a Fault; the
// install tool is installtool.cpp.
#include "qn.h"
#include "qn_internal.h"
#include "minisign.h"

#include "usage.h"  // lode's usage text, what "qn help -s lode" prints
#include "utils.h"

#include <getopt.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

namespace qncmd {
namespace {

constexpr const char kVersion[] = "Quillon 1.0 (stand-in)";
constexpr const char kUsage[] =
    "usage: qn bin | pwd DIR | install [-S] [-u] DIR | uninstall DIR | verify DIR | version | installtool [ARGS] |"
    " help -s lode | --help | --version\n";

constexpr const char kHelp[] =
    "\n"
    "The product command of Quillon, at the top of each installation.\n"
    "\n"
    "  bin                      the directory that holds this qn, if it is an\n"
    "                           installation\n"
    "  pwd DIR                  DIR's absolute, clean name, if it is one\n"
    "  install [-S] [-u] DIR    install the tree this qn runs from into DIR;\n"
    "                           -u replaces the installation there, -S makes\n"
    "                           the link qn in QN_LINKDIR (default /usr/bin)\n"
    "  uninstall DIR            remove what was installed in DIR\n"
    "  verify DIR               name what is missing or changed in DIR\n"
    "  version                  the version report (so does qn --version)\n"
    "  installtool [ARGS]       the text-mode install tool\n"
    "  help -s lode             lode's usage, on standard error\n"
    "\n"
    "Options follow the command's name; \"--\" ends them, so that a DIR may\n"
    "begin with \"-\". -h or --help prints this text. See qn(1).\n"
    "Exit status: 0 done, 1 failed (verify: something missing or changed),\n"
    "2 usage, 128 + n after signal n.\n";

[[noreturn]] void die_with_usage()
{
	fputs(kUsage, stderr);
	exit(2);
}

// One line naming what is wrong with the command line, then the usage.
[[noreturn]] __attribute__((format(printf, 1, 2))) void usage_error(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	fputs("qn: ", stderr);
	vfprintf(stderr, fmt, ap);
	va_end(ap);
	fputc('\n', stderr);
	die_with_usage();
}

[[noreturn]] void help_and_exit()
{
	fputs(kUsage, stdout);
	fputs(kHelp, stdout);
	exit(fflush(stdout) == 0 ? 0 : 1);
}

constexpr struct option kHelpOnly[] = {{"help", no_argument, nullptr, 'h'}, {nullptr, 0, nullptr, 0}};
constexpr struct option kTopOptions[] = {
    {"help", no_argument, nullptr, 'h'}, {"version", no_argument, nullptr, 'V'}, {nullptr, 0, nullptr, 0}};

// The next option of a command's words (words[0] its name, "qn" for qn's
// own), -1 at the end; -h/--help prints the help, a mistake is named.
// shorts begins with ':' so that getopt_long leaves the wording to us; a
// leading '+' (qn's own) stops at the first operand, the command's name.
int next_option(const char *what, int n, char **words, const char *shorts, const struct option *longs)
{
	int c = getopt_long(n, words, shorts, longs, nullptr);
	if (c == 'h') help_and_exit();
	if (c == ':') usage_error("%s%s needs an argument", what, words[optind - 1]);
	if (c == '?') {
		// An unknown letter is optopt; an unknown, ambiguous or misused
		// long option is the word just passed. Only 'h' is both.
		if (optopt && optopt != 'h' && optopt != 'V') usage_error("%sunknown option -%c", what, optopt);
		if (strchr(words[optind - 1], '='))
			usage_error("%s%s: that option takes no argument", what, words[optind - 1]);
		usage_error("%sunknown option %s", what, words[optind - 1]);
	}
	return c;
}

// The operands of a command that takes only -h: they must number count.
// Returns the first.
char **operands_or_exit(int n, char **words, int count, const char *name)
{
	std::string what = std::string(words[0]) + ": ";
	optind = 0;
	while (next_option(what.c_str(), n, words, ":h", kHelpOnly) != -1) {
	}
	int left = n - optind;
	char **operand = words + optind;
	if (left < count) usage_error("%s needs %s", words[0], name);
	if (left > count && !count) usage_error("%s takes no operand: \"%s\"", words[0], operand[0]);
	if (left > count) usage_error("%s takes %s, not also \"%s\"", words[0], name, operand[count]);
	for (int i = 0; i < count; i++)
		if (!*operand[i]) usage_error("%s: %s is an empty word", words[0], name);
	return operand;
}

// Each line of f as "qn: LINE"; status 1.
int report(const Fault &f)
{
	for (const std::string &line : f.lines) fprintf(stderr, "qn: %s\n", line.c_str());
	return 1;
}

// A step's lines as they come.
class Printer : public Reports {
public:
	void say(const std::string &line) override { printf("%s\n", line.c_str()); }
	void warn(const Fault &f) override { report(f); }
};

// qn bin, qn pwd DIR: the look-up of an installation on the PATH by the
// installer. A directory without a record is none, whatever it holds.
int cmd_where(int argc, char **argv)
{
	bool bin = !strcmp(argv[1], "bin");
	char **operand = operands_or_exit(argc - 1, argv + 1, bin ? 0 : 1, "a directory");
	Fault fault;
	std::string dir = bin ? self_dir(argv[0], &fault) : full_name(operand[0]);
	if (fault) return report(fault);
	if (dir.empty()) return report(Fault::system(operand[0]));
	std::string why;
	Installed state = installation_at(dir, nullptr, &why);  // checked whole, nothing kept
	if (state != Installed::kYes) return report(no_installation(dir, state, why));
	printf("%s\n", dir.c_str());
	return 0;
}

int cmd_install(int argc, char **argv)
{
	bool links = false, upgrade = false;
	int n = argc - 1;
	char **words = argv + 1;
	optind = 0;
	for (int c; (c = next_option("install: ", n, words, ":Suh", kHelpOnly)) != -1;) {
		switch (c) {
		case 'S': links = true; break;
		case 'u': upgrade = true; break;
		}
	}
	int left = n - optind;
	if (left == 0) usage_error("install needs a directory");
	if (left > 1) usage_error("install takes one directory, not also \"%s\"", words[optind + 1]);
	if (!*words[optind]) usage_error("install: a directory is an empty word");
	return install_command(words[optind], links, upgrade, argv[0]);
}

// qn verify DIR: one line for each entry of the record that is missing or
// changed, and status 1 if there is any.
int cmd_verify(const char *dirarg)
{
	Installation in;
	if (Fault f = open_installation(dirarg, &in)) return report(f);
	// Who vouched for what was installed, when its installer was signed.
	minisign::PublicKey signer;
	if (!in.rec.signer.empty() && !minisign::read_public_key_line(in.rec.signer, &signer))
		printf("It was installed from an installer signed by key %s\n", minisign::key_id_text(signer.id).c_str());
	int missing = 0, changed = 0;
	for (const Finding &f : verify_installation(in)) {
		const char *path = f.entry->path.c_str();
		switch (f.found) {
		case Found::kAsInstalled: break;
		case Found::kMissing:
			printf("missing: %s/%s\n", in.dest.c_str(), path);
			missing++;
			break;
		case Found::kChanged:
			printf("changed: %s/%s (%s)\n", in.dest.c_str(), path, f.detail.c_str());
			changed++;
			break;
		case Found::kUnreadable:
			report(f.fault);
			changed++;
			break;
		}
	}
	// Not part of the installation, and no fault of it: named only.
	for (const std::string &saved : saved_copies(in))
		printf("qn: %s/%s is the admin's copy an upgrade kept\n", in.dest.c_str(), saved.c_str());
	if (missing || changed) {
		fprintf(stderr, "qn: the installation in %s has %d missing and %d changed entries\n", in.dest.c_str(),
		        missing, changed);
		return 1;
	}
	printf("The installation of %s %s in %s is complete and unchanged (%zu entries)\n", in.rec.product.c_str(),
	       in.rec.version.c_str(), in.dest.c_str(), in.rec.entries.size());
	return 0;
}

// qn uninstall DIR.
int cmd_uninstall(const char *dirarg)
{
	Installation in;
	if (Fault f = open_installation(dirarg, &in)) return report(f);
	Printer out;
	if (Fault f = uninstall_installation(in, out)) return report(f);
	printf("Quillon is removed from %s\n", in.dest.c_str());
	return 0;
}

}  // namespace

// The steps of install.cpp in order. From the commit on, interrupts wait
// (CommitPhase) until the install is done or undone.
int install_command(const char *dirarg, bool links, bool upgrade, const char *argv0)
{
	if (!*dirarg) die_with_usage();
	Printer out;
	InstallRun run;
	run.links = links;
	run.upgrade = upgrade;
	if (Fault f = prepare_install(run, dirarg, argv0)) return report(f);
	Fault staged = stage_install(run, out);
	if (staged && run.tmp.empty()) return report(staged);  // nothing made

	CommitPhase commit;
	Fault fault = staged ? std::move(staged) : commit_install(run, out);
	if (fault) {
		report(fault);
		if (run.committed) return 1;  // the old installation is left where it says
		discard_hidden_tree(run, out);
		fprintf(stderr, "qn: nothing installed in %s\n", run.dest.c_str());
		return 1;
	}
	if (run.replace) discard_hidden_tree(run, out);  // the old tree, now under the hidden name
	if (!run.link.empty())
		if (Fault f = make_link(run.link, run.dest, out)) return report(f);
	return 0;
}

}  // namespace qncmd

int qn_main(int argc, char **argv)
{
	using namespace qncmd;
	// qn's own options come before the command; '+' stops at its name.
	char name[] = "qn";
	char *self = argv[0];
	argv[0] = name;
	optind = 0;
	if (next_option("", argc, argv, "+:h", kTopOptions) == 'V') {  // --version, the one other
		printf("%s\n", kVersion);
		return fflush(stdout) == 0 ? 0 : 1;
	}
	argv[0] = self;
	if (optind >= argc) usage_error("a command is missing");
	// The command's words from its name on, qn's own options left out.
	int skip = optind - 1;
	if (skip) {
		argv[skip] = self;
		argv += skip;
		argc -= skip;
	}
	const char *cmd = argv[1];

	if (!strcmp(cmd, "bin") || !strcmp(cmd, "pwd")) return cmd_where(argc, argv);
	if (!strcmp(cmd, "install")) return cmd_install(argc, argv);
	if (!strcmp(cmd, "uninstall") || !strcmp(cmd, "verify")) {
		char **dir = operands_or_exit(argc - 1, argv + 1, 1, "a directory");
		return !strcmp(cmd, "verify") ? cmd_verify(dir[0]) : cmd_uninstall(dir[0]);
	}
	if (!strcmp(cmd, "version")) {
		operands_or_exit(argc - 1, argv + 1, 0, "");
		printf("%s\n", kVersion);
		return 0;
	}
	if (!strcmp(cmd, "installtool")) return cmd_installtool(argv[0]);
	if (!strcmp(cmd, "help")) {
		// To standard error: lode runs this for its usage errors, when its
		// standard output may be an archive.
		optind = 0;
		const char *about = nullptr;
		for (int c; (c = next_option("help: ", argc - 1, argv + 1, ":s:h", kHelpOnly)) != -1;) about = optarg;
		if (!about) usage_error("help takes -s lode (qn --help prints qn's help)");
		if (strcmp(about, "lode")) usage_error("help -s knows lode, not \"%s\"", about);
		if (optind != argc - 1) usage_error("help -s lode takes nothing more, not \"%s\"", argv[1 + optind]);
		fputs(kLodeUsage, stderr);
		return 0;
	}
	usage_error("unknown command \"%s\"", cmd);
}
