// Tests of utils/sha256: the standard test vectors, whole and fed in pieces,
// through the portable code and through the CPU's choice (the SHA
// extensions where it has them).
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "test_util.h"
#include "utils.h"

namespace {

std::string Hex(const unsigned char d[32])
{
	char hex[65];
	memset(hex, 'x', sizeof hex);
	sha256_hex(d, hex);
	return std::string(hex, sizeof hex);   // the NUL included
}

// The digest of msg fed in pieces of `piece` bytes (0: all at once).
std::string Digest(const std::string &msg, size_t piece)
{
	sha256_ctx c;
	sha256_init(&c);
	if (piece == 0) {
		sha256_update(&c, msg.data(), msg.size());
	} else {
		for (size_t at = 0; at < msg.size(); at += piece)
			sha256_update(&c, msg.data() + at, std::min(piece, msg.size() - at));
	}
	unsigned char d[32];
	sha256_final(&c, d);
	return Hex(d);
}

std::string Nul(const char *hex) { return std::string(hex) + '\0'; }

struct Vector {
	const char *name;
	std::string msg;
	const char *digest;
};

const std::vector<Vector> &Vectors()
{
	static const std::vector<Vector> v = {
	    {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
	    {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
	    {"448 bits", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
	     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
	    {"896 bits",
	     "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
	     "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
	    {"a million a", std::string(1000000, 'a'),
	     "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
	};
	return v;
}

// The parameter: true for the portable code only.
class Sha256Test : public ::testing::TestWithParam<bool> {
protected:
	void SetUp() override { sha256_portable_only(GetParam()); }
	void TearDown() override { sha256_portable_only(false); }
};

INSTANTIATE_TEST_SUITE_P(Paths, Sha256Test, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool> &i) { return i.param ? "Portable" : "CpuChoice"; });

TEST_P(Sha256Test, StandardVectorsWhole)
{
	for (const auto &v : Vectors()) {
		SCOPED_TRACE(v.name);
		EXPECT_EQ(Nul(v.digest), Digest(v.msg, 0));
	}
}

// Pieces that end inside a block, exactly at its end, and span several
// blocks; 55, 56 and 64 bytes are where the padding needs one block or two.
TEST_P(Sha256Test, SplitUpdatesGiveTheSameDigest)
{
	for (const auto &v : Vectors()) {
		for (size_t piece : {1, 3, 55, 56, 63, 64, 65, 1000, 4096}) {
			if (v.msg.size() > 100000 && piece < 55) continue;   // slow, and nothing new
			SCOPED_TRACE(std::string(v.name) + " in pieces of " + std::to_string(piece));
			EXPECT_EQ(Nul(v.digest), Digest(v.msg, piece));
		}
	}
}

// A 200-byte message split in two at every offset up to 130: the first
// piece ends before, at and after the block boundaries at 64 and 128, and
// the second then starts a run of whole blocks from a part-filled one.
TEST_P(Sha256Test, TwoPiecesAtEveryOffset)
{
	std::string msg;
	for (size_t i = 0; i < 200; i++) msg += (char)(i * 7 + 3);
	const std::string whole = Digest(msg, 0);
	EXPECT_EQ(Nul("2c7e18c942ef065b526a2d4e5546283749cd3ddfb51d8fc71f42717363685f46"), whole);   // by sha256sum
	for (size_t at = 0; at <= 130; at++) {
		SCOPED_TRACE(at);
		sha256_ctx c;
		sha256_init(&c);
		sha256_update(&c, msg.data(), at);
		sha256_update(&c, msg.data() + at, msg.size() - at);
		unsigned char d[32];
		sha256_final(&c, d);
		EXPECT_EQ(whole, Hex(d));
	}
}

TEST_P(Sha256Test, EmptyUpdatesChangeNothing)
{
	sha256_ctx c;
	sha256_init(&c);
	sha256_update(&c, "", 0);
	sha256_update(&c, "ab", 2);
	sha256_update(&c, nullptr, 0);
	sha256_update(&c, "c", 1);
	unsigned char d[32];
	sha256_final(&c, d);
	EXPECT_EQ(Nul("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"), Hex(d));
}

// Messages of the lengths where the padding changes: up to 55 bytes it fits
// the last block, from 56 it needs one more (digests from sha256sum).
TEST_P(Sha256Test, LengthsAroundTheBlockBoundaries)
{
	const struct {
		size_t n;
		const char *digest;
	} rows[] = {
	    {55, "85528b5baff5639cb8e7daca79d085ac29ac0978e873ed7527158616b2b6c379"},
	    {56, "f8ce2f8d6990c639668fe404262f35ed72d8bb145ad6bae786af7284447386df"},
	    {64, "ee8e658590c9a5e119400a774415a01db104de1ee6e2c29ec69aa73ef46544d2"},
	    {119, "c8bc8a6e9626586bb888ad131d44ed2bd37fc608e902904ade3c566c4208e6ca"},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(std::to_string(r.n) + " bytes of q");
		EXPECT_EQ(Nul(r.digest), Digest(std::string(r.n, 'q'), 0));
		EXPECT_EQ(Nul(r.digest), Digest(std::string(r.n, 'q'), 1));
	}
	for (size_t n = 0; n <= 200; n++) {
		SCOPED_TRACE(n);
		std::string msg;
		for (size_t i = 0; i < n; i++) msg += (char)('a' + i % 26);
		EXPECT_EQ(Digest(msg, 0), Digest(msg, 7)) << "whole and in pieces";
	}
}

TEST(Sha256HexTest, IsLowerCase)
{
	unsigned char d[32];
	for (int i = 0; i < 32; i++) d[i] = (unsigned char)(i * 8 + 7);
	EXPECT_EQ(Nul("070f171f272f373f474f575f676f777f878f979fa7afb7bfc7cfd7dfe7eff7ff"), Hex(d));
}

}  // namespace

namespace {

class Sha256FdTest : public qntest::TempDirTest {};

// The digest of a file at a descriptor, from its position to its end,
// across the pieces it is read in.
TEST_F(Sha256FdTest, FromThePositionToTheEnd)
{
	std::string big;
	for (size_t i = 0; i < (1 << 17) + 3; i++) big += (char)(i * 13 + i / 7);
	struct Row {
		std::string data;
		off_t from;
	} rows[] = {{"", 0}, {"abc", 0}, {"xxabc", 2}, {std::string(1000000, 'a'), 0}, {big, 0}, {big, 65536}};
	for (const Row &r : rows) {
		SCOPED_TRACE(std::to_string(r.data.size()) + " bytes from " + std::to_string(r.from));
		qntest::WriteFile("f", r.data);
		int fd = open("f", O_RDONLY | O_CLOEXEC);
		ASSERT_GE(fd, 0);
		ASSERT_EQ(r.from, lseek(fd, r.from, SEEK_SET));
		unsigned char d[32];
		u64 bytes = 12345;
		ASSERT_EQ(0, sha256_fd(fd, d, &bytes));
		EXPECT_EQ(r.data.size() - (size_t)r.from, bytes);
		EXPECT_EQ(Digest(r.data.substr((size_t)r.from), 0), Hex(d));
		close(fd);
	}
	unsigned char d[32];
	errno = 0;
	EXPECT_EQ(-1, sha256_fd(-1, d));
	EXPECT_EQ(EBADF, errno);
}

}  // namespace
