// Tests of utils/progress: what the line writes on a terminal (a
// pseudo-terminal here), and that it writes nothing anywhere else.
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <string>

#include "test_util.h"
#include "utils.h"

namespace {

// A pseudo-terminal whose output is read back raw (no \n to \r\n).
class Terminal {
public:
	Terminal()
	{
		master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
		if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
		slave_ = open(ptsname(master_), O_RDWR | O_NOCTTY | O_CLOEXEC);
		struct termios t;
		if (slave_ >= 0 && tcgetattr(slave_, &t) == 0) {
			cfmakeraw(&t);
			tcsetattr(slave_, TCSANOW, &t);
		}
	}
	~Terminal()
	{
		if (slave_ >= 0) close(slave_);
		if (master_ >= 0) close(master_);
	}
	bool ok() const { return slave_ >= 0; }
	int fd() const { return slave_; }
	// What was written so far.
	std::string take()
	{
		std::string got;
		int fl = fcntl(master_, F_GETFL);
		fcntl(master_, F_SETFL, fl | O_NONBLOCK);
		char buf[4096];
		for (ssize_t n; (n = read(master_, buf, sizeof buf)) > 0;) got.append(buf, (size_t)n);
		fcntl(master_, F_SETFL, fl);
		return got;
	}

private:
	int master_ = -1, slave_ = -1;
};

// The drawing of a step with a total, up to its rate, which depends on time.
std::string Line(const std::string &step, const std::string &pct, const std::string &figures)
{
	return "\r" + step + " " + pct + "%  " + figures + " MB  ";
}

TEST(ProgressTest, LinesOnATerminalInMB)
{
	Terminal term;
	if (!term.ok()) GTEST_SKIP() << "no pseudo-terminal here";
	struct Row {
		bool erase;
		const char *end;  // what each drawing with a total ends with
	} rows[] = {{true, " MB/s \033[K"}, {false, " MB/s "}};
	for (const Row &r : rows) {
		SCOPED_TRACE(r.erase ? "erasing" : "not erasing");
		ProgressLine line("", r.erase, term.fd());
		ASSERT_TRUE(line.on());
		line.start("step", 2500000);
		std::string got = term.take();
		EXPECT_EQ(0u, got.find(Line("step", "  0", "0.0 of 2.5"))) << got;
		EXPECT_EQ(got.size() - strlen(r.end), got.rfind(r.end)) << got;
		line.advance(1000000);  // within a tenth of a second: not drawn
		line.add(1500000);      // the total: drawn whatever the time
		got = term.take();
		EXPECT_EQ(0u, got.find(Line("step", "100", "2.5 of 2.5"))) << got;
		line.advance(9000000);  // beyond the total: the total
		line.finish();
		got = term.take();
		EXPECT_EQ(0u, got.find(Line("step", "100", "2.5 of 2.5"))) << got;
		EXPECT_EQ(std::string(r.end) + "\n", got.substr(got.size() - strlen(r.end) - 1)) << got;

		// A step without a total is its name; clear takes the line away.
		ProgressLine named("qn-pack: ", r.erase, term.fd());
		named.start("writing", 0);
		EXPECT_EQ(r.erase ? "\rqn-pack: writing\033[K" : "\rqn-pack: writing", term.take());
		named.clear();
		EXPECT_EQ("\r\033[K", term.take());
		named.clear();
		EXPECT_EQ("", term.take()) << "nothing to clear";
		named.start("counting", 10);
		EXPECT_EQ(0u, term.take().find(Line("qn-pack: counting", "  0", "0.0 of 0.0"))) << "the prefix, then the step";
		named.clear();
		term.take();
		line.start("s", 0);
		term.take();
		line.clear_in_handler();
		EXPECT_EQ("\r\033[K", term.take());
	}
}

TEST(ProgressTest, NothingWhereNoTerminalIs)
{
	qntest::ScopedTempDir dir;
	int fd = open("out", O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
	ASSERT_GE(fd, 0);
	ProgressLine line("", true, fd);
	EXPECT_FALSE(line.on());
	line.start("step", 10);
	line.add(10);
	line.finish();
	line.start("other", 0);
	line.clear();
	line.clear_in_handler();
	EXPECT_EQ(0, lseek(fd, 0, SEEK_END)) << "a file is no terminal: nothing written";
	close(fd);
}

}  // namespace
