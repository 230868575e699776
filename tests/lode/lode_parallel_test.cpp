// Process-level tests of lode -i with workers: whatever the number of
// workers and whether the archive comes from a file or a pipe, the reports
// and the tree left behind, after success or after a failure in the middle,
// are those of the sequential run; an interrupt leaves no partial file.
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "lode_archive.h"
#include "test_util.h"

using namespace lodetest;
using namespace qntest;

namespace {

// Many small files in many directories, new and existing, with links among
// them: an archive that keeps several workers busy.
std::string ManyEntries(const std::string &tag, int n)
{
	std::string s;
	for (int i = 0; i < n; i++) {
		std::string dir = tag + "/d" + std::to_string(i / 25) + "/e" + std::to_string(i % 3);
		s += File(dir + "/f" + std::to_string(i), tag + std::to_string(i) + std::string(i % 700, 'x'), 0600 + i % 0100);
		if (i % 97 == 5) s += Slnk(dir + "/l" + std::to_string(i), "f" + std::to_string(i));
		if (i % 101 == 7) s += Hlnk(dir + "/h" + std::to_string(i), dir + "/f" + std::to_string(i));
	}
	return s;
}

class ParallelTest : public TempDirTest {
protected:
	// lode with LODE_THREADS=threads in dir (made afresh, with prepare run
	// in it first), the archive from a pipe or from a file.
	RunResult Lode(const std::vector<std::string> &args, const std::string &archive, int threads, bool from_file,
	               const std::string &dir, void (*prepare)(const std::string &) = nullptr)
	{
		RemoveTree(tmp() + "/" + dir);
		mkdir((tmp() + "/" + dir).c_str(), 0755);
		if (prepare) prepare(tmp() + "/" + dir);
		std::vector<std::string> argv{LODE_BIN};
		argv.insert(argv.end(), args.begin(), args.end());
		std::vector<std::string> env{"LODE_THREADS=" + std::to_string(threads), "PATH=" + tmp() + "/nobin",
		                             "-QN_NO_LODE_PREFIX", "-_QN_VIA_REMOTE", "-_QN_ALLOW_BAD_CRC"};
		int nofile = nofile_;
		rlim_t memory = memory_;
		auto limit = [nofile, memory] {
			struct rlimit rl = {(rlim_t)nofile, (rlim_t)nofile};
			if (nofile && setrlimit(RLIMIT_NOFILE, &rl) != 0) _exit(125);
			rl = {memory, memory};
			if (memory && setrlimit(RLIMIT_AS, &rl) != 0) _exit(125);
		};
		if (!from_file) return qntest::Run(argv, archive, env, tmp() + "/" + dir, limit);
		std::string file = tmp() + "/archive";
		WriteFile(file, archive);
		return qntest::Run(argv, "", env, tmp() + "/" + dir, [file, limit] {
			int fd = open(file.c_str(), O_RDONLY);
			dup2(fd, 0);
			close(fd);
			limit();
		});
	}
	int nofile_ = 0;     // RLIMIT_NOFILE for lode; 0: as it is
	rlim_t memory_ = 0;  // RLIMIT_AS for lode; 0: as it is
};

void ExistingFiles(const std::string &dir)
{
	WriteFile(dir + "/mid/d0/e0/other", "other size");
	WriteFile(dir + "/mid/d0/e0/same", "xxxxxxxxxx");
	WriteFile(dir + "/mid/d0/e0/taken", "taken");
}

// A failing entry in the middle of many: what is left, what is reported and
// the status are the sequential run's, for every kind of failure.
TEST_F(ParallelTest, AFailureLeavesWhatTheSequentialRunLeaves)
{
	std::string before = ManyEntries("a", 300), after = ManyEntries("z", 300) + ManyEntries("mid", 50);
	std::string bad_sum = File("mid/d0/e0/bad", "data");
	bad_sum.replace(bad_sum.size() - 13, 10, "0000000001");
	std::string whole = kM + before + File("mid/ok", "ok") + after + kEnd;
	struct {
		const char *name;
		std::string archive;
	} rows[] = {
	    {"bad checksum", kM + before + bad_sum + after + kEnd},
	    {"existing file of another size", kM + before + File("mid/d0/e0/other", "x") + after + kEnd},
	    {"existing file, same size, other bytes", kM + before + File("mid/d0/e0/same", "yyyyyyyyyy") + after + kEnd},
	    {"refused path", kM + before + File("mid/../x", "x") + after + kEnd},
	    {"path through an archived link", kM + before + Slnk("mid/s", "d0") + File("mid/s/f", "x") + after + kEnd},
	    {"link over a taken name", kM + before + Slnk("mid/d0/e0/taken", "x") + after + kEnd},
	    {"file where a directory is wanted", kM + before + File("mid/d0/e0/same/f", "x") + after + kEnd},
	    {"cut in a file's data", whole.substr(0, whole.size() - 5000)},
	    {"cut in a file's checksum", (kM + before + File("mid/c", "c")).substr(0, 10 + before.size() + 4 + 5 + 10 + 1 + 4)},
	    {"error marker", kM + before + "  -5"},
	};
	for (auto &row : rows) {
		for (bool from_file : {false, true}) {
			SCOPED_TRACE(std::string(row.name) + (from_file ? ", from a file" : ", from a pipe"));
			RunResult one = Lode({"-im"}, row.archive, 1, from_file, "w1", ExistingFiles);
			EXPECT_NE(one.exit_code(), 0) << "the row must fail";
			TreeSnapshot tree = SnapshotTree(tmp() + "/w1");
			for (int threads : {2, 8}) {
				for (int round = 0; round < 2; round++) {
					SCOPED_TRACE(std::to_string(threads) + " workers, round " + std::to_string(round));
					RunResult many = Lode({"-im"}, row.archive, threads, from_file, "wn", ExistingFiles);
					EXPECT_EQ(many.exit_code(), one.exit_code());
					EXPECT_EQ(many.err, one.err);
					EXPECT_TRUE(SameTree(tree, SnapshotTree(tmp() + "/wn")));
				}
			}
		}
	}
}

// Reports, standard output and the tree of a good archive do not depend on
// the number of workers, with any of the report options.
TEST_F(ParallelTest, ReportsAreTheSameForAnyNumberOfWorkers)
{
	std::string archive = kM + ManyEntries("t", 400) + File("t/empty", "") + File("big", std::string(3 << 20, 'b')) +
	                      File("t/d0/e0/f0", "t0") + kEnd;  // a file already there that matches
	const std::vector<std::string> rows[] = {
	    {"-im"}, {"-imq"}, {"-imr"}, {"-ime", "-Ppre/"}, {"-imqe"}, {"-im", "-P" + std::string(5000, 'p')}};
	for (auto &args : rows) {
		for (bool from_file : {false, true}) {
			SCOPED_TRACE(args[0] + (from_file ? ", from a file" : ", from a pipe"));
			RunResult one = Lode(args, archive, 1, from_file, "w1");
			ASSERT_EQ(one.exit_code(), 0) << one.err;
			TreeSnapshot tree = SnapshotTree(tmp() + "/w1");
			for (int threads : {3, 8}) {
				SCOPED_TRACE(std::to_string(threads) + " workers");
				RunResult many = Lode(args, archive, threads, from_file, "wn");
				EXPECT_EQ(many.exit_code(), 0) << many.err;
				EXPECT_EQ(many.err, one.err);
				EXPECT_EQ(many.out, one.out);
				EXPECT_TRUE(SameTree(tree, SnapshotTree(tmp() + "/wn")));
			}
		}
	}
}

// Under a descriptor limit that the sequential run meets, the workers meet
// it at the same entry: no entry fails for the descriptors that files in
// flight and their parents hold.
TEST_F(ParallelTest, ADescriptorLimitIsMetWhereTheSequentialRunMeetsIt)
{
	if (LODE_SANITIZED) GTEST_SKIP() << "a sanitizer's runtime takes descriptors of its own at any moment";
	std::string archive = kM;
	for (int i = 0; i < 600; i++) {
		std::string dir = "d";
		for (int j = 0; j < i % 45; j++) dir += "/d" + std::to_string(j);
		archive += File(dir + "/f" + std::to_string(i), std::string(i % 300, 'f'));
	}
	archive += kEnd;
	for (int nofile : {20, 32, 48}) {
		nofile_ = nofile;
		for (bool from_file : {false, true}) {
			SCOPED_TRACE("RLIMIT_NOFILE " + std::to_string(nofile) + (from_file ? ", from a file" : ", from a pipe"));
			RunResult one = Lode({"-im"}, archive, 1, from_file, "w1");
			ASSERT_EQ(one.exit_code(), 1) << "the limit must stop the sequential run";
			EXPECT_NE(one.err.find("Too many open files"), std::string::npos) << one.err;
			TreeSnapshot tree = SnapshotTree(tmp() + "/w1");
			for (int threads : {2, 8}) {
				SCOPED_TRACE(std::to_string(threads) + " workers");
				RunResult many = Lode({"-im"}, archive, threads, from_file, "wn");
				EXPECT_EQ(many.exit_code(), one.exit_code());
				EXPECT_EQ(many.err, one.err);
				EXPECT_TRUE(SameTree(tree, SnapshotTree(tmp() + "/wn")));
			}
		}
	}
}

// Where the memory for the workers' threads runs out, lode makes do with the
// workers it could start, or with none: the run is the sequential one.
TEST_F(ParallelTest, WorkersThatCannotStartLeaveTheWorkToOthers)
{
	if (LODE_SANITIZED) GTEST_SKIP() << "a sanitizer's runtime needs more address space than the limit leaves";
	std::string archive = kM + ManyEntries("t", 200) + kEnd;
	RunResult one = Lode({"-im"}, archive, 1, false, "w1");
	ASSERT_EQ(one.exit_code(), 0) << one.err;
	TreeSnapshot tree = SnapshotTree(tmp() + "/w1");
	// Room for no thread's stack, and for a few.
	for (rlim_t mib : {12, 28}) {
		memory_ = mib << 20;
		for (bool from_file : {false, true}) {
			SCOPED_TRACE(std::to_string(mib) + " MiB" + (from_file ? ", from a file" : ", from a pipe"));
			RunResult many = Lode({"-im"}, archive, 8, from_file, "wn");
			EXPECT_EQ(many.exit_code(), 0) << many.err;
			EXPECT_EQ(many.err, one.err);
			EXPECT_TRUE(SameTree(tree, SnapshotTree(tmp() + "/wn")));
		}
	}
}

// On a file system that fills up, the entry that finds no room is the
// sequential run's, though files after it were being written at the same
// time: it is made again once they are gone.
TEST_F(ParallelTest, AFullFileSystemStopsAtTheSequentialRunsEntry)
{
	// A small file system of this test's own, in a mount namespace of its
	// own process, so that nothing outside sees it or outlives the test.
	if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
		GTEST_SKIP() << "no mount namespace here: " << strerror(errno);
	ASSERT_EQ(mkdir("small", 0755), 0);
	if (mount("tmpfs", "small", "tmpfs", 0, "size=2m") != 0) GTEST_SKIP() << "no tmpfs: " << strerror(errno);
	struct Unmount {
		std::string at;
		~Unmount() { umount2(at.c_str(), MNT_DETACH); }
	} unmount{tmp() + "/small"};
	std::string archive = kM;
	for (int i = 0; i < 40; i++)
		archive += File("d" + std::to_string(i % 5) + "/f" + std::to_string(i), std::string(100000, 'a' + i % 26));
	archive += kEnd;
	for (bool from_file : {false, true}) {
		SCOPED_TRACE(from_file ? "from a file" : "from a pipe");
		RunResult one = Lode({"-im"}, archive, 1, from_file, "small/w1");
		ASSERT_EQ(one.exit_code(), 1);
		ASSERT_NE(one.err.find("No space left on device"), std::string::npos) << one.err;
		TreeSnapshot tree = SnapshotTree(tmp() + "/small/w1");
		RemoveTree(tmp() + "/small/w1");
		for (int threads : {2, 8}) {
			for (int round = 0; round < 3; round++) {
				SCOPED_TRACE(std::to_string(threads) + " workers, round " + std::to_string(round));
				RunResult many = Lode({"-im"}, archive, threads, from_file, "small/wn");
				EXPECT_EQ(many.exit_code(), one.exit_code());
				EXPECT_EQ(many.err, one.err);
				EXPECT_TRUE(SameTree(tree, SnapshotTree(tmp() + "/small/wn")));
			}
		}
		RemoveTree(tmp() + "/small/wn");
	}
}

// On a file system with few inodes, the entry that finds none is the
// sequential run's, and what is left (names, data and the inodes they
// take) is what the sequential run leaves, for every limit up to one that
// lets all but the last entry in: the directories made ahead for the files
// that workers still have in flight must not keep an inode that the
// sequential run gives to an earlier file.
TEST_F(ParallelTest, AnInodeLimitIsMetWhereTheSequentialRunMeetsIt)
{
	if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
		GTEST_SKIP() << "no mount namespace here: " << strerror(errno);
	ASSERT_EQ(mkdir("small", 0755), 0);
	// Several files to a directory, in directories two deep, with a hard
	// link (an inode of its own on tmpfs) and a symbolic link among them.
	std::string archive = kM;
	int inodes = 0;
	for (int i = 0; i < 12; i++) {
		std::string dir = "d" + std::to_string(i / 3) + "/e" + std::to_string(i);
		inodes += 1 + (i % 3 == 0);
		for (int j = 0; j < 3; j++, inodes++)
			archive += File(dir + "/f" + std::to_string(j), std::string(100 * j + i, 'a' + j));
		if (i == 5) archive += Hlnk(dir + "/h", dir + "/f0"), inodes++;
		if (i == 8) archive += Slnk(dir + "/s", "f1"), inodes++;
	}
	archive += kEnd;
	// Mounts a fresh file system of limit inodes on small, runs lode in it,
	// and tells what is left and how many inodes are free.
	struct Left {
		RunResult run;
		TreeSnapshot tree;
		unsigned long free_inodes = 0;
	};
	auto extract = [&](unsigned limit, int threads, bool from_file) {
		Left left;
		std::string opt = "size=4m,nr_inodes=" + std::to_string(limit);
		if (mount("tmpfs", "small", "tmpfs", 0, opt.c_str()) != 0) {
			ADD_FAILURE() << "no tmpfs: " << strerror(errno);
			return left;
		}
		left.run = Lode({"-im"}, archive, threads, from_file, "small/w");
		left.tree = SnapshotTree(tmp() + "/small/w");
		struct statvfs sv;
		if (statvfs("small", &sv) == 0) left.free_inodes = sv.f_ffree;
		EXPECT_EQ(umount2("small", MNT_DETACH), 0) << strerror(errno);
		return left;
	};
	// The root and w take two inodes; the last limit lets all but the last
	// entry in.
	for (unsigned limit = 3; limit <= (unsigned)inodes + 1; limit++) {
		for (bool from_file : {false, true}) {
			SCOPED_TRACE("nr_inodes=" + std::to_string(limit) + (from_file ? ", from a file" : ", from a pipe"));
			Left one = extract(limit, 1, from_file);
			ASSERT_EQ(one.run.exit_code(), 1) << one.run.err;
			ASSERT_NE(one.run.err.find("No space left on device"), std::string::npos) << one.run.err;
			for (int round = 0; round < 2; round++) {
				SCOPED_TRACE("8 workers, round " + std::to_string(round));
				Left many = extract(limit, 8, from_file);
				EXPECT_EQ(many.run.exit_code(), one.run.exit_code());
				EXPECT_EQ(many.run.err, one.run.err);
				EXPECT_TRUE(SameTree(one.tree, many.tree));
				EXPECT_EQ(many.free_inodes, one.free_inodes);
			}
		}
	}
}

// An interrupt while workers make files ends lode with 128 + the signal's
// number and leaves no file under its final name that is not whole.
TEST_F(ParallelTest, AnInterruptLeavesNoPartialFile)
{
	std::string data(200000, 'p');
	std::string archive = kM;
	for (int i = 0; i < 400; i++) archive += File("d" + std::to_string(i % 7) + "/f" + std::to_string(i), data);
	archive += kEnd;
	WriteFile("archive", archive);
	mkdir("w", 0755);
	pid_t pid = fork();
	if (pid == 0) {
		int fd = open("archive", O_RDONLY);
		dup2(fd, 0);
		if (chdir("w") != 0) _exit(126);
		setenv("LODE_THREADS", "4", 1);
		execl(LODE_BIN, LODE_BIN, "-iqm", (char *)nullptr);
		_exit(127);
	}
	// Interrupted as soon as its first files are there.
	for (int i = 0; i < 10000; i++) {
		struct stat sb;
		if (stat("w/d0/f0", &sb) == 0) break;
		usleep(200);
	}
	kill(pid, SIGTERM);
	int status;
	waitpid(pid, &status, 0);
	ASSERT_TRUE(WIFEXITED(status)) << "killed by the signal instead of exiting";
	if (WEXITSTATUS(status) == 0) GTEST_SKIP() << "lode finished before the signal came";
	EXPECT_EQ(WEXITSTATUS(status), 128 + SIGTERM);
	for (int i = 0; i < 400; i++) {
		std::string f = "w/d" + std::to_string(i % 7) + "/f" + std::to_string(i);
		struct stat sb;
		if (lstat(f.c_str(), &sb) != 0) continue;
		SCOPED_TRACE(f);
		EXPECT_TRUE(FileHasContents(f, data)) << "a partial file was left";
		EXPECT_TRUE(HasMode(f, 0644));
	}
}

}  // namespace
