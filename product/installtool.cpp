// qn installtool: the text-mode install tool. It asks where, then whether,
// on standard input, then installs with the links (unless QN_NOLINKS is set)
// and, over an installation, replaces it. At the end of its input without
// an answer it says so and fails, so that tests drive it through a pipe.
// Its arguments (those the installer was given) are accepted and unused.
#include "qn_internal.h"

#include "utils.h"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

namespace qncmd {
namespace {

constexpr const char kDefaultDest[] = "/usr/libexec/quillon";

// One answer from standard input, without its line end and surrounding
// blanks. False at the end of the input with nothing read.
bool ask_line(const char *prompt, std::string &answer)
{
	fputs(prompt, stdout);
	fflush(stdout);
	answer.clear();
	char buf[1024];
	bool got = false;
	while (fgets(buf, sizeof buf, stdin)) {
		got = true;
		answer += buf;
		if (!answer.empty() && answer.back() == '\n') break;
	}
	if (!got) {
		fputs("\n", stdout);
		return false;
	}
	size_t b = answer.find_first_not_of(" \t\r\n");
	size_t e = answer.find_last_not_of(" \t\r\n");
	answer = b == std::string::npos ? "" : answer.substr(b, e - b + 1);
	// Answers from a pipe are not echoed by a terminal: show them, so that
	// a log of the session reads like one.
	if (!isatty(0)) printf("%s\n", answer.c_str());
	return true;
}

}  // namespace

int cmd_installtool(const char *argv0)
{
	std::string answer;
	printf("Quillon installation\n\n");
	char prompt[1200];
	snprintf(prompt, sizeof prompt, "Install Quillon in which directory? [%s] ", kDefaultDest);
	if (!ask_line(prompt, answer)) {
		fprintf(stderr, "qn installtool: no answer on standard input; nothing installed\n");
		return 1;
	}
	std::string dest = full_name(answer.empty() ? kDefaultDest : answer.c_str());
	bool upgrade = is_installation(dest);
	std::string q = (upgrade ? "Replace the installation of Quillon in " : "Install Quillon in ") + dest +
	                "? [y/n] ";
	for (;;) {
		if (!ask_line(q.c_str(), answer)) {
			fprintf(stderr, "qn installtool: no answer on standard input; nothing installed\n");
			return 1;
		}
		if (answer == "y" || answer == "Y" || answer == "yes") break;
		if (answer == "n" || answer == "N" || answer == "no") {
			printf("Installation cancelled; nothing installed.\n");
			return 1;
		}
		printf("Please answer y or n.\n");
	}
	int rc = install_command(dest.c_str(), !getenv("QN_NOLINKS"), upgrade, argv0);
	if (rc == 0) printf("Quillon is installed in %s\n", dest.c_str());
	return rc;
}

}  // namespace qncmd
