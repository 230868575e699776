// Tests of the lines arrays of utils/lines: growth, the count cache, the
// string operations, and reading and writing text files; the octal escapes
// of a text shown in a message (utils/utils).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "test_util.h"
#include "utils.h"

using qntest::FileHasContents;
using qntest::HasMode;
using qntest::TempDirTest;
using qntest::WriteFile;
using Strings = std::vector<std::string>;

namespace linestest {

// A regular expression that matches s literally, for death-test messages.
std::string Literal(const std::string &s)
{
	std::string out;
	for (char c : s) {
		// Without the backslash, the brackets in an expression such as space[i] would be read as a
		// character class and the death test would not match the real message.
		if (strchr(".[]{}()\\*+?|^$", c)) out += '\\';
		out += c;
	}
	return out;
}

// The report of a failed assertion of utils/lines with this expression text.
std::string AssertionOf(const std::string &expr)
{
	// The number is left open, so moving code within utils/lines does not break these tests.
	return "utils/lines:[0-9]+: failed assertion `" + Literal(expr) + "'";
}

}  // namespace linestest

namespace {

using linestest::AssertionOf;

// The value of addLine_lastp when no array is cached. It differs from NULL, which the functions
// accept as an array without elements.
char **const kNone = (char **)-1;

// Copies the elements out so that they compare by text and order. EACH uses the local i as its
// index, so that name must stay. A NULL array gives an empty list.
Strings Elems(char **a)
{
	Strings out;
	int i;
	EACH(a) out.push_back(a[i]);
	return out;
}

// Appends heap copies of v to a, so the caller must release the elements with free. addLine may
// move the block, hence the result is stored each time. An empty v returns a as it was, which is
// NULL by default.
char **Make(const Strings &v, char **a = nullptr)
{
	for (auto &s : v) a = addLine(a, strdup(s.c_str()));
	return a;
}

int g_freed;
// Stands in for free where a test counts released elements; g_freed must be set to 0 before each
// count.
void countFree(void *p)
{
	g_freed++;
	free(p);
}

// Slot 0 holds the capacity and elements start at slot 1, so a block of 16 slots takes 15
// elements. The 16th finds no room and moves everything to a block of 32.
TEST(LinesTest, SixteenthAppendMovesToBlockOf32)
{
	char **a = nullptr;
	Strings want;
	for (int i = 1; i <= 15; i++) {
		want.push_back(std::string("e").append(std::to_string(i)));
		a = addLine(a, strdup(want.back().c_str()));
	}
	ASSERT_EQ(LSIZ(a), 16) << "15 elements fit the first block";
	EXPECT_NE(a[15], nullptr) << "the first block is full, with no NULL slot";
	// Kept only to compare addresses. The elements must be read through the pointer addLine
	// returns.
	char **old = a;
	want.push_back("e16");
	a = addLine(a, strdup("e16"));
	EXPECT_NE(a, old) << "the 16th append replaces the block";
	EXPECT_EQ(LSIZ(a), 32);
	EXPECT_EQ(Elems(a), want) << "all 16 elements in order";
	EXPECT_EQ(a[17], nullptr);
	EXPECT_EQ(nLines(a), 16);
	freeLines(a, free);
}

// NULL is never stored as an element, since a NULL slot marks the end. Passing it still creates a
// block when there is none, and still doubles a full one.
TEST(LinesTest, AddingNullCreatesOrGrowsOnly)
{
	char **a = addLine(nullptr, nullptr);
	ASSERT_NE(a, nullptr);
	EXPECT_EQ(LSIZ(a), 16);
	EXPECT_EQ(nLines(a), 0);
	a = Make({"1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12", "13", "14", "15"}, a);
	Strings full = Elems(a);
	char **grown = addLine(a, nullptr);
	EXPECT_EQ(LSIZ(grown), 32) << "a full block grows even for NULL";
	EXPECT_EQ(Elems(grown), full);
	EXPECT_EQ(nLines(grown), 15);
	freeLines(grown, free);
}

TEST(LinesTest, AllocLinesGivesEmptyBlockAndClearsCache)
{
	// This append points the cache at b, so the check for none after allocLines shows a real
	// change.
	char **b = addLine(nullptr, strdup("x"));
	EXPECT_EQ(addLine_lastp, b);
	char **a = allocLines(5);
	EXPECT_EQ(LSIZ(a), 5);
	// The size given to allocLines counts slot 0, so 5 leaves room for four elements. A size of 1
	// would hold the capacity and nothing else, which the assertion rejects.
	for (int i = 1; i < 5; i++) EXPECT_EQ(a[i], nullptr) << "slot " << i;
	EXPECT_EQ(addLine_lastp, kNone) << "allocLines sets the cache to none";
	freeLines(a, nullptr);
	freeLines(b, free);
	EXPECT_DEATH(allocLines(1), AssertionOf("n > 1"));
}

// addLine_lastp and addLine_lasti remember the array last appended to and its element count, which
// spares a walk to its end. There is one cache for all arrays, so using two in turn moves it back
// and forth.
TEST(LinesTest, CountCacheFollowsAppendsAndPops)
{
	char **a = Make({"a", "b", "c"});
	EXPECT_EQ(addLine_lastp, a);
	EXPECT_EQ(addLine_lasti, 3);
	char **b = Make({"x"});
	EXPECT_EQ(addLine_lastp, b) << "appending to another array moves the cache";
	EXPECT_EQ(nLines(a), 3) << "nLines walks an array that is not cached";
	EXPECT_EQ(addLine_lastp, b) << "nLines never updates the cache";
	// The cache points at b here, so this append has to find the end of a by walking it, and then
	// caches a with 4.
	a = addLine(a, strdup("d"));
	EXPECT_EQ(addLine_lastp, a);
	EXPECT_EQ(addLine_lasti, 4);
	EXPECT_EQ(Elems(a), (Strings{"a", "b", "c", "d"}));
	EXPECT_EQ(nLines(nullptr), 0);
	freeLines(a, free);
	EXPECT_EQ(addLine_lastp, kNone) << "freeLines sets the cache to none";
	freeLines(b, free);
}

// Both blocks run in the child process of the death test, so the damaged cache does not reach
// later tests. In the first, the cached count 1 sends the append to slot 2, which is already
// taken. In the second, a cached count of 15 leads to slot 16, which is outside a block of 16.
TEST(LinesTest, StaleCacheIsCaught)
{
	// An element stored behind the cache's back.
	EXPECT_DEATH(
		{
			char **a = addLine(nullptr, (void *)"a");
			a[2] = (char *)"sneaked in";
			addLine(a, (void *)"b");
		},
		AssertionOf("space[i] == 0"));
	// A cached count that claims more elements than the block holds.
	EXPECT_DEATH(
		{
			char **a = addLine(nullptr, (void *)"a");
			addLine_lasti = LSIZ(a) - 1;
			addLine(a, (void *)"b");
		},
		AssertionOf("i < LSIZ(space)"));
}

TEST(LinesTest, PopEmptiesAndRefillsFromSlotOne)
{
	EXPECT_EQ(popLine(nullptr), nullptr);
	char **e = allocLines(4);
	EXPECT_EQ(popLine(e), nullptr) << "an empty array has nothing to pop";
	freeLines(e, nullptr);

	char **a = Make({"a", "b", "c"});
	// Takes the cache away from a, so the first pop must walk a to find its end and then cache it
	// with the new count of 2.
	char **other = Make({"z"});   // a pop of a must walk it again
	// A popped element belongs to the caller, which has to free it.
	char *p = static_cast<char *>(popLine(a));
	EXPECT_STREQ(p, "c");
	free(p);
	EXPECT_EQ(addLine_lastp, a);
	EXPECT_EQ(addLine_lasti, 2);
	for (const char *want : {"b", "a"}) {
		p = static_cast<char *>(popLine(a));
		EXPECT_STREQ(p, want);
		free(p);
	}
	EXPECT_EQ(popLine(a), nullptr);
	EXPECT_EQ(nLines(a), 0);
	// Popping every element leaves the block itself in place, so the next append reuses it and the
	// address stays the same.
	char **same = addLine(a, strdup("new"));
	EXPECT_EQ(same, a) << "refilling does not grow";
	EXPECT_STREQ(a[1], "new") << "refills from slot 1";
	EXPECT_EQ(a[2], nullptr);
	freeLines(a, free);
	freeLines(other, free);
}

// Odd, even and single counts are covered, because the middle element has a partner only when the
// count is even. The array is reversed in place, so the pointer held by the caller stays good.
TEST(LinesTest, ReverseLines)
{
	struct Row {
		Strings in, want;
	} rows[] = {
		{{"a", "b", "c"}, {"c", "b", "a"}},
		{{"a", "b", "c", "d"}, {"d", "c", "b", "a"}},
		{{"a"}, {"a"}},
	};
	for (auto &r : rows) {
		char **a = Make(r.in);
		reverseLines(a);
		EXPECT_EQ(Elems(a), r.want);
		EXPECT_EQ(nLines(a), (int)r.want.size()) << "the count cache stays valid";
		freeLines(a, free);
	}
	reverseLines(nullptr);
}

// A NULL comparison function sorts as text, where "10" comes before "9" because '1' is less than
// '9'. With number_sort the same two come out as 9, 10.
TEST(LinesTest, SortLinesByStringOrNumber)
{
	struct Row {
		sortfn compar;
		Strings in, want;
	} rows[] = {
		{nullptr, {"b", "10", "a", "9"}, {"10", "9", "a", "b"}},
		{string_sort, {"b", "a", "ab"}, {"a", "ab", "b"}},
		// 9 before 10; equal numbers (5, 5x and a, b as 0) fall back to strcmp.
		{number_sort, {"10", "b", "5x", "9", "5", "a"}, {"a", "b", "5", "5x", "9", "10"}},
		{number_sort, {"-3", "2", "-10"}, {"-10", "-3", "2"}},
	};
	for (auto &r : rows) {
		char **a = Make(r.in);
		sortLines(a, r.compar);
		EXPECT_EQ(Elems(a), r.want);
		freeLines(a, free);
	}
	sortLines(nullptr, nullptr);
}

// The result is also sorted: the third row has no duplicates and still comes back as a, b, c.
// Callers that need the original order cannot use this function.
TEST(LinesTest, UniqLinesKeepsFirstOfEachAndFreesTheRest)
{
	struct Row {
		Strings in, want;
		int freed;
	} rows[] = {
		{{"b", "a", "b", "a"}, {"a", "b"}, 2},
		{{"x", "x", "x", "y", "x"}, {"x", "y"}, 3},
		{{"c", "a", "b"}, {"a", "b", "c"}, 0},
	};
	for (auto &r : rows) {
		char **a = Make(r.in);
		// Reset for each row. The freeLines call below uses plain free, so the count covers only
		// the copies dropped by uniqLines.
		g_freed = 0;
		uniqLines(a, countFree);
		EXPECT_EQ(Elems(a), r.want);
		EXPECT_EQ(g_freed, r.freed) << "freep gets every dropped copy";
		freeLines(a, free);
	}
	uniqLines(nullptr, countFree);
}

TEST(LinesTest, SameLines)
{
	char **ab = Make({"a", "b"});
	char **ab2 = Make({"a", "b"});
	char **ac = Make({"a", "c"});
	char **abc = Make({"a", "b", "c"});
	// The two empty arrays have different capacities, which shows that only the elements are
	// compared.
	char **e1 = allocLines(4);
	char **e2 = allocLines(8);
	EXPECT_EQ(sameLines(ab, ab2), 1);
	EXPECT_EQ(sameLines(ab, ac), 0) << "strings differ";
	EXPECT_EQ(sameLines(ab, abc), 0) << "counts differ";
	EXPECT_EQ(sameLines(e1, e2), 1) << "two empty arrays are the same";
	// An empty block equals another empty block, but NULL equals nothing, not even NULL. A caller
	// that treats NULL as an empty array must check for it first.
	EXPECT_EQ(sameLines(nullptr, nullptr), 0) << "NULL arrays are never the same";
	EXPECT_EQ(sameLines(e1, nullptr), 0);
	for (char **a : {ab, ab2, ac, abc}) freeLines(a, free);
	freeLines(e1, nullptr);
	freeLines(e2, nullptr);
}

TEST(LinesTest, FreeLinesPassesEachElement)
{
	char **a = Make({"a", "b", "c"});
	g_freed = 0;
	freeLines(a, countFree);
	EXPECT_EQ(g_freed, 3);
	freeLines(nullptr, countFree);
	EXPECT_EQ(g_freed, 3);
}

// Every element with the given text goes, and the return value is how many went. The rest close up
// towards slot 1 in their old order. Because the count has changed, the cache is dropped, but only
// if something was removed.
TEST(LinesTest, RemoveLine)
{
	char **a = Make({"x", "y", "x"});
	g_freed = 0;
	EXPECT_EQ(removeLine(a, "x", countFree), 2);
	EXPECT_EQ(g_freed, 2);
	EXPECT_EQ(Elems(a), Strings{"y"});
	EXPECT_EQ(a[2], nullptr) << "the slots left behind are NULL";
	EXPECT_EQ(addLine_lastp, kNone) << "a removal sets the cache to none";

	// With the cache at none, this append recounts the one element left and puts "z" in slot 2.
	a = addLine(a, strdup("z"));
	EXPECT_EQ(addLine_lastp, a);
	EXPECT_EQ(removeLine(a, "absent", countFree), 0);
	EXPECT_EQ(addLine_lastp, a) << "nothing removed leaves the cache alone";
	EXPECT_EQ(addLine_lasti, 2);
	EXPECT_EQ(removeLine(nullptr, "x", countFree), 0);

	char **b = Make({"a", "b", "a", "c", "a"});
	EXPECT_EQ(removeLine(b, "a", free), 3);
	EXPECT_EQ(Elems(b), (Strings{"b", "c"})) << "the others keep their order";
	freeLines(a, free);
	freeLines(b, free);
}

// The position counts from 1, like the slots themselves, and the elements after it move down by
// one.
TEST(LinesTest, RemoveLineN)
{
	char **one = Make({"only"});
	removeLineN(one, 1, free);
	EXPECT_EQ(nLines(one), 0);
	EXPECT_EQ(one[1], nullptr);
	freeLines(one, nullptr);

	// A full block has no NULL slot: the shift must stop at the capacity.
	Strings v;
	for (int i = 1; i <= 15; i++) v.push_back(std::to_string(i));
	char **full = Make(v);
	ASSERT_EQ(LSIZ(full), 16);
	g_freed = 0;
	removeLineN(full, 3, countFree);
	EXPECT_EQ(g_freed, 1);
	// The vector counts from 0, so begin() + 2 is the array's element 3.
	v.erase(v.begin() + 2);
	EXPECT_EQ(Elems(full), v);
	EXPECT_EQ(full[15], nullptr);
	EXPECT_EQ(addLine_lastp, kNone);
	// Of 15 elements 14 are left, so this removes the last one and nothing has to move down.
	removeLineN(full, 14, free);   // the last element
	v.pop_back();
	EXPECT_EQ(Elems(full), v);
	freeLines(full, free);

	char **a = Make({"a"});
	// Slot 0 holds the capacity and is not an element, and a position equal to the capacity lies
	// just past the block. Both are caught by assertions before anything is moved.
	EXPECT_DEATH(removeLineN(a, 0, nullptr), AssertionOf("rm > 0"));
	EXPECT_DEATH(removeLineN(a, LSIZ(a), nullptr), AssertionOf("rm < (int)(long)space[0]"));
	freeLines(a, free);
}

TEST(LinesTest, EachSurvivesRemovingTheCurrentElement)
{
	char **a = Make({"a", "x", "x", "b", "x"});
	int i;
	// A removal brings the next element into slot i, so the same slot must be tested again before
	// the loop steps on. Here slot 2 loses both x's in turn and ends up with b; a single test
	// would skip the second x. At slot 3 the last x leaves NULL, and the a[i] test must come first
	// to keep strcmp from reading it.
	EACH_INDEX(a, i) {
		while (a[i] && strcmp(a[i], "x") == 0) removeLineN(a, i, free);
	}
	EXPECT_EQ(Elems(a), (Strings{"a", "b"}));
	freeLines(a, free);
}

// Separators go only between elements, and empty elements count: "", "x", "" joined with "--"
// gives "--x--".
TEST(LinesTest, JoinLines)
{
	struct Row {
		const char *sep;
		Strings in;
		const char *want;   // nullptr: no string at all
	} rows[] = {
		{",", {"a", "b", "c"}, "a,b,c"},
		{nullptr, {"a", "b"}, "ab"},
		{", ", {"one"}, "one"},
		{"--", {"", "x", ""}, "--x--"},
		{",", {}, nullptr},
	};
	for (auto &r : rows) {
		SCOPED_TRACE(r.want ? r.want : "(null)");
		// Make would return NULL for an empty list. allocLines gives a real block without elements
		// instead, and the NULL array gets its own check after the loop.
		char **a = r.in.empty() ? allocLines(4) : Make(r.in);
		char *j = joinLines(r.sep, a);
		if (r.want) {
			EXPECT_STREQ(j, r.want);
		} else {
			EXPECT_EQ(j, nullptr) << "no elements gives NULL, not an empty string";
		}
		EXPECT_EQ(nLines(a), (int)r.in.size()) << "the array is unchanged";
		// The joined string is a new allocation that the caller frees; for the row without a
		// string, free(NULL) does nothing.
		free(j);
		freeLines(a, free);
	}
	EXPECT_EQ(joinLines(",", nullptr), nullptr);
}

// Each character of delim separates on its own, and a run of them counts as one break. Separators
// at either end give no empty piece, so "/usr/bin:/bin:" yields two pieces.
TEST(LinesTest, SplitLine)
{
	struct Row {
		const char *line, *delim;
		Strings want;
	} rows[] = {
		{"  a  b ", " ", {"a", "b"}},
		{"", " ", {}},
		{"   ", " ", {}},
		{"a:b,,c", ":,", {"a", "b", "c"}},
		{"/usr/bin:/bin:", ":", {"/usr/bin", "/bin"}},
		{"word", " ", {"word"}},
	};
	for (auto &r : rows) {
		SCOPED_TRACE(r.line);
		char **a = splitLine(r.line, r.delim, nullptr);
		EXPECT_EQ(Elems(a), r.want);
		if (r.want.empty()) {
			EXPECT_EQ(a, nullptr) << "no piece leaves NULL as NULL";
		}
		freeLines(a, free);
	}
	char **t = Make({"first"});
	t = splitLine("x y", " ", t);
	EXPECT_EQ(Elems(t), (Strings{"first", "x", "y"})) << "pieces are appended";
	freeLines(t, free);
}

// Unlike splitLine, this keeps empty lines, so "a\n\nb" gives three elements and "" gives one
// empty element. A final newline adds no extra element. Carriage returns are dropped only directly
// before a newline, however many there are; at the end of the text they stay.
TEST(LinesTest, SplitLineToLines)
{
	struct Row {
		const char *line;
		Strings want;
	} rows[] = {
		{"a\r\nb\n", {"a", "b"}},
		{"a\n\nb", {"a", "", "b"}},
		{"", {""}},
		{"a\r", {"a\r"}},
		{"\r\r\n", {""}},
		{"one", {"one"}},
		{"x\ny\r", {"x", "y\r"}},
	};
	for (auto &r : rows) {
		SCOPED_TRACE(r.line);
		char **a = splitLineToLines(r.line, nullptr);
		EXPECT_EQ(Elems(a), r.want);
		freeLines(a, free);
	}
	EXPECT_EQ(splitLineToLines(nullptr, nullptr), nullptr);
}

class LinesFileTest : public TempDirTest {};

TEST_F(LinesFileTest, File2Lines)
{
	// With its newline, the 2046 line takes 2047 bytes and the 2047 line exactly 2048, so the
	// lengths fall on both sides of the buffer's limit. The 5000 line needs more than two buffers.
	std::string l2046(2046, 'a'), l2047(2047, 'b'), l2048(2048, 'c'), l5000(5000, 'd');
	struct Row {
		const char *name;
		std::string data;
		Strings want;
	} rows[] = {
		{"crlf", "x\r\n", {"x"}},
		{"empty line", "\n", {""}},
		{"lines", "a\nb\r\r\n\nc\n", {"a", "b", "", "c"}},
		{"no final newline", "a\nlast", {"a", "last"}},
		{"final carriage return kept", "a\r", {"a\r"}},
		{"only carriage returns", "\r\r\n", {""}},
		// Lines of any length stay whole, around the 2048-byte buffer too.
		{"2046", l2046 + "\nz\n", {l2046, "z"}},
		{"2047", l2047 + "\nz\n", {l2047, "z"}},
		{"2048", l2048 + "\r\nz\n", {l2048, "z"}},
		{"5000", l5000 + "\n" + l5000, {l5000, l5000}},
		// A NUL ends the element's text, not the line.
		{"nul", std::string("a\0b\nc\n", 6), {"a", "c"}},
	};
	for (auto &r : rows) {
		SCOPED_TRACE(r.name);
		WriteFile("f", r.data);
		char **a = file2Lines(nullptr, "f");
		EXPECT_EQ(Elems(a), r.want);
		freeLines(a, free);
	}

	WriteFile("empty", "");
	// An empty file has no lines at all, whereas splitLineToLines turns an empty string into one
	// empty element.
	EXPECT_EQ(file2Lines(nullptr, "empty"), nullptr) << "an empty file adds nothing";
	EXPECT_EQ(file2Lines(nullptr, "missing"), nullptr);
	EXPECT_EQ(file2Lines(nullptr, nullptr), nullptr);

	char **a = Make({"kept"});
	WriteFile("f", "new\n");
	a = file2Lines(a, "f");
	EXPECT_EQ(Elems(a), (Strings{"kept", "new"})) << "lines are appended";
	// A file that cannot be read gives back the array passed in, so assigning the result never
	// loses what was collected so far.
	char **same = file2Lines(a, "missing");
	EXPECT_EQ(same, a);
	freeLines(a, free);
}

TEST_F(LinesFileTest, Lines2File)
{
	EXPECT_EQ(lines2File(nullptr, "null"), 0);
	EXPECT_TRUE(FileHasContents("null", "")) << "a NULL array gives an empty file";

	// The mask is fixed around the call because the mode expected for the new file, 0644, depends
	// on it.
	mode_t old = umask(022);
	char **a = Make({"a", "", "b c"});
	EXPECT_EQ(lines2File(a, "out"), 0);
	umask(old);
	EXPECT_TRUE(FileHasContents("out", "a\n\nb c\n"));
	EXPECT_TRUE(HasMode("out", 0644)) << "0666 less the umask";

	// The empty middle element makes this a useful round trip, since it must survive as a line of
	// its own.
	char **back = file2Lines(nullptr, "out");
	EXPECT_EQ(sameLines(a, back), 1) << "file2Lines reads back what lines2File wrote";
	freeLines(back, free);

	WriteFile("long", std::string(100, 'x'));
	char **one = Make({"short"});
	EXPECT_EQ(lines2File(one, "long"), 0);
	EXPECT_TRUE(FileHasContents("long", "short\n")) << "an existing file is truncated";

	// Missing directories are not created here, unlike in filecopy, so the open fails.
	EXPECT_EQ(lines2File(a, "no/such/dir/f"), -1);
	EXPECT_EQ(lines2File(a, nullptr), -1);
	// The device opens but its writes fail, so this reaches an error after a successful open. It
	// is skipped where the device is absent or not writable.
	if (access("/dev/full", W_OK) == 0) {
		EXPECT_EQ(lines2File(a, "/dev/full"), -1) << "a failed write is a failure";
	}
	freeLines(a, free);
	freeLines(one, free);
}

// ---------------------------------------------------------- octal_escaped

TEST(OctalEscapedTest, BytesOutsidePrintableAsciiAndThoseAskedFor)
{
	// An escape is a backslash and three octal digits, so byte 0x1f becomes \037. Because a
	// backslash stays raw unless it is listed in also, a text that already contains \011 looks the
	// same as an escaped tab; pass "\\" where the two must be told apart. The explicit length 4
	// keeps the leading NUL in the input.
	const struct {
		std::string in;
		const char *also;
		std::string out;
	} rows[] = {
	    {"", "", ""},
	    {"plain text ~!", "", "plain text ~!"},
	    {"a\\b", "", "a\\b"},                    // the backslash as itself
	    {"a\\b", "\\", "a\\134b"},               // ... or escaped when asked
	    {std::string("\0\x01\x1f\x7f", 4), "", "\\000\\001\\037\\177"},
	    {"\xc3\xa9\xff", "", "\\303\\251\\377"},  // no byte above 0x7e raw
	    {"tab\there\n", "", "tab\\011here\\012"},
	    {"a|b", "|", "a\\174b"},
	};
	for (auto &r : rows) {
		SCOPED_TRACE(r.out);
		EXPECT_EQ(r.out, octal_escaped(r.in, r.also));
	}
}

}  // namespace
