// Tests of utils/threads: the cores, a count from the environment, and
// workers started with the interrupts held, fewer when the system refuses.
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "test_util.h"
#include "utils.h"

namespace {

TEST(ThreadsTest, UsableCoresFollowTheAffinityMask)
{
	cpu_set_t set;
	ASSERT_EQ(0, sched_getaffinity(0, sizeof set, &set));
	EXPECT_EQ(std::max(1, CPU_COUNT(&set)), usable_cores());
	// A thread narrowed to one core sees one.
	int seen = 0;
	std::thread t([&] {
		cpu_set_t one;
		CPU_ZERO(&one);
		for (int c = 0; c < CPU_SETSIZE; c++)
			if (CPU_ISSET(c, &set)) {
				CPU_SET(c, &one);
				break;
			}
		if (sched_setaffinity(0, sizeof one, &one) == 0) seen = usable_cores();
	});
	t.join();
	EXPECT_EQ(1, seen);
}

TEST(ThreadsTest, CountFromTheEnvironment)
{
	struct Row {
		const char *value;
		int max, expect;
	} rows[] = {
	    {nullptr, 8, 0}, {"", 8, 0},        {"0", 8, 0},     {"1", 8, 1},       {"7", 8, 7},
	    {"8", 8, 8},     {"9", 8, 8},       {"0003", 8, 3},  {"99999999999999999999", 8, 8},
	    {"-1", 8, 0},    {"+2", 8, 0},      {" 2", 8, 0},    {"2 ", 8, 0},      {"2x", 8, 0},
	    {"x", 8, 0},     {"64", 64, 64},    {"65", 64, 64},  {"000", 8, 0},
	};
	for (const Row &r : rows) {
		SCOPED_TRACE(r.value ? std::string("\"") + r.value + "\"" : std::string("null"));
		EXPECT_EQ(r.expect, thread_count_from(r.value, r.max));
	}
}

bool HoldsTheInterrupts(const sigset_t &mask)
{
	return sigismember(&mask, SIGINT) == 1 && sigismember(&mask, SIGTERM) == 1 && sigismember(&mask, SIGHUP) == 1;
}

TEST(ThreadsTest, WorkersStartWithTheInterruptsHeld)
{
	for (int n : {0, 1, 4}) {
		SCOPED_TRACE(n);
		sigset_t before, after;
		ASSERT_EQ(0, pthread_sigmask(SIG_SETMASK, nullptr, &before));
		std::mutex lock;
		std::multiset<int> ran;
		std::atomic<int> held{0};
		std::vector<std::thread> w = start_workers(n, [&](int i) {
			sigset_t m;
			pthread_sigmask(SIG_SETMASK, nullptr, &m);
			if (HoldsTheInterrupts(m)) held++;
			std::lock_guard<std::mutex> g(lock);
			ran.insert(i);
		});
		ASSERT_EQ((size_t)n, w.size());
		for (auto &t : w) t.join();
		EXPECT_EQ(n, held.load()) << "every worker holds SIGINT, SIGTERM and SIGHUP";
		std::multiset<int> want;
		for (int i = 0; i < n; i++) want.insert(i);
		EXPECT_EQ(want, ran) << "each index once";
		ASSERT_EQ(0, pthread_sigmask(SIG_SETMASK, nullptr, &after));
		for (int sig : {SIGINT, SIGTERM, SIGHUP})
			EXPECT_EQ(sigismember(&before, sig), sigismember(&after, sig)) << "the caller's mask is as before";
	}
}

// One thread holds the interrupts, or, when told not to, keeps the mask it
// was started under; the caller's mask is as before.
TEST(ThreadsTest, OneThreadWithOrWithoutTheInterruptsHeld)
{
	for (bool hold : {true, false}) {
		SCOPED_TRACE(hold ? "held" : "not held");
		sigset_t before, after;
		ASSERT_EQ(0, pthread_sigmask(SIG_SETMASK, nullptr, &before));
		ASSERT_FALSE(HoldsTheInterrupts(before));
		bool held = !hold;
		std::thread t;
		ASSERT_TRUE(start_thread(
		    &t,
		    [&] {
			    sigset_t m;
			    pthread_sigmask(SIG_SETMASK, nullptr, &m);
			    held = HoldsTheInterrupts(m);
		    },
		    hold));
		t.join();
		EXPECT_EQ(hold, held);
		ASSERT_EQ(0, pthread_sigmask(SIG_SETMASK, nullptr, &after));
		EXPECT_FALSE(HoldsTheInterrupts(after)) << "the caller's mask is as before";
	}
}

// Under a process limit of the user that the system enforces (root's is not),
// the threads it refuses are not started, and those that were run.
TEST(ThreadsTest, FewerWorkersWhenTheSystemRefuses)
{
	if (geteuid() != 0) GTEST_SKIP() << "needs root, to take a user whose process count is known";
	for (int limit : {1, 3}) {
		SCOPED_TRACE("process limit " + std::to_string(limit));
		int p[2];
		ASSERT_EQ(0, pipe2(p, O_CLOEXEC));
		pid_t pid = fork();
		if (pid == 0) {
			// A user of our own that nothing else runs as (nobody may be
			// running the racing helpers of other tests beside us) may
			// have limit tasks: this one and limit - 1 threads.
			const uid_t lonely = 2000000000u + (uid_t)getpid() % 100000u;
			struct rlimit rl = {(rlim_t)limit, (rlim_t)limit};
			if (setgid(lonely) != 0 || setuid(lonely) != 0 || setrlimit(RLIMIT_NPROC, &rl) != 0) _exit(100);
			// With room for no thread at all, one alone is refused with
			// the system's reason.
			std::thread alone;
			errno = 0;
			bool refused = limit != 1 || (!start_thread(&alone, [] {}) && errno == EAGAIN);
			if (alone.joinable()) alone.join();
			// Each worker stays until all are started, so that one that has
			// ended cannot make room for another beyond the limit.
			std::atomic<int> ran{0};
			std::atomic<bool> go{false};
			std::vector<std::thread> w = start_workers(8, [&](int) {
				while (!go) sched_yield();
				ran++;
			});
			int started = (int)w.size();
			go = true;
			for (auto &t : w) t.join();
			int result[3] = {started, ran.load(), refused};
			(void)!write(p[1], result, sizeof result);
			_exit(0);
		}
		close(p[1]);
		int result[3] = {-1, -1, -1};
		ssize_t n = read_all(p[0], result, sizeof result);
		close(p[0]);
		int st;
		ASSERT_EQ(pid, waitpid(pid, &st, 0));
		ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "status " << st;
		ASSERT_EQ((ssize_t)sizeof result, n);
		EXPECT_LT(result[0], 8) << "fewer than asked";
		EXPECT_LE(result[0], limit - 1);
		EXPECT_EQ(result[0], result[1]) << "every worker started ran";
		EXPECT_EQ(1, result[2]) << "a thread refused gives false and EAGAIN";
	}
}

}  // namespace
