// Tests of utils/progress: what the line writes on a terminal (a
// pseudo-terminal here, of a set width), that it fits the width however the
// terminal is resized, that a message and an interrupt's handler end it
// first, and that it writes nothing where no terminal is.
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "test_util.h"
#include "utils.h"

using qntest::PseudoTerminal;
using qntest::WidestRow;

namespace {

constexpr u64 kMiB = 1u << 20;

// The drawing of a step with a total, up to its rate, which depends on time.
std::string Line(const std::string &step, const std::string &pct, const std::string &figures)
{
	return "\r" + step + " " + pct + "%  " + figures + " MiB  ";
}

// The last drawing in what was written: after its last "\r", without the
// erasing of the rest of the line or the blanks that pad it.
std::string LastDrawing(const std::string &got)
{
	size_t r = got.rfind('\r');
	std::string d = r == std::string::npos ? got : got.substr(r + 1);
	if (d.size() >= 3 && d.compare(d.size() - 3, 3, "\033[K") == 0) d.resize(d.size() - 3);
	while (!d.empty() && d.back() == ' ') d.pop_back();
	return d;
}

TEST(ProgressTest, LinesOnATerminalInMiB)
{
	PseudoTerminal term;
	if (!term.ok()) GTEST_SKIP() << "no pseudo-terminal here";
	term.raw();
	term.resize(120);
	struct Row {
		bool erase;
		const char *end;  // what each drawing with a total ends with
	} rows[] = {{true, " MiB/s\033[K"}, {false, " MiB/s"}};
	for (const Row &r : rows) {
		SCOPED_TRACE(r.erase ? "erasing" : "not erasing");
		ProgressLine line("", r.erase, term.slave());
		ASSERT_TRUE(line.on());
		line.start("step", 5 * kMiB / 2);
		std::string got = term.take();
		EXPECT_EQ(0u, got.find(Line("step", "  0", "0.0 of 2.5"))) << got;
		EXPECT_EQ(got.size() - strlen(r.end), got.rfind(r.end)) << got;
		line.advance(kMiB);          // within a tenth of a second: not drawn
		line.add(3 * kMiB / 2);      // the total: drawn whatever the time
		got = term.take();
		EXPECT_EQ(0u, got.find(Line("step", "100", "2.5 of 2.5"))) << got;
		line.advance(9 * kMiB);  // beyond the total: the total
		line.finish();
		got = term.take();
		EXPECT_EQ(0u, got.find(Line("step", "100", "2.5 of 2.5"))) << got;
		EXPECT_EQ(got.size() - 1, got.find('\n')) << "ended once, at the end: " << got;
		if (r.erase) {
			EXPECT_TRUE(got.ends_with(std::string(r.end) + "\n")) << got;
		}
		EXPECT_TRUE(LastDrawing(got.substr(0, got.size() - 1)).ends_with(" MiB/s")) << got;

		// A step without a total is its name; clear takes the line away.
		ProgressLine named("qn-pack: ", r.erase, term.slave());
		named.start("writing", 0);
		EXPECT_EQ(r.erase ? "\rqn-pack: writing\033[K" : "\rqn-pack: writing", term.take());
		named.clear();
		EXPECT_EQ(r.erase ? "\r\033[K" : "\r" + std::string(16, ' ') + "\r", term.take());
		named.clear();
		EXPECT_EQ("", term.take()) << "nothing to clear";
		named.start("counting", 10);
		EXPECT_EQ(0u, term.take().find(Line("qn-pack: counting", "  0", "0.0 of 0.0"))) << "the prefix, then the step";
		named.clear();
		term.take();
	}
}

// Ended by the line itself, by the process-wide call a message makes first
// (my_perror makes it), or from an interrupt's handler: a newline, once, the
// line staying as drawn; nothing when no line is shown.
TEST(ProgressTest, MessagesAndInterruptsStartOnAFreshLine)
{
	PseudoTerminal term;
	if (!term.ok()) GTEST_SKIP() << "no pseudo-terminal here";
	term.raw();
	term.resize(80);
	const struct {
		const char *how;
		void (*end)(ProgressLine &);
	} rows[] = {
		{"end", [](ProgressLine &l) { l.end(); }},
		{"end_in_handler", [](ProgressLine &l) { l.end_in_handler(); }},
		{"progress_end", [](ProgressLine &) { progress_end(); }},
		{"progress_end_in_handler", [](ProgressLine &) { progress_end_in_handler(); }},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.how);
		ProgressLine line("", true, term.slave());
		line.start("Unpacking", 10 * kMiB);
		term.take();
		r.end(line);
		EXPECT_EQ("\n", term.take());
		progress_end();
		progress_end_in_handler();
		EXPECT_EQ("", term.take()) << "ended once; a line gone is not ended again";
	}
	// A system call's report on standard error, while the line is shown there.
	int keep = fcntl(2, F_DUPFD_CLOEXEC, 20);
	ASSERT_GE(keep, 0);
	fflush(stderr);
	dup2(term.slave(), 2);
	{
		ProgressLine line("qn-pack: ", true, 2);
		line.start("compressing", 10 * kMiB);
		errno = ENOSPC;
		my_perror("somewhere", 12, "out");
	}
	fflush(stderr);
	dup2(keep, 2);
	close(keep);
	std::string got = term.take();
	EXPECT_TRUE(got.ends_with("\033[K\nsomewhere:12: out: No space left on device\n")) << got;
	EXPECT_EQ("", (progress_end(), term.take())) << "a line destroyed is forgotten";
}

// At 40 and 120 columns, and at 12, no drawing reaches the last columns
// (the terminal would wrap it, or the "^C" it echoes on an interrupt): the
// rate goes first, then the total, then the end of the step's name. The
// drawings compared are those of a step's start (nothing done, no time
// gone: a rate of 0.0) and of its total.
TEST(ProgressTest, FitsTheTerminalsWidth)
{
	PseudoTerminal term;
	if (!term.ok()) GTEST_SKIP() << "no pseudo-terminal here";
	term.raw();
	const std::string long_step = "signing the installer and a long name after it";
	const struct {
		unsigned columns;
		const char *prefix;
		std::string step;
		u64 total;
		const char *shown;  // the start's drawing
	} rows[] = {
		{120, "", "Unpacking", 37 * kMiB / 2, "Unpacking   0%  0.0 of 18.5 MiB  0.0 MiB/s"},
		{40, "", "Unpacking", 37 * kMiB / 2, "Unpacking   0%  0.0 of 18.5 MiB"},
		{40, "qn-pack: ", "compressing", 300 * kMiB, "qn-pack: compressing   0%  0.0 MiB"},
		{40, "qn-pack: ", "placing under quillon/", 300 * kMiB, "qn-pack: placing under   0%  0.0 MiB"},
		{120, "qn-pack: ", "placing under quillon/", 300 * kMiB,
		 "qn-pack: placing under quillon/   0%  0.0 of 300.0 MiB  0.0 MiB/s"},
		{40, "qn-pack: ", long_step, 0, "qn-pack: signing the installer and a"},
		{120, "qn-pack: ", long_step, 0, "qn-pack: signing the installer and a long name after it"},
		{40, "qn-pack: ", long_step, 2 * kMiB, "qn-pack: signing the in   0%  0.0 MiB"},
		{16, "", "Unpacking", 2 * kMiB, "Unpackin   0%"},
		{12, "", "Unpacking", 2 * kMiB, "Unpa   0%"},
	};
	for (bool erase : {true, false}) {
		for (const auto &r : rows) {
			SCOPED_TRACE(std::to_string(r.columns) + " columns: " + r.shown + (erase ? ", erasing" : ""));
			term.resize(r.columns);
			ProgressLine line(r.prefix, erase, term.slave());
			line.start(r.step.c_str(), r.total);
			std::string got = term.take();
			EXPECT_EQ(r.shown, LastDrawing(got)) << got;
			if (r.total) line.add(r.total);  // drawn at once: its rate depends on the time
			line.finish();
			got += term.take();
			EXPECT_LE(WidestRow(got), r.columns - 3u) << got;
			if (r.total) {
				EXPECT_NE(got.find(" 100%"), std::string::npos) << got;
			}
		}
	}
}

// A terminal resized while the line is shown: the next drawing takes the new
// width, wider and narrower; padding over a longer drawing stays within it.
TEST(ProgressTest, FollowsAResizedTerminal)
{
	PseudoTerminal term;
	if (!term.ok()) GTEST_SKIP() << "no pseudo-terminal here";
	term.raw();
	for (bool erase : {true, false}) {
		SCOPED_TRACE(erase ? "erasing" : "not erasing");
		term.resize(40);
		ProgressLine line("qn-pack: ", erase, term.slave());
		line.start("compressing", 300 * kMiB);
		EXPECT_EQ("qn-pack: compressing   0%  0.0 MiB", LastDrawing(term.take()));
		term.resize(120);
		line.start("compressing", 300 * kMiB);
		EXPECT_EQ("qn-pack: compressing   0%  0.0 of 300.0 MiB  0.0 MiB/s", LastDrawing(term.take()));
		term.resize(40);
		line.start("compressing", 300 * kMiB);
		std::string got = term.take();
		EXPECT_EQ("qn-pack: compressing   0%  0.0 MiB", LastDrawing(got));
		EXPECT_LE(WidestRow(got), 37u) << got;
		line.clear();
		term.take();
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
	line.end();
	line.clear();
	line.end_in_handler();
	progress_end();
	EXPECT_EQ(0, lseek(fd, 0, SEEK_END)) << "a file is no terminal: nothing written";
	close(fd);
}

}  // namespace
