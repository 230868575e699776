// lode: the stream-archive tool. lode_main parses the options, lode_in reads
// an archive entry after entry and hands each to its handler (lode_utils),
// and lode_out (writer) writes an archive of a list of names.
#include "lode.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>

#include <memory>
#include <string>

#include "format.h"
#include "getopt.h"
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

// The header as the text it holds: its ten bytes up to the first NUL, every
// byte outside printable ASCII as a three-digit octal escape, so that a file
// that is no archive puts no control bytes on the terminal. Printable bytes,
// the backslash among them, are shown as they are.
std::string headerText(const char *bytes, size_t n)
{
	return octal_escaped(std::string_view(bytes, strnlen(bytes, n)));
}

// ----------------------------------------------------------------- reader

// Reads the archive. With more than one worker, regular files go to a pool
// of them (started at the first file); before anything else that the
// reading thread reports, makes or ends, every file handed over is waited
// for (settled), so that reports keep stream order and a failure of an
// earlier entry stops the run first.
int readArchive(int extract, int workers)
{
	using namespace lodefmt;
	const char *magic = lodefmt::magic(opts->doModes);
	char hdr[kMagicWidth + 1], len[kLengthWidth + 1], kind[kKindWidth + 1], path[kMaxPath + 1];
	std::unique_ptr<ExtractPool> pool;
	auto settled = [&pool] { return !pool || pool->drain(); };

	for (;;) {  // a header, at the start and after every restart marker
		if (lode_read(hdr, kMagicWidth) != kMagicWidth) {
			if (!settled()) return 1;
			lode_short_read(kSiteHeaderRead, "read");
			return 1;
		}
		hdr[kMagicWidth] = 0;
		if (!is_magic(hdr, opts->doModes)) {
			if (!settled()) return 1;
			const char *hint = !is_magic(hdr, !opts->doModes) ? "not a lode archive"
			                   : opts->doModes               ? "this archive carries no modes: drop -m"
			                                                 : "this archive carries modes: add -m";
			// The mismatch line keeps its fixed form; what to do follows
			// on a line of its own.
			fprintf(stderr, "Version mismatch [%s]<>[%s]\n", headerText(hdr, kMagicWidth).c_str(), magic);
			fprintf(stderr, "lode: %s\n", hint);
			return 1;
		}
		for (;;) {  // entries
			int got = lode_read(len, kLengthWidth);
			if (got == 0) return settled() ? 0 : 1;  // the input ended at an entry boundary
			if (got < kLengthWidth) {
				if (!settled()) return 1;
				lode_short_read(kSiteLengthRead, "read");
				return 1;
			}
			len[kLengthWidth] = 0;
			Lead lead = lead_value(len);  // no number gives 0: the end
			bool cr = opts->newline == '\r' && !opts->quiet;
			if ((lead.what == Lead::kEnd || lead.what == Lead::kError) && !settled()) return 1;
			if (lead.what == Lead::kEnd) {
				if (cr) fputs("\n", stderr);
				return 0;
			}
			if (lead.what == Lead::kRestart) break;  // a new header follows
			if (lead.what == Lead::kError) {
				int e = lead.value;
				if (cr) fputs("\n", stderr);
				fputs("Incomplete archive: ", stderr);
				if (const char *why = error_reason(e)) fprintf(stderr, "%s\n", why);
				else fprintf(stderr, "unknown error %d\n", e);
				if (cr) fputs("\n", stderr);
				// The code becomes the exit status, which keeps only its
				// low byte: 256 would read as success. A code that no
				// status can carry ends the run with 1.
				return e > 255 ? 1 : e;
			}
			if (lead.what == Lead::kTooLong) {
				if (!settled()) return 1;
				fputs("Bad length in lode\n", stderr);
				return 1;
			}
			int L = lead.value;
			if (lode_read(path, L) != L) {
				if (!settled()) return 1;
				lode_short_read(kSitePathRead, "read");
				return 1;
			}
			path[L] = 0;
			if (lode_read(kind, kKindWidth) != kKindWidth) {
				if (!settled()) return 1;
				lode_short_read(kSiteKindRead, "read");
				return 1;
			}
			kind[kKindWidth] = 0;
			if (opts->bp_tuple) {
				if (in_bptuple(path, kind, extract)) return 1;
				continue;
			}
			// Absolute paths, .. components and NUL bytes never reach a
			// handler, in either mode.
			if (lode_path_fault(path, L) && !settled()) return 1;
			if (lode_refuse(path, "path", path, L, !extract)) return 1;
			int r;
			KindField k = kind_value(kind);
			if (k.kind != Kind::kFile) {
				if (!settled()) return 1;
				int t = k.target_length;
				r = k.kind == Kind::kSymlink ? in_symlink(path, t, extract) : in_hardlink(path, t, extract);
			} else {
				u32 s = k.size;
				if (!k.size_ok) {
					if (!settled()) return 1;
					fprintf(stderr, "Bad size in lode for %s\n", path);
					return 1;
				}
				if (!pool && workers > 1) {
					// Where no worker can be started, the sequential way.
					pool = std::make_unique<ExtractPool>(workers);
					if (pool->workers() == 0) {
						pool.reset();
						workers = 1;
					}
				}
				r = pool ? pool->fileEntry(path, s) : in_file(path, s, extract);
			}
			if (r) return 1;
		}
	}
}

}  // namespace

int lode_in(int extract)
{
	lode_start_run();
	if (extract) lode_interrupts(true);
	// Workers for input mode; -B hands entries to its hook instead.
	int r = lode_run.input.growFrom(getenv("LODE_INPUT_GROWS"));
	if (r == 0) r = readArchive(extract, extract && !opts->bp_tuple ? lode_workers() : 1);
	lode_run.input.reportFault();  // a failure no report followed
	lode_unread();
	lode_interrupts(false);
	return r;
}

int in_bptuple(char *, char *, int)
{
	fputs("Unsupported.\n", stderr);
	return 1;
}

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
