// Tests of utils/mmap: mapped views, mrange, and line comparison with mcmp.
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "test_util.h"
#include "utils.h"

namespace {

using qntest::WriteFile;

// Checks the MMAP views: mrange lays one over memory the caller owns, mopen over a file, and both
// are then read through the same position-based calls. mcmp compares the line at the position with
// a given one and moves on only when they match, so successive calls walk through the text. The
// table rows fix its result codes and the position it leaves behind. File tests add flags,
// descriptors and error messages, and the death tests pin the assertions.
struct McmpRow {
	const char *name;
	std::string view;   // the bytes behind the view
	off_t from;         // position before the call
	const char *sf;     // the line compared; may be null
	// 1 is a match with a line end in the view, 2 a match of the last line without one, 3 a
	// difference. With sf empty or null, 4 means at the end and 5 that bytes remain; 6 means sf
	// has a line but the position is at the end or outside the view.
	int result;
	off_t where;        // position after the call
};

TEST(MmapTest, McmpResults)
{
	// A matched line end counts in full towards the position: "abc\r\r\n" moves it from 0 to 6. sf
	// needs its own newline to match, so "abc" against "abc\n" gives 3.
	const McmpRow rows[] = {
	    {"next complete line", "abc\ndef\n", 0, "abc\n", 1, 4},
	    {"second line", "abc\ndef\n", 4, "def\n", 1, 8},
	    {"rest of sf ignored", "abc\nx", 0, "abc\nzzz", 1, 4},
	    {"view \\r\\r\\n is a line end", "abc\r\r\nx", 0, "abc\n", 1, 6},
	    {"sf \\r\\n is a line end", "abc\nx", 0, "abc\r\n", 1, 4},
	    {"both \\r\\n", "abc\r\nx", 0, "abc\r\n", 1, 5},
	    {"last line without newline", "abc", 0, "abc\n", 2, 3},
	    {"last line, sf \\r\\n", "abc", 0, "abc\r\r\n", 2, 3},
	    {"differs", "abc\n", 0, "abd\n", 3, 0},
	    {"view line longer", "abcd\n", 0, "abc\n", 3, 0},
	    {"sf line longer", "ab\n", 0, "abc\n", 3, 0},
	    {"sf ends without newline", "abc\n", 0, "abc", 3, 0},
	    {"view ends, sf has more", "ab", 0, "abc\n", 3, 0},
	    {"lone \\r at the end is no line end", "abc\r", 0, "abc\n", 3, 0},
	    {"\\r not before \\n", "abc\rx\n", 0, "abc\n", 3, 0},
	    {"NUL in the view where sf goes on", std::string("ab\0c\n", 5), 0, "abc\n", 3, 0},
	    {"empty sf", "abc\n", 0, "", 5, 0},
	    {"null sf", "abc\n", 0, nullptr, 5, 0},
	    {"at the end, empty sf", "abc\n", 4, "", 4, 4},
	    {"at the end, null sf", "abc\n", 4, nullptr, 4, 4},
	    {"at the end, a line", "abc\n", 4, "abc\n", 6, 4},
	    {"past the end", "abc\n", 100, "abc\n", 6, 100},
	    {"before the start", "abc\n", -1, "abc\n", 6, -1},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.name);
		// mrange does not copy, so this string must outlive the view; it also supplies the
		// writable pointers.
		std::string bytes = r.view;
		MMAP *m = mrange(bytes.data(), bytes.data() + bytes.size(), "r");
		ASSERT_NE(nullptr, m);
		// Positions outside the view are accepted as they are: after 100 or -1, mtell still
		// reports 100 or -1, and mcmp has to cope.
		mseekto(m, r.from);
		EXPECT_EQ(r.result, mcmp(m, r.sf)) << "result";
		EXPECT_EQ(r.where, mtell(m)) << "position";
		mclose(m);
	}
}

TEST(MmapTest, McmpOnEmptyView)
{
	char c = 0;
	MMAP *m = mrange(&c, &c, "");
	EXPECT_EQ(4, mcmp(m, ""));
	EXPECT_EQ(6, mcmp(m, "x\n"));
	EXPECT_EQ(-1, mpeekc(m));
	mclose(m);
}

TEST(MmapTest, McmpReadsLineAfterLine)
{
	// The position goes 0, 5 after "one\r\n", stays at 5 on the mismatch, then 9 after "two\n" and
	// 14, the end, after "three".
	std::string text = "one\r\ntwo\nthree";
	MMAP *m = mrange(text.data(), text.data() + text.size(), "r");
	EXPECT_EQ(1, mcmp(m, "one\n"));
	EXPECT_EQ(3, mcmp(m, "one\n"));
	EXPECT_EQ(1, mcmp(m, "two\n"));
	EXPECT_EQ(2, mcmp(m, "three\n"));
	EXPECT_EQ(6, mcmp(m, "more\n"));
	EXPECT_EQ(4, mcmp(m, nullptr));
	mclose(m);
}

TEST(MmapTest, MpeekcIsSignedAndDoesNotMove)
{
	// The bytes come back as signed char: 0x80 is -128 and 0xFF is -1, the same value as the end.
	// Only the position tells them apart: 2 is still inside the three bytes, 3 is not.
	std::string bytes = "a\x80\xff";
	MMAP *m = mrange(bytes.data(), bytes.data() + bytes.size(), "b");
	EXPECT_EQ('a', mpeekc(m));
	EXPECT_EQ('a', mpeekc(m)) << "the position does not move";
	mseekto(m, 1);
	EXPECT_EQ(-128, mpeekc(m));
	mseekto(m, 2);
	EXPECT_EQ(-1, mpeekc(m)) << "0xFF looks like the end";
	mseekto(m, 3);
	EXPECT_EQ(-1, mpeekc(m));
	EXPECT_EQ(3, mtell(m));
	mclose(m);
}

TEST(MmapTest, MrangeViews)
{
	char buf[16] = "0123456789";
	// An empty range gives null pointers in the view even though buf itself is a valid address.
	MMAP *e = mrange(buf, buf, "b");
	ASSERT_NE(nullptr, e);
	EXPECT_EQ(nullptr, e->mmap);
	EXPECT_EQ(nullptr, e->where);
	EXPECT_EQ(nullptr, e->end);
	EXPECT_EQ(0u, msize(e));
	EXPECT_EQ(MMAP_BINARY, e->flags);
	EXPECT_EQ(-1, e->fd);
	mclose(e);

	MMAP *m = mrange(buf, buf + 10, "rb");
	ASSERT_NE(nullptr, m);
	EXPECT_EQ(buf, m->mmap);
	EXPECT_EQ(buf, m->where);
	EXPECT_EQ(buf + 10, m->end);
	EXPECT_EQ(10u, msize(m));
	EXPECT_EQ(0, m->flags) << "only the first character of mode counts";
	EXPECT_EQ(-1, m->fd);
	mseekto(m, 3);
	EXPECT_EQ(3, mtell(m));
	EXPECT_EQ('3', mpeekc(m));
	mclose(m);
	EXPECT_STREQ("0123456789", buf) << "the caller's bytes are left alone";
	// Closing null must do nothing; the read-only test below depends on it when mopen fails in the
	// child.
	mclose(nullptr);
}

class MopenTest : public qntest::TempDirTest {};

TEST_F(MopenTest, MapsAWholeFile)
{
	WriteFile("f", "abc\ndef");
	MMAP *m = mopen("f", "r");
	ASSERT_NE(nullptr, m);
	EXPECT_EQ(7u, msize(m));
	EXPECT_EQ(m->mmap, m->where);
	EXPECT_EQ(m->mmap + 7, m->end);
	EXPECT_EQ(MMAP_MAPPED, m->flags);
	EXPECT_GE(m->fd, 0);
	// Built from pointer and size, since the file's bytes carry no terminating NUL.
	EXPECT_EQ(std::string("abc\ndef"), std::string(m->mmap, m->size));
	EXPECT_EQ(1, mcmp(m, "abc\n"));
	EXPECT_EQ(2, mcmp(m, "def\n"));
	mclose(m);

	// Here the b after the r sets the binary flag, whereas mrange with the same mode leaves flags
	// at 0.
	m = mopen("f", "rb");
	ASSERT_NE(nullptr, m);
	EXPECT_EQ(MMAP_MAPPED | MMAP_BINARY, m->flags);
	mclose(m);
}

TEST_F(MopenTest, WriteViewReachesTheFile)
{
	WriteFile("f", "abc");
	MMAP *m = mopen("f", "wb");
	ASSERT_NE(nullptr, m);
	// Only one byte is changed; that "bc" is still there afterwards shows that opening with w does
	// not truncate the file.
	m->mmap[0] = 'X';
	mclose(m);
	EXPECT_TRUE(qntest::FileHasContents("f", "Xbc"));
}

TEST_F(MopenTest, EmptyFileAndDirectoryGiveEmptyViews)
{
	WriteFile("empty", "");
	ASSERT_EQ(0, mkdir("d", 0755));
	// The system's mmap rejects a length of zero, so an empty file needs a view with no mapping
	// behind it. A directory gets the same kind of view, with no descriptor kept.
	for (const char *name : {"empty", "d"}) {
		SCOPED_TRACE(name);
		testing::internal::CaptureStderr();
		MMAP *m = mopen(name, "r");
		EXPECT_EQ("", testing::internal::GetCapturedStderr()) << "no message";
		ASSERT_NE(nullptr, m);
		EXPECT_EQ(0u, msize(m));
		EXPECT_EQ(nullptr, m->mmap);
		EXPECT_EQ(nullptr, m->where);
		EXPECT_EQ(nullptr, m->end);
		EXPECT_EQ(-1, m->fd);
		EXPECT_EQ(0, m->flags) << "no mapping to release";
		EXPECT_EQ(-1, mpeekc(m));
		EXPECT_EQ(4, mcmp(m, ""));
		EXPECT_EQ(6, mcmp(m, "x\n"));
		mclose(m);
	}
}

TEST_F(MopenTest, MissingFileIsReportedAtLine35)
{
	testing::internal::CaptureStderr();
	EXPECT_EQ(nullptr, mopen("missing", "r"));
	EXPECT_EQ("utils/mmap:35: missing: No such file or directory\n", testing::internal::GetCapturedStderr());
	// The second message is captured only to keep it out of the test output; its text is not
	// compared.
	testing::internal::CaptureStderr();
	EXPECT_EQ(nullptr, mopen("missing", "w"));
	testing::internal::GetCapturedStderr();
	EXPECT_TRUE(qntest::DoesNotExist("missing")) << "never created";
}

TEST_F(MopenTest, WriteViewOfAReadOnlyFileIsReportedAtLine35)
{
	// The child has to reach ro through this directory, so that the refusal comes from the file's
	// 0444 mode.
	ASSERT_EQ(0, chmod(tmp().c_str(), 0755));
	WriteFile("ro", "abc", 0444);
	auto r = qntest::RunUnprivileged(
	    [](const char *f) {
		    MMAP *m = mopen(f, "w");
		    mclose(m);
		    return m ? 0 : -1;
	    },
	    "ro");
	if (!r.ran) GTEST_SKIP() << "cannot drop privileges in a child";
	EXPECT_EQ(-1, r.ret);
	EXPECT_EQ("utils/mmap:35: ro: Permission denied\n", r.stderr_text);
	EXPECT_TRUE(qntest::FileHasContents("ro", "abc")) << "never truncated";
}

TEST(MmapDeathTest, NullViewsAndNulBytesAreAssertions)
{
	// In this style the test program is started afresh for each death test, instead of going on in
	// a plain forked child.
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	EXPECT_DEATH(mpeekc(nullptr), "^utils/mmap:10: failed assertion `m'");
	EXPECT_DEATH(mseekto(nullptr, 0), "^utils/mmap:111: failed assertion `m'");
	EXPECT_DEATH(mtell(nullptr), "^utils/mmap:118: failed assertion `m'");
	EXPECT_DEATH(mcmp(nullptr, "x\n"), "^utils/mmap:133: failed assertion `gf'");
	// After "ab" the view has a NUL just where sf ends, so the bytes are equal and both zero,
	// which trips the assertion. In the table, sf goes on at the NUL and the result is 3 instead.
	std::string bytes("ab\0c", 4);
	EXPECT_DEATH(
	    {
		    MMAP *m = mrange(bytes.data(), bytes.data() + bytes.size(), "b");
		    mcmp(m, "ab");
	    },
	    "^utils/mmap:142: failed assertion `\\*g && \\*s'");
}

}  // namespace
