// The payload object of the kit's installer image (qn-prelink writes it at
// build time): a relocatable ELF object with one read-only data section, the
// fixed part of the payload, and the five symbols the installer links
// against. Written directly rather than through an assembler file, it needs
// no assembler run and copies the stored member once.

#include <elf.h>
#include <errno.h>
#include <string.h>

#include <string>
#include <vector>

#include "pack.h"

namespace {

// One object of the data section: its symbol, and its bytes from memory or
// from a file.
struct DataObject {
	const char *symbol;
	size_t align;
	std::string bytes;  // or
	std::string file;
	uint64_t size;
};

void copy_file_or_die(FILE *out, const std::string &from, uint64_t size, const std::string &to)
{
	FILE *in = fopen(from.c_str(), "rbe");
	if (!in) die("cannot read %s: %s", from.c_str(), strerror(errno));
	std::vector<char> buf(1 << 20);
	for (uint64_t left = size; left > 0;) {
		size_t n = fread(buf.data(), 1, (size_t)std::min<uint64_t>(left, buf.size()), in);
		if (n == 0) die("cannot read %s: %s", from.c_str(), ferror(in) ? strerror(errno) : "it ends early");
		write_or_die(out, buf.data(), n, to);
		left -= n;
	}
	fclose(in);
}

void pad_or_die(FILE *out, uint64_t *at, size_t align, const std::string &to)
{
	static const char zeros[16] = {};
	size_t n = (size_t)((align - *at % align) % align);
	write_or_die(out, zeros, n, to);
	*at += n;
}

}  // namespace

PayloadLayout payload_layout(uint64_t tool_stored)
{
	PayloadLayout l;
	l.tool_size_at = sizeof(payload_manifest);
	l.tool_at = l.tool_size_at + 4;
	l.archive_size_at = (l.tool_at + tool_stored + 3) / 4 * 4;
	l.archive_at = l.archive_size_at + 4;
	return l;
}

struct payload_manifest prelinked_record(const Stored &tool)
{
	struct payload_manifest record;
	memset(&record, 0, sizeof record);
	record.layout = kPayloadLayout;
	memcpy(record.tool_sha256, tool.sha256, 32);
	record.tool_size = tool.original;
	strcpy(record.product, "Quillon");
	return record;
}

// One linear pass that writes the object in file order (see pack.h): a
// header to be filled in, the data section's objects, the symbols and
// names, the section headers, then the header again. Kept whole, since
// each part's offset is where the one before it ended.
void write_payload_object_or_die(const std::string &object, const Architecture &arch,
                                 const struct payload_manifest &record, const Stored &tool, const std::string &tool_gz)
{
	auto le32 = [](uint64_t v) {
		std::string b(4, '\0');
		store_le32(b.data(), (uint32_t)v);
		return b;
	};
	// Laid out as payload_layout says: each object at its alignment.
	static_assert(sizeof(payload_manifest) % 4 == 0, "tool_blob_size follows the record without a gap");
	const DataObject objects[] = {
		{"payload_manifest", 8, std::string((const char *)&record, sizeof record), "", sizeof record},
		{"tool_blob_size", 4, le32(tool.stored), "", 4},
		{"tool_blob", 1, "", tool_gz, tool.stored},
		{"archive_blob_size", 4, le32(0), "", 4},
		{"archive_blob", 1, "", "", 0},
	};

	FILE *out = fopen(object.c_str(), "wbxe");
	if (!out) cannot_write_or_die(object, errno);
	Elf64_Ehdr eh = {};
	write_or_die(out, &eh, sizeof eh, object);  // written again at the end
	uint64_t at = sizeof eh;

	// The data section: the objects one after another, each at its alignment.
	const uint64_t rodata = at;
	std::string strtab(1, '\0');
	std::vector<Elf64_Sym> symbols(1);  // the null symbol first
	for (const DataObject &p : objects) {
		pad_or_die(out, &at, p.align, object);
		Elf64_Sym s = {};
		s.st_name = (Elf64_Word)strtab.size();
		s.st_info = ELF64_ST_INFO(STB_GLOBAL, STT_OBJECT);
		s.st_shndx = 1;
		s.st_value = at - rodata;
		s.st_size = p.size;
		symbols.push_back(s);
		strtab += std::string(p.symbol) + '\0';
		if (p.file.empty()) {
			write_or_die(out, p.bytes.data(), p.bytes.size(), object);  // none for the empty archive
		} else {
			copy_file_or_die(out, p.file, p.size, object);
		}
		at += p.size;
	}
	const uint64_t rodata_size = at - rodata;

	// The symbol table, the names, and the section names.
	pad_or_die(out, &at, 8, object);
	const uint64_t symtab = at;
	write_or_die(out, symbols.data(), symbols.size() * sizeof symbols[0], object);
	at += symbols.size() * sizeof symbols[0];
	const uint64_t strtab_at = at;
	write_or_die(out, strtab.data(), strtab.size(), object);
	at += strtab.size();
	// An empty .note.GNU-stack: the installer needs no executable stack.
	// The payload section's name comes last, at offset 43.
	const std::string shstrtab = std::string("\0.note.GNU-stack\0.symtab\0.strtab\0.shstrtab\0", 43) +
	                             arch.payload_section + '\0';
	const uint64_t shstrtab_at = at;
	write_or_die(out, shstrtab.data(), shstrtab.size(), object);
	at += shstrtab.size();

	pad_or_die(out, &at, 8, object);
	const uint64_t shoff = at;
	auto section = [](Elf64_Word name, Elf64_Word type, Elf64_Xword flags, uint64_t offset, uint64_t size,
	                  Elf64_Xword align) {
		Elf64_Shdr sh = {};
		sh.sh_name = name;
		sh.sh_type = type;
		sh.sh_flags = flags;
		sh.sh_offset = offset;
		sh.sh_size = size;
		sh.sh_addralign = align;
		return sh;
	};
	Elf64_Shdr sections[6] = {
		{},
		section(43, SHT_PROGBITS, arch.payload_flags, rodata, rodata_size, 8),
		section(1, SHT_PROGBITS, 0, shstrtab_at, 0, 1),
		section(17, SHT_SYMTAB, 0, symtab, symbols.size() * sizeof symbols[0], 8),
		section(25, SHT_STRTAB, 0, strtab_at, strtab.size(), 1),
		section(33, SHT_STRTAB, 0, shstrtab_at, shstrtab.size(), 1),
	};
	sections[3].sh_link = 4;  // the names of the symbols
	sections[3].sh_info = 1;  // the first global symbol
	sections[3].sh_entsize = sizeof(Elf64_Sym);
	write_or_die(out, sections, sizeof sections, object);

	memcpy(eh.e_ident, ELFMAG, SELFMAG);
	eh.e_ident[EI_CLASS] = ELFCLASS64;
	eh.e_ident[EI_DATA] = ELFDATA2LSB;
	eh.e_ident[EI_VERSION] = EV_CURRENT;
	eh.e_ident[EI_OSABI] = ELFOSABI_NONE;
	eh.e_type = ET_REL;
	eh.e_machine = arch.machine;
	eh.e_version = EV_CURRENT;
	eh.e_shoff = shoff;
	eh.e_ehsize = sizeof eh;
	eh.e_shentsize = sizeof(Elf64_Shdr);
	eh.e_shnum = 6;
	eh.e_shstrndx = 5;
	if (fseek(out, 0, SEEK_SET) != 0) cannot_write_or_die(object, errno);
	write_or_die(out, &eh, sizeof eh, object);
	if (fclose(out) != 0) cannot_write_or_die(object, errno);
}
