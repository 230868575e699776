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
//
// Usage errors print the usage line and exit with status 2; every other
// failure prints a message and exits with status 1.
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
    " help -s lode\n";

[[noreturn]] void die_with_usage()
{
	fputs(kUsage, stderr);
	exit(2);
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
	if (argc != (bin ? 2 : 3) || (!bin && !*argv[2])) die_with_usage();
	Fault fault;
	std::string dir = bin ? self_dir(argv[0], &fault) : full_name(argv[2]);
	if (fault) return report(fault);
	if (dir.empty()) return report(Fault::system(argv[2]));
	std::string why;
	Installed state = installation_at(dir, nullptr, &why);  // checked whole, nothing kept
	if (state != Installed::kYes) return report(no_installation(dir, state, why));
	printf("%s\n", dir.c_str());
	return 0;
}

int cmd_install(int argc, char **argv)
{
	bool links = false, upgrade = false;
	int i = 2;
	for (; i < argc && argv[i][0] == '-' && argv[i][1]; i++) {
		if (!strcmp(argv[i], "--")) {
			i++;
			break;
		}
		for (const char *p = argv[i] + 1; *p; p++) {
			switch (*p) {
			case 'S': links = true; break;
			case 'u': upgrade = true; break;
			default: die_with_usage();
			}
		}
	}
	if (i != argc - 1) die_with_usage();
	return install_command(argv[i], links, upgrade, argv[0]);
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
	if (argc < 2) die_with_usage();
	const char *cmd = argv[1];

	if (!strcmp(cmd, "bin") || !strcmp(cmd, "pwd")) return cmd_where(argc, argv);
	if (!strcmp(cmd, "install")) return cmd_install(argc, argv);
	if (!strcmp(cmd, "uninstall") || !strcmp(cmd, "verify")) {
		if (argc != 3 || !*argv[2]) die_with_usage();
		return !strcmp(cmd, "verify") ? cmd_verify(argv[2]) : cmd_uninstall(argv[2]);
	}
	if (!strcmp(cmd, "version")) {
		if (argc != 2) die_with_usage();
		printf("%s\n", kVersion);
		return 0;
	}
	if (!strcmp(cmd, "installtool")) return cmd_installtool(argv[0]);
	if (!strcmp(cmd, "help")) {
		// To standard error: lode runs this for its usage errors, when its
		// standard output may be an archive.
		if (argc != 4 || strcmp(argv[2], "-s") || strcmp(argv[3], "lode")) die_with_usage();
		fputs(kLodeUsage, stderr);
		return 0;
	}
	die_with_usage();
}
