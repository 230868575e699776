// Tests of utils/listdir: byte order, no dots, the caller's descriptor left
// as it was.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fileutils.h"
#include "test_util.h"

namespace {

using qntest::TempDirTest;
using Names = std::vector<std::string>;

class ListDirTest : public TempDirTest {};

TEST_F(ListDirTest, NamesInByteOrderWithoutDots)
{
	const struct {
		const char *what;
		Names make, want;
	} rows[] = {
	    {"empty", {}, {}},
	    {"one", {"a"}, {"a"}},
	    {"upper before lower", {"b", "B", "a", "A"}, {"A", "B", "a", "b"}},
	    {"prefixes first", {"ab", "a", "abc", "a.b"}, {"a", "a.b", "ab", "abc"}},
	    {"dot names stay", {".x", "..y", "...", "x"}, {"...", "..y", ".x", "x"}},
	    {"high bytes last, as unsigned", {"\xc3\xa9", "z", "\x7f", "\xff"}, {"z", "\x7f", "\xc3\xa9", "\xff"}},
	};
	int k = 0;
	for (auto &r : rows) {
		SCOPED_TRACE(r.what);
		std::string dir = "d" + std::to_string(k++);
		ASSERT_EQ(0, mkdir(dir.c_str(), 0755));
		for (auto &n : r.make) qntest::WriteFile(dir + "/" + n, "");
		int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
		ASSERT_LE(0, fd);
		Names got{"stale"};
		EXPECT_EQ(0, list_dir_sorted(fd, &got));
		EXPECT_EQ(r.want, got);
		close(fd);
	}
}

TEST_F(ListDirTest, TypesComeWithTheNames)
{
	ASSERT_EQ(0, mkdir("d", 0755));
	ASSERT_EQ(0, mkdir("d/sub", 0755));
	qntest::WriteFile("d/file", "x");
	ASSERT_EQ(0, symlink("file", "d/link"));
	ASSERT_EQ(0, mkfifo("d/pipe", 0644));
	int fd = open("d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	ASSERT_LE(0, fd);
	std::vector<dir_entry> got;
	ASSERT_EQ(0, list_dir_sorted(fd, &got));
	close(fd);
	const struct {
		const char *name;
		unsigned char type;
	} want[] = {{"file", DT_REG}, {"link", DT_LNK}, {"pipe", DT_FIFO}, {"sub", DT_DIR}};
	ASSERT_EQ(4u, got.size());
	for (size_t i = 0; i < got.size(); i++) {
		SCOPED_TRACE(want[i].name);
		EXPECT_EQ(want[i].name, got[i].name);
		// A file system may leave the type unknown; then it must say so.
		EXPECT_TRUE(got[i].type == want[i].type || got[i].type == DT_UNKNOWN) << (int)got[i].type;
	}
}

// The listing reads a description of its own: a caller half-way through
// reading the same descriptor goes on where it was, and a listing is
// complete even when the caller's position is at the end.
TEST_F(ListDirTest, TheCallersDescriptorIsNotMoved)
{
	ASSERT_EQ(0, mkdir("d", 0755));
	for (int i = 0; i < 50; i++) qntest::WriteFile("d/f" + std::to_string(i), "");
	int fd = open("d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	ASSERT_LE(0, fd);
	off_t before = lseek(fd, 0, SEEK_END);
	Names got;
	ASSERT_EQ(0, list_dir_sorted(fd, &got));
	EXPECT_EQ(50u, got.size());
	EXPECT_EQ(before, lseek(fd, 0, SEEK_CUR));
	close(fd);
}

TEST_F(ListDirTest, FailuresLeaveAnEmptyList)
{
	qntest::WriteFile("file", "");
	int f = open("file", O_RDONLY | O_CLOEXEC);
	ASSERT_LE(0, f);
	const struct {
		const char *what;
		int fd, err;
	} rows[] = {{"a file", f, ENOTDIR}, {"a closed descriptor", 999, EBADF}};
	for (auto &r : rows) {
		SCOPED_TRACE(r.what);
		Names got{"stale"};
		errno = 0;
		EXPECT_EQ(-1, list_dir_sorted(r.fd, &got));
		EXPECT_EQ(r.err, errno);
		EXPECT_TRUE(got.empty());
	}
	close(f);
}

}  // namespace
