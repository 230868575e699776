// Tests of the tree snapshot in test_util: SameTree must see every kind of
// difference, or the tests that rely on it prove nothing.
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "test_util.h"

namespace {

using qntest::SameTree;
using qntest::SnapshotTree;
using qntest::WriteFile;

// Checks the tree comparison against small trees on disk. The fixture builds a and b alike; one
// test holds a snapshot against a literal list, the other changes b one way at a time and looks
// for the difference in the failure message.
class SameTreeTest : public qntest::TempDirTest {
protected:
	// The same small tree at a and at b.
	void SetUp() override
	{
		// Must come first: it enters the temporary directory, where the relative paths below are
		// created.
		TempDirTest::SetUp();
		for (const char *t : {"a", "b"}) {
			std::string r = t;
			WriteFile(r + "/f", "contents", 0644);
			WriteFile(r + "/d/g", "more", 0755);
			ASSERT_EQ(0, symlink("f", (r + "/l").c_str()));
			ASSERT_EQ(0, mkdir((r + "/e").c_str(), 0700));
		}
	}
};

TEST_F(SameTreeTest, TheSnapshotHoldsEveryName)
{
	// Written out by hand, since a name that the snapshot missed in both trees would not show when
	// a is compared with b.
	qntest::TreeSnapshot want = {
	    {".", "d 0755"}, {"d", "d 0755"}, {"d/g", "f 0755 more"}, {"e", "d 0700"},
	    {"f", "f 0644 contents"}, {"l", "l f"},
	};
	EXPECT_TRUE(SameTree(want, SnapshotTree("a")));
	EXPECT_TRUE(SameTree("a", "b"));
	EXPECT_TRUE(SnapshotTree("missing").empty());
}

TEST_F(SameTreeTest, EveryDifferenceIsSeen)
{
	const struct {
		const char *what;
		void (*change)();
		const char *said;
	} rows[] = {
	    {"contents", [] { WriteFile("b/f", "Contents"); }, "f: want f 0644, 8 bytes, got f 0644, 8 bytes (the contents differ)"},
	    {"length", [] { WriteFile("b/f", "contents!"); }, "f: want f 0644, 8 bytes, got f 0644, 9 bytes"},
	    {"a file's mode", [] { chmod("b/d/g", 0700); }, "d/g: want f 0755"},
	    {"a directory's mode", [] { chmod("b/e", 0755); }, "e: want d 0700, got d 0755"},
	    {"the top's mode", [] { chmod("b", 0700); }, ".: want d 0755, got d 0700"},
	    {"a link's target", [] { unlink("b/l"); (void)!symlink("g", "b/l"); }, "l: want l f, got l g"},
	    {"a kind", [] { unlink("b/l"); WriteFile("b/l", "f"); }, "l: want l f, got f 0644"},
	    {"a missing name", [] { unlink("b/d/g"); }, "missing d/g"},
	    {"an extra name", [] { WriteFile("b/d/h", ""); }, "unexpected d/h"},
	};
	for (auto &r : rows) {
		SCOPED_TRACE(r.what);
		// With b still there, cp would put its copy at b/a instead of making b anew.
		qntest::RemoveTree("b");
		ASSERT_EQ(0, system("cp -a a b"));
		// Shows that the copy starts out equal, so a mismatch after the change comes from that
		// change alone.
		ASSERT_TRUE(SameTree("a", "b"));
		r.change();
		auto res = SameTree("a", "b");
		EXPECT_FALSE(res);
		EXPECT_NE(std::string(res.message()).find(r.said), std::string::npos) << res.message();
	}
}

}  // namespace
