// Process-level tests of the writer side of lode (lode -o): a round trip of
// a real tree through the writer and the reader, reproducibility, and what
// the writer refuses or reports as a failure.
#include <dirent.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fileutils.h"
#include "lode_archive.h"
#include "test_util.h"

using namespace qntest;

namespace {

using lodetest::kM;

// The names in dir in byte order (the library's sorted listing).
std::vector<std::string> Names(const std::string &dir)
{
	std::vector<std::string> names;
	int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (fd >= 0) {
		list_dir_sorted(fd, &names);
		close(fd);
	}
	return names;
}

// Copies regular files (with their modes), symbolic links and directories.
// reverse creates each directory's entries in reverse order, so that the
// order on disk differs from the first copy's.
void CopyTree(const std::string &from, const std::string &to, bool reverse = false)
{
	struct stat sb;
	if (lstat(from.c_str(), &sb) != 0) return;
	if (S_ISDIR(sb.st_mode)) {
		mkdir(to.c_str(), 0755);
		auto names = Names(from);
		if (reverse) std::reverse(names.begin(), names.end());
		for (auto &n : names) CopyTree(from + "/" + n, to + "/" + n, reverse);
	} else if (S_ISLNK(sb.st_mode)) {
		char buf[4096];
		ssize_t n = readlink(from.c_str(), buf, sizeof buf);
		if (n > 0) (void)!symlink(std::string(buf, n).c_str(), to.c_str());
	} else if (S_ISREG(sb.st_mode)) {
		WriteFile(to, ReadFile(from), sb.st_mode & 0777);
	}
}

// Every name, depth first in byte order, as a listing like find's.
void List(const std::string &path, std::string *out)
{
	*out += path + "\n";
	struct stat sb;
	if (lstat(path.c_str(), &sb) == 0 && S_ISDIR(sb.st_mode))
		for (auto &n : Names(path)) List(path + "/" + n, out);
}

class RoundTripTest : public TempDirTest {
protected:
	RunResult Lode(const std::vector<std::string> &args, const std::string &input, const std::string &cwd)
	{
		std::vector<std::string> argv{LODE_BIN};
		argv.insert(argv.end(), args.begin(), args.end());
		// No real qn: the PATH holds nothing.
		return qntest::Run(argv, input, {"PATH=" + tmp() + "/nobin", "-QN_NO_LODE_PREFIX", "-_QN_VIA_REMOTE"}, cwd);
	}

	// The test tree: parts of /usr/include with their symbolic links, plus
	// hard links, odd modes and odd names.
	void MakeTree(const std::string &at, bool reverse = false)
	{
		mkdir(at.c_str(), 0755);
		CopyTree("/usr/include/linux", at + "/tree/linux", reverse);
		CopyTree("/usr/include/ncursesw", at + "/tree/ncursesw", reverse);
		WriteFile(at + "/tree/odd/x700", "x", 0700);
		WriteFile(at + "/tree/odd/r444", "r", 0444);
		WriteFile(at + "/tree/odd/w751", "w", 0751);
		if (geteuid() == 0) WriteFile(at + "/tree/odd/n000", "n", 0000);  // only root reads it
		WriteFile(at + "/tree/odd/empty", "", 0640);
		WriteFile(at + "/tree/odd/name with spaces\tand\ttabs", "s", 0644);
		(void)!symlink("../linux/types.h", (at + "/tree/odd/types").c_str());
		(void)!symlink("dangling/target", (at + "/tree/odd/dangling").c_str());
		WriteFile(at + "/tree/hard/a", "shared", 0604);
		(void)!link((at + "/tree/hard/a").c_str(), (at + "/tree/hard/b").c_str());
		(void)!link((at + "/tree/hard/a").c_str(), (at + "/tree/odd/z-third").c_str());
	}
};

TEST_F(RoundTripTest, RealTreeComesBackTheSame)
{
	struct stat sb;
	if (stat("/usr/include/linux", &sb) != 0 || stat("/usr/include/ncursesw", &sb) != 0)
		GTEST_SKIP() << "no /usr/include/linux and /usr/include/ncursesw to copy";
	MakeTree(tmp() + "/src");
	RunResult w = Lode({"-omqH"}, "tree\n", tmp() + "/src");
	ASSERT_EQ(w.exit_code(), 0) << w.err;
	ASSERT_EQ(w.out.substr(0, 10), kM);
	ASSERT_EQ(w.out.substr(w.out.size() - 4), "   0") << "the end marker";

	mkdir("dst", 0755);
	RunResult r = Lode({"-iqm"}, w.out, tmp() + "/dst");
	ASSERT_EQ(r.exit_code(), 0) << r.err;
	TreeSnapshot made = SnapshotTree("src/tree");
	EXPECT_GT(made.size(), 100u) << "entries compared";
	EXPECT_TRUE(SameTree(made, SnapshotTree("dst/tree")));
	struct stat a, b, c;
	ASSERT_EQ(lstat("dst/tree/hard/a", &a), 0);
	ASSERT_EQ(lstat("dst/tree/hard/b", &b), 0);
	ASSERT_EQ(lstat("dst/tree/odd/z-third", &c), 0);
	EXPECT_EQ(a.st_ino, b.st_ino) << "-H keeps hard links";
	EXPECT_EQ(a.st_ino, c.st_ino);
	EXPECT_NE(w.out.find(lodetest::Head("tree/hard/b") + lodetest::Kind(lodefmt::Kind::kHardlink, 11) + "tree/hard/a"),
	          std::string::npos)
	    << "the second name is a hard-link entry naming the first";

	// The same tree gives the same bytes, however it was laid down.
	RunResult again = Lode({"-omqH"}, "tree\n", tmp() + "/src");
	EXPECT_TRUE(again.out == w.out) << "a second run";
	MakeTree(tmp() + "/src2", true);
	RunResult other = Lode({"-omqH"}, "tree\n", tmp() + "/src2");
	EXPECT_TRUE(other.out == w.out) << "a copy made in another order";

	// A listing like find's names each directory and what it holds; nothing
	// comes out twice, with or without -l.
	std::string listing;
	ASSERT_EQ(chdir("src"), 0);
	List("tree", &listing);
	ASSERT_EQ(chdir(".."), 0);
	ASSERT_GT(listing.size(), 1000u);
	RunResult found = Lode({"-omqH"}, listing, tmp() + "/src");
	RunResult flat = Lode({"-omqHl"}, listing, tmp() + "/src");
	EXPECT_TRUE(found.out == w.out) << "the listing of find gives the same archive";
	EXPECT_TRUE(flat.out == w.out) << "with -l too";

	// Without -H a hard link is a file of its own.
	RunResult noH = Lode({"-omq"}, "tree/hard\n", tmp() + "/src");
	EXPECT_EQ(noH.out.find(lodefmt::kHardlinkTag), std::string::npos);
}

TEST_F(RoundTripTest, PlainVariantReportsAndNameSources)
{
	WriteFile("t/a", "1", 0755);
	WriteFile("t/sub/b", "22", 0600);
	ASSERT_EQ(symlink("a", "t/l"), 0);
	WriteFile("names", "t/sub/b\n");
	RunResult w = Lode({"-o", "-at/a", "-Anames"}, "t/l\n", tmp());
	ASSERT_EQ(w.exit_code(), 0) << w.err;
	EXPECT_EQ(w.err, "t/l\nt/a\nt/sub/b\n") << "standard input first, then -a and -A";
	using namespace lodetest;
	EXPECT_EQ(w.out, kP + Slnk("t/l", "a") + File("t/a", "1", -1) + File("t/sub/b", "22", -1) + kEnd);
	mkdir("x", 0755);
	RunResult r = Lode({"-iq"}, w.out, tmp() + "/x");
	EXPECT_EQ(r.exit_code(), 0) << r.err;
	EXPECT_TRUE(FileHasContents("x/t/sub/b", "22"));
	EXPECT_TRUE(HasMode("x/t/a", 0444)) << "the plain variant carries no modes";
	EXPECT_TRUE(IsSymlinkTo("x/t/l", "a"));

	RunResult cr = Lode({"-omr", "-Ppre/"}, "t\n", tmp());
	EXPECT_EQ(cr.err, "pre/t/l\r\n") << "-r and -P as in the reader";
}

// A list that names one thing twice, in two spellings, or a directory after
// names inside it, still writes each entry once: the archive reads back.
TEST_F(RoundTripTest, ListNamingThingsTwiceWritesThemOnce)
{
	WriteFile("src/tree/a", "aa", 0644);
	ASSERT_EQ(link("src/tree/a", "src/tree/b"), 0);
	WriteFile("src/tree/sub/c", "c", 0600);
	ASSERT_EQ(symlink("c", "src/tree/sub/lnk"), 0);
	RunResult once = Lode({"-omqH"}, "tree\n", tmp() + "/src");
	ASSERT_EQ(once.exit_code(), 0) << once.err;
	const char *lists[] = {
	    "tree/sub\ntree\n",
	    "tree/sub/lnk\ntree/sub/lnk\ntree\n",
	    "tree/a\ntree/a\ntree\n",
	    "tree\n./tree/a\ntree//sub/\n",
	};
	for (const char *list : lists) {
		SCOPED_TRACE(list);
		RunResult w = Lode({"-omqH"}, list, tmp() + "/src");
		ASSERT_EQ(w.exit_code(), 0) << w.err;
		EXPECT_EQ(w.out.size(), once.out.size()) << "every entry once";
		RemoveTree(tmp() + "/x");
		mkdir("x", 0755);
		RunResult r = Lode({"-iqm"}, w.out, tmp() + "/x");
		EXPECT_EQ(r.exit_code(), 0) << r.err;
		EXPECT_TRUE(FileHasContents("x/tree/sub/c", "c"));
	}
}

TEST_F(RoundTripTest, WriterRefusesWhatTheFormatCannotCarry)
{
	WriteFile("ok", "fine");
	std::string longname(1100, 'n');
	struct {
		std::string input;
		std::string err;
	} rows[] = {
	    {"ok\n/etc/hostname\n", "lode: cannot archive /etc/hostname: name is absolute\n"},
	    {"ok\na/../ok\n", "lode: cannot archive a/../ok: name has a .. component\n"},
	    {"ok\n../x\n", "lode: cannot archive ../x: name has a .. component\n"},
	    {"ok\n\n", "lode: cannot archive : name is empty\n"},
	    {"ok\n" + longname + "\n",
	     "lode: cannot archive " + longname.substr(0, 1023) + "...: a listed name holds at most 1022 bytes\n"},
	    // Refused even where it lies lexically under a directory written before.
	    {"ok\nok/../../etc/hostname\n", "lode: cannot archive ok/../../etc/hostname: name has a .. component\n"},
	};
	for (auto &row : rows) {
		SCOPED_TRACE(row.err);
		RunResult w = Lode({"-omq"}, row.input, tmp());
		EXPECT_EQ(w.exit_code(), 1);
		EXPECT_EQ(w.err, row.err);
		EXPECT_EQ(w.out, std::string(kM) + "0002ok0000000004fine0068420002644  -1")
		    << "the entries before, then the marker that says the archive is not whole";
	}

	// A file of 4 GiB does not fit the size field (sparse: no disk used).
	WriteFile("d/big", "");
	ASSERT_EQ(truncate("d/big", 4294967296LL), 0);
	RunResult big = Lode({"-omq"}, "d\n", tmp());
	EXPECT_EQ(big.exit_code(), 1);
	EXPECT_EQ(big.err, "lode: cannot archive d/big: file is 4 GiB or more\n");
	EXPECT_EQ(big.out, std::string(kM) + "  -1");

	// A path that grows past 1023 bytes inside a directory.
	std::string deep = "p";
	for (int i = 0; i < 6; i++) deep += "/" + std::string(200, 'a' + i);
	WriteFile(deep + "/f", "x");
	RunResult lng = Lode({"-omq"}, "p\n", tmp());
	EXPECT_EQ(lng.exit_code(), 1);
	EXPECT_EQ(lng.err, "lode: cannot archive " + deep + "/f: name is longer than 1023 bytes\n");
}

TEST_F(RoundTripTest, WriterFailuresEndWithTheirMarker)
{
	RunResult missing = Lode({"-omq"}, "nope\n", tmp());
	EXPECT_EQ(missing.exit_code(), 2);
	EXPECT_EQ(missing.out, std::string(kM) + "  -2");
	EXPECT_NE(missing.err.find(": nope: No such file or directory\n"), std::string::npos) << missing.err;

	// /proc files say size 0 and then deliver data: a file that changed
	// size while it was read never comes out as a good entry.
	RunResult changed = Lode({"-omq"}, "status\n", "/proc/self");
	EXPECT_EQ(changed.exit_code(), 5);
	EXPECT_EQ(changed.err, "lode: status: file changed size\n");
	EXPECT_EQ(changed.out, std::string(kM) + "  -5") << "the entry is taken back";
	RunResult back = Lode({"-iqm"}, changed.out, tmp());
	EXPECT_EQ(back.exit_code(), 5);
	EXPECT_EQ(back.err, "Incomplete archive: file changed size\n");

	ASSERT_EQ(mkfifo("fifo", 0644), 0);
	WriteFile("f", "x");
	RunResult fifo = Lode({"-omq"}, "fifo\nf\n", tmp());
	EXPECT_EQ(fifo.exit_code(), 0);
	EXPECT_EQ(fifo.err, "lode: skipping fifo: not a regular file, symbolic link or directory\n");
	EXPECT_EQ(fifo.out, std::string(kM) + "0001f0000000001x0007864440644   0");
}

// Runs lode as the user nobody.
RunResult RunAsNobody(const std::vector<std::string> &argv, const std::string &input, const std::string &dir)
{
	return qntest::Run(argv, input, {}, dir, [] {
		if (setgid(65534) != 0 || setuid(65534) != 0) _exit(125);
	});
}

TEST_F(RoundTripTest, UnreadableFileIsAnOpenFailure)
{
	if (geteuid() != 0) GTEST_SKIP() << "needs root to drop to nobody";
	ASSERT_EQ(chmod(tmp().c_str(), 0755), 0);
	mkdir("run", 0777);
	chmod("run", 0777);
	WriteFile("run/secret", "s", 0000);
	RunResult w = RunAsNobody({LODE_BIN, "-omq"}, "secret\n", tmp() + "/run");
	EXPECT_EQ(w.exit_code(), 4);
	EXPECT_EQ(w.out, std::string(kM) + "  -4");
	EXPECT_NE(w.err.find(": secret: Permission denied\n"), std::string::npos) << w.err;
}

}  // namespace
