// Process-level tests of lode -i reading an archive file while it is being
// written (LODE_INPUT_GROWS): whatever the announcements' boundaries and the
// number of workers, the run is that of the whole file; bytes past the last
// count are never read; a broken side channel is an error; an interrupt ends
// a lode that waits for more.
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "lode_archive.h"
#include "test_util.h"

using namespace lodetest;
using namespace qntest;

namespace {

// Sends the count n on the side channel fd.
void Announce(int fd, uint64_t n)
{
	unsigned char b[8];
	for (int i = 0; i < 8; i++) b[i] = (unsigned char)(n >> (8 * i));
	ASSERT_EQ(write(fd, b, sizeof b), (ssize_t)sizeof b);
}

void Put(int fd, const std::string &bytes, size_t from, size_t to)
{
	ASSERT_EQ(pwrite(fd, bytes.data() + from, to - from, (off_t)from), (ssize_t)(to - from));
}

struct Outcome {
	int status = -1;
	std::string err;
};

class GrowsTest : public TempDirTest {
protected:
	void SetUp() override
	{
		TempDirTest::SetUp();
		// A lode that stopped early must not end the test with our next count.
		old_pipe_ = signal(SIGPIPE, SIG_IGN);
	}
	void TearDown() override
	{
		signal(SIGPIPE, old_pipe_);
		TempDirTest::TearDown();
	}

	// lode -im with LODE_THREADS=threads in dir (made afresh), its standard
	// input the file "ball" (empty at the start) and, unless env_value is
	// given, LODE_INPUT_GROWS naming the read end of a pipe whose write end
	// feed(file, side) gets, with the file open for writing. feed may close
	// side itself (setting it to -1); it is closed after feed otherwise.
	// signal, when not 0, is sent once feed has returned, without closing.
	Outcome Grow(int threads, const std::string &dir, const std::function<void(int file, int &side)> &feed,
	             int signal_after = 0, const char *env_value = nullptr)
	{
		std::string top = tmp() + "/" + dir, ball = tmp() + "/ball", err = tmp() + "/err";
		RemoveTree(top);
		mkdir(top.c_str(), 0755);
		int file = open(ball.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
		int p[2];
		EXPECT_EQ(pipe(p), 0);
		fcntl(p[1], F_SETFD, FD_CLOEXEC);
		pid_t pid = fork();
		if (pid == 0) {
			int in = open(ball.c_str(), O_RDONLY);
			int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
			if (in < 0 || e < 0 || dup2(in, 0) < 0 || dup2(e, 2) < 0 || chdir(top.c_str()) != 0) _exit(126);
			signal(SIGPIPE, SIG_DFL);
			setenv("LODE_INPUT_GROWS", env_value ? env_value : std::to_string(p[0]).c_str(), 1);
			setenv("LODE_THREADS", std::to_string(threads).c_str(), 1);
			setenv("PATH", (tmp() + "/nobin").c_str(), 1);
			unsetenv("QN_NO_LODE_PREFIX");
			unsetenv("_QN_VIA_REMOTE");
			unsetenv("_QN_ALLOW_BAD_CRC");
			execl(LODE_BIN, LODE_BIN, "-im", (char *)nullptr);
			_exit(127);
		}
		close(p[0]);
		int side = p[1];
		feed(file, side);
		if (signal_after) kill(pid, signal_after);
		// A lode that waits for more past the feed's end is a failure.
		Outcome o;
		for (int i = 0; i < 5000 && waitpid(pid, &o.status, WNOHANG) == 0; i++) usleep(1000);
		if (waitpid(pid, &o.status, WNOHANG) == 0) {
			ADD_FAILURE() << "lode did not end";
			kill(pid, SIGKILL);
			waitpid(pid, &o.status, 0);
		}
		if (side >= 0) close(side);
		close(file);
		o.err = ReadFile(err);
		return o;
	}

	// The plain run (no side channel, one worker) of archive from a file.
	Outcome Plain(const std::string &archive, const std::string &dir)
	{
		std::string top = tmp() + "/" + dir, file = tmp() + "/plain.lode";
		RemoveTree(top);
		mkdir(top.c_str(), 0755);
		WriteFile(file, archive);
		RunResult r = qntest::Run({LODE_BIN, "-im"}, "",
		                  {"LODE_THREADS=1", "PATH=" + tmp() + "/nobin", "-LODE_INPUT_GROWS", "-QN_NO_LODE_PREFIX",
		                   "-_QN_VIA_REMOTE", "-_QN_ALLOW_BAD_CRC"},
		                  top, [file] {
			                  int fd = open(file.c_str(), O_RDONLY);
			                  dup2(fd, 0);
			                  close(fd);
		                  });
		return {r.status, r.err};
	}

	sighandler_t old_pipe_ = SIG_DFL;
};

// An archive of every kind of entry, with the offsets that split each of
// its fields: the header, a length, a name, a size or link kind, a link's
// target, file data (a large file's too), a checksum, a mode, the end.
struct Cut {
	std::string archive;
	std::vector<size_t> at;
};

Cut EveryBoundary()
{
	Cut c;
	c.archive = kM;
	c.at.push_back(5);
	auto add = [&c](const std::string &entry, size_t name_len, size_t data_len) {
		size_t o = c.archive.size();
		c.archive += entry;
		c.at.push_back(o + 2);                             // the length
		c.at.push_back(o + 4 + name_len / 2);              // the name
		c.at.push_back(o + 4 + name_len + 5);              // the size, or the link's kind
		if (data_len) c.at.push_back(o + 4 + name_len + 10 + data_len / 2);  // data or target
		if (data_len > 100000) c.at.push_back(o + 4 + name_len + 10 + data_len - 3);
		c.at.push_back(c.archive.size() - 8);              // the checksum
		c.at.push_back(c.archive.size() - 1);              // the mode
		c.at.push_back(c.archive.size());                  // the entry's end
	};
	add(File("d/first", "first file"), 7, 10);
	add(Slnk("d/link", "first"), 6, 9);
	add(Hlnk("d/hard", "d/first"), 6, 11);
	std::string big(300000, 0);
	for (size_t i = 0; i < big.size(); i++) big[i] = (char)(i * 7 % 251);
	add(File("d/e/big", big), 7, big.size());
	add(File("d/e/empty", ""), 9, 0);
	for (int i = 0; i < 30; i++) {
		std::string name = "d/many/f" + std::to_string(i);
		add(File(name, std::string(i * 37, 'a' + i % 26), 0600 + i), name.size(), i * 37);
	}
	c.at.push_back(c.archive.size() + 2);
	c.archive += kEnd;
	return c;
}

// Fed in pieces that end at every kind of boundary, with pauses, and with
// the bytes not yet announced being garbage in the file: the run is that
// of the whole archive, with one worker and with several.
TEST_F(GrowsTest, PiecesAtEveryBoundaryGiveThePlainRun)
{
	Cut c = EveryBoundary();
	Outcome plain = Plain(c.archive, "plain");
	ASSERT_EQ(plain.status, 0) << plain.err;
	TreeSnapshot tree = SnapshotTree(tmp() + "/plain");
	std::string garbage(c.archive.size(), '~');
	for (int threads : {1, 3, 8}) {
		for (bool close_at_end : {false, true}) {
			SCOPED_TRACE(std::to_string(threads) + " workers" + (close_at_end ? ", closed at the end" : ""));
			Outcome o = Grow(threads, "w", [&](int file, int &side) {
				Put(file, garbage, 0, garbage.size());
				size_t done = 0;
				for (size_t at : c.at) {
					Put(file, c.archive, done, at);
					Announce(side, at);
					done = at;
					usleep(1000);
				}
				Put(file, c.archive, done, c.archive.size());
				// The end of the channel alone says that the rest is there.
				if (!close_at_end) Announce(side, c.archive.size());
				close(side);
				side = -1;
			});
			EXPECT_EQ(o.status, plain.status) << o.err;
			EXPECT_EQ(o.err, plain.err);
			EXPECT_TRUE(SameTree(tree, SnapshotTree(tmp() + "/w")));
		}
	}
}

// A file larger than the workers wait for whole, between small ones, its
// data announced in pieces: the plain run's tree and reports.
TEST_F(GrowsTest, AVeryLargeFileIsMadeAsItsDataComes)
{
	std::string large((17 << 20) + 5, 0);
	for (size_t i = 0; i < large.size(); i++) large[i] = (char)(i * 13 % 241);
	std::string head = kM + File("a/before", "before") + File("a/large", large);
	std::string archive = head + File("a/after", "after") + File("b/after", "b") + kEnd;
	size_t data = head.size() - 13 - large.size();
	std::vector<size_t> cuts = {data - 3, data + 1, data + (4 << 20), data + (9 << 20), head.size() - 5};
	Outcome plain = Plain(archive, "plain");
	ASSERT_EQ(plain.status, 0) << plain.err;
	std::string garbage(archive.size(), '~');
	for (int threads : {1, 3}) {
		SCOPED_TRACE(std::to_string(threads) + " workers");
		Outcome o = Grow(threads, "w", [&](int file, int &side) {
			Put(file, garbage, 0, garbage.size());
			size_t done = 0;
			for (size_t at : cuts) {
				Put(file, archive, done, at);
				Announce(side, at);
				done = at;
				usleep(2000);
			}
			Put(file, archive, done, archive.size());
			close(side);
			side = -1;
		});
		EXPECT_EQ(o.status, plain.status) << o.err;
		EXPECT_EQ(o.err, plain.err);
		EXPECT_TRUE(SameTree(SnapshotTree(tmp() + "/plain"), SnapshotTree(tmp() + "/w")));
	}
}

// A side channel that ends before the archive does leaves the archive cut
// where the file ends: the report, the status and the tree of an archive
// cut there (an end between two entries is a good one).
TEST_F(GrowsTest, AChannelThatEndsEarlyIsACutArchive)
{
	Cut c = EveryBoundary();
	for (size_t i = 0; i < c.at.size(); i += 4) {
		size_t at = c.at[i];
		std::string cut = c.archive.substr(0, at);
		Outcome plain = Plain(cut, "plain");
		TreeSnapshot tree = SnapshotTree(tmp() + "/plain");
		for (int threads : {1, 3}) {
			SCOPED_TRACE("cut at " + std::to_string(at) + ", " + std::to_string(threads) + " workers");
			Outcome o = Grow(threads, "w", [&](int file, int &side) {
				Put(file, cut, 0, at / 2);
				Announce(side, at / 2);
				usleep(1000);
				Put(file, cut, at / 2, at);
				close(side);
				side = -1;
			});
			EXPECT_EQ(o.status, plain.status);
			EXPECT_EQ(o.err, plain.err);
			EXPECT_TRUE(SameTree(tree, SnapshotTree(tmp() + "/w")));
		}
	}
}

// A count that goes back, one that is no size, one cut short, or a channel
// that fails: an error (status 1, the reason said), after what the counts
// before it gave; nothing past the last good count is read.
TEST_F(GrowsTest, ABrokenChannelIsAnError)
{
	Cut c = EveryBoundary();
	std::string garbage(c.archive.size(), '~');
	struct {
		const char *name;
		std::function<void(int)> after;  // on the side channel, after the good count
		const char *says;
	} rows[] = {
	    {"a count that goes back", [](int side) { Announce(side, 6); }, "the count 6 comes after"},
	    {"a count past any size", [](int side) { Announce(side, UINT64_MAX); }, "is no count of bytes"},
	    {"a count cut short", [](int side) { ASSERT_EQ(write(side, "abc", 3), 3); }, "a count of 3 bytes, not 8"},
	};
	// In a link's kind (the reading thread's read), in a large file's data
	// (a worker's).
	for (size_t at : {c.at[10], c.archive.find("d/e/big") + 7 + 10 + 1000})
	for (auto &row : rows) {
		Outcome plain = Plain(c.archive.substr(0, at), "plain");
		TreeSnapshot tree = SnapshotTree(tmp() + "/plain");
		// Its reports but the last, the failure's.
		ASSERT_GE(plain.err.size(), 2u);
		std::string before = plain.err.substr(0, plain.err.rfind('\n', plain.err.size() - 2) + 1);
		for (int threads : {1, 3}) {
			SCOPED_TRACE(std::string(row.name) + ", cut at " + std::to_string(at) + ", " + std::to_string(threads) +
			             " workers");
			Outcome o = Grow(threads, "w", [&](int file, int &side) {
				Put(file, garbage, 0, garbage.size());
				Put(file, c.archive, 0, at);
				Announce(side, at);
				usleep(1000);
				row.after(side);
				close(side);
				side = -1;
			});
			ASSERT_TRUE(WIFEXITED(o.status));
			EXPECT_EQ(WEXITSTATUS(o.status), 1);
			// The reports of the entries before come first, in stream order.
			EXPECT_EQ(o.err.substr(0, before.size() + 24), before + "lode: LODE_INPUT_GROWS: ") << o.err;
			EXPECT_NE(o.err.find(row.says), std::string::npos) << o.err;
			EXPECT_EQ(o.err.find('~'), std::string::npos) << "bytes past the count were read: " << o.err;
			EXPECT_TRUE(SameTree(tree, SnapshotTree(tmp() + "/w")));
		}
	}
}

// A value that names no readable pipe, or a standard input that is no
// regular file: an error before anything is read.
TEST_F(GrowsTest, AVariableThatNamesNoPipeIsAnError)
{
	std::string archive = Mstream(File("f", "x"));
	WriteFile(tmp() + "/a", archive);
	std::string file = tmp() + "/a";
	auto from_file = [file] {
		int fd = open(file.c_str(), O_RDONLY);
		dup2(fd, 0);
		close(fd);
		// Descriptor 5: the archive file, which is no pipe.
		fd = open(file.c_str(), O_RDONLY);
		dup2(fd, 5);
	};
	struct {
		const char *value;
		bool stdin_file;
		const char *says;
	} rows[] = {
	    {"abc", true, "lode: LODE_INPUT_GROWS=abc is no descriptor number\n"},
	    {"-1", true, "lode: LODE_INPUT_GROWS=-1 is no descriptor number\n"},
	    {"99999999999", true, "lode: LODE_INPUT_GROWS=99999999999 is no descriptor number\n"},
	    {"5", true, "lode: LODE_INPUT_GROWS=5: descriptor 5 is not the read end of a pipe\n"},
	    {"900", true, "lode: LODE_INPUT_GROWS=900: descriptor 900 is not the read end of a pipe\n"},
	    {"5", false, "lode: LODE_INPUT_GROWS is for a standard input that is a regular file\n"},
	};
	for (auto &row : rows) {
		SCOPED_TRACE(std::string(row.value) + (row.stdin_file ? "" : ", from a pipe"));
		RemoveTree(tmp() + "/w");
		mkdir((tmp() + "/w").c_str(), 0755);
		RunResult r = qntest::Run({LODE_BIN, "-im"}, row.stdin_file ? "" : archive,
		                  {std::string("LODE_INPUT_GROWS=") + row.value, "PATH=" + tmp() + "/nobin"}, tmp() + "/w",
		                  row.stdin_file ? std::function<void()>(from_file) : nullptr);
		EXPECT_EQ(r.exit_code(), 1);
		EXPECT_EQ(r.err, row.says);
		EXPECT_TRUE(Names(tmp() + "/w").empty());
	}
	// Empty: as if unset.
	RunResult r = qntest::Run({LODE_BIN, "-im"}, "", {"LODE_INPUT_GROWS=", "PATH=" + tmp() + "/nobin"}, tmp() + "/w", from_file);
	EXPECT_EQ(r.exit_code(), 0) << r.err;
}

// An interrupt while lode waits for the next count, in the middle of a
// large file's data, ends it with 128 + the signal's number and leaves no
// part of that file.
TEST_F(GrowsTest, AnInterruptWhileWaitingEndsLode)
{
	// One that workers wait for whole, one made as its data comes.
	for (size_t size : {2u << 20, 17u << 20})
	for (int threads : {1, 3}) {
		std::string big(size, 'b');
		std::string archive = Mstream(File("first", "1") + File("big", big) + File("last", "2"));
		size_t at = archive.size() - big.size() / 2;
		SCOPED_TRACE(std::to_string(size) + " bytes, " + std::to_string(threads) + " workers");
		Outcome o = Grow(
			threads, "w",
			[&](int file, int &side) {
				Put(file, archive, 0, at);
				Announce(side, at);
				// The first file is made: lode waits for more.
				for (int i = 0; i < 5000 && access((tmp() + "/w/first").c_str(), F_OK) != 0; i++) usleep(1000);
				usleep(50000);
				(void)side;
			},
			SIGTERM);
		ASSERT_TRUE(WIFEXITED(o.status)) << "killed by the signal instead of exiting";
		EXPECT_EQ(WEXITSTATUS(o.status), 128 + SIGTERM);
		EXPECT_TRUE(FileHasContents(tmp() + "/w/first", "1"));
		EXPECT_NE(access((tmp() + "/w/big").c_str(), F_OK), 0) << "a part of the large file was left";
	}
}

}  // namespace

// LODE_INPUT_SCRATCH: the input's bytes that the run is done with are
// punched out as it goes, and never one that a worker still reads (an
// entry read from a hole would fail its checksum). The file keeps its size;
// what stays allocated is, one worker, under a punch step and the
// read-ahead, or, with workers, what their window may still read. Without
// the variable the input stays whole. Files the workers make, and one
// larger than a worker waits for (made as its data comes from a growing
// input, and here read by the reading thread).
TEST_F(GrowsTest, AScratchInputGivesBackWhatWasRead)
{
	std::string entries;
	std::map<std::string, std::string> files;
	uint32_t x = 20;
	auto data = [&](size_t n) {
		std::string d(n, 0);
		for (char &c : d) c = (char)((x = x * 1103515245u + 12345u) >> 16);
		return d;
	};
	for (int i = 0; i < 60; i++) files["d" + std::to_string(i % 4) + "/f" + std::to_string(i)] = data(300000 + i);
	files["big"] = data(6u << 20);
	for (auto &[name, d] : files) entries += File(name, d);
	const std::string archive = Mstream(entries), ball = tmp() + "/ball";
	struct stat sb;
	const struct {
		const char *what;
		const char *threads;
		bool scratch;
		off_t most;  // bytes that may stay allocated
	} rows[] = {
	    {"one worker", "1", true, (1 << 20) + (128 << 10) + 4096},
	    {"workers", "4", true, (8 << 20) + (6 << 20) + (1 << 20) + (128 << 10) + 4096},
	    {"not a scratch input", "4", false, 0},
	};
	for (auto &row : rows) {
		SCOPED_TRACE(row.what);
		RemoveTree(tmp() + "/w");
		mkdir((tmp() + "/w").c_str(), 0755);
		WriteFile(ball, archive);
		RunResult r = qntest::Run({LODE_BIN, "-im"}, "",
		                          {"LODE_THREADS=" + std::string(row.threads), "PATH=" + tmp() + "/nobin",
		                           row.scratch ? "LODE_INPUT_SCRATCH=1" : "-LODE_INPUT_SCRATCH", "-LODE_INPUT_GROWS"},
		                          tmp() + "/w", [ball] {
			                          int fd = open(ball.c_str(), O_RDWR);
			                          dup2(fd, 0);
			                          close(fd);
		                          });
		EXPECT_EQ(r.exit_code(), 0) << r.err;
		for (auto &[name, d] : files) EXPECT_TRUE(FileHasContents(tmp() + "/w/" + name, d)) << name;
		ASSERT_EQ(stat(ball.c_str(), &sb), 0);
		EXPECT_EQ(sb.st_size, (off_t)archive.size()) << "the file keeps its size";
		if (row.scratch)
			EXPECT_LE((off_t)sb.st_blocks * 512, row.most);
		else
			EXPECT_GE((off_t)sb.st_blocks * 512 + 4096, sb.st_size) << "nothing punched";
	}
}

// LODE_INPUT_SCRATCH with a standard input that cannot be punched: a pipe,
// or a file open for reading alone. An error before anything is read; an
// empty value is as if unset.
TEST_F(GrowsTest, AScratchInputMustBeAFileOpenForWriting)
{
	const std::string archive = Mstream(File("f", "x")), file = tmp() + "/a";
	WriteFile(file, archive);
	auto reading = [file] {
		int fd = open(file.c_str(), O_RDONLY);
		dup2(fd, 0);
		close(fd);
	};
	const struct {
		const char *what, *value;
		bool from_file;
		int status;
	} rows[] = {
	    {"a pipe", "1", false, 1},
	    {"a file open for reading", "1", true, 1},
	    {"empty", "", true, 0},
	};
	for (auto &row : rows) {
		SCOPED_TRACE(row.what);
		RemoveTree(tmp() + "/w");
		mkdir((tmp() + "/w").c_str(), 0755);
		RunResult r = qntest::Run({LODE_BIN, "-im"}, row.from_file ? "" : archive,
		                          {std::string("LODE_INPUT_SCRATCH=") + row.value, "PATH=" + tmp() + "/nobin"},
		                          tmp() + "/w", row.from_file ? std::function<void()>(reading) : nullptr);
		EXPECT_EQ(r.exit_code(), row.status) << r.err;
		if (row.status == 0) continue;
		EXPECT_EQ(r.err, "lode: LODE_INPUT_SCRATCH is for a standard input that is a regular file open for writing\n");
		EXPECT_TRUE(Names(tmp() + "/w").empty());
	}
}
