// The installer for AArch64: packed here by the build machine's qn-pack from
// the kit's AArch64 image, and run under emulation (qemu-user, which
// binfmt_misc starts for AArch64 programs). The sample product is installed
// and compared, the inspection options read it back, a cut download and a
// damaged member are reported, an archive of several members is unpacked on
// several threads, an interrupt leaves nothing behind, and it installs into
// a root that holds nothing else. Without the AArch64 kit, or where AArch64
// programs do not run, every test skips with the reason.

#include <elf.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "install_fixture.h"
#include "test_util.h"

using namespace qntest;

namespace {

const std::string kPack = QN_PACK;
const std::string kArmTree = QN_AARCH64_TREE;         // the sample tree with the AArch64 qn
const std::string kArmQn = QN_AARCH64_QN;
const std::string kArmImage = QN_AARCH64_IMAGE;

std::string EmulationFault() { return AArch64EmulationFault(kArmQn); }

uint16_t MachineOf(const std::string &file)
{
	std::string b = ReadFile(file);
	return b.size() < 20 ? 0 : (uint16_t)((unsigned char)b[18] | (unsigned char)b[19] << 8);
}

// What an installation of a sample tree holds: the tree, the links its
// symlinks list makes, and gnu/tmp.
TreeSnapshot SampleInstallation(const std::string &tree)
{
	TreeSnapshot m = SnapshotTree(tree);
	m["sccs"] = "l qn";
	m["MANUAL"] = "l doc/manual.txt";
	m["gnu/tmp"] = "d 0755";
	return m;
}

class AArch64Test : public InstallRunTest {
protected:
	void SetUp() override
	{
		InstallRunTest::SetUp();
		if (!QN_AARCH64_KIT) GTEST_SKIP() << "the AArch64 kit is not built: " << QN_AARCH64_NOT_BUILT;
		std::string fault = EmulationFault();
		if (!fault.empty()) GTEST_SKIP() << fault;
	}

	std::vector<std::string> Env(const std::vector<std::string> &extra = {})
	{
		std::vector<std::string> e = {"-DISPLAY", "-QN_SAVE_INSTALL", "-QN_NOLINKS", "-SOURCE_DATE_EPOCH", "TMPDIR=" + T,
		                              "QN_LINKDIR=" + links, "HOME=" + tmp(), "PATH=/usr/bin:/bin"};
		e.insert(e.end(), extra.begin(), extra.end());
		return e;
	}

	// An installer of tree by the build machine's qn-pack, in tmp()/name,
	// which says said.
	std::string Pack(const std::string &tree, const std::string &name, const std::vector<std::string> &opts = {},
	                 const std::string &said = "")
	{
		std::vector<std::string> argv = {kPack};
		argv.insert(argv.end(), opts.begin(), opts.end());
		argv.insert(argv.end(), {tree, tmp() + "/" + name});
		RunResult r = qntest::Run(argv, "", Env(), tmp());
		EXPECT_EQ(r.exit_code(), 0) << r.err;
		EXPECT_EQ(r.err, said);
		return tmp() + "/" + name;
	}

	// A run of installer with args, no links made and no qn on PATH.
	RunResult Installer(const std::string &installer, const std::vector<std::string> &args)
	{
		std::vector<std::string> argv = {installer};
		argv.insert(argv.end(), args.begin(), args.end());
		return qntest::Run(argv, "", Env({"QN_NOLINKS=", "PATH=" + bin}), tmp());
	}
};

// The sample product: an AArch64 program from the kit's AArch64 image,
// installed whole; --check, --list, --info and --extract read it back as
// they read the build machine's installer of the same tree.
TEST_F(AArch64Test, SampleProductInstallsAndReadsBack)
{
	std::string inst = Pack(kArmTree, "arm-installer");
	EXPECT_EQ(MachineOf(inst), EM_AARCH64);
	std::string dest = tmp() + "/dest";
	RunResult r = Installer(inst, {dest});
	ASSERT_EQ(r.exit_code(), 0) << r.err;
	EXPECT_TRUE(Contains(r.err, "Installing Quillon in " + dest + "\n")) << r.err;
	EXPECT_TRUE(Contains(r.err, "Cleaning up temp files in qnsetup")) << r.err;
	EXPECT_TRUE(Contains(r.out, "Quillon 1.0 (stand-in)")) << "the AArch64 qn's version report: " << r.out;
	EXPECT_TRUE(SameTree(SampleInstallation(kArmTree), Installed(dest)));
	EXPECT_TRUE(IsEmptyDir(T));

	// The same tree in an installer for the build machine lists the same
	// and tells the same of its archive (the tools differ).
	std::string native =
	    Pack(kArmTree, "native-installer", {"--arch", QN_NATIVE_ARCH},
	         "qn-pack: warning: " + kArmTree + "/qn is a program for aarch64; the installer is for " QN_NATIVE_ARCH ", as --arch says\n");
	auto archive_lines = [](const std::string &info) {
		std::string kept;
		for (size_t at = 0, end; at < info.size(); at = end + 1) {
			end = std::min(info.find('\n', at), info.size());
			std::string line = info.substr(at, end - at);
			if (line.rfind("Compressed size:", 0) != 0 && line.rfind("Tool SHA-256:", 0) != 0) kept += line + "\n";
		}
		return kept;
	};
	for (const char *opt : {"--list", "--info"}) {
		SCOPED_TRACE(opt);
		r = Installer(inst, {opt});
		EXPECT_EQ(r.exit_code(), 0) << r.err;
		RunResult n = Installer(native, {opt});
		EXPECT_EQ(archive_lines(r.out), archive_lines(n.out));
		EXPECT_TRUE(Contains(r.out, "Archive SHA-256:") || Contains(r.out, "quillon/qn")) << r.out;
		EXPECT_EQ(r.err, n.err);
	}
	r = Installer(inst, {"--check"});
	EXPECT_EQ(r.exit_code(), 0) << r.err;
	EXPECT_TRUE(Contains(r.out + r.err, "The installer is whole")) << r.out << r.err;
	r = Installer(inst, {"--extract", tmp() + "/x"});
	ASSERT_EQ(r.exit_code(), 0) << r.err;
	EXPECT_TRUE(SameTree(kArmTree, tmp() + "/x/quillon"));
	EXPECT_TRUE(IsEmptyDir(T));
}

// A cut download is reported by the entry stub before anything runs,
// wherever the cut falls after the stub's first pages; a damaged member is
// found by its digest, by the install and by --check alike.
TEST_F(AArch64Test, CutOrDamagedImageIsReported)
{
	std::string inst = Pack(kArmTree, "arm-installer"), image = ReadFile(inst);
	const size_t payload = ReadFile(kArmImage).size() * 9 / 10;  // in the payload of the kit's image
	for (size_t keep : {(size_t)65536, image.size() / 3, payload, image.size() - 4096, image.size() - 1}) {
		SCOPED_TRACE(keep);
		WriteFile(tmp() + "/cut", image.substr(0, keep), 0755);
		RunResult r = Installer(tmp() + "/cut", {tmp() + "/dest"});
		EXPECT_EQ(r.exit_code(), 1);
		EXPECT_EQ(r.err, "The installer is incomplete: it has " + std::to_string(keep) + " of its " +
		                     std::to_string(image.size()) + " bytes. Download it again.\n");
		EXPECT_TRUE(DoesNotExist(tmp() + "/dest"));
	}
	// A byte of the archive's member, past the kit's image and its tool.
	const std::string head("\x1f\x8b\x08\0\0\0\0\0\0\x03", 10);
	size_t archive = image.rfind(head);
	ASSERT_NE(archive, std::string::npos);
	std::string damaged = image;
	damaged[archive + 100] ^= 0x55;
	WriteFile(tmp() + "/damaged", damaged, 0755);
	for (std::vector<std::string> args : {std::vector<std::string>{tmp() + "/dest"}, {"--check"}}) {
		SCOPED_TRACE(args[0]);
		RunResult r = Installer(tmp() + "/damaged", args);
		EXPECT_EQ(r.exit_code(), 1);
		EXPECT_TRUE(Contains(r.err, "The installer is damaged: ")) << r.err;
		EXPECT_TRUE(Contains(r.err, "its SHA-256 is not the one recorded")) << r.err;
		EXPECT_TRUE(DoesNotExist(tmp() + "/dest"));
	}
	EXPECT_TRUE(IsEmptyDir(T));
}

// An archive of several members is unpacked on several threads while lode
// extracts it, into the same tree.
TEST_F(AArch64Test, ArchiveOfSeveralMembersInstallsWhole)
{
	std::string prod = tmp() + "/big/quillon";
	WriteFile(prod + "/qn", ReadFile(kArmQn), 0755);
	WriteFile(prod + "/VERSION", "2.0\n");
	WriteFile(prod + "/doc/words.txt", WordText(6u << 20));
	WriteFile(prod + "/doc/more.txt", WordText(1u << 20));
	std::string inst = Pack(prod, "big-installer");
	for (const char *threads : {"1", "4"}) {
		SCOPED_TRACE(threads);
		std::string dest = tmp() + "/dest" + threads;
		RunResult r = qntest::Run({inst, dest}, "", Env({"QN_NOLINKS=", "PATH=" + bin, std::string("LODE_THREADS=") + threads}),
		                          tmp());
		ASSERT_EQ(r.exit_code(), 0) << r.err;
		EXPECT_TRUE(SameTree(SnapshotTree(prod), Installed(dest)));
	}
	EXPECT_TRUE(IsEmptyDir(T));
}

// An interrupt while the carried tool runs reaches it, and the installer
// ends with 128 + the signal, its temporary directory removed.
TEST_F(AArch64Test, InterruptLeavesNothingBehind)
{
	std::string mark = tmp() + "/tool-started";
	WriteFile(tmp() + "/slow-tool", "#!/bin/sh\n/bin/cat >/dev/null\n: >" + mark + "\nexec /bin/sleep 60\n", 0755);
	std::string inst = Pack(kArmTree, "slow-installer", {"-t", tmp() + "/slow-tool"});
	for (int sig : {SIGINT, SIGTERM}) {
		SCOPED_TRACE(sig);
		unlink(mark.c_str());
		pid_t p = fork();
		if (p == 0) {
			for (int s : {SIGINT, SIGTERM, SIGHUP}) signal(s, SIG_DFL);
			setenv("TMPDIR", T.c_str(), 1);
			setenv("QN_NOLINKS", "", 1);
			setenv("PATH", bin.c_str(), 1);
			unsetenv("DISPLAY");
			int null = open("/dev/null", O_WRONLY);
			dup2(null, 1);
			dup2(null, 2);
			execl(inst.c_str(), inst.c_str(), (tmp() + "/dest").c_str(), (char *)nullptr);
			_exit(127);
		}
		ASSERT_GT(p, 0);
		bool marked = false;
		for (int i = 0; i < 2000 && !(marked = access(mark.c_str(), F_OK) == 0); i++) usleep(5000);
		kill(p, marked ? sig : SIGKILL);
		int st = 0;
		ASSERT_EQ(waitpid(p, &st, 0), p);
		ASSERT_TRUE(marked) << "the carried tool never started";
		EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 128 + sig) << "status " << st;
		EXPECT_TRUE(IsEmptyDir(T));
		EXPECT_TRUE(DoesNotExist(tmp() + "/dest"));
	}
}

// The installer installs into a root that holds nothing but itself: no
// shell, no libraries, no /proc, no /tmp. The emulator is the kernel's to
// start (binfmt_misc's F flag opens it when it is registered).
TEST_F(AArch64Test, InstallsIntoAnEmptyRoot)
{
	if (geteuid() != 0) GTEST_SKIP() << "chroot needs root";
	std::string root = tmp() + "/root";
	ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
	auto enter = [root] {
		if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
		    chroot(root.c_str()) != 0 || chdir("/") != 0)
			_exit(120);
	};
	WriteFile(root + "/qn", ReadFile(kArmQn), 0755);
	RunResult probe = qntest::Run({"/qn", "version"}, "", {}, "", enter);
	if (probe.exit_code() == 120) GTEST_SKIP() << "no private mount namespace or chroot here";
	if (probe.exit_code() != 0)
		GTEST_SKIP() << "the emulator does not start in an empty root (its binfmt_misc entry has no F flag): " << probe.err;
	unlink((root + "/qn").c_str());

	WriteFile(root + "/quillon-installer", ReadFile(Pack(kArmTree, "arm-installer")), 0755);
	RunResult r = qntest::Run({"/quillon-installer", "/dest"}, "",
	                          {"-DISPLAY", "-QN_SAVE_INSTALL", "-HOME", "TMPDIR=/", "QN_LINKDIR=/links", "QN_NOLINKS=",
	                           "PATH=/nowhere"},
	                          "", enter);
	ASSERT_EQ(r.exit_code(), 0) << r.err;
	TreeSnapshot want = SampleInstallation(kArmTree), got = Installed(root + "/dest");
	want["."] = got["."];  // made by qn install, not carried
	EXPECT_TRUE(SameTree(want, got));
	std::vector<std::string> left = Names(root);
	std::sort(left.begin(), left.end());
	EXPECT_EQ(left, (std::vector<std::string>{"dest", "quillon-installer"})) << "the temporary tree is gone";
}

}  // namespace
