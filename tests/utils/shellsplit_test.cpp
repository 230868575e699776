// Tests of shellSplit and shellquote of utils/lines: the edge cases as one
// table, refusals as exits with status 1, the quoting round trip, and a
// cross-check of the words against /bin/sh.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "test_util.h"
#include "utils.h"

namespace linestest {
std::string Literal(const std::string &s);
std::string AssertionOf(const std::string &expr);
}  // namespace linestest

namespace {

using linestest::AssertionOf;
using linestest::Literal;

constexpr int W = 0;    // a word
constexpr int OP = 1;   // an operator token

struct Tok {
	std::string text;
	int kind;
	bool operator==(const Tok &o) const { return text == o.text && kind == o.kind; }
};

void PrintTo(const Tok &t, std::ostream *os) { *os << (t.kind ? "op" : "word") << "(\"" << t.text << "\")"; }

std::vector<Tok> Split(const char *line)
{
	char **a = shellSplit(line);
	std::vector<Tok> out;
	int i;
	EACH(a) {
		size_t n = strlen(a[i]);
		out.push_back({std::string(a[i], n), a[i][n + 1]});
		EXPECT_EQ(shellKind(a[i]), a[i][n + 1]);
	}
	freeLines(a, free);
	return out;
}

enum Refusal { kNone, kSingle, kDouble, kUnhandled };

std::string RefusalMessage(Refusal r, const std::string &line)
{
	switch (r) {
	case kSingle: return "unmatched ' in (" + line + ")\n";
	case kDouble: return "unmatched \" in (" + line + ")\n";
	case kUnhandled: return "command line (" + line + ") contains unhandled shell expressions.\n";
	case kNone: break;
	}
	return "";
}

// One row per input: what shellSplit gives (or how it refuses the line) and,
// where given, what shellquote makes of the same string.
struct Row {
	const char *in;
	std::vector<Tok> want;
	Refusal refusal = kNone;
	const char *quoted = nullptr;
};

const Row kRows[] = {
	// Blanks and empty lines.
	{"a b  c", {{"a", W}, {"b", W}, {"c", W}}, kNone, "\"a b  c\""},
	{"", {}, kNone, ""},
	{"   ", {}, kNone, "\"   \""},
	{"x\t\ty\r\nz", {{"x", W}, {"y", W}, {"z", W}}},
	// Quotes; touching pieces form one word.
	{"a\"b c\"d", {{"ab cd", W}}, kNone, "\"a\\\"b c\\\"d\""},
	{"ab'c d'e", {{"abc de", W}}, kNone, "\"ab'c d'e\""},
	{"x '' y", {{"x", W}, {"", W}, {"y", W}}},
	{"x \"\" y", {{"x", W}, {"", W}, {"y", W}}},
	{"''", {{"", W}}},
	{"a\"\"", {{"a", W}}},
	{"a''b", {{"ab", W}}},
	{"'a\\\"b'", {{"a\\\"b", W}}},
	// Backslashes outside quotes.
	{"a\\ b", {{"a b", W}}, kNone, "\"a\\\\ b\""},
	{"a\\\"b", {{"a\"b", W}}},
	{"a\\", {{"a", W}}, kNone, "\"a\\\\\""},
	{"\\", {}},
	{"\\\\", {{"\\", W}}},
	{"a\\\nb", {{"a\nb", W}}},
	{"\\$x", {{"$x", W}}},
	{"\\|", {{"|", W}}},
	// Backslashes inside double quotes.
	{"\"a\\\"b\"", {{"a\"b", W}}},
	{"\"a\\\\b\"", {{"a\\b", W}}},
	{"\"a\\x\"", {{"a\\x", W}}},
	// Nothing is expanded.
	{"\"$HOME\"", {{"$HOME", W}}, kNone, "\"\\\"$HOME\\\"\""},
	{"'$x'", {{"$x", W}}},
	{"a#b ~/x {y} ?", {{"a#b", W}, {"~/x", W}, {"{y}", W}, {"?", W}}},
	{"a\vb\f \xc3\xa9", {{"a\vb\f", W}, {"\xc3\xa9", W}}, kNone, "\"a\vb\f \xc3\xa9\""},
	// Operators end words, with or without blanks; quoted they are words.
	{"ls|wc", {{"ls", W}, {"|", OP}, {"wc", W}}, kNone, "\"ls|wc\""},
	{"ls | wc", {{"ls", W}, {"|", OP}, {"wc", W}}},
	{"a>b", {{"a", W}, {">", OP}, {"b", W}}},
	{"a >> b", {{"a", W}, {">>", OP}, {"b", W}}},
	{"\">\"", {{">", W}}},
	{"a\"|\"b", {{"a|b", W}}},
	{"\\>x", {{">x", W}}},
	{"cat <in >out 2>&1", {{"cat", W}, {"<", OP}, {"in", W}, {">", OP}, {"out", W}, {"2>&1", OP}}},
	// Descriptor redirections.
	{"2<&1", {{"2<&1", OP}}},
	{"2>err", {{"2>", OP}, {"err", W}}},
	{"ab2>c", {{"ab", W}, {"2>", OP}, {"c", W}}},
	{"12>f", {{"1", W}, {"2>", OP}, {"f", W}}},
	{"\\2>x", {{"2>", OP}, {"x", W}}},
	{"1<&2x", {{"1<&2", OP}, {"x", W}}},
	{"2>>x", {{"2>", OP}, {">", OP}, {"x", W}}},
	{"x>>>y", {{"x", W}, {">>", OP}, {">", OP}, {"y", W}}},
	{"\"2>x\"", {{"2>x", W}}},
	// Unbalanced quotes.
	{"it's", {}, kSingle, "\"it's\""},
	{"\"abc", {}, kDouble, "\"\\\"abc\""},
	{"\"abc\\\"", {}, kDouble, "\"\\\"abc\\\\\\\"\""},
	{"\"abc\\", {}, kDouble},
	// What would need a real shell.
	{"a||b", {}, kUnhandled},
	{"a;b", {}, kUnhandled, "\"a;b\""},
	{"a&", {}, kUnhandled},
	{"$x", {}, kUnhandled, "\"$x\""},
	{"a*", {}, kUnhandled},
	{"[x]", {}, kUnhandled},
	{"(a)", {}, kUnhandled},
	{"2>&x", {}, kUnhandled},
	{"3>&", {}, kUnhandled},
	{"a`b`", {}, kUnhandled, "a`b`"},   // the backquote is not quoted
	{"`", {}, kUnhandled, "`"},
	// Plain strings are copied by shellquote.
	{"abc", {{"abc", W}}, kNone, "abc"},
	{"say \"hi\"", {{"say", W}, {"hi", W}}, kNone, "\"say \\\"hi\\\"\""},
	{"C:\\dir", {{"C:dir", W}}, kNone, "\"C:\\\\dir\""},
};

TEST(ShellSplitTest, EdgeCases)
{
	for (const Row &r : kRows) {
		SCOPED_TRACE(std::string("line: ") + r.in);
		if (r.refusal == kNone) {
			EXPECT_EQ(Split(r.in), r.want);
			if (r.want.empty()) {
				char **a = shellSplit(r.in);
				EXPECT_EQ(a, nullptr) << "nothing appended gives NULL";
				freeLines(a, free);
			}
		} else {
			EXPECT_EXIT(shellSplit(r.in), ::testing::ExitedWithCode(1),
			            std::string("^").append(Literal(RefusalMessage(r.refusal, r.in))).append("$"));
		}
		if (r.quoted) {
			char *q = shellquote(r.in);
			EXPECT_STREQ(q, r.quoted) << "shellquote";
			EXPECT_NE(q, r.in) << "shellquote returns a new string";
			free(q);
		}
	}
}

TEST(ShellSplitTest, ElementsAreExactlyTextNulKind)
{
	char **a = shellSplit("word 2>&1");
	ASSERT_EQ(nLines(a), 2);
	EXPECT_EQ(memcmp(a[1], "word\0\0", 6), 0);
	EXPECT_EQ(memcmp(a[2], "2>&1\0\1", 6), 0);
	freeLines(a, free);
}

TEST(ShellSplitTest, LongWordsGrowTheBuffer)
{
	for (size_t n : {126u, 127u, 128u, 129u, 1000u}) {
		std::string w(n, 'w');
		std::string line = "x " + w + " '" + w + "'\"" + w + "\" y";
		std::vector<Tok> want = {{"x", W}, {w, W}, {w + w, W}, {"y", W}};
		EXPECT_EQ(Split(line.c_str()), want) << "word of " << n;
	}
}

TEST(ShellSplitTest, NullLineIsAnAssertion)
{
	EXPECT_DEATH(shellSplit(nullptr), AssertionOf("line"));
}

// shellSplit(shellquote(s)) is the one word s for every non-empty s that
// holds a character of the quoting set or holds no backquote.
TEST(ShellSplitTest, QuotedStringComesBackAsOneWord)
{
	static const char kAwkward[] = " \t\n\r'\"<>|$&;[]*()\\`0123456789#~{}?!=";
	std::mt19937 rng(12345);
	int checked = 0;
	for (int round = 0; round < 20000; round++) {
		size_t len = 1 + rng() % (round % 100 == 0 ? 300 : 12);
		std::string s;
		for (size_t k = 0; k < len; k++) {
			if (rng() % 2)
				s += kAwkward[rng() % (sizeof kAwkward - 1)];
			else
				s += (char)(1 + rng() % 255);
		}
		bool quotable = s.find_first_of(std::string(" \t\n\r'\"<>|$&;[]*()\\", 18)) != std::string::npos;
		if (!quotable && s.find('`') != std::string::npos) continue;
		char *q = shellquote(s.c_str());
		std::vector<Tok> got = Split(q);
		free(q);
		ASSERT_EQ(got, (std::vector<Tok>{{s, W}})) << "string: " << s;
		checked++;
	}
	EXPECT_GT(checked, 15000);
}

// Lines of letters, digits, blanks, quotes and backslashes (outside double
// quotes, never last) split into the same words as /bin/sh gives them.
std::string RandomShLine(std::mt19937 &rng)
{
	static const char kPlain[] = "abZ019";
	static const char kAny[] = "abZ019 \t'\"\\";
	std::string line;
	int pieces = rng() % 8;
	for (int k = 0; k < pieces; k++) {
		int n = rng() % 4;
		switch (rng() % 6) {
		case 0: line += kPlain[rng() % 6]; break;
		case 1: line += (rng() % 2) ? " " : "\t "; break;
		case 2:   // single quotes keep everything but a single quote
			line += '\'';
			for (int j = 0; j < n; j++) line += "abZ0 \t\"\\"[rng() % 8];
			line += '\'';
			break;
		case 3:   // double quotes, without backslashes
			line += '"';
			for (int j = 0; j < n; j++) line += "abZ9 \t'"[rng() % 7];
			line += '"';
			break;
		case 4:   // an escaped character
			line += '\\';
			line += kAny[rng() % (sizeof kAny - 1)];
			break;
		default:
			for (int j = 0; j <= n; j++) line += kPlain[rng() % 6];
		}
	}
	return line;
}

TEST(ShellSplitTest, WordsMatchBinSh)
{
	std::vector<std::string> lines = {
		"a b  c", "a\"b c\"d", "ab'c d'e", "x '' y", "x \"\" y", "a\"\"", "a\\ b",
		"a\\\"b", "\\\\", "'a\\b'", "\"it's\"", "a\\'b", "'\"'\\''\"'", "",
	};
	std::mt19937 rng(777);
	while (lines.size() < 600) lines.push_back(RandomShLine(rng));

	// One shell for all the lines: each prints its words NUL-terminated and
	// then a \001, which no line holds.
	std::string script;
	for (auto &l : lines)
		script += "set -- " + l + "\nfor w in \"$@\"; do printf '%s\\0' \"$w\"; done; printf '\\001'\n";
	qntest::RunResult r = qntest::Run({"/bin/sh", "-c", script});
	ASSERT_EQ(r.exit_code(), 0) << r.err;

	std::vector<std::vector<std::string>> sh(1);
	std::string word;
	for (char c : r.out) {
		if (c == '\001') {
			sh.emplace_back();
		} else if (c == '\0') {
			sh.back().push_back(word);
			word.clear();
		} else {
			word += c;
		}
	}
	sh.pop_back();
	ASSERT_EQ(sh.size(), lines.size());
	for (size_t k = 0; k < lines.size(); k++) {
		SCOPED_TRACE("line: " + lines[k]);
		std::vector<Tok> want;
		for (auto &w : sh[k]) want.push_back({w, W});
		EXPECT_EQ(Split(lines[k].c_str()), want);
	}
}

}  // namespace
