// The interrupt hold of the utility library (utils/interrupt): the three
// signals held for a scope, a signal that came meanwhile handled at its end,
// and the mask from before the scope put back as it was.
#include <signal.h>
#include <string.h>

#include <gtest/gtest.h>

#include "internal.h"
#include "utils.h"

namespace {

volatile sig_atomic_t g_seen[NSIG];

void count_signal(int sig) { g_seen[sig] = g_seen[sig] + 1; }

bool held_now(int sig)
{
	sigset_t now;
	pthread_sigmask(SIG_SETMASK, nullptr, &now);
	return sigismember(&now, sig) == 1;
}

// Each signal's handler replaced by one that counts, and put back after.
class HeldInterruptsTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		struct sigaction sa;
		memset(&sa, 0, sizeof sa);
		sa.sa_handler = count_signal;
		for (int sig : kSignals) {
			ASSERT_EQ(sigaction(sig, &sa, &old_[sig]), 0);
			g_seen[sig] = 0;
		}
		pthread_sigmask(SIG_SETMASK, nullptr, &mask_);
	}
	void TearDown() override
	{
		pthread_sigmask(SIG_SETMASK, &mask_, nullptr);
		for (int sig : kSignals) sigaction(sig, &old_[sig], nullptr);
	}

	static constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
	struct sigaction old_[NSIG];
	sigset_t mask_;
};

TEST_F(HeldInterruptsTest, EachSignalWaitsForTheScopeToEnd)
{
	for (int sig : kSignals) {
		SCOPED_TRACE(strsignal(sig));
		{
			qn::HeldInterrupts hold;
			for (int s : kSignals) EXPECT_TRUE(held_now(s));
			EXPECT_FALSE(held_now(SIGUSR1));  // only the three
			ASSERT_EQ(raise(sig), 0);
			EXPECT_EQ(g_seen[sig], 0);
		}
		EXPECT_EQ(g_seen[sig], 1);  // delivered as the scope ended
		EXPECT_FALSE(held_now(sig));
	}
}

// A fourth signal asked for is held with the three, and only then.
TEST_F(HeldInterruptsTest, ASignalAskedForIsHeldWithThem)
{
	{
		qn::HeldInterrupts hold(SIGPIPE);
		for (int s : kSignals) EXPECT_TRUE(held_now(s));
		EXPECT_TRUE(held_now(SIGPIPE));
		EXPECT_FALSE(held_now(SIGUSR1));
	}
	EXPECT_FALSE(held_now(SIGPIPE));
	sigset_t set;
	interrupt_signals(&set, SIGPIPE);
	for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) EXPECT_EQ(1, sigismember(&set, s)) << s;
	EXPECT_EQ(0, sigismember(&set, SIGUSR1));
	interrupt_signals(&set);
	EXPECT_EQ(0, sigismember(&set, SIGPIPE));
}

TEST_F(HeldInterruptsTest, TheMaskFromBeforeStays)
{
	// A signal held before the scope, and a hold inside another, stay held
	// when the inner scope ends.
	sigset_t term;
	sigemptyset(&term);
	sigaddset(&term, SIGTERM);
	pthread_sigmask(SIG_BLOCK, &term, nullptr);
	{
		qn::HeldInterrupts outer;
		{
			qn::HeldInterrupts inner;
			ASSERT_EQ(raise(SIGINT), 0);
		}
		EXPECT_TRUE(held_now(SIGINT));
		EXPECT_EQ(g_seen[SIGINT], 0);
	}
	EXPECT_EQ(g_seen[SIGINT], 1);
	EXPECT_FALSE(held_now(SIGINT));
	EXPECT_FALSE(held_now(SIGHUP));
	EXPECT_TRUE(held_now(SIGTERM));
}

}  // namespace
