// Tests of the path utilities: cleanPath, basenm, dirname, dirname_alloc,
// concat_path, full_name and fast_getcwd with real symbolic links, which.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <string>

#include "test_util.h"
#include "utils.h"

namespace {

using qntest::ScopedEnv;
using qntest::WriteFile;

// Checks how paths are cleaned, split, joined, made absolute and searched for, mostly with tables
// of input and expected text. The cleaning, splitting and joining functions work on strings alone.
// The full_name and fast_getcwd tests need real links and change the process's directory, so their
// fixture builds a small tree and compares directories by identity, not by name. Results too long
// for 1024 bytes must come back empty with ENAMETOOLONG. The which tests vary PATH over a
// directory of programs, plain files and directories.
std::string Physical(const std::string &path)
{
	char buf[PATH_MAX];
	return realpath(path.c_str(), buf) ? buf : "";
}

// cleanPath is given no buffer size, so out has the full 1024 bytes that a result may take up.
std::string Clean(const std::string &in)
{
	char out[1024];
	cleanPath(in.c_str(), out);
	return out;
}

// ------------------------------------------------------------------ cleanPath

TEST(CleanPathTest, Table)
{
	// A ".." removes the name before it, and in a relative path it stays when none is left: in
	// a/../../b the first cancels a and the second remains, giving ../b. After the root a surplus
	// ".." vanishes when a name follows, as in /../a, but is kept at the end, as in /a/../..
	// giving /.. instead.
	const struct {
		const char *path, *clean;
	} rows[] = {
	    {"", "."},
	    {"/", "/"}, {"//", "/"}, {"///", "/"}, {"/.", "/"}, {"/./", "/"},
	    {".", "."}, {"./", "."}, {"a/..", "."},
	    {"..", ".."}, {"../", ".."}, {"./..", ".."}, {"../.", ".."},
	    {"a/", "a"}, {"a//", "a"}, {"a/.", "a"},
	    {"/a/", "/a"},
	    {"a//b", "a/b"}, {"a/./b", "a/b"},
	    {"a/../b", "b"}, {"a/./../b", "b"},
	    {"../a", "../a"},
	    {"../../a", "../../a"},
	    {"a/../..", ".."},
	    {"a/../../b", "../b"},
	    {"/../a", "/a"},
	    {"/..", "/.."}, {"/a/../..", "/.."}, {"/a/b/../../..", "/.."},
	    {"./a/./b/.", "a/b"},
	    {"a/b/c/../../d", "a/d"},
	    {"/a/./b/../c/", "/a/c"},
	    {"//a//b//", "/a/b"},
	    {"...", "..."}, {".hidden", ".hidden"}, {"a/.b", "a/.b"}, {"a/b..", "a/b.."},
	    {"a/..b", "a/..b"}, {"..a", "..a"},
	    {"x:", "x:/"},
	    {"x:/", "x:/"},
	    {"x:..", "x:.."},
	    {"x:/a/../..", "x:/.."},
	    {"c:a/b", "c:a/b"},
	    // a few more of the rules
	    {"a/b/../../..", ".."},
	    {"../a/../../b", "../../b"},
	    {"/a/b/../c/../../d", "/d"},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(std::string("cleanPath(\"") + r.path + "\")");
		EXPECT_EQ(r.clean, Clean(r.path));
		// Cleaning in place must work even where the result is longer than the input, as with
		// "x:", which becomes "x:/".
		char same[1024];
		strcpy(same, r.path);
		cleanPath(same, same);
		EXPECT_STREQ(r.clean, same) << "with one buffer as input and output";
	}
}

TEST(CleanPathTest, ResultsThatDoNotFitFailEmpty)
{
	std::string fits(1023, 'a');
	EXPECT_EQ(fits, Clean(fits));
	// The input is 1027 characters, more than the buffer holds, but the limit applies to the clean
	// form, which is 1023 plus the NUL.
	EXPECT_EQ(fits, Clean("./" + fits + "//"));

	std::string cancels;   // longer than a buffer, but its clean form fits
	while (cancels.size() < 2000) cancels += "x/../";
	EXPECT_EQ("b", Clean(cancels + "b"));

	char out[1024];
	// Filled with z first, so an empty result must have been written by the call.
	memset(out, 'z', sizeof out);
	errno = 0;
	cleanPath(std::string(1024, 'a').c_str(), out);
	EXPECT_STREQ("", out);
	EXPECT_EQ(ENAMETOOLONG, errno);
	// This grows to 367 times "../". Nothing cancels, so the clean form is still 1100 characters
	// and cannot fit.
	std::string dots;
	while (dots.size() < 1100) dots += "../";
	errno = 0;
	cleanPath(dots.c_str(), out);
	EXPECT_STREQ("", out) << "surplus .. that do not fit";
	EXPECT_EQ(ENAMETOOLONG, errno);
}

// ------------------------------------------------------- basenm, dirname, ...

TEST(BasenmTest, Table)
{
	// A trailing slash gives an empty base name: basenm looks only behind the last slash, whereas
	// dirname below skips trailing slashes.
	const struct {
		const char *path, *base;
	} rows[] = {
	    {"a/b", "b"}, {"/a", "a"}, {"a/", ""}, {"/", ""}, {"a", "a"}, {"", ""}, {"a/b/c.d", "c.d"},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.path);
		std::string s = r.path;
		char *b = basenm(s.data());
		EXPECT_STREQ(r.base, b);
		// For a/b/c.d the pointer must be 7 - 3 = 4 bytes in; for a/ it is at the final NUL.
		EXPECT_EQ(s.data() + s.size() - strlen(r.base), b) << "a pointer into the argument";
	}
}

TEST(DirnameTest, Table)
{
	// after shows how dirname cuts its argument. For a/b/ the buffer ends up as "a", which is also
	// the result. For /a the buffer becomes empty while the result is "/", so the two have to be
	// checked separately.
	const struct {
		const char *path, *dir, *after;
	} rows[] = {
	    {"", ".", ""},
	    {"/", "/", "/"}, {"//", "/", "//"},
	    {"a", ".", "a"}, {".", ".", "."}, {"..", ".", ".."},
	    {"a/", ".", "a"},
	    {"/a", "/", ""}, {"/a/", "/", ""}, {"//a", "/", ""},
	    {"a/b", "a", "a"}, {"a/b/", "a", "a"}, {"a//b", "a", "a"},
	    {"/a/b", "/a", "/a"}, {"/a//b///", "/a", "/a"},
	    {"a/b/c", "a/b", "a/b"},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(std::string("dirname(\"") + r.path + "\")");
		char buf[64];
		strcpy(buf, r.path);
		char *d = dirname(buf);
		EXPECT_STREQ(r.dir, d);
		EXPECT_STREQ(r.after, buf) << "the argument afterwards";
		// The results "/" and "." need not lie in the buffer, which may hold other text: after
		// "//" it still reads "//" although the result is "/".
		if (strcmp(r.dir, "/") && strcmp(r.dir, ".")) {
			EXPECT_EQ(buf, d) << "the argument itself";
		}

		// The result is a heap string of its own that the caller must free; the argument may
		// therefore be constant.
		char *a = dirname_alloc(r.path);
		EXPECT_STREQ(r.dir, a) << "dirname_alloc";
		free(a);
	}
	const char keep[] = "a/b";
	char *a = dirname_alloc(keep);
	EXPECT_STREQ("a/b", keep) << "dirname_alloc leaves its argument alone";
	free(a);
}

TEST(ConcatPathTest, Table)
{
	// A slash is added only where neither side brings one, and the slashes of second are kept, so
	// a and //b give a//b. A trailing "/." of first is dropped, but only if something is appended,
	// and a lone "." is left alone. Null counts as empty on either side.
	const struct {
		const char *first, *second, *buf;
	} rows[] = {
	    {"a", "b", "a/b"},
	    {"a/", "b", "a/b"},
	    {"a/.", "b", "a/b"},
	    {"/.", "b", "/b"},
	    {"a", "/b", "a/b"},
	    {"a", "//b", "a//b"},
	    {"/", "b", "/b"},
	    {".", "b", "./b"},
	    {"", "b", "b"},
	    {nullptr, "b", "b"},
	    {"a", "", "a"},
	    {"a", nullptr, "a"},
	    {"a/.", "", "a/."},
	    {"/home/u", "x", "/home/u/x"},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(std::string(r.first ? r.first : "(null)") + " + " + (r.second ? r.second : "(null)"));
		char buf[1024];
		concat_path(buf, r.first, r.second);
		EXPECT_STREQ(r.buf, buf);
		// A null first cannot be copied into buf, so those rows skip the in-place variant.
		if (r.first) {
			strcpy(buf, r.first);
			concat_path(buf, buf, r.second);
			EXPECT_STREQ(r.buf, buf) << "with buf as first";
		}
	}
}

TEST(ConcatPathTest, ResultsThatDoNotFitFailEmpty)
{
	char buf[1024];
	// 1000 + 1 for the slash + 22 is 1023, which with the NUL fills the buffer exactly; one more b
	// is too many.
	std::string a(1000, 'a'), b(22, 'b');
	concat_path(buf, a.c_str(), b.c_str());
	EXPECT_EQ(a + "/" + b, buf) << "1023 characters fit";
	errno = 0;
	concat_path(buf, a.c_str(), (b + "b").c_str());
	EXPECT_STREQ("", buf);
	EXPECT_EQ(ENAMETOOLONG, errno);
	errno = 0;
	concat_path(buf, nullptr, std::string(1024, 'b').c_str());
	EXPECT_STREQ("", buf);
	EXPECT_EQ(ENAMETOOLONG, errno);
}

// --------------------------------------------------- fast_getcwd and full_name

// A test directory with the links of the examples:
//   data/real/     a directory
//   l   -> <base>/data/real   (absolute)
//   rl  -> data/real          (relative)
//   ll  -> l                  (a link to a link)
//   bad -> nowhere            (dangling)
//   sub/           a plain directory
class FullNameTest : public qntest::TempDirTest {
protected:
	void SetUp() override
	{
		TempDirTest::SetUp();
		// Expected names are built on the resolved path, because the temporary directory may
		// itself be reached through a link.
		base_ = Physical(tmp());
		ASSERT_FALSE(base_.empty());
		ASSERT_EQ(0, mkdir("data", 0755));
		ASSERT_EQ(0, mkdir("data/real", 0755));
		ASSERT_EQ(0, mkdir("sub", 0755));
		ASSERT_EQ(0, symlink((base_ + "/data/real").c_str(), "l"));
		ASSERT_EQ(0, symlink("data/real", "rl"));
		ASSERT_EQ(0, symlink("l", "ll"));
		ASSERT_EQ(0, symlink("nowhere", "bad"));
		ASSERT_EQ(0, chdir(base_.c_str()));
	}
	// The directory the process is in, by identity.
	static std::pair<dev_t, ino_t> Here()
	{
		// Device and inode identify a directory even after it has been removed, when getcwd can no
		// longer name it.
		struct stat sb;
		EXPECT_EQ(0, stat(".", &sb));
		return {sb.st_dev, sb.st_ino};
	}
	std::string base_;
	// Where l, rl and ll all lead, and so the prefix expected once any of them is resolved.
	std::string real_() const { return base_ + "/data/real"; }
};

TEST_F(FullNameTest, PathsWithoutLinks)
{
	// Starting one level down lets ".." rows end in base_, a directory whose name is known.
	ASSERT_EQ(0, chdir("sub"));
	std::string parent = base_;
	const struct {
		std::string in, out;
	} rows[] = {
	    {"x", base_ + "/sub/x"},               // need not exist
	    {"./a/../b", base_ + "/sub/b"},
	    {"../v//a/", base_ + "/v/a"},
	    {"", base_ + "/sub"},
	    {".", base_ + "/sub"},
	    {"..", base_},
	    {"/", "/"},
	    {base_ + "/sub/./q/", base_ + "/sub/q"},
	};
	for (auto &r : rows) {
		SCOPED_TRACE("full_name(\"" + r.in + "\")");
		EXPECT_EQ(r.out, full_name(r.in.c_str()));
	}
}

TEST_F(FullNameTest, LinksInTheDirectoryPartAreResolved)
{
	// Taken before the first call, since resolving a directory part must not leave the process in
	// another directory.
	const auto here = Here();
	// The name is cleaned before links are looked at, so l/../f is simply f in base_. Then the
	// part that exists is resolved and the rest appended: in l/m/f only l is followed, giving
	// data/real/m/f.
	const struct {
		std::string in, out;
	} rows[] = {
	    {"l/f", real_() + "/f"},
	    {"rl/f", real_() + "/f"},
	    {"ll/f", real_() + "/f"},
	    {base_ + "/l/f", real_() + "/f"},
	    {"l/m/f", real_() + "/m/f"},            // m does not exist
	    {"l/m/n/f", real_() + "/m/n/f"},
	    {"l/../f", base_ + "/f"},               // .. goes by the text, before any link
	    {"l", base_ + "/l"},                    // the last component is never resolved
	    {base_ + "/l", base_ + "/l"},
	    {"bad/f", base_ + "/bad/f"},            // cannot be entered: clean, unresolved
	    {base_ + "/bad/x/y", base_ + "/bad/x/y"},
	};
	for (auto &r : rows) {
		SCOPED_TRACE("full_name(\"" + r.in + "\")");
		EXPECT_EQ(r.out, full_name(r.in.c_str()));
		EXPECT_EQ(here, Here()) << "back in the directory it started in";
	}
	char cwd[PATH_MAX];
	ASSERT_NE(nullptr, getcwd(cwd, sizeof cwd));
	EXPECT_EQ(base_, cwd);
}

TEST_F(FullNameTest, OneSharedResultBuffer)
{
	// Both calls return the same pointer, so a caller who needs two names at once must copy the
	// first.
	char *a = full_name("x");
	char *b = full_name("l/y");
	EXPECT_EQ(a, b);
	EXPECT_EQ(real_() + "/y", a) << "the second result replaces the first";
}

TEST_F(FullNameTest, ComesBackToARemovedDirectory)
{
	ASSERT_EQ(0, mkdir("gone", 0755));
	ASSERT_EQ(0, chdir("gone"));
	const auto here = Here();
	// The process stays in the directory, but no path leads there any more; full_name cannot come
	// back to it by name after visiting l.
	ASSERT_EQ(0, rmdir((base_ + "/gone").c_str()));
	EXPECT_EQ(real_() + "/f", full_name((base_ + "/l/f").c_str()));
	EXPECT_EQ(here, Here()) << "still in the removed directory";
	errno = 0;
	EXPECT_STREQ("", full_name("x")) << "no absolute name without the current directory's";
	EXPECT_EQ(here, Here());
	EXPECT_EQ(base_ + "/sub", full_name((base_ + "/sub").c_str())) << "absolute names still work";
}

// A link to a directory that can be entered but has no name (removed here;
// "/proc/PID/cwd" of a process in another mount namespace is the same to
// the kernel): the directory part stays unresolved, and an absolute name
// still comes back clean and absolute.
TEST_F(FullNameTest, LinkToADirectoryWithoutANameStaysUnresolved)
{
	ASSERT_EQ(0, mkdir("gone", 0755));
	// Opened before the rmdir: the descriptor keeps the removed directory alive, and its entry
	// under /proc/self/fd can still be entered.
	int gone = open("gone", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	ASSERT_LE(0, gone);
	ASSERT_EQ(0, rmdir("gone"));
	const std::string fd = "/proc/self/fd/" + std::to_string(gone);
	ASSERT_EQ(0, symlink(fd.c_str(), "nameless"));
	const auto here = Here();
	const struct {
		std::string in, out;
	} rows[] = {
	    {fd + "//d1/f", fd + "/d1/f"},
	    {fd + "/./f", fd + "/f"},
	    {"nameless/d1/f", base_ + "/nameless/d1/f"},
	    {base_ + "/nameless/f", base_ + "/nameless/f"},
	    {"l/f", real_() + "/f"},   // a named directory still resolves
	};
	for (auto &r : rows) {
		SCOPED_TRACE("full_name(\"" + r.in + "\")");
		EXPECT_EQ(r.out, full_name(r.in.c_str()));
		EXPECT_EQ(here, Here()) << "back in the directory it started in";
	}
	// Closed only after the loop, because the fd and nameless rows lead through this descriptor.
	close(gone);
}

TEST_F(FullNameTest, NamesThatDoNotFitFailEmpty)
{
	// The components are at most 9 characters long, so it is the total length that is too much,
	// not a single name.
	std::string name = "a";
	while (name.size() < 1100) name += "/aaaaaaaaa";
	errno = 0;
	EXPECT_STREQ("", full_name(name.c_str()));
	EXPECT_EQ(ENAMETOOLONG, errno);
	errno = 0;
	// Together with base_ and a slash this makes 1024 characters, one more than fits beside the
	// NUL.
	std::string nearly(1024 - base_.size() - 1, 'a');   // fits alone, not after the directory
	EXPECT_STREQ("", full_name(nearly.c_str()));
}

TEST_F(FullNameTest, FastGetcwdAndPwd)
{
	// Each case starts in a directory other than the one remembered last.
	std::string through_link = base_ + "/l";
	// getcwd does not return a "/./", so seeing this spelling in a result proves that it came from
	// PWD or from the remembered name.
	std::string unclean = base_ + "/data/./real";   // link-free, and unlike getcwd's answer
	char buf[1024];
	ASSERT_EQ(0, chdir("data/real"));
	{
		ScopedEnv pwd("PWD", through_link.c_str());
		EXPECT_EQ(real_(), fast_getcwd(buf, sizeof buf)) << "PWD through a link is passed over";
	}
	ASSERT_EQ(0, chdir(base_.c_str()));
	{
		ScopedEnv pwd("PWD", real_().c_str());
		EXPECT_EQ(base_, fast_getcwd(buf, sizeof buf)) << "PWD naming another directory";
	}
	ASSERT_EQ(0, chdir("data/real"));
	{
		ScopedEnv pwd("PWD", unclean.c_str());
		EXPECT_EQ(unclean, fast_getcwd(buf, sizeof buf)) << "a link-free PWD is taken";
	}
	{
		// With PWD unset, the unclean spelling can come only from what the previous call
		// remembered; getcwd would give the clean one.
		ScopedEnv pwd("PWD", nullptr);
		EXPECT_EQ(unclean, fast_getcwd(buf, sizeof buf)) << "... and remembered";
	}
	ASSERT_EQ(0, chdir(base_.c_str()));
	{
		// PWD and the remembered name now agree on data/real, but the process is in base_, so both
		// must be rejected.
		ScopedEnv pwd("PWD", unclean.c_str());
		EXPECT_EQ(base_, fast_getcwd(buf, sizeof buf)) << "never the old directory's name";
	}
	ASSERT_EQ(0, chdir("sub"));
	{
		// "." does name the current directory, so a check of identity alone would accept it; the
		// name must also be absolute.
		ScopedEnv pwd("PWD", ".");
		EXPECT_EQ(base_ + "/sub", fast_getcwd(buf, sizeof buf)) << "a relative PWD is passed over";
	}
	ASSERT_EQ(0, chdir(".."));
	{
		ScopedEnv pwd("PWD", nullptr);
		EXPECT_EQ(base_, fast_getcwd(buf, sizeof buf)) << "no PWD";
	}
}

TEST_F(FullNameTest, FastGetcwdNeverGivesAStaleName)
{
	char buf[1024];
	ScopedEnv pwd("PWD", nullptr);
	ASSERT_EQ(0, mkdir("old", 0755));
	ASSERT_EQ(0, chdir("old"));
	EXPECT_EQ(base_ + "/old", fast_getcwd(buf, sizeof buf));
	// The rename leaves device and inode as they were. A remembered name must therefore be checked
	// to still lead here, not just be matched by the directory's identity.
	ASSERT_EQ(0, rename((base_ + "/old").c_str(), (base_ + "/new").c_str()));
	EXPECT_EQ(base_ + "/new", fast_getcwd(buf, sizeof buf)) << "the directory was renamed";

	// A removed directory's inode number may be given to the next one made.
	ASSERT_EQ(0, chdir(base_.c_str()));
	ASSERT_EQ(0, rmdir("new"));
	ASSERT_EQ(0, mkdir("again", 0755));
	ASSERT_EQ(0, chdir("again"));
	// If the inode number is reused, a name remembered by device and inode alone would wrongly
	// give <base>/new here.
	EXPECT_EQ(base_ + "/again", fast_getcwd(buf, sizeof buf));
}

TEST_F(FullNameTest, FastGetcwdOfADirectoryTooLongForItsBuffer)
{
	// Six levels of 201 characters with their slashes add 1206 to the path, beyond the 1024-byte
	// buffer, while each name stays within the usual limit of 255. Going down step by step keeps
	// every mkdir and chdir argument short.
	std::string seg(200, 'd');
	for (int i = 0; i < 6; i++) {
		ASSERT_EQ(0, mkdir(seg.c_str(), 0755));
		ASSERT_EQ(0, chdir(seg.c_str()));
	}
	ScopedEnv pwd("PWD", nullptr);
	char buf[1024];
	errno = 0;
	EXPECT_STREQ("", fast_getcwd(buf, sizeof buf));
	EXPECT_EQ(ENAMETOOLONG, errno);
	EXPECT_STREQ("", full_name("x"));
	// An absolute name does not need the current directory's name, and coming back afterwards must
	// work without it too.
	EXPECT_EQ(real_() + "/f", full_name((base_ + "/l/f").c_str()));
	struct stat a, b;
	ASSERT_EQ(0, stat(".", &a));
	// Up one level and down again by a short relative name must reach the directory the process is
	// in.
	ASSERT_EQ(0, stat(("../" + seg).c_str(), &b));
	EXPECT_EQ(a.st_ino, b.st_ino) << "still in the deep directory";
}

TEST(FullNameDeathTest, BufferTooSmallIsAnAssertion)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	// Two bytes hold only "/" and its NUL, so the assertion fails in any directory but the root.
	// The pattern accepts it at any of three places.
	char buf[2];
	EXPECT_DEATH(fast_getcwd(buf, sizeof buf), "^utils/fullname:(37|47|58): failed assertion `len > strlen\\(pwd\\)'");
}

// ---------------------------------------------------------------------- which

class WhichTest : public qntest::TempDirTest {
protected:
	void SetUp() override
	{
		TempDirTest::SetUp();
		WriteFile("qn-which-prog", "#!/bin/sh\n", 0755);
		WriteFile("qn-which-plain", "data\n", 0644);
		WriteFile("bin/qn-which-sub", "#!/bin/sh\n", 0755);
		// The directory carries all execute bits, so a search that tested only for execute
		// permission would accept it. chmod restores the bits that the umask may have taken from
		// mkdir.
		ASSERT_EQ(0, mkdir("qn-which-dir", 0777));
		ASSERT_EQ(0, chmod("qn-which-dir", 0777));
		ASSERT_EQ(0, symlink("qn-which-dir", "qn-which-dirlink"));
	}
	// Copies the result into a string and frees it, as which hands over a heap string. Null
	// becomes "(null)" so that it can stand in the tables; freeing null does nothing.
	static std::string Which(const std::string &exe)
	{
		char *w = which(exe.c_str());
		std::string s = w ? w : "(null)";
		free(w);
		return s;
	}
};

TEST_F(WhichTest, PathCases)
{
	const std::string here = tmp();
	// An empty element stands for the current directory and gives a "./" prefix. A slash inside
	// the name does not stop the search: bin/qn-which-sub is joined to each PATH element, and only
	// a leading "./" makes the name be taken as it stands.
	const struct {
		const char *exe;
		std::string path, found;
	} rows[] = {
	    {"./qn-which-prog", "/nonexistent", "./qn-which-prog"},   // no search at all
	    {"qn-which-prog", "/bin::/usr/bin", "./qn-which-prog"},   // the empty element
	    {"qn-which-prog", ":/bin", "./qn-which-prog"},
	    {"qn-which-prog", "", "./qn-which-prog"},                 // an empty PATH
	    {"qn-which-prog", "/bin:", "(null)"},                     // a trailing ":" adds nothing
	    {"qn-which-prog", "/bin", "(null)"},
	    {"qn-which-prog", here, here + "/qn-which-prog"},
	    {"qn-which-prog", "/nonexistent:" + here + ":.", here + "/qn-which-prog"},
	    {"sh", "/bin::/usr/bin", "/bin/sh"},                      // the first element wins
	    {"qn-which-dir", "", "(null)"},                           // directories are never found
	    {"./qn-which-dir", "", "(null)"},
	    {"qn-which-dirlink", "", "(null)"},                       // nor links to them
	    {"qn-which-plain", "", "(null)"},                         // not executable
	    {"bin/qn-which-sub", "/nonexistent", "(null)"},           // not in the current directory
	    {"bin/qn-which-sub", here, here + "/bin/qn-which-sub"},
	    {"./bin/qn-which-sub", "/nonexistent", "./bin/qn-which-sub"},
	};
	for (auto &r : rows) {
		SCOPED_TRACE(std::string("which(\"") + r.exe + "\") with PATH=\"" + r.path + "\"");
		ScopedEnv path("PATH", r.path.c_str());
		EXPECT_EQ(r.found, Which(r.exe));
	}
}

TEST_F(WhichTest, UnsetPathMeansTheDefaultSearchPath)
{
	// Unset differs from empty: an empty PATH searches the current directory, an unset one the
	// default directories, where /bin has to come first for sh.
	ScopedEnv path("PATH", nullptr);
	EXPECT_EQ("/bin/sh", Which("sh"));
	EXPECT_EQ("(null)", Which("qn-which-prog")) << "the current directory is not searched";
	EXPECT_EQ("./qn-which-prog", Which("./qn-which-prog"));
}

TEST_F(WhichTest, CandidatesThatDoNotFitAreNeverTried)
{
	ScopedEnv path("PATH", "");
	// The empty PATH makes the candidate "./" plus 1100 characters, too long for the 1024-byte
	// limit.
	std::string name(1100, 'x');
	errno = 0;
	EXPECT_EQ("(null)", Which(name));
	EXPECT_EQ(ENAMETOOLONG, errno);
	// Each added "/." stays in the same directory, so the path grows past 1100 characters and
	// still leads to ./bin.
	std::string deep = "./bin";   // an absolute name is taken as it is, however long
	while (deep.size() < 1100) deep += "/.";
	EXPECT_EQ(deep + "/qn-which-sub", Which(deep + "/qn-which-sub"));
}

}  // namespace
