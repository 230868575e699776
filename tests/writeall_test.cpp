// Tests of utils/writeall: short writes, interrupted writes, failures.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "test_util.h"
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

}  // namespace
