// lode: the stream-archive tool. lode_main parses the options and runs the
// mode they choose: lode_in (lode/reader) reads an archive entry after entry
// and hands each to its handler (lode_utils), and lode_out (lode/writer)
// writes an archive of a list of names, which nextfile gives.
#include "lode.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>

#include <string>

#include "mygetopt.h"
#include "lode_internal.h"
#include "usage.h"

lode_opts *opts;

namespace {

constexpr const char kOptions[] = "a;A;b;BefHiKlmopP;qr";

// A usage error: one line that names what is wrong ("lode: " and why),
// then the usage text from "qn help -s lode", or lode's own where that
// command cannot run (no qn on PATH, no shell, a qn that fails). 1.
int usage(const char *why, const char *word = "")
{
	fprintf(stderr, "lode: %s%s\n", why, word);
	fflush(stderr);
	int status = -1;
	if (char *qn = which("qn")) {
		free(qn);
		status = system("qn help -s lode");
	}
	if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) fputs(kLodeUsage, stderr);
	free(opts);
	opts = nullptr;
	return 1;
}

// The usage error of an option letter that mygetopt refused in av.
int badOption(int letter, int ac, char **av)
{
	// A long option ("--help") is named whole: the parser is still on its
	// word, at the letters after the '-'.
	if (letter == '-' && myoptind < ac && !strncmp(av[myoptind], "--", 2))
		return usage("unknown option ", av[myoptind]);
	char word[] = {'-', (char)letter, 0};
	const char *spec = letter && !strchr(";:|", letter) ? strchr(kOptions, letter) : nullptr;
	if (!spec || spec[1] != ';') return usage("unknown option ", word);
	const char *example = letter == 'P' ? "dir/" : letter == 'a' ? "NAME" : letter == 'A' ? "FILE" : "TEXT";
	std::string why = std::string(word) + " takes its text attached: " + word + example;
	return usage(why.c_str());
}

}  // namespace

char *nextfile(char *buf)
{
	LodeRun &run = lode_run;
	if (!run.names_from_stdin_done) {
		if (fgets(buf, 1024, stdin)) return buf;
		run.names_from_stdin_done = true;
	}
	if (opts->more && run.next_more < LSIZ(opts->more) && opts->more[run.next_more]) {
		snprintf(buf, 1024, "%s\n", opts->more[run.next_more++]);
		return buf;
	}
	return nullptr;
}

void lode_reset(void)
{
	lode_interrupts(false);
	lode_run = LodeRun();
	if (opts) {
		freeLines(opts->more, free);
		free(opts);
		opts = nullptr;
	}
	getoptReset();
}

int lode_main(int ac, char **av)
{
	opts = (lode_opts *)calloc(1, sizeof *opts);
	QN_ASSERT("../lode", kSiteOptionsAlloc, opts);
	opts->newline = '\n';
	opts->recurse = 1;
	opts->prefix = (char *)"";

	int c;
	char writer_only = 0;  // the first option given that only -o takes
	while ((c = mygetopt(ac, av, kOptions)) != -1) {
		switch (c) {
		case 'a':
		case 'A':
			opts->more = c == 'a' ? addLine(opts->more, strdup(myoptarg)) : file2Lines(opts->more, myoptarg);
			if (opts->more && !writer_only) writer_only = (char)c;
			break;
		case 'b': opts->todo = 0; break;
		case 'B': opts->bp_tuple = 1; break;
		case 'e': opts->echo = 1; break;
		case 'f': opts->force = 1; break;
		case 'H': opts->hardlinks = 1; break;
		case 'K':
			opts->key2path = 1;
			if (!writer_only) writer_only = 'K';
			break;
		case 'l': opts->recurse = 0; break;
		case 'm': opts->doModes = 1; break;
		case 'q': opts->quiet = 1; break;
		case 'r': opts->newline = '\r'; break;
		case 'P': opts->prefix = myoptarg; break;
		case 'i':
		case 'o':
		case 'p':
			if (opts->mode) return usage("give one of -o, -i, -p");
			opts->mode = c == 'i' ? 1 : c == 'o' ? 2 : 3;
			break;
		default: return badOption(c == '?' ? myoptopt : c, ac, av);
		}
	}
	if (getenv("QN_NO_LODE_PREFIX")) opts->prefix = (char *)"";
	if (getenv("_QN_VIA_REMOTE") && !opts->bp_tuple && !opts->key2path) {
		fputs("Remote is limited to keys.\n", stderr);
		return 1;
	}
	if (myoptind < ac && !strcmp(av[myoptind], "-")) myoptind++;
	if (myoptind < ac) return usage("unexpected argument ", av[myoptind]);
	if ((opts->more || opts->key2path) && opts->mode != 2) {
		char word[] = {'-', writer_only, 0};
		return usage(word, " is for the writer (-o) only");
	}
	switch (opts->mode) {
	case 2: return lode_out();
	case 1: return lode_in(1);
	case 3: return lode_in(0);
	default: return usage("give one of -o, -i, -p");
	}
}
