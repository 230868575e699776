// The installer's entry (installer/entry.cpp): where the image holds it and
// the size qn-pack records for it, and the report of a cut download wherever
// the cut falls past the file's first 64 KiB, in the code, the data or the
// payload alike.

#include <elf.h>
#include <grp.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <string>
#include <vector>

#include "install_fixture.h"
#include "test_util.h"

using namespace qntest;

namespace {

const std::string kInstaller = QN_INSTALLER;

// What a download must hold for its entry to run: the entry's code and
// text and the recorded size lie in this much of the file.
constexpr uint64_t kEntryPart = 64 * 1024;

struct Image {
	std::string bytes;
	Elf64_Ehdr eh;
	std::vector<Elf64_Phdr> ph;
	std::vector<Elf64_Shdr> sh;
	std::vector<std::string> names;

	// The section named name, or null.
	const Elf64_Shdr *section(const char *name) const
	{
		auto it = std::find(names.begin(), names.end(), name);
		return it == names.end() ? nullptr : &sh[it - names.begin()];
	}
	// The loaded segment that holds address addr, or null.
	const Elf64_Phdr *segment_at(uint64_t addr) const
	{
		for (auto &p : ph)
			if (p.p_type == PT_LOAD && addr >= p.p_vaddr && addr < p.p_vaddr + p.p_filesz) return &p;
		return nullptr;
	}
};

::testing::AssertionResult ReadImage(const std::string &path, Image *img)
{
	img->bytes = ReadFile(path);
	const std::string &b = img->bytes;
	if (b.size() < sizeof img->eh || b.compare(0, SELFMAG, ELFMAG) != 0) return ::testing::AssertionFailure() << "no ELF file";
	memcpy(&img->eh, b.data(), sizeof img->eh);
	const Elf64_Ehdr &eh = img->eh;
	if (eh.e_phoff + eh.e_phnum * sizeof(Elf64_Phdr) > b.size() || eh.e_shoff + eh.e_shnum * sizeof(Elf64_Shdr) > b.size() ||
	    eh.e_shstrndx >= eh.e_shnum)
		return ::testing::AssertionFailure() << "headers outside the file";
	img->ph.resize(eh.e_phnum);
	memcpy(img->ph.data(), b.data() + eh.e_phoff, eh.e_phnum * sizeof(Elf64_Phdr));
	img->sh.resize(eh.e_shnum);
	memcpy(img->sh.data(), b.data() + eh.e_shoff, eh.e_shnum * sizeof(Elf64_Shdr));
	const Elf64_Shdr &names = img->sh[eh.e_shstrndx];
	for (auto &s : img->sh) {
		if (names.sh_offset + names.sh_size > b.size() || s.sh_name >= names.sh_size)
			return ::testing::AssertionFailure() << "section names outside the file";
		img->names.push_back(b.c_str() + names.sh_offset + s.sh_name);
	}
	return ::testing::AssertionSuccess();
}

// An installer of each architecture the kit has: the sample product's of
// the build machine, and the AArch64 kit's (packed here from its sample
// tree with a VERSION file, which needs nothing run), its entry's object and
// the largest page its kernels have.
struct Kit {
	std::string name, installer, entry_object;
	uint64_t page;
	std::string cannot_run;  // why it cannot be run here, or ""
};

class EntryTest : public InstallRunTest {
protected:
	std::vector<Kit> Kits()
	{
		std::vector<Kit> kits = {{"the build machine's", kInstaller, QN_ENTRY_OBJECT, (uint64_t)sysconf(_SC_PAGESIZE), ""}};
		if (!QN_AARCH64_KIT) return kits;
		const std::string tree = tmp() + "/arm/quillon";
		mkdir((tmp() + "/arm").c_str(), 0755);
		if (qntest::Run({"/bin/cp", "-a", QN_AARCH64_TREE, tree}).exit_code() != 0) ADD_FAILURE() << "no copy of the tree";
		WriteFile(tree + "/VERSION", "1.0\n");
		RunResult r = qntest::Run({QN_PACK, tree, tmp() + "/arm-installer"}, "", {"TMPDIR=" + T});
		EXPECT_EQ(r.exit_code(), 0) << r.err;
		RemoveTree(tmp() + "/arm");
		kits.push_back(
		    {"AArch64", tmp() + "/arm-installer", QN_AARCH64_ENTRY_OBJECT, 64 * 1024, AArch64EmulationFault(QN_AARCH64_QN)});
		return kits;
	}

	RunResult Start(const std::string &image, const std::vector<std::string> &args = {},
	                const std::function<void()> &prep = nullptr)
	{
		std::vector<std::string> argv = {image};
		argv.insert(argv.end(), args.begin(), args.end());
		return qntest::Run(argv, "", {"PATH=" + bin, "TMPDIR=" + T, "QN_LINKDIR=" + links, "-DISPLAY"}, tmp(), prep);
	}
};

// For the installer of each architecture: the entry point, the entry's
// sections and the size word lie in the first 64 KiB of the file, in its first executable segment; the word holds the
// image's size. No segment's file part ends inside a page that its
// zero-filled part shares: the kernel would clear the rest of that page
// while it starts the program, and a file cut before that page would be
// killed in execve before the entry could say a word. (A sanitizer build
// links the installer dynamically, and its dynamic symbols, which come
// first, take more than 64 KiB.)
TEST_F(EntryTest, EntryAndRecordedSizeLieInTheFirstPages)
{
	const uint64_t first_part = QN_STATIC_PROGRAMS ? kEntryPart : UINT64_MAX;
	for (const Kit &kit : Kits()) {
		SCOPED_TRACE(kit.name);
		Image img;
		ASSERT_TRUE(ReadImage(kit.installer, &img));
		const Elf64_Shdr *entry = img.section(".qn_entry"), *word = img.section(".qn_image_size");
		ASSERT_TRUE(entry) << "the entry has a section";
		ASSERT_TRUE(word) << "the recorded size has a section";
		EXPECT_TRUE(entry->sh_flags & SHF_EXECINSTR);
		EXPECT_GE(img.eh.e_entry, entry->sh_addr) << "the entry point is the entry's";
		EXPECT_LT(img.eh.e_entry, entry->sh_addr + entry->sh_size) << "the entry point is the entry's";
		const Elf64_Phdr *seg = img.segment_at(img.eh.e_entry);
		ASSERT_TRUE(seg) << "the entry point is loaded from the file";
		EXPECT_TRUE(seg->p_flags & PF_X);
		EXPECT_LE(seg->p_offset + (img.eh.e_entry - seg->p_vaddr), first_part);
		for (const char *name : {".qn_entry", ".qn_entry.text", ".qn_image_size"}) {
			SCOPED_TRACE(name);
			if (const Elf64_Shdr *s = img.section(name)) {
				EXPECT_NE(s->sh_type, (Elf64_Word)SHT_NOBITS);
				EXPECT_LE(s->sh_offset + s->sh_size, first_part);
				EXPECT_TRUE(img.segment_at(s->sh_addr)) << "loaded from the file";
			}
		}
		ASSERT_EQ(word->sh_size, 8u);
		uint64_t recorded;
		memcpy(&recorded, img.bytes.data() + word->sh_offset, 8);
		EXPECT_EQ(recorded, img.bytes.size());

		for (size_t i = 0; i < img.ph.size(); i++) {
			const Elf64_Phdr &p = img.ph[i];
			SCOPED_TRACE(i);
			if (p.p_type == PT_LOAD && p.p_memsz > p.p_filesz && p.p_filesz > 0) {
				EXPECT_EQ((p.p_vaddr + p.p_filesz) % kit.page, 0u) << "a zero-filled part begins on a page of its own";
			}
		}
	}
}

// The entry's object refers to nothing outside the entry's sections but the
// normal start it jumps to: no library function (memcpy for a copy, a
// stack protector's check), no constant pool or jump table in .rodata, no
// address through the GOT, each of which lies elsewhere in the file or is
// not yet relocated when the entry runs.
TEST_F(EntryTest, EntryRefersToNothingElse)
{
	for (const Kit &kit : Kits()) {
		SCOPED_TRACE(kit.name);
		RunResult r = qntest::Run({QN_READELF, "-rW", kit.entry_object});
		ASSERT_EQ(r.exit_code(), 0) << r.err;
		static const char *const allowed[] = {"qn_entry_check", "qn_image_size", "_start", ".qn_entry", ".qn_entry.text",
		                                      ".qn_image_size"};
		bool in_code = false;
		int seen = 0;
		size_t at = 0;
		for (size_t nl; (nl = r.out.find('\n', at)) != std::string::npos; at = nl + 1) {
			const std::string line = r.out.substr(at, nl - at);
			if (line.rfind("Relocation section ", 0) == 0) {
				in_code = Contains(line, "'.rela.qn_entry'");
				continue;
			}
			// Offset, info, type, the symbol's value, its name, the addend.
			char type[64], name[256];
			if (!in_code || sscanf(line.c_str(), "%*x %*x %63s %*x %255s", type, name) != 2) continue;
			SCOPED_TRACE(line);
			seen++;
			EXPECT_TRUE(std::find_if(std::begin(allowed), std::end(allowed), [&](const char *a) { return strcmp(a, name) == 0; }) !=
			            std::end(allowed));
			EXPECT_FALSE(Contains(type, "GOT")) << "no address through the GOT";
			EXPECT_TRUE(Contains(type, "PC32") || Contains(type, "PLT32") || Contains(type, "CALL26") || Contains(type, "JUMP26") ||
			            Contains(type, "ADR_PREL") || Contains(type, "_LO12")) << "relative to the program counter";
		}
		EXPECT_GE(seen, 3) << r.out;
	}
}

// What the static programs leave out to stay small: libstdc++'s demangler
// (the library's own uncaught-exception report replaces it), its streams and
// locales, and the C library's scanf (with the conversions of floating-point
// numbers and wide characters it brings: the stream format's fields are
// scanned by hand).
TEST_F(EntryTest, StaticProgramsLeaveOutWhatTheyDoNotUse)
{
	if (!QN_STATIC_PROGRAMS) GTEST_SKIP() << "sanitizer builds link the programs dynamically";
	for (const char *program : {LODE_BIN, QN_QN}) {
		SCOPED_TRACE(program);
		RunResult r = qntest::Run({"/usr/bin/nm", "-C", program});
		ASSERT_EQ(r.exit_code(), 0) << r.err;
		for (const char *sym : {"__cxa_demangle", "std::locale::", "std::ios_base::", "__vfscanf_internal"})
			EXPECT_FALSE(Contains(r.out, sym)) << sym;
	}
}

// A download cut at any byte past its first 64 KiB says so, and exits 1:
// never a signal, never anything run or made. The cuts: every section's
// start, middle and last byte, the first and last bytes of every segment,
// and evenly spaced ones.
TEST_F(EntryTest, CutAnywherePastTheEntryIsReported)
{
	if (!QN_STATIC_PROGRAMS)
		GTEST_SKIP() << "a sanitizer build links the installer dynamically: the dynamic linker reads its data pages, "
		                "where a cut falls, before the entry runs";
	for (const Kit &kit : Kits()) {
		SCOPED_TRACE(kit.name);
		if (!kit.cannot_run.empty()) {
			std::cout << kit.name << " installer left out: " << kit.cannot_run << "\n";
			continue;
		}
		Image img;
		ASSERT_TRUE(ReadImage(kit.installer, &img));
		const uint64_t whole = img.bytes.size();
		std::vector<uint64_t> cuts = {kEntryPart + 1, whole - 1, whole - 4096};
		for (auto &s : img.sh) {
			if (s.sh_type == SHT_NOBITS || s.sh_size == 0) continue;
			for (uint64_t at : {s.sh_offset, s.sh_offset + 1, s.sh_offset + s.sh_size / 2, s.sh_offset + s.sh_size - 1})
				cuts.push_back(at);
		}
		for (auto &p : img.ph) {
			if (p.p_type != PT_LOAD || p.p_filesz == 0) continue;
			for (uint64_t at : {p.p_offset, p.p_offset + 1, p.p_offset + p.p_filesz - 1, p.p_offset + p.p_filesz})
				cuts.push_back(at);
		}
		for (int i = 1; i < 32; i++) cuts.push_back(whole * i / 32);
		std::erase_if(cuts, [&](uint64_t k) { return k <= kEntryPart || k >= whole; });
		std::sort(cuts.begin(), cuts.end());
		cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
		ASSERT_GT(cuts.size(), 50u);

		// A qn on the PATH records whether anything was run.
		WriteFile(bin + "/qn", "#!/bin/sh\necho ran >>" + tmp() + "/qn-ran\n", 0755);
		const std::string cut = tmp() + "/cut";
		for (uint64_t k : cuts) {
			SCOPED_TRACE(k);
			WriteFile(cut, img.bytes.substr(0, k), 0755);
			RunResult r = Start(cut, {tmp() + "/dest"});
			EXPECT_FALSE(WIFSIGNALED(r.status)) << "killed by signal " << WTERMSIG(r.status);
			EXPECT_EQ(r.exit_code(), 1);
			EXPECT_EQ(r.err, "The installer is incomplete: it has " + std::to_string(k) + " of its " + std::to_string(whole) +
			                     " bytes. Download it again.\n");
			EXPECT_EQ(r.out, "");
			EXPECT_TRUE(IsEmptyDir(T));
			EXPECT_TRUE(DoesNotExist(tmp() + "/dest"));
			EXPECT_TRUE(DoesNotExist(tmp() + "/qn-ran")) << "nothing was run";
			if (HasFailure()) break;  // one cut's report is enough to see the fault
		}
	}
}

// The entry passes the normal start its stack as the kernel made it: the
// arguments, the environment and the auxiliary vector arrive whole (the
// usage text names the program by argv[0]; --check reads the image through
// its own file). An image its user may run but not read cannot be opened
// by the entry, which leaves the judgement to the normal start.
TEST_F(EntryTest, WholeImageStartsNormally)
{
	RunResult r = Start(kInstaller, {"--check"});
	EXPECT_EQ(r.exit_code(), 0) << r.err;
	EXPECT_TRUE(Contains(r.out, "The installer is whole")) << r.err;

	r = Start(kInstaller, {"--no-such-option"});
	EXPECT_EQ(r.exit_code(), 1);
	EXPECT_TRUE(Contains(r.err, kInstaller)) << r.err;

	if (geteuid() != 0) GTEST_SKIP() << "needs root, to run an image that its user cannot read";
	const std::string image = tmp() + "/unreadable";
	WriteFile(image, ReadFile(kInstaller), 0711);
	ASSERT_EQ(chmod(tmp().c_str(), 0755), 0);
	ASSERT_EQ(chmod(T.c_str(), 0777), 0);
	auto as_nobody = [] {
		if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(125);
	};
	r = Start(image, {"--version"}, as_nobody);
	EXPECT_EQ(r.exit_code(), 0) << r.err;
	EXPECT_FALSE(Contains(r.err, "incomplete")) << r.err;
}

// A cut image that its user may run but not read: the entry cannot open it
// to read, but can still examine it by its name, and reports the cut.
TEST_F(EntryTest, CutImageItsUserCannotReadIsReported)
{
	if (!QN_STATIC_PROGRAMS)
		GTEST_SKIP() << "a sanitizer build links the installer dynamically: the dynamic linker reads its data pages, "
		                "where a cut falls, before the entry runs";
	if (geteuid() != 0) GTEST_SKIP() << "needs root, to run an image that its user cannot read";
	const std::string whole = ReadFile(kInstaller);
	const std::string image = tmp() + "/unreadable-cut";
	const size_t k = whole.size() / 2;
	WriteFile(image, whole.substr(0, k), 0711);
	ASSERT_EQ(chmod(tmp().c_str(), 0755), 0);
	ASSERT_EQ(chmod(T.c_str(), 0777), 0);
	auto as_nobody = [] {
		if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(125);
	};
	RunResult r = Start(image, {tmp() + "/dest"}, as_nobody);
	EXPECT_FALSE(WIFSIGNALED(r.status)) << "killed by signal " << WTERMSIG(r.status);
	EXPECT_EQ(r.exit_code(), 1);
	EXPECT_EQ(r.err, "The installer is incomplete: it has " + std::to_string(k) + " of its " +
	                     std::to_string(whole.size()) + " bytes. Download it again.\n");
	EXPECT_TRUE(IsEmptyDir(T));
	EXPECT_TRUE(DoesNotExist(tmp() + "/dest"));
}

}  // namespace
