// The installer of the sample product and the packaging command, run as
// processes. Every run gets TMPDIR, the destination and QN_LINKDIR inside the
// test's own directory, and a PATH that holds no real qn.

#include <errno.h>
#include <stdlib.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stddef.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "payload.h"
#include "install_fixture.h"
#include "test_util.h"

using namespace qntest;

namespace {

const std::string kInstaller = TestCodecInstaller(QN_INSTALLER, QN_INSTALLER_ZSTD);
const std::string kPack = QN_PACK;
const std::string kTree = QN_PAYLOAD_TREE;
const std::string kQn = QN_QN;

const char kNoUpgrade[] =
	"You requested an automatic upgrade, but you don't seem to have\n"
	"Quillon installed on your machine. Make sure that the directory\n"
	"where you installed Quillon is in your PATH environment variable\n"
	"and that you can run 'qn version'\n\n";

const char kHelp[] =
	"Installs Quillon on the system.\n\n"
	"With no arguments this installer will unpack itself in a temp\n"
	"directory and then start a graphical installer to walk through the\n"
	"installation.\n\n"
	"If a directory is provided on the command line then a default\n"
	"installation is written to that directory.\n\n"
	"The -u option is for batch upgrades.  The existing Quillon is\n"
	"found on your PATH and then this version is installed over the top\n"
	"of it.  If no existing version of Quillon can be found, then a\n"
	"new installation is written to /usr/libexec/quillon\n\n"
	"Normally symlinks are created in /usr/bin for 'qn' and common SCCS\n"
	"tools.  If the user doesn't have permissions to write in /usr/bin\n"
	"or QN_NOLINKS is set then this step will be skipped.\n\n"
	"If DISPLAY is not set in the environment, then the destination must\n"
	"be set on the command line.\n";

const char kNoExecHead[] = "qn install failed because it was unabled to execute lode in ";

// What an installation of the sample product holds: the product tree, the
// links its symlinks list makes, and gnu/tmp.
TreeSnapshot SampleInstallation()
{
	TreeSnapshot m = SnapshotTree(kTree);
	m["sccs"] = "l qn";
	m["MANUAL"] = "l doc/manual.txt";
	m["gnu/tmp"] = "d 0755";
	return m;
}

struct Proc {
	int status = -1;
	long peak_kib = 0;  // the peak resident set of the program and what it waited for
	std::string out, err;
	int code() const { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }
};

// The environment of a run: ours without PATH, DISPLAY, TMPDIR and the
// product's variables, then env on top ("NAME=VALUE").
std::vector<std::string> MakeEnv(const std::vector<std::string> &env)
{
	static const char *const drop[] = {"PATH=", "DISPLAY=", "TMPDIR=", "QN_", "_QN_", "HOME="};
	std::vector<std::string> out;
	for (char **e = environ; *e; e++) {
		bool keep = true;
		for (auto d : drop) keep = keep && strncmp(*e, d, strlen(d)) != 0;
		if (keep) out.push_back(*e);
	}
	// A later setting of a name replaces an earlier one.
	for (auto &e : env) {
		std::string name = e.substr(0, e.find('=') + 1);
		std::erase_if(out, [&](const std::string &o) { return o.compare(0, name.size(), name) == 0; });
		out.push_back(e);
	}
	return out;
}

// The pointers execve takes: one into each of strings (which must outlive
// them), then a null.
std::vector<char *> Pointers(const std::vector<std::string> &strings)
{
	std::vector<char *> p;
	for (auto &s : strings) p.push_back(const_cast<char *>(s.c_str()));
	p.push_back(nullptr);
	return p;
}

// Runs argv with input on its standard input; prep, when given, runs in the
// child before the exec (the child's pid is the program's). A prep result
// other than 0 ends the child with that status.
Proc Exec(const std::string &dir, const std::vector<std::string> &argv, const std::vector<std::string> &env,
          const std::string &input = "", std::function<int()> prep = nullptr)
{
	static int serial;
	std::string base = dir + "/.run" + std::to_string(++serial);
	WriteFile(base + ".in", input);
	std::vector<std::string> envs = MakeEnv(env);
	std::vector<char *> av = Pointers(argv), ev = Pointers(envs);
	Proc r;
	pid_t p = fork();
	if (p == 0) {
		int in = open((base + ".in").c_str(), O_RDONLY);
		int out = open((base + ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
		int err = open((base + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
		dup2(in, 0);
		dup2(out, 1);
		dup2(err, 2);
		if (prep) {
			if (int rc = prep()) _exit(rc);
		}
		execve(av[0], av.data(), ev.data());
		_exit(127);
	}
	struct rusage ru;
	wait4(p, &r.status, 0, &ru);
	r.peak_kib = ru.ru_maxrss;
	r.out = ReadFile(base + ".out");
	r.err = ReadFile(base + ".err");
	for (const char *x : {".in", ".out", ".err"}) unlink((base + x).c_str());
	return r;
}

class InstallerTest : public InstallRunTest {
protected:
	// The environment of every run, then extra on top.
	std::vector<std::string> Env(const std::vector<std::string> &extra = {}, const std::string &path = "")
	{
		std::vector<std::string> e = {"TMPDIR=" + T, "QN_LINKDIR=" + links, "HOME=" + tmp(),
		                              "PATH=" + (path.empty() ? bin : path)};
		e.insert(e.end(), extra.begin(), extra.end());
		return e;
	}

	Proc Install(const std::vector<std::string> &args, const std::vector<std::string> &extra = {},
	             const std::string &input = "", const std::string &path = "", std::function<int()> prep = nullptr,
	             const std::string &installer = kInstaller)
	{
		std::vector<std::string> argv = {installer};
		argv.insert(argv.end(), args.begin(), args.end());
		return Exec(tmp(), argv, Env(extra, path), input, prep);
	}

	// An installer of tree, made by the packaging command.
	std::string Pack(const std::string &tree, const std::string &name, const std::vector<std::string> &opts = {})
	{
		// Many of these trees' qn is a script, which names no architecture.
		std::vector<std::string> argv = {kPack, "--arch", QN_NATIVE_ARCH};
		for (const std::string &a : WithTestCodec(opts)) argv.push_back(a);
		argv.push_back(tree);
		argv.push_back(tmp() + "/" + name);
		Proc r = Exec(tmp(), argv, Env({}, "/usr/bin:/bin"));
		EXPECT_EQ(r.code(), 0) << r.err;
		return tmp() + "/" + name;
	}

	// A batch install into tmp()/dest by inst with extra in its environment,
	// sent sig once the file mark exists (a stand-in tool makes it).
	struct Interrupted {
		bool marked = false;  // false: mark never came, and the run was killed
		int status = -1;
		std::string err;
	};
	Interrupted InterruptWhenMarked(const std::string &inst, const std::vector<std::string> &extra,
	                                const std::string &mark, int sig)
	{
		Interrupted r;
		unlink(mark.c_str());
		std::vector<std::string> envs = MakeEnv(Env(extra));
		std::vector<char *> ev = Pointers(envs);
		std::string err = tmp() + "/err", dest = tmp() + "/dest";
		pid_t p = fork();
		if (p == 0) {
			int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
			dup2(e, 2);
			char *av[] = {const_cast<char *>(inst.c_str()), const_cast<char *>(dest.c_str()), nullptr};
			execve(av[0], av, ev.data());
			_exit(127);
		}
		for (int i = 0; i < 2000 && access(mark.c_str(), F_OK) != 0; i++) usleep(5000);
		r.marked = access(mark.c_str(), F_OK) == 0;
		kill(p, r.marked ? sig : SIGKILL);
		waitpid(p, &r.status, 0);
		r.err = ReadFile(err);
		return r;
	}
};

TEST_F(InstallerTest, BatchInstallGivesTheProductTree)
{
	std::string dest = tmp() + "/dest";
	Proc r = Install({dest});
	ASSERT_EQ(r.code(), 0) << r.err;
	EXPECT_TRUE(SameTree(SampleInstallation(), Installed(dest)));
	EXPECT_TRUE(Contains(r.err, "Please wait while we unpack in " + T + "/qnsetup")) << r.err;
	EXPECT_TRUE(Contains(r.err, "Installing Quillon in " + dest + "\n")) << r.err;
	EXPECT_TRUE(Contains(r.err, "\nInstalled version information:\n\n")) << r.err;
	EXPECT_TRUE(Contains(r.err, "Cleaning up temp files in qnsetup")) << r.err;
	EXPECT_TRUE(Contains(r.out, "Quillon")) << "the version report: " << r.out;
	EXPECT_TRUE(Contains(r.out, dest + "\n")) << "the directory report: " << r.out;
	EXPECT_TRUE(IsSymlinkTo(links + "/qn", dest + "/qn")) << "-S asks for the links";
	EXPECT_TRUE(IsEmptyDir(T));
}

// On a terminal the unpack and the extraction show one self-updating line;
// the runs above, with standard error in a file, show none of it.
TEST_F(InstallerTest, ProgressLineOnlyOnATerminal)
{
	int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
	if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) GTEST_SKIP() << "no pseudo-terminal here";
	std::string slave = ptsname(master);
	std::vector<std::string> envs = MakeEnv(Env({"QN_NOLINKS="}));
	std::vector<char *> ev = Pointers(envs);
	std::string dest = tmp() + "/dest";
	pid_t p = fork();
	if (p == 0) {
		int t = open(slave.c_str(), O_RDWR);
		int null = open("/dev/null", O_RDWR);
		dup2(null, 0);
		dup2(null, 1);
		dup2(t, 2);
		char *av[] = {const_cast<char *>(kInstaller.c_str()), const_cast<char *>(dest.c_str()), nullptr};
		execve(av[0], av, ev.data());
		_exit(127);
	}
	// Read the terminal until the installer, its last writer, is gone.
	std::string seen;
	char buf[4096];
	for (;;) {
		ssize_t n = read(master, buf, sizeof buf);
		if (n > 0) {
			seen.append(buf, (size_t)n);
		} else if (n < 0 && errno == EINTR) {
			continue;
		} else {
			break;
		}
	}
	int st;
	ASSERT_EQ(waitpid(p, &st, 0), p);
	close(master);
	EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << seen;
	size_t first = seen.find("\rUnpacking ");
	ASSERT_NE(first, std::string::npos) << seen;
	size_t end = seen.find('\n', first);
	ASSERT_NE(end, std::string::npos) << seen;
	size_t done = seen.rfind("\rUnpacking 100%  ", end);
	ASSERT_TRUE(done != std::string::npos && done >= first) << seen;
	std::string last = seen.substr(done + 1, end - done - 1);
	EXPECT_TRUE(Contains(last, " MiB/s") && last.find('\r') == last.size() - 1) << "ended by the last drawing: " << seen;
	EXPECT_FALSE(Contains(seen.substr(end), "Unpacking")) << "the line ends once, when all is done: " << seen;
	EXPECT_TRUE(Contains(seen, "Installing Quillon in " + dest)) << seen;

	Proc r = Install({tmp() + "/plain"}, {"QN_NOLINKS="});
	EXPECT_EQ(r.code(), 0) << r.err;
	EXPECT_FALSE(Contains(r.err, "Unpacking")) << "no terminal, no progress: " << r.err;
}

TEST_F(InstallerTest, NoLinksDropsTheLinkRequest)
{
	Proc r = Install({tmp() + "/dest"}, {"QN_NOLINKS="});
	ASSERT_EQ(r.code(), 0) << r.err;
	EXPECT_TRUE(IsEmptyDir(links));
	EXPECT_TRUE(IsEmptyDir(T));
}

TEST_F(InstallerTest, UpgradeReplacesTheInstallationOnThePathAndKeepsItsConfig)
{
	for (const char *opt : {"-u", "--upgrade"}) {
		SCOPED_TRACE(opt);
		std::string old = tmp() + "/old" + opt;
		ASSERT_EQ(Install({old}, {"QN_NOLINKS="}).code(), 0);
		WriteFile(old + "/config", "custom = yes\n", 0640);
		WriteFile(old + "/stale", "from the old installation\n");
		Proc r = Install({opt}, {}, "", old + ":" + bin);
		ASSERT_EQ(r.code(), 0) << r.err;  // without -u the install command refuses
		EXPECT_TRUE(Contains(r.err, "Installing Quillon in " + old + "\n")) << r.err;
		EXPECT_TRUE(FileHasContents(old + "/config", "custom = yes\n"));
		EXPECT_TRUE(HasMode(old + "/config", 0640)) << "the carried config keeps its mode";
		EXPECT_TRUE(FileHasContents(old + "/stale", "from the old installation\n")) << "what the admin added stays";
		EXPECT_TRUE(Contains(r.out, "Kept " + old + "/stale: not part of the installation\n")) << r.out;
		EXPECT_TRUE(IsEmptyDir(links)) << "an upgrade makes no links";
		EXPECT_TRUE(IsEmptyDir(T));
	}
}

// The batch modes take one word: the rest is dropped, as always, but named
// on a line of its own, so that an unquoted "/opt/my dir" is noticed.
TEST_F(InstallerTest, BatchModesNameTheWordsTheyIgnore)
{
	std::string old = tmp() + "/old";
	ASSERT_EQ(Install({old}, {"QN_NOLINKS="}).code(), 0);
	const struct {
		const char *what;
		std::vector<std::string> args;
		std::string path, dest, line;
	} cases[] = {
		{"directory and more", {tmp() + "/my", "dir", "x\ty"}, bin, tmp() + "/my",
		 kInstaller + ": ignoring 'dir' 'x\\011y': installing into " + tmp() +
		     "/my alone; quote a directory name that holds blanks.\n"},
		{"-u with a directory", {"-u", tmp() + "/elsewhere"}, old + ":" + bin, old,
		 kInstaller + ": ignoring '" + tmp() + "/elsewhere': -u takes no directory; it upgrades the installation " +
		     "that qn on the PATH reports (" + old + ").\n"},
		{"one word", {tmp() + "/one"}, bin, tmp() + "/one", ""},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		Proc r = Install(c.args, {"QN_NOLINKS="}, "", c.path);
		ASSERT_EQ(r.code(), 0) << r.err;
		EXPECT_TRUE(Contains(r.err, "Installing Quillon in " + c.dest + "\n")) << r.err;
		if (c.line.empty()) {
			EXPECT_FALSE(Contains(r.err, ": ignoring ")) << r.err;
		} else {
			EXPECT_TRUE(Contains(r.err, c.line)) << r.err;
		}
		EXPECT_EQ(access((tmp() + "/elsewhere").c_str(), F_OK), -1);
		EXPECT_TRUE(IsEmptyDir(T));
	}
}

TEST_F(InstallerTest, DirectoryInstallCarriesTheConfigOfTheInstallationOnThePath)
{
	std::string old = tmp() + "/old", fresh = tmp() + "/new";
	ASSERT_EQ(Install({old}, {"QN_NOLINKS="}).code(), 0);
	WriteFile(old + "/config", "custom = yes\n");
	Proc r = Install({fresh}, {"QN_NOLINKS="}, "", old + ":" + bin);
	ASSERT_EQ(r.code(), 0) << r.err;
	EXPECT_TRUE(FileHasContents(fresh + "/config", "custom = yes\n"));
}

// The installation on the PATH may be open to another user: a link he puts
// in place of its config (to a file in a directory only root may enter) is
// not followed, nor is a FIFO opened to wait on; each is left, with one
// line that says so, and the install goes on with the tree's own config.
TEST_F(InstallerTest, CarriesOnlyAConfigThatIsARegularFile)
{
	if (geteuid() != 0) GTEST_SKIP() << "needs root, to let another user change the installation";
	if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs setpriv, for the second user";
	ASSERT_EQ(chmod(tmp().c_str(), 0711), 0);
	std::string vault = tmp() + "/vault", secret = vault + "/secret";
	ASSERT_EQ(mkdir(vault.c_str(), 0700), 0);
	WriteFile(secret, "root only\n", 0644);
	std::string old = tmp() + "/old";
	ASSERT_EQ(Install({old}, {"QN_NOLINKS="}).code(), 0);
	ASSERT_EQ(chown(old.c_str(), 65534, 65534), 0);
	const std::string tree_config = ReadFile(kTree + "/config");
	const struct {
		const char *what;
		std::vector<std::string> as_nobody;  // what the other user runs, in the installation
		std::string why;
	} cases[] = {
		{"a link to a root-only file", {"/bin/ln", "-s", secret, old + "/config"}, "it is a symbolic link"},
		{"a FIFO", {"/usr/bin/mkfifo", old + "/config"}, "it is not a regular file"},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		unlink((old + "/config").c_str());
		std::vector<std::string> argv = {"/usr/bin/setpriv", "--reuid", "nobody", "--regid", "nogroup", "--clear-groups"};
		argv.insert(argv.end(), c.as_nobody.begin(), c.as_nobody.end());
		RunResult other = qntest::Run(argv);
		ASSERT_EQ(other.exit_code(), 0) << other.err;
		std::string dest = tmp() + "/new";
		// A run held up by the FIFO ends at the alarm, and fails.
		Proc r = Install({dest}, {"QN_NOLINKS="}, "", old + ":" + bin, [] {
			alarm(30);
			return 0;
		});
		ASSERT_EQ(r.code(), 0) << r.err;
		EXPECT_TRUE(Contains(r.err, kInstaller + ": not carrying " + old + "/config over: " + c.why + ".\n")) << r.err;
		EXPECT_TRUE(FileHasContents(dest + "/config", tree_config)) << "the tree's own config";
		EXPECT_TRUE(IsEmptyDir(T));
		RemoveTree(dest);
	}
}

TEST_F(InstallerTest, DestinationThatCannotBeWrittenFailsTheRun)
{
	WriteFile(tmp() + "/plain", "a file, not a directory\n");
	std::string dest = tmp() + "/plain/dest";
	Proc r = Install({dest}, {"QN_NOLINKS="});
	EXPECT_NE(r.code(), 0) << r.err;
	EXPECT_TRUE(Contains(r.err, "Installing Quillon in " + dest + "\n")) << r.err;
	EXPECT_FALSE(Contains(r.err, "Installed version information")) << r.err;
	EXPECT_TRUE(IsEmptyDir(T));
}

TEST_F(InstallerTest, UpgradeWithoutAnInstallationStopsBeforeUnpacking)
{
	// A qn that answers "qn bin" with nothing counts as none.
	std::string silent = tmp() + "/silent";
	WriteFile(silent + "/qn", "#!/bin/sh\nexit 0\n", 0755);
	for (const std::string &path : {bin, silent}) {
		SCOPED_TRACE(path);
		Proc r = Install({"-u"}, {}, "", path);
		EXPECT_EQ(r.code(), 1);
		EXPECT_EQ(r.err.compare(0, strlen(kNoUpgrade), kNoUpgrade), 0) << r.err;
		EXPECT_FALSE(Contains(r.err, "Please wait")) << r.err;
		EXPECT_TRUE(IsEmptyDir(T));
	}
}

// A directory with a qn in it (a build directory on the PATH) is no
// installation: -u refuses it and leaves every file of it where it was.
TEST_F(InstallerTest, UpgradeNeverReplacesADirectoryThatIsNoInstallation)
{
	std::string fake = tmp() + "/fakebin";
	WriteFile(fake + "/qn", ReadFile(QN_QN), 0755);
	WriteFile(fake + "/lode", "the build's own lode\n", 0755);
	WriteFile(fake + "/user-added.txt", "mine\n");
	TreeSnapshot before = SnapshotTree(fake);
	Proc r = Install({"-u"}, {}, "", fake + ":" + bin);
	EXPECT_EQ(r.code(), 1) << r.err;
	EXPECT_TRUE(Contains(r.err, kNoUpgrade)) << r.err;
	EXPECT_FALSE(Contains(r.err, "Installing Quillon")) << r.err;
	EXPECT_TRUE(SameTree(before, SnapshotTree(fake)));
	EXPECT_TRUE(IsEmptyDir(T));
}

TEST_F(InstallerTest, OptionWithoutDisplayGivesTheUsage)
{
	Proc r = Install({"-x"});
	EXPECT_EQ(r.code(), 1);
	EXPECT_EQ(r.err, "usage: " + kInstaller + " [-u || <directory>]\n" + kHelp);
	EXPECT_TRUE(IsEmptyDir(T));
}

// An argument that cannot work is named, with the reason, before anything
// is unpacked or run.
TEST_F(InstallerTest, ArgumentsThatCannotWorkAreRefusedFirst)
{
	WriteFile(tmp() + "/plain", "a file\n");
	std::string deep = tmp() + "/" + std::string(1100, 'd');
	std::vector<std::string> many(110, "x");
	many[0] = "-x";
	const struct {
		const char *what;
		std::vector<std::string> args, env;
		std::string message;
	} cases[] = {
		{"empty destination", {""}, {}, "Cannot install into : the name is empty.\n"},
		{"destination too long", {deep}, {},
		 "Cannot install into " + deep.substr(0, 100) + "...: its full name is longer than 1023 bytes.\n"},
		{"destination is a file", {tmp() + "/plain"}, {},
		 "Cannot install into " + tmp() + "/plain: it exists and is not a directory.\n"},
		{"too many words for the install tool", many, {"DISPLAY=:0"},
		 "Too many arguments for qn: a command takes at most 98 words.\n"},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		Proc r = Install(c.args, c.env);
		EXPECT_EQ(r.code(), 1) << r.err;
		EXPECT_EQ(r.err, c.message);
		EXPECT_TRUE(IsEmptyDir(T)) << "nothing unpacked";
	}
	EXPECT_TRUE(FileHasContents(tmp() + "/plain", "a file\n"));
}

TEST_F(InstallerTest, GraphicalModeRunsTheInstallToolOnOurInput)
{
	std::string gui = tmp() + "/gui";
	const struct {
		std::string input;
		int code;
		bool installed;
	} cases[] = {
		{"", 1, false},  // no answer at all
		{gui + "\nn\n", 1, false},
		{gui + "\ny\n", 0, true},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.input);
		Proc r = Install({"-x"}, {"DISPLAY=:0", "QN_NOLINKS="}, c.input);
		EXPECT_EQ(r.code(), c.code) << r.err;
		EXPECT_TRUE(Contains(r.out, "Install Quillon in which directory?")) << r.out;
		EXPECT_EQ(access((gui + "/qn").c_str(), X_OK) == 0, c.installed);
		EXPECT_TRUE(IsEmptyDir(T));
	}
	EXPECT_TRUE(SameTree(SampleInstallation(), Installed(gui)));
}

TEST_F(InstallerTest, SaveInstallKeepsTheTemporaryDirectory)
{
	Proc r = Install({tmp() + "/dest"}, {"QN_SAVE_INSTALL="});
	ASSERT_EQ(r.code(), 0) << r.err;
	EXPECT_FALSE(Contains(r.err, "Cleaning up")) << r.err;
	std::vector<std::string> kept = Names(T);
	ASSERT_EQ(kept.size(), 1u);
	EXPECT_EQ(kept[0].compare(0, 7, "qnsetup"), 0) << kept[0];
	std::string d = T + "/" + kept[0];
	for (const char *f : {"lode.exe", "lodeball", "quillon/qn", "quillon/sccs", "quillon/gnu/tmp"}) {
		EXPECT_EQ(access((d + "/" + f).c_str(), F_OK), 0) << f;
	}
	EXPECT_TRUE(DoesNotExist(d + "/lode.exe.zz"));
	EXPECT_TRUE(DoesNotExist(d + "/lodeball.zz"));
	EXPECT_TRUE(Contains(r.err, kInstaller + ": QN_SAVE_INSTALL is set: the unpacked tree stays in " + d +
	                                "; remove it when you are done.\n"))
	    << r.err;
	EXPECT_TRUE(HasMode(d + "/lodeball", 0644)) << "the kept archive is not executable";
	// Kept whole, no hole punched in what lode has read: it lists again.
	Proc listed = Exec(tmp(), {LODE_BIN, "-pm"}, {"PATH=/nonexistent"}, ReadFile(d + "/lodeball"));
	EXPECT_EQ(listed.code(), 0) << listed.err;
}

TEST_F(InstallerTest, ReusesOnlyAPrivateTemporaryDirectory)
{
	// Made in the child, which becomes the installer and so has its pid.
	enum Kind { kOpenDir, kOthersDir, kLink, kFile, kPrivate };
	const struct {
		const char *what;
		Kind kind;
		bool refused;
	} cases[] = {
		{"a directory open to others", kOpenDir, true},
		{"a directory of another user", kOthersDir, true},
		{"a link to a private directory", kLink, true},
		{"a plain file", kFile, true},
		{"a private directory of ours", kPrivate, false},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		if (c.kind == kOthersDir && geteuid() != 0) continue;  // needs chown
		std::string elsewhere = tmp() + "/elsewhere";
		RemoveTree(elsewhere);
		ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
		std::string dest = tmp() + "/dest";
		RemoveTree(dest);
		Kind kind = c.kind;
		std::string root = T;
		auto prep = [kind, root, elsewhere]() {
			std::string d = root + "/qnsetup" + std::to_string(getpid());
			switch (kind) {
			case kOpenDir: return mkdir(d.c_str(), 0755) == 0 && chmod(d.c_str(), 0755) == 0 ? 0 : 99;
			case kOthersDir: return mkdir(d.c_str(), 0700) == 0 && chown(d.c_str(), 65534, 65534) == 0 ? 0 : 99;
			case kLink: return symlink(elsewhere.c_str(), d.c_str()) == 0 ? 0 : 99;
			case kFile: return close(open(d.c_str(), O_WRONLY | O_CREAT, 0600)) == 0 ? 0 : 99;
			case kPrivate: return mkdir(d.c_str(), 0700) == 0 ? 0 : 99;
			}
			return 99;
		};
		Proc r = Install({dest}, {"QN_NOLINKS="}, "", "", prep);
		if (!c.refused) {
			EXPECT_EQ(r.code(), 0) << r.err;
			EXPECT_TRUE(IsEmptyDir(T)) << "reused and removed";
			continue;
		}
		EXPECT_EQ(r.code(), 1) << r.err;
		EXPECT_TRUE(Contains(r.err, T + "/qnsetup")) << "names it: " << r.err;
		EXPECT_TRUE(Contains(r.err, "TMPDIR")) << "suggests another: " << r.err;
		std::vector<std::string> left = Names(T);
		ASSERT_EQ(left.size(), 1u) << "what was there stays";
		EXPECT_TRUE(DoesNotExist(T + "/" + left[0] + "/lode.exe.zz")) << "nothing unpacked into it";
		EXPECT_TRUE(IsEmptyDir(elsewhere));
		EXPECT_TRUE(DoesNotExist(dest));
		RemoveTree(T + "/" + left[0]);
	}
}

// Every directory on the way to the temporary root must be closed to other
// users' renames: else one of them could swap the checked directory for his
// own lode.exe or qn between the check and the run.
TEST_F(InstallerTest, RefusesATemporaryRootThatOthersMayRenameIn)
{
	const struct {
		const char *what;
		mode_t upper, lower;  // modes of root/up and of root/up/low (0: TMPDIR is root/up)
		bool foreign;         // root/up belongs to another user
		bool refused;
	} cases[] = {
		{"open to everyone, not sticky", 0777, 0, false, true},
		{"group-writable, not sticky", 0770, 0, false, true},
		{"a directory above it open to everyone", 0777, 0700, false, true},
		{"another user's directory", 0755, 0, true, true},
		{"open to everyone and sticky", 01777, 0, false, false},
		{"a sticky directory above a private one", 01777, 0700, false, false},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		if (c.foreign && geteuid() != 0) continue;  // needs chown
		std::string up = tmp() + "/up", low = up + "/low", dest = tmp() + "/dest";
		RemoveTree(up);
		RemoveTree(dest);
		ASSERT_EQ(mkdir(up.c_str(), 0700), 0);
		std::string root = up;
		if (c.lower) {
			ASSERT_EQ(mkdir(low.c_str(), 0700), 0);
			ASSERT_EQ(chmod(low.c_str(), c.lower), 0);
			root = low;
		}
		ASSERT_EQ(chmod(up.c_str(), c.upper), 0);
		if (c.foreign) {
			ASSERT_EQ(chown(up.c_str(), 65534, 65534), 0);
		}
		Proc r = Install({dest}, {"QN_NOLINKS=", "TMPDIR=" + root});
		if (!c.refused) {
			EXPECT_EQ(r.code(), 0) << r.err;
			EXPECT_TRUE(IsEmptyDir(root));
			continue;
		}
		EXPECT_EQ(r.code(), 1) << r.err;
		EXPECT_TRUE(Contains(r.err, "The temporary directory cannot go under " + root + ": " + up + " ")) << r.err;
		EXPECT_TRUE(Contains(r.err, "Set TMPDIR to a directory")) << r.err;
		EXPECT_EQ(r.err.rfind("Please wait while we unpack in " + root + "/qnsetup", 0), 0u) << "named first: " << r.err;
		EXPECT_TRUE(IsEmptyDir(root)) << "nothing made";
		EXPECT_TRUE(DoesNotExist(dest));
	}
	RemoveTree(tmp() + "/up");
}

// A temporary root that does not exist: the line that names the directory,
// the report that it cannot be made, then what to do.
TEST_F(InstallerTest, MissingTemporaryRootIsNamedThenReported)
{
	for (std::string root : {tmp() + "/missing", tmp() + "/missing/deeper"}) {
		SCOPED_TRACE(root);
		Proc r = Install({tmp() + "/dest"}, {"QN_NOLINKS=", "TMPDIR=" + root});
		EXPECT_EQ(r.code(), 1) << r.err;
		const std::string head = "Please wait while we unpack in " + root + "/qnsetup";
		ASSERT_EQ(r.err.rfind(head, 0), 0u) << r.err;
		std::string dir = r.err.substr(strlen("Please wait while we unpack in "));
		dir = dir.substr(0, dir.find(' '));
		EXPECT_EQ(r.err, "Please wait while we unpack in " + dir + " ...\n"
		                 "extractor:171: " + dir + ": No such file or directory\n" +
		                 kInstaller + ": TMPDIR names a directory that does not exist; set it to an existing one.\n");
		EXPECT_TRUE(DoesNotExist(tmp() + "/missing"));
		EXPECT_TRUE(DoesNotExist(tmp() + "/dest"));
	}
}

// A temporary root that is a file, named itself or by a link: the same
// report as for any directory that cannot be made, then what to do.
TEST_F(InstallerTest, TemporaryRootThatIsAFileIsReportedAsTheDirectoryNotMade)
{
	const std::string file = tmp() + "/afile", link = tmp() + "/alink";
	WriteFile(file, "x");
	ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);
	for (std::string root : {file, link}) {
		SCOPED_TRACE(root);
		Proc r = Install({tmp() + "/dest"}, {"QN_NOLINKS=", "TMPDIR=" + root});
		EXPECT_EQ(r.code(), 1) << r.err;
		const std::string head = "Please wait while we unpack in " + file + "/qnsetup";
		ASSERT_EQ(r.err.rfind(head, 0), 0u) << r.err;
		std::string dir = r.err.substr(strlen("Please wait while we unpack in "));
		dir = dir.substr(0, dir.find(' '));
		EXPECT_EQ(r.err, "Please wait while we unpack in " + dir + " ...\n"
		                 "extractor:171: " + dir + ": Not a directory\n" +
		                 kInstaller + ": TMPDIR names something that is not a directory; set TMPDIR to a directory.\n");
		EXPECT_EQ(ReadFile(file), "x");
		EXPECT_TRUE(DoesNotExist(tmp() + "/dest"));
	}
}

TEST_F(InstallerTest, InterruptDuringTheInstallCommandRemovesTheTemporaryDirectory)
{
	for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
		SCOPED_TRACE(strsignal(sig));
		// The install tool waits on our pipe for its answer.
		int in[2], out[2];
		ASSERT_EQ(pipe(in), 0);
		ASSERT_EQ(pipe(out), 0);
		std::vector<std::string> envs = MakeEnv(Env({"DISPLAY=:0"}));
		std::vector<char *> ev = Pointers(envs);
		std::string err = tmp() + "/err";
		pid_t p = fork();
		if (p == 0) {
			dup2(in[0], 0);
			dup2(out[1], 1);
			int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
			dup2(e, 2);
			close(in[1]);
			close(out[0]);
			char *av[] = {const_cast<char *>(kInstaller.c_str()), nullptr};
			execve(av[0], av, ev.data());
			_exit(127);
		}
		close(in[0]);
		close(out[1]);
		std::string seen;
		char buf[256];
		while (!Contains(seen, "which directory?")) {
			ssize_t n = read(out[0], buf, sizeof buf);
			if (n <= 0) break;
			seen.append(buf, (size_t)n);
		}
		ASSERT_TRUE(Contains(seen, "which directory?")) << seen << ReadFile(err);
		kill(p, sig);
		int st;
		ASSERT_EQ(waitpid(p, &st, 0), p);
		close(in[1]);
		close(out[0]);
		EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 128 + sig) << "status " << st << ReadFile(err);
		EXPECT_TRUE(Contains(ReadFile(err), "Cleaning up temp files in qnsetup")) << ReadFile(err);
		EXPECT_TRUE(IsEmptyDir(T));
	}
}

// An interrupt while the archive tool runs reaches it; the installer then
// removes everything and exits with 128 + the signal's number.
TEST_F(InstallerTest, InterruptWhileTheArchiveToolRunsRemovesEverything)
{
	std::string mark = tmp() + "/tool-running";
	WriteFile(tmp() + "/slow-tool", "#!/bin/sh\n/bin/cat >/dev/null\n: >" + mark + "\nexec /bin/sleep 60\n", 0755);
	std::string inst = Pack(kTree, "slow-installer", {"-t", tmp() + "/slow-tool"});
	for (int sig : {SIGINT, SIGTERM}) {
		SCOPED_TRACE(strsignal(sig));
		Interrupted r = InterruptWhenMarked(inst, {"QN_NOLINKS="}, mark, sig);
		ASSERT_TRUE(r.marked) << "the tool never ran: " << r.err;
		EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 128 + sig) << "status " << r.status << r.err;
		EXPECT_TRUE(Contains(r.err, "Cleaning up temp files in qnsetup")) << r.err;
		EXPECT_TRUE(IsEmptyDir(T));
		EXPECT_TRUE(DoesNotExist(tmp() + "/dest"));
	}
}

TEST_F(InstallerTest, ArchiveToolThatFailsOrCannotRunStopsTheInstall)
{
	WriteFile(tmp() + "/failing", "#!/bin/sh\nexit 3\n", 0755);
	WriteFile(tmp() + "/garbage", "this is no program\n", 0755);
	const struct {
		const char *tool;
		std::string message;
	} cases[] = {
		{"failing", "\nextractor:202: lode: exit status 3\n"},  // its status, no stale system error
		{"garbage", kNoExecHead + T + "/qnsetup"},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.tool);
		std::string inst = Pack(kTree, std::string("with-") + c.tool, {"-t", tmp() + "/" + c.tool});
		Proc r = Install({tmp() + "/dest"}, {}, "", "", nullptr, inst);
		EXPECT_EQ(r.code(), 1) << r.err;
		EXPECT_TRUE(Contains(r.err, c.message)) << r.err;
		EXPECT_FALSE(Contains(r.err, "Installing Quillon")) << r.err;
		EXPECT_TRUE(DoesNotExist(tmp() + "/dest"));
		EXPECT_TRUE(IsEmptyDir(T));
	}
}

// An extracted tree without a program quillon/qn of its own: the PATH would
// lead every later command to some other qn. The run stops, runs nothing and
// leaves nothing.
TEST_F(InstallerTest, ExtractedTreeWithoutItsOwnQnStopsTheRun)
{
	// The look-up at the start runs "qn bin" and "qn pwd" through the PATH;
	// nothing else may reach this qn.
	WriteFile(bin + "/qn", "#!/bin/sh\ncase $1 in bin|pwd) exit 0 ;; esac\necho ran >>" + tmp() + "/qn-ran\n", 0755);
	const struct {
		const char *what, *makes;  // what the stand-in tool makes in the temporary directory
		std::string why;
	} cases[] = {
		{"nothing at all", "", "there is no quillon directory"},
		{"no qn", "/bin/mkdir quillon", "it is missing"},
		{"a link to a program", "/bin/mkdir quillon && /bin/ln -s /bin/true quillon/qn", "it is a symbolic link"},
		{"a directory", "/bin/mkdir -p quillon/qn", "it is not a regular file"},
		{"a file no one may run", "/bin/mkdir quillon && echo exit 0 >quillon/qn && /bin/chmod 644 quillon/qn",
		 "it is not executable"},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		std::string tool = tmp() + "/tool";
		WriteFile(tool, std::string("#!/bin/sh\n/bin/cat >/dev/null\n") + c.makes + "\n", 0755);
		std::string inst = Pack(kTree, "odd-installer", {"-t", tool});
		Proc r = Install({tmp() + "/dest"}, {"QN_NOLINKS="}, "", "", nullptr, inst);
		EXPECT_EQ(r.code(), 1) << r.err;
		EXPECT_TRUE(Contains(r.err, "The installer is damaged: its product tree has no program quillon/qn to install "
		                            "with (" + c.why + ").\nPlease get a new copy of the installer.\n"))
		    << r.err;
		EXPECT_FALSE(Contains(r.err, "Installing Quillon")) << r.err;
		EXPECT_TRUE(DoesNotExist(tmp() + "/qn-ran")) << "no other qn ran";
		EXPECT_TRUE(DoesNotExist(tmp() + "/dest"));
		EXPECT_TRUE(IsEmptyDir(T));
	}
}

// Where the two stored payload objects start in an installer image: the
// tool's (the first gzip header the packaging command writes, right after
// its 32-bit size), then the archive's, right after its own size word at
// the next 4-byte boundary. Each may hold several gzip members.
// With zstd (the tool compressed anew, in the room the kit's gzip tool left):
// the tool right after the record and its size, the archive the first zstd
// frame after the tool.
std::vector<size_t> ZstdMembers(const std::string &image)
{
	const std::string magic("\x28\xb5\x2f\xfd", 4);
	for (size_t at = image.find("QNPAYLD1"); at != std::string::npos; at = image.find("QNPAYLD1", at + 1)) {
		struct payload_manifest m;
		if (at + sizeof m + 8 > image.size()) break;
		memcpy(&m, image.data() + at, sizeof m);
		if (m.layout != kPayloadLayoutZstd || strcmp(m.product, "Quillon") != 0) continue;
		size_t tool = at + sizeof m + 4;
		uint32_t n;
		memcpy(&n, image.data() + tool - 4, 4);
		if (image.compare(tool, 4, magic) != 0) return {};
		size_t archive = image.find(magic, tool + n);
		if (archive == std::string::npos) return {tool};
		return {tool, archive};
	}
	return {};
}

std::vector<size_t> Members(const std::string &image)
{
	if (TestCodecIsZstd()) return ZstdMembers(image);
	const std::string head("\x1f\x8b\x08\0\0\0\0\0\0\x03", 10);
	auto le32 = [&](size_t at) {
		return (size_t)(unsigned char)image[at] | (size_t)(unsigned char)image[at + 1] << 8 |
		       (size_t)(unsigned char)image[at + 2] << 16 | (size_t)(unsigned char)image[at + 3] << 24;
	};
	size_t tool = image.find(head);
	if (tool == std::string::npos || tool < 4) return {};
	size_t word = (tool + le32(tool - 4) + 3) / 4 * 4;
	if (word + 4 + head.size() > image.size() || image.compare(word + 4, head.size(), head) != 0) return {tool};
	return {tool, word + 4};
}

TEST_F(InstallerTest, DamagedPayloadIsRefusedBeforeAnythingRuns)
{
	std::string image = ReadFile(kInstaller);
	std::vector<size_t> at = Members(image);
	ASSERT_EQ(at.size(), 2u) << "the tool's object, then the archive's";
	auto size_at = [&](size_t m) {
		return (u_int32_t)(unsigned char)image[m - 4] | (u_int32_t)(unsigned char)image[m - 3] << 8 |
		       (u_int32_t)(unsigned char)image[m - 2] << 16 | (u_int32_t)(unsigned char)image[m - 1] << 24;
	};
	const struct {
		const char *what;
		int member;
		bool shorten;
		const char *file;
	} cases[] = {
		{"tool bytes flipped", 0, false, "/lode.exe does not unpack"},
		{"archive bytes flipped", 1, false, "/lodeball does not unpack"},
		// zlib's reader passes data without a gzip header through as it is.
		{"tool's gzip magic damaged", 0, false, "/lode.exe does not unpack"},
		{"archive's gzip magic damaged", 1, false, "/lodeball does not unpack"},
		// The stored sizes and the record are covered by the record's own
		// digest, which the check of the whole image takes first.
		{"archive cut short", 1, true, "its payload record does not describe its payload ("},
		{"the record's digest of the archive damaged", 1, false, "its payload record does not describe its payload ("},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		std::string bad = image;
		size_t m = at[c.member];
		if (c.shorten) {
			u_int32_t n = size_at(m) - 100;
			for (int i = 0; i < 4; i++) bad[m - 4 + i] = (char)(n >> (8 * i));
		} else if (strstr(c.what, "magic")) {
			bad[m] = 'X';
			bad[m + 1] = 'Y';
		} else if (strstr(c.what, "record")) {
			size_t record = image.rfind("QNPAYLD1", at[0]);  // the record comes just before the tool
			ASSERT_NE(record, std::string::npos);
			bad[record + offsetof(struct payload_manifest, archive_sha256)] ^= 1;
		} else {
			for (size_t i = 0; i < 16; i++) bad[m + size_at(m) / 2 + i] ^= (char)0x5a;
		}
		// A new name for each case: a process of the run before may still
		// be ending with the old one mapped, which a write would find busy.
		std::string inst = tmp() + "/damaged-" + std::to_string(&c - cases);
		WriteFile(inst, bad, 0755);
		Proc r = Install({tmp() + "/dest"}, {}, "", "", nullptr, inst);
		EXPECT_EQ(r.code(), 1) << r.err;
		if (c.file[0] == '/') {
			EXPECT_TRUE(Contains(r.err, "The installer is damaged: " + T + "/qnsetup")) << r.err;
		}
		EXPECT_TRUE(Contains(r.err, c.file)) << r.err;
		EXPECT_FALSE(Contains(r.err, "Installing Quillon")) << r.err;
		EXPECT_TRUE(DoesNotExist(tmp() + "/dest"));
		EXPECT_TRUE(IsEmptyDir(T));
	}

	// The record's numbers are checked against each other and the stored
	// sizes before any is used: a member count that reaches past the member
	// table, sizes that no tree has.
	size_t record = image.rfind("QNPAYLD1", at[0]);
	ASSERT_NE(record, std::string::npos);
	const struct {
		const char *what;
		size_t offset;
		unsigned char bit;
	} fields[] = {
		{"member count", offsetof(struct payload_manifest, archive_members) + 2, 0x10},
		{"member count, low byte", offsetof(struct payload_manifest, archive_members), 0x10},
		{"file bytes", offsetof(struct payload_manifest, file_bytes) + 5, 0x01},
		{"block bytes", offsetof(struct payload_manifest, block_bytes) + 6, 0x20},
		{"entries", offsetof(struct payload_manifest, entries) + 4, 0x01},
		{"directories", offsetof(struct payload_manifest, directories) + 7, 0x01},
		{"archive size", offsetof(struct payload_manifest, archive_size) + 4, 0x01},
	};
	for (auto &f : fields) {
		SCOPED_TRACE(f.what);
		std::string bad = image;
		bad[record + f.offset] ^= (char)f.bit;
		std::string inst = tmp() + "/damaged-field-" + std::to_string(&f - fields);
		WriteFile(inst, bad, 0755);
		for (std::vector<std::string> args : {std::vector<std::string>{tmp() + "/dest"}, {"--info"}, {"--check"}}) {
			SCOPED_TRACE(args[0]);
			Proc r = Install(args, {}, "", "", nullptr, inst);
			EXPECT_EQ(r.code(), 1) << r.err;
			EXPECT_TRUE(Contains(r.err, "The installer is damaged: its payload record does not describe its payload"))
			    << r.err;
			EXPECT_FALSE(Contains(r.err, "lode")) << r.err;
			EXPECT_TRUE(DoesNotExist(tmp() + "/dest"));
			EXPECT_TRUE(IsEmptyDir(T));
			RemoveTree(tmp() + "/dest");
			RemoveTree(T);
			ASSERT_EQ(mkdir(T.c_str(), 0700), 0);
		}
	}
}

// A product tree at dir whose archive takes a dozen gzip members (qn-pack
// stores an archive of more than 4 MiB in members of 512 KiB of it), with
// qn as given and a VERSION, so that qn-pack does not run it. Returns dir.
std::string ManyMemberTree(const std::string &dir, const std::string &qn)
{
	// A dozen gzip members of 512 KiB, or eleven zstd frames of 4 MiB.
	std::string text = WordText(TestCodecIsZstd() ? 44u << 20 : 6u << 20);
	WriteFile(dir + "/qn", qn, 0755);
	WriteFile(dir + "/VERSION", "3.0-many\n");
	WriteFile(dir + "/data/text", text);
	for (int i = 0; i < 50; i++) WriteFile(dir + "/small/f" + std::to_string(i), std::to_string(i) + "\n");
	return dir;
}

// The stored archive of an installer image, and where each of its gzip
// members starts in it (each begins with the header qn-pack writes).
struct StoredArchive {
	size_t at = 0;  // in the image
	std::string bytes;
	std::vector<size_t> members;
	// What member m holds decompressed: the size its trailer records.
	uint32_t inflated(size_t m) const
	{
		if (TestCodecIsZstd()) return (uint32_t)ZSTD_getFrameContentSize(bytes.data() + members[m], bytes.size() - members[m]);
		size_t end = m + 1 < members.size() ? members[m + 1] : bytes.size();
		uint32_t n;
		memcpy(&n, bytes.data() + end - 4, 4);
		return n;
	}
};

// The archive is the first member after the tool's (whatever room the tool
// leaves), right behind its 32-bit size.
StoredArchive ArchiveOf(const std::string &image)
{
	StoredArchive a;
	if (TestCodecIsZstd()) {
		std::vector<size_t> at = ZstdMembers(image);
		uint32_t size;
		if (at.size() != 2 || (memcpy(&size, image.data() + at[1] - 4, 4), at[1] + size > image.size())) return a;
		a.at = at[1];
		a.bytes = image.substr(a.at, size);
		for (size_t m = 0; m < a.bytes.size();) {
			size_t n = ZSTD_findFrameCompressedSize(a.bytes.data() + m, a.bytes.size() - m);
			if (ZSTD_isError(n)) break;
			a.members.push_back(m);
			m += n;
		}
		return a;
	}
	const std::string head("\x1f\x8b\x08\0\0\0\0\0\0\x03", 10);
	size_t tool = image.find(head);
	if (tool == std::string::npos) return a;
	size_t at = image.find(head, tool + head.size());
	uint32_t size;
	if (at == std::string::npos || (memcpy(&size, image.data() + at - 4, 4), at + size > image.size())) return a;
	a.at = at;
	a.bytes = image.substr(at, size);
	for (size_t m = 0; m != std::string::npos; m = a.bytes.find(head, m + 1)) a.members.push_back(m);
	return a;
}

// What the stored archive holds, as gzip -dc (or zstd -dc) reads it.
RunResult Decompressed(const std::string &dir, const std::string &stored)
{
	if (TestCodecIsZstd()) {
		WriteFile(dir + "/archive.zst", stored);
		return qntest::Run({"/usr/bin/zstd", "-dcq", dir + "/archive.zst"}, "");
	}
	return qntest::Run({"/bin/gzip", "-dc"}, stored);
}

// The workers unpack the members in any order; lodeball is the archive
// byte for byte, and the product arrives whole, on one thread as on many.
TEST_F(InstallerTest, ArchiveOfManyMembersUnpacksWholeOnAnyNumberOfThreads)
{
	std::string prod = ManyMemberTree(tmp() + "/many/quillon", ReadFile(kQn));
	std::string inst = Pack(prod, "many-installer");
	StoredArchive a = ArchiveOf(ReadFile(inst));
	ASSERT_GE(a.members.size(), 10u);
	RunResult gz = Decompressed(tmp(), a.bytes);
	ASSERT_EQ(gz.exit_code(), 0) << gz.err;
	std::string dest = tmp() + "/dest";
	for (std::string threads : {"1", "3", "8", "many"}) {
		SCOPED_TRACE(threads);
		Proc r = Install({dest}, {"QN_NOLINKS=", "QN_SAVE_INSTALL=", "QN_UNPACK_THREADS=" + threads}, "", "", nullptr,
		                 inst);
		ASSERT_EQ(r.code(), 0) << r.err;
		std::vector<std::string> kept = Names(T);
		ASSERT_EQ(kept.size(), 1u);
		std::string d = T + "/" + kept[0];
		EXPECT_TRUE(ReadFile(d + "/lodeball") == gz.out) << "lodeball is not the archive";
		EXPECT_TRUE(DoesNotExist(d + "/lode.exe.zz"));
		EXPECT_TRUE(DoesNotExist(d + "/lodeball.zz"));
		EXPECT_TRUE(ReadFile(dest + "/data/text") == ReadFile(prod + "/data/text"));
		EXPECT_TRUE(FileHasContents(dest + "/small/f49", "49\n"));
		RemoveTree(d);
		RemoveTree(dest);
	}
}

// The payload is read from the installer's own file where it can be
// opened; an installer its user may run but not read (mode 0111) is read
// through its mapped image instead, and installs all the same.
TEST_F(InstallerTest, InstallerThatCannotBeReadInstallsFromItsMappedImage)
{
	if (geteuid() != 0) GTEST_SKIP() << "needs root, to run the installer as another user";
	std::string prod = ManyMemberTree(tmp() + "/many/quillon", ReadFile(kQn));
	std::string inst = Pack(prod, "many-installer");
	std::string home = tmp() + "/nobody", run_tmp = home + "/tmp", dest = home + "/dest";
	ASSERT_EQ(chmod(tmp().c_str(), 0711), 0);
	ASSERT_EQ(mkdir(home.c_str(), 0755), 0);
	ASSERT_EQ(mkdir(run_tmp.c_str(), 0700), 0);
	ASSERT_EQ(chown(home.c_str(), 65534, 65534), 0);
	ASSERT_EQ(chown(run_tmp.c_str(), 65534, 65534), 0);
	std::string exec_only = home + "/installer";
	WriteFile(exec_only, ReadFile(inst), 0111);
	ASSERT_EQ(chmod(exec_only.c_str(), 0111), 0);
	auto as_nobody = []() { return setgroups(0, nullptr) == 0 && setgid(65534) == 0 && setuid(65534) == 0 ? 0 : 99; };
	for (std::string threads : {"1", "4"}) {
		SCOPED_TRACE(threads);
		Proc r = Exec(home, {exec_only, dest},
		              {"TMPDIR=" + run_tmp, "HOME=" + home, "PATH=" + home, "QN_NOLINKS=1", "QN_UNPACK_THREADS=" + threads},
		              "", as_nobody);
		ASSERT_EQ(r.code(), 0) << r.err;
		// The code's digest is taken over the file, which this user cannot read.
		EXPECT_TRUE(Contains(r.err, "quillon-installer: its own file cannot be read, so its code is not checked against "
		                            "its digest.\n"))
		    << r.err;
		EXPECT_TRUE(ReadFile(dest + "/data/text") == ReadFile(prod + "/data/text"));
		EXPECT_TRUE(FileHasContents(dest + "/small/f49", "49\n"));
		EXPECT_TRUE(IsEmptyDir(run_tmp));
		RemoveTree(dest);
	}
}

// A member damaged in the middle of the archive is found once the archive
// tool is started and fed the members before it: the tool is stopped,
// having been fed nothing of that member or after it, and the run ends as
// for any damaged installer, whatever the number of threads.
TEST_F(InstallerTest, DamagedMemberInTheMiddleStopsTheToolAndTheRun)
{
	// started: the tool ran at all (a dd of a killed tool may still append
	// to fed for a moment after the run, so fed cannot tell).
	std::string ran = tmp() + "/qn-ran", fed = tmp() + "/fed", started = tmp() + "/started";
	std::string prod = ManyMemberTree(tmp() + "/many/quillon", "#!/bin/sh\necho ran >>" + ran + "\n");
	// It reads lodeball as lode does: no byte past the count that the side
	// channel (LODE_INPUT_GROWS) last gave, each count 8 bytes, little-endian.
	// dd reports its counts when the channel ends and it copies the rest,
	// and says nothing when it is killed, as the tool must be. (bash: dash
	// takes no descriptor above 9 in a redirection.)
	WriteFile(tmp() + "/recording-tool",
	          "#!/bin/bash\n"
	          ": >>" + started + "\n"
	          ": >" + fed + "\n"
	          "done=0\n"
	          "while set -- $(/bin/dd bs=8 count=1 status=none <&$LODE_INPUT_GROWS | /usr/bin/od -An -tu1); "
	          "[ $# = 8 ]; do\n"
	          "  n=$(( $1 + 256 * ($2 + 256 * ($3 + 256 * ($4 + 256 * ($5 + 256 * ($6 + 256 * ($7 + 256 * $8))))))))\n"
	          "  [ $n -gt $done ] && /bin/dd bs=64k iflag=count_bytes count=$((n - done)) status=none "
	          "oflag=append conv=notrunc of=" + fed + "\n"
	          "  done=$n\n"
	          "done\n"
	          "exec /bin/dd bs=64k oflag=append conv=notrunc of=" + fed + "\n",
	          0755);
	std::string inst = Pack(prod, "many-installer", {"-t", tmp() + "/recording-tool"});
	std::string image = ReadFile(inst);
	StoredArchive a = ArchiveOf(image);
	ASSERT_GE(a.members.size(), 10u);
	RunResult gz = Decompressed(tmp(), a.bytes);
	ASSERT_EQ(gz.exit_code(), 0) << gz.err;
	// Member k, far enough from the first that the tool has been fed some
	// members by the time a worker reaches it.
	size_t k = a.members.size() / 2, before = 0;
	for (size_t m = 0; m < k; m++) before += a.inflated(m);
	std::string bad = image;
	size_t middle = a.at + a.members[k] + (a.members[k + 1] - a.members[k]) / 2;
	for (size_t i = 0; i < 16; i++) bad[middle + i] ^= (char)0x5a;
	WriteFile(tmp() + "/damaged", bad, 0755);
	std::string dest = tmp() + "/dest";
	for (std::string threads : {"1", "4"}) {
		SCOPED_TRACE(threads);
		unlink(fed.c_str());
		Proc r = Install({dest}, {"QN_UNPACK_THREADS=" + threads}, "", "", nullptr, tmp() + "/damaged");
		EXPECT_EQ(r.code(), 1) << r.err;
		EXPECT_TRUE(Contains(r.err, "The installer is damaged: " + T + "/qnsetup")) << r.err;
		EXPECT_TRUE(Contains(r.err, "/lodeball does not unpack (its SHA-256 is not the one recorded).\n")) << r.err;
		EXPECT_FALSE(Contains(r.err, "extractor:202")) << "the tool was stopped, not failed: " << r.err;
		EXPECT_FALSE(Contains(r.err, "records in")) << "the tool was let run to the end of its input: " << r.err;
		EXPECT_FALSE(Contains(r.err, "Installing Quillon")) << r.err;
		EXPECT_TRUE(IsEmptyDir(T));
		EXPECT_TRUE(DoesNotExist(dest));
		EXPECT_TRUE(DoesNotExist(ran)) << "the product's qn never ran";
		// What the tool got before it was killed (it may not have read
		// anything yet).
		std::string got = access(fed.c_str(), F_OK) == 0 ? ReadFile(fed) : "";
		EXPECT_LE(got.size(), before) << "bytes of the damaged member or later reached the tool";
		EXPECT_TRUE(gz.out.compare(0, got.size(), got) == 0) << "the tool got other bytes than the archive's";
	}
	// --check and --extract name the member, and --extract runs no tool.
	unlink(started.c_str());
	std::string named = "The installer is damaged: the archive does not unpack (member " + std::to_string(k + 1) + " of " +
	                    std::to_string(a.members.size()) + ": its SHA-256 is not the one recorded)";
	for (std::vector<std::string> args : {std::vector<std::string>{"--check"}, {"--extract", tmp() + "/x"}}) {
		SCOPED_TRACE(args[0]);
		Proc r = Install(args, {}, "", "", nullptr, tmp() + "/damaged");
		EXPECT_EQ(r.code(), 1) << r.err;
		EXPECT_TRUE(Contains(r.err, named)) << r.err;
		EXPECT_TRUE(DoesNotExist(started)) << "the tool ran";
		EXPECT_TRUE(DoesNotExist(tmp() + "/x/quillon"));
	}
}

// A stored member's file left in a reused directory is never written over:
// the unpack stops at it, with the workers that already unpack the archive,
// and names it.
TEST_F(InstallerTest, LeftoverStoredFileStopsTheUnpackUntouched)
{
	std::string many = Pack(ManyMemberTree(tmp() + "/many/quillon", ReadFile(kQn)), "many-installer");
	for (std::string inst : {kInstaller, many})
	for (std::string name : {"lode.exe.zz", "lodeball.zz"}) {
		SCOPED_TRACE(inst + ", " + name);
		std::string root = T;
		auto prep = [root, name]() {
			std::string d = root + "/qnsetup" + std::to_string(getpid());
			if (mkdir(d.c_str(), 0700) != 0) return 99;
			int fd = open((d + "/" + name).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
			return fd >= 0 && write(fd, "old", 3) == 3 && close(fd) == 0 ? 0 : 99;
		};
		Proc r = Install({tmp() + "/dest"}, {"QN_NOLINKS=", "QN_SAVE_INSTALL="}, "", "", prep, inst);
		EXPECT_EQ(r.code(), 1) << r.err;
		std::vector<std::string> kept = Names(T);
		ASSERT_EQ(kept.size(), 1u);
		std::string d = T + "/" + kept[0];
		EXPECT_TRUE(Contains(r.err, "extractor:421: " + d + "/" + name + ": File exists\n")) << r.err;
		EXPECT_TRUE(FileHasContents(d + "/" + name, "old")) << "an existing file is never truncated";
		EXPECT_TRUE(DoesNotExist(tmp() + "/dest"));
		RemoveTree(d);
	}
}

// An interrupt while the tool is fed an archive of many members reaches the
// tool; the workers stop, everything is removed, and the status is 128 + n.
TEST_F(InstallerTest, InterruptDuringAnUnpackOfManyMembersRemovesEverything)
{
	std::string mark = tmp() + "/tool-reading";
	std::string prod = ManyMemberTree(tmp() + "/many/quillon", ReadFile(kQn));
	// It reads a part of the archive, then no more, and the interrupt comes
	// while the installer waits on it.
	WriteFile(tmp() + "/stalling-tool",
	          "#!/bin/sh\n/usr/bin/head -c 1000000 >/dev/null\n: >" + mark + "\nexec /bin/sleep 60\n", 0755);
	std::string inst = Pack(prod, "stalling-installer", {"-t", tmp() + "/stalling-tool"});
	for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
		SCOPED_TRACE(strsignal(sig));
		Interrupted r = InterruptWhenMarked(inst, {"QN_NOLINKS=", "QN_UNPACK_THREADS=2"}, mark, sig);
		ASSERT_TRUE(r.marked) << "the tool never read: " << r.err;
		EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 128 + sig) << "status " << r.status << r.err;
		EXPECT_TRUE(Contains(r.err, "Cleaning up temp files in qnsetup")) << r.err;
		EXPECT_FALSE(Contains(r.err, "damaged")) << r.err;
		EXPECT_TRUE(IsEmptyDir(T));
		EXPECT_TRUE(DoesNotExist(tmp() + "/dest"));
	}
}

// On a terminal of 40 columns, the installer's controlling terminal, an
// interrupt typed there (the terminal echoes "^C" where the cursor stands)
// as soon as the unpack's line shows: no row of the line reaches the width,
// and the line is ended first, so that the clean-up line starts on a row of
// its own. The tool stalls, so that no run ends by itself; a run whose
// unpack was done before the interrupt came is tried again, a bounded
// number of times.
TEST_F(InstallerTest, InterruptOnANarrowTerminalEndsTheLineFirst)
{
	std::string prod = ManyMemberTree(tmp() + "/many/quillon", ReadFile(kQn));
	WriteFile(tmp() + "/stalling-tool", "#!/bin/sh\nexec /bin/sleep 60\n", 0755);
	std::string inst = Pack(prod, "stalling-installer", {"-t", tmp() + "/stalling-tool"});
	std::vector<std::string> envs = MakeEnv(Env({"QN_NOLINKS=", "QN_UNPACK_THREADS=1"}));
	std::vector<char *> ev = Pointers(envs);
	std::string dest = tmp() + "/dest";
	for (int attempt = 1; attempt <= 5; attempt++) {
		SCOPED_TRACE("attempt " + std::to_string(attempt));
		qntest::PseudoTerminal term;
		if (!term.ok()) GTEST_SKIP() << "no pseudo-terminal here";
		term.resize(40);
		pid_t p = fork();
		if (p == 0) {
			// A session of its own, whose controlling terminal the
			// pseudo-terminal becomes: a typed ^C interrupts it.
			setsid();
			int t = open(term.slave_name().c_str(), O_RDWR);
			ioctl(t, TIOCSCTTY, 0);
			int null = open("/dev/null", O_RDWR);
			dup2(null, 0);
			dup2(t, 1);
			dup2(t, 2);
			char *av[] = {const_cast<char *>(inst.c_str()), const_cast<char *>(dest.c_str()), nullptr};
			execve(av[0], av, ev.data());
			_exit(127);
		}
		term.close_slave();  // the installer and its children are its last writers
		std::string seen;
		bool typed = false;
		char buf[4096];
		for (;;) {
			ssize_t n = read(term.master(), buf, sizeof buf);
			if (n > 0) {
				seen.append(buf, (size_t)n);
				if (!typed && Contains(seen, "\rUnpacking ")) typed = write(term.master(), "\003", 1) == 1;
			} else if (n < 0 && errno == EINTR) {
				continue;
			} else {
				break;
			}
		}
		int st;
		ASSERT_EQ(waitpid(p, &st, 0), p);
		ASSERT_TRUE(typed) << seen;
		EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 128 + SIGINT) << "status " << st << seen;
		EXPECT_LE(WidestRow(seen, "Unpacking"), 39u) << "the line never wraps: " << seen;
		EXPECT_TRUE(IsEmptyDir(T));
		// Where the terminal's echo lands against our newline is the
		// kernel's timing: judged without it.
		std::string text = seen;
		for (size_t at; (at = text.find("^C")) != std::string::npos;) text.erase(at, 2);
		size_t clean = text.find("Cleaning up temp files in qnsetup");
		ASSERT_NE(clean, std::string::npos) << seen;
		EXPECT_TRUE(text[clean - 1] == '\n') << "a fresh line: " << seen;
		size_t line = text.rfind("\rUnpacking ", clean);
		ASSERT_NE(line, std::string::npos) << seen;
		if (!Contains(text.substr(line, clean - line), " 100%")) break;  // interrupted while it was shown
	}
}

// Interrupts at every message of a run and at moments spread over it: the
// temporary directory is gone afterwards, whatever the moment, and the run
// ends with 128 + the signal's number (or 0, had it ended first; or by the
// signal, had it come before the installer set out). Runs go
// several at a time, each with a temporary root of its own.
TEST_F(InstallerTest, InterruptAtAnyMomentLeavesNothingBehind)
{
	struct Shot {
		std::string message;  // sent once stderr holds it; empty: at delay_us after the start
		unsigned delay_us;
		int sig;
	};
	const char *const messages[] = {"Please wait while we unpack in ", "Installing Quillon in ",
	                                "Installed version information", "Installation directory: ",
	                                "Cleaning up temp files in "};
	const int sigs[] = {SIGINT, SIGTERM, SIGHUP};
	// How long one run takes here, for the spread of the moments.
	auto t0 = std::chrono::steady_clock::now();
	ASSERT_EQ(Install({tmp() + "/measured"}, {"QN_NOLINKS="}).code(), 0);
	unsigned span =
		(unsigned)std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count();
	RemoveTree(tmp() + "/measured");
	std::vector<Shot> shots;
	constexpr int kRounds = 6;
	for (int round = 0; round < kRounds; round++)
		for (const char *m : messages)
			for (int sig : sigs) shots.push_back({m, 0, sig});
	std::mt19937 random(20270101);
	for (int i = 0; i < 120; i++) shots.push_back({"", (unsigned)(random() % (span + span / 4 + 1)), sigs[i % 3]});

	struct Running {
		const Shot *shot;
		pid_t pid = -1;
		int err = -1;  // the read end of its standard error
		std::string text, root, dest;
		bool sent = false;
		std::chrono::steady_clock::time_point start;
	};
	constexpr size_t kAtOnce = 8;
	size_t stopped = 0;  // runs that a signal sent at a message stopped
	for (size_t first = 0; first < shots.size(); first += kAtOnce) {
		std::vector<Running> runs;
		for (size_t i = first; i < shots.size() && i < first + kAtOnce; i++) {
			Running r;
			r.shot = &shots[i];
			r.root = tmp() + "/t" + std::to_string(i);
			r.dest = tmp() + "/d" + std::to_string(i);
			ASSERT_EQ(mkdir(r.root.c_str(), 0700), 0);
			std::vector<std::string> envs = MakeEnv(Env({"QN_NOLINKS=", "TMPDIR=" + r.root}));
			std::vector<char *> ev = Pointers(envs);
			int p[2];
			ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
			r.start = std::chrono::steady_clock::now();
			r.pid = fork();
			if (r.pid == 0) {
				for (int sig : sigs) signal(sig, SIG_DFL);
				int null = open("/dev/null", O_RDWR);
				dup2(null, 0);
				dup2(null, 1);
				dup2(p[1], 2);
				char *av[] = {const_cast<char *>(kInstaller.c_str()), const_cast<char *>(r.dest.c_str()), nullptr};
				execve(av[0], av, ev.data());
				_exit(127);
			}
			close(p[1]);
			r.err = p[0];
			fcntl(r.err, F_SETFL, O_NONBLOCK);
			runs.push_back(std::move(r));
		}
		// Until every run's standard error has ended (it and what it ran
		// are gone), at most a minute.
		for (int tick = 0; tick < 60000; tick++) {
			std::vector<struct pollfd> fds;
			for (auto &r : runs)
				if (r.err >= 0) fds.push_back({r.err, POLLIN, 0});
			if (fds.empty()) break;
			poll(fds.data(), fds.size(), 1);
			for (auto &r : runs) {
				if (r.err < 0) continue;
				char buf[4096];
				ssize_t n = read(r.err, buf, sizeof buf);
				if (n > 0) r.text.append(buf, (size_t)n);
				if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR && errno != EWOULDBLOCK)) {
					close(r.err);
					r.err = -1;
				}
				auto now = std::chrono::steady_clock::now();
				bool due = r.shot->message.empty()
				               ? now - r.start >= std::chrono::microseconds(r.shot->delay_us)
				               : Contains(r.text, r.shot->message);
				if (!r.sent && due) {
					kill(r.pid, r.shot->sig);
					r.sent = true;
				}
			}
		}
		for (auto &r : runs) {
			if (r.err >= 0) {
				kill(r.pid, SIGKILL);
				close(r.err);
			}
			int st;
			ASSERT_EQ(waitpid(r.pid, &st, 0), r.pid);
			SCOPED_TRACE(r.shot->message.empty() ? "at " + std::to_string(r.shot->delay_us) + " us"
			                                      : "at \"" + r.shot->message + "\"");
			SCOPED_TRACE(strsignal(r.shot->sig));
			if (!r.shot->message.empty()) {
				EXPECT_TRUE(r.sent) << r.text;
				if (WIFEXITED(st) && WEXITSTATUS(st) == 128 + r.shot->sig) stopped++;
			}
			// Killed by the signal: it came before the installer had made
			// anything.
			EXPECT_TRUE((WIFEXITED(st) && (WEXITSTATUS(st) == 128 + r.shot->sig || WEXITSTATUS(st) == 0)) ||
			            (WIFSIGNALED(st) && WTERMSIG(st) == r.shot->sig && r.text.empty()))
			    << "status " << st << "\n" << r.text;
			EXPECT_TRUE(IsEmptyDir(r.root)) << r.text;
			RemoveTree(r.root);
			RemoveTree(r.dest);
		}
	}
	// A run may end before a signal sent at one of its last messages reaches
	// it; most signals find it at work.
	EXPECT_GT(stopped, std::size(messages) * std::size(sigs) * kRounds / 2);
}

// A cut download (the most common damaged image) is named before anything
// runs, wherever the cut falls from the last byte down into the payload,
// which the image carries last.
TEST_F(InstallerTest, CutImageIsReportedBeforeAnythingRuns)
{
	std::string image = ReadFile(kInstaller);
	std::vector<size_t> at = Members(image);
	ASSERT_FALSE(at.empty());
	const size_t whole = image.size(), payload = at[0] - 4;
	std::vector<size_t> keep = {whole - 1, whole - 2, whole - 4096};
	for (int i = 0; i < 16; i++) keep.push_back(payload + (whole - payload) * i / 16);
	// A qn on the PATH records whether anything was run.
	WriteFile(bin + "/qn", "#!/bin/sh\necho ran >>" + tmp() + "/qn-ran\n", 0755);
	for (size_t k : keep) {
		SCOPED_TRACE(k);
		std::string cut = tmp() + "/cut";
		WriteFile(cut, image.substr(0, k), 0755);
		Proc r = Install({tmp() + "/dest"}, {}, "", "", nullptr, cut);
		EXPECT_EQ(r.code(), 1) << r.err;
		EXPECT_EQ(r.err, "The installer is incomplete: it has " + std::to_string(k) + " of its " +
		                     std::to_string(whole) + " bytes. Download it again.\n");
		EXPECT_TRUE(IsEmptyDir(T));
		EXPECT_TRUE(DoesNotExist(tmp() + "/qn-ran")) << "nothing was run";
		EXPECT_TRUE(DoesNotExist(tmp() + "/dest"));
	}
}

TEST_F(InstallerTest, FullOrNoexecTemporaryFileSystemIsNamed)
{
	// 3,000 files of 10 bytes: few bytes, but 3,000 blocks and inodes.
	for (int i = 0; i < 3000; i++) WriteFile(tmp() + "/small/quillon/f/" + std::to_string(i), "0123456789");
	WriteFile(tmp() + "/small/quillon/qn", "#!/bin/sh\nexit 0\n", 0755);
	const std::string small = Pack(tmp() + "/small/quillon", "small-installer");
	// A tmpfs of our own, mounted in a mount namespace of the child only.
	const struct {
		const char *what;
		const char *options;
		unsigned long flags;
		std::string message, installer;
	} cases[] = {
		{"noexec", "size=64m", MS_NOEXEC, kNoExecHead, kInstaller},
		{"too small", "size=64k", 0, "Not enough room in ", kInstaller},
		{"too few blocks for many small files", "size=8m", 0, "Not enough room in ", small},
		{"too few inodes", "size=64m,nr_inodes=12", 0, "Not enough room in ", kInstaller},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		std::string mnt = tmp() + "/mnt", leftover = tmp() + "/leftover";
		mkdir(mnt.c_str(), 0700);
		std::vector<std::string> envs = MakeEnv(Env({"TMPDIR=" + mnt}));
		std::string out = tmp() + "/out", err = tmp() + "/err", dest = tmp() + "/dest";
		pid_t p = fork();
		if (p == 0) {
			if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
			    mount("tmpfs", mnt.c_str(), "tmpfs", c.flags, c.options) != 0 || chmod(mnt.c_str(), 0700) != 0)
				_exit(77);
			std::vector<char *> ev = Pointers(envs);
			pid_t q = fork();
			if (q == 0) {
				int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
				int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
				dup2(o, 1);
				dup2(e, 2);
				char *av[] = {const_cast<char *>(c.installer.c_str()), const_cast<char *>(dest.c_str()), nullptr};
				execve(av[0], av, ev.data());
				_exit(127);
			}
			int st;
			waitpid(q, &st, 0);
			// The mount goes with this process: look at it now.
			std::string names;
			for (auto &n : Names(mnt)) names += n + "\n";
			WriteFile(leftover, names);
			_exit(WIFEXITED(st) ? WEXITSTATUS(st) : 98);
		}
		int st;
		waitpid(p, &st, 0);
		if (WIFEXITED(st) && WEXITSTATUS(st) == 77) GTEST_SKIP() << "no mount namespace for a tmpfs here";
		EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1) << ReadFile(err);
		EXPECT_TRUE(Contains(ReadFile(err), c.message + mnt + "/qnsetup")) << ReadFile(err);
		EXPECT_TRUE(Contains(ReadFile(err), "TMPDIR")) << ReadFile(err);
		EXPECT_TRUE(FileHasContents(leftover, "")) << "no temporary directory left";
		EXPECT_TRUE(DoesNotExist(dest));
	}
}

// A destination without room for the tree is named with the figures before
// anything is unpacked, and nothing is left there or in TMPDIR; where
// TMPDIR shares its file system, a tree that is moved into place asks for
// its room once, one that is copied (QN_SAVE_INSTALL keeps the unpacked
// one) twice. The install tool's destination, which the installer does
// not know, qn checks before it copies the tree there.
TEST_F(InstallerTest, FullDestinationIsNamedBeforeAnythingIsUnpacked)
{
	const std::string mnt = tmp() + "/mnt", prog = kInstaller + ": ";
	// What the unpack takes, as the temporary directory's check says it.
	std::string unpack_kb;
	{
		qntest::ScopedTmpfs fs(mnt, "size=64k");
		if (!fs.why().empty()) {
			GTEST_SKIP() << fs.why();
		}
		ASSERT_EQ(mkdir((mnt + "/t").c_str(), 0700), 0);
		Proc r = Install({tmp() + "/dest"}, {"TMPDIR=" + mnt + "/t", "QN_NOLINKS="});
		const std::string head = "unpacking needs ";
		size_t at = r.err.find(head);
		ASSERT_NE(at, std::string::npos) << r.err;
		unpack_kb = r.err.substr(at + head.size(), r.err.find(' ', at + head.size()) - at - head.size());
	}
	// Room for the unpack, the record and a little more, but not for the
	// tree twice.
	const std::string shared = "size=" + std::to_string(std::stoull(unpack_kb) + 64) + "k";
	const struct {
		const char *what;
		std::string options;
		bool tmpdir_there, dest_there, keep;
		bool asked;  // the install tool asks for the destination: qn checks it before it copies
		int code;
		std::vector<std::string> says;
		std::string name = "/dest";  // the destination in its directory
	} rows[] = {
		{"too few blocks in the destination", "size=256k", false, true, false, false, 1,
		 {prog + "not enough room in " + mnt + "/dest: installing needs ",
		  " KB are free; free some space there or choose another directory.\n"}},
		{"too few inodes in the destination", "size=64m,nr_inodes=8", false, true, false, false, 1,
		 {prog + "not enough room in " + mnt + "/dest: installing makes ",
		  " more can be made; free some there or choose another directory.\n"}},
		{"a roomy destination and a full TMPDIR", "size=64k", true, false, false, false, 1,
		 {"Not enough room in " + mnt + "/t/qnsetup", "Set TMPDIR to a directory on a file system with more room"}},
		{"one file system, the tree moved", shared, true, true, false, false, 0,
		 {"Installing Quillon in " + mnt + "/dest\n"}},
		{"one file system, the tree copied", shared, true, true, true, false, 1,
		 {prog + "not enough room in " + mnt + "/dest: installing needs ",
		  " KB there, unpacking in TMPDIR on the same file system included, and only "}},
		{"the install tool, too few blocks in the destination", "size=256k", false, true, false, true, 1,
		 {"qn: not enough room in " + mnt + "/a/b/dest: installing needs ",
		  " KB are free; free some space there or choose another directory\n"},
		 "/a/b/dest"},
		{"the install tool, too few inodes in the destination", "size=64m,nr_inodes=8", false, true, false, true, 1,
		 {"qn: not enough room in " + mnt + "/dest: installing makes ",
		  " more can be made; free some there or choose another directory\n"}},
	};
	std::string left_out;
	for (auto &row : rows) {
		SCOPED_TRACE(row.what);
		// ThreadSanitizer's runtime keeps a file of up to 512 KB in TMPDIR
		// while each of its programs runs (tsan.rodata.PID, unlinked but
		// mapped), and in some runs none: the room left in a TMPDIR sized
		// to the unpack is not known there.
		if (QN_THREAD_SANITIZER && row.tmpdir_there && row.dest_there) {
			left_out += std::string(left_out.empty() ? "" : ", ") + "\"" + row.what + "\"";
			continue;
		}
		qntest::ScopedTmpfs fs(mnt, row.options);
		ASSERT_EQ(fs.why(), "");
		const std::string tmpdir = row.tmpdir_there ? mnt + "/t" : T, dest = (row.dest_there ? mnt : tmp()) + row.name;
		if (row.tmpdir_there) {
			ASSERT_EQ(mkdir(tmpdir.c_str(), 0700), 0);
		}
		std::vector<std::string> env = {"TMPDIR=" + tmpdir, "QN_NOLINKS="};
		if (row.keep) env.push_back("QN_SAVE_INSTALL=1");
		Proc r = row.asked ? Install({}, env, dest + "\ny\n") : Install({dest}, env);
		EXPECT_EQ(r.code(), row.code) << r.err;
		for (const std::string &s : row.says) EXPECT_TRUE(Contains(r.err, s)) << s << "\n" << r.err;
		if (row.code == 0) {
			EXPECT_TRUE(qntest::HasMode(dest + "/qn", 0755));
			continue;
		}
		EXPECT_TRUE(DoesNotExist(dest));
		EXPECT_FALSE(Contains(r.err, "Installing Quillon")) << "qn was not run";
		// Nothing beside the destination either (not the directories on the
		// way that qn would make), and no more in TMPDIR than
		// QN_SAVE_INSTALL keeps: its empty qnsetup directory.
		std::vector<std::string> left = Names(mnt);
		EXPECT_EQ(left, row.tmpdir_there ? std::vector<std::string>{"t"} : std::vector<std::string>{});
		left = Names(tmpdir);
		EXPECT_EQ(left.size(), row.keep ? 1u : 0u);
		if (row.keep && left.size() == 1) {
			EXPECT_TRUE(IsEmptyDir(tmpdir + "/" + left[0]));
		}
	}
	if (!left_out.empty()) {
		GTEST_SKIP() << "under ThreadSanitizer, whose runtime keeps up to 512 KB in TMPDIR while a program runs (in some "
		                "runs none), the rows " << left_out << " are left out: they need the room in TMPDIR known";
	}
}

// The temporary space an install takes is about the product's, not the
// compressed copy, the archive and the tree at once: where holes can be
// punched, the stored copy and the archive lode has read go as the unpack
// goes. A tmpfs of 1.2 times the installed size plus the installer takes the
// whole install (the file system refuses any block more), and one of the
// installed size alone is refused before anything is written, asking for
// no more than that bound. A product of files that lode's workers make and
// of one that it makes as its data comes (over 16 MiB).
TEST_F(InstallerTest, TemporarySpaceIsAboutTheProduct)
{
	std::mt19937 rng(20);
	uint64_t installed = 0;
	auto put = [&](const std::string &name, size_t size) {
		std::string data(size, 0);
		// Sixteen letters: the image compresses the tree to about half.
		for (char &c : data) c = (char)('a' + (rng() & 15));
		WriteFile(tmp() + "/big/quillon/" + name, data);
		installed += (size + 4095) / 4096 * 4096;
	};
	for (int i = 0; i < 4; i++) put("lib/part" + std::to_string(i), 4u << 20);
	put("data/whole", 18u << 20);
	const std::string qn = ReadFile(QN_QN);
	WriteFile(tmp() + "/big/quillon/qn", qn, 0755);
	installed += (qn.size() + 4095) / 4096 * 4096 + 3 * 4096;  // qn, and the top, lib and data
	const std::string inst = Pack(tmp() + "/big/quillon", "big-installer");
	struct stat sb;
	ASSERT_EQ(stat(inst.c_str(), &sb), 0);
	const uint64_t bound = installed * 12 / 10 + (uint64_t)sb.st_size;
	const struct {
		const char *what;
		uint64_t size;
		bool installs;
	} cases[] = {
		{"1.2 times the installed size and the installer", bound, true},
		{"the installed size", installed, false},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		const std::string mnt = tmp() + "/mnt", dest = tmp() + "/dest";
		RemoveTree(dest);
		qntest::ScopedTmpfs fs(mnt, "size=" + std::to_string((c.size + 4095) / 4096 * 4) + "k");
		if (!fs.why().empty()) GTEST_SKIP() << fs.why();
		ASSERT_EQ(chmod(mnt.c_str(), 0700), 0);
		Proc r = Install({dest}, {"TMPDIR=" + mnt, "QN_NOLINKS="}, "", "", nullptr, inst);
		if (c.installs) {
			EXPECT_EQ(r.code(), 0) << r.err;
			EXPECT_TRUE(FileHasContents(dest + "/data/whole", ReadFile(tmp() + "/big/quillon/data/whole")));
			EXPECT_TRUE(FileHasContents(dest + "/lib/part3", ReadFile(tmp() + "/big/quillon/lib/part3")));
			EXPECT_TRUE(IsEmptyDir(mnt));
			continue;
		}
		EXPECT_EQ(r.code(), 1) << r.err;
		ASSERT_TRUE(Contains(r.err, "Not enough room in " + mnt + "/qnsetup")) << r.err;
		const size_t at = r.err.find(": unpacking needs ");
		ASSERT_NE(at, std::string::npos) << r.err;
		const uint64_t asked = std::stoull(r.err.substr(at + 18)) * 1024;
		EXPECT_GE(asked, installed) << r.err;
		EXPECT_LE(asked, bound) << "the room asked for is what is held at once: " << r.err;
		EXPECT_TRUE(DoesNotExist(dest));
	}
}

// The inspection options read the payload from the image alone: nothing in
// TMPDIR, no qn run, whatever the option finds.
TEST_F(InstallerTest, InspectionOptionsInstallAndRunNothing)
{
	WriteFile(bin + "/qn", "#!/bin/sh\necho ran >>" + tmp() + "/qn-ran\n", 0755);
	std::string image = ReadFile(kInstaller);
	std::vector<size_t> at = Members(image);
	ASSERT_EQ(at.size(), 2u) << "the tool's object, then the archive's";
	std::string bad = image;
	for (size_t i = 0; i < 16; i++) bad[at[1] + 1000 + i] ^= (char)0x5a;
	WriteFile(tmp() + "/damaged", bad, 0755);
	// A byte of the archive member's gzip header that inflating ignores
	// (its time stamp): only the recorded SHA-256 tells.
	std::string stamp = image;
	stamp[at[1] + 4] ^= 1;
	WriteFile(tmp() + "/stamp-damaged", stamp, 0755);

	// What --list must show of the sample tree.
	std::string listing;
	size_t entries = 0;
	for (auto &[name, what] : SnapshotTree(kTree)) {
		char line[2048];
		std::string path = kTree + "/" + name;
		struct stat sb;
		ASSERT_EQ(lstat(path.c_str(), &sb), 0);
		if (what[0] == 'f') {
			snprintf(line, sizeof line, "file     %04o %10llu  quillon/%s\n", (unsigned)(sb.st_mode & 0777),
			         (unsigned long long)sb.st_size, name.c_str());
		} else if (what[0] == 'l') {
			snprintf(line, sizeof line, "symlink  0777 %10zu  quillon/%s -> %s\n", what.size() - 2, name.c_str(),
			         what.c_str() + 2);
		} else {
			continue;
		}
		listing += line;
		entries++;
	}
	const struct {
		const char *what;
		std::vector<std::string> args;
		std::string installer;
		int code;
		std::string out, err;  // out: a prefix; err: exact
	} cases[] = {
		{"--list", {"--list"}, kInstaller, 0, listing, ""},
		{"--info", {"--info"}, kInstaller, 0, "Product:          Quillon\nVersion:          ", ""},
		{"--check", {"--check"}, kInstaller, 0, "The installer is whole: " + std::to_string(entries) + " entries, ", ""},
		{"--check, damaged", {"--check"}, tmp() + "/damaged", 1, "", ""},
		{"--check, time stamp damaged", {"--check"}, tmp() + "/stamp-damaged", 1, "", ""},
		// Every member is checked before any is listed.
		{"--list, time stamp damaged", {"--list"}, tmp() + "/stamp-damaged", 1, "", ""},
		{"--extract, time stamp damaged", {"--extract", tmp() + "/x"}, tmp() + "/stamp-damaged", 1, "", ""},
		{"--version", {"--version"}, kInstaller, 0, "Installer of Quillon ", ""},
		{"--help", {"--help"}, kInstaller, 0, "usage: quillon-installer [DIRECTORY | -u | --upgrade]\n", ""},
		{"--list with a word after it", {"--list", "x"}, kInstaller, 2, "", kInstaller + ": --list takes no argument\n"},
		{"--extract without a directory", {"--extract"}, kInstaller, 2, "",
		 kInstaller + ": --extract takes one directory\n"},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		Proc r = Install(c.args, {}, "", "", nullptr, c.installer);
		EXPECT_EQ(r.code(), c.code) << r.err;
		EXPECT_EQ(r.out.substr(0, c.out.size()), c.out);
		if (c.code == 1) {
			EXPECT_TRUE(Contains(r.err, "The installer is damaged: the archive does not unpack (")) << r.err;
		} else if (c.code == 0 || !c.err.empty()) {
			EXPECT_EQ(r.err, c.err);
		}
		EXPECT_TRUE(IsEmptyDir(T));
		EXPECT_TRUE(DoesNotExist(tmp() + "/qn-ran")) << "nothing was run";
	}
	Proc help = Install({"--help"});
	// Named as it was run: a download keeps the name it was saved under.
	const std::string renamed = tmp() + "/quillon-2.0-setup";
	WriteFile(renamed, ReadFile(kInstaller), 0755);
	Proc named = Install({"--help"}, {}, "", "", nullptr, renamed);
	EXPECT_EQ(named.code(), 0);
	EXPECT_EQ(named.out.substr(0, named.out.find("\n\n")),
	          "usage: quillon-2.0-setup [DIRECTORY | -u | --upgrade]\n"
	          "       quillon-2.0-setup --list | --info | --check | --version | --help\n"
	          "       quillon-2.0-setup --extract DIRECTORY");
	for (const char *v : {"TMPDIR", "QN_NOLINKS", "QN_LINKDIR", "QN_SAVE_INSTALL", "QN_UNPACK_THREADS", "DISPLAY", "Exit status",
	                      "2 a usage error of an\ninspection option"}) {
		EXPECT_TRUE(Contains(help.out, v)) << v;
	}
}

// The inspection options stream the payload out of the image: the image's
// pages leave memory again once inflated, so a product much larger than
// the installer's own needs never sits in memory whole.
TEST_F(InstallerTest, InspectionHoldsNoPayloadInMemory)
{
	if (QN_THREAD_SANITIZER) GTEST_SKIP() << "ThreadSanitizer's shadow memory grows with every byte read";
	std::string prod = tmp() + "/big/quillon";
	WriteFile(prod + "/qn", ReadFile(kQn), 0755);
	// Written a piece at a time: a child's peak counts what it was forked
	// with, so the test never holds much itself.
	WriteFile(prod + "/data/noise.bin", "");
	FILE *f = fopen((prod + "/data/noise.bin").c_str(), "w");
	ASSERT_TRUE(f);
	unsigned x = 2463534242u;  // xorshift: bytes that do not compress
	std::vector<unsigned> piece(1 << 18);
	for (int n = 0; n < 96; n++) {
		for (unsigned &w : piece) {
			x ^= x << 13;
			x ^= x >> 17;
			x ^= x << 5;
			w = x;
		}
		ASSERT_EQ(fwrite(piece.data(), 4, piece.size(), f), piece.size());
	}
	ASSERT_EQ(fclose(f), 0);
	std::string inst = Pack(prod, "big-installer");
	for (std::vector<std::string> args : {std::vector<std::string>{"--list"}, {"--check"}, {"--extract", tmp() + "/x"}}) {
		SCOPED_TRACE(args[0]);
		Proc r = Install(args, {}, "", "", nullptr, inst);
		EXPECT_EQ(r.code(), 0) << r.err;
		EXPECT_LT(r.peak_kib, 48 << 10) << "KiB at the peak, for a payload of 96 MiB";
		EXPECT_TRUE(IsEmptyDir(T));
	}
	EXPECT_TRUE(SameTree(prod, tmp() + "/x/quillon"));
}

// An interrupt while --extract runs goes on to lode, which removes the
// entry it was making; the installer then removes what it made and ends
// with 128 + the signal's number.
TEST_F(InstallerTest, InterruptDuringExtractReachesTheArchiveTool)
{
	std::string prod = tmp() + "/big/quillon";
	WriteFile(prod + "/qn", ReadFile(kQn), 0755);
	WriteFile(prod + "/data/noise.bin", Noise(64u << 20));
	std::string inst = Pack(prod, "big-installer"), dir = tmp() + "/x";
	std::vector<std::string> envs = MakeEnv(Env());
	std::vector<char *> ev = Pointers(envs);
	pid_t p = fork();
	if (p == 0) {
		for (int sig : {SIGINT, SIGTERM, SIGHUP}) signal(sig, SIG_DFL);
		int err = open((tmp() + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
		dup2(err, 2);
		char *av[] = {const_cast<char *>(inst.c_str()), const_cast<char *>("--extract"), const_cast<char *>(dir.c_str()),
		              nullptr};
		execve(av[0], av, ev.data());
		_exit(127);
	}
	// lode is at work once the big file is there, before the installer
	// has fed it all of it.
	std::string file = dir + "/quillon/data/noise.bin";
	for (int i = 0; i < 20000 && access(file.c_str(), F_OK) != 0; i++) usleep(500);
	kill(p, SIGINT);
	int st;
	ASSERT_EQ(waitpid(p, &st, 0), p);
	EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 128 + SIGINT) << "status " << st << ": " << ReadFile(tmp() + "/err");
	EXPECT_TRUE(DoesNotExist(file)) << "lode removed the file it was making";
	EXPECT_TRUE(DoesNotExist(dir)) << "the tree cut short goes, and the directory made for it";
	EXPECT_TRUE(IsEmptyDir(T));
}

// --extract runs the carried tool from a memory file, which stays open
// across the exec, so that a tool an interpreter runs (a script here; an
// emulated program of another architecture alike) opens it by its /dev/fd
// name.
TEST_F(InstallerTest, ExtractRunsACarriedToolThatAnInterpreterRuns)
{
	WriteFile(tmp() + "/tool", std::string("#!/bin/sh\nexec ") + LODE_BIN + " \"$@\"\n", 0755);
	std::string inst = Pack(kTree, "script-tool-installer", {"-t", tmp() + "/tool"});
	std::string dir = tmp() + "/tree";
	Proc r = Install({"--extract", dir}, {}, "", "", nullptr, inst);
	ASSERT_EQ(r.code(), 0) << r.err;
	EXPECT_TRUE(SameTree(kTree, dir + "/quillon"));
	EXPECT_TRUE(IsEmptyDir(T));
}

// --list writes one line per entry with names escaped as the installation
// record escapes them, so that a name with a blank, a line end or a
// backslash in it reads back as one field of one line.
TEST_F(InstallerTest, ListEscapesNamesAsTheRecordDoes)
{
	std::string top = tmp() + "/odd/quillon";
	WriteFile(top + "/qn", ReadFile(kQn), 0755);
	WriteFile(top + "/my file", "a\n", 0644);
	WriteFile(top + "/two\nlines", "b\n", 0644);
	WriteFile(top + "/back\\slash\x7f\xc3\xa9", "c\n", 0644);
	ASSERT_EQ(symlink("a target\n", (top + "/link").c_str()), 0);
	std::string inst = Pack(top, "odd-installer");
	Proc r = Install({"--list"}, {}, "", "", nullptr, inst);
	ASSERT_EQ(r.code(), 0) << r.err;
	const char *const lines[] = {
	    "file     0644          2  quillon/back\\134slash\\177\xc3\xa9\n",
	    "symlink  0777          9  quillon/link -> a\\040target\\012\n",
	    "file     0644          2  quillon/my\\040file\n",
	    "file     0644          2  quillon/two\\012lines\n",
	};
	for (const char *line : lines) EXPECT_TRUE(Contains(r.out, line)) << line << "\nin:\n" << r.out;
	size_t n = 0;
	for (char c : r.out) n += c == '\n';
	EXPECT_EQ(n, 5u) << "one line per entry: " << r.out;
}

// --version names the product even where the version leaves it out.
TEST_F(InstallerTest, VersionNamesTheProduct)
{
	std::string top = tmp() + "/v2/quillon";
	WriteFile(top + "/qn", ReadFile(kQn), 0755);
	WriteFile(top + "/VERSION", "2.0\n", 0644);
	const struct {
		std::string installer, out;
	} rows[] = {{Pack(top, "v2-installer"), "Installer of Quillon 2.0\n"},
	            {kInstaller, "Installer of Quillon 1.0 (stand-in)\n"}};
	for (auto &row : rows) {
		SCOPED_TRACE(row.installer);
		Proc r = Install({"--version"}, {}, "", "", nullptr, row.installer);
		EXPECT_EQ(r.code(), 0) << r.err;
		EXPECT_EQ(r.out, row.out);
	}
}

TEST_F(InstallerTest, ExtractOptionMakesTheProductTreeOnly)
{
	WriteFile(bin + "/qn", "#!/bin/sh\necho ran >>" + tmp() + "/qn-ran\n", 0755);
	std::string dir = tmp() + "/tree";
	Proc r = Install({"--extract", dir});
	ASSERT_EQ(r.code(), 0) << r.err;
	EXPECT_EQ(r.err, "");
	EXPECT_TRUE(SameTree(kTree, dir + "/quillon"));
	EXPECT_TRUE(IsEmptyDir(T));
	EXPECT_TRUE(DoesNotExist(tmp() + "/qn-ran"));
	// Into a file: refused, with the reason.
	WriteFile(tmp() + "/plain", "x");
	r = Install({"--extract", tmp() + "/plain"});
	EXPECT_EQ(r.code(), 1);
	EXPECT_EQ(r.err, "Cannot extract into " + tmp() + "/plain: Not a directory.\n");
	// Into a directory that holds a quillon already (an earlier extract, a
	// cut one too): refused before anything is written, whatever it holds.
	WriteFile(dir + "/quillon/README", "changed\n");
	r = Install({"--extract", dir});
	EXPECT_EQ(r.code(), 1);
	EXPECT_EQ(r.err, "Cannot extract into " + dir + ": it holds a quillon already; remove it or choose another directory.\n");
	EXPECT_TRUE(FileHasContents(dir + "/quillon/README", "changed\n"));
	// Into a directory of other things, named relatively and through a
	// link to it: they stay.
	WriteFile(tmp() + "/other/mine", "mine\n");
	ASSERT_EQ(symlink("other", (tmp() + "/to-other").c_str()), 0);
	for (std::string name : {"other", "to-other"}) {
		SCOPED_TRACE(name);
		RemoveTree(tmp() + "/other/quillon");
		r = Install({"--extract", name});
		ASSERT_EQ(r.code(), 0) << r.err;
		EXPECT_TRUE(SameTree(kTree, tmp() + "/other/quillon"));
		EXPECT_TRUE(FileHasContents(tmp() + "/other/mine", "mine\n"));
	}
	// A directory another user could change, or lead us away from, is
	// refused before anything is made: a link of his on the way, a
	// directory of his, one that others may write in (unless sticky).
	const struct {
		const char *what;
		std::string dir;
		mode_t mode;
		bool foreign;   // the directory (or the link) belongs to nobody
		std::string refusal;  // empty: extracted
	} cases[] = {
		{"a link of another user's", "to-other", 0, true, "to-other is a symbolic link of another user's.\n"},
		{"a directory of another user's", "theirs", 0755, true,
		 "theirs belongs to another user,\nso another user could lead the tree elsewhere."},
		{"a directory on the way of another user's", "theirs/sub", 0755, true,
		 "theirs belongs to another user,\nso another user could lead the tree elsewhere."},
		{"a directory others may write in", "open", 0777, false,
		 "open may be written by other users and is not sticky,\n"},
		{"a sticky directory others may write in", "sticky", 01777, false, ""},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		if (c.foreign && geteuid() != 0) continue;  // needs chown
		RemoveTree(tmp() + "/other/quillon");
		std::string top = tmp() + "/" + c.dir.substr(0, c.dir.find('/'));
		if (c.mode) {
			ASSERT_EQ(mkdir(top.c_str(), 0700), 0);
			if (c.dir.find('/') != std::string::npos) {
				ASSERT_EQ(mkdir((tmp() + "/" + c.dir).c_str(), 0755), 0);
			}
			ASSERT_EQ(chmod(top.c_str(), c.mode), 0);
			if (c.foreign) {
				ASSERT_EQ(chown(top.c_str(), 65534, 65534), 0);
			}
		} else if (c.foreign) {
			ASSERT_EQ(lchown(top.c_str(), 65534, 65534), 0);
		}
		r = Install({"--extract", c.dir});
		if (c.refusal.empty()) {
			EXPECT_EQ(r.code(), 0) << r.err;
			EXPECT_TRUE(SameTree(kTree, tmp() + "/" + c.dir + "/quillon"));
		} else {
			EXPECT_EQ(r.code(), 1) << r.err;
			EXPECT_EQ(r.err.rfind("Cannot extract into " + c.dir + ": " + c.refusal, 0), 0u) << r.err;
			EXPECT_TRUE(DoesNotExist(tmp() + "/other/quillon"));
			EXPECT_TRUE(DoesNotExist(tmp() + "/" + c.dir + "/quillon"));
		}
		if (c.mode) RemoveTree(top);
	}
	EXPECT_TRUE(IsEmptyDir(T));
}

// Another user swaps a directory on DIR's way between his own directory and
// his link to a directory only root may enter, over and over, while root
// extracts: the tree never lands in the root-only directory (the name is
// walked without following his link, and his directory is refused), in a
// sticky shared directory as in his own.
TEST_F(InstallerTest, ExtractRaceNeverLeadsIntoARootOnlyDirectory)
{
	if (geteuid() != 0) GTEST_SKIP() << "needs root, for the second user";
	if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs setpriv, for the second user";
	ASSERT_EQ(chmod(tmp().c_str(), 0711), 0);
	std::string vault = tmp() + "/vault";
	ASSERT_EQ(mkdir(vault.c_str(), 0700), 0);
	std::string probe = tmp() + "/exchange";
	WriteFile(probe, ReadFile(QN_EXCHANGE_PROBE), 0755);
	for (bool sticky : {true, false}) {
		SCOPED_TRACE(sticky ? "in a sticky shared directory" : "in his own directory");
		std::string shared = tmp() + "/shared";
		ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
		ASSERT_EQ(chmod(shared.c_str(), sticky ? 01777 : 0755), 0);
		if (!sticky) {
			ASSERT_EQ(chown(shared.c_str(), 65534, 65534), 0);
		}
		std::vector<std::string> setup = {"/usr/bin/setpriv", "--reuid", "nobody", "--regid", "nogroup", "--clear-groups",
		                                  "/bin/sh", "-c", "cd " + shared + " && mkdir x && ln -s " + vault + " y"};
		RunResult made = qntest::Run(setup);
		ASSERT_EQ(made.exit_code(), 0) << made.err;
		// The swaps run until the loop below is over, whichever way it ends.
		struct Flipper {
			pid_t pid;
			int status = -1;
			int stop()
			{
				if (pid > 0) {
					kill(pid, SIGKILL);
					waitpid(pid, &status, 0);
					pid = -1;
				}
				return status;
			}
			~Flipper() { stop(); }
		} flipper{fork()};
		if (flipper.pid == 0) {
			if (chdir(shared.c_str()) != 0) _exit(99);
			execl("/usr/bin/setpriv", "setpriv", "--reuid", "nobody", "--regid", "nogroup", "--clear-groups",
			      probe.c_str(), "x", "y", (char *)nullptr);
			_exit(127);
		}
		int refused = 0;
		for (int run = 0; run < 40; run++) {
			Proc r = Install({"--extract", shared + "/x/sub"});
			if (r.code() == 1 && Contains(r.err, "Cannot extract into " + shared + "/x/sub: ")) refused++;
			EXPECT_TRUE(IsEmptyDir(vault)) << "run " << run << ": " << r.err;
			RemoveTree(vault + "/quillon");
		}
		int st = flipper.stop();
		EXPECT_TRUE(WIFSIGNALED(st)) << "the swaps stopped: status " << st;
		EXPECT_EQ(refused, 40) << "every run is refused: the name leads through his link or his directory";
		RemoveTree(shared);
	}
}

// A failed --extract takes back what it made: nothing at all for a damaged
// installer, and a tree cut short by a full disk (here, a file size limit
// that stops lode halfway) is removed with DIR when DIR was made for it.
// A DIR that was there keeps what it held.
TEST_F(InstallerTest, FailedExtractRemovesWhatItMade)
{
	// A product with a file larger than the archive tool, which a file size
	// limit between the two sizes lets the installer write (into memory)
	// and stops lode at.
	std::string own = ReadFile(kInstaller);
	size_t record = own.rfind("QNPAYLD1", Members(own).at(0));
	ASSERT_NE(record, std::string::npos);
	uint64_t tool;
	memcpy(&tool, own.data() + record + offsetof(struct payload_manifest, tool_size), sizeof tool);
	std::string prod = tmp() + "/big/quillon";
	WriteFile(prod + "/qn", ReadFile(kQn), 0755);
	WriteFile(prod + "/VERSION", "3.0-big\n");
	// Large enough for several members, whatever the tool's size.
	WriteFile(prod + "/data/big", WordText(std::max<uint64_t>(tool, 6u << 20) + (2u << 20)));
	std::string inst = Pack(prod, "big-installer");
	std::string image = ReadFile(inst);
	StoredArchive a = ArchiveOf(image);
	ASSERT_GE(a.members.size(), 2u);
	std::string bad = image;
	for (size_t i = 0; i < 16; i++) bad[a.at + a.members[1] + 100 + i] ^= (char)0x5a;
	WriteFile(tmp() + "/damaged", bad, 0755);
	const rlim_t limit = tool + (1u << 20);
	auto small_files = [limit] {
		struct rlimit rl = {limit, limit};
		return setrlimit(RLIMIT_FSIZE, &rl) == 0 && signal(SIGXFSZ, SIG_IGN) != SIG_ERR ? 0 : 99;
	};
	const struct {
		const char *what;
		std::string installer;
		std::function<int()> prep;
		std::string message;
	} cases[] = {
		{"damaged", tmp() + "/damaged", nullptr, "The installer is damaged: the archive does not unpack (member 2 of "},
		{"cut short", inst, small_files, "lode ended with status "},
	};
	std::string fresh = tmp() + "/fresh", kept = tmp() + "/kept";
	WriteFile(kept + "/mine", "mine\n");
	for (auto &c : cases)
		for (std::string dir : {fresh, kept}) {
			SCOPED_TRACE(std::string(c.what) + ", into " + dir);
			Proc r = Install({"--extract", dir}, {}, "", "", c.prep, c.installer);
			EXPECT_EQ(r.code(), 1) << r.err;
			EXPECT_TRUE(Contains(r.err, c.message)) << r.err;
			EXPECT_FALSE(Contains(r.err, "is left")) << r.err;
			EXPECT_TRUE(DoesNotExist(fresh));
			EXPECT_EQ(Names(kept), std::vector<std::string>{"mine"});
		}
	EXPECT_TRUE(IsEmptyDir(T));
}

// The manual page reads without a warning and has the usual sections.
TEST(InstallerManualTest, ReadsWithoutWarnings)
{
	if (access("/usr/bin/man", X_OK) != 0) GTEST_SKIP() << "no man here";
	std::string text = ManualPageText(QN_MANUAL);
	for (const char *opt : {"--list", "--info", "--check", "--extract", "--version", "--help", "QN_LINKDIR"}) {
		EXPECT_TRUE(Contains(text, opt)) << opt;
	}
}

// A tree whose names are longer than any fixed path buffer is removed at
// once, with no retries and no complaint.
TEST_F(InstallerTest, CleanUpRemovesATreeOfLongNames)
{
	// The longest name the packaging command carries: 1023 bytes with quillon/.
	std::string deep;
	for (int i = 0; i < 4; i++) deep += std::string(250, (char)('a' + i)) + "/";
	deep += std::string(11, 'f');
	ASSERT_EQ(deep.size(), 1015u);
	WriteFile(tmp() + "/deep/quillon/" + deep, "deep\n");
	WriteFile(tmp() + "/deep/quillon/qn", "#!/bin/sh\nexit 0\n", 0755);  // installs nothing: the tree stays ours
	std::string inst = Pack(tmp() + "/deep/quillon", "deep-installer");
	Proc r = Install({tmp() + "/dest"}, {"QN_NOLINKS="}, "", "", nullptr, inst);
	EXPECT_EQ(r.code(), 0) << r.err;
	EXPECT_TRUE(Contains(r.err, "Cleaning up temp files in qnsetup")) << r.err;
	EXPECT_FALSE(Contains(r.err, "Cannot remove")) << r.err;
	EXPECT_FALSE(Contains(r.err, "rmtree")) << r.err;
	EXPECT_TRUE(IsEmptyDir(T));
}

// A product whose qn records how it is called, for the exact command lines.
class RecordingProductTest : public InstallerTest {
protected:
	void SetUp() override
	{
		InstallerTest::SetUp();
		log = tmp() + "/calls";
		WriteFile(tmp() + "/rec/quillon/qn",
		          "#!/bin/sh\n"
		          "case \"$1\" in\n"
		          "bin) echo \"${0%/*}\"; exit 0 ;;\n"
		          "pwd) echo \"$2\"; exit 0 ;;\n"
		          "version) echo recorder; exit 0 ;;\n"
		          "esac\n"
		          "printf '%s\\n' \"${_QN_DISPOSABLE_TREE-unset}\" >>\"$QN_TEST_LOG.tree\"\n"
		          "for a in \"$@\"; do printf '[%s]' \"$a\" >>\"$QN_TEST_LOG\"; done\n"
		          "echo >>\"$QN_TEST_LOG\"\n",
		          0755);
		WriteFile(tmp() + "/rec/quillon/config", "new\n");
		installer = Pack(tmp() + "/rec/quillon", "recorder-installer");
	}
	std::string log, installer;
};

TEST_F(RecordingProductTest, CommandLinesCarryEveryValueAsOneWord)
{
	std::string dest = tmp() + "/my dest";
	std::string old = tmp() + "/old place";
	WriteFile(old + "/qn", ReadFile(tmp() + "/rec/quillon/qn"), 0755);
	const struct {
		std::vector<std::string> args, env;
		std::string path, call;
	} cases[] = {
		{{dest}, {}, "", "[install][-S][" + dest + "]"},
		{{dest, "ignored"}, {"QN_NOLINKS="}, "", "[install][" + dest + "]"},
		{{"-u"}, {}, old + ":" + bin, "[install][-u][" + old + "]"},
		{{}, {}, "", "[installtool]"},
		{{"-x", "a b", "c\"d", "", "e`f"}, {"DISPLAY="}, "", "[installtool][-x][a b][c\"d][][e`f]"},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.call);
		unlink(log.c_str());
		std::vector<std::string> env = c.env;
		env.push_back("QN_TEST_LOG=" + log);
		Proc r = Install(c.args, env, "", c.path, nullptr, installer);
		EXPECT_EQ(r.code(), 0) << r.err;
		EXPECT_TRUE(FileHasContents(log, c.call + "\n"));
		EXPECT_TRUE(IsEmptyDir(T));
	}
}

// The extracted tree is offered to the install command as disposable only
// when the clean-up will remove it; a value from outside never gets through.
TEST_F(RecordingProductTest, OffersTheExtractedTreeOnlyWhenItWillBeRemoved)
{
	const struct {
		const char *what;
		std::vector<std::string> args, env;
		bool offered;
	} cases[] = {
		{"batch install", {tmp() + "/dest"}, {}, true},
		{"install tool", {}, {}, true},
		{"batch install, tree kept", {tmp() + "/dest"}, {"QN_SAVE_INSTALL="}, false},
		{"install tool, tree kept", {}, {"QN_SAVE_INSTALL=", "_QN_DISPOSABLE_TREE=/elsewhere"}, false},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		unlink((log + ".tree").c_str());
		std::vector<std::string> env = c.env;
		env.push_back("QN_TEST_LOG=" + log);
		Proc r = Install(c.args, env, "", "", nullptr, installer);
		EXPECT_EQ(r.code(), 0) << r.err;
		std::string named = ReadFile(log + ".tree");
		if (c.offered) {
			EXPECT_EQ(named.rfind(T + "/qnsetup", 0), 0u) << named;
			EXPECT_TRUE(Contains(named, "/quillon\n")) << named;
		} else {
			EXPECT_EQ(named, "\n") << "set, and empty";
		}
		for (auto &n : Names(T)) RemoveTree(T + "/" + n);
	}
}

TEST_F(RecordingProductTest, ExitStatusIsTheInstallCommandsOutcome)
{
	std::string qn = tmp() + "/rec/quillon/qn";
	const struct {
		const char *tail;
		int code;
	} cases[] = {
		{"exit 7\n", 7},
		{"kill -9 $$\n", 9},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.tail);
		WriteFile(tmp() + "/rec/quillon/qn", "#!/bin/sh\n" + std::string(c.tail), 0755);
		std::string inst = Pack(tmp() + "/rec/quillon", "failing-installer");
		Proc r = Install({tmp() + "/dest"}, {}, "", "", nullptr, inst);
		EXPECT_EQ(r.code(), c.code) << r.err;
		EXPECT_FALSE(Contains(r.err, "Installed version information")) << r.err;
		EXPECT_TRUE(IsEmptyDir(T));
	}
}

// Runs that cannot go on stop with a message, status 1 (or 128 + the
// signal) and nothing left in the temporary root.
TEST_F(InstallerTest, RunsThatCannotGoOnLeaveNothingBehind)
{
	// A ':' in the temporary directory would split the PATH it heads.
	std::string colon = tmp() + "/a:b";
	ASSERT_EQ(mkdir(colon.c_str(), 0700), 0);
	Proc r = Install({tmp() + "/dest"}, {"QN_NOLINKS=", "TMPDIR=" + colon});
	EXPECT_EQ(r.code(), 1) << r.err;
	EXPECT_TRUE(Contains(r.err, "has a ':' in its name")) << r.err;
	EXPECT_TRUE(IsEmptyDir(colon));
	EXPECT_TRUE(DoesNotExist(tmp() + "/dest"));

	// More words than one command may hold, for the install tool.
	std::vector<std::string> many(110, "x");
	many[0] = "-x";
	r = Install(many, {"DISPLAY=:0"});
	EXPECT_EQ(r.code(), 1) << r.err;
	EXPECT_TRUE(Contains(r.err, "Too many arguments for qn")) << r.err;
	EXPECT_TRUE(IsEmptyDir(T)) << "removed after the stop";

	// Output closed under the installer (installer | head -c 5), from a
	// shell, which starts it with SIGPIPE at its default whatever this
	// process ignores (the test helper that feeds commands ignores it).
	auto closed_output = [] {
		signal(SIGPIPE, SIG_DFL);
		int p[2];
		if (pipe(p) != 0) return 99;
		close(p[0]);
		dup2(p[1], 1);
		dup2(p[1], 2);
		close(p[1]);
		return 0;
	};
	r = Install({tmp() + "/dest"}, {"QN_NOLINKS="}, "", "", closed_output);
	EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 128 + SIGPIPE) << "status " << r.status;
	EXPECT_TRUE(IsEmptyDir(T)) << "a broken pipe leaves no tree behind";
}

}  // namespace
