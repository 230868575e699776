// The times table: its bytes, its parser's refusals, and applying it to a
// tree without following a link.

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "test_util.h"
#include "times.h"

using namespace qntest;

namespace {

void Le(std::string *out, unsigned long long v, int bytes)
{
	for (int i = 0; i < bytes; i++) out->push_back((char)(v >> (8 * i)));
}

// One entry's bytes as the layout gives them, whatever they say.
std::string RawEntry(unsigned shared, const std::string &rest, char kind, long long sec, unsigned nsec,
                     int length = -1)
{
	std::string e;
	Le(&e, shared, 2);
	Le(&e, length < 0 ? rest.size() : (unsigned)length, 2);
	e += rest;
	e.push_back(kind);
	Le(&e, (unsigned long long)sec, 8);
	Le(&e, nsec, 4);
	return e;
}

std::string RawTable(unsigned count, const std::string &entries, const std::string &magic = "QNTIMES1")
{
	std::string t = magic;
	Le(&t, count, 4);
	return t + entries;
}

const char *Decode(const std::string &bytes, std::vector<tree_time> *out)
{
	return decode_times((const unsigned char *)bytes.data(), bytes.size(), out);
}

std::string Shown(const std::vector<tree_time> &v)
{
	std::string s;
	for (auto &t : v) s += (t.dir ? "d " : "f ") + t.path + " " + std::to_string(t.sec) + "." + std::to_string(t.nsec) + "\n";
	return s;
}

// A tree's entries as qn-pack would list them, given out of order.
std::vector<tree_time> Sample()
{
	return {
		{"lib/python/os.py", false, 1600000000, 123456789},
		{"", true, 1500000000, 0},
		{"lib", true, 1500000001, 5},
		{"lib/python", true, 1500000002, 999999999},
		{"lib/python/__pycache__/os.cpython.pyc", false, 1600000001, 0},
		{"lib/python/__pycache__", true, 1600000001, 1},
		{"lib-old", false, -86400, 0},  // before the epoch
		{"qn", false, 0, 0},
	};
}

}  // namespace

TEST(TimesTable, RoundTripsInPathOrder)
{
	std::vector<tree_time> want = Sample();
	std::sort(want.begin(), want.end(), [](auto &a, auto &b) { return a.path < b.path; });
	std::string bytes = encode_times(Sample());
	std::vector<tree_time> got;
	ASSERT_EQ(Decode(bytes, &got), nullptr);
	EXPECT_EQ(Shown(got), Shown(want));
	EXPECT_EQ(encode_times(got), bytes) << "one tree, one table";
	EXPECT_EQ(encode_times(Sample()), bytes);
}

// The layout, byte for byte: prefixes shared with the entry before.
TEST(TimesTable, BytesAreTheDocumentedLayout)
{
	std::string want = RawTable(3, RawEntry(0, "", 'd', 7, 0) + RawEntry(0, "abc", 'f', 0x0102030405060708LL, 999999999) +
	                                   RawEntry(2, "d", 'f', -1, 1));
	EXPECT_EQ(encode_times({{"abd", false, -1, 1}, {"", true, 7, 0}, {"abc", false, 0x0102030405060708LL, 999999999}}),
	          want);
	EXPECT_EQ(encode_times({}), RawTable(0, ""));
}

TEST(TimesTable, EveryCutOrAdditionIsRefused)
{
	std::string bytes = encode_times(Sample());
	std::vector<tree_time> got;
	for (size_t n = 0; n < bytes.size(); n++) {
		SCOPED_TRACE(n);
		EXPECT_NE(decode_times((const unsigned char *)bytes.data(), n, &got), nullptr);
		EXPECT_TRUE(got.empty());
	}
	EXPECT_STREQ(Decode(bytes + '\0', &got), "bytes follow the table's last entry");
}

TEST(TimesTable, DamagedTablesAreRefused)
{
	const std::string top = RawEntry(0, "", 'd', 1, 0), a = RawEntry(0, "a", 'd', 1, 0);
	const struct {
		const char *what;
		std::string bytes;
		const char *fault;
	} cases[] = {
		{"another layout", RawTable(1, top, "QNTIMES2"), "the table is not one of layout QNTIMES1"},
		{"no header", "QNTIM", "the table is shorter than its header"},
		{"a count beyond the bytes", RawTable(0xffffffff, top), "the table counts more entries than it holds"},
		{"one entry more than counted", RawTable(1, top + a), "bytes follow the table's last entry"},
		{"shared beyond the last path", RawTable(2, a + RawEntry(2, "b", 'f', 1, 0)), "an entry's path has a wrong length"},
		{"a path too long", RawTable(1, RawEntry(0, std::string(1024, 'x'), 'f', 1, 0)), "an entry's path has a wrong length"},
		{"a length beyond the bytes", RawTable(1, RawEntry(0, "a", 'f', 1, 0, 40)), "the table ends inside an entry"},
		{"a .. component", RawTable(1, RawEntry(0, "a/../b", 'f', 1, 0)), "an entry's path is not a path beneath the tree"},
		{"a lone ..", RawTable(1, RawEntry(0, "..", 'd', 1, 0)), "an entry's path is not a path beneath the tree"},
		{"a . component", RawTable(1, RawEntry(0, "./a", 'f', 1, 0)), "an entry's path is not a path beneath the tree"},
		{"absolute", RawTable(1, RawEntry(0, "/etc/passwd", 'f', 1, 0)), "an entry's path is not a path beneath the tree"},
		{"a doubled slash", RawTable(1, RawEntry(0, "a//b", 'f', 1, 0)), "an entry's path is not a path beneath the tree"},
		{"a slash at the end", RawTable(1, RawEntry(0, "a/", 'd', 1, 0)), "an entry's path is not a path beneath the tree"},
		{"a NUL", RawTable(1, RawEntry(0, std::string("a\0b", 3), 'f', 1, 0)),
		 "an entry's path is not a path beneath the tree"},
		{"out of order", RawTable(2, RawEntry(0, "b", 'f', 1, 0) + RawEntry(0, "a", 'f', 1, 0)),
		 "the entries are not in the order of their paths"},
		{"twice", RawTable(2, a + RawEntry(1, "", 'd', 1, 0)), "the entries are not in the order of their paths"},
		{"the top twice", RawTable(2, top + top), "the entries are not in the order of their paths"},
		{"an unknown kind", RawTable(1, RawEntry(0, "a", 'l', 1, 0)), "an entry's kind is neither file nor directory"},
		{"the top as a file", RawTable(1, RawEntry(0, "", 'f', 1, 0)), "the tree's top is listed as a file"},
		{"a second of nanoseconds", RawTable(1, RawEntry(0, "a", 'f', 1, 1000000000)),
		 "an entry's nanoseconds are a second or more"},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		std::vector<tree_time> got = Sample();
		EXPECT_STREQ(Decode(c.bytes, &got), c.fault);
		EXPECT_TRUE(got.empty());
	}
}

class TimesApply : public TempDirTest {
protected:
	// Applies table to tree, opened as the installer opens it.
	int Apply(const std::string &tree, const std::vector<tree_time> &table, times_applied *counts, int flags = O_RDONLY)
	{
		int top = open(tree.c_str(), flags | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
		EXPECT_GE(top, 0);
		int r = apply_times(top, table, counts);
		int e = errno;
		close(top);
		errno = e;
		return r;
	}
};

TEST_F(TimesApply, SetsFilesAndDirectories)
{
	for (int flags : {O_RDONLY, O_PATH}) {
		SCOPED_TRACE(flags == O_PATH ? "top opened O_PATH" : "top opened O_RDONLY");
		std::string t = tmp() + "/tree" + std::to_string(flags);
		WriteFile(t + "/qn", "qn", 0755);
		WriteFile(t + "/lib/python/os.py", "os");
		WriteFile(t + "/lib/python/__pycache__/os.cpython.pyc", "pyc", 0444);
		WriteFile(t + "/lib-old", "old");
		ASSERT_EQ(chmod((t + "/lib/python").c_str(), 0555), 0);  // not writable: times still set
		times_applied counts;
		ASSERT_EQ(Apply(t, Sample(), &counts, flags), 0) << strerror(errno);
		EXPECT_EQ(counts.set, 8u);
		EXPECT_EQ(counts.skipped, 0u);
		TimesSnapshot want = {
			{".", "1500000000.000000000"},
			{"lib", "1500000001.000000005"},
			{"lib-old", "-86400.000000000"},
			{"lib/python", "1500000002.999999999"},
			{"lib/python/__pycache__", "1600000001.000000001"},
			{"lib/python/__pycache__/os.cpython.pyc", "1600000001.000000000"},
			{"lib/python/os.py", "1600000000.123456789"},
			{"qn", "0.000000000"},
		};
		EXPECT_EQ(SnapshotTimes(t), want);
		chmod((t + "/lib/python").c_str(), 0755);
	}
}

// SECURITY: a name that is not what the table says is skipped, and nothing
// is reached through a link: neither a link's target nor what lies beyond a
// linked directory changes.
TEST_F(TimesApply, NeverFollowsALink)
{
	std::string t = tmp() + "/tree", out = tmp() + "/outside";
	WriteFile(out + "/victim", "v");
	WriteFile(out + "/sub/deep", "d");
	SetTime(out + "/victim", 1000);
	SetTime(out + "/sub/deep", 1000);
	SetTime(out + "/sub", 1000);
	SetTime(out, 1000);
	WriteFile(t + "/file", "f");
	ASSERT_EQ(mkdir((t + "/dir").c_str(), 0755), 0);
	ASSERT_EQ(symlink((out + "/victim").c_str(), (t + "/link").c_str()), 0);
	ASSERT_EQ(symlink(out.c_str(), (t + "/linkdir").c_str()), 0);
	ASSERT_EQ(symlink("../outside", (t + "/dir/up").c_str()), 0);
	std::string link_time = TimeOf(t + "/link");
	std::vector<tree_time> table = {
		{"link", false, 5, 0},            // a link where a file is listed
		{"linkdir", true, 5, 0},          // a link where a directory is listed
		{"linkdir/victim", false, 5, 0},  // through a link to a directory
		{"linkdir/sub", true, 5, 0},
		{"dir/up/sub/deep", false, 5, 0},
		{"file", true, 5, 0},       // a file where a directory is listed
		{"dir", false, 5, 0},       // and the other way round
		{"missing", false, 5, 0},
		{"missing/x", false, 5, 0},
		{"file/x", false, 5, 0},    // a file where a directory must be
	};
	times_applied counts;
	ASSERT_EQ(Apply(t, table, &counts), 0) << strerror(errno);
	EXPECT_EQ(counts.set, 0u);
	EXPECT_EQ(counts.skipped, table.size());
	TimesSnapshot outside = {
		{".", "1000.000000000"}, {"sub", "1000.000000000"}, {"sub/deep", "1000.000000000"}, {"victim", "1000.000000000"}};
	EXPECT_EQ(SnapshotTimes(out), outside);
	EXPECT_EQ(TimeOf(t + "/link"), link_time) << "the link's own time is not the table's either";
	EXPECT_NE(TimeOf(t + "/file"), "5.000000000");
	EXPECT_NE(TimeOf(t + "/dir"), "5.000000000");
}

namespace {

// apply_times on the tree named arg, as whoever runs it; its result.
int ApplyAs(const char *tree)
{
	int top = open(tree, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	times_applied counts;
	int r = apply_times(top, {{"theirs", false, 5, 0}}, &counts);
	if (r == 0 || counts.failed != "theirs") return 99;
	return r;
}

}  // namespace

// A time that cannot be set is a failure that names the entry, not a skip.
TEST_F(TimesApply, AFileNotOursFailsNamingIt)
{
	if (geteuid() != 0) GTEST_SKIP() << "needs root, to set times as another user";
	std::string t = tmp() + "/tree";
	WriteFile(t + "/theirs", "x");
	chmod(tmp().c_str(), 0755);
	chmod(t.c_str(), 0755);
	ChildResult r = RunUnprivileged(ApplyAs, t.c_str());
	ASSERT_TRUE(r.ran);
	EXPECT_EQ(r.ret, -1);
	EXPECT_EQ(r.err, EPERM);
}

// Whatever the number of threads sharing the directories out, the same
// entries are set and skipped: a directory of more files than one piece of
// work holds, nested directories, and names that are not what the table
// says, in a table given out of order.
TEST_F(TimesApply, TheSameWithAnyNumberOfThreads)
{
	std::vector<tree_time> table = {{"", true, 100, 0}, {"big", true, 101, 0}, {"a", true, 102, 0},
	                                {"a/b", true, 103, 0}, {"a/b/c", false, 104, 0}, {"a/link", false, 105, 0},
	                                {"a/file", true, 106, 0}, {"a/gone", false, 107, 0}, {"gone/x", false, 108, 0}};
	for (int i = 599; i >= 0; i--) table.push_back({"big/f" + std::to_string(i), false, 1000 + i, (uint32_t)i});
	TimesSnapshot want = {{".", "100.000000000"}, {"a", "102.000000000"}, {"a/b", "103.000000000"},
	                      {"a/b/c", "104.000000000"}, {"big", "101.000000000"}};
	for (int i = 0; i < 600; i++) {
		char t[32];
		snprintf(t, sizeof t, "%d.%09d", 1000 + i, i);
		want["big/f" + std::to_string(i)] = t;
	}
	for (int threads : {1, 2, 7}) {
		SCOPED_TRACE("threads: " + std::to_string(threads));
		std::string t = tmp() + "/tree" + std::to_string(threads);
		for (int i = 0; i < 600; i++) WriteFile(t + "/big/f" + std::to_string(i), "x");
		WriteFile(t + "/a/b/c", "c");
		WriteFile(t + "/a/file", "f");
		ASSERT_EQ(symlink("b/c", (t + "/a/link").c_str()), 0);
		const std::string file_time = TimeOf(t + "/a/file");
		int top = open(t.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
		ASSERT_GE(top, 0);
		times_applied counts;
		EXPECT_EQ(apply_times(top, table, &counts, threads), 0) << strerror(errno);
		close(top);
		EXPECT_EQ(counts.set, 605u);
		EXPECT_EQ(counts.skipped, 4u);
		TimesSnapshot got = SnapshotTimes(t);
		EXPECT_EQ(got["a/file"], file_time);
		got.erase("a/file");
		EXPECT_EQ(got, want);
	}
}

namespace {

// Makes a tree under arg whose directory "sealed" may be searched but not
// listed, applies a table to it, and returns 0 when every time was set.
int ApplyUnlisted(const char *arg)
{
	std::string t = std::string(arg) + "/tree";
	if (mkdir(t.c_str(), 0755) != 0 || mkdir((t + "/sealed").c_str(), 0755) != 0) return 1;
	for (const char *name : {"/sealed/one", "/sealed/two"}) {
		int fd = open((t + name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
		if (fd < 0) return 2;
		close(fd);
	}
	if (chmod((t + "/sealed").c_str(), 0311) != 0) return 3;
	int top = open(t.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	times_applied counts;
	int r = apply_times(top, {{"sealed", true, 7, 0}, {"sealed/one", false, 8, 0}, {"sealed/two", false, 9, 0},
	                          {"sealed/three", false, 10, 0}},
	                    &counts, 2);
	close(top);
	struct stat one, two;
	if (r != 0) return 4;
	if (counts.set != 3 || counts.skipped != 1) return 5;
	if (stat((t + "/sealed/one").c_str(), &one) != 0 || stat((t + "/sealed/two").c_str(), &two) != 0) return 6;
	chmod((t + "/sealed").c_str(), 0755);
	return one.st_mtim.tv_sec == 8 && two.st_mtim.tv_sec == 9 ? 0 : 7;
}

// Applies a table of three entries that are not ours with threads
// threads; 0 when the last of them in the table's order is named.
int ApplyNotOurs(const char *arg, int threads)
{
	int top = open(arg, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	times_applied counts;
	int r = apply_times(top, {{"a", false, 5, 0}, {"m/b", false, 5, 0}, {"z", false, 5, 0}}, &counts, threads);
	close(top);
	return r == -1 && counts.failed == "z" ? 0 : 99;
}

int ApplyNotOursAlone(const char *arg) { return ApplyNotOurs(arg, 1); }
int ApplyNotOursShared(const char *arg) { return ApplyNotOurs(arg, 3); }

}  // namespace

// A directory that may not be listed is looked at name by name.
TEST_F(TimesApply, ADirectoryThatCannotBeListed)
{
	std::string t = tmp() + "/mine";
	ASSERT_EQ(mkdir(t.c_str(), 0755), 0);
	chmod(tmp().c_str(), 0755);
	if (geteuid() == 0) {
		ASSERT_EQ(chown(t.c_str(), 65534, 65534), 0);
	}
	ChildResult r = RunUnprivileged(ApplyUnlisted, t.c_str());
	ASSERT_TRUE(r.ran);
	EXPECT_EQ(r.ret, 0) << strerror(r.err);
	chmod((t + "/tree/sealed").c_str(), 0755);
}

// Of several entries that cannot be set, the one named is the last in the
// table's order, with one thread or several.
TEST_F(TimesApply, OfSeveralFailuresTheLastIsNamed)
{
	if (geteuid() != 0) GTEST_SKIP() << "needs root, to set times as another user";
	std::string t = tmp() + "/tree";
	for (const char *name : {"/a", "/m/b", "/z"}) WriteFile(t + name, "x");
	chmod(tmp().c_str(), 0755);
	chmod(t.c_str(), 0755);
	chmod((t + "/m").c_str(), 0755);
	for (auto fn : {ApplyNotOursAlone, ApplyNotOursShared}) {
		ChildResult r = RunUnprivileged(fn, t.c_str());
		ASSERT_TRUE(r.ran);
		EXPECT_EQ(r.ret, 0);
	}
}

// The table as the payload holds it: none is nothing to do, and bytes that
// are no table are refused before any time is set.
TEST_F(TimesApply, ATableInBytes)
{
	std::string t = tmp() + "/tree";
	WriteFile(t + "/qn", "qn", 0755);
	const std::string before = TimeOf(t + "/qn");
	const struct {
		const char *what;
		std::string bytes;
		int ret, err;
		std::string qn_time;
	} cases[] = {
		{"no table", "", 0, 0, before},
		{"no table at all", "QNTIMES1 and then some", -1, EINVAL, before},
		{"a cut table", encode_times({{"qn", false, 5, 0}}).substr(0, 20), -1, EINVAL, before},
		{"a table", encode_times({{"qn", false, 5, 6}}), 0, 0, "5.000000006"},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		times_applied counts;
		errno = 0;
		int top = open(t.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
		EXPECT_EQ(apply_times_table(top, c.bytes, &counts), c.ret);
		EXPECT_EQ(errno, c.err);
		close(top);
		EXPECT_EQ(counts.failed, "");
		EXPECT_EQ(TimeOf(t + "/qn"), c.qn_time);
	}
}
