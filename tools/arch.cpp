// The architectures qn-pack makes installers for, and what a program file
// says of its own: the ELF header's class, byte order and machine, read
// from the file and never from the machine qn-pack runs on, so that one
// build machine packs for every architecture of its kit.

#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>

#include <string>

#include "internal.h"
#include "pack.h"
#include "utils.h"

namespace {

// SHF_X86_64_LARGE, which elf.h lacks: the x86-64 linker places large
// read-only data (.lrodata) after everything else on its own.
constexpr Elf64_Xword kX86LargeSection = 0x10000000;

// On AArch64 nothing is laid out after .bss by default: installer/payload.ld
// places the payload's section there, in a segment of its own.
constexpr Architecture kArchitectures[] = {
	{"x86_64", EM_X86_64, ".lrodata", SHF_ALLOC | kX86LargeSection},
	{"aarch64", EM_AARCH64, ".qn_payload", SHF_ALLOC},
};

#if defined(__x86_64__)
constexpr const Architecture &kNative = kArchitectures[0];
#elif defined(__aarch64__)
constexpr const Architecture &kNative = kArchitectures[1];
#else
#error "qn-pack runs on x86-64 and AArch64 build machines only"
#endif

// Machines that a product's qn may be built for and that no kit has, by the
// names their users know them by; any other is named by its number.
struct MachineName {
	Elf64_Half machine;
	const char *name;
};
constexpr MachineName kMachineNames[] = {
	{EM_X86_64, "x86_64"}, {EM_AARCH64, "aarch64"}, {EM_386, "x86"},        {EM_ARM, "ARM"},
	{EM_RISCV, "RISC-V"},  {EM_PPC64, "ppc64"},     {EM_PPC, "PowerPC"},    {EM_S390, "s390x"},
	{EM_MIPS, "MIPS"},     {EM_SPARCV9, "SPARC"},   {258, "LoongArch"},
};

std::string machine_name(Elf64_Half machine)
{
	for (const MachineName &m : kMachineNames)
		if (m.machine == machine) return m.name;
	return "ELF machine " + std::to_string(machine);
}

// The first bytes of a file that is no ELF program, as a message shows them:
// a script's first line, else that it is empty or holds other bytes.
std::string beginning(const unsigned char *b, size_t n)
{
	if (n == 0) return "it is empty";
	if (n < 2 || b[0] != '#' || b[1] != '!') return "it is neither an ELF program nor a script";
	std::string line;
	for (size_t i = 0; i < n && b[i] != '\n' && line.size() < 60; i++)
		line += b[i] >= ' ' && b[i] < 0x7f ? (char)b[i] : '?';
	return "it is a script, \"" + line + "\"";
}

}  // namespace

const Architecture *architecture_named(const std::string &name)
{
	for (const Architecture &a : kArchitectures)
		if (name == a.name) return &a;
	return nullptr;
}

const Architecture *architecture_of(Elf64_Half machine)
{
	for (const Architecture &a : kArchitectures)
		if (a.machine == machine) return &a;
	return nullptr;
}

const Architecture &native_architecture() { return kNative; }

std::string architecture_names()
{
	std::string names;
	for (const Architecture &a : kArchitectures) names += std::string(names.empty() ? "" : ", ") + a.name;
	return names;
}

int program_kind(const std::string &path, ProgramKind *kind)
{
	*kind = ProgramKind();
	qn::Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
	if (fd.get() < 0) return -1;
	unsigned char b[sizeof(Elf64_Ehdr)];
	ssize_t n = read_all(fd.get(), b, sizeof b);
	if (n < 0) return -1;
	if ((size_t)n < EI_NIDENT || memcmp(b, ELFMAG, SELFMAG) != 0) {
		kind->what = "no ELF program (" + beginning(b, (size_t)n) + ")";
		return 0;
	}
	// e_type and e_machine lie at the same offsets in both classes, in the
	// file's own byte order.
	if ((size_t)n < 20) {
		kind->what = "no ELF program (its header is cut short)";
		return 0;
	}
	const bool big = b[EI_DATA] == ELFDATA2MSB;
	auto half = [&](size_t at) { return (Elf64_Half)(big ? b[at] << 8 | b[at + 1] : b[at] | b[at + 1] << 8); };
	const Elf64_Half type = half(16), machine = half(18);
	std::string name = machine_name(machine);
	if (type != ET_EXEC && type != ET_DYN) {
		kind->what = "an ELF file for " + name + " but no program (ELF type " + std::to_string(type) + ")";
		return 0;
	}
	kind->elf = true;
	const bool ours = b[EI_CLASS] == ELFCLASS64 && b[EI_DATA] == ELFDATA2LSB;
	if (ours) kind->arch = architecture_of(machine);
	if (b[EI_CLASS] != ELFCLASS64) name = "32-bit " + name;
	if (big) name = "big-endian " + name;
	kind->what = "a program for " + name;
	kind->name = name;
	return 0;
}
