// lode: the stream-archive tool. lode_main parses the options, lode_in reads
// an archive entry after entry and hands each to its handler (lode_utils),
// and lode_out (writer) writes an archive of a list of names.
#include "lode.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "getopt.h"
#include "lode_internal.h"

lode_opts *opts;

namespace {

int usage()
{
	(void)!system("qn help -s lode");
	free(opts);
	opts = nullptr;
	return 1;
}

// ----------------------------------------------------------------- reader

int readArchive(int extract)
{
	const char *magic = opts->doModes ? "LODE vm1.4" : "LODE v 1.4";
	char hdr[11], len[5], kind[11], path[1024];

	for (;;) {  // a header, at the start and after every restart marker
		if (lode_read(hdr, 10) != 10) {
			my_perror("../lode", kSiteHeaderRead, "read");
			return 1;
		}
		hdr[10] = 0;
		if (memcmp(hdr, magic, 10) != 0) {
			fprintf(stderr, "Version mismatch [%s]<>[%s]\n", hdr, magic);
			return 1;
		}
		for (;;) {  // entries
			int got = lode_read(len, 4);
			if (got == 0) return 0;  // the input ended at an entry boundary
			if (got < 4) {
				my_perror("../lode", kSiteLengthRead, "read");
				return 1;
			}
			len[4] = 0;
			int L = 0;
			lode_scan_d(len, 4, &L);  // no number gives 0: the end
			bool cr = opts->newline == '\r' && !opts->quiet;
			if (L == 0) {
				if (cr) fputs("\n", stderr);
				return 0;
			}
			if (L == -7) break;  // restart: a new header follows
			if (L < 0) {
				int e = -L;
				if (cr) fputs("\n", stderr);
				fputs("Incomplete archive: ", stderr);
				switch (e) {
				case 2: fputs("lstat failed\n", stderr); break;
				case 3: fputs("readlink failed\n", stderr); break;
				case 4: fputs("open failed\n", stderr); break;
				case 5: fputs("file changed size\n", stderr); break;
				case 6: fputs("VAULT lookup failed\n", stderr); break;
				default: fprintf(stderr, "unknown error %d\n", e); break;
				}
				if (cr) fputs("\n", stderr);
				// The code becomes the exit status, which keeps only its
				// low byte: 256 would read as success. A code that no
				// status can carry ends the run with 1.
				return e > 255 ? 1 : e;
			}
			if (L > 1023) {
				fputs("Bad length in lode\n", stderr);
				return 1;
			}
			if (lode_read(path, L) != L) {
				my_perror("../lode", kSitePathRead, "read");
				return 1;
			}
			path[L] = 0;
			if (lode_read(kind, 10) != 10) {
				my_perror("../lode", kSiteKindRead, "read");
				return 1;
			}
			kind[10] = 0;
			if (opts->bp_tuple) {
				if (in_bptuple(path, kind, extract)) return 1;
				continue;
			}
			// Absolute paths, .. components and NUL bytes never reach a
			// handler, in either mode.
			if (lode_refuse(path, "path", path, L, !extract)) return 1;
			int r;
			if (!memcmp(kind, "SLNK00", 6) || !memcmp(kind, "HLNK00", 6)) {
				int t = 0;
				lode_scan_d(kind + 6, 4, &t);
				r = kind[0] == 'S' ? in_symlink(path, t, extract) : in_hardlink(path, t, extract);
			} else {
				unsigned s;
				if (lode_scan_u(kind, 10, 10, &s) != 1) {
					fprintf(stderr, "Bad size in lode for %s\n", path);
					return 1;
				}
				r = in_file(path, s, extract);
			}
			if (r) return 1;
		}
	}
}

}  // namespace

int lode_in(int extract)
{
	if (extract) lode_interrupts(true);
	int r = readArchive(extract);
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
	while ((c = mygetopt(ac, av, "a;A;b;BefHiKlmopP;qr")) != -1) {
		switch (c) {
		case 'a': opts->more = addLine(opts->more, strdup(myoptarg)); break;
		case 'A': opts->more = file2Lines(opts->more, myoptarg); break;
		case 'b': opts->todo = 0; break;
		case 'B': opts->bp_tuple = 1; break;
		case 'e': opts->echo = 1; break;
		case 'f': opts->force = 1; break;
		case 'H': opts->hardlinks = 1; break;
		case 'K': opts->key2path = 1; break;
		case 'l': opts->recurse = 0; break;
		case 'm': opts->doModes = 1; break;
		case 'q': opts->quiet = 1; break;
		case 'r': opts->newline = '\r'; break;
		case 'P': opts->prefix = myoptarg; break;
		case 'i':
		case 'o':
		case 'p':
			if (opts->mode) return usage();
			opts->mode = c == 'i' ? 1 : c == 'o' ? 2 : 3;
			break;
		default: return usage();
		}
	}
	if (getenv("QN_NO_LODE_PREFIX")) opts->prefix = (char *)"";
	if (getenv("_QN_VIA_REMOTE") && !opts->bp_tuple && !opts->key2path) {
		fputs("Remote is limited to keys.\n", stderr);
		exit(1);
	}
	if (myoptind < ac && !strcmp(av[myoptind], "-")) myoptind++;
	if (myoptind < ac) return usage();
	if ((opts->more || opts->key2path) && opts->mode != 2) return usage();
	switch (opts->mode) {
	case 2: return lode_out();
	case 1: return lode_in(1);
	case 3: return lode_in(0);
	default: return usage();
	}
}
