// Tests of the stream format's library (lode/format): the scan of each
// number field, row by row with the odd forms a reader meets, and the fields
// it writes, checked against bytes written out by hand.
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "format.h"

namespace {

using lodefmt::Kind;

// A stream in memory, read as a reader reads its input; used counts what was
// taken from it.
class StringSource : public lodefmt::Source {
public:
	explicit StringSource(std::string s) : s_(std::move(s)) {}
	int read(char *buf, int n) override
	{
		// Capping k at what is left keeps used from passing the string's size, so the unsigned
		// subtraction can't wrap. Once all is taken k is 0, and that return of 0 is how a reader
		// sees the end of the input.
		size_t k = std::min(s_.size() - used, (size_t)n);
		memcpy(buf, s_.data() + used, k);
		used += k;
		return (int)k;
	}
	// Public so that a test can check how far a read went, not just what it returned.
	size_t used = 0;

private:
	std::string s_;
};

TEST(FormatTest, LengthFieldsScanAsLodeReadsThem)
{
	struct Row {
		const char *field;
		int want;
	};
	// The scan skips blanks, takes one sign and stops at the first byte that is no digit, so
	// "12ab" is 12. A field with no number gives 0, the same as "0000"; a caller can't tell the
	// two apart by the value.
	constexpr Row kRows[] = {
	    {"0012", 12}, {"  12", 12}, {"+012", 12},  {"12ab", 12}, {"1023", 1023}, {"1024", 1024},
	    {"   0", 0},  {"0000", 0},  {"abcd", 0},   {"    ", 0},  {"  -7", -7},   {"-007", -7},
	    {"  -5", -5}, {" -99", -99}, {"\t 12", 12},
	};
	for (const Row &r : kRows) {
		SCOPED_TRACE(r.field);
		EXPECT_EQ(lodefmt::length_value(r.field), r.want);
	}
}

TEST(FormatTest, LengthFieldsLeadToAnEntryOrAnEnd)
{
	using lodefmt::Lead;
	struct Row {
		const char *field;
		Lead::What what;
		int value;
	};
	// The value decides the case: 1 to 1023 is an entry, 1024 and up is too long, 0 is the end, -7
	// is a restart. The other negative values here are errors with the sign dropped: "  -2" scans
	// as -2 and comes out as kError with 2.
	constexpr Row kRows[] = {
	    {"0001", Lead::kEntry, 1},   {"1023", Lead::kEntry, 1023}, {"1024", Lead::kTooLong, 1024},
	    {"9999", Lead::kTooLong, 9999}, {"   0", Lead::kEnd, 0},      {"abcd", Lead::kEnd, 0},
	    {"  -7", Lead::kRestart, 0},  {"-007", Lead::kRestart, 0},  {"  -2", Lead::kError, 2},
	    {"  -9", Lead::kError, 9},    {"-999", Lead::kError, 999},
	};
	for (const Row &r : kRows) {
		SCOPED_TRACE(r.field);
		Lead l = lodefmt::lead_value(r.field);
		EXPECT_EQ(l.what, r.what);
		EXPECT_EQ(l.value, r.value);
	}
}

TEST(FormatTest, KindFieldsScanAsLodeReadsThem)
{
	struct Row {
		const char *field;
		Kind kind;
		int target_length;
		bool size_ok;
		unsigned size;
	};
	// A link's target length is scanned from the last four bytes alone: "SLNK00  12" gives 12,
	// where a scan of all six after the letters would stop at the blank with 0. The letters must
	// be capitals, so "slnk000012" is taken for a file whose size can't be read. A size must fit
	// 32 bits: 4294967295 passes, 4294967296 doesn't.
	constexpr Row kRows[] = {
	    {"0000000003", Kind::kFile, 0, true, 3},
	    {"         3", Kind::kFile, 0, true, 3},
	    {"3         ", Kind::kFile, 0, true, 3},
	    {"+000000003", Kind::kFile, 0, true, 3},
	    {"-000000000", Kind::kFile, 0, true, 0},
	    {"-000000001", Kind::kFile, 0, false, 0},
	    {"12xxxxxxxx", Kind::kFile, 0, true, 12},
	    {"4294967295", Kind::kFile, 0, true, 4294967295u},
	    {"4294967296", Kind::kFile, 0, false, 0},
	    {"9999999999", Kind::kFile, 0, false, 0},
	    {"xxxxxxxxxx", Kind::kFile, 0, false, 0},
	    {"          ", Kind::kFile, 0, false, 0},
	    {"SLNK000012", Kind::kSymlink, 12, false, 0},
	    {"SLNK00  12", Kind::kSymlink, 12, false, 0},
	    {"SLNK00abcd", Kind::kSymlink, 0, false, 0},
	    {"HLNK001024", Kind::kHardlink, 1024, false, 0},
	    {"HLNK00-001", Kind::kHardlink, -1, false, 0},
	    {"slnk000012", Kind::kFile, 0, false, 0},
	};
	for (const Row &r : kRows) {
		SCOPED_TRACE(r.field);
		lodefmt::KindField k = lodefmt::kind_value(r.field);
		EXPECT_EQ(k.kind, r.kind);
		EXPECT_EQ(k.target_length, r.target_length);
		// A link has size_ok false and size 0 just as a file with a bad size has, so kind has to
		// be looked at before size_ok.
		EXPECT_EQ(k.size_ok, r.size_ok);
		EXPECT_EQ(k.size, r.size);
	}
}

TEST(FormatTest, ChecksumAndModeFieldsScanAsLodeComparesThem)
{
	struct Row {
		const char *field;
		unsigned want;
	};
	// Bad fields don't share one value. Letters give 0, while blanks, a negative number and one
	// beyond 32 bits give all ones.
	constexpr Row kSums[] = {
	    {"0038404390", 38404390}, {"  38404390", 38404390}, {"38404390  ", 38404390},
	    {"xxxxxxxxxx", 0},        {"          ", 0xffffffffu}, {"9999999999", 0xffffffffu},
	    {"-000000001", 0xffffffffu},
	};
	for (const Row &r : kSums) {
		SCOPED_TRACE(r.field);
		EXPECT_EQ(lodefmt::sum_value(r.field), r.want);
	}
	// Modes are octal: "999" holds no octal digit and gives 0, and "7  " ends at the blank with
	// 07. Blanks and a negative number give 0777, which is all ones in the nine bits of a mode.
	constexpr Row kModes[] = {
	    {"644", 0644}, {"  7", 07}, {"7  ", 07}, {"999", 0}, {"abc", 0}, {"   ", 0777}, {"-77", 0777}, {"+64", 064},
	};
	for (const Row &r : kModes) {
		SCOPED_TRACE(r.field);
		EXPECT_EQ(lodefmt::mode_value(r.field), r.want);
	}
}

// The scans read their width and not a byte past it: a field need not be
// followed by a NUL.
TEST(FormatTest, ScansStopAtTheFieldsWidth)
{
	// The byte after each field is a digit, so a scan that ran on would change the value: one byte
	// more of "0012345" would make 123 instead of 12.
	EXPECT_EQ(lodefmt::length_value("0012345"), 12);
	EXPECT_EQ(lodefmt::kind_value("000000000345").size, 3u);
	EXPECT_EQ(lodefmt::sum_value("00000000019"), 1u);
	EXPECT_EQ(lodefmt::mode_value("6447"), 0644u);
	// Blanks use up the width, so the 7, the fifth byte, is outside the field. A plain sscanf with
	// %4d would find it, as sscanf doesn't count the blanks it skips.
	std::string spaces(4, ' ');
	EXPECT_EQ(lodefmt::length_value((spaces + "7").c_str()), 0) << "four blanks hold no number";
}

// The scans read a field the way sscanf reads it with the width as its
// field width (lode's format was defined by that reading): every field of
// up to 4 bytes made of blanks, signs, digits of both bases, a letter and a
// NUL, and fields of up to 16 bytes drawn from them at random, give sscanf's
// result and value; the unsigned scans give -1 where sscanf's value would
// not fit 32 bits or is negative.
TEST(FormatTest, NumberScansReadWhatSscanfReads)
{
	static const char kBytes[] = {' ', '\t', '\n', '+', '-', '0', '3', '7', '8', '9', 'x', '\0'};
	constexpr int kCount = sizeof kBytes;
	auto check = [](const char *field, int width) {
		// The copy ends at the field's width, with a NUL from the zeroed array. Without that end
		// sscanf could skip leading blanks and read on past the field. The 17 bytes hold the
		// widest field, 16, and the NUL.
		char text[17] = {};
		memcpy(text, field, (size_t)width);
		// Built with its length, the string keeps a NUL inside the field and shows what follows it
		// in a failure's message.
		SCOPED_TRACE(testing::PrintToString(std::string(field, (size_t)width)));
		char fmt[16];
		// Both start at the same value because sscanf stores nothing when it finds no number: got
		// then equals want only if scan_int left it alone too.
		int want = 0x5a5a, got = 0x5a5a;
		// The format is itself made by a format: width 4 gives "%4d", and below "%4llu" or
		// "%4llo".
		snprintf(fmt, sizeof fmt, "%%%dd", width);
		const int want_result = sscanf(text, fmt, &want);
		EXPECT_EQ(lodefmt::scan_int(field, width, &got), want_result) << "%d";
		EXPECT_EQ(got, want) << "%d";
		for (int base : {10, 8}) {
			// Read as 64 bits, which hold any 16 digits, so that a value beyond 32 bits can be
			// seen and not just its low half.
			unsigned long long wide = 0;
			snprintf(fmt, sizeof fmt, base == 8 ? "%%%dllo" : "%%%dllu", width);
			int result = sscanf(text, fmt, &wide);
			unsigned want_u = 0x5a5a, got_u = 0x5a5a;
			// This catches negative numbers too: sscanf takes "-1" for an unsigned conversion and
			// wraps it to the largest 64-bit value. "-0" stays 0 and is a good number.
			if (result == 1 && wide > 0xffffffffu) result = -1;
			if (result == 1) want_u = (unsigned)wide;
			EXPECT_EQ(lodefmt::scan_unsigned(field, width, base, &got_u), result) << "base " << base;
			EXPECT_EQ(got_u, want_u) << "base " << base;
		}
	};
	char field[16];
	for (int width = 1; width <= 4; width++) {
		int all = 1;
		for (int i = 0; i < width; i++) all *= kCount;
		for (int n = 0; n < all; n++) {
			// The digits of n in base 12, lowest first, pick the bytes, so each n gives a
			// different field. With width 2, n = 15 gives 3 and then 1: '+' and a tab.
			for (int i = 0, k = n; i < width; i++, k /= kCount) field[i] = kBytes[k % kCount];
			check(field, width);
		}
	}
	// Longer fields, mostly digits after a few blanks and a sign, so that
	// values beyond 32 bits come up; a fixed sequence, the same each run.
	uint32_t state = 12345;
	// The comma steps the state first and then returns its upper 16 bits, from 0 to 65535. The
	// result is never negative, so the remainders taken below can serve as indexes.
	auto next = [&state]() { return state = state * 1103515245u + 12345u, (int)(state >> 16); };
	for (int n = 0; n < 20000; n++) {
		// 5 to 16 bytes, the most that field, and text in check, can hold.
		const int width = 5 + next() % 12;
		for (int i = 0; i < width; i++) {
			const int r = next() % 16;
			// The first three bytes come from kBytes, which leaves room for blanks and a sign;
			// after them ten draws in sixteen give a digit at once.
			field[i] = r < 10 && i > 2 ? "0123456789"[r] : kBytes[next() % kCount];
		}
		check(field, width);
	}
}

TEST(FormatTest, WritesAnEntryByteForByte)
{
	// A file "a/b" holding "abc" with mode 644 in a stream with modes.
	char buf[64];
	size_t n = lodefmt::put_head(buf, "a/b", 3, Kind::kFile, 3);
	// The put functions return the number of bytes written, and the string is built from that
	// count, not from a NUL.
	std::string e(buf, n);
	e += "abc";
	n = lodefmt::put_sum(buf, 38404390);
	// The mode goes in right behind the ten bytes of the checksum. The value has the regular
	// file's type bits as well, and the field must show just the permissions, 644.
	n += lodefmt::put_mode(buf + n, 0100644);
	e.append(buf, n);
	// In fields: 0003, a/b, 0000000003, abc, 0038404390, 644.
	EXPECT_EQ(e, "0003a/b0000000003abc0038404390644");

	struct Row {
		Kind kind;
		uint32_t value;
		const char *want;
	};
	constexpr Row kKinds[] = {
	    {Kind::kFile, 0, "0000000000"},
	    {Kind::kFile, 4294967295u, "4294967295"},
	    {Kind::kSymlink, 1, "SLNK000001"},
	    {Kind::kHardlink, 1023, "HLNK001023"},
	};
	for (const Row &r : kKinds) {
		SCOPED_TRACE(r.want);
		// An assertion that ends the test, since the lines below read ten bytes of buf.
		ASSERT_EQ(lodefmt::put_kind(buf, r.kind, r.value), 10u);
		EXPECT_EQ(std::string(buf, 10), r.want);
		// What was written must also read back the same; the value returns as the size for a file
		// and as the target length for a link.
		lodefmt::KindField k = lodefmt::kind_value(buf);
		EXPECT_EQ(k.kind, r.kind);
		EXPECT_EQ(r.kind == Kind::kFile ? k.size : (uint32_t)k.target_length, r.value);
	}
}

TEST(FormatTest, MarkersAndHeaders)
{
	struct Row {
		int error;
		const char *want;
	};
	// The marker is the code made negative whatever its sign, so 5 gives "  -5" and -9 gives "
	// -9". Four bytes is the least width, not a limit: 1234 takes five.
	constexpr Row kRows[] = {{0, "   0"}, {2, "  -2"}, {5, "  -5"}, {7, "  -7"}, {-9, "  -9"}, {1234, "-1234"}};
	for (const Row &r : kRows) {
		SCOPED_TRACE(r.want);
		char buf[16];
		size_t n = lodefmt::put_marker(buf, r.error);
		EXPECT_EQ(std::string(buf, n), r.want);
	}
	EXPECT_EQ(lodefmt::length_value("  -7"), lodefmt::kRestartMarker);
	EXPECT_STREQ(lodefmt::error_reason(5), "file changed size");
	EXPECT_STREQ(lodefmt::error_reason(6), "VAULT lookup failed");
	// A code without a text gives a null pointer, which a caller must check for before printing. 7
	// is among them, being the restart marker.
	EXPECT_EQ(lodefmt::error_reason(7), nullptr);
	EXPECT_EQ(lodefmt::error_reason(1), nullptr);

	// The flag says which variant is wanted: an m before the version for a stream with modes, a
	// blank for one without. The other variant's magic is refused.
	EXPECT_TRUE(lodefmt::is_magic("LODE vm1.4", true));
	EXPECT_FALSE(lodefmt::is_magic("LODE vm1.4", false));
	EXPECT_TRUE(lodefmt::is_magic("LODE v 1.4", false));
	EXPECT_FALSE(lodefmt::is_magic("LODE v 1.5", false));
	// A symbolic link has the mode field even in a stream without modes, and a hard link there has
	// none.
	EXPECT_TRUE(lodefmt::has_mode_field(Kind::kSymlink, false));
	EXPECT_FALSE(lodefmt::has_mode_field(Kind::kHardlink, false));
	EXPECT_TRUE(lodefmt::has_mode_field(Kind::kFile, true));
}

TEST(FormatTest, HeadersAreReadAndJudged)
{
	using lodefmt::HeaderRead;
	struct Row {
		std::string in;
		bool modes;
		HeaderRead want;
		const char *text;  // what the header buffer holds after the read
	};
	// A magic of the other variant is told apart from a foreign one, and an input that ends inside
	// it is short. In the first two rows the bytes after the magic must stay in the source for the
	// next read.
	const Row kRows[] = {
	    {"LODE vm1.4   0", true, HeaderRead::kOk, "LODE vm1.4"},
	    {"LODE v 1.4   0", false, HeaderRead::kOk, "LODE v 1.4"},
	    {"LODE v 1.4", true, HeaderRead::kOtherVariant, "LODE v 1.4"},
	    {"LODE vm1.4", false, HeaderRead::kOtherVariant, "LODE vm1.4"},
	    {"LODE v 1.5", false, HeaderRead::kForeign, "LODE v 1.5"},
	    {"lode vm1.4", true, HeaderRead::kForeign, "lode vm1.4"},
	    {"LODE", true, HeaderRead::kShort, "LODE"},
	    {"", true, HeaderRead::kShort, ""},
	};
	for (const Row &r : kRows) {
		SCOPED_TRACE(r.in);
		StringSource in(r.in);
		// One byte more than the magic for the NUL, which must be there after a short read too, as
		// the comparison below reads a C string.
		char header[lodefmt::kMagicWidth + 1];
		EXPECT_EQ(lodefmt::read_header(in, r.modes, header), r.want);
		EXPECT_STREQ(header, r.text);
		EXPECT_EQ(in.used, std::min<size_t>(r.in.size(), lodefmt::kMagicWidth));
	}
}

TEST(FormatTest, AnEntrysHeadIsReadUpToItsBody)
{
	using lodefmt::HeadRead;
	using lodefmt::Lead;
	struct Row {
		const char *name;
		std::string in;
		HeadRead want;
		Lead::What what;
		int value;
		size_t used;  // the bytes the read takes: none of the body, nothing after a marker
		std::string path;
		Kind kind;
		// The size for a file, the target's length for a link.
		unsigned size_or_target;
	};
	// For a full head, used is 4 for the length, the path's bytes and 10 for the kind: 4 + 3 + 10
	// = 17 for "a/b", with the body left unread. A marker or a length that is too long stops the
	// read after 4. A cut field counts the bytes it did get, so "0003a/" gives 6.
	const Row kRows[] = {
	    {"a file", "0003a/b0000000003abc", HeadRead::kHead, Lead::kEntry, 3, 17, "a/b", Kind::kFile, 3},
	    {"odd number forms", "  03a/b+000000003abc", HeadRead::kHead, Lead::kEntry, 3, 17, "a/b", Kind::kFile, 3},
	    {"a symbolic link", "0001lSLNK000001t", HeadRead::kHead, Lead::kEntry, 1, 15, "l", Kind::kSymlink, 1},
	    {"a hard link", "0001hHLNK000003a/b", HeadRead::kHead, Lead::kEntry, 1, 15, "h", Kind::kHardlink, 3},
	    {"a path with a NUL", std::string("0003a\0b0000000000", 17), HeadRead::kHead, Lead::kEntry, 3, 17,
	     std::string("a\0b", 3), Kind::kFile, 0},
	    {"the end", "   0junk", HeadRead::kHead, Lead::kEnd, 0, 4, "", Kind::kFile, 0},
	    {"no number", "abcdjunk", HeadRead::kHead, Lead::kEnd, 0, 4, "", Kind::kFile, 0},
	    {"a restart", "  -7LODE vm1.4", HeadRead::kHead, Lead::kRestart, 0, 4, "", Kind::kFile, 0},
	    {"an error marker", "  -5", HeadRead::kHead, Lead::kError, 5, 4, "", Kind::kFile, 0},
	    {"too long", "1024" + std::string(1030, 'a'), HeadRead::kHead, Lead::kTooLong, 1024, 4, "", Kind::kFile, 0},
	    {"the input ends", "", HeadRead::kInputEnd, Lead::kEnd, 0, 0, "", Kind::kFile, 0},
	    {"cut in the length", "00", HeadRead::kShortLength, Lead::kEnd, 0, 2, "", Kind::kFile, 0},
	    {"cut in the path", "0003a/", HeadRead::kShortPath, Lead::kEntry, 3, 6, "", Kind::kFile, 0},
	    {"cut in the kind", "0003a/b00000", HeadRead::kShortKind, Lead::kEntry, 3, 12, "", Kind::kFile, 0},
	};
	for (const Row &r : kRows) {
		SCOPED_TRACE(r.name);
		StringSource in(r.in);
		lodefmt::Head head{};
		ASSERT_EQ(lodefmt::read_head(in, &head), r.want);
		EXPECT_EQ(in.used, r.used);
		// Without a whole length field there is no lead to check; the row's what and value are
		// fillers.
		if (r.want == HeadRead::kInputEnd || r.want == HeadRead::kShortLength) continue;
		EXPECT_EQ(head.lead.what, r.what);
		EXPECT_EQ(head.lead.value, r.value);
		// A cut path or kind still has its lead, checked above, but the path and the kind are
		// checked just for an entry whose head was read in full.
		if (r.want != HeadRead::kHead || r.what != Lead::kEntry) continue;
		// Compared by length, since a path may hold a NUL; the next line checks the NUL that ends
		// it.
		EXPECT_EQ(std::string(head.path, (size_t)r.value), r.path);
		EXPECT_EQ(head.path[r.value], 0);
		EXPECT_EQ(head.kind_field[lodefmt::kKindWidth], 0);
		EXPECT_EQ(head.kind.kind, r.kind);
		if (r.kind == Kind::kFile) {
			EXPECT_TRUE(head.kind.size_ok);
			EXPECT_EQ(head.kind.size, r.size_or_target);
		} else {
			EXPECT_EQ((unsigned)head.kind.target_length, r.size_or_target);
		}
	}

	// The checksum and mode fields after the body.
	StringSource tail("0038404390644");
	uint32_t sum = 0;
	unsigned mode = 0;
	EXPECT_TRUE(lodefmt::read_sum(tail, &sum));
	EXPECT_TRUE(lodefmt::read_mode(tail, &mode));
	EXPECT_EQ(sum, 38404390u);
	EXPECT_EQ(mode, 0644u);
	EXPECT_FALSE(lodefmt::read_mode(tail, &mode)) << "the input has ended";
}

}  // namespace
