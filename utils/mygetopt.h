// The small option parser of lode (unit utils/getopt). Named apart from the
// C library's <getopt.h>, which qn and qn-pack use for getopt_long.
//
// In the option string a letter followed by ':' takes a required argument
// (attached or the next word), ';' an argument that must be attached, '|' an
// optional attached argument; any other letter is a flag. Options end at the
// first word that is not an option; words are never permuted.
#pragma once

extern int myoptind;   // next word to examine; 0 starts afresh
extern char *myoptarg; // argument of the option just returned, or NULL
extern int myoptopt;   // the letter behind the last '?'

// The next option letter, '?' on an error, -1 when the options end.
int mygetopt(int ac, char **av, const char *opts);
// Start again at word 1 on the next call.
void getoptReset(void);
