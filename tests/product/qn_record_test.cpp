// The scan that the installation record is made from (product/scan.cpp),
// called directly: the same entries whatever the number of threads that
// walk and hash, files hashed whole on both sides of the read size, the
// slow walk where openat2 is refused, and the failure it names.
#include "test_util.h"

#include "record.h"
#include "fileutils.h"
#include "utils.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace {

using qntest::WriteFile;

const size_t kThreadCounts[] = {1, 2, 3, 5, 8, 16};

std::string Sha256Hex(const std::string &data)
{
	sha256_ctx c;
	sha256_init(&c);
	sha256_update(&c, data.data(), data.size());
	unsigned char digest[32];
	char hex[65];
	sha256_final(&c, digest);
	sha256_hex(digest, hex);
	return hex;
}

// The record of the tree dir as scan_tree makes it on threads threads, or
// "failed PATH: ERROR".
std::string Scanned(const std::string &dir, size_t threads)
{
	int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (fd < 0) return "cannot open " + dir;
	qnrec::Record rec;
	rec.product = "Quillon";
	rec.version = "test";
	std::string failed;
	int rc = qnrec::scan_tree(fd, &rec.entries, &failed, threads);
	int e = errno;
	close(fd);
	if (rc != 0) return "failed " + failed + ": " + strerror(e);
	return qnrec::format_record(rec);
}

// The lines a record has for the tree top/rel, made one name after the
// other by plain means: lstat, readlink and the whole file read at once.
void Reference(const std::string &top, const std::string &rel, std::string *out)
{
	std::vector<std::string> names;
	DIR *d = opendir((top + "/" + rel).c_str());
	ASSERT_NE(d, nullptr) << rel;
	while (struct dirent *e = readdir(d))
		if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) names.push_back(e->d_name);
	closedir(d);
	std::sort(names.begin(), names.end());
	for (const std::string &n : names) {
		if (rel.empty() && n == ".qn-installation") continue;
		std::string path = rel.empty() ? n : rel + "/" + n, full = top + "/" + path;
		struct stat sb;
		ASSERT_EQ(lstat(full.c_str(), &sb), 0) << path;
		char mode[8];
		snprintf(mode, sizeof mode, "%04o", (unsigned)(sb.st_mode & 0777));
		if (S_ISDIR(sb.st_mode)) {
			*out += "dir " + std::string(mode) + " " + path + "\n";
			Reference(top, path, out);
		} else if (S_ISLNK(sb.st_mode)) {
			char target[4096];
			ssize_t len = readlink(full.c_str(), target, sizeof target);
			ASSERT_GT(len, 0) << path;
			*out += "link " + path + " " + std::string(target, (size_t)len) + "\n";
		} else {
			std::string data = qntest::ReadFile(full);
			*out += "file " + std::string(mode) + " " + std::to_string(data.size()) + " " + Sha256Hex(data) + " " +
			        path + "\n";
		}
	}
}

// Bytes that differ from place to place, so that a piece read twice, left
// out or put elsewhere changes the checksum.
std::string Bytes(size_t n, unsigned seed)
{
	std::string s(n, '\0');
	unsigned x = seed * 2654435761u + 1;
	for (size_t i = 0; i < n; i++) {
		x = x * 1103515245u + 12345u;
		s[i] = (char)(x >> 23);
	}
	return s;
}

// Runs fn in a forked child; its exit status, or -1.
int InChild(const std::function<int()> &fn)
{
	fflush(nullptr);
	pid_t pid = fork();
	if (pid == 0) _exit(fn());
	int status;
	if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
	return WEXITSTATUS(status);
}

// A tree of 3 levels, 60 directories (some empty), files of every size
// around the read size and a large one, links, and records: the one at the
// top is left out, one further down is a file like any other.
void MakeTree(const std::string &top)
{
	const size_t c = kSha256FdChunk;  // what the scan reads of a file at a time
	const size_t sizes[] = {0, 1, 2, 63, 64, 4095, 4096, c - 1, c, c + 1, 2 * c - 1, 2 * c, 2 * c + 1};
	unsigned seed = 0;
	for (int a = 0; a < 4; a++) {
		for (int b = 0; b < 14; b++) {
			std::string dir = top + "/d" + std::to_string(a) + "/s" + std::to_string(b);
			if (b == 13) {
				WriteFile(dir + "/x", "");
				ASSERT_EQ(unlink((dir + "/x").c_str()), 0);
				ASSERT_EQ(chmod(dir.c_str(), 0700), 0);  // empty
				continue;
			}
			for (int f = 0; f < 5; f++) {
				size_t n = sizes[(size_t)(a * 14 + b * 5 + f) % (sizeof sizes / sizeof sizes[0])];
				WriteFile(dir + "/f" + std::to_string(f), Bytes(n, ++seed), f % 2 ? 0644 : 0751);
			}
			ASSERT_EQ(symlink("f0", (dir + "/to-f0").c_str()), 0);
		}
	}
	WriteFile(top + "/big", Bytes((3 << 20) + 7, 99), 0600);
	for (int f = 0; f < 6; f++)  // more than one thread's share of a batch
		WriteFile(top + "/large/" + std::to_string(f), Bytes((3 << 19) + (size_t)f, 50 + (unsigned)f), 0644);
	WriteFile(top + "/deep/a/b/c/d/e/f/last", "x");
	WriteFile(top + "/deep/.qn-installation", "not the record\n");
	WriteFile(top + "/.qn-installation", "the record\n");
	ASSERT_EQ(symlink("../nowhere", (top + "/dangling").c_str()), 0);
	ASSERT_EQ(chmod((top + "/deep/a").c_str(), 0710), 0);
}

std::string Expected(const std::string &top)
{
	std::string want = "qn-installation 1\nproduct Quillon\nversion test\n";
	Reference(top, "", &want);
	return want + "end\n";
}

class RecordScanTest : public qntest::TempDirTest {
protected:
	void SetUp() override
	{
		TempDirTest::SetUp();
		top_ = tmp() + "/tree";
		ASSERT_EQ(mkdir(top_.c_str(), 0755), 0);
	}

	std::string top_;
};

TEST_F(RecordScanTest, TheSameRecordWhateverTheNumberOfThreads)
{
	MakeTree(top_);
	const std::string want = Expected(top_);
	// 68 directories, 269 files and 53 links between the header and the end.
	ASSERT_EQ(std::count(want.begin(), want.end(), '\n'), 3 + 68 + 269 + 53 + 1) << want;
	for (size_t threads : kThreadCounts) {
		SCOPED_TRACE(threads);
		EXPECT_EQ(Scanned(top_, threads), want);
	}
	// Independent of the library's checksum: the empty file and "abc".
	WriteFile(top_ + "/empty", "");
	WriteFile(top_ + "/abc", "abc", 0644);
	std::string got = Scanned(top_, 4);
	EXPECT_NE(got.find("\nfile 0644 0 e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855 empty\n"),
	          std::string::npos);
	EXPECT_NE(got.find("\nfile 0644 3 ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad abc\n"),
	          std::string::npos);
}

// Where the kernel refuses openat2, each directory is reached one component
// at a time, with the same result.
TEST_F(RecordScanTest, WithoutOpenat2TheSlowWalkGivesTheSameRecord)
{
	MakeTree(top_);
	const std::string want = Expected(top_);
	EXPECT_EQ(InChild([&] {
		          qntest::NoOpenat2();
		          for (size_t threads : {(size_t)1, (size_t)4})
			          if (Scanned(top_, threads) != want) return 1;
		          return 0;
	          }),
	          0);
}

// Paths longer than the kernel takes in one call (PATH_MAX) are reached one
// directory at a time, as before.
TEST_F(RecordScanTest, PathsLongerThanPathMaxAreScanned)
{
	const std::string part(200, 'p');
	// The test's own clean-up takes full names; the library's removal does not.
	struct RemoveDeep {
		std::string top, name;
		~RemoveDeep()
		{
			int fd = open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
			if (fd >= 0) remove_tree_at(fd, name.c_str());
			if (fd >= 0) close(fd);
		}
	} remove_deep{top_, part};
	std::string rel;
	int fd = open(top_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	ASSERT_GE(fd, 0);
	for (int level = 0; level < 25; level++) {  // 25 * 201 bytes: beyond 4096
		ASSERT_EQ(mkdirat(fd, part.c_str(), 0755), 0);
		int sub = openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
		close(fd);
		ASSERT_GE(sub, 0);
		fd = sub;
		rel += (rel.empty() ? "" : "/") + part;
	}
	int f = openat(fd, "deepest", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
	ASSERT_GE(f, 0);
	ASSERT_EQ(write(f, "abc", 3), 3);
	close(f);
	close(fd);
	ASSERT_GT(rel.size(), (size_t)PATH_MAX);
	const std::string line =
	    "\nfile 0640 3 ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad " + rel + "/deepest\n";
	for (size_t threads : {(size_t)1, (size_t)4}) {
		SCOPED_TRACE(threads);
		std::string got = Scanned(top_, threads);
		EXPECT_NE(got.find(line), std::string::npos) << got.substr(0, 300);
		EXPECT_NE(got.find("\ndir 0755 " + rel + "\n"), std::string::npos);
	}
}

// A name that is no file, directory or link fails the scan; of several, the
// first in the record's order is named, whichever thread met it first.
TEST_F(RecordScanTest, TheFirstFailureInTheRecordsOrderIsNamed)
{
	MakeTree(top_);
	ASSERT_EQ(mkfifo((top_ + "/d3/s2/pipe").c_str(), 0644), 0);
	ASSERT_EQ(mkfifo((top_ + "/d1/s7/pipe").c_str(), 0644), 0);
	ASSERT_EQ(mkfifo((top_ + "/d1/s10/pipe").c_str(), 0644), 0);  // after s7 in byte order: "s10" < "s7"
	for (size_t threads : kThreadCounts) {
		SCOPED_TRACE(threads);
		EXPECT_EQ(Scanned(top_, threads), "failed d1/s10/pipe: " + std::string(strerror(EINVAL)));
	}
}

// What an unprivileged scan meets: a file it cannot read, a directory it
// cannot list. A directory that cannot be listed is named before any file,
// as when the whole tree was walked before the first file was read.
const struct {
	const char *what;
	std::vector<const char *> closed;  // made mode 0
	const char *named;
} kClosedRows[] = {
    {"an unreadable file", {"d2/s4/f1"}, "d2/s4/f1"},
    {"two unreadable files", {"d3/s0/f1", "d2/s4/f3"}, "d2/s4/f3"},
    {"an unlistable directory after an unreadable file", {"d0/s1/f0", "d3/s5"}, "d3/s5"},
    {"an unlistable directory deep down", {"deep/a/b"}, "deep/a/b"},
};

// In the unprivileged child: the tree made in the directory named, so that
// the child owns it, the row's names closed, then scanned on every number
// of threads. 0 when each scan names the row's name.
int ScanClosed(const char *dir)
{
	std::string d = dir;
	const auto &row = kClosedRows[atoi(d.c_str() + d.rfind('/') + 1)];
	if (mkdir(dir, 0755) != 0) return 10;
	MakeTree(d);
	for (const char *name : row.closed)
		if (chmod((d + "/" + name).c_str(), 0) != 0) return 11;
	for (size_t threads : kThreadCounts) {
		std::string got = Scanned(d, threads);
		if (got != "failed " + std::string(row.named) + ": " + strerror(EACCES)) {
			fprintf(stderr, "%zu threads: %s\n", threads, got.substr(0, 200).c_str());
			return 20;
		}
	}
	return 0;
}

TEST_F(RecordScanTest, WhatCannotBeReadIsNamedAsBefore)
{
	ASSERT_EQ(chmod(tmp().c_str(), 0777), 0);
	ASSERT_EQ(chmod(top_.c_str(), 0777), 0);
	for (size_t i = 0; i < sizeof kClosedRows / sizeof kClosedRows[0]; i++) {
		SCOPED_TRACE(kClosedRows[i].what);
		std::string tree = top_ + "/" + std::to_string(i);
		auto r = qntest::RunUnprivileged(ScanClosed, tree.c_str());
		if (!r.ran) GTEST_SKIP() << "cannot drop privileges here";
		EXPECT_EQ(r.ret, 0) << r.stderr_text;
	}
}

}  // namespace

// The signer line: the key the installer was signed with, right after the
// version, read back as written; a record without one (as written before
// there were signers) still reads, and a line that is no whole public key,
// or stands elsewhere, makes the record damaged.
TEST(RecordSigner, TheSignerLineReadsBackAndOlderRecordsStillRead)
{
	qntest::ScopedTempDir dir;
	const std::string key = "RWQX5nxdwNBj4ewpZTqJnA2ul/foJRzDh2ZubfnTjBhQ2nVsc+GrAA6M";
	qnrec::Record rec;
	rec.product = "Quillon";
	rec.version = "2.0";
	rec.signer = key;
	rec.entries.push_back({qnrec::Entry::kDir, "bin", 0755, 0, "", ""});
	const std::string text = qnrec::format_record(rec);
	EXPECT_EQ(text.substr(0, text.find("\ndir ")), "qn-installation 1\nproduct Quillon\nversion 2.0\nsigner " + key);
	auto read = [&](const std::string &t, qnrec::Record *out, std::string *why) {
		WriteFile(dir.path() + "/" + qnrec::kRecordName, t);
		int fd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
		int rc = qnrec::read_record(fd, out, why);
		close(fd);
		return rc;
	};
	qnrec::Record back;
	std::string why;
	ASSERT_EQ(read(text, &back, &why), 0) << why;
	EXPECT_EQ(back.signer, key);
	rec.signer.clear();
	ASSERT_EQ(read(qnrec::format_record(rec), &back, &why), 0) << why;
	EXPECT_EQ(back.signer, "");
	const std::string head = "qn-installation 1\nproduct Quillon\nversion 2.0\n", tail = "dir 0755 bin\nend\n";
	const std::string secret = "RWQAAEIyAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAF+Z8XcDQY+FqMi9LHVz9nzpelflzevTASwKU/"
	                           "0noZxqvYM+PvKK4/uwpZTqJnA2ul/foJRzDh2ZubfnTjBhQ2nVsc+GrAA6MAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
	for (const std::string &bad : {head + "signer nonsense\n" + tail, head + "signer " + secret + "\n" + tail,
	                               head + "signer \n" + tail, head + "signer " + key + " \n" + tail,
	                               head + tail.substr(0, 13) + "signer " + key + "\nend\n"}) {
		SCOPED_TRACE(bad);
		errno = 0;
		EXPECT_EQ(read(bad, &back, &why), -1);
		EXPECT_EQ(errno, EINVAL);
	}
}
