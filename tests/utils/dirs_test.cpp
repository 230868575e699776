// The directory walker: order, the link-count shortcut, callback results,
// the lister and its reports.
#include "fileutils.h"
#include "test_util.h"
#include "utils.h"

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

namespace {

using qntest::TempDirTest;
using qntest::WriteFile;

// What the callback saw: each path with "d" (directory), "f" (anything else
// with a status) or "0" (mode 0: not looked at).
struct Seen {
	std::vector<std::string> paths;
	std::vector<std::string> kinds;
	std::map<std::string, int> results;  // path -> what to return for it
	std::string clear_mode_of;           // path whose record the callback blanks
};

int record(const char *path, struct stat *sb, void *data)
{
	Seen *s = static_cast<Seen *>(data);
	s->paths.push_back(path);
	s->kinds.push_back(sb->st_mode == 0 ? "0" : S_ISDIR(sb->st_mode) ? "d" : "f");
	if (path == s->clear_mode_of) sb->st_mode = 0;
	auto it = s->results.find(path);
	return it == s->results.end() ? 0 : it->second;
}

void MakeDir(const std::string &path)
{
	ASSERT_EQ(mkdir(path.c_str(), 0755), 0) << path << ": " << strerror(errno);
}

// The shortcut needs the usual Unix link counts: 2 for a leaf directory.
bool LeafLinkCountIsTwo()
{
	mkdir("probe", 0755);
	struct stat sb;
	bool two = lstat("probe", &sb) == 0 && sb.st_nlink == 2;
	rmdir("probe");
	return two;
}

std::string Joined(const std::vector<std::string> &v)
{
	std::string s;
	for (auto &e : v) s += e + " ";
	return s;
}

class WalkTest : public TempDirTest {};

TEST(DirEntryOrder, RanksSccsThenPlainNamesThenDottedNames)
{
	struct {
		const char *a, *b;
		int sign;  // sign of dir_entry_order(a, b)
	} const rows[] = {
	    {"SCCS", "A", -1},    {"SCCS", ".a", -1},    {"SCCS", "SCCS", 0}, {"zeta", "a.c", -1},
	    {"a.c", "zeta", 1},   {"Makefile", "alpha", -1}, {"alpha", "Makefile", 1}, {".profile", "a.c", -1},
	    {"SCCS.old", "a", 1}, {"sccs", "SCCS", 1},   {"b", "b", 0},       {"\xc3\xa9", "z", 1},
	};
	for (auto &r : rows) {
		SCOPED_TRACE(std::string(r.a) + " vs " + r.b);
		char *a = const_cast<char *>(r.a), *b = const_cast<char *>(r.b);
		int got = dir_entry_order(&a, &b);
		EXPECT_EQ((got > 0) - (got < 0), r.sign);
	}
}

TEST_F(WalkTest, VisitsEntriesInOrderBeforeSubdirectoriesAndSkipsStatOnceAllDirsSeen)
{
	if (!LeafLinkCountIsTwo()) GTEST_SKIP() << "this file system does not count directory links";
	MakeDir("t");
	MakeDir("t/SCCS");
	WriteFile("t/SCCS/s.file", "s");
	MakeDir("t/alpha");
	WriteFile("t/alpha/one", "1");
	for (const char *f : {"t/zeta", "t/b.txt", "t/.profile", "t/Makefile", "t/a.c"}) WriteFile(f, "x");

	Seen s;
	ASSERT_EQ(walkdir("t", record, &s), 0);
	// t has two subdirectories (link count 4): after SCCS and alpha are seen
	// the count stands at 2, and the rest are passed with mode 0, as is
	// every entry of a leaf directory.
	const std::vector<std::string> paths = {"t",          "t/SCCS",     "t/Makefile", "t/alpha",
	                                        "t/zeta",     "t/.profile", "t/a.c",      "t/b.txt",
	                                        "t/SCCS/s.file", "t/alpha/one"};
	const std::vector<std::string> kinds = {"d", "d", "f", "d", "0", "0", "0", "0", "0", "0"};
	EXPECT_EQ(s.paths, paths);
	EXPECT_EQ(s.kinds, kinds);
}

TEST_F(WalkTest, LeafDirectoryEntriesAllHaveModeZero)
{
	if (!LeafLinkCountIsTwo()) GTEST_SKIP() << "this file system does not count directory links";
	MakeDir("leaf");
	WriteFile("leaf/f1", "1");
	WriteFile("leaf/f2.txt", "2");
	ASSERT_EQ(symlink("f1", "leaf/ln"), 0);
	Seen s;
	ASSERT_EQ(walkdir("leaf", record, &s), 0);
	EXPECT_EQ(s.paths, (std::vector<std::string>{"leaf", "leaf/f1", "leaf/ln", "leaf/f2.txt"}));
	EXPECT_EQ(s.kinds, (std::vector<std::string>{"d", "0", "0", "0"}));
}

TEST_F(WalkTest, TopThatIsAFileIsTheOnlyVisit)
{
	WriteFile("f", "x");
	Seen s;
	EXPECT_EQ(walkdir("f", record, &s), 0);
	EXPECT_EQ(s.paths, std::vector<std::string>{"f"});
	EXPECT_EQ(s.kinds, std::vector<std::string>{"f"});
}

TEST_F(WalkTest, CallbackResultsSteerTheWalk)
{
	// t: a/ (deep), b/ (sub/ (z), x, y), c, d/ (w)
	MakeDir("t");
	MakeDir("t/a");
	WriteFile("t/a/deep", "");
	MakeDir("t/b");
	MakeDir("t/b/sub");
	WriteFile("t/b/sub/z", "");
	WriteFile("t/b/x", "");
	WriteFile("t/b/y", "");
	WriteFile("t/c", "");
	MakeDir("t/d");
	WriteFile("t/d/w", "");

	const std::string top = "t t/a t/b t/c t/d ";
	struct {
		const char *at;
		int result;
		int walk_result;
		std::string visited;
	} const rows[] = {
	    {"none", 0, 0, top + "t/a/deep t/b/sub t/b/x t/b/y t/b/sub/z t/d/w "},
	    // -1: the directory's contents are skipped, nothing else.
	    {"t/a", -1, 0, top + "t/b/sub t/b/x t/b/y t/b/sub/z t/d/w "},
	    // -2: the rest of t/b and its subdirectories are skipped; t goes on.
	    {"t/b/x", -2, 0, top + "t/a/deep t/b/sub t/b/x t/d/w "},
	    // positive, and below -2: the whole walk stops with that value.
	    {"t/b/x", 7, 7, top + "t/a/deep t/b/sub t/b/x "},
	    {"t/b/x", -5, -5, top + "t/a/deep t/b/sub t/b/x "},
	    // At the top: -1 ends the walk with 0; -2 and below go on as 0.
	    {"t", -1, 0, "t "},
	    {"t", -2, 0, top + "t/a/deep t/b/sub t/b/x t/b/y t/b/sub/z t/d/w "},
	    {"t", -9, 0, top + "t/a/deep t/b/sub t/b/x t/b/y t/b/sub/z t/d/w "},
	    {"t", 3, 3, "t "},
	};
	for (auto &r : rows) {
		SCOPED_TRACE(std::string(r.at) + " returns " + std::to_string(r.result));
		Seen s;
		s.results[r.at] = r.result;
		EXPECT_EQ(walkdir("t", record, &s), r.walk_result);
		EXPECT_EQ(Joined(s.paths), r.visited);
	}
}

TEST_F(WalkTest, MissingTopIsReportedAndFails)
{
	Seen s;
	testing::internal::CaptureStderr();
	EXPECT_EQ(walkdir("missing", record, &s), -1);
	EXPECT_EQ(testing::internal::GetCapturedStderr(), "utils/dirs:42: missing: No such file or directory\n");
	EXPECT_TRUE(s.paths.empty());
}

TEST_F(WalkTest, InconsistentLinkCountStopsTheProgram)
{
	if (!LeafLinkCountIsTwo()) GTEST_SKIP() << "this file system does not count directory links";
	MakeDir("t");
	MakeDir("t/a");
	WriteFile("t/b", "");
	// The callback hides that t/a is a directory: the count of 3 is never
	// met although every entry was examined.
	EXPECT_EXIT(
	    {
		    Seen s;
		    s.clear_mode_of = "t/a";
		    walkdir("t", record, &s);
		    exit(0);
	    },
	    testing::ExitedWithCode(1),
	    "^walkdir\\(\\) hit unexpected condition:\n\tdir=t \\(links=3 files=2 dirs=0\\)\n$");
}

TEST_F(WalkTest, PathsTooLongForTheBufferStopTheWalkWithoutOverrun)
{
	// Five levels of 250-character names: the deepest paths pass 1023 bytes.
	std::string p = "t";
	MakeDir(p);
	for (int i = 0; i < 5; i++) {
		p += "/" + std::string(250, 'a' + i);
		MakeDir(p);
	}
	WriteFile(p + "/f", "");
	Seen s;
	testing::internal::CaptureStderr();
	EXPECT_EQ(walkdir("t", record, &s), -1);
	std::string err = testing::internal::GetCapturedStderr();
	EXPECT_NE(err.find("File name too long"), std::string::npos) << err;
	ASSERT_EQ(s.paths.size(), 5u);  // t and the first four levels
	for (auto &path : s.paths) EXPECT_LT(path.size(), 1024u);

	// A top that does not fit is not examined at all.
	Seen s2;
	testing::internal::CaptureStderr();
	EXPECT_EQ(walkdir(std::string(1100, 'x').c_str(), record, &s2), -1);
	EXPECT_NE(testing::internal::GetCapturedStderr().find("utils/dirs:42: "), std::string::npos);
	EXPECT_TRUE(s2.paths.empty());
}

class ReadDirTest : public TempDirTest {};

std::vector<std::string> Names(char **lines)
{
	std::vector<std::string> v;
	int i;
	EACH(lines) v.push_back(lines[i]);
	return v;
}

TEST_F(ReadDirTest, ListsSortedWithoutDotEntries)
{
	MakeDir("d");
	for (const char *f : {"d/b", "d/a.c", "d/SCCS", "d/.x"}) WriteFile(f, "");
	char **l = read_dir("d");
	ASSERT_NE(l, nullptr);
	EXPECT_EQ(Names(l), (std::vector<std::string>{".x", "SCCS", "a.c", "b"}));
	freeLines(l, free);
}

TEST_F(ReadDirTest, EmptyDirectoryGivesAnEmptyArray)
{
	MakeDir("e");
	char **l = read_dir("e");
	ASSERT_NE(l, nullptr);
	EXPECT_EQ(nLines(l), 0);
	EXPECT_EQ(LSIZ(l), 2);
	freeLines(l, free);
}

TEST_F(ReadDirTest, StaleStatusRecordIsRefreshedAndTheListingRepeated)
{
	MakeDir("d");
	WriteFile("d/f", "");
	struct stat real, sb;
	ASSERT_EQ(lstat("d", &real), 0);
	sb = real;
	sb.st_mtime = 0;  // as if taken before the directory changed
	char **l = read_dir("d", &sb);
	EXPECT_EQ(Names(l), std::vector<std::string>{"f"});
	EXPECT_EQ(sb.st_mtime, real.st_mtime);
	EXPECT_EQ(sb.st_size, real.st_size);
	freeLines(l, free);
}

TEST_F(ReadDirTest, FailuresAndTheirReports)
{
	WriteFile("file", "");
	struct {
		const char *path;
		std::string err;
	} const rows[] = {
	    {"missing", ""},  // silent
	    {"file", "utils/dirs:190: file: Not a directory\n"},
	};
	for (auto &r : rows) {
		SCOPED_TRACE(r.path);
		testing::internal::CaptureStderr();
		EXPECT_EQ(read_dir(r.path), nullptr);
		EXPECT_EQ(testing::internal::GetCapturedStderr(), r.err);
	}
}

}  // namespace
