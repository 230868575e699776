// Tests of utils/fdio: short counts, interrupted calls, failures, whole
// files; and of the little-endian fields beside it in utils.h.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>

#include "test_util.h"
#include "internal.h"
#include "utils.h"

namespace {

// Everything a pipe's reader gets, read on another thread.
class Drain {
public:
	explicit Drain(int fd) : t_([this, fd] {
		char buf[8192];
		ssize_t n;
		while ((n = read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
			if (n > 0) got_.append(buf, (size_t)n);
	}) {}
	std::string wait()
	{
		t_.join();
		return got_;
	}

private:
	std::string got_;
	std::thread t_;
};

std::string Pattern(size_t n)
{
	std::string s(n, 0);
	for (size_t i = 0; i < n; i++) s[i] = (char)(i * 7 + i / 251);
	return s;
}

// A pipe holds 64 KiB: a bigger write is taken in pieces.
TEST(WriteAllTest, ShortWritesToAPipeDeliverEverything)
{
	for (size_t n : {0, 1, 65536, 65537, 1 << 20}) {
		SCOPED_TRACE(n);
		int p[2];
		ASSERT_EQ(0, pipe2(p, O_CLOEXEC));
		Drain drain(p[0]);
		std::string data = Pattern(n);
		EXPECT_EQ(0, write_all(p[1], data.data(), data.size()));
		close(p[1]);
		EXPECT_TRUE(drain.wait() == data);
		close(p[0]);
	}
}

void Nothing(int) {}

// A signal without SA_RESTART makes a blocked write return early (a short
// count, or EINTR when nothing was written); write_all carries on.
TEST(WriteAllTest, InterruptedWritesGoOn)
{
	struct sigaction sa, old;
	memset(&sa, 0, sizeof sa);
	sa.sa_handler = Nothing;
	ASSERT_EQ(0, sigaction(SIGALRM, &sa, &old));
	int p[2];
	ASSERT_EQ(0, pipe2(p, O_CLOEXEC));
	std::string data = Pattern(4 << 20);
	// The reader starts late and reads slowly, so the writer blocks while
	// the timer fires every millisecond.
	std::thread reader;
	std::string got;
	reader = std::thread([&] {
		usleep(20000);
		char buf[4096];
		ssize_t n;
		while ((n = read(p[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
			if (n > 0) got.append(buf, (size_t)n);
	});
	struct itimerval every{{0, 1000}, {0, 1000}}, off{};
	setitimer(ITIMER_REAL, &every, nullptr);
	int rc = write_all(p[1], data.data(), data.size());
	setitimer(ITIMER_REAL, &off, nullptr);
	close(p[1]);
	reader.join();
	close(p[0]);
	sigaction(SIGALRM, &old, nullptr);
	EXPECT_EQ(0, rc);
	EXPECT_TRUE(got == data) << got.size() << " of " << data.size() << " bytes arrived";
}

TEST(WriteAllTest, FailuresReturnMinusOneWithErrno)
{
	int p[2];
	ASSERT_EQ(0, pipe2(p, O_CLOEXEC));
	close(p[0]);
	struct sigaction ign, old;
	memset(&ign, 0, sizeof ign);
	ign.sa_handler = SIG_IGN;
	sigaction(SIGPIPE, &ign, &old);
	errno = 0;
	EXPECT_EQ(-1, write_all(p[1], "x", 1));
	EXPECT_EQ(EPIPE, errno) << "a pipe with no reader";
	sigaction(SIGPIPE, &old, nullptr);
	close(p[1]);

	errno = 0;
	EXPECT_EQ(-1, write_all(p[1], "x", 1));
	EXPECT_EQ(EBADF, errno) << "a closed descriptor";

	int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
	if (full >= 0) {
		errno = 0;
		EXPECT_EQ(-1, write_all(full, "x", 1));
		EXPECT_EQ(ENOSPC, errno) << "/dev/full";
		close(full);
	}
	EXPECT_EQ(0, write_all(-1, "", 0)) << "nothing to write is no failure";
}


// A pipe that a writer thread fills in pieces of piece bytes, a pause
// between them: every read of the other end comes back short.
class SlowPipe {
public:
	SlowPipe(const std::string &data, size_t piece)
	{
		if (pipe2(p_, O_CLOEXEC) != 0) p_[0] = p_[1] = -1;
		t_ = std::thread([this, data, piece] {
			for (size_t at = 0; at < data.size(); at += piece) {
				write_all(p_[1], data.data() + at, std::min(piece, data.size() - at));
				usleep(200);
			}
			close(p_[1]);
		});
	}
	~SlowPipe()
	{
		t_.join();
		close(p_[0]);
	}
	int fd() const { return p_[0]; }

private:
	int p_[2];
	std::thread t_;
};

// read_all waits for the rest after a short read, and stops at the end.
TEST(ReadAllTest, ShortReadsAreJoinedUpToTheCountOrTheEnd)
{
	struct Row {
		size_t size, piece, ask;
	} rows[] = {
	    {0, 1, 10},           // empty input: 0
	    {10, 1, 10},          // one byte at a time
	    {100, 7, 50},         // less than there is: exactly the count
	    {100, 7, 200},        // more than there is: all of it
	    {200000, 65536, 200000},
	};
	for (const Row &r : rows) {
		SCOPED_TRACE(std::to_string(r.size) + " bytes in pieces of " + std::to_string(r.piece) + ", asked " +
		             std::to_string(r.ask));
		std::string data = Pattern(r.size);
		SlowPipe pipe(data, r.piece);
		std::string buf(r.ask, 'x');
		ssize_t n = read_all(pipe.fd(), buf.data(), buf.size());
		size_t want = std::min(r.ask, r.size);
		ASSERT_EQ((ssize_t)want, n);
		EXPECT_TRUE(buf.substr(0, want) == data.substr(0, want));
		// What is left over is read next.
		std::string rest(r.size, 'x');
		ASSERT_EQ((ssize_t)(r.size - want), read_all(pipe.fd(), rest.data(), rest.size()));
		EXPECT_TRUE(rest.substr(0, r.size - want) == data.substr(want));
	}
}

TEST(ReadAllTest, InterruptedReadsGoOn)
{
	struct sigaction sa, old;
	memset(&sa, 0, sizeof sa);
	sa.sa_handler = Nothing;  // no SA_RESTART: a blocked read returns EINTR
	ASSERT_EQ(0, sigaction(SIGALRM, &sa, &old));
	std::string data = Pattern(1000);
	SlowPipe pipe(data, 10);
	struct itimerval every{{0, 1000}, {0, 1000}}, off{};
	setitimer(ITIMER_REAL, &every, nullptr);
	std::string buf(data.size(), 'x');
	ssize_t n = read_all(pipe.fd(), buf.data(), buf.size());
	setitimer(ITIMER_REAL, &off, nullptr);
	sigaction(SIGALRM, &old, nullptr);
	EXPECT_EQ((ssize_t)data.size(), n);
	EXPECT_TRUE(buf == data);
}

TEST(ReadAllTest, FailuresReturnMinusOneWithErrno)
{
	char c;
	errno = 0;
	EXPECT_EQ(-1, read_all(-1, &c, 1));
	EXPECT_EQ(EBADF, errno);
	errno = 0;
	EXPECT_EQ(-1, pread_all(-1, &c, 1, 0));
	EXPECT_EQ(EBADF, errno);
	errno = 0;
	EXPECT_EQ(-1, pwrite_all(-1, "x", 1, 0));
	EXPECT_EQ(EBADF, errno);
	int p[2];
	ASSERT_EQ(0, pipe2(p, O_CLOEXEC));
	errno = 0;
	EXPECT_EQ(-1, pread_all(p[0], &c, 1, 0)) << "a pipe has no offsets";
	EXPECT_EQ(ESPIPE, errno);
	close(p[0]);
	close(p[1]);
	EXPECT_EQ(0, read_all(-1, &c, 0)) << "nothing to read is no failure";
}

class PositionalTest : public qntest::TempDirTest {};

// pread_all and pwrite_all work at their offset and leave the position
// where it was.
TEST_F(PositionalTest, AtTheirOffsetAndThePositionStays)
{
	struct Row {
		off_t at;
		size_t n;
	} rows[] = {{0, 0}, {0, 10}, {5, 1}, {4095, 2}, {100000, 70000}};
	for (const Row &r : rows) {
		SCOPED_TRACE(std::to_string(r.n) + " bytes at " + std::to_string(r.at));
		int fd = open("f", O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
		ASSERT_GE(fd, 0);
		ASSERT_EQ(0, write_all(fd, "head", 4));
		std::string data = Pattern(r.n);
		ASSERT_EQ(0, pwrite_all(fd, data.data(), data.size(), r.at));
		EXPECT_EQ(4, lseek(fd, 0, SEEK_CUR)) << "pwrite_all moved the position";
		std::string back(r.n + 10, 'x');
		ssize_t n = pread_all(fd, back.data(), back.size(), r.at);
		EXPECT_EQ(4, lseek(fd, 0, SEEK_CUR)) << "pread_all moved the position";
		struct stat sb;
		ASSERT_EQ(0, fstat(fd, &sb));
		EXPECT_EQ((ssize_t)(sb.st_size - r.at), n) << "up to the end, no further";
		EXPECT_TRUE(back.substr(0, r.n) == data);
		close(fd);
	}
}

class ReadWholeTest : public qntest::TempDirTest {};

TEST_F(ReadWholeTest, FilesWholeOrCutAfterTheLimit)
{
	struct Row {
		size_t size, limit;
		size_t expect;  // the bytes read
	} rows[] = {
	    {0, 100, 0},
	    {1, 100, 1},
	    {100, 100, 100},       // at the limit: all of it
	    {101, 100, 101},       // one over: limit + 1, which tells
	    {5000, 100, 101},
	    {1 << 20, SIZE_MAX, 1 << 20},
	    {9000, 0, 1},
	};
	for (const Row &r : rows) {
		SCOPED_TRACE(std::to_string(r.size) + " bytes, limit " + std::to_string(r.limit));
		std::string data = Pattern(r.size);
		qntest::WriteFile("f", data);
		int fd = open("f", O_RDONLY | O_CLOEXEC);
		ASSERT_GE(fd, 0);
		std::string got = "old";
		ASSERT_EQ(0, read_whole_fd(fd, r.limit, &got));
		EXPECT_EQ(r.expect, got.size());
		EXPECT_TRUE(got == data.substr(0, r.expect));
		close(fd);
		got = "old";
		ASSERT_EQ(0, read_whole_file("f", &got));
		EXPECT_TRUE(got == data);
	}
}

// A pipe's fstat says 0 bytes: the reading goes on to its end all the same.
TEST_F(ReadWholeTest, PipesAndThePositionAndFailures)
{
	std::string data = Pattern(300000);
	{
		SlowPipe pipe(data, 65536);
		std::string got;
		ASSERT_EQ(0, read_whole_fd(pipe.fd(), SIZE_MAX, &got));
		EXPECT_TRUE(got == data) << got.size() << " of " << data.size();
	}
	qntest::WriteFile("f", "0123456789");
	int fd = open("f", O_RDONLY | O_CLOEXEC);
	ASSERT_GE(fd, 0);
	ASSERT_EQ(3, lseek(fd, 3, SEEK_SET));
	std::string got;
	ASSERT_EQ(0, read_whole_fd(fd, 100, &got));
	EXPECT_EQ("3456789", got) << "from the position on";
	close(fd);

	got = "old";
	errno = 0;
	EXPECT_EQ(-1, read_whole_file("missing", &got));
	EXPECT_EQ(ENOENT, errno);
	EXPECT_EQ(-1, read_whole_fd(-1, 10, &got));
	EXPECT_EQ(EBADF, errno);
	ASSERT_EQ(0, mkdir("d", 0700));
	got = "old";
	EXPECT_EQ(-1, read_whole_file("d", &got));
	EXPECT_EQ(EISDIR, errno);
	EXPECT_TRUE(got.empty()) << "nothing half-read is left";
}

TEST(LittleEndianTest, FieldsLeastSignificantFirst)
{
	struct Row {
		u64 value;
		unsigned char bytes[8];
	} rows[] = {
	    {0, {0, 0, 0, 0, 0, 0, 0, 0}},
	    {1, {1, 0, 0, 0, 0, 0, 0, 0}},
	    {0x0102030405060708ULL, {8, 7, 6, 5, 4, 3, 2, 1}},
	    {0x80000000ULL, {0, 0, 0, 0x80, 0, 0, 0, 0}},
	    {0xffffffffffffffffULL, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
	    {0x00000000deadbeefULL, {0xef, 0xbe, 0xad, 0xde, 0, 0, 0, 0}},
	};
	for (const Row &r : rows) {
		SCOPED_TRACE(r.value);
		EXPECT_EQ(r.value, load_le64(r.bytes));
		EXPECT_EQ((u32)r.value, load_le32(r.bytes));
		// Unaligned, in a larger buffer whose neighbours stay.
		unsigned char buf[11];
		memset(buf, 0xaa, sizeof buf);
		store_le64(buf + 1, r.value);
		EXPECT_EQ(0, memcmp(buf + 1, r.bytes, 8));
		EXPECT_EQ(0xaa, buf[0]);
		EXPECT_EQ(0xaa, buf[9]);
		memset(buf, 0xaa, sizeof buf);
		store_le32(buf + 3, (u32)r.value);
		EXPECT_EQ(0, memcmp(buf + 3, r.bytes, 4));
		EXPECT_EQ(0xaa, buf[2]);
		EXPECT_EQ(0xaa, buf[7]);
		EXPECT_EQ((u32)r.value, load_le32(buf + 3));
	}
}

}  // namespace

// punch_out gives a range's blocks back and keeps the size and the bytes
// around it; a file open for reading alone cannot be punched. punches_holes
// says so for the temporary directory's file system and leaves nothing.
class PunchTest : public qntest::TempDirTest {};

TEST_F(PunchTest, GivesBlocksBackAndKeepsTheRest)
{
	qn::Fd dir(open(tmp().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
	ASSERT_TRUE(dir);
	if (!punches_holes(dir.get())) GTEST_SKIP() << "this file system punches no holes";
	EXPECT_TRUE(qntest::Names(tmp()).empty()) << "the probe leaves no file";
	const std::string name = tmp() + "/f", data(3 << 20, 'x');
	qntest::WriteFile(name, data);
	qn::Fd rw(open(name.c_str(), O_RDWR | O_CLOEXEC)), ro(open(name.c_str(), O_RDONLY | O_CLOEXEC));
	struct stat before, after;
	ASSERT_EQ(fstat(rw.get(), &before), 0);
	EXPECT_EQ(punch_out(rw.get(), 1 << 20, 1 << 20), 0) << strerror(errno);
	EXPECT_EQ(punch_out(rw.get(), 0, 0), 0) << "nothing to punch";
	errno = 0;
	EXPECT_EQ(punch_out(ro.get(), 0, 4096), -1);
	EXPECT_EQ(errno, EBADF);
	ASSERT_EQ(fstat(rw.get(), &after), 0);
	EXPECT_EQ(after.st_size, before.st_size);
	EXPECT_LE((after.st_blocks + (1 << 20) / 512), before.st_blocks + 8);
	std::string want = data;
	std::fill(want.begin() + (1 << 20), want.begin() + (2 << 20), '\0');
	EXPECT_TRUE(qntest::FileHasContents(name, want));
}
