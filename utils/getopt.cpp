// The small option parser of lode: letters, attached (';'), attached or
// separate (':') and optional attached ('|') arguments. Options end at the
// first word that is not an option; words are never permuted.
#include "mygetopt.h"

#include <string.h>

#include "utils.h"

int myoptind = 0;
char *myoptarg = nullptr;
int myoptopt = 0;

namespace {

// The number that this unit's assertion carries ("utils/getopt:57: ...").
enum Site : unsigned {
	kInsideWord = 57,   // the parser's position is inside a word
};

// Position within av[myoptind] of the next letter; 1 is the first after '-'.
int n = 1;

void nextWord(int step)
{
	myoptind += step;
	n = 1;
}

// Moves to the next letter of the word, or to the next word after its last.
void advance(const char *word)
{
	if (word[n + 1])
		n++;
	else
		nextWord(1);
}

}  // namespace

int mygetopt(int ac, char **av, const char *opts)
{
	if (myoptind == 0) nextWord(1);
	if (myoptind >= ac || av[myoptind][0] != '-' || !strcmp(av[myoptind], "-")) return -1;
	if (!strcmp(av[myoptind], "--")) {
		nextWord(1);
		return -1;
	}
	const char *word = av[myoptind];
	// n always points inside the word: every step that reaches its end
	// moves on to the next word.
	if (!word[n]) qn_assert_fail("utils/getopt", kInsideWord, "av[optind][n]");
	int c = (unsigned char)word[n];
	const char *spec = strchr(opts, c);
	if (!spec) {
		myoptopt = c;
		advance(word);
		return '?';
	}
	char kind = spec[1];
	if (kind != ':' && kind != ';' && kind != '|') {
		advance(word);
		return c;
	}
	if (word[n + 1]) {
		myoptarg = av[myoptind] + n + 1;
		nextWord(1);
		return c;
	}
	switch (kind) {
	case '|':
		myoptarg = nullptr;
		nextWord(1);
		return c;
	case ';':
		myoptarg = nullptr;
		nextWord(1);
		myoptopt = c;
		return '?';
	default:  // ':'
		if (myoptind + 1 < ac && av[myoptind + 1][0] != '-') {
			myoptarg = av[myoptind + 1];
			nextWord(2);
			return c;
		}
		myoptopt = c;
		return '?';
	}
}

void getoptReset(void)
{
	myoptind = 0;
	myoptopt = 0;
	myoptarg = nullptr;
}
