// Tests of the stream format's library (lode/format): the scan of each
// number field, row by row with the odd forms a reader meets, and the fields
// it writes, checked against bytes written out by hand.
#include <string>

#include <gtest/gtest.h>

#include "format.h"

namespace {

using lodefmt::Kind;

TEST(FormatTest, LengthFieldsScanAsLodeReadsThem)
{
	struct Row {
		const char *field;
		int want;
	};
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
	constexpr Row kSums[] = {
	    {"0038404390", 38404390}, {"  38404390", 38404390}, {"38404390  ", 38404390},
	    {"xxxxxxxxxx", 0},        {"          ", 0xffffffffu}, {"9999999999", 0xffffffffu},
	    {"-000000001", 0xffffffffu},
	};
	for (const Row &r : kSums) {
		SCOPED_TRACE(r.field);
		EXPECT_EQ(lodefmt::sum_value(r.field), r.want);
	}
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
	EXPECT_EQ(lodefmt::length_value("0012345"), 12);
	EXPECT_EQ(lodefmt::kind_value("000000000345").size, 3u);
	EXPECT_EQ(lodefmt::sum_value("00000000019"), 1u);
	EXPECT_EQ(lodefmt::mode_value("6447"), 0644u);
	std::string spaces(4, ' ');
	EXPECT_EQ(lodefmt::length_value((spaces + "7").c_str()), 0) << "four blanks hold no number";
}

TEST(FormatTest, WritesAnEntryByteForByte)
{
	// A file "a/b" holding "abc" with mode 644 in a stream with modes.
	char buf[64];
	size_t n = lodefmt::put_head(buf, "a/b", 3, Kind::kFile, 3);
	std::string e(buf, n);
	e += "abc";
	n = lodefmt::put_sum(buf, 38404390);
	n += lodefmt::put_mode(buf + n, 0100644);
	e.append(buf, n);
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
		ASSERT_EQ(lodefmt::put_kind(buf, r.kind, r.value), 10u);
		EXPECT_EQ(std::string(buf, 10), r.want);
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
	EXPECT_EQ(lodefmt::error_reason(7), nullptr);
	EXPECT_EQ(lodefmt::error_reason(1), nullptr);

	EXPECT_TRUE(lodefmt::is_magic("LODE vm1.4", true));
	EXPECT_FALSE(lodefmt::is_magic("LODE vm1.4", false));
	EXPECT_TRUE(lodefmt::is_magic("LODE v 1.4", false));
	EXPECT_FALSE(lodefmt::is_magic("LODE v 1.5", false));
	EXPECT_TRUE(lodefmt::has_mode_field(Kind::kSymlink, false));
	EXPECT_FALSE(lodefmt::has_mode_field(Kind::kHardlink, false));
	EXPECT_TRUE(lodefmt::has_mode_field(Kind::kFile, true));
}

}  // namespace
