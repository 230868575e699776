// The option parser of lode (utils/getopt), as a table of argument vectors
// and the letters, arguments and positions they give.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "mygetopt.h"

namespace {

constexpr const char *kLode = "a;A;b;BefHiKlmopP;qr";

struct Row {
	const char *opts;
	const char *args[4];   // after av[0], ended by the first null
	const char *expected;  // each result: the letter, "=arg" when myoptarg is set, "?x" for '?' with myoptopt x
	int optind;            // myoptind after the final -1 (or the first '?' when stop_at_error)
	bool stop_at_error;
};

// Runs the parser over a row and describes what it returned.
std::string Parse(const Row &r, int *optind_out)
{
	std::vector<char *> av;
	av.push_back(const_cast<char *>("lode"));
	for (auto a : r.args)
		if (a) av.push_back(const_cast<char *>(a));
	av.push_back(nullptr);
	int ac = (int)av.size() - 1;
	getoptReset();
	std::string got;
	for (int guard = 0; guard < 20; guard++) {
		int c = mygetopt(ac, av.data(), r.opts);
		if (c == -1) break;
		if (!got.empty()) got += ' ';
		if (c == '?') {
			got += '?';
			got += (char)myoptopt;
			if (r.stop_at_error) break;
			continue;
		}
		got += (char)c;
		if (myoptarg) got += std::string("=") + myoptarg;
		myoptarg = nullptr;  // so that each row shows what each call set
	}
	*optind_out = myoptind;
	return got;
}

constexpr Row kTable[] = {
	{kLode, {}, "", 1, false},
	{kLode, {"-iqm"}, "i q m", 2, false},
	{kLode, {"-i", "-q", "-m"}, "i q m", 4, false},
	{kLode, {"-i", "-"}, "i", 2, false},           // "-" ends the options, unconsumed
	{kLode, {"-i", "--", "-"}, "i", 3, false},     // "--" is consumed
	{kLode, {"-i", "extra", "-q"}, "i", 2, false},  // never permuted
	{kLode, {"-Pdir/"}, "P=dir/", 2, false},
	{kLode, {"-iPdir/", "-q"}, "i P=dir/ q", 3, false},
	{kLode, {"-P", "dir"}, "?P", 2, true},         // ';' needs an attached argument
	{kLode, {"-iP"}, "i ?P", 2, true},
	{kLode, {"-x"}, "?x", 2, true},
	{kLode, {"-xi"}, "?x i", 2, false},
	{kLode, {"-iafoo"}, "i a=foo", 2, false},
	{kLode, {"-b"}, "?b", 2, true},
	{kLode, {"-b1"}, "b=1", 2, false},
	{kLode, {"-Afile", "-ainfo"}, "A=file a=info", 3, false},
	{"c:d", {"-c", "val", "-d"}, "c=val d", 4, false},  // ':' takes the next word
	{"c:d", {"-cval"}, "c=val", 2, false},
	{"c:d", {"-c", "-d"}, "?c", 1, true},  // stays on the word
	{"c:d", {"-c"}, "?c", 1, true},
	{"c:d", {"-dc", "x"}, "d c=x", 3, false},
	{"o|x", {"-o", "-x"}, "o x", 3, false},  // '|' takes an optional attached argument
	{"o|x", {"-oarg"}, "o=arg", 2, false},
};

TEST(GetoptTest, Table)
{
	for (const Row &r : kTable) {
		std::string trace = r.opts;
		for (auto a : r.args)
			if (a) trace += std::string(" ") + a;
		SCOPED_TRACE(trace);
		int optind = -1;
		EXPECT_EQ(Parse(r, &optind), r.expected);
		EXPECT_EQ(optind, r.optind) << "myoptind";
	}
}

TEST(GetoptTest, FlagLeavesOptargAsItWas)
{
	char *av[] = {(char *)"lode", (char *)"-Pdir", (char *)"-i", nullptr};
	getoptReset();
	EXPECT_EQ(mygetopt(3, av, kLode), 'P');
	EXPECT_STREQ(myoptarg, "dir");
	EXPECT_EQ(mygetopt(3, av, kLode), 'i');
	EXPECT_STREQ(myoptarg, "dir") << "a flag does not touch myoptarg";
	EXPECT_EQ(mygetopt(3, av, kLode), -1);
}

TEST(GetoptTest, ResetStartsAgainAtWordOne)
{
	char *av[] = {(char *)"lode", (char *)"-x", (char *)"-Pp", nullptr};
	getoptReset();
	EXPECT_EQ(mygetopt(3, av, kLode), '?');
	EXPECT_EQ(mygetopt(3, av, kLode), 'P');
	getoptReset();
	EXPECT_EQ(myoptind, 0);
	EXPECT_EQ(myoptopt, 0);
	EXPECT_EQ(myoptarg, nullptr);
	EXPECT_EQ(mygetopt(3, av, kLode), '?') << "parsing starts afresh at word 1";
	EXPECT_EQ(myoptopt, 'x');
}

TEST(GetoptDeathTest, PositionPastTheWordIsAFailedAssertion)
{
	char w1[] = "-iq";
	char *av[] = {(char *)"lode", w1, nullptr};
	getoptReset();
	ASSERT_EQ(mygetopt(2, av, kLode), 'i');
	w1[2] = 0;  // the word shrinks under the parser: position 2 is its end
	EXPECT_DEATH(mygetopt(2, av, kLode), "utils/getopt:57: failed assertion `av\\[optind\\]\\[n\\]'");
}

}  // namespace
