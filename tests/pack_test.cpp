// The packaging command, run as a process: the trees it refuses, the bytes it
// writes, and the installers it makes, run in turn. Every run gets TMPDIR,
// the destination and QN_LINKDIR inside the test's own directory.

#include <dirent.h>
#include <elf.h>
#include <sched.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "test_util.h"

using namespace qntest;

namespace {

const std::string kPack = QN_PACK;
const std::string kQn = QN_QN;
const std::string kLode = QN_LODE;
const std::string kInstaller = QN_INSTALLER;
const std::string kTree = QN_PAYLOAD_TREE;

bool Contains(const std::string &hay, const std::string &needle) { return hay.find(needle) != std::string::npos; }

std::vector<std::string> Names(const std::string &dir)
{
	std::vector<std::string> out;
	if (DIR *d = opendir(dir.c_str())) {
		while (struct dirent *e = readdir(d)) {
			if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) out.push_back(e->d_name);
		}
		closedir(d);
	}
	return out;
}

::testing::AssertionResult IsEmptyDir(const std::string &dir)
{
	std::vector<std::string> n = Names(dir);
	if (n.empty()) return ::testing::AssertionSuccess();
	auto r = ::testing::AssertionFailure() << dir << " still holds";
	for (auto &x : n) r << " " << x;
	return r;
}

// A tree as a map from relative path to "d", "l TARGET" or "f MODE CONTENT".
void Describe(const std::string &root, const std::string &rel, std::map<std::string, std::string> &out)
{
	for (auto &n : Names(root + "/" + rel)) {
		std::string r = rel.empty() ? n : rel + "/" + n, p = root + "/" + r;
		struct stat sb;
		if (lstat(p.c_str(), &sb) != 0) continue;
		if (S_ISDIR(sb.st_mode)) {
			out[r] = "d";
			Describe(root, r, out);
		} else if (S_ISLNK(sb.st_mode)) {
			char t[1024];
			ssize_t len = readlink(p.c_str(), t, sizeof t);
			out[r] = "l " + std::string(t, len > 0 ? (size_t)len : 0);
		} else {
			char m[16];
			snprintf(m, sizeof m, "%04o", (unsigned)(sb.st_mode & 07777));
			out[r] = "f " + std::string(m) + " " + ReadFile(p);
		}
	}
}

std::map<std::string, std::string> Tree(const std::string &root)
{
	std::map<std::string, std::string> m;
	Describe(root, "", m);
	return m;
}

// Where the payload's members start in an installer image: the gzip headers
// the packaging command writes.
std::vector<size_t> Members(const std::string &image)
{
	const std::string head("\x1f\x8b\x08\0\0\0\0\0\0\x03", 10);
	std::vector<size_t> at;
	for (size_t i = image.find(head); i != std::string::npos; i = image.find(head, i + 1)) at.push_back(i);
	return at;
}

class PackTest : public TempDirTest {
protected:
	void SetUp() override
	{
		TempDirTest::SetUp();
		umask(022);
		T = tmp() + "/t";
		links = tmp() + "/links";
		bin = tmp() + "/bin";
		ASSERT_EQ(mkdir(T.c_str(), 0700), 0);
		ASSERT_EQ(mkdir(links.c_str(), 0755), 0);
		ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
	}

	// The environment of every run, then extra on top: no display, no
	// product variables of ours, a PATH that holds no qn.
	std::vector<std::string> Env(const std::vector<std::string> &extra = {})
	{
		std::vector<std::string> e = {"-DISPLAY",       "-QN_SAVE_INSTALL", "-QN_NOLINKS", "-QN_PACK_CXX",
		                              "TMPDIR=" + T,    "QN_LINKDIR=" + links, "HOME=" + tmp(),
		                              "PATH=/usr/bin:/bin"};
		e.insert(e.end(), extra.begin(), extra.end());
		return e;
	}

	RunResult PackRun(const std::vector<std::string> &args, const std::vector<std::string> &extra = {})
	{
		std::vector<std::string> argv = {kPack};
		argv.insert(argv.end(), args.begin(), args.end());
		return qntest::Run(argv, "", Env(extra), tmp());
	}

	// An installer of tree, made by the packaging command.
	std::string Pack(const std::string &tree, const std::string &name)
	{
		RunResult r = PackRun({tree, tmp() + "/" + name});
		EXPECT_EQ(r.exit_code(), 0) << r.err;
		return tmp() + "/" + name;
	}

	// A batch install by installer into dest, with no links made.
	RunResult Install(const std::string &installer, const std::string &dest)
	{
		return qntest::Run({installer, dest}, "", Env({"QN_NOLINKS=", "PATH=" + bin}), tmp());
	}

	std::string T, links, bin;  // TMPDIR, QN_LINKDIR, the installer's empty PATH
};

// A relative TMPDIR holds the packaging command's work directory too.
TEST_F(PackTest, RelativeTemporaryDirectory)
{
	std::string prod = tmp() + "/quillon";
	WriteFile(prod + "/qn", ReadFile(kQn), 0755);
	ASSERT_EQ(mkdir((tmp() + "/rel").c_str(), 0700), 0);
	RunResult r = PackRun({prod, tmp() + "/inst"}, {"TMPDIR=rel"});
	EXPECT_EQ(r.exit_code(), 0) << r.err;
	EXPECT_TRUE(IsEmptyDir(tmp() + "/rel"));
	r = Install(tmp() + "/inst", tmp() + "/dest");
	EXPECT_EQ(r.exit_code(), 0) << r.err;
}

TEST_F(PackTest, SameTreeGivesTheSameBytes)
{
	// Named otherwise than "quillon": the command archives a copy.
	std::string prod = tmp() + "/prod";
	WriteFile(prod + "/qn", ReadFile(kQn), 0755);
	WriteFile(prod + "/bin/tool", "#!/bin/sh\n", 0750);
	WriteFile(prod + "/doc/a.txt", "a\n", 0600);
	ASSERT_EQ(symlink("doc/a.txt", (prod + "/A").c_str()), 0);
	std::string one = Pack(prod, "one"), two = Pack(prod, "two");
	std::string a = ReadFile(one), b = ReadFile(two);
	ASSERT_FALSE(a.empty());
	EXPECT_TRUE(a == b) << "two packagings of one tree differ";
	EXPECT_EQ(Members(a).size(), 2u);
	EXPECT_TRUE(HasMode(one, 0755));
	for (auto &n : Names(tmp())) EXPECT_EQ(n.find(".part"), std::string::npos) << n;
	EXPECT_TRUE(IsEmptyDir(T)) << "the work directory is removed";

	RunResult r = Install(one, tmp() + "/dest");
	ASSERT_EQ(r.exit_code(), 0) << r.err;
	EXPECT_EQ(Tree(prod), Tree(tmp() + "/dest"));
}

// A payload that does not compress is written out in several pieces, each
// dropped from the installer's memory once written: every byte must still
// arrive, the last piece short and the blob's ends sharing pages with other
// data of the image.
TEST_F(PackTest, IncompressiblePayloadOfSeveralPiecesArrivesWhole)
{
	std::string prod = tmp() + "/big/quillon";
	WriteFile(prod + "/qn", ReadFile(kQn), 0755);
	std::string noise(3 * 1024 * 1024 + 12345, '\0');
	unsigned x = 2463534242u;  // xorshift: the same bytes every run
	for (char &c : noise) {
		x ^= x << 13;
		x ^= x >> 17;
		x ^= x << 5;
		c = (char)x;
	}
	WriteFile(prod + "/data/noise.bin", noise, 0640);
	std::string inst = Pack(prod, "big-installer");
	RunResult r = Install(inst, tmp() + "/dest");
	ASSERT_EQ(r.exit_code(), 0) << r.err;
	EXPECT_TRUE(ReadFile(tmp() + "/dest/data/noise.bin") == noise) << "the installed file differs";
	EXPECT_TRUE(HasMode(tmp() + "/dest/data/noise.bin", 0640));
	EXPECT_TRUE(IsEmptyDir(T));
}

TEST_F(PackTest, RefusesATreeItCannotCarry)
{
	std::string deep = "quillon";
	for (int i = 0; i < 6; i++) deep += "/" + std::string(200, 'd');
	const struct {
		const char *what;
		std::function<void(const std::string &)> make;
		std::string named;
	} cases[] = {
		{"a named pipe", [](const std::string &p) { mkfifo((p + "/pipe").c_str(), 0644); }, "/pipe"},
		{"a path longer than 1023 bytes",
		 [&](const std::string &p) { WriteFile(p + deep.substr(7) + "/f", "x"); }, std::string(200, 'd')},
		{"no tree at all", [](const std::string &p) { RemoveTree(p); }, "/quillon"},
		{"a file for a tree", [](const std::string &p) { RemoveTree(p); WriteFile(p, "x"); }, "/quillon"},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		std::string prod = tmp() + "/src/quillon";
		RemoveTree(tmp() + "/src");
		WriteFile(prod + "/README", "readme\n");
		c.make(prod);
		std::string out = tmp() + "/out/inst";
		mkdir((tmp() + "/out").c_str(), 0755);
		RunResult r = PackRun({prod, out});
		EXPECT_NE(r.exit_code(), 0);
		EXPECT_TRUE(Contains(r.err, "no installer written")) << r.err;
		EXPECT_TRUE(Contains(r.err, c.named)) << r.err;
		EXPECT_TRUE(IsEmptyDir(tmp() + "/out")) << "no installer, whole or half";
		EXPECT_TRUE(IsEmptyDir(T));
	}
}


// The installer makes the links of the tree's "symlinks" list under its top:
// a list that would put one elsewhere is refused, naming its line; names
// that stay inside are packed, whatever their targets say.
TEST_F(PackTest, SymlinksListThatLinksOutsideTheTreeIsRefused)
{
	const struct {
		const char *list;
		const char *named;  // "": accepted
	} cases[] = {
		{"qn|sccs\nx|/tmp/evil\n", "line 2, \"x|/tmp/evil\", makes a link at an absolute name"},
		{"x|../evil\n", "line 1, \"x|../evil\", makes a link outside the tree"},
		{"x|doc/../../evil\r\n", "line 1, \"x|doc/../../evil\", makes a link outside the tree"},
		{"x|up/evil\n", "line 1, \"x|up/evil\", makes a link through the symbolic link up"},
		{"x|.//up/evil\n", "makes a link through the symbolic link up"},
		{"/etc|etc\nx|etc/evil\n", "line 2, \"x|etc/evil\", makes a link through the symbolic link etc"},
		{"/etc|doc/etc\nx|./doc//etc/y\n", "through the symbolic link doc/etc"},
		{"../x|y|z\n/abs|doc/abs\nx|doc/y\n..|doc\nx|doc/z\n", ""},
		{"a|b\n\nx|/tmp/evil\n", ""},  // the list ends at the empty line
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.list);
		std::string prod = tmp() + "/src/quillon";
		RemoveTree(tmp() + "/src");
		WriteFile(prod + "/qn", ReadFile(kQn), 0755);
		WriteFile(prod + "/doc/a.txt", "a\n");
		ASSERT_EQ(symlink("/", (prod + "/up").c_str()), 0);
		WriteFile(prod + "/symlinks", c.list);
		RunResult r = PackRun({prod, tmp() + "/inst"});
		if (!*c.named) {
			EXPECT_EQ(r.exit_code(), 0) << r.err;
			continue;
		}
		EXPECT_EQ(r.exit_code(), 1);
		EXPECT_TRUE(Contains(r.err, "cannot carry " + prod + "/symlinks: its line ")) << r.err;
		EXPECT_TRUE(Contains(r.err, c.named)) << r.err;
		EXPECT_TRUE(Contains(r.err, "no installer written")) << r.err;
		EXPECT_TRUE(DoesNotExist(tmp() + "/inst"));
	}
	// What the accepted list makes, installed.
	RunResult r = Install(tmp() + "/inst", tmp() + "/dest");
	ASSERT_EQ(r.exit_code(), 0) << r.err;
	EXPECT_TRUE(IsSymlinkTo(tmp() + "/dest/b", "a"));
	EXPECT_TRUE(DoesNotExist(tmp() + "/dest/x"));
}

// Whether path is an ELF program that needs nothing of the machine: no
// program interpreter and no NEEDED entry in its dynamic section.
::testing::AssertionResult NeedsNoLibraries(const std::string &path)
{
	std::string img = ReadFile(path);
	if (img.size() < sizeof(Elf64_Ehdr) || img.compare(0, 4, ELFMAG) != 0)
		return ::testing::AssertionFailure() << path << " is not an ELF file";
	Elf64_Ehdr eh;
	memcpy(&eh, img.data(), sizeof eh);
	for (unsigned i = 0; i < eh.e_phnum; i++) {
		Elf64_Phdr ph;
		if (eh.e_phoff + (i + 1) * sizeof ph > img.size()) return ::testing::AssertionFailure() << path << ": short";
		memcpy(&ph, img.data() + eh.e_phoff + i * sizeof ph, sizeof ph);
		if (ph.p_type == PT_INTERP)
			return ::testing::AssertionFailure() << path << " names an interpreter: " << img.c_str() + ph.p_offset;
		if (ph.p_type != PT_DYNAMIC) continue;
		for (size_t at = ph.p_offset; at + sizeof(Elf64_Dyn) <= ph.p_offset + ph.p_filesz; at += sizeof(Elf64_Dyn)) {
			Elf64_Dyn d;
			memcpy(&d, img.data() + at, sizeof d);
			if (d.d_tag == DT_NULL) break;
			if (d.d_tag == DT_NEEDED) return ::testing::AssertionFailure() << path << " needs a shared library";
		}
	}
	return ::testing::AssertionSuccess();
}

// The installer, the lode it carries and the stand-in qn start on any Linux
// whatever its libraries: they are linked statically.
TEST_F(PackTest, ShippedProgramsNeedNoLibraries)
{
	if (!QN_STATIC_PROGRAMS) GTEST_SKIP() << "sanitizer builds link the programs dynamically";
	EXPECT_TRUE(NeedsNoLibraries(kLode));
	EXPECT_TRUE(NeedsNoLibraries(kQn));
	EXPECT_TRUE(NeedsNoLibraries(kInstaller));
	std::string inst = Pack(kTree, "inst");
	EXPECT_TRUE(NeedsNoLibraries(inst));
}


}  // namespace
