// The stand-in qn, run as a copy at the top of a small product tree in the
// test's directory. Every run points QN_LINKDIR into that directory.
#include "test_util.h"

#include <dirent.h>
#include <spawn.h>
#include <sys/wait.h>
#include <signal.h>
#include <sys/inotify.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#ifndef QN_BIN
#error "QN_BIN must name the built qn"
#endif
#ifndef QN_RACER
#error "QN_RACER must name the built qn_racer"
#endif

namespace {

using qntest::DoesNotExist;
using qntest::FileHasContents;
using qntest::HasMode;
using qntest::IsSymlinkTo;
using qntest::ReadFile;
using qntest::RunResult;
using qntest::SameTree;
using qntest::SnapshotTree;
using qntest::TreeSnapshot;
using qntest::WriteFile;

std::string RealPath(const std::string &p)
{
	char buf[PATH_MAX];
	return realpath(p.c_str(), buf) ? buf : p;
}

std::vector<std::string> Entries(const std::string &dir)
{
	std::vector<std::string> v;
	if (DIR *d = opendir(dir.c_str())) {
		while (struct dirent *e = readdir(d))
			if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) v.push_back(e->d_name);
		closedir(d);
	}
	std::sort(v.begin(), v.end());
	return v;
}

const char kRecord[] = ".qn-installation";

// A tree as it is on disk, without the installation record at its top: the
// tests check the record by itself.
TreeSnapshot Product(const std::string &top)
{
	TreeSnapshot t = SnapshotTree(top);
	t.erase(kRecord);
	return t;
}

// Why a race with a second user cannot be run here, or "" when it can: it
// needs root, to run qn as root beside the user nobody, and setpriv.
std::string NoSecondUser()
{
	if (geteuid() != 0) return "needs root to run qn beside the user nobody";
	const char *path = getenv("PATH");
	std::string dirs = path ? path : "/usr/bin:/bin";
	for (size_t start = 0;;) {
		size_t colon = dirs.find(':', start);
		std::string dir = dirs.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
		if (!dir.empty() && access((dir + "/setpriv").c_str(), X_OK) == 0) return "";
		if (colon == std::string::npos) return "setpriv is missing";
		start = colon + 1;
	}
}

// The second user's side of a race: qn_racer run as nobody through setpriv,
// its control directory ctl made and given to nobody. Start returns once
// the racer says it is ready (or has ended); Finish asks it to stop and
// gives its exit status.
class Racer {
public:
	bool Start(const std::string &ctl, const std::vector<std::string> &args)
	{
		ctl_ = ctl;
		if (mkdir(ctl.c_str(), 0755) != 0 || chown(ctl.c_str(), 65534, 65534) != 0) return false;
		std::vector<std::string> words = {"setpriv", "--reuid", "nobody", "--regid", "nogroup", "--clear-groups",
		                                  QN_RACER};
		words.insert(words.end(), args.begin(), args.end());
		std::vector<char *> argv;
		for (std::string &w : words) argv.push_back(w.data());
		argv.push_back(nullptr);
		if (posix_spawnp(&pid_, "setpriv", nullptr, nullptr, argv.data(), environ) != 0) return false;
		for (int i = 0; i < 20000 && access((ctl + "/ready").c_str(), F_OK) != 0; i++) {
			if (waitpid(pid_, &status_, WNOHANG) == pid_) {
				pid_ = -1;
				return false;
			}
			usleep(500);
		}
		return true;
	}
	int Finish()
	{
		qntest::WriteFile(ctl_ + "/stop", "");
		if (pid_ > 0 && waitpid(pid_, &status_, 0) != pid_) return -1;
		pid_ = -1;
		return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
	}
	~Racer()
	{
		if (pid_ > 0) Finish();
	}

private:
	std::string ctl_;
	pid_t pid_ = -1;
	int status_ = 0;
};

// How many of the files NAME0, NAME1, ... (n of them) in dir no longer hold
// the text they were made with.
int Lost(const std::string &dir, const std::string &name, int n, const std::string &text)
{
	int lost = 0;
	for (int i = 0; i < n; i++) {
		struct stat sb;
		std::string f = dir + "/" + name + std::to_string(i);
		if (lstat(f.c_str(), &sb) != 0 || !S_ISREG(sb.st_mode) || ReadFile(f) != text) lost++;
	}
	return lost;
}

class QnTest : public qntest::TempDirTest {
protected:
	void SetUp() override
	{
		TempDirTest::SetUp();
		root_ = RealPath(tmp());
		src_ = root_ + "/src/quillon";
		WriteFile(src_ + "/qn", ReadFile(QN_BIN), 0755);
		WriteFile(src_ + "/config", "log_level = info\n", 0644);
		WriteFile(src_ + "/README", "Quillon\n", 0444);
		WriteFile(src_ + "/bin/qn-hello", "#!/bin/sh\necho hello\n", 0755);
		WriteFile(src_ + "/lib/data-1.0.txt", "data\n", 0640);
		ASSERT_EQ(symlink("data-1.0.txt", (src_ + "/lib/data.txt").c_str()), 0);
		ASSERT_EQ(symlink("/nonexistent/target", (src_ + "/lib/dangling").c_str()), 0);
		WriteFile(src_ + "/gnu/README", "gnu\n", 0644);
		WriteFile(src_ + "/doc/ro/notes", "private\n", 0600);
		ASSERT_EQ(chmod((src_ + "/doc/ro").c_str(), 0500), 0);
		ASSERT_EQ(mkdir((src_ + "/share").c_str(), 0700), 0);
		ASSERT_EQ(mkdir((root_ + "/links").c_str(), 0755), 0);
	}

	// Runs the copy of qn; QN_LINKDIR is the test's own unless env names one.
	RunResult Qn(std::vector<std::string> args, const std::string &input = "",
	             std::vector<std::string> env = {}, const std::function<void()> &prep = nullptr)
	{
		args.insert(args.begin(), src_ + "/qn");
		// Ours first, so that the test's own entries win.
		env.insert(env.begin(), {"QN_LINKDIR=" + root_ + "/links", "-QN_NOLINKS", "-_QN_DISPOSABLE_TREE"});
		return qntest::Run(args, input, env, root_, prep);
	}

	std::string root_, src_;
};

// bin and pwd are the installer's look-up of an installation on the PATH: a
// qn in a directory without the record (a build directory, a product tree)
// answers with nothing and status 1.
TEST_F(QnTest, BinAndPwdNameOnlyADirectoryWithARecord)
{
	RunResult r = Qn({"bin"});
	EXPECT_EQ(r.exit_code(), 1);
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, "qn: " + src_ + " holds no installation of Quillon (no record .qn-installation)\n");

	std::string dest = root_ + "/dest";
	ASSERT_EQ(Qn({"install", dest}).exit_code(), 0);
	r = qntest::Run({dest + "/qn", "bin"}, "", {}, root_);
	EXPECT_EQ(r.exit_code(), 0) << r.err;
	EXPECT_EQ(r.out, dest + "\n");
	// Started through a link, it still names the tree it lives in.
	ASSERT_EQ(symlink((dest + "/qn").c_str(), (root_ + "/qn-link").c_str()), 0);
	r = qntest::Run({root_ + "/qn-link", "bin"}, "", {}, root_);
	EXPECT_EQ(r.out, dest + "\n");

	struct {
		const char *arg;
		std::string printed;  // empty: no installation
	} const rows[] = {
	    {"dest", dest},
	    {"./dest/../dest/", dest},
	    {"src//quillon", ""},
	    {"not/there", ""},
	};
	for (auto &row : rows) {
		SCOPED_TRACE(row.arg);
		r = Qn({"pwd", row.arg}, "", {"PWD=" + root_});
		EXPECT_EQ(r.exit_code(), row.printed.empty() ? 1 : 0) << r.err;
		EXPECT_EQ(r.out, row.printed.empty() ? "" : row.printed + "\n");
		EXPECT_EQ(r.err.empty(), !row.printed.empty()) << r.err;
	}
}

TEST_F(QnTest, InstallCopiesTheTreeWithModesAndLinks)
{
	std::string dest = root_ + "/inst/a/dest";  // parents missing
	RunResult r = Qn({"install", dest});
	ASSERT_EQ(r.exit_code(), 0) << r.err;
	EXPECT_EQ(r.err, "");
	EXPECT_TRUE(SameTree(Product(src_), Product(dest)));
	EXPECT_TRUE(HasMode(dest + "/" + kRecord, 0644));
	EXPECT_TRUE(IsSymlinkTo(dest + "/lib/data.txt", "data-1.0.txt"));
	EXPECT_TRUE(FileHasContents(dest + "/config", "log_level = info\n"));
	// Nothing left beside it, and no link made without -S.
	EXPECT_EQ(Entries(root_ + "/inst/a"), std::vector<std::string>{"dest"});
	EXPECT_TRUE(Entries(root_ + "/links").empty());
	// The installed copy answers for its own tree.
	EXPECT_EQ(qntest::Run({dest + "/qn", "bin"}, "", {"QN_LINKDIR=" + root_ + "/links"}).out, dest + "\n");
}

// Every file and directory keeps its modification time, the top included,
// though the record is written into it after the copy.
TEST_F(QnTest, InstallKeepsTheTimes)
{
	long long n = 0;
	for (auto &[rel, what] : SnapshotTree(src_)) {
		if (what[0] == 'l') continue;
		qntest::SetTime(rel == "." ? src_ : src_ + "/" + rel, 1234567890 + n * 86401, (long)(n * 123456789 % 1000000000));
		n++;
	}
	qntest::TimesSnapshot want = qntest::SnapshotTimes(src_);
	std::string dest = root_ + "/dest";
	RunResult r = Qn({"install", dest});
	ASSERT_EQ(r.exit_code(), 0) << r.err;
	qntest::TimesSnapshot got = qntest::SnapshotTimes(dest);
	got.erase(kRecord);
	EXPECT_EQ(got, want);
	EXPECT_EQ(qntest::SnapshotTimes(src_), want) << "the source is left as it was";
}

// The record lists every installed entry in byte order of the names, each
// file with its mode, size and SHA-256, and the links made outside.
TEST_F(QnTest, TheRecordListsWhatWasInstalled)
{
	WriteFile(src_ + "/doc/a b\\c\nd", "", 0644);  // a blank, a backslash and a line end
	std::string dest = root_ + "/dest";
	ASSERT_EQ(Qn({"install", "-S", dest}).exit_code(), 0);
	std::string rec = ReadFile(dest + "/" + kRecord);
	EXPECT_EQ(rec.rfind("qn-installation 1\nproduct Quillon\nversion 1.0 (stand-in)\n", 0), 0u) << rec;
	const std::string lines[] = {
	    "dir 0755 bin",
	    "file 0644 0 e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855 doc/a\\040b\\134c\\012d",
	    "dir 0500 doc/ro",
	    "file 0600 8 25bc6f78b121a07272cc30e64fcac1bafac8b7fe6c72fdf8526caf15a4c6b7b9 doc/ro/notes",
	    "link lib/dangling /nonexistent/target",
	    "file 0640 5 6667b2d1aab6a00caa5aee5af8ad9f1465e567abf1c209d15727d57b3e8f6e5f lib/data-1.0.txt",
	    "link lib/data.txt data-1.0.txt",
	    "file 0755 " + std::to_string(ReadFile(QN_BIN).size()) + " ",
	    "dir 0700 share",
	};
	size_t at = 0;
	for (auto &line : lines) {
		SCOPED_TRACE(line);
		size_t found = rec.find("\n" + line, at);
		EXPECT_NE(found, std::string::npos) << "in this place of:\n" << rec;
		if (found != std::string::npos) at = found + 1;
	}
	EXPECT_NE(rec.find(" qn\n"), std::string::npos);
	EXPECT_EQ(rec.find(kRecord), std::string::npos) << "the record never lists itself";
	EXPECT_EQ(std::count(rec.begin(), rec.end(), '\n'), 3 + 16 + 2) << rec;
	std::string tail = "\nmadelink " + root_ + "/links/qn\nend\n";
	EXPECT_EQ(rec.substr(rec.size() - std::min(rec.size(), tail.size())), tail);

	// Installed from an installation, its record is made anew, not copied.
	RunResult r = qntest::Run({dest + "/qn", "install", root_ + "/again"}, "", {"-QN_LINKDIR"}, root_);
	ASSERT_EQ(r.exit_code(), 0) << r.err;
	EXPECT_EQ(ReadFile(root_ + "/again/" + kRecord), rec.substr(0, rec.size() - tail.size()) + "\nend\n");
}

TEST_F(QnTest, UpgradeNeedsUAndKeepsWhatTheAdminAdded)
{
	std::string dest = root_ + "/dest";
	ASSERT_EQ(Qn({"install", dest}).exit_code(), 0);
	// The admin's: a file at the top, one in a directory of the product, a
	// directory of their own, one in a directory the new version drops.
	WriteFile(dest + "/old-only", "old");
	WriteFile(dest + "/lib/site.conf", "site\n", 0600);
	WriteFile(dest + "/plugins/a/p.so", "p", 0755);
	WriteFile(dest + "/gnu/mine", "mine\n");
	// A file of the product changed in place is the product's: replaced,
	// the admin's version kept beside it.
	WriteFile(dest + "/lib/data-1.0.txt", "edited\n");
	ASSERT_EQ(unlink((src_ + "/README").c_str()), 0);  // read-only: made anew
	WriteFile(src_ + "/README", "Quillon, newer\n", 0444);
	ASSERT_EQ(unlink((src_ + "/gnu/README").c_str()), 0);
	ASSERT_EQ(rmdir((src_ + "/gnu").c_str()), 0);

	RunResult r = Qn({"install", dest});
	EXPECT_EQ(r.exit_code(), 1);
	EXPECT_NE(r.err.find("already holds an installation"), std::string::npos) << r.err;
	EXPECT_TRUE(FileHasContents(dest + "/old-only", "old"));

	// The installer's own command line: a blank for the absent -S. Twice:
	// what was kept is still not the product's, and gnu/, which the new
	// version does not have, is now the admin's directory.
	for (const char *gnu : {"gnu/mine", "gnu"}) {
		SCOPED_TRACE(gnu);
		r = Qn({"install", "-u", dest});
		EXPECT_EQ(r.exit_code(), 0) << r.err;
		const bool first = std::string(gnu) == "gnu/mine";
		const std::string saved = dest + "/lib/data-1.0.txt.qn-saved";
		EXPECT_EQ(r.out, "Kept " + dest + "/" + gnu + ": not part of the installation\n" +
		                     (first ? "" : "Kept " + saved + ": not part of the installation\n") + "Kept " + dest +
		                     "/lib/site.conf: not part of the installation\n" + "Kept " + dest +
		                     "/old-only: not part of the installation\n" + "Kept " + dest +
		                     "/plugins: not part of the installation\n" +
		                     (first ? "qn: kept " + dest + "/lib/data-1.0.txt as " + saved +
		                                  ": changed since it was installed (contents)\n"
		                            : ""));
		EXPECT_TRUE(FileHasContents(saved, "edited\n"));
		EXPECT_EQ(r.err, "");
		EXPECT_TRUE(FileHasContents(dest + "/README", "Quillon, newer\n"));
		EXPECT_TRUE(FileHasContents(dest + "/lib/data-1.0.txt", "data\n"));
		EXPECT_TRUE(FileHasContents(dest + "/old-only", "old"));
		EXPECT_TRUE(FileHasContents(dest + "/lib/site.conf", "site\n"));
		EXPECT_TRUE(HasMode(dest + "/lib/site.conf", 0600));
		EXPECT_TRUE(FileHasContents(dest + "/plugins/a/p.so", "p"));
		EXPECT_TRUE(FileHasContents(dest + "/gnu/mine", "mine\n"));
		EXPECT_TRUE(DoesNotExist(dest + "/gnu/README"));
		EXPECT_EQ(Entries(root_), (std::vector<std::string>{"dest", "links", "src"}));
		EXPECT_EQ(Qn({"verify", dest}).exit_code(), 0);
	}
}

// What the admin changed of the installation's own files (contents, mode,
// link target) is replaced by the new version, and kept beside it as
// NAME.qn-saved, named once; verify names the copies and passes. An
// unchanged file gets no copy.
TEST_F(QnTest, UpgradeKeepsTheAdminsChangedFilesAsSavedCopies)
{
	const std::string dest = root_ + "/dest";
	ASSERT_EQ(symlink("README", (src_ + "/lib/readme-link").c_str()), 0);
	WriteFile(src_ + "/lib/tool", "tool\n", 0755);
	WriteFile(src_ + "/lib/suid", "suid\n", 0755);
	const struct {
		const char *what, *name;
		void (*change)(const std::string &path);  // null: left as installed
		const char *detail;                      // as the line names it
	} rows[] = {
	    {"changed contents", "lib/data-1.0.txt", [](const std::string &p) { WriteFile(p, "edited\n", 0644); },
	     "contents"},
	    {"changed link target", "lib/readme-link",
	     [](const std::string &p) {
		     ASSERT_EQ(unlink(p.c_str()), 0);
		     ASSERT_EQ(symlink("../elsewhere", p.c_str()), 0);
	     },
	     "links elsewhere"},
	    // Whoever changed it may have made it set-user-ID; root's copy must
	    // not be.
	    {"changed contents, set-user-ID", "lib/suid",
	     [](const std::string &p) {
		     WriteFile(p, "edited\n", 0755);
		     ASSERT_EQ(chmod(p.c_str(), 04755), 0);
	     },
	     "contents"},
	    {"changed mode", "lib/tool", [](const std::string &p) { ASSERT_EQ(chmod(p.c_str(), 0700), 0); },
	     "mode 0700, installed 0755"},
	    {"unchanged", "README", nullptr, nullptr},
	};
	ASSERT_EQ(Qn({"install", dest}).exit_code(), 0);
	std::string lines;
	for (auto &row : rows) {
		if (!row.change) continue;
		row.change(dest + "/" + row.name);
		lines += "qn: kept " + dest + "/" + row.name + " as " + dest + "/" + row.name +
		         ".qn-saved: changed since it was installed (" + row.detail + ")\n";
	}
	RunResult r = Qn({"install", "-u", dest});
	ASSERT_EQ(r.exit_code(), 0) << r.err;
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.out, lines) << "one line each, in the record's order";
	for (auto &row : rows) {
		SCOPED_TRACE(row.what);
		const std::string path = dest + "/" + row.name, saved = path + ".qn-saved";
		if (!row.change) {
			EXPECT_TRUE(DoesNotExist(saved));
			continue;
		}
		const std::string listed = "qn: " + saved + " is the admin's copy an upgrade kept\n";
		RunResult v = Qn({"verify", dest});
		EXPECT_EQ(v.exit_code(), 0) << v.err;
		EXPECT_NE(v.out.find(listed), std::string::npos) << v.out;
	}
	// Each copy as the admin left it; the new version's in place.
	EXPECT_TRUE(FileHasContents(dest + "/lib/data-1.0.txt.qn-saved", "edited\n"));
	EXPECT_TRUE(FileHasContents(dest + "/lib/data-1.0.txt", "data\n"));
	EXPECT_TRUE(HasMode(dest + "/lib/tool.qn-saved", 0700));
	EXPECT_TRUE(HasMode(dest + "/lib/suid.qn-saved", 0755)) << "without its set-user-ID bit";
	EXPECT_TRUE(FileHasContents(dest + "/lib/suid.qn-saved", "edited\n"));
	EXPECT_TRUE(FileHasContents(dest + "/lib/tool.qn-saved", "tool\n"));
	EXPECT_TRUE(HasMode(dest + "/lib/tool", 0755));
	EXPECT_TRUE(IsSymlinkTo(dest + "/lib/readme-link.qn-saved", "../elsewhere"));
	EXPECT_TRUE(IsSymlinkTo(dest + "/lib/readme-link", "README"));
	EXPECT_EQ(ReadFile(dest + "/" + kRecord).find(".qn-saved"), std::string::npos) << "no part of the installation";
}

// A tree without its own configuration keeps the one of the installation it
// replaces, and never reads one through a link.
TEST_F(QnTest, UpgradeOfATreeWithoutConfigKeepsTheInstalledOne)
{
	std::string dest = root_ + "/dest";
	ASSERT_EQ(Qn({"install", dest}).exit_code(), 0);
	ASSERT_EQ(unlink((dest + "/config").c_str()), 0);
	WriteFile(dest + "/config", "log_level = debug\n", 0600);
	ASSERT_EQ(unlink((src_ + "/config").c_str()), 0);
	RunResult r = Qn({"install", "-u", dest});
	EXPECT_EQ(r.exit_code(), 0) << r.err;
	EXPECT_EQ(r.out, "");
	EXPECT_TRUE(FileHasContents(dest + "/config", "log_level = debug\n"));
	EXPECT_TRUE(HasMode(dest + "/config", 0600));
	EXPECT_EQ(Qn({"verify", dest}).exit_code(), 0) << "the carried config is part of the installation";

	// A link put in its place is the admin's: kept as a link, not read.
	WriteFile(root_ + "/secret", "not for the installation\n", 0600);
	ASSERT_EQ(unlink((dest + "/config").c_str()), 0);
	ASSERT_EQ(symlink((root_ + "/secret").c_str(), (dest + "/config").c_str()), 0);
	r = Qn({"install", "-u", dest});
	EXPECT_EQ(r.exit_code(), 0) << r.err;
	EXPECT_EQ(r.out, "Kept " + dest + "/config: not part of the installation\n");
	EXPECT_TRUE(IsSymlinkTo(dest + "/config", root_ + "/secret"));
}

// A product without a config of its own: the admin's config is no part of
// the installation, and the installer copies it into the tree it extracted
// before it runs the upgrade. That copy passes; the admin's file is kept as
// theirs, never read through a link or from a pipe. A config of the new
// version's own, with other bytes, is a clash like any other name.
TEST_F(QnTest, UpgradeKeepsTheAdminsConfigThatTheInstallerCarried)
{
	const std::string dest = root_ + "/dest", kept = "Kept " + dest + "/config: not part of the installation\n";
	const struct {
		const char *what;
		void (*make)(const std::string &config);  // the admin's, in dest
		const char *carried;                        // what the new tree holds as config (null: none)
		int status;
		bool kept;
	} rows[] = {
	    {"carried by the installer", [](const std::string &c) { WriteFile(c, "x\n", 0640); }, "x\n", 0, true},
	    {"a pipe, not carried", [](const std::string &c) { ASSERT_EQ(mkfifo(c.c_str(), 0644), 0); }, nullptr, 0, true},
	    {"a link, not carried", [](const std::string &c) { ASSERT_EQ(symlink("../secret", c.c_str()), 0); }, nullptr,
	     0, true},
	    {"the new version's own", [](const std::string &c) { WriteFile(c, "x\n"); }, "the product's\n", 1, false},
	};
	for (auto &row : rows) {
		SCOPED_TRACE(row.what);
		qntest::RemoveTree(dest);
		unlink((src_ + "/config").c_str());
		ASSERT_EQ(Qn({"install", dest}).exit_code(), 0);
		row.make(dest + "/config");
		struct stat before;
		ASSERT_EQ(lstat((dest + "/config").c_str(), &before), 0);
		if (row.carried) WriteFile(src_ + "/config", row.carried, 0640);
		RunResult r = Qn({"install", "-u", dest});
		EXPECT_EQ(r.exit_code(), row.status) << r.err;
		struct stat after;
		ASSERT_EQ(lstat((dest + "/config").c_str(), &after), 0);
		EXPECT_EQ(after.st_ino, before.st_ino) << "the admin's own file, not a copy";
		if (row.kept) {
			EXPECT_EQ(r.out, kept);
			EXPECT_EQ(r.err, "");
			EXPECT_EQ(Qn({"verify", dest}).exit_code(), 0);
			EXPECT_EQ(ReadFile(dest + "/" + kRecord).find(" config\n"), std::string::npos) << "listed as the product's";
		} else {
			EXPECT_NE(r.err.find(dest + "/config is not part of the installation"), std::string::npos) << r.err;
		}
	}
}

// A name the admin added that the new version also installs stops the
// upgrade before anything changed; two directories of one name merge.
TEST_F(QnTest, UpgradeStopsWhereTheAdminsFileAndTheNewVersionShareAName)
{
	std::string dest = root_ + "/dest";
	ASSERT_EQ(Qn({"install", dest}).exit_code(), 0);
	WriteFile(dest + "/NEWS", "mine\n");
	WriteFile(dest + "/extras/mine", "mine\n");
	WriteFile(src_ + "/NEWS", "news\n");
	WriteFile(src_ + "/extras/theirs", "theirs\n");
	TreeSnapshot before = Product(dest);
	RunResult r = Qn({"install", "-u", dest});
	EXPECT_EQ(r.exit_code(), 1);
	EXPECT_NE(r.err.find("qn: " + dest + "/NEWS is not part of the installation, and the new version has a file "
	                     "of that name; move it away and upgrade again\n"),
	          std::string::npos)
	    << r.err;
	EXPECT_NE(r.err.find("qn: nothing installed in " + dest), std::string::npos) << r.err;
	EXPECT_TRUE(SameTree(before, Product(dest)));
	EXPECT_EQ(Entries(root_), (std::vector<std::string>{"dest", "links", "src"}));

	ASSERT_EQ(rename((dest + "/NEWS").c_str(), (root_ + "/NEWS.mine").c_str()), 0);
	r = Qn({"install", "-u", dest});
	EXPECT_EQ(r.exit_code(), 0) << r.err;
	EXPECT_EQ(r.out, "Kept " + dest + "/extras/mine: not part of the installation\n");
	EXPECT_TRUE(FileHasContents(dest + "/NEWS", "news\n"));
	EXPECT_TRUE(FileHasContents(dest + "/extras/theirs", "theirs\n"));
	EXPECT_TRUE(FileHasContents(dest + "/extras/mine", "mine\n"));
}

// A record that is damaged, or that names a path outside the installation,
// makes no installation: nothing upgrades, removes or checks through it.
TEST_F(QnTest, ADamagedRecordMakesNoInstallation)
{
	std::string dest = root_ + "/dest", record = dest + "/" + kRecord;
	ASSERT_EQ(Qn({"install", dest}).exit_code(), 0);
	const std::string good = ReadFile(record);
	const std::string body = good.substr(0, good.size() - 4);  // without "end\n"
	const std::string outside = "2b8425c4d20e743705f4787b4dda39344b4242bc8636228a00b7d65378aa7694 ";
	WriteFile(root_ + "/outside", "keep me\n");
	const struct {
		const char *what;
		std::string text;
	} rows[] = {
	    {"cut before its end", body},
	    {"cut inside a line", good.substr(0, good.size() / 2)},
	    {"a path that climbs out", body + "file 0644 8 " + outside + "../outside\nend\n"},
	    {"an absolute path", body + "file 0644 8 " + outside + root_ + "/outside\nend\n"},
	    {"a . component", body + "dir 0755 lib/./x\nend\n"},
	    {"a bad checksum", body + "file 0644 8 xyz lib/x\nend\n"},
	    {"a bad escape", body + "link lib/x\\9 y\nend\n"},
	    {"a relative made link", body + "madelink qn\nend\n"},
	    {"something after its end", good + "dir 0755 x\n"},
	    // A byte that a field carries escaped, met raw: refused, not cut.
	    {"a raw NUL in a name", body + "dir 0755 lib/x" + std::string(1, '\0') + "y\nend\n"},
	    {"a raw tab in a link target", body + "link lib/x a\tb\nend\n"},
	    {"a raw DEL in a name", body + "dir 0755 lib/\x7f\nend\n"},
	    {"a control byte in the version", "qn-installation 1\nproduct Quillon\nversion 1\x1b[2J\nend\n"},
	    {"not a record", "hello\n"},
	    {"empty", ""},
	};
	TreeSnapshot before = Product(dest);
	for (auto &row : rows) {
		SCOPED_TRACE(row.what);
		ASSERT_EQ(unlink(record.c_str()), 0);
		WriteFile(record, row.text, 0644);
		RunResult r = Qn({"install", "-u", dest});
		EXPECT_EQ(r.exit_code(), 1);
		EXPECT_NE(r.err.find("the installation record is damaged"), std::string::npos) << r.err;
		for (const char *cmd : {"uninstall", "verify", "pwd"}) {
			SCOPED_TRACE(cmd);
			r = Qn({cmd, dest});
			EXPECT_EQ(r.exit_code(), 1);
			EXPECT_EQ(r.out, "");
			EXPECT_NE(r.err.find("qn: " + dest + " holds no installation of Quillon: its record is damaged ("),
			          std::string::npos)
			    << r.err;
		}
		EXPECT_TRUE(SameTree(before, Product(dest)));
		EXPECT_TRUE(FileHasContents(root_ + "/outside", "keep me\n"));
	}
	// Nor is a link to a good record one.
	WriteFile(root_ + "/good-record", good);
	ASSERT_EQ(unlink(record.c_str()), 0);
	ASSERT_EQ(symlink((root_ + "/good-record").c_str(), record.c_str()), 0);
	EXPECT_EQ(Qn({"uninstall", dest}).exit_code(), 1);
	EXPECT_TRUE(SameTree(before, Product(dest)));
}

// A record far larger than any installation's (a sparse file of gigabytes,
// millions of empty lines) is refused before it takes the memory its size
// asks for: with the address space limited to what a real record needs, the
// queries end with a message and status 1, never an abort.
TEST_F(QnTest, ARecordLargerThanAnyIsRefusedWithinBoundedMemory)
{
	std::string dest = root_ + "/dest", record = dest + "/" + kRecord;
	ASSERT_EQ(Qn({"install", dest}).exit_code(), 0);
	const std::string header = "qn-installation 1\nproduct Quillon\nversion 1.0 (stand-in)\n";
	const struct {
		const char *what;
		off_t sparse;      // a file of this size with the header and no data
		size_t newlines;   // or the header and this many empty lines
		std::string why;
	} rows[] = {
	    {"8 GiB sparse", off_t{8} << 30, 0,
	     "the record is 8589934592 bytes, more than the 1073741824 that a record can take"},
	    {"20 million empty lines", 0, 20000000, "line 4 is damaged"},
	};
	// ASan and TSan keep a shadow of the whole address space: no limit there.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
	auto limit = [] {
		struct rlimit lim = {size_t{256} << 20, size_t{256} << 20};
		setrlimit(RLIMIT_AS, &lim);
	};
#else
	auto limit = [] {};
#endif
	for (auto &row : rows) {
		SCOPED_TRACE(row.what);
		ASSERT_EQ(unlink(record.c_str()), 0);
		WriteFile(record, header + std::string(row.newlines, '\n'));
		if (row.sparse) {
			ASSERT_EQ(truncate(record.c_str(), row.sparse), 0);
		}
		for (const char *cmd : {"verify", "uninstall", "pwd"}) {
			SCOPED_TRACE(cmd);
			RunResult r = qntest::Run({src_ + "/qn", cmd, dest}, "", {"QN_LINKDIR=" + root_ + "/links"}, root_, limit);
			EXPECT_EQ(r.exit_code(), 1) << r.status;
			EXPECT_EQ(r.err, "qn: " + dest + " holds no installation of Quillon: its record is damaged (" + row.why +
			                     ")\n");
		}
	}
	EXPECT_EQ(Entries(dest).size(), 9u) << "nothing removed";
}

TEST_F(QnTest, UninstallRemovesWhatItInstalledAndNamesWhatItKeeps)
{
	// A clean installation goes wholly, with the link it made, which an
	// upgrade without -S carries in its record.
	std::string dest = root_ + "/opt/dest";
	ASSERT_EQ(Qn({"install", "-S", dest}).exit_code(), 0);
	ASSERT_EQ(Qn({"install", "-u", dest}).exit_code(), 0);
	ASSERT_TRUE(IsSymlinkTo(root_ + "/links/qn", dest + "/qn"));
	RunResult r = Qn({"uninstall", dest});
	EXPECT_EQ(r.exit_code(), 0) << r.err;
	EXPECT_EQ(r.out, "Removed the link " + root_ + "/links/qn: it led to " + dest + "/qn\n" +
	                     "Quillon is removed from " + dest + "\n");
	EXPECT_EQ(r.err, "");
	EXPECT_TRUE(DoesNotExist(dest));
	EXPECT_TRUE(DoesNotExist(root_ + "/links/qn"));
	EXPECT_EQ(Qn({"uninstall", dest}).exit_code(), 1) << "nothing left to remove";

	// The admin's file and a changed file of the product stay, named; so
	// does a link in the link directory that points elsewhere now.
	ASSERT_EQ(Qn({"install", "-S", dest}).exit_code(), 0);
	WriteFile(dest + "/lib/site.conf", "site\n");
	WriteFile(dest + "/config", "log_level = debug\n");
	ASSERT_EQ(unlink((root_ + "/links/qn").c_str()), 0);
	ASSERT_EQ(symlink("/elsewhere/qn", (root_ + "/links/qn").c_str()), 0);
	r = Qn({"uninstall", dest});
	EXPECT_EQ(r.exit_code(), 0) << r.err;
	EXPECT_EQ(r.out, "Kept " + dest + "/config: changed since it was installed\n" + "Kept " + dest +
	                     "/lib/site.conf: not part of the installation\n" + "Kept " + root_ +
	                     "/links/qn: no longer a link to this installation\n" + "Quillon is removed from " + dest +
	                     "\n");
	EXPECT_EQ(Entries(dest), (std::vector<std::string>{"config", "lib"}));
	EXPECT_EQ(Entries(dest + "/lib"), std::vector<std::string>{"site.conf"});
	EXPECT_TRUE(IsSymlinkTo(root_ + "/links/qn", "/elsewhere/qn"));
}

// A link directory that is reached through a symbolic link by the time of
// the uninstall (the directory itself or one above it replaced by a link):
// the link there is kept and named, with openat2 and with the walk.
TEST_F(QnTest, UninstallKeepsALinkWhoseDirectoryIsReachedThroughALink)
{
	for (const char *swapped : {"up/links", "up"}) {
		for (bool walk : {false, true}) {
			SCOPED_TRACE(std::string(swapped) + (walk ? ", openat2 refused" : ", openat2"));
			const std::string dest = root_ + "/dest", links = root_ + "/up/links";
			ASSERT_EQ(mkdir((root_ + "/up").c_str(), 0755), 0);
			ASSERT_EQ(mkdir(links.c_str(), 0755), 0);
			ASSERT_EQ(Qn({"install", "-S", dest}, "", {"QN_LINKDIR=" + links}).exit_code(), 0);
			ASSERT_TRUE(IsSymlinkTo(links + "/qn", dest + "/qn"));
			const std::string from = root_ + "/" + swapped, to = root_ + "/moved";
			ASSERT_EQ(rename(from.c_str(), to.c_str()), 0);
			ASSERT_EQ(symlink(to.c_str(), from.c_str()), 0);
			RunResult r = Qn({"uninstall", dest}, "", {}, walk ? qntest::NoOpenat2 : nullptr);
			EXPECT_EQ(r.exit_code(), 0) << r.err;
			EXPECT_EQ(r.out, "Kept " + links + "/qn: its directory is reached through a symbolic link\n" +
			                     "Quillon is removed from " + dest + "\n");
			EXPECT_TRUE(IsSymlinkTo(links + "/qn", dest + "/qn")) << "kept";
			qntest::RemoveTree(root_ + "/up");
			qntest::RemoveTree(to);
		}
	}
}

// A directory of the installation replaced by a link to another tree: the
// removal never passes through it, whatever the other tree holds.
TEST_F(QnTest, UninstallNeverFollowsALinkOutOfTheInstallation)
{
	std::string dest = root_ + "/dest", other = root_ + "/other";
	ASSERT_EQ(Qn({"install", dest}).exit_code(), 0);
	ASSERT_EQ(rename((dest + "/lib").c_str(), other.c_str()), 0);  // the same files, byte for byte
	ASSERT_EQ(symlink(other.c_str(), (dest + "/lib").c_str()), 0);
	TreeSnapshot theirs = Product(other);
	for (const char *cmd : {"verify", "uninstall"}) {
		SCOPED_TRACE(cmd);
		RunResult r = Qn({cmd, dest});
		EXPECT_NE(r.out.find(dest + "/lib"), std::string::npos) << r.out;
		EXPECT_TRUE(SameTree(theirs, Product(other)));
	}
	EXPECT_EQ(Entries(dest), std::vector<std::string>{"lib"});
}

// Root names a destination in a directory where another user may make
// links (1777): a link of his, at the last component or further up, is
// refused with its name and followed by no command, so that nothing of a
// root-only directory is installed into, replaced, checked or removed.
// Root's own link there still stands for the directory it leads to.
TEST_F(QnTest, NoCommandFollowsAnotherUsersLinkToTheDestination)
{
	std::string why = NoSecondUser();
	if (!why.empty()) GTEST_SKIP() << why;
	ASSERT_EQ(chmod(root_.c_str(), 0755), 0);  // nobody reaches s
	const std::string empty = root_ + "/r-empty", inst = root_ + "/r-inst", s = root_ + "/s";
	ASSERT_EQ(mkdir(empty.c_str(), 0700), 0);
	ASSERT_EQ(mkdir(inst.c_str(), 0700), 0);
	ASSERT_EQ(Qn({"install", inst + "/q"}).exit_code(), 0);
	ASSERT_EQ(mkdir(s.c_str(), 01777), 0);
	ASSERT_EQ(chmod(s.c_str(), 01777), 0);
	for (auto [target, name] : {std::pair{empty, "x"}, {empty, "y"}, {inst + "/q", "z"}}) {
		RunResult ln = qntest::Run({"/usr/bin/setpriv", "--reuid", "nobody", "--regid", "nogroup", "--clear-groups",
		                            "/bin/ln", "-s", target, s + "/" + name});
		ASSERT_EQ(ln.exit_code(), 0) << ln.err;
	}
	const TreeSnapshot installed = SnapshotTree(inst);
	const struct {
		std::vector<std::string> args;
		std::string link;
	} rows[] = {
	    {{"install", s + "/x"}, s + "/x"},
	    {{"install", "-S", s + "/y/new"}, s + "/y"},
	    {{"install", "-u", s + "/z"}, s + "/z"},
	    {{"verify", s + "/z"}, s + "/z"},
	    {{"uninstall", s + "/z"}, s + "/z"},
	    {{"uninstall", "s/z"}, s + "/z"},  // relative, from the working directory
	};
	for (auto &row : rows) {
		SCOPED_TRACE(row.args[0] + " " + row.args.back());
		RunResult r = Qn(row.args);
		EXPECT_EQ(r.exit_code(), 1);
		EXPECT_EQ(r.out, "");
		EXPECT_EQ(r.err.rfind("qn: " + row.args.back() + ": " + row.link + " is a symbolic link of another user's; ", 0),
		          0u)
		    << r.err;
		EXPECT_TRUE(HasMode(empty, 0700));
		EXPECT_TRUE(Entries(empty).empty());
		EXPECT_TRUE(SameTree(installed, SnapshotTree(inst)));
		EXPECT_TRUE(Entries(root_ + "/links").empty());
	}

	// Links of root's own: the last component, and one further up.
	ASSERT_EQ(symlink(empty.c_str(), (s + "/mine").c_str()), 0);
	ASSERT_EQ(symlink(inst.c_str(), (s + "/up").c_str()), 0);
	RunResult r = Qn({"install", s + "/mine"});
	EXPECT_EQ(r.exit_code(), 0) << r.err;
	EXPECT_TRUE(SameTree(Product(src_), Product(empty)));
	EXPECT_TRUE(IsSymlinkTo(s + "/mine", empty));
	r = Qn({"verify", s + "/up/q"});
	EXPECT_EQ(r.exit_code(), 0) << r.err;
	r = Qn({"uninstall", s + "/up/q"});
	EXPECT_EQ(r.exit_code(), 0) << r.err;
	EXPECT_EQ(r.out, "Quillon is removed from " + inst + "/q\n");
	EXPECT_TRUE(DoesNotExist(inst + "/q"));
	r = Qn({"uninstall", s + "/mine"});
	EXPECT_EQ(r.exit_code(), 0) << r.err;
	EXPECT_EQ(r.out, "Quillon is removed from " + empty + "\n");
}

// Root's uninstall beside a second user who may write in the installation
// and owns a directory on the way to links that the record names: he adds
// record lines for links of his own to the installation's qn, and swaps his
// directory, over and over, with a root-only one or with a link to one.
// Whatever the timing, nothing in the root-only directory is removed, with
// openat2 or with the walk of one component at a time where it is refused.
TEST_F(QnTest, UninstallRemovesItsLinksOnlyInTheDirectoryItLookedInto)
{
	std::string why = NoSecondUser();
	if (!why.empty()) GTEST_SKIP() << why;
	ASSERT_EQ(chmod(root_.c_str(), 0755), 0);
	constexpr int kLinks = 2000;
	const std::string dest = root_ + "/dest", shared = root_ + "/shared", theirs = shared + "/theirs";
	for (int round = 0; round < 4; round++) {
		const bool swap_the_directory_itself = round % 2, walk = round / 2;
		SCOPED_TRACE(swap_the_directory_itself ? "the root-only directory itself" : "a link to it");
		SCOPED_TRACE(walk ? "openat2 refused" : "openat2");
		ASSERT_EQ(Qn({"install", dest}).exit_code(), 0);
		ASSERT_EQ(chmod(dest.c_str(), 0777), 0);
		ASSERT_EQ(mkdir(shared.c_str(), 0755), 0);
		ASSERT_EQ(chown(shared.c_str(), 65534, 65534), 0);
		ASSERT_EQ(mkdir(theirs.c_str(), 0755), 0);
		ASSERT_EQ(chown(theirs.c_str(), 65534, 65534), 0);
		// Root's directory: inside the second user's, where he can rename
		// it, or elsewhere, reached through his link.
		const std::string rootonly = swap_the_directory_itself ? shared + "/rootonly" : root_ + "/rootonly";
		ASSERT_EQ(mkdir(rootonly.c_str(), 0700), 0);
		std::string lines;
		for (int i = 0; i < kLinks; i++) {
			std::string n = "qn" + std::to_string(i);
			WriteFile(rootonly + "/" + n, "root's\n", 0600);
			ASSERT_EQ(symlink((dest + "/qn").c_str(), (theirs + "/" + n).c_str()), 0);
			lines += "madelink " + theirs + "/" + n + "\n";
		}
		const std::string other = swap_the_directory_itself ? rootonly : shared + "/link";
		if (!swap_the_directory_itself) {
			ASSERT_EQ(symlink(rootonly.c_str(), other.c_str()), 0);
		}
		std::string record = ReadFile(dest + "/" + kRecord);
		ASSERT_EQ(unlink((dest + "/" + kRecord).c_str()), 0);
		WriteFile(dest + "/" + kRecord, record.substr(0, record.size() - 4) + lines + "end\n");

		Racer racer;
		ASSERT_TRUE(racer.Start(root_ + "/ctl", {"exchange", root_ + "/ctl", theirs, other, "100000000"}));
		RunResult r = Qn({"uninstall", dest}, "", {}, walk ? qntest::NoOpenat2 : nullptr);
		EXPECT_EQ(racer.Finish(), 0);
		EXPECT_EQ(r.exit_code(), 0) << r.err;
		// Where root's directory is now: under either name.
		std::string now = rootonly;
		struct stat sb;
		if (swap_the_directory_itself && lstat(theirs.c_str(), &sb) == 0 && sb.st_uid == 0) now = theirs;
		EXPECT_EQ(Lost(now, "qn", kLinks, "root's\n"), 0) << "files removed in the root-only directory";
		qntest::RemoveTree(shared);
		qntest::RemoveTree(root_ + "/rootonly");
		qntest::RemoveTree(root_ + "/ctl");
		qntest::RemoveTree(dest);
	}
}

// An upgrade replaces an installation that a second user may write in; he
// holds the old tree open and, the moment it has been moved aside for
// removal, puts a link to a root-only directory in place of its share/
// (3,000 files: slow to remove). The removal never follows it. Rounds until
// he got in once (he may come too late on a busy machine), at most five.
TEST_F(QnTest, UpgradeRemovesTheOldTreeWithoutFollowingALinkPutIntoIt)
{
	std::string why = NoSecondUser();
	if (!why.empty()) GTEST_SKIP() << why;
	ASSERT_EQ(chmod(root_.c_str(), 0755), 0);
	constexpr int kFiles = 3000;
	const std::string dest = root_ + "/dest", rootonly = root_ + "/rootonly", ctl = root_ + "/ctl";
	ASSERT_EQ(mkdir(rootonly.c_str(), 0700), 0);
	for (int i = 0; i < kFiles; i++) {
		WriteFile(src_ + "/share/f" + std::to_string(i), "the product's\n");
		WriteFile(rootonly + "/f" + std::to_string(i), "root's\n", 0600);
	}
	bool got_in = false;
	for (int round = 0; round < 5 && !got_in; round++) {
		SCOPED_TRACE("round " + std::to_string(round));
		for (const std::string &n : Entries(root_))
			if (n == "dest" || n == "ctl" || n.compare(0, 6, ".dest.") == 0) qntest::RemoveTree(root_ + "/" + n);
		ASSERT_EQ(Qn({"install", dest}).exit_code(), 0);
		ASSERT_EQ(chmod(dest.c_str(), 0777), 0);

		Racer racer;
		ASSERT_TRUE(racer.Start(ctl, {"replace-on-move", ctl, dest, "share", rootonly, "100000000"}));
		RunResult r = Qn({"install", "-u", dest});
		int raced = racer.Finish();
		EXPECT_TRUE(raced == 0 || raced == 1) << raced;
		got_in = raced == 0;
		EXPECT_EQ(r.exit_code(), 0) << r.err;
		EXPECT_EQ(Lost(rootonly, "f", kFiles, "root's\n"), 0) << "files removed in the root-only directory";
		EXPECT_EQ(Qn({"verify", dest}).exit_code(), 0);
	}
	EXPECT_TRUE(got_in) << "the second user never got in while the old tree was removed";
}

TEST_F(QnTest, VerifyNamesMissingAndChangedEntries)
{
	std::string dest = root_ + "/dest";
	ASSERT_EQ(Qn({"install", dest}).exit_code(), 0);
	WriteFile(dest + "/added", "the admin's files are not checked\n");
	RunResult r = Qn({"verify", dest});
	EXPECT_EQ(r.exit_code(), 0) << r.err;
	EXPECT_EQ(r.out, "The installation of Quillon 1.0 (stand-in) in " + dest + " is complete and unchanged (15 entries)\n");

	ASSERT_EQ(unlink((dest + "/README").c_str()), 0);
	ASSERT_EQ(chmod((dest + "/bin/qn-hello").c_str(), 0700), 0);
	WriteFile(dest + "/config", "log_level = debug\n");
	WriteFile(dest + "/doc/ro/notes", "private!\n");  // one byte more
	ASSERT_EQ(unlink((dest + "/gnu/README").c_str()), 0);
	ASSERT_EQ(mkdir((dest + "/gnu/README").c_str(), 0755), 0);
	ASSERT_EQ(unlink((dest + "/lib/data.txt").c_str()), 0);
	ASSERT_EQ(symlink("data-2.0.txt", (dest + "/lib/data.txt").c_str()), 0);
	ASSERT_EQ(chmod((dest + "/share").c_str(), 0755), 0);
	r = Qn({"verify", dest});
	EXPECT_EQ(r.exit_code(), 1);
	EXPECT_EQ(r.out, "missing: " + dest + "/README\n" +                                   //
	                     "changed: " + dest + "/bin/qn-hello (mode 0700, installed 0755)\n" +  //
	                     "changed: " + dest + "/config (contents)\n" +                         //
	                     "changed: " + dest + "/doc/ro/notes (contents)\n" +                   //
	                     "changed: " + dest + "/gnu/README (no longer a regular file)\n" +     //
	                     "changed: " + dest + "/lib/data.txt (links elsewhere)\n" +            //
	                     "changed: " + dest + "/share (mode 0755, installed 0700)\n");
	EXPECT_EQ(r.err, "qn: the installation in " + dest + " has 1 missing and 6 changed entries\n");
}

// An entry that is no longer of its kind, or whose directory on the way is
// no longer a directory, is named with what changed, never with an empty
// reason.
TEST_F(QnTest, VerifySaysWhatChangedWhenAKindChanged)
{
	std::string dest = root_ + "/dest";
	ASSERT_EQ(Qn({"install", dest}).exit_code(), 0);
	ASSERT_EQ(unlink((dest + "/lib/data.txt").c_str()), 0);
	WriteFile(dest + "/lib/data.txt", "data\n");
	ASSERT_EQ(chmod((dest + "/doc/ro").c_str(), 0700), 0);
	qntest::RemoveTree(dest + "/doc/ro");
	ASSERT_EQ(symlink("/", (dest + "/doc/ro").c_str()), 0);
	RunResult r = Qn({"verify", dest});
	EXPECT_EQ(r.exit_code(), 1);
	EXPECT_EQ(r.out, "changed: " + dest + "/doc/ro (no longer a directory)\n" +                               //
	                     "changed: " + dest + "/doc/ro/notes (a directory on the way is no longer a directory)\n" +  //
	                     "changed: " + dest + "/lib/data.txt (no longer a symbolic link)\n");
	EXPECT_EQ(r.err, "qn: the installation in " + dest + " has 0 missing and 3 changed entries\n");
}

TEST_F(QnTest, InstallIntoAnEmptyDirectoryButNeverIntoAForeignOne)
{
	ASSERT_EQ(mkdir("empty", 0755), 0);
	RunResult r = Qn({"install", root_ + "/empty"});
	EXPECT_EQ(r.exit_code(), 0) << r.err;
	EXPECT_TRUE(SameTree(Product(src_), Product(root_ + "/empty")));

	// A directory with a qn at its top but no record, a build directory on
	// the PATH above all, is no installation either.
	WriteFile("foreign/precious", "mine");
	WriteFile("build/bin/qn", ReadFile(QN_BIN), 0755);
	WriteFile("build/bin/lode", "", 0755);
	const struct {
		std::string dir;
		std::vector<std::string> names;
	} foreign[] = {{root_ + "/foreign", {"precious"}}, {root_ + "/build/bin", {"lode", "qn"}}};
	for (auto &f : foreign) {
		for (const char *flag : {"-S", "-u", "-Su"}) {
			SCOPED_TRACE(f.dir + " " + flag);
			r = Qn({"install", flag, f.dir});
			EXPECT_EQ(r.exit_code(), 1);
			EXPECT_NE(r.err.find("holds no installation"), std::string::npos) << r.err;
			EXPECT_EQ(Entries(f.dir), f.names);
		}
	}

	// Nor into the tree it runs from, or below it.
	for (std::string d : {src_, src_ + "/sub"}) {
		SCOPED_TRACE(d);
		r = Qn({"install", "-u", d});
		EXPECT_EQ(r.exit_code(), 1);
		EXPECT_TRUE(DoesNotExist(src_ + "/sub"));
	}
}

TEST_F(QnTest, FailedInstallLeavesNothingHalfCopied)
{
	std::string dest = root_ + "/out/dest";
	ASSERT_EQ(Qn({"install", dest}).exit_code(), 0);
	TreeSnapshot before = Product(dest);

	// A name the copy cannot carry, late in the walk.
	ASSERT_EQ(mkfifo((src_ + "/share/pipe").c_str(), 0644), 0);
	for (std::string d : {root_ + "/out/fresh", dest}) {
		SCOPED_TRACE(d);
		RunResult r = Qn({"install", "-u", d});
		EXPECT_NE(r.exit_code(), 0);
		EXPECT_NE(r.err.find("qn: nothing installed in " + d), std::string::npos) << r.err;
	}
	EXPECT_TRUE(SameTree(before, Product(dest)));
	EXPECT_EQ(Entries(root_ + "/out"), std::vector<std::string>{"dest"});
}

// A signal during the copy ends an install with status 128 + its number and
// leaves nothing, not even the hidden copy.
TEST_F(QnTest, InterruptedInstallLeavesNothingHalfDone)
{
	for (int i = 0; i < 2000; i++) WriteFile(src_ + "/many/f" + std::to_string(i), "x");
	const std::string dest = root_ + "/dest", watched = root_;
	// Set up in the child before qn starts: a watcher process that sends
	// SIGTERM to qn the moment its hidden directory appears.
	auto watch = [watched] {
		int events = inotify_init1(IN_CLOEXEC);
		if (events < 0 || inotify_add_watch(events, watched.c_str(), IN_CREATE) < 0) _exit(125);
		pid_t qn = getpid();
		if (fork() != 0) {
			close(events);
			return;
		}
		for (int fd = 0; fd < 3; fd++) close(fd);  // never holds the runner's pipes open
		alarm(20);
		alignas(struct inotify_event) char buf[4096];
		for (ssize_t n; (n = read(events, buf, sizeof buf)) > 0;) {
			for (char *p = buf; p < buf + n;) {
				auto *e = reinterpret_cast<struct inotify_event *>(p);
				if (e->len && strncmp(e->name, ".dest.qn-install.", 17) == 0) {
					kill(qn, SIGTERM);
					_exit(0);
				}
				p += sizeof *e + e->len;
			}
		}
		_exit(1);
	};
	RunResult r = qntest::Run({src_ + "/qn", "install", dest}, "", {"QN_LINKDIR=" + root_ + "/links"}, root_, watch);
	EXPECT_EQ(r.exit_code(), 128 + SIGTERM) << r.err;
	EXPECT_EQ(Entries(root_), (std::vector<std::string>{"links", "src"})) << "nothing beside the source";
}

// The installer names its extracted tree in _QN_DISPOSABLE_TREE; qn moves
// that tree into place instead of copying it, and no other: the variable
// alone never makes a tree movable.
TEST_F(QnTest, InstallMovesOnlyTheInstallersOwnDisposableTree)
{
	// qn's parent is this test process, as the installer is for a real run.
	const std::string setup = root_ + "/qnsetup" + std::to_string(getpid());
	const std::string self = "the tree itself";
	const struct {
		const char *what;
		std::string parent;  // the directory the tree sits in
		mode_t mode;         // of that directory
		std::string named;   // the variable: unset when empty
		bool moved;
		bool record = false;  // the tree holds an installation record
	} cases[] = {
		{"the installer's own tree", setup, 0700, self, true},
		{"no variable", setup, 0700, "", false},
		{"another tree named", setup, 0700, root_ + "/src/quillon", false},
		{"not named after qn's parent", root_ + "/qnsetup1", 0700, self, false},
		{"open to others", setup, 0755, self, false},
		{"an ordinary directory", root_ + "/opt", 0700, self, false},
		{"an installation", setup, 0700, self, false, true},
	};
	ASSERT_EQ(rename((root_ + "/src").c_str(), (root_ + "/keep").c_str()), 0);
	int n = 0;
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		ASSERT_EQ(rename((root_ + "/keep").c_str(), c.parent.c_str()), 0);
		ASSERT_EQ(chmod(c.parent.c_str(), c.mode), 0);
		std::string tree = c.parent + "/quillon", dest = root_ + "/dest" + std::to_string(n++);
		if (c.record) WriteFile(tree + "/" + kRecord, "qn-installation 1\nproduct Quillon\nversion 0.9\nend\n");
		TreeSnapshot want = Product(tree);
		std::string env = c.named.empty() ? "-_QN_DISPOSABLE_TREE"
		                                  : "_QN_DISPOSABLE_TREE=" + (c.named == self ? tree : c.named);
		RunResult r = qntest::Run({tree + "/qn", "install", dest}, "", {"-QN_NOLINKS", env}, root_);
		EXPECT_EQ(r.exit_code(), 0) << r.err;
		EXPECT_TRUE(SameTree(want, Product(dest)));
		if (c.moved) {
			EXPECT_TRUE(DoesNotExist(tree)) << "moved, not copied";
			ASSERT_EQ(rename(dest.c_str(), tree.c_str()), 0);
		} else {
			EXPECT_TRUE(SameTree(want, Product(tree))) << "copied, and the tree left as it was";
		}
		if (c.moved || c.record) {
			ASSERT_EQ(unlink((tree + "/" + kRecord).c_str()), 0);  // the next case's tree is none
		}
		ASSERT_EQ(rename(c.parent.c_str(), (root_ + "/keep").c_str()), 0);
	}

	// An installation upgraded by its own qn is never moved away, even when
	// the variable names it and its directory looks like the installer's.
	ASSERT_EQ(rename((root_ + "/keep").c_str(), setup.c_str()), 0);
	ASSERT_EQ(chmod(setup.c_str(), 0700), 0);
	std::string inst = root_ + "/inst";
	ASSERT_EQ(qntest::Run({setup + "/quillon/qn", "install", inst}, "", {"-_QN_DISPOSABLE_TREE"}, root_).exit_code(),
	          0);
	TreeSnapshot want = Product(inst);
	RunResult r = qntest::Run({inst + "/qn", "install", "-u", root_ + "/dest-u"}, "", {"_QN_DISPOSABLE_TREE=" + inst},
	                          root_);
	EXPECT_EQ(r.exit_code(), 0) << r.err;
	EXPECT_TRUE(SameTree(want, Product(inst)));
	EXPECT_TRUE(SameTree(want, Product(root_ + "/dest-u")));
}

// What qn refuses is named by the admin's own names (the directory, never
// qn's hidden one), with what to do.
TEST_F(QnTest, RefusalsNameTheDirectoryAndWhatToDo)
{
	const std::string dest = root_ + "/dest", nowhere = root_ + "/nowhere";
	ASSERT_EQ(Qn({"install", dest}).exit_code(), 0);
	const std::string record = dest + "/" + kRecord, good = ReadFile(record);
	const struct {
		const char *what;
		std::vector<std::string> args;
		std::string junk;  // appended to the record first
		std::string err;
	} rows[] = {
	    {"verify of a missing directory", {"verify", nowhere}, "",
	     "qn: " + nowhere + " does not exist; name the directory of an installation of Quillon\n"},
	    {"uninstall of a missing directory", {"uninstall", nowhere}, "",
	     "qn: " + nowhere + " does not exist; name the directory of an installation of Quillon\n"},
	    {"junk after the record's end", {"verify", dest}, "junk\n",
	     "qn: " + dest + " holds no installation of Quillon: its record is damaged (line " +
	         std::to_string(std::count(good.begin(), good.end(), '\n') + 1) +
	         " follows the record's last line \"end\")\n"},
	    {"install over an installation", {"install", dest}, "",
	     "qn: " + dest + " already holds an installation of Quillon; use -u to replace it, or remove it first\n" +
	         "qn: qn install -u " + dest + " replaces it; the installer's -u takes no directory and upgrades the " +
	         "installation whose qn is first on the PATH\n"},
	};
	for (auto &row : rows) {
		SCOPED_TRACE(row.what);
		WriteFile(record, good + row.junk, 0444);
		RunResult r = Qn(row.args);
		EXPECT_EQ(r.exit_code(), 1);
		EXPECT_EQ(r.err, row.err);
		EXPECT_EQ(r.out, "");
	}
	WriteFile(record, good, 0444);
	EXPECT_EQ(Qn({"verify", dest}).exit_code(), 0);
	EXPECT_TRUE(DoesNotExist(nowhere));

	// A destination in a directory this user may not write in.
	std::string why = NoSecondUser();
	if (!why.empty()) GTEST_SKIP() << why;
	ASSERT_EQ(chmod(root_.c_str(), 0755), 0);
	ASSERT_EQ(mkdir((root_ + "/roots").c_str(), 0755), 0);
	WriteFile(root_ + "/small/qn", ReadFile(QN_BIN), 0755);  // a tree the other user can read
	RunResult r = qntest::Run({"/usr/bin/setpriv", "--reuid", "nobody", "--regid", "nogroup", "--clear-groups",
	                           root_ + "/small/qn", "install", root_ + "/roots/dest"},
	                          "", {"-QN_NOLINKS", "-_QN_DISPOSABLE_TREE"}, root_);
	EXPECT_EQ(r.exit_code(), 1);
	EXPECT_EQ(r.err, "qn: cannot install into " + root_ + "/roots/dest: " + root_ +
	                     "/roots cannot be written (Permission denied); choose a directory you may write in, or install "
	                     "as a user who may\n");
	EXPECT_TRUE(qntest::IsEmptyDir(root_ + "/roots"));
}

// Two installs into one new directory at once: one wins, and the other
// says that another install holds it (or, later, that it holds an
// installation), never a bare system error. Bounded in rounds.
TEST_F(QnTest, TheLoserOfTwoInstallsIntoOneDirectorySaysAnotherHoldsIt)
{
	for (int round = 0; round < 20; round++) {
		const std::string dest = root_ + "/race" + std::to_string(round);
		pid_t other = fork();
		if (other == 0) {
			RunResult r = Qn({"install", dest});
			_exit(r.exit_code() == 0 ? 0 : (r.err.find("another install holds it") != std::string::npos ||
			                                r.err.find("already holds an installation") != std::string::npos)
			                                   ? 3
			                                   : 4);
		}
		RunResult r = Qn({"install", dest});
		int st;
		ASSERT_EQ(waitpid(other, &st, 0), other);
		ASSERT_TRUE(WIFEXITED(st));
		EXPECT_NE(WEXITSTATUS(st), 4) << "the other install's message named no other install";
		if (r.exit_code() != 0) {
			EXPECT_TRUE(r.err.find("another install holds it") != std::string::npos ||
			            r.err.find("already holds an installation") != std::string::npos)
			    << r.err;
		}
		EXPECT_TRUE((r.exit_code() == 0) != (WEXITSTATUS(st) == 0)) << "exactly one wins: " << r.err;
		EXPECT_EQ(Qn({"verify", dest}).exit_code(), 0);
	}
}

TEST_F(QnTest, DashSMakesTheLinkInTheLinkDirectory)
{
	std::string dest = root_ + "/dest";
	RunResult r = Qn({"install", "-S", dest});
	ASSERT_EQ(r.exit_code(), 0) << r.err;
	EXPECT_TRUE(IsSymlinkTo(root_ + "/links/qn", dest + "/qn"));

	// Again over the installation: the link is replaced, nothing else there.
	r = Qn({"install", "-Su", dest});
	EXPECT_EQ(r.exit_code(), 0) << r.err;
	EXPECT_TRUE(IsSymlinkTo(root_ + "/links/qn", dest + "/qn"));
	EXPECT_EQ(Entries(root_ + "/links"), std::vector<std::string>{"qn"});

	EXPECT_EQ(r.err, "") << "a link to the same installation is replaced without a word";

	// A link to another installation is replaced, and named.
	ASSERT_EQ(Qn({"install", "-S", root_ + "/other"}).exit_code(), 0);
	r = Qn({"install", "-Su", dest});
	EXPECT_EQ(r.exit_code(), 0) << r.err;
	EXPECT_EQ(r.err, "qn: replaced the link " + root_ + "/links/qn, which led to " + root_ + "/other/qn, with one to " +
	                     dest + "/qn\n");
	EXPECT_TRUE(IsSymlinkTo(root_ + "/links/qn", dest + "/qn"));

	// A link directory that cannot take the link is skipped, and said; the
	// install goes on.
	WriteFile(root_ + "/plain", "a file\n");
	ASSERT_EQ(mkdir((root_ + "/held").c_str(), 0755), 0);
	WriteFile(root_ + "/held/qn", "someone else's qn\n", 0755);
	const struct {
		std::string linkdir, err;
	} skipped[] = {
	    {root_ + "/no-such-dir", "qn: no link made for qn: the link directory " + root_ +
	                                 "/no-such-dir does not exist; create it, or set QN_LINKDIR to the directory for "
	                                 "the link\n"},
	    {root_ + "/plain",
	     "qn: no link made for qn: " + root_ + "/plain is not a directory; set QN_LINKDIR to the directory for the link\n"},
	    {root_ + "/held", "qn: " + root_ + "/held/qn exists and is not a symbolic link; left alone\n"},
	};
	int n = 0;
	for (auto &row : skipped) {
		SCOPED_TRACE(row.linkdir);
		std::string d = root_ + "/dest-skip" + std::to_string(n++);
		r = Qn({"install", "-S", d}, "", {"QN_LINKDIR=" + row.linkdir});
		EXPECT_EQ(r.exit_code(), 0) << r.err;
		EXPECT_EQ(r.err, row.err);
		EXPECT_TRUE(SameTree(Product(src_), Product(d)));
	}
	EXPECT_TRUE(DoesNotExist(root_ + "/no-such-dir"));
	EXPECT_TRUE(FileHasContents(root_ + "/held/qn", "someone else's qn\n"));
	// Unwritable: as another user, in a directory only root may write.
	std::string why = NoSecondUser();
	if (!why.empty()) GTEST_SKIP() << why;
	ASSERT_EQ(chmod(root_.c_str(), 0755), 0);
	ASSERT_EQ(mkdir((root_ + "/theirs").c_str(), 0777), 0);
	ASSERT_EQ(chmod((root_ + "/theirs").c_str(), 0777), 0);
	WriteFile(root_ + "/small/qn", ReadFile(QN_BIN), 0755);  // a tree the other user can read
	r = qntest::Run({"/usr/bin/setpriv", "--reuid", "nobody", "--regid", "nogroup", "--clear-groups", root_ + "/small/qn",
	                 "install", "-S", root_ + "/theirs/dest"},
	                "", {"QN_LINKDIR=" + root_ + "/links", "-QN_NOLINKS", "-_QN_DISPOSABLE_TREE"}, root_);
	EXPECT_EQ(r.exit_code(), 0) << r.err;
	EXPECT_EQ(r.err, "qn: no link made for qn: this user may not write in " + root_ +
	                     "/links; install as a user who may, or set QN_LINKDIR to a directory of your own\n");
}

TEST_F(QnTest, VersionAndLodeHelp)
{
	RunResult r = Qn({"version"});
	EXPECT_EQ(r.exit_code(), 0);
	EXPECT_EQ(r.out, "Quillon 1.0 (stand-in)\n");

	r = Qn({"help", "-s", "lode"});
	EXPECT_EQ(r.exit_code(), 0);
	EXPECT_EQ(r.err.rfind("usage: lode ", 0), 0u) << r.err;
	for (const char *opt : {"-i ", "-o ", "-p ", "-q ", "-m ", "-e ", "-f ", "-r ", "-H ", "-l ", "-B ", "-K ",
	                        "-P<prefix>", "-a<name>", "-A<file>", "-b<text>"}) {
		SCOPED_TRACE(opt);
		EXPECT_NE(r.err.find(std::string("\n  ") + opt), std::string::npos);
	}
}

TEST_F(QnTest, UsageErrorsExitWithStatus2)
{
	const std::string usage =
	    "usage: qn bin | pwd DIR | install [-S] [-u] DIR | uninstall DIR | verify DIR | version | installtool [ARGS] |"
	    " help -s lode | --help | --version\n";
	// Each names the offending word on its own line, then the usage.
	const struct {
		std::vector<std::string> args;
		const char *says;
	} rows[] = {
	    {{}, "a command is missing"},
	    {{"frob"}, "unknown command \"frob\""},
	    {{"-x", "bin"}, "unknown option -x"},
	    {{"--frob"}, "unknown option --frob"},
	    {{"--version=2"}, "--version=2: that option takes no argument"},
	    {{"bin", "x"}, "bin takes no operand: \"x\""},
	    {{"bin", "-q"}, "bin: unknown option -q"},
	    {{"pwd"}, "pwd needs a directory"},
	    {{"pwd", "a", "b"}, "pwd takes a directory, not also \"b\""},
	    {{"install"}, "install needs a directory"},
	    {{"install", "-S"}, "install needs a directory"},
	    {{"install", "-x", "d"}, "install: unknown option -x"},
	    {{"install", "-Sx", "d"}, "install: unknown option -x"},
	    {{"install", "--upgrade", "d"}, "install: unknown option --upgrade"},
	    {{"install", "a", "b"}, "install takes one directory, not also \"b\""},
	    {{"install", ""}, "install: a directory is an empty word"},
	    {{"version", "x"}, "version takes no operand: \"x\""},
	    {{"help"}, "help takes -s lode (qn --help prints qn's help)"},
	    {{"help", "-s"}, "help: -s needs an argument"},
	    {{"help", "-s", "tar"}, "help -s knows lode, not \"tar\""},
	    {{"help", "-s", "lode", "x"}, "help -s lode takes nothing more, not \"x\""},
	    {{"uninstall"}, "uninstall needs a directory"},
	    {{"uninstall", ""}, "uninstall: a directory is an empty word"},
	    {{"uninstall", "-r", "d"}, "uninstall: unknown option -r"},
	    {{"verify"}, "verify needs a directory"},
	    {{"verify", "a", "b"}, "verify takes a directory, not also \"b\""},
	};
	for (auto &row : rows) {
		SCOPED_TRACE(row.says);
		RunResult r = Qn(row.args);
		EXPECT_EQ(r.exit_code(), 2);
		EXPECT_EQ(r.err, std::string("qn: ") + row.says + "\n" + usage);
		EXPECT_EQ(r.out, "");
	}
}

// -h and --help, before a command or among its options, print the help on
// standard output with status 0; --version is "qn version"; "--" ends a
// command's options, so that a directory may begin with "-"; options may
// follow the directory.
TEST_F(QnTest, HelpVersionAndDashDash)
{
	RunResult r = Qn({"--help"});
	EXPECT_EQ(r.exit_code(), 0);
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.out.rfind("usage: qn bin | ", 0), 0u) << r.out;
	for (const char *word : {"install [-S] [-u] DIR", "QN_LINKDIR", "help -s lode", "\"--\" ends them", "Exit status"})
		EXPECT_NE(r.out.find(word), std::string::npos) << word;
	const std::string help = r.out;
	const std::vector<std::string> helps[] = {
	    {"-h"}, {"--he"}, {"-h", "frob"}, {"install", "-h"}, {"install", "d", "--help"}, {"verify", "-h"},
	    {"bin", "--help"}, {"help", "-h"},
	};
	for (auto &args : helps) {
		SCOPED_TRACE(args[0] + " " + args.back());
		r = Qn(args);
		EXPECT_EQ(r.exit_code(), 0);
		EXPECT_EQ(r.out, help);
		EXPECT_EQ(r.err, "");
	}
	for (const char *v : {"--version", "--vers"}) {
		r = Qn({v});
		EXPECT_EQ(r.exit_code(), 0);
		EXPECT_EQ(r.out, "Quillon 1.0 (stand-in)\n");
		EXPECT_EQ(r.err, "");
	}

	// A directory named "-d" in the working directory, and the options
	// after it.
	const std::string cwd = root_;
	r = Qn({"install", "--", "-d"});
	ASSERT_EQ(r.exit_code(), 0) << r.err;
	EXPECT_TRUE(SameTree(Product(src_), Product(cwd + "/-d")));
	r = Qn({"verify", "--", "-d"});
	EXPECT_EQ(r.exit_code(), 0) << r.err;
	r = Qn({"install", "--", "-d", "-u"});
	EXPECT_EQ(r.exit_code(), 2) << "after --, -u is a second directory";
	r = Qn({"install", "-d", "-u"});
	EXPECT_EQ(r.exit_code(), 2);
	EXPECT_EQ(r.err.rfind("qn: install: unknown option -d\n", 0), 0u) << r.err;
	r = Qn({"install", cwd + "/-d", "-u"});
	EXPECT_EQ(r.exit_code(), 0) << r.err;
	r = Qn({"uninstall", "--", "-d"});
	EXPECT_EQ(r.exit_code(), 0) << r.err;
	EXPECT_TRUE(DoesNotExist(cwd + "/-d"));
}

TEST_F(QnTest, InstalltoolAsksAndInstalls)
{
	std::string dest = root_ + "/tool/dest";
	RunResult r = Qn({"installtool", "-x"}, dest + "\ny\n");
	ASSERT_EQ(r.exit_code(), 0) << r.err;
	EXPECT_NE(r.out.find("Install Quillon in which directory? [/usr/libexec/quillon] "), std::string::npos);
	EXPECT_NE(r.out.find("Install Quillon in " + dest + "? [y/n] "), std::string::npos) << r.out;
	EXPECT_TRUE(SameTree(Product(src_), Product(dest)));
	EXPECT_TRUE(IsSymlinkTo(root_ + "/links/qn", dest + "/qn"));

	// Over it again: asked whether to replace; a wrong answer is asked
	// again; QN_NOLINKS, even empty, leaves the links alone.
	WriteFile(dest + "/old-only", "");
	ASSERT_EQ(unlink((root_ + "/links/qn").c_str()), 0);
	r = Qn({"installtool"}, dest + "\nmaybe\ny\n", {"QN_NOLINKS="});
	EXPECT_EQ(r.exit_code(), 0) << r.err;
	EXPECT_NE(r.out.find("Replace the installation of Quillon in " + dest + "? [y/n] "), std::string::npos);
	EXPECT_NE(r.out.find("Please answer y or n."), std::string::npos);
	EXPECT_NE(r.out.find("Kept " + dest + "/old-only: not part of the installation\n"), std::string::npos) << r.out;
	EXPECT_TRUE(FileHasContents(dest + "/old-only", ""));
	EXPECT_TRUE(DoesNotExist(root_ + "/links/qn"));
}

TEST_F(QnTest, InstalltoolOffersTheDefaultAndStopsAtEndOfInput)
{
	// An empty answer takes the default; declining installs nothing.
	RunResult r = Qn({"installtool"}, "\nn\n");
	EXPECT_EQ(r.exit_code(), 1);
	EXPECT_NE(r.out.find("Install Quillon in /usr/libexec/quillon? [y/n] "), std::string::npos) << r.out;
	EXPECT_NE(r.out.find("cancelled"), std::string::npos);

	struct {
		std::string input;
	} const rows[] = {{""}, {root_ + "/eof/dest\n"}, {root_ + "/eof/dest"}};
	for (auto &row : rows) {
		SCOPED_TRACE(row.input);
		r = Qn({"installtool"}, row.input);
		EXPECT_EQ(r.exit_code(), 1);
		EXPECT_NE(r.err.find("no answer on standard input"), std::string::npos) << r.err;
		EXPECT_TRUE(DoesNotExist(root_ + "/eof"));
	}
}

}  // namespace
