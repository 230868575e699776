// Tests of the data buffers of utils/lines: packing of small appends,
// adoption of given blocks, growth of the array and its record, _pullup, and
// the limit on the number of chunks.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <random>
#include <string>

#include "utils.h"

namespace linestest {
// The result serves as the pattern that EXPECT_DEATH searches for in the dying child's stderr.
std::string AssertionOf(const std::string &expr);
}  // namespace linestest

namespace {

using linestest::AssertionOf;

// Slot 1 of the array holds the record, so chunks start at slot 2. Fetch it again after an append,
// because growth moves it.
dinfo *Info(char **d) { return reinterpret_cast<dinfo *>(d[1]); }

// A heap copy of s, to hand over as a gift.
char *Gift(const std::string &s)
{
	// Exactly s.size() bytes with no NUL behind them, so the length must travel with the block.
	char *p = static_cast<char *>(malloc(s.size()));
	memcpy(p, s.data(), s.size());
	return p;
}

// Callers must carry on with the returned pointer, since an append can create or grow the array.
// Without gift, s may be a temporary that dies after the call, so its bytes have to be copied.
char **Append(char **d, const std::string &s, int gift = 0)
{
	if (gift) return data_append(d, Gift(s), (int)s.size(), 1);
	return data_append(d, const_cast<char *>(s.data()), (int)s.size(), 0);
}

// Hands the buffer back as a string and releases it.
std::string Pullup(char **d)
{
	// A value no test expects, so a count that _pullup fails to set shows up.
	u32 n = 12345;
	// With 0 as the last argument the string is built from the count alone and relies on no NUL.
	// The buffer d is used up by this call.
	char *p = static_cast<char *>(_pullup(&n, d, 0));
	std::string s(p, n);
	free(p);
	return s;
}

// The record's invariants: bytes is the sum of the chunk counts, and the
// record is sized for the array.
::testing::AssertionResult Consistent(char **d)
{
	dinfo *s = Info(d);
	if (s->len[0] != LSIZ(d))
		return ::testing::AssertionFailure() << "len[0] " << s->len[0] << " but capacity " << LSIZ(d);
	// len[1] is the slot of the newest chunk, not the number of chunks: three chunks give 4.
	u32 sum = 0;
	for (int i = 2; i <= s->len[1]; i++) {
		if (!d[i]) return ::testing::AssertionFailure() << "no chunk in slot " << i;
		sum += s->len[i];
	}
	// The first test keeps the read inside the array. With capacity 4 and the newest chunk in slot
	// 3, 4 < 4 fails and d[4] is not touched.
	if (s->len[1] + 1 < LSIZ(d) && d[s->len[1] + 1])
		return ::testing::AssertionFailure() << "a chunk behind the newest";
	if (sum != s->bytes) return ::testing::AssertionFailure() << "chunks hold " << sum << ", bytes " << s->bytes;
	return ::testing::AssertionSuccess();
}

TEST(DataTest, EmptyAppendCreatesNothing)
{
	char x[] = "x";
	EXPECT_EQ(data_append(nullptr, x, 0, 0), nullptr);
	EXPECT_EQ(data_append(nullptr, Gift("abc"), 0, 1), nullptr) << "and frees a gift (leak check)";
	char **d = Append(nullptr, "abc");
	EXPECT_EQ(data_append(d, Gift("x"), 0, 1), d);
	EXPECT_EQ(data_length(d), 3u);
	EXPECT_EQ(Pullup(d), "abc");
	EXPECT_EQ(data_length(nullptr), 0u);
}

TEST(DataTest, SmallAppendsFillAFortyByteChunk)
{
	std::string ten(10, 'a');
	char **d = Append(nullptr, ten);
	EXPECT_EQ(LSIZ(d), 4);
	EXPECT_EQ(Info(d)->len[1], 2) << "the first chunk sits in slot 2";
	EXPECT_EQ(Info(d)->buflen, 40u) << "four times the append";
	EXPECT_EQ(Info(d)->left, 30u);
	char *first = d[2];
	d = Append(d, std::string(10, 'b'));
	d = Append(d, std::string(10, 'c'));
	EXPECT_EQ(Info(d)->len[1], 2) << "10 < 30, then 10 < 20: same chunk";
	EXPECT_EQ(Info(d)->left, 10u);
	EXPECT_EQ(Info(d)->len[2], 30);
	EXPECT_EQ(d[2], first);
	// The fit test is strict, so the last 10 bytes of the first chunk stay unused and its count
	// remains 30.
	d = Append(d, std::string(10, 'd'));
	EXPECT_EQ(Info(d)->len[1], 3) << "10 is not smaller than 10: a new chunk";
	EXPECT_EQ(Info(d)->buflen, 40u);
	EXPECT_EQ(Info(d)->left, 30u);
	EXPECT_EQ(Info(d)->len[3], 10);
	EXPECT_TRUE(Consistent(d));
	EXPECT_EQ(Pullup(d), std::string(10, 'a') + std::string(10, 'b') + std::string(10, 'c') + std::string(10, 'd'));
}

TEST(DataTest, ThousandBytesOpenAnExactChunk)
{
	char **d = Append(nullptr, std::string(999, 'x'));
	EXPECT_EQ(Info(d)->buflen, 3996u) << "999 still gets four times its size";
	freeLines(d, free);

	d = Append(nullptr, std::string(1000, 'y'));
	EXPECT_EQ(Info(d)->buflen, 1000u);
	EXPECT_EQ(Info(d)->left, 0u);
	d = Append(d, "z");
	EXPECT_EQ(Info(d)->len[1], 3) << "no room: the next append opens a chunk";
	// Four times the one byte appended; the full chunk before it has no influence on the size.
	EXPECT_EQ(Info(d)->buflen, 4u);
	EXPECT_EQ(Pullup(d), std::string(1000, 'y') + "z");
}

TEST(DataTest, GivenBlocksAreAdoptedAboveThirtyTwoBytes)
{
	char **d = Append(nullptr, std::string(10, 'a'));   // a chunk of 40, 30 free
	std::string s33(33, 'g');
	char *g33 = Gift(s33);
	d = data_append(d, g33, 33, 1);
	EXPECT_EQ(d[3], g33) << "33 bytes that do not fit are adopted without a copy";
	// An adopted block offers no room for packing, and the 30 free bytes of the chunk before it
	// are given up.
	EXPECT_EQ(Info(d)->buf, nullptr);
	EXPECT_EQ(Info(d)->left, 0u);
	EXPECT_EQ(Info(d)->len[3], 33);

	std::string s32(32, 'h');
	char *g32 = Gift(s32);
	d = data_append(d, g32, 32, 1);   // copied into a chunk of 128, and freed
	// Slots 2 and 3 were taken, so the chunk for slot 4 doubles the capacity from 4 to 8.
	EXPECT_EQ(LSIZ(d), 8);
	// Only the address of g32 is compared; the block itself is already freed.
	EXPECT_NE(d[4], g32);
	EXPECT_EQ(Info(d)->buflen, 128u);
	EXPECT_EQ(Info(d)->left, 96u);

	std::string s50(50, 'i');
	d = Append(d, s50, 1);   // 50 < 96: a gift that fits is copied into the room
	EXPECT_EQ(Info(d)->len[1], 4);
	// 32 + 50 bytes in the same chunk.
	EXPECT_EQ(Info(d)->len[4], 82);
	EXPECT_TRUE(Consistent(d));
	EXPECT_EQ(Pullup(d), std::string(10, 'a') + s33 + s32 + s50);
}

TEST(DataTest, StrAppendAndPullup)
{
	char **d = nullptr;
	for (const char *s : {"ab", "cd", "ef"}) d = str_append(d, const_cast<char *>(s), 0);
	// An empty gift adds no bytes, but its block still has to be freed.
	d = str_append(d, strdup(""), 1);
	EXPECT_EQ(data_length(d), 6u);
	u32 n = 0;
	char *p = static_cast<char *>(_pullup(&n, d, 1));
	EXPECT_STREQ(p, "abcdef") << "with the NUL behind the data";
	EXPECT_EQ(n, 6u) << "the count leaves the NUL out";
	free(p);

	d = str_append(nullptr, strdup("given string, long enough to be adopted as it is"), 1);
	p = static_cast<char *>(_pullup(nullptr, d, 1));
	EXPECT_STREQ(p, "given string, long enough to be adopted as it is");
	free(p);
}

TEST(DataTest, PullupOfNullBuffer)
{
	u32 n = 99;
	char *p = static_cast<char *>(_pullup(&n, nullptr, 1));
	ASSERT_NE(p, nullptr);
	EXPECT_STREQ(p, "") << "a new empty string";
	EXPECT_EQ(n, 0u);
	free(p);
	EXPECT_EQ(_pullup(nullptr, nullptr, 0), nullptr);
	n = 99;
	EXPECT_EQ(_pullup(&n, nullptr, 0), nullptr);
	EXPECT_EQ(n, 0u);
}

TEST(DataTest, GrowthMovesTheRecordWithEveryCount)
{
	// At 1000 bytes and more each append gets an exact chunk, so every one takes a new slot. The
	// differing sizes reveal a count copied to the wrong slot.
	std::string a(1000, 'a'), b(1001, 'b'), c(1002, 'c');
	char **d = Append(Append(nullptr, a), b);
	EXPECT_EQ(LSIZ(d), 4);
	// Kept for its address alone; it must not be dereferenced once the record has moved.
	dinfo *before = Info(d);
	d = Append(d, c);
	EXPECT_EQ(LSIZ(d), 8) << "the third chunk grows the array";
	EXPECT_NE(Info(d), before) << "and the record with it";
	EXPECT_EQ(Info(d)->len[0], 8);
	EXPECT_EQ(Info(d)->len[1], 4);
	EXPECT_EQ(Info(d)->len[2], 1000);
	EXPECT_EQ(Info(d)->len[3], 1001);
	EXPECT_EQ(Info(d)->len[4], 1002);
	EXPECT_EQ(data_length(d), 3003u);
	std::string want = a + b + c;
	// These bring the total to seven chunks in slots 2 to 8. Capacity 8 ends at slot 7, so the
	// last one grows the array to 16.
	for (int k = 0; k < 4; k++) {
		std::string e(1003 + k, 'e' + k);
		d = Append(d, e);
		want += e;
	}
	EXPECT_EQ(LSIZ(d), 16);
	EXPECT_EQ(Info(d)->len[4], 1002);
	EXPECT_EQ(Info(d)->len[8], 1006);
	EXPECT_TRUE(Consistent(d));
	EXPECT_EQ(Pullup(d), want);
}

TEST(DataTest, RandomAppendsKeepTheRecordConsistent)
{
	// The fixed seed makes a failing round repeatable.
	std::mt19937 rng(4242);
	for (int round = 0; round < 20; round++) {
		char **d = nullptr;
		std::string want;
		for (int k = 0; k < 300; k++) {
			// Every 50th append has 60000 to 65535 bytes, up to the largest allowed. Of the
			// others, those with k divisible by 3 have 0 to 2999, crossing the 1000-byte rule, and
			// the rest 0 to 39, crossing the 32-byte adoption rule.
			int len = (k % 50 == 0) ? 60000 + rng() % 5536 : rng() % (k % 3 ? 40 : 3000);
			std::string s(len, 0);
			// Any byte value can occur, NUL included, so the data cannot be handled as C strings.
			for (auto &ch : s) ch = (char)rng();
			d = Append(d, s, rng() % 2);
			want += s;
			if (d) {
				ASSERT_TRUE(Consistent(d)) << "after append " << k;
			}
		}
		ASSERT_EQ(data_length(d), want.size());
		ASSERT_EQ(Pullup(d), want);
	}
}

TEST(DataTest, MisuseIsCaught)
{
	char **ok = Append(nullptr, std::string(65535, 'x'));
	EXPECT_EQ(data_length(ok), 65535u) << "65535 bytes is the largest append";
	freeLines(ok, free);

	static char big[65536];
	EXPECT_DEATH(data_append(nullptr, big, 65536, 0), AssertionOf("len < 64<<10"));
	EXPECT_DEATH(data_append(nullptr, big, -1, 0), AssertionOf("len >= 0"));
	// A plain lines array has no record in slot 1, and that is what the assertion catches.
	EXPECT_DEATH(data_append(allocLines(4), big, 1, 0), AssertionOf("s"));
	// The statement runs in a child process. There bytes becomes 4 while the chunk holds 3, so the
	// sum taken by _pullup disagrees.
	EXPECT_DEATH(
		{
			char **d = Append(nullptr, "abc");
			Info(d)->bytes++;
			_pullup(nullptr, d, 0);
		},
		AssertionOf("len == s->bytes"));
}

// The record counts slots in 16 bits, so the array stops at 32768 slots:
// 32766 chunks. An append that needs one more chunk is refused by an
// assertion; appends that fit the newest chunk's room still work.
TEST(DataTest, ChunkLimitIsAnAssertion)
{
	const std::string s33(33, 'q');
	char **d = nullptr;
	// Each 33-byte gift is adopted as a chunk of its own, filling slots 2 to 32766 and leaving
	// just slot 32767.
	for (int k = 0; k < 32765; k++) d = Append(d, s33, 1);
	d = Append(d, std::string(10, 'r'));   // the last chunk: 40 bytes, 30 free
	ASSERT_EQ(LSIZ(d), 32768);
	ASSERT_EQ(Info(d)->len[0], 32768);
	ASSERT_EQ(Info(d)->len[1], 32767) << "32766 chunks";
	// 5 < 30, so it is copied into the newest chunk and leaves 25 bytes free.
	d = Append(d, std::string(5, 's'));
	EXPECT_EQ(Info(d)->len[1], 32767) << "an append into the room needs no chunk";
	ASSERT_TRUE(Consistent(d));

	// len[1] - 1 is the number of chunks, here 32767 - 1 = 32766. The text has to match the
	// assertion's expression, so the two change together.
	const std::string limit = AssertionOf("s->len[1] - 1 < kMaxChunks");
	// Both appends die in child processes, so d is unchanged here and can still be checked and
	// pulled up below.
	EXPECT_DEATH(Append(d, std::string(25, 't')), limit) << "25 does not fit the 25 free bytes";
	EXPECT_DEATH(Append(d, s33, 1), limit) << "a gift would be a chunk too";

	EXPECT_EQ(data_length(d), 32765u * 33 + 15);
	std::string p = Pullup(d);
	EXPECT_EQ(p.size(), 32765u * 33 + 15);
	EXPECT_EQ(p.substr(p.size() - 15), std::string(10, 'r') + std::string(5, 's'));
}

}  // namespace
