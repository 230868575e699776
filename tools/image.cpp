// qn-pack fills in the kit's installer image, which the build linked once:
// the payload section is the last thing the image loads, so the product's
// archive and its member table can follow the fixed part, its segment grows
// to cover them, and what the file holds after it (sections that are not
// loaded, the section header table) moves up behind them. No compiler and
// no linker run at packaging time.

#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "pack.h"
#include "utils.h"

namespace {

template <typename T>
T read_at(const std::string &bytes, uint64_t at)
{
	T v;
	memcpy(&v, bytes.data() + at, sizeof v);
	return v;
}

template <typename T>
void write_at(std::string *bytes, uint64_t at, const T &v)
{
	memcpy(bytes->data() + at, &v, sizeof v);
}


// Whether [at, at + n) lies inside a file of size bytes.
bool inside(uint64_t at, uint64_t n, uint64_t size) { return at <= size && n <= size - at; }

// Sections after the payload move up by the payload's growth rounded up to
// their largest alignment: more than a page is no section a linker makes
// there, and would ask for as many zeros (2^40 bytes: a terabyte).
constexpr uint64_t kMaxSectionAlign = 4096;

// What keeps image from being one qn-pack can fill in, or empty; fills in
// the places it found. One linear pass, each step relying on the ones
// before it: the ELF header, the payload section and the size word, the
// payload's segment, every other segment and section, the fixed part; kept
// whole so that each bound is checked before anything reads under it.
std::string image_fault(InstallerImage *img, const Architecture &arch)
{
	const std::string &b = img->bytes;
	const uint64_t size = b.size();
	if (size < sizeof(Elf64_Ehdr) || memcmp(b.data(), ELFMAG, SELFMAG) != 0) return "it is no ELF file";
	const auto eh = read_at<Elf64_Ehdr>(b, 0);
	if (eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_ident[EI_DATA] != ELFDATA2LSB || eh.e_machine != arch.machine ||
	    (eh.e_type != ET_DYN && eh.e_type != ET_EXEC))
		return std::string("it is no program for ") + arch.name;
	if (eh.e_phentsize != sizeof(Elf64_Phdr) || eh.e_shentsize != sizeof(Elf64_Shdr) || eh.e_shnum == 0 ||
	    eh.e_shstrndx >= eh.e_shnum || !inside(eh.e_phoff, (uint64_t)eh.e_phnum * sizeof(Elf64_Phdr), size) ||
	    !inside(eh.e_shoff, (uint64_t)eh.e_shnum * sizeof(Elf64_Shdr), size))
		return "its headers";
	auto sh = [&](size_t i) { return read_at<Elf64_Shdr>(b, eh.e_shoff + i * sizeof(Elf64_Shdr)); };
	auto ph = [&](size_t i) { return read_at<Elf64_Phdr>(b, eh.e_phoff + i * sizeof(Elf64_Phdr)); };
	const Elf64_Shdr names = sh(eh.e_shstrndx);
	if (!inside(names.sh_offset, names.sh_size, size)) return "its section names";

	// The payload section: by its name, allocated, with bytes in the file;
	// and the recorded size's.
	size_t found = 0, size_word = 0;
	for (size_t i = 1; i < eh.e_shnum; i++) {
		Elf64_Shdr s = sh(i);
		if (s.sh_name >= names.sh_size) return "its section names";
		const char *name = b.data() + names.sh_offset + s.sh_name;
		if (strnlen(name, names.sh_size - s.sh_name) == names.sh_size - s.sh_name) return "its section names";
		if (strcmp(name, QN_IMAGE_SIZE_SECTION) == 0) {
			if (size_word) return "two sections " QN_IMAGE_SIZE_SECTION;
			size_word = i;
		}
		if (strcmp(name, arch.payload_section) != 0) continue;
		if (found) return "two payload sections";
		found = i;
	}
	if (!found) return std::string("no payload section ") + arch.payload_section;
	if (!size_word) return "no section " QN_IMAGE_SIZE_SECTION;
	const Elf64_Shdr pay = sh(found), word = sh(size_word);
	// The word lies before the payload, so that nothing moves it.
	if (word.sh_type != SHT_PROGBITS || !(word.sh_flags & SHF_ALLOC) || word.sh_size != 8 ||
	    !inside(word.sh_offset, 8, size) || word.sh_offset + 8 > pay.sh_offset)
		return "the section " QN_IMAGE_SIZE_SECTION;
	if (pay.sh_type != SHT_PROGBITS || !(pay.sh_flags & SHF_ALLOC) || !inside(pay.sh_offset, pay.sh_size, size) ||
	    pay.sh_addr % kMemberTableAlign != 0)
		return "the payload section";
	const uint64_t end = pay.sh_offset + pay.sh_size, addr_end = pay.sh_addr + pay.sh_size;

	// Its segment: the last one loaded, which it ends, in memory and in the
	// file; every other segment lies before it in both.
	size_t seg = eh.e_phnum;
	for (size_t i = 0; i < eh.e_phnum; i++) {
		Elf64_Phdr p = ph(i);
		if (p.p_type == PT_LOAD && p.p_offset <= pay.sh_offset && p.p_offset + p.p_filesz == end) seg = i;
	}
	if (seg == eh.e_phnum) return "no segment ends with the payload";
	const Elf64_Phdr load = ph(seg);
	if (load.p_filesz != load.p_memsz || load.p_vaddr + load.p_memsz != addr_end ||
	    pay.sh_addr - load.p_vaddr != pay.sh_offset - load.p_offset)
		return "the payload's segment";
	for (size_t i = 0; i < eh.e_phnum; i++) {
		Elf64_Phdr p = ph(i);
		if (i == seg || (p.p_filesz == 0 && p.p_memsz == 0)) continue;
		if (p.p_offset + p.p_filesz > pay.sh_offset && p.p_offset < end && p.p_type == PT_LOAD)
			return "a segment shares the payload's bytes";
		if (p.p_offset + p.p_filesz > end || p.p_vaddr + p.p_memsz > addr_end)
			return "a segment lies after the payload";
	}
	// Every other section lies before the payload, or after it in the file
	// and not loaded; the section header table comes after it.
	for (size_t i = 1; i < eh.e_shnum; i++) {
		Elf64_Shdr s = sh(i);
		if (i == found) continue;
		// (.tbss takes no room of its own: its addresses are the next sections'.)
		bool tbss = s.sh_type == SHT_NOBITS && (s.sh_flags & SHF_TLS);
		if ((s.sh_flags & SHF_ALLOC) && !tbss && s.sh_addr + s.sh_size > pay.sh_addr)
			return "a loaded section lies after the payload";
		if (s.sh_type == SHT_NOBITS) continue;
		if (s.sh_offset < end && s.sh_offset + s.sh_size > pay.sh_offset) return "a section shares the payload's bytes";
		if (s.sh_offset >= end && (s.sh_flags & SHF_ALLOC)) return "a loaded section lies after the payload";
		if (s.sh_offset >= end && s.sh_addralign > kMaxSectionAlign)
			return "its section " + std::string(b.data() + names.sh_offset + s.sh_name) + " after the payload asks for an alignment of " +
			       std::to_string(s.sh_addralign) + " bytes, more than a page (" + std::to_string(kMaxSectionAlign) + ")";
	}
	if (eh.e_shoff < end) return "the section headers come before the payload";

	// The fixed part, as qn-prelink wrote it.
	if (pay.sh_size < sizeof(payload_manifest) + 4) return "the payload's size";
	const uint32_t tool = load_le32(b.data() + pay.sh_offset + sizeof(payload_manifest));
	const PayloadLayout l = payload_layout(tool);
	if (l.archive_at > pay.sh_size) return "the payload's size";
	if (load_le32(b.data() + pay.sh_offset + l.archive_size_at) != 0) return "it holds an archive already";
	if (l.archive_at != pay.sh_size) return "the payload's size";
	memcpy(&img->record, b.data() + pay.sh_offset, sizeof img->record);
	static const char kNoMagic[8] = {};
	if (memcmp(img->record.magic, kNoMagic, 8) != 0 || img->record.layout != kPayloadLayout) return "its payload record";

	img->section = found;
	img->segment = seg;
	img->at = pay.sh_offset;
	img->addr = pay.sh_addr;
	img->layout = l;
	img->tool_room = tool;
	img->size_at = word.sh_offset;
	img->tool.stored = tool;
	img->tool.original = img->record.tool_size;
	memcpy(img->tool.sha256, img->record.tool_sha256, 32);
	return "";
}

}  // namespace

InstallerImage read_installer_image_or_die(const std::string &name, const Architecture &arch)
{
	InstallerImage img;
	img.name = name;
	if (read_whole_file(name.c_str(), &img.bytes) != 0)
		die("cannot read the installer's object %s: %s", name.c_str(), strerror(errno));
	std::string fault = image_fault(&img, arch);
	if (!fault.empty())
		die("the installer's image %s is not one this qn-pack can fill in (%s)", name.c_str(), fault.c_str());
	return img;
}

void write_kit_tool_or_die(const InstallerImage &image, const std::string &file)
{
	const unsigned char *stored = (const unsigned char *)image.bytes.data() + image.at + image.layout.tool_at;
	const size_t n = (size_t)image.tool.stored;
	sha256_ctx hash;
	sha256_init(&hash);
	sha256_update(&hash, stored, n);
	unsigned char digest[32];
	sha256_final(&hash, digest);
	if (memcmp(digest, image.tool.sha256, sizeof digest) != 0)
		die("the installer's image %s carries a damaged archive tool (its SHA-256 is not the one recorded)",
		    image.name.c_str());
	std::string tool((size_t)image.tool.original, '\0');
	z_stream zs;
	memset(&zs, 0, sizeof zs);
	bool ok = inflateInit2(&zs, 15 + 16) == Z_OK;
	if (ok) {
		zs.next_in = const_cast<unsigned char *>(stored);
		zs.avail_in = (uInt)n;
		zs.next_out = (unsigned char *)tool.data();
		zs.avail_out = (uInt)tool.size();
		ok = inflate(&zs, Z_FINISH) == Z_STREAM_END && zs.avail_out == 0 && zs.avail_in == 0;
		inflateEnd(&zs);
	}
	if (!ok) die("the installer's image %s carries an archive tool that does not inflate", image.name.c_str());
	FILE *f = fopen(file.c_str(), "wbxe");
	if (!f) cannot_write_or_die(file, errno);
	write_or_die(f, tool.data(), tool.size(), file);
	if (fclose(f) != 0) cannot_write_or_die(file, errno);
}

void start_installer_or_die(FILE *out, const std::string &name, const InstallerImage &image)
{
	if (fseeko(out, (off_t)(image.at + image.layout.archive_at), SEEK_SET) != 0)
		cannot_write_or_die(name, errno);
}

// One linear pass over the image as it goes out (see pack.h): the fixed
// part, the growth and what moves, the headers that say so, the digests
// over the bytes as they now are, then the writes in file order. Kept
// whole, since each step uses the offsets the one before it computed.
void finish_installer_or_die(FILE *out, const std::string &name, const InstallerImage &image,
                             const struct payload_manifest &filled, const Stored &tool, const std::string &tool_gz,
                             const Stored &archive, const std::string &times)
{
	std::string img = image.bytes;
	const PayloadLayout &l = image.layout;
	const uint64_t fixed_end = image.at + l.archive_at;  // the payload's end in the image
	Elf64_Ehdr eh = read_at<Elf64_Ehdr>(img, 0);
	struct payload_manifest record = filled;

	// The fixed part: the tool when it is another, the archive's size; the
	// record last, once its digests can be taken.
	if (!tool_gz.empty()) {
		std::string member;
		if (read_whole_file(tool_gz.c_str(), &member) != 0) die("cannot read %s: %s", tool_gz.c_str(), strerror(errno));
		if (member.size() != tool.stored) die("cannot read %s: it changed size", tool_gz.c_str());
		// The room's bytes after a smaller tool are zero.
		memset(img.data() + image.at + l.tool_at, 0, image.tool_room);
		memcpy(img.data() + image.at + l.tool_at, member.data(), member.size());
		store_le32(img.data() + image.at + l.tool_size_at, (uint32_t)tool.stored);
	}
	store_le32(img.data() + image.at + l.archive_size_at, (uint32_t)archive.stored);

	// After archive_blob: the archive's bytes, the times table and the
	// member table, each at the next alignment of the address. What
	// followed the payload in the file moves up by the growth rounded up to
	// the largest alignment among it.
	auto pad_to = [](uint64_t addr) { return (kMemberTableAlign - addr % kMemberTableAlign) % kMemberTableAlign; };
	const uint64_t archive_end = image.addr + l.archive_at + archive.stored;
	const uint64_t times_pad = pad_to(archive_end), table_pad = pad_to(times.size());
	const std::string table((const char *)archive.members.data(), archive.members.size() * sizeof(payload_member));
	const uint64_t grow = archive.stored + times_pad + times.size() + table_pad + table.size();
	uint64_t align = 8;
	for (size_t i = 1; i < eh.e_shnum; i++) {
		auto s = read_at<Elf64_Shdr>(img, eh.e_shoff + i * sizeof(Elf64_Shdr));
		if (s.sh_type != SHT_NOBITS && s.sh_offset >= fixed_end && s.sh_addralign > align) align = s.sh_addralign;
	}
	const uint64_t move = (grow + align - 1) / align * align;

	auto seg = read_at<Elf64_Phdr>(img, eh.e_phoff + image.segment * sizeof(Elf64_Phdr));
	seg.p_filesz += grow;
	seg.p_memsz += grow;
	write_at(&img, eh.e_phoff + image.segment * sizeof(Elf64_Phdr), seg);
	for (size_t i = 1; i < eh.e_shnum; i++) {
		const uint64_t at = eh.e_shoff + i * sizeof(Elf64_Shdr);
		auto s = read_at<Elf64_Shdr>(img, at);
		if (i == image.section) {
			s.sh_size += grow;
		} else if (s.sh_type != SHT_NOBITS && s.sh_offset >= fixed_end) {
			s.sh_offset += move;
		}
		write_at(&img, at, s);
	}
	eh.e_shoff += move;
	write_at(&img, 0, eh);
	// The installer's size, as its entry compares it with its file's.
	write_at(&img, image.size_at, (uint64_t)(img.size() + move));

	// The digests, over the bytes as they go out: the times table; the
	// file's bytes before the payload, headers and code, which nothing may
	// change after this; then the record's own over the record, the two
	// stored sizes and the member table.
	sha256_ctx hash;
	sha256_init(&hash);
	sha256_update(&hash, times.data(), times.size());
	sha256_final(&hash, record.times_sha256);
	record.times_size = times.size();
	sha256_init(&hash);
	sha256_update(&hash, img.data(), image.at);
	sha256_final(&hash, record.image_sha256);
	const uint32_t tool_stored = (uint32_t)load_le32(img.data() + image.at + l.tool_size_at);
	payload_record_digest(record, tool_stored, (uint32_t)archive.stored, archive.members.data(), record.record_sha256);
	write_at(&img, image.at, record);

	// The archive's members are in place: the rest after them, then the
	// image before them.
	const std::string zeros(std::max({times_pad, table_pad, move - grow}), '\0');
	write_or_die(out, zeros.data(), times_pad, name);
	write_or_die(out, times.data(), times.size(), name);
	write_or_die(out, zeros.data(), table_pad, name);
	write_or_die(out, table.data(), table.size(), name);
	write_or_die(out, zeros.data(), move - grow, name);
	write_or_die(out, img.data() + fixed_end, img.size() - fixed_end, name);
	if (fseeko(out, 0, SEEK_SET) != 0) cannot_write_or_die(name, errno);
	write_or_die(out, img.data(), fixed_end, name);
}
