// Direct tests of lode's internal units (lode_internal.h): the parent
// resolution beneath the start directory, by openat2 and by the walk, the
// run state's reset, and the set of links that list mode remembers.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "lode.h"
#include "lode_internal.h"
#include "test_util.h"

using namespace qntest;

namespace {

// ------------------------------------------------------------- resolution

// The start directory is w/ of the test's own directory; out/ beside it is
// where a link on disk leads.
class ResolverTest : public TempDirTest, public ::testing::WithParamInterface<bool> {
protected:
	void SetUp() override
	{
		TempDirTest::SetUp();
		mkdir("out", 0755);
		WriteFile("w/a/b/f", "f");
		WriteFile("w/f", "file");
		WriteFile("w/d/a", "file");
		ASSERT_EQ(symlink("../out", "w/pre"), 0);
		ASSERT_EQ(mkdir("w/real", 0755), 0);
		ASSERT_EQ(symlink("../../out", "w/real/pre"), 0);
		ASSERT_EQ(chdir("w"), 0);
	}
	Resolver Make() { return Resolver(!GetParam()); }
};

// Whether descriptor fd is the directory at path.
::testing::AssertionResult IsDirAt(int fd, const std::string &path)
{
	struct stat a, b;
	if (fd < 0) return ::testing::AssertionFailure() << "no descriptor (" << fd << ", " << strerror(errno) << ")";
	if (fstat(fd, &a) != 0 || stat(path.c_str(), &b) != 0) return ::testing::AssertionFailure() << path << " is missing";
	if (a.st_dev != b.st_dev || a.st_ino != b.st_ino) return ::testing::AssertionFailure() << "not " << path;
	return ::testing::AssertionSuccess();
}

TEST_P(ResolverTest, ParentsAreResolvedBeneathTheStartAndNeverThroughALink)
{
	constexpr int kOk = 0;
	struct {
		const char *path;
		bool create;
		int result;          // kOk, kSymlink or kFailed
		const char *parent;  // kOk: the directory it must be
		const char *base;
		int err = 0;         // kFailed: errno
		bool not_dir = false;
	} rows[] = {
	    {"x", true, kOk, ".", "x"},
	    {"x", false, kOk, ".", "x"},
	    {"a/b/x", false, kOk, "a/b", "x"},
	    {"./a//b/./x", false, kOk, "a/b", "x"},
	    {"a/b/x", true, kOk, "a/b", "x"},
	    {"n/m/x", true, kOk, "n/m", "x"},  // made
	    {"q/r/x", false, kFailed, nullptr, "x", ENOENT},  // a target's parents are never made
	    {"pre/x", true, kSymlink, nullptr, "x"},
	    {"pre/x", false, kSymlink, nullptr, "x"},
	    {"pre/n/x", true, kSymlink, nullptr, "x"},
	    {"real/pre/x/y", true, kSymlink, nullptr, "y"},
	    {"real/pre/x", false, kSymlink, nullptr, "x"},
	    {"f/x", true, kFailed, nullptr, "x", ENOTDIR, true},
	    {"d/a/x", true, kFailed, nullptr, "x", ENOTDIR, true},
	    {"f/y/x", true, kFailed, nullptr, "x", ENOTDIR, false},
	    {"d/a/y/x", true, kFailed, nullptr, "x", ENOTDIR, false},
	};
	for (auto &row : rows) {
		SCOPED_TRACE(std::string(row.path) + (row.create ? " (create)" : " (target)"));
		Resolver dirs = Make();
		const char *base = nullptr;
		errno = 0;
		int fd = dirs.parentOf(row.path, &base, row.create);
		int err = errno;
		EXPECT_STREQ(base, row.base);
		if (row.result == kOk) {
			EXPECT_TRUE(IsDirAt(fd, row.parent));
		} else {
			EXPECT_EQ(fd, row.result);
			if (row.result == kFailed) {
				EXPECT_EQ(err, row.err) << strerror(err);
				EXPECT_EQ(dirs.parentNotDir(), row.not_dir);
			}
		}
	}
	EXPECT_TRUE(DoesNotExist("q")) << "nothing made for a target";
	DIR *out = opendir("../out");
	ASSERT_NE(out, nullptr);
	int names = 0;
	while (readdir(out)) names++;
	closedir(out);
	EXPECT_EQ(names, 2) << "nothing was made through a link";
}

// One resolver over a whole archive's order of directories: each lands
// where its key says, the descriptors it holds stay bounded, and a fresh run
// state, assigned, closes every one of them.
TEST_P(ResolverTest, AChainOverAnyOrderStaysBoundedAndAResetClosesIt)
{
	std::string deep;
	for (int i = 0; i < 100; i++) deep += "e/";
	const char *order[] = {"a/b/c/x", "a/x", "m/p/x", "m/q/x", "m/p/x", "x", "./a//b/./c/x", "a/b/x"};
	int before = OpenCount();
	lode_run = LodeRun();
	lode_run.dirs = Make();
	for (const char *p : order) {
		SCOPED_TRACE(p);
		const char *base;
		std::string parent(p, strrchr(p, '/') ? strrchr(p, '/') - p : 0);
		EXPECT_TRUE(IsDirAt(lode_run.dirs.parentOf(p, &base, true), parent.empty() ? "." : parent));
		// A target's directory does not disturb the chain.
		EXPECT_TRUE(IsDirAt(lode_run.dirs.parentOf("a/b/f", &base, false), "a/b"));
	}
	const char *base;
	std::string path = deep + "x";
	EXPECT_TRUE(IsDirAt(lode_run.dirs.parentOf(path.c_str(), &base, true), deep));
	EXPECT_LE(lode_run.dirs.held(), 65u);
	EXPECT_GT(OpenCount(), before);
	lode_run = LodeRun();
	EXPECT_EQ(OpenCount(), before) << "the reset closed every descriptor";
}

std::string WalkName(const ::testing::TestParamInfo<bool> &p) { return p.param ? "Walk" : "Openat2"; }

INSTANTIATE_TEST_SUITE_P(Resolution, ResolverTest, ::testing::Values(false, true), WalkName);

// ------------------------------------------------------------ path checks

TEST(PathChecks, FaultsAndKeys)
{
	struct {
		std::string path;
		const char *fault;  // nullptr: acceptable
		const char *key;
	} rows[] = {
	    {"a/b", nullptr, "a/b"},
	    {"./a//b/./c", nullptr, "a/b/c"},
	    {"a/./b", nullptr, "a/b"},
	    {"", "is empty", ""},
	    {"/etc/passwd", "is absolute", "etc/passwd"},
	    {std::string("a\0b", 3), "holds a NUL byte", nullptr},
	    {"../x", "has a .. component", "../x"},
	    {"a/../x", "has a .. component", "a/../x"},
	    {"a/..", "has a .. component", "a/.."},
	    {"a/", "names no file", "a"},
	    {"a/.", "names no file", "a"},
	    {".", "names no file", ""},
	    {"...", nullptr, "..."},
	    {"a/..b", nullptr, "a/..b"},
	};
	for (auto &row : rows) {
		SCOPED_TRACE(row.path);
		const char *fault = lodefmt::path_fault(row.path.data(), (int)row.path.size());
		if (row.fault) {
			EXPECT_STREQ(fault, row.fault);
		} else {
			EXPECT_EQ(fault, nullptr) << fault;
		}
		if (row.key) {
			EXPECT_EQ(lode_key(row.path.data(), (int)row.path.size()), row.key);
		}
	}
}

// ------------------------------------------------------------- link set

TEST(LinkSet, KeysMeetWhateverTheSpelling)
{
	LinkSet set;
	for (const char *p : {"a/l", "./b//c/./l/", "top"}) set.insert(p, strlen(p));
	struct {
		const char *path;
		bool contains, passes;
	} rows[] = {
	    {"a/l", true, false},         {"a//l/.", true, false},     {"./a/l", true, false},
	    {"a/l/x", false, true},       {"a/./l//x/y", false, true}, {"b/c/l", true, false},
	    {"b/c/l/f", false, true},     {"top/f", false, true},      {"a", false, false},
	    {"a/lx", false, false},       {"a/l.x/f", false, false},   {"al/x", false, false},
	    {"x/top", false, false},      {"", false, false},          {"topf", false, false},
	};
	for (auto &row : rows) {
		SCOPED_TRACE(row.path);
		EXPECT_EQ(set.contains(row.path, strlen(row.path)), row.contains);
		EXPECT_EQ(set.passesThrough(row.path, strlen(row.path)), row.passes);
	}
	EXPECT_EQ(set.size(), 3u);
	set.insert("a/./l", 5);
	EXPECT_EQ(set.size(), 3u) << "a second spelling of a/l adds nothing";
}

// A million links, the size of a large tree, cost a few bytes each.
TEST(LinkSet, AMillionLinksCostAFewBytesEach)
{
	LinkSet set;
	constexpr int kLinks = 1000000;
	for (int i = 0; i < kLinks; i++) {
		std::string p = "usr/share/doc/package" + std::to_string(i % 997) + "/link" + std::to_string(i);
		set.insert(p.data(), p.size());
	}
	EXPECT_EQ(set.size(), (size_t)kLinks);
	EXPECT_LE(set.bytes(), 12u * kLinks) << set.bytes() / kLinks << " bytes a link";
	for (int i = 0; i < kLinks; i += 9973) {
		std::string p = "usr/share/doc/package" + std::to_string(i % 997) + "/link" + std::to_string(i);
		EXPECT_TRUE(set.passesThrough((p + "/f").data(), p.size() + 2)) << p;
		std::string q = "usr/share/doc/package" + std::to_string(i % 997) + "/other" + std::to_string(i);
		EXPECT_FALSE(set.contains(q.data(), q.size())) << q;
	}
}


// ---------------------------------------------------------------- workers

// The number of workers: LODE_THREADS when it is a whole number from 1 up
// (at most kMaxWorkers), anything else ignored; by default one more than
// the cores for a few (the reading thread mostly waits, and the workers
// mostly wait on the file system), one on a single core, at most 8.
TEST(Workers, FromLodeThreadsOrTheCores)
{
	struct {
		const char *env;
		int cores, want;
	} rows[] = {
	    {nullptr, 1, 1}, {nullptr, 2, 3}, {nullptr, 3, 4}, {nullptr, 4, 5}, {nullptr, 7, 8}, {nullptr, 8, 8},
	    {nullptr, 15, 8}, {nullptr, 0, 1},  // no affinity: one core
	    {"1", 15, 1}, {"2", 1, 2}, {"8", 2, 8}, {"12", 2, 12}, {"64", 2, 64},
	    // Junk is ignored: the default for the cores.
	    {"0", 2, 3}, {"-1", 2, 3}, {"abc", 2, 3}, {"", 2, 3}, {"4x", 2, 3}, {" 4", 15, 8}, {"00", 2, 3},
	    // Beyond kMaxWorkers: kMaxWorkers.
	    {"1000", 2, kMaxWorkers}, {"65", 15, kMaxWorkers}, {"99999999999999999999", 2, kMaxWorkers}, {"007", 2, 7},
	};
	for (auto &row : rows) {
		SCOPED_TRACE(std::string(row.env ? row.env : "(unset)") + ", " + std::to_string(row.cores) + " cores");
		EXPECT_EQ(lode_workers_for(row.env, row.cores), row.want);
	}
}

}  // namespace
