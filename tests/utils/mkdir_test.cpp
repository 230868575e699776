// Tests of utils/mkdir and smartMkdir: directories with their ancestors.
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "test_util.h"
#include "utils.h"

namespace {

using qntest::DoesNotExist;
using qntest::WriteFile;

// Runs the directory helpers on a real file system, with relative names landing in the temporary
// directory that the fixture provides. Small trees of files, links and directories are set up
// first; then each call is judged by its return value, by errno where the cause matters, and by
// what exists afterwards. mkdirp and mkdirf create, while test_mkdirp must only predict.
class MkdirTest : public qntest::TempDirTest {};

TEST_F(MkdirTest, MkdirpCreatesEveryAncestorAndKeepsItsArgument)
{
	// A writable array, because mkdirp takes a mutable path; the checks after each call show that
	// the text comes back whole.
	char dir[] = "a/b/c";
	EXPECT_EQ(0, mkdirp(dir));
	EXPECT_STREQ("a/b/c", dir) << "every slash is back";
	EXPECT_TRUE(isdir("a") && isdir("a/b") && isdir("a/b/c"));
	EXPECT_EQ(0, mkdirp(dir)) << "a second call";
	EXPECT_STREQ("a/b/c", dir);
}

TEST_F(MkdirTest, MkdirpCases)
{
	WriteFile("f", "x");
	ASSERT_EQ(0, mkdir("d", 0755));
	ASSERT_EQ(0, symlink("d", "ld"));
	std::string abs = tmp() + "/abs/x/y";
	struct Row {
		std::string dir;
		int result, err;   // err checked when result is -1
		const char *made;  // a directory that must exist afterwards, or null
	} rows[] = {
	    {"f", 0, 0, nullptr},              // an existing file counts as success for itself
	    {"f/x", -1, ENOTDIR, nullptr},     // ... and the next step fails
	    {"f/x/y", -1, ENOTDIR, nullptr},
	    {"", -1, ENOENT, nullptr},
	    {"ld/sub", 0, 0, "d/sub"},         // through a link to a directory
	    {"x//y///", 0, 0, "x/y"},          // repeated slashes are harmless
	    {"./p/./q", 0, 0, "p/q"},
	    {abs, 0, 0, "abs/x/y"},
	};
	for (auto &r : rows) {
		SCOPED_TRACE("mkdirp(\"" + r.dir + "\")");
		// mkdirp gets a writable copy, so r.dir stays as the reference for the unchanged check
		// below.
		std::string arg = r.dir;
		errno = 0;
		EXPECT_EQ(r.result, mkdirp(arg.data()));
		if (r.result == -1) {
			EXPECT_EQ(r.err, errno);
		}
		EXPECT_EQ(r.dir, arg) << "argument unchanged";
		if (r.made) {
			EXPECT_TRUE(isdir(r.made)) << r.made;
		}
	}
}

TEST_F(MkdirTest, MkdirfCreatesTheDirectoryPartOnly)
{
	// Without a slash there is no directory part, so mkdirf succeeds and has nothing to create.
	char name[] = "name";
	EXPECT_EQ(0, mkdirf(name));
	EXPECT_TRUE(DoesNotExist("name"));

	char deep[] = "a/b/name";
	EXPECT_EQ(0, mkdirf(deep));
	EXPECT_STREQ("a/b/name", deep);
	EXPECT_TRUE(isdir("a/b"));
	EXPECT_TRUE(DoesNotExist("a/b/name"));

	WriteFile("f", "x");
	// The directory part here is just f, which exists, so the call succeeds although f is a file.
	// In f/x/name the part is f/x, and x cannot be made below a file.
	char under_file[] = "f/name";
	EXPECT_EQ(0, mkdirf(under_file)) << "an existing file counts as success for itself";
	EXPECT_STREQ("f/name", under_file);
	char below_file[] = "f/x/name";
	errno = 0;
	EXPECT_EQ(-1, mkdirf(below_file));
	EXPECT_EQ(ENOTDIR, errno);
	EXPECT_STREQ("f/x/name", below_file);

	// A file directly under the root has "/" as its directory, which exists.
	char rooted[] = "/qn-no-such-file";
	EXPECT_EQ(0, mkdirf(rooted));
	EXPECT_STREQ("/qn-no-such-file", rooted);
}

TEST_F(MkdirTest, TestMkdirpEndsAtTheDeepestExistingAncestor)
{
	WriteFile("f", "x");
	// Growing from 1 by 2 characters a step, the length hits 1021 exactly; "./" and the final NUL
	// make it 1024 bytes. One more character no longer fits.
	std::string fits = "n";                 // "./" + 1021 characters fill the buffer
	while (fits.size() < 1021) fits += "/n";
	std::string too_long = fits + "n";
	// The answer for a path ending at "/" depends on the user running the tests, so it is asked
	// for here instead of being fixed in the table.
	const int root_writable = access("/", W_OK) == 0 ? 0 : -1;
	struct Row {
		std::string dir;
		int result, err;
	} rows[] = {
	    {"sub/new", 0, 0},                   // ends at "."
	    {"sub/new/", 0, 0},
	    {"new", 0, 0},
	    {tmp() + "/sub/new", 0, 0},
	    {"f/x", -1, ENOTDIR},
	    {"/qn-no-such-dir/sub", root_writable, EACCES},   // ends at "/"
	    {fits, 0, 0},
	    {too_long, -1, ENAMETOOLONG},
	};
	for (auto &r : rows) {
		SCOPED_TRACE("test_mkdirp(\"" + r.dir.substr(0, 40) + "\")");
		errno = 0;
		EXPECT_EQ(r.result, test_mkdirp(r.dir.c_str()));
		// For the row ending at "/" only the result is compared, as access may refuse for another
		// reason, such as a read-only file system.
		if (r.result == -1 && r.err != EACCES) {
			EXPECT_EQ(r.err, errno);
		}
	}
	EXPECT_TRUE(DoesNotExist("sub")) << "test_mkdirp creates nothing";
}

TEST_F(MkdirTest, TestMkdirpRefusesADirectoryThatCannotBeWritten)
{
	// The unprivileged child must be able to pass through the temporary directory; otherwise
	// EACCES could come from there and not from ro.
	ASSERT_EQ(0, chmod(tmp().c_str(), 0755));
	ASSERT_EQ(0, mkdir("ro", 0555));
	// Permission bits do not stop root, so the check runs in a child without privileges. ro/new
	// does not exist, which makes ro the deepest existing ancestor.
	auto r = qntest::RunUnprivileged([](const char *d) { return test_mkdirp(d); }, "ro/new/x");
	if (!r.ran) GTEST_SKIP() << "cannot drop privileges in a child";
	EXPECT_EQ(-1, r.ret);
	EXPECT_EQ(EACCES, r.err);
}

TEST_F(MkdirTest, SmartMkdir)
{
	ASSERT_EQ(0, mkdir("d", 0755));
	ASSERT_EQ(0, symlink("d", "ld"));
	WriteFile("f", "x");
	EXPECT_EQ(0, smartMkdir("d", 0700)) << "an existing directory";
	EXPECT_EQ(0, smartMkdir("new", 0700));
	// Mode 0700 has no group or other bits, so a usual umask such as 022 leaves it intact and the
	// exact mode can be compared.
	EXPECT_TRUE(qntest::HasMode("new", 0700));
	errno = 0;
	EXPECT_EQ(-1, smartMkdir("ld", 0700)) << "a link to a directory is not one";
	EXPECT_EQ(EEXIST, errno);
	errno = 0;
	EXPECT_EQ(-1, smartMkdir("f", 0700));
	EXPECT_EQ(EEXIST, errno);
}

}  // namespace
