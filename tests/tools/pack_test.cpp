// The packaging command, run as a process: the trees it refuses, the bytes it
// writes, and the installers it makes, run in turn. Every run gets TMPDIR,
// the destination and QN_LINKDIR inside the test's own directory.

#include <elf.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/mount.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <zlib.h>
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameHeader
#include <zstd.h>

#include "payload.h"
#include "times.h"
#include "install_fixture.h"
#include "test_util.h"
#include "utils.h"

using namespace qntest;

namespace {

const std::string kPack = QN_PACK;
const std::string kSignalShim = QN_SIGNAL_SHIM;
const std::string kQn = QN_QN;
const std::string kLode = QN_LODE;
const std::string kInstaller = TestCodecInstaller(QN_INSTALLER, QN_INSTALLER_ZSTD);
const std::string kTree = QN_PAYLOAD_TREE;
const std::string kPrelinked = QN_PRELINKED;
// The build machine's architecture, for trees whose qn is a script.
const char kNativeArch[] = QN_NATIVE_ARCH;

// The members qn-pack stores an archive of size bytes in: with gzip, one up
// to 4 MiB, else one per 512 KiB; with zstd, one frame per 4 MiB.
uint64_t ExpectedMembers(uint64_t size)
{
	if (TestCodecIsZstd()) return (size + (4u << 20) - 1) / (4u << 20);
	return size <= (4u << 20) ? 1 : (size + (512u << 10) - 1) / (512u << 10);
}
// The input bytes of a member at most.
uint64_t MemberInput() { return TestCodecIsZstd() ? 4u << 20 : 512u << 10; }

// Where the payload's members start in an installer image: the gzip headers
// the packaging command writes.
std::vector<size_t> Members(const std::string &image)
{
	const std::string head("\x1f\x8b\x08\0\0\0\0\0\0\x03", 10);
	std::vector<size_t> at;
	for (size_t i = image.find(head); i != std::string::npos; i = image.find(head, i + 1)) at.push_back(i);
	return at;
}

struct Payload;

class PackTest : public InstallRunTest {
protected:
	// What a stored archive of several members must be, by codec.
	void ZstdStreamChecks(const Payload &p, const std::string &archive);
	void GzipStreamChecks(const Payload &p, const std::string &archive);

	// The environment of every run, then extra on top: no display, no
	// product variables of ours, a PATH that holds no qn.
	std::vector<std::string> Env(const std::vector<std::string> &extra = {})
	{
		std::vector<std::string> e = {"-DISPLAY",       "-QN_SAVE_INSTALL", "-QN_NOLINKS", "-QN_PACK_CXX", "-SOURCE_DATE_EPOCH",
		                              "TMPDIR=" + T,    "QN_LINKDIR=" + links, "HOME=" + tmp(),
		                              "PATH=/usr/bin:/bin"};
		e.insert(e.end(), extra.begin(), extra.end());
		return e;
	}

	RunResult PackRun(const std::vector<std::string> &args, const std::vector<std::string> &extra = {})
	{
		return qntest::Run(PackArgv(args), "", Env(extra), tmp());
	}

	// qn-pack's command line with args, packing with the suite's codec.
	std::vector<std::string> PackArgv(const std::vector<std::string> &args)
	{
		std::vector<std::string> argv = {kPack};
		for (const std::string &a : WithTestCodec(args)) argv.push_back(a);
		return argv;
	}

	// An installer of tree, made by the packaging command.
	std::string Pack(const std::string &tree, const std::string &name)
	{
		RunResult r = PackRun({tree, tmp() + "/" + name});
		EXPECT_EQ(r.exit_code(), 0) << r.err;
		EXPECT_EQ(r.err, "") << "no progress and no final line when standard error is not a terminal";
		return tmp() + "/" + name;
	}

	// A batch install by installer into dest, with no links made.
	RunResult Install(const std::string &installer, const std::string &dest)
	{
		return qntest::Run({installer, dest}, "", Env({"QN_NOLINKS=", "PATH=" + bin}), tmp());
	}
};

// The end, in the file, of an image's last loaded segment, which ends with
// the member table; 0 when the headers do not say.
size_t PayloadEnd(const std::string &image)
{
	Elf64_Ehdr eh;
	if (image.size() < sizeof eh) return 0;
	memcpy(&eh, image.data(), sizeof eh);
	size_t end = 0;
	for (size_t i = 0; i < eh.e_phnum && eh.e_phoff + (i + 1) * sizeof(Elf64_Phdr) <= image.size(); i++) {
		Elf64_Phdr ph;
		memcpy(&ph, image.data() + eh.e_phoff + i * sizeof ph, sizeof ph);
		if (ph.p_type == PT_LOAD) end = std::max<size_t>(end, ph.p_offset + ph.p_filesz);
	}
	return end;
}

// An installer image with its payload: the record (found by its magic and
// its layout, since the installer's code holds the magic too), the member
// table at the end of the last loaded segment, and the two stored members,
// each behind its 32-bit size.
struct Payload {
	size_t record_at = 0;  // the record's offset in the file
	struct payload_manifest record;
	std::vector<payload_member> members;
	std::string tool, archive;  // as stored
};

::testing::AssertionResult ReadPayload(const std::string &image, Payload *p)
{
	size_t at = 0;
	for (at = image.find("QNPAYLD1"); at != std::string::npos; at = image.find("QNPAYLD1", at + 1)) {
		if (at + sizeof p->record > image.size()) continue;
		memcpy(&p->record, image.data() + at, sizeof p->record);
		payload_codec codec;
		if (payload_codec_of(p->record.layout, &codec) && !strcmp(p->record.product, "Quillon")) break;
	}
	if (at == std::string::npos) return ::testing::AssertionFailure() << "no payload record";
	p->record_at = at;
	const size_t end = PayloadEnd(image), table = end - p->record.archive_members * sizeof(payload_member);
	if (end > image.size() || end < p->record.archive_members * sizeof(payload_member))
		return ::testing::AssertionFailure() << "no member table";
	for (uint32_t i = 0; i < p->record.archive_members; i++) {
		payload_member row;
		if (table + sizeof row * (i + 1) > image.size()) return ::testing::AssertionFailure() << "no member table";
		memcpy(&row, image.data() + table + sizeof row * i, sizeof row);
		p->members.push_back(row);
	}
	auto size_at = [&](size_t g) {
		uint32_t n;
		memcpy(&n, image.data() + g - 4, 4);
		return n;
	};
	// The tool right after the record and its size; the archive ends at
	// the times table's 8-byte boundary, its stored size the members' sum,
	// right after its own size word.
	const size_t tool = at + sizeof p->record + 4;
	p->tool = image.substr(tool, size_at(tool));
	uint64_t stored = 0;
	for (auto &row : p->members) stored += row.stored;
	const size_t times = table - (p->record.times_size + 7) / 8 * 8;
	for (size_t a = times - stored; a + 8 > times - stored && a >= tool; a--) {
		if (size_at(a) == stored && (a + stored + 7) / 8 * 8 == times) {
			p->archive = image.substr(a, stored);
			return ::testing::AssertionSuccess();
		}
	}
	return ::testing::AssertionFailure() << "no members";
}

// What zstd frames, one after another, hold.
std::string Unzstd(const std::string &z)
{
	std::string out;
	ZSTD_DStream *d = ZSTD_createDStream();
	ZSTD_inBuffer in = {z.data(), z.size(), 0};
	char buf[65536];
	size_t rc = 0;
	while (in.pos < in.size) {
		ZSTD_outBuffer o = {buf, sizeof buf, 0};
		rc = ZSTD_decompressStream(d, &o, &in);
		if (ZSTD_isError(rc)) {
			ADD_FAILURE() << "zstd: " << ZSTD_getErrorName(rc);
			break;
		}
		out.append(buf, o.pos);
	}
	ZSTD_freeDStream(d);
	return out;
}

// What gzip members, one after another, hold; or zstd frames, in the suite
// that packs with zstd.
std::string Gunzip(const std::string &gz)
{
	if (TestCodecIsZstd()) return Unzstd(gz);
	std::string out;
	z_stream zs;
	memset(&zs, 0, sizeof zs);
	inflateInit2(&zs, 15 + 16);
	zs.next_in = (Bytef *)gz.data();
	zs.avail_in = (uInt)gz.size();
	char buf[65536];
	for (;;) {
		zs.next_out = (Bytef *)buf;
		zs.avail_out = sizeof buf;
		int rc = inflate(&zs, Z_NO_FLUSH);
		out.append(buf, sizeof buf - zs.avail_out);
		if (rc == Z_STREAM_END && zs.avail_in > 0) {
			inflateReset(&zs);
		} else if (rc != Z_OK) {
			if (rc != Z_STREAM_END) ADD_FAILURE() << "inflate: " << rc;
			break;
		}
	}
	inflateEnd(&zs);
	return out;
}

// An image's ELF headers, checked the way the kernel and readelf need them:
// both tables inside the file, every section's bytes and name too.
struct Elf {
	Elf64_Ehdr eh;
	std::vector<Elf64_Phdr> ph;
	std::vector<Elf64_Shdr> sh;
	std::vector<std::string> names;
	size_t payload = 0;  // the section that ends the last loaded segment
	size_t last = 0;     // that segment
};

::testing::AssertionResult ReadElf(const std::string &image, Elf *e)
{
	if (image.size() < sizeof e->eh || image.compare(0, 4, ELFMAG) != 0) return ::testing::AssertionFailure() << "no ELF header";
	memcpy(&e->eh, image.data(), sizeof e->eh);
	const Elf64_Ehdr &eh = e->eh;
	if (eh.e_phoff + eh.e_phnum * sizeof(Elf64_Phdr) > image.size())
		return ::testing::AssertionFailure() << "program headers outside the file";
	if (eh.e_shoff % 8 != 0 || eh.e_shnum == 0 || eh.e_shoff + eh.e_shnum * sizeof(Elf64_Shdr) > image.size() ||
	    eh.e_shstrndx >= eh.e_shnum)
		return ::testing::AssertionFailure() << "e_shoff " << eh.e_shoff << " points at no section header table";
	e->ph.resize(eh.e_phnum);
	memcpy(e->ph.data(), image.data() + eh.e_phoff, eh.e_phnum * sizeof(Elf64_Phdr));
	e->sh.resize(eh.e_shnum);
	memcpy(e->sh.data(), image.data() + eh.e_shoff, eh.e_shnum * sizeof(Elf64_Shdr));
	const Elf64_Shdr &strtab = e->sh[eh.e_shstrndx];
	for (const Elf64_Shdr &s : e->sh) {
		if (s.sh_type != SHT_NOBITS && s.sh_offset + s.sh_size > image.size())
			return ::testing::AssertionFailure() << "a section outside the file";
		if (s.sh_name >= strtab.sh_size || strtab.sh_offset + strtab.sh_size > image.size())
			return ::testing::AssertionFailure() << "a section name outside the names";
		e->names.push_back(image.c_str() + strtab.sh_offset + s.sh_name);
	}
	uint64_t end = 0;
	for (size_t i = 0; i < e->ph.size(); i++) {
		if (e->ph[i].p_type == PT_LOAD && e->ph[i].p_vaddr + e->ph[i].p_memsz > end) {
			end = e->ph[i].p_vaddr + e->ph[i].p_memsz;
			e->last = i;
		}
	}
	const Elf64_Phdr &last = e->ph[e->last];
	for (size_t i = 1; i < e->sh.size(); i++) {
		if ((e->sh[i].sh_flags & SHF_ALLOC) && e->sh[i].sh_addr + e->sh[i].sh_size == end &&
		    e->sh[i].sh_offset + e->sh[i].sh_size == last.p_offset + last.p_filesz)
			e->payload = i;
	}
	if (!e->payload) return ::testing::AssertionFailure() << "no section ends the last loaded segment";
	return ::testing::AssertionSuccess();
}

// The SHA-256 of data in hex, by coreutils' sha256sum.
std::string Sha256Hex(const std::string &dir, const std::string &data)
{
	RunResult r = qntest::Run({"/usr/bin/sha256sum"}, data, {}, dir);
	return r.out.substr(0, 64);
}

std::string Hex(const unsigned char *d, size_t n)
{
	std::string s;
	char b[3];
	for (size_t i = 0; i < n; i++) {
		snprintf(b, sizeof b, "%02x", d[i]);
		s += b;
	}
	return s;
}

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
	// Named otherwise than "quillon": the archive still holds quillon/.
	std::string prod = tmp() + "/prod";
	WriteFile(prod + "/qn", ReadFile(kQn), 0755);
	WriteFile(prod + "/bin/tool", "#!/bin/sh\n", 0750);
	WriteFile(prod + "/doc/a.txt", "a\n", 0600);
	ASSERT_EQ(symlink("doc/a.txt", (prod + "/A").c_str()), 0);
	std::string one = Pack(prod, "one"), two = Pack(prod, "two");
	std::string a = ReadFile(one), b = ReadFile(two);
	ASSERT_FALSE(a.empty());
	EXPECT_TRUE(a == b) << "two packagings of one tree differ";
	Payload p;
	ASSERT_TRUE(ReadPayload(a, &p));
	if (!TestCodecIsZstd()) {
		EXPECT_EQ(Members(a).size(), 1 + ExpectedMembers(p.record.archive_size)) << "lode's member, then the archive's";
	}
	EXPECT_EQ(p.members.size(), ExpectedMembers(p.record.archive_size));
	EXPECT_TRUE(HasMode(one, 0755));
	for (auto &n : Names(tmp())) EXPECT_EQ(n.find(".part"), std::string::npos) << n;
	EXPECT_TRUE(IsEmptyDir(T)) << "the work directory is removed";

	RunResult r = Install(one, tmp() + "/dest");
	ASSERT_EQ(r.exit_code(), 0) << r.err;
	EXPECT_TRUE(SameTree(SnapshotTree(prod), Installed(tmp() + "/dest")));
}

// A payload that does not compress is written out in several pieces, each
// dropped from the installer's memory once written: every byte must still
// arrive, the last piece short and the blob's ends sharing pages with other
// data of the image.
TEST_F(PackTest, IncompressiblePayloadOfSeveralPiecesArrivesWhole)
{
	std::string prod = tmp() + "/big/quillon";
	WriteFile(prod + "/qn", ReadFile(kQn), 0755);
	// Several members: with zstd, frames that stream (decoded a piece at a
	// time through a small window).
	const std::string noise = Noise((TestCodecIsZstd() ? 2 * MemberInput() : 3 * 1024 * 1024) + 12345);
	WriteFile(prod + "/data/noise.bin", noise, 0640);
	std::string inst = Pack(prod, "big-installer");
	if (TestCodecIsZstd()) {
		Payload p;
		ASSERT_TRUE(ReadPayload(ReadFile(inst), &p));
		size_t streams = 0;
		for (auto &row : p.members) streams += zstd_frame_streams(row.stored, row.size);
		EXPECT_GE(streams, 2u);
		ZstdStreamChecks(p, Gunzip(p.archive));
	}
	RunResult r = Install(inst, tmp() + "/dest");
	ASSERT_EQ(r.exit_code(), 0) << r.err;
	EXPECT_TRUE(ReadFile(tmp() + "/dest/data/noise.bin") == noise) << "the installed file differs";
	EXPECT_TRUE(HasMode(tmp() + "/dest/data/noise.bin", 0640));
	EXPECT_TRUE(IsEmptyDir(T));
}

// qn-pack appends the archive and the member table to the prelinked image:
// the payload section and its segment, the last one loaded, grow to cover
// them exactly; what followed them in the file moves up behind them, its
// bytes unchanged, and the headers say where. A cut anywhere in what was
// appended or moved is a cut download.
TEST_F(PackTest, PackedImageHeadersDescribeTheGrownPayload)
{
	// Several MiB that do not compress: far more than the prelinked payload.
	std::string prod = tmp() + "/big/quillon";
	WriteFile(prod + "/qn", ReadFile(kQn), 0755);
	WriteFile(prod + "/data/noise.bin", Noise(5 * 1024 * 1024 + 777, 2463534242u), 0644);
	const std::string inst = Pack(prod, "inst"), image = ReadFile(inst), pre = ReadFile(kPrelinked);
	Elf a, b;
	ASSERT_TRUE(ReadElf(pre, &a)) << "the prelinked image";
	ASSERT_TRUE(ReadElf(image, &b)) << "the packed image";
	ASSERT_EQ(a.sh.size(), b.sh.size());
	ASSERT_EQ(a.ph.size(), b.ph.size());
	ASSERT_EQ(a.payload, b.payload);
	ASSERT_EQ(a.last, b.last);
	Payload p;
	ASSERT_TRUE(ReadPayload(image, &p));
	const Elf64_Shdr &was = a.sh[a.payload], &now = b.sh[b.payload];

	// The payload: the fixed part, then the archive, the times table and
	// the member table, each at the next 8-byte boundary of the address,
	// and nothing after them.
	const uint64_t archive_end = now.sh_addr + was.sh_size + p.archive.size();
	const uint64_t grow = now.sh_size - was.sh_size;
	EXPECT_EQ(now.sh_addr, was.sh_addr);
	EXPECT_EQ(now.sh_offset, was.sh_offset);
	EXPECT_EQ(grow, p.archive.size() + (8 - archive_end % 8) % 8 + (p.record.times_size + 7) / 8 * 8 +
	                    p.record.archive_members * sizeof(payload_member));
	EXPECT_EQ(image.compare(was.sh_offset + was.sh_size, p.archive.size(), p.archive), 0) << "the archive after archive_blob";
	for (size_t i = 0; i < a.ph.size(); i++) {
		SCOPED_TRACE(i);
		Elf64_Phdr want = a.ph[i];
		if (i == a.last) want.p_filesz += grow, want.p_memsz += grow;
		EXPECT_EQ(memcmp(&want, &b.ph[i], sizeof want), 0) << "only the last loaded segment grows, by the payload's growth";
	}
	const Elf64_Phdr &seg = b.ph[b.last];
	EXPECT_EQ(seg.p_filesz, seg.p_memsz);
	EXPECT_EQ(seg.p_offset + seg.p_filesz, now.sh_offset + now.sh_size) << "the segment ends with the payload";
	EXPECT_LE(seg.p_offset, now.sh_offset);

	// What followed the payload moved by one amount: the growth, rounded up
	// to the largest alignment among it; the rest stayed.
	const uint64_t move = b.eh.e_shoff - a.eh.e_shoff, old_end = was.sh_offset + was.sh_size;
	uint64_t align = 8, moved = 0;
	for (size_t i = 1; i < a.sh.size(); i++)
		if (a.sh[i].sh_offset >= old_end && a.sh[i].sh_type != SHT_NOBITS) align = std::max<uint64_t>(align, a.sh[i].sh_addralign);
	EXPECT_EQ(move, (grow + align - 1) / align * align);
	EXPECT_EQ(image.size(), pre.size() + move);
	// The one word filled in before the payload: the image's size.
	std::string filled = pre;
	const auto word = std::find(a.names.begin(), a.names.end(), ".qn_image_size") - a.names.begin();
	ASSERT_LT((size_t)word, a.names.size()) << "the image's size has a section";
	const uint64_t size = image.size();
	filled.replace(a.sh[word].sh_offset, sizeof size, (const char *)&size, sizeof size);
	for (size_t i = 1; i < a.sh.size(); i++) {
		SCOPED_TRACE(a.names[i]);
		EXPECT_EQ(a.names[i], b.names[i]);
		if (i == a.payload) continue;
		Elf64_Shdr want = a.sh[i];
		if (want.sh_type != SHT_NOBITS && want.sh_offset >= old_end) {
			want.sh_offset += move;
			moved++;
			EXPECT_EQ(want.sh_flags & SHF_ALLOC, 0u) << "only sections that are not loaded lie after the payload";
		}
		EXPECT_EQ(memcmp(&want, &b.sh[i], sizeof want), 0);
		if (want.sh_type != SHT_NOBITS) {
			EXPECT_EQ(image.compare(want.sh_offset, want.sh_size, filled, a.sh[i].sh_offset, a.sh[i].sh_size), 0) << "its bytes";
		}
	}
	EXPECT_GT(moved, 0u) << "the section names at least";
	const size_t headers = b.eh.e_phoff + b.ph.size() * sizeof(Elf64_Phdr);
	EXPECT_EQ(image.compare(headers, was.sh_offset - headers, filled, headers, was.sh_offset - headers), 0)
	    << "the code and data before the payload are the prelinked image's";

	RunResult r = Install(inst, tmp() + "/dest");
	ASSERT_EQ(r.exit_code(), 0) << r.err;
	EXPECT_TRUE(SameTree(SnapshotTree(prod), Installed(tmp() + "/dest")));

	const size_t table = now.sh_offset + now.sh_size - p.record.archive_members * sizeof(payload_member);
	const struct {
		const char *where;
		size_t keep;
	} cuts[] = {
		{"at archive_blob", old_end},
		{"in the archive", old_end + p.archive.size() / 3},
		{"at the archive's end", old_end + p.archive.size()},
		{"in the member table", table + 20},
		{"at the payload's end", now.sh_offset + now.sh_size},
		{"in what moved", b.sh[b.eh.e_shstrndx].sh_offset + 1},
		{"in the section headers", b.eh.e_shoff + 100},
		{"one byte short", image.size() - 1},
	};
	for (auto &c : cuts) {
		SCOPED_TRACE(c.where);
		WriteFile(tmp() + "/cut", image.substr(0, c.keep), 0755);
		r = Install(tmp() + "/cut", tmp() + "/cut-dest");
		EXPECT_EQ(r.exit_code(), 1);
		EXPECT_EQ(r.err, "The installer is incomplete: it has " + std::to_string(c.keep) + " of its " +
		                     std::to_string(image.size()) + " bytes. Download it again.\n");
		EXPECT_TRUE(DoesNotExist(tmp() + "/cut-dest"));
	}
	EXPECT_TRUE(IsEmptyDir(T));
}

// The first bytes of an ELF file: class, byte order, type and machine in
// the file's own order, the ABI version (which qemu's binfmt_misc entries
// require to be 0), the rest zero.
std::string ElfHeader(unsigned char cls, unsigned char data, uint16_t type, uint16_t machine, unsigned char abi = 0)
{
	std::string h(64, '\0');
	memcpy(h.data(), ELFMAG, SELFMAG);
	h[EI_CLASS] = (char)cls;
	h[EI_DATA] = (char)data;
	h[EI_VERSION] = EV_CURRENT;
	h[EI_ABIVERSION] = (char)abi;
	auto half = [&](size_t at, uint16_t v) {
		h[at] = (char)(data == ELFDATA2MSB ? v >> 8 : v & 0xff);
		h[at + 1] = (char)(data == ELFDATA2MSB ? v & 0xff : v >> 8);
	};
	half(16, type);
	half(18, machine);
	return h;
}

// The machine an installer is for, from its ELF header.
uint16_t MachineOf(const std::string &file)
{
	std::string b = ReadFile(file);
	return b.size() < 20 ? 0 : (uint16_t)((unsigned char)b[18] | (unsigned char)b[19] << 8);
}

// The installer is for the architecture of the tree's qn, from its ELF
// header, with the kit's image for it; --arch overrides. A qn that names no
// architecture, or one the kit has no image for, is refused naming what it
// is, and nothing is written.
TEST_F(PackTest, TheInstallerIsForTheArchitectureOfTheTreesQn)
{
	const std::string prod = tmp() + "/src/quillon", out = tmp() + "/out", qn = prod + "/qn";
	ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
	WriteFile(prod + "/doc/a.txt", "a\n");
	WriteFile(prod + "/VERSION", "2.0\n");
	const std::string arm = ElfHeader(ELFCLASS64, ELFDATA2LSB, ET_DYN, EM_AARCH64);
	const std::string names = "x86_64, aarch64";
	const struct {
		const char *what;
		std::string qn;
		std::vector<std::string> opts;
		std::string said;    // on standard error
		uint16_t machine;    // of the installer; 0: refused
	} cases[] = {
		{"the built qn", ReadFile(kQn), {}, "", EM_X86_64},
		{"a script", "#!/bin/sh\necho 1\n", {},
		 qn + " is no ELF program (it is a script, \"#!/bin/sh\"), which tells no architecture; name the installer's with --arch (" +
		     names + ")",
		 0},
		{"an empty file", "", {}, qn + " is no ELF program (it is empty)", 0},
		{"other bytes", "\x01\x02garbage", {}, qn + " is no ELF program (it is neither an ELF program nor a script)", 0},
		{"RISC-V", ElfHeader(ELFCLASS64, ELFDATA2LSB, ET_DYN, EM_RISCV), {},
		 qn + " is a program for RISC-V, and qn-pack makes installers for " + names + " only", 0},
		{"32-bit ARM", ElfHeader(ELFCLASS32, ELFDATA2LSB, ET_EXEC, EM_ARM), {},
		 qn + " is a program for 32-bit ARM, and qn-pack makes installers for " + names + " only", 0},
		{"big-endian AArch64", ElfHeader(ELFCLASS64, ELFDATA2MSB, ET_EXEC, EM_AARCH64), {},
		 qn + " is a program for big-endian aarch64, and qn-pack makes installers for " + names + " only", 0},
		{"an object file", ElfHeader(ELFCLASS64, ELFDATA2LSB, ET_REL, EM_X86_64), {},
		 qn + " is an ELF file for x86_64 but no program (ELF type 1), which tells no architecture", 0},
		{"a script with --arch", "#!/bin/sh\necho 1\n", {"--arch", "x86_64"}, "", EM_X86_64},
		{"an AArch64 qn with --arch x86_64", arm, {"--arch", "x86_64"},
		 "qn-pack: warning: " + qn + " is a program for aarch64; the installer is for x86_64, as --arch says\n", EM_X86_64},
		{"an unknown --arch", ReadFile(kQn), {"--arch", "sparc"},
		 "qn-pack: --arch takes one of " + names + ", not \"sparc\"\nusage: qn-pack [-t TOOL] [-c CXX] [--arch ARCH] [--sign KEYFILE]\n"
		 "               [--codec gzip|zstd[:LEVEL]] PRODUCT_DIR OUTPUT\n       qn-pack --keygen PREFIX\n"
		 "       qn-pack -h | --help | --version\n", 0},
		{"a tool of another architecture", ReadFile(kQn), {"-t", tmp() + "/arm-tool"},
		 "the archive tool " + tmp() + "/arm-tool is a program for aarch64, and the installer is for x86_64, where the tool must run", 0},
	};
	WriteFile(tmp() + "/arm-tool", arm, 0755);
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		WriteFile(qn, c.qn, 0755);
		std::vector<std::string> args = c.opts;
		args.insert(args.end(), {prod, out + "/inst"});
		RunResult r = PackRun(args);
		if (c.machine) {
			EXPECT_EQ(r.exit_code(), 0) << r.err;
			EXPECT_EQ(r.err, c.said);
			EXPECT_EQ(MachineOf(out + "/inst"), c.machine);
			unlink((out + "/inst").c_str());
		} else {
			EXPECT_EQ(r.exit_code(), c.opts.size() && c.opts[0] == "--arch" ? 2 : 1);
			EXPECT_TRUE(Contains(r.err, c.said)) << r.err;
			EXPECT_TRUE(IsEmptyDir(out));
		}
		EXPECT_TRUE(IsEmptyDir(T));
	}

	// A qn this machine cannot run, for its version (qemu's binfmt_misc
	// entry takes no program of another ABI version): refused, not
	// "unknown", so that the installer does not depend on where it is made.
	unlink((prod + "/VERSION").c_str());
	WriteFile(qn, ElfHeader(ELFCLASS64, ELFDATA2LSB, ET_DYN, EM_AARCH64, 1), 0755);
	RunResult r = PackRun({"--arch", "x86_64", prod, out + "/inst"});
	EXPECT_EQ(r.exit_code(), 1);
	EXPECT_TRUE(Contains(r.err, "qn-pack: this machine cannot run " + prod + "/qn, a program for aarch64, to ask its version; "
	                            "a VERSION file at the tree's top names it")) << r.err;
	EXPECT_TRUE(IsEmptyDir(out));

	// A kit without the image for AArch64 (one built without the AArch64
	// kit, or this one with it taken away).
	WriteFile(prod + "/VERSION", "2.0\n");
	WriteFile(qn, arm, 0755);
	std::string kit = tmp() + "/kit";
	ASSERT_EQ(qntest::Run({"/bin/cp", "-a", QN_KIT, kit}).exit_code(), 0);
	RemoveTree(kit + "/lib/quillon/aarch64");
	r = qntest::Run({kit + "/bin/qn-pack", prod, out + "/inst"}, "", Env(), tmp());
	EXPECT_EQ(r.exit_code(), 1);
	EXPECT_TRUE(Contains(r.err, "qn-pack: the tree's qn is a program for aarch64, and this kit has no installer image for "
	                            "aarch64 (" + kit + "/lib/quillon/aarch64/quillon-installer.prelinked: No such file or directory); "
	                            "a kit built with -DQN_AARCH64=ON has one; no installer written")) << r.err;
	EXPECT_TRUE(IsEmptyDir(out));
	EXPECT_TRUE(IsEmptyDir(T));
}

// What does not fit the kit's installer image is refused, and nothing is
// written: an image that is not one qn-pack can fill in, an archive tool
// larger than the room of the kit's lode. The image alone is no installer.
TEST_F(PackTest, WhatTheKitImageCannotHoldIsRefused)
{
	RunResult r = qntest::Run({kPrelinked, tmp() + "/dest"}, "", Env(), tmp());
	EXPECT_EQ(r.exit_code(), 1);
	EXPECT_TRUE(Contains(r.err, "The installer is damaged: its payload record is missing.")) << r.err;
	EXPECT_TRUE(DoesNotExist(tmp() + "/dest"));

	std::string prod = tmp() + "/prod/quillon", out = tmp() + "/out";
	WriteFile(prod + "/qn", ReadFile(kQn), 0755);
	ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
	// Random bytes as large as the whole image take more than its room.
	WriteFile(tmp() + "/big-tool", Noise(ReadFile(kPrelinked).size(), 88172645u), 0755);
	r = PackRun({"-t", tmp() + "/big-tool", prod, out + "/inst"});
	EXPECT_EQ(r.exit_code(), 1);
	EXPECT_TRUE(Contains(r.err, "qn-pack: the archive tool " + tmp() + "/big-tool takes ")) << r.err;
	EXPECT_TRUE(Contains(r.err, " bytes compressed, and the installer has room for ")) << r.err;
	EXPECT_TRUE(IsEmptyDir(out));
	EXPECT_TRUE(IsEmptyDir(T));

	// A copy of the installed kit whose image is something else.
	std::string kit = tmp() + "/kit", image = kit + "/lib/quillon/quillon-installer.prelinked";
	r = qntest::Run({"/bin/cp", "-a", QN_KIT, kit});
	ASSERT_EQ(r.exit_code(), 0) << r.err;
	const std::string pre = ReadFile(kPrelinked);
	// Its section names (not loaded, after the payload) asking for an
	// alignment of 2^40, which would have qn-pack pad by a terabyte.
	std::string aligned = pre;
	{
		Elf64_Ehdr eh;
		memcpy(&eh, pre.data(), sizeof eh);
		const size_t names = eh.e_shoff + eh.e_shstrndx * sizeof(Elf64_Shdr);
		Elf64_Shdr sh;
		memcpy(&sh, pre.data() + names, sizeof sh);
		sh.sh_addralign = (uint64_t)1 << 40;
		memcpy(aligned.data() + names, &sh, sizeof sh);
	}
	const struct {
		const char *what;
		std::string bytes, reason;
	} images[] = {
		{"a section after the payload aligned to 2^40", aligned,
		 "(its section .shstrtab after the payload asks for an alignment of 1099511627776 bytes, more than a page (4096))"},
		{"another program", ReadFile(kLode), "(no payload section "},
		{"an installer made from it", ReadFile(QN_INSTALLER), "(it holds an archive already)"},
		{"its headers cut off", pre.substr(0, 100), "(its headers)"},
		{"no ELF file", "#!/bin/sh\n", "(it is no ELF file)"},
	};
	for (auto &c : images) {
		SCOPED_TRACE(c.what);
		WriteFile(image, c.bytes, 0644);
		r = qntest::Run({kit + "/bin/qn-pack", prod, out + "/inst"}, "", Env(), tmp());
		EXPECT_EQ(r.exit_code(), 1);
		EXPECT_TRUE(Contains(r.err, "qn-pack: the installer's image " + image + " is not one this qn-pack can fill in " + c.reason))
		    << r.err;
		EXPECT_TRUE(IsEmptyDir(out));
		EXPECT_TRUE(IsEmptyDir(T));
	}
}

TEST_F(PackTest, RefusesATreeItCannotCarry)
{
	std::string deep = "quillon";
	for (int i = 0; i < 6; i++) deep += "/" + std::string(200, 'd');
	// 1024 bytes in the archive, one more than an entry's name holds.
	std::string d200 = std::string(200, 'd') + "/", too_long = d200 + d200 + d200 + d200 + std::string(212, 'n');
	const char kNoQn[] = "it holds no executable regular file qn at its top, and the installer would run whatever qn it finds on PATH";
	const struct {
		const char *what;
		std::function<void(const std::string &)> make;
		std::string named;
	} cases[] = {
		{"a named pipe", [](const std::string &p) { mkfifo((p + "/pipe").c_str(), 0644); }, "/pipe"},
		{"a path longer than 1023 bytes",
		 [&](const std::string &p) { WriteFile(p + deep.substr(7) + "/f", "x"); }, std::string(200, 'd')},
		{"a path of 1024 bytes in the archive",
		 [&](const std::string &p) { WriteFile(p + "/" + too_long, "x"); },
		 "/" + too_long + ": its name in the archive is longer than 1023 bytes, the most an entry's name holds"},
		{"no tree at all", [](const std::string &p) { RemoveTree(p); }, "/quillon"},
		{"a file for a tree", [](const std::string &p) { RemoveTree(p); WriteFile(p, "x"); }, "/quillon"},
		{"no qn", [](const std::string &p) { unlink((p + "/qn").c_str()); }, kNoQn},
		{"a qn that cannot run", [](const std::string &p) { chmod((p + "/qn").c_str(), 0644); }, kNoQn},
		{"a qn that is a link",
		 [](const std::string &p) {
			 unlink((p + "/qn").c_str());
			 (void)!symlink("/bin/true", (p + "/qn").c_str());
		 },
		 kNoQn},
		{"a qn that is a directory", [](const std::string &p) { unlink((p + "/qn").c_str()); WriteFile(p + "/qn/qn", "x", 0755); }, kNoQn},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		std::string prod = tmp() + "/src/quillon";
		RemoveTree(tmp() + "/src");
		WriteFile(prod + "/README", "readme\n");
		WriteFile(prod + "/qn", "#!/bin/sh\n", 0755);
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

// A name as long as the archive carries (1023 bytes, quillon/ included) is
// packed, installed, extracted and cleaned up again: the installer and qn
// reach every name by descriptor, with no limit of their own.
TEST_F(PackTest, TheLongestNameTheArchiveCarriesIsInstalled)
{
	std::string longest;
	for (int i = 0; i < 4; i++) longest += std::string(250, (char)('a' + i)) + "/";
	longest += std::string(1023 - 8 - longest.size(), 'f');
	std::string prod = tmp() + "/src/quillon";
	WriteFile(prod + "/qn", ReadFile(kQn), 0755);
	WriteFile(prod + "/" + longest, "deep\n");
	// A link from the symlinks list as deep, next to it.
	WriteFile(prod + "/symlinks", "f|" + longest.substr(0, longest.rfind('/')) + "/link\n");
	std::string inst = Pack(prod, "inst");
	RunResult r = Install(inst, tmp() + "/dest");
	ASSERT_EQ(r.exit_code(), 0) << r.err;
	EXPECT_TRUE(FileHasContents(tmp() + "/dest/" + longest, "deep\n"));
	EXPECT_TRUE(IsSymlinkTo(tmp() + "/dest/" + longest.substr(0, longest.rfind('/')) + "/link", "f"));
	EXPECT_FALSE(Contains(r.err, "Cannot remove")) << r.err;
	EXPECT_TRUE(IsEmptyDir(T));
	r = qntest::Run({inst, "--extract", tmp() + "/x"}, "", Env(), tmp());
	ASSERT_EQ(r.exit_code(), 0) << r.err;
	EXPECT_TRUE(FileHasContents(tmp() + "/x/quillon/" + longest, "deep\n"));
	r = qntest::Run({tmp() + "/dest/qn", "verify", tmp() + "/dest"}, "", Env(), tmp());
	EXPECT_EQ(r.exit_code(), 0) << r.out << r.err;
	r = qntest::Run({tmp() + "/dest/qn", "uninstall", tmp() + "/dest"}, "", Env(), tmp());
	EXPECT_EQ(r.exit_code(), 0) << r.err;
	EXPECT_TRUE(DoesNotExist(tmp() + "/dest"));
}

// The installer makes the links of the tree's "symlinks" list under its top:
// a list that would put one elsewhere, or that the installer would not
// follow as it is written (a line it reads otherwise, a name taken already,
// a missing directory), is refused, naming its line; names that stay inside
// are packed, whatever their targets say.
TEST_F(PackTest, SymlinksListTheInstallerWouldNotFollowIsRefused)
{
	const std::string longest(300, 'n'), too_long = "t|" + std::string(2045, 'n');
	const struct {
		std::string list;
		std::string named;  // "": accepted
	} cases[] = {
		{"qn|sccs\nx|/tmp/evil\n", "line 2, \"x|/tmp/evil\", makes a link at an absolute name"},
		{"x|../evil\n", "line 1, \"x|../evil\", makes a link outside the tree"},
		{"x|doc/../../evil\r\n", "line 1, \"x|doc/../../evil\", makes a link outside the tree"},
		{"x|up/evil\n", "line 1, \"x|up/evil\", makes a link through the symbolic link up"},
		{"x|.//up/evil\n", "makes a link through the symbolic link up"},
		{"/etc|etc\nx|etc/evil\n", "line 2, \"x|etc/evil\", makes a link through the symbolic link etc"},
		{"/etc|doc/etc\nx|./doc//etc/y\n", "through the symbolic link doc/etc"},
		// Lines the installer reads otherwise than they look.
		{"badline\n", "line 1, \"badline\", holds no \"|\" between a target and a name"},
		{"a|b\nbadline\nc|d\n", "line 2, \"badline\", holds no \"|\""},
		{"|empty\n", "line 1, \"|empty\", makes a link with an empty target"},
		{"a|b\nx|\n", "line 2, \"x|\", makes a link with an empty name"},
		{std::string("x|a\tb\0c\n", 9), "line 1, \"x|a\\011b\\000c\", holds a NUL byte"},
		{too_long + "\n", "line 1, \"" + too_long + "\", is longer than 2046 bytes"},
		{"x|" + longest + "\n", "makes a link whose name has a component longer than 255 bytes"},
		// Names that are no link's: the installer would take the last
		// component for a directory on the way.
		{"doc/a.txt|a\ndoc/a.txt|a/.\n", "line 2, \"doc/a.txt|a/.\", makes a link at a name that ends in \"/\" or \"/.\""},
		{"x|doc/\n", "makes a link at a name that ends in \"/\" or \"/.\""},
		{"x|.\n", "makes a link at a name that ends in \"/\" or \"/.\""},
		// Links the installer would not make.
		{"x|doc\n", "line 1, \"x|doc\", makes a link at doc, which the tree holds already"},
		{"x|doc/a.txt\n", "makes a link at doc/a.txt, which the tree holds already"},
		{"x|up\n", "makes a link at up, which the tree holds already"},
		{"x|y\nz|./y\n", "line 2, \"z|./y\", makes the link y again (line 1 makes it)"},
		{"x|nodir/y\n", "makes a link in the directory nodir, which the tree does not hold"},
		{"x|empty/y\n", "makes a link in the directory empty, which the installed tree does not hold: it is empty"},
		{"x|doc/a.txt/y\n", "makes a link in doc/a.txt, which is not a directory"},
		// Accepted: the list ends at an empty line; a name where only an
		// empty directory is, which the archive does not carry.
		{"../x|y|z\n/abs|doc/abs\nx|doc/y\n..|doc/up\nx|doc/z\n", ""},
		{"a|b\n\nx|/tmp/evil\nbadline\n", ""},
		{"x|empty\n", ""},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.list);
		std::string prod = tmp() + "/src/quillon";
		RemoveTree(tmp() + "/src");
		WriteFile(prod + "/qn", ReadFile(kQn), 0755);
		WriteFile(prod + "/doc/a.txt", "a\n");
		ASSERT_EQ(mkdir((prod + "/empty").c_str(), 0755), 0);
		ASSERT_EQ(symlink("/", (prod + "/up").c_str()), 0);
		WriteFile(prod + "/symlinks", c.list);
		RunResult r = PackRun({prod, tmp() + "/inst"});
		if (c.named.empty()) {
			EXPECT_EQ(r.exit_code(), 0) << r.err;
			continue;
		}
		EXPECT_EQ(r.exit_code(), 1);
		EXPECT_TRUE(Contains(r.err, "cannot carry " + prod + "/symlinks: its line ")) << r.err;
		EXPECT_TRUE(Contains(r.err, c.named)) << r.err;
		EXPECT_TRUE(Contains(r.err, "no installer written")) << r.err;
		EXPECT_TRUE(DoesNotExist(tmp() + "/inst"));
	}
	// What the last accepted list makes, installed.
	RunResult r = Install(tmp() + "/inst", tmp() + "/dest");
	ASSERT_EQ(r.exit_code(), 0) << r.err;
	EXPECT_TRUE(IsSymlinkTo(tmp() + "/dest/empty", "x"));
	EXPECT_EQ(r.err.find("Skipping"), std::string::npos) << r.err;
}

// An empty line ends the list: the installer reads nothing after it, and
// qn-pack says so when something follows (trailing empty lines are fine).
TEST_F(PackTest, SymlinksListLinesAfterItsEndAreNamed)
{
	const struct {
		const char *list;
		unsigned end;  // 0: no warning
	} cases[] = {
		{"a|b\n\nc|d\n", 2},
		{"\nc|d\n", 1},
		{"a|b\r\n\r\n\nbadline", 2},
		{"a|b\n\n\n\r\n", 0},
		{"a|b\n", 0},
		{"", 0},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.list);
		std::string prod = tmp() + "/src/quillon";
		RemoveTree(tmp() + "/src");
		WriteFile(prod + "/qn", ReadFile(kQn), 0755);
		WriteFile(prod + "/symlinks", c.list);
		RunResult r = PackRun({prod, tmp() + "/inst"});
		EXPECT_EQ(r.exit_code(), 0) << r.err;
		EXPECT_EQ(r.err, c.end ? "qn-pack: warning: " + prod + "/symlinks: its line " + std::to_string(c.end) +
		                             ", which is empty, ends the list, and the installer reads none of the lines after it\n"
		                       : "");
	}
}

// The installer and the work directory go outside the tree that is packed:
// inside it, the next installer made from the tree would carry this one, and
// the archive would take in the work directory as it is written.
TEST_F(PackTest, OutputOrWorkDirectoryInsideTheTreeIsRefused)
{
	const std::string prod = tmp() + "/quillon";
	WriteFile(prod + "/qn", ReadFile(kQn), 0755);
	WriteFile(prod + "/doc/a.txt", "a\n");
	ASSERT_EQ(symlink("quillon/doc", (tmp() + "/to-doc").c_str()), 0);
	const TreeSnapshot before = SnapshotTree(prod);
	const struct {
		const char *what;
		std::string output, tmpdir;
		std::string named;  // "": accepted
	} cases[] = {
		{"at the top", prod + "/inst", T,
		 "the output " + prod + "/inst lies inside the product tree " + prod + ", and the next installer"},
		{"below the top", prod + "/doc/inst", T, "the output " + prod + "/doc/inst lies inside the product tree " + prod},
		{"through a link", tmp() + "/to-doc/inst", T, "the output " + prod + "/doc/inst lies inside the product tree"},
		{"relative", "quillon/inst", T, "the output " + prod + "/inst lies inside the product tree"},
		{"a TMPDIR in the tree", tmp() + "/inst", prod + "/doc",
		 "the work directory would go in " + prod + "/doc (TMPDIR), inside the product tree " + prod},
		{"a TMPDIR that is the tree", tmp() + "/inst", tmp() + "/to-doc/..",
		 "the work directory would go in " + prod + " (TMPDIR), inside the product tree " + prod},
		{"beside the tree, with its name in front", tmp() + "/quillon-inst", T, ""},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		RunResult r = PackRun({prod, c.output}, {"TMPDIR=" + c.tmpdir});
		if (c.named.empty()) {
			EXPECT_EQ(r.exit_code(), 0) << r.err;
			EXPECT_EQ(r.err, "");
			continue;
		}
		EXPECT_EQ(r.exit_code(), 1);
		EXPECT_TRUE(Contains(r.err, "qn-pack: " + c.named)) << r.err;
		EXPECT_TRUE(Contains(r.err, "; no installer written\n")) << r.err;
		EXPECT_TRUE(SameTree(before, SnapshotTree(prod))) << "nothing written into the tree";
		EXPECT_TRUE(IsEmptyDir(T));
	}
}

// A TMPDIR or an OUTPUT directory without room is named, with what to do,
// whether qn-pack's own write fails there or lode's: never the product.
// Nothing is left in either.
TEST_F(PackTest, FullTemporaryOrOutputDirectoryIsNamed)
{
	std::string prod = tmp() + "/quillon";
	WriteFile(prod + "/qn", ReadFile(kQn), 0755);
	const std::string mnt = tmp() + "/mnt", tmpdir_advice =
	    "; free some space there, or set TMPDIR to a directory on a file system with more room; no installer written\n";
	const struct {
		const char *what;
		const char *options;
		bool output_there;  // else TMPDIR is the mount
		std::string head, tail;
	} rows[] = {
		{"no room for lode's archive in TMPDIR", "size=64k", false,
		 "qn-pack: the temporary directory " + mnt + " (TMPDIR) is full (", tmpdir_advice},
		{"no inode for lode's archive in TMPDIR", "nr_inodes=3", false,
		 "qn-pack: the temporary directory " + mnt + " (TMPDIR) is full (no inode free): lode could not archive ",
		 tmpdir_advice},
		{"no inode for qn-pack's first file in TMPDIR", "nr_inodes=2", false,
		 "qn-pack: the temporary directory " + mnt + " (TMPDIR) is full: cannot write " + mnt + "/qn-pack-",
		 tmpdir_advice},
		{"no room for the installer in OUTPUT's directory", "size=64k", true,
		 "qn-pack: the OUTPUT " + mnt + "/inst cannot be written: the file system of " + mnt + " is full (",
		 "); free some space there or choose another OUTPUT; no installer written\n"},
	};
	// ThreadSanitizer's runtime keeps a file of up to 512 KB and an inode in
	// TMPDIR while each of its programs runs (tsan.rodata.PID, unlinked but
	// mapped), and in some runs none: which step a TMPDIR this small stops
	// is not known there.
#if defined(__SANITIZE_THREAD__)
	const bool tmpdir_room_unknown = true;
#else
	const bool tmpdir_room_unknown = false;
#endif
	std::string left_out;
	for (auto &row : rows) {
		SCOPED_TRACE(row.what);
		if (tmpdir_room_unknown && !row.output_there) {
			left_out += std::string(left_out.empty() ? "" : ", ") + "\"" + row.what + "\"";
			continue;
		}
		qntest::ScopedTmpfs fs(mnt, row.options);
		if (!fs.why().empty()) {
			GTEST_SKIP() << fs.why();
		}
		const std::string out = row.output_there ? mnt + "/inst" : tmp() + "/inst";
		RunResult r = PackRun({prod, out}, {"TMPDIR=" + (row.output_there ? T : mnt)});
		EXPECT_EQ(r.exit_code(), 1) << r.err;
		// lode's own report of the write may come first.
		const size_t at = r.err.find("qn-pack: ");
		ASSERT_NE(at, std::string::npos) << r.err;
		EXPECT_EQ(r.err.compare(at, row.head.size(), row.head), 0) << r.err;
		EXPECT_TRUE(r.err.size() > row.tail.size() &&
		            r.err.compare(r.err.size() - row.tail.size(), row.tail.size(), row.tail) == 0)
		    << r.err;
		EXPECT_TRUE(IsEmptyDir(mnt));
		EXPECT_TRUE(IsEmptyDir(T));
		EXPECT_TRUE(DoesNotExist(out));
	}
	if (!left_out.empty()) {
		GTEST_SKIP() << "under ThreadSanitizer, whose runtime keeps up to 512 KB and an inode in TMPDIR while a program "
		                "runs (in some runs none), the rows " << left_out << " are left out: they need the room in TMPDIR known";
	}
}

// The archive carries a file's permission bits alone: a file with the
// set-user-id, set-group-id or sticky bit is packed, and a warning for each
// such file says what it loses.
TEST_F(PackTest, ModeBitsTheArchiveDropsAreNamed)
{
	const std::string prod = tmp() + "/quillon";
	WriteFile(prod + "/qn", ReadFile(kQn), 0755);
	const struct {
		const char *name;
		mode_t mode, installed;
		const char *lost;  // nullptr: no warning
	} files[] = {
		{"a-suid", 04755, 0755, "the set-user-id bit"},
		{"b-sgid", 02750, 0750, "the set-group-id bit"},
		{"c-sticky", 01644, 0644, "the sticky bit"},
		{"d-all", 07711, 0711, "the set-user-id, set-group-id and sticky bits"},
		{"e-two", 05755, 0755, "the set-user-id and sticky bits"},
		{"f-plain", 0755, 0755, nullptr},
	};
	std::string want;
	for (auto &f : files) {
		WriteFile(prod + "/" + f.name, "x\n");
		ASSERT_EQ(chmod((prod + "/" + f.name).c_str(), f.mode), 0);
		if (!f.lost) continue;
		char line[512];
		snprintf(line, sizeof line,
		         "qn-pack: warning: %s/%s has mode %04o, and the archive carries %04o: it is installed without %s\n",
		         prod.c_str(), f.name, (unsigned)f.mode, (unsigned)f.installed, f.lost);
		want += line;
	}
	RunResult r = PackRun({prod, tmp() + "/inst"});
	ASSERT_EQ(r.exit_code(), 0) << r.err;
	EXPECT_EQ(r.err, want) << "one line for each file, and packing goes on";
	r = Install(tmp() + "/inst", tmp() + "/dest");
	ASSERT_EQ(r.exit_code(), 0) << r.err;
	for (auto &f : files) {
		SCOPED_TRACE(f.name);
		EXPECT_TRUE(HasMode(tmp() + "/dest/" + f.name, f.installed));
	}
}

// The archive carries no modes of directories: each directory of the tree
// whose mode is not 0755, the top included, is named once, packing goes on,
// and the installed directory has 0777 less the installing user's umask.
TEST_F(PackTest, DirectoryModesTheArchiveDropsAreNamed)
{
	const std::string prod = tmp() + "/quillon";
	WriteFile(prod + "/qn", ReadFile(kQn), 0755);
	const struct {
		const char *name;
		mode_t mode;
	} dirs[] = {{"a-private", 0700}, {"b-plain", 0755}, {"c-sgid", 02775}, {"d-sticky", 01777}};
	for (auto &d : dirs) {
		WriteFile(prod + "/" + d.name + "/f", "x\n");
		ASSERT_EQ(chmod((prod + "/" + d.name).c_str(), d.mode), 0);
	}
	ASSERT_EQ(chmod(prod.c_str(), 0750), 0);
	auto line = [](const std::string &path, mode_t mode) {
		char text[512];
		snprintf(text, sizeof text,
		         "qn-pack: warning: the directory %s has mode %04o, and the archive carries no modes of directories: it is "
		         "installed with 0777 less the installing user's umask (0755 under umask 022)\n",
		         path.c_str(), (unsigned)mode);
		return std::string(text);
	};
	std::string want = line(prod, 0750);
	for (auto &d : dirs)
		if (d.mode != 0755) want += line(prod + "/" + d.name, d.mode);
	RunResult r = PackRun({prod, tmp() + "/inst"});
	ASSERT_EQ(r.exit_code(), 0) << r.err;
	EXPECT_EQ(r.err, want) << "one line for each directory, and packing goes on";
	r = Install(tmp() + "/inst", tmp() + "/dest");
	ASSERT_EQ(r.exit_code(), 0) << r.err;
	const mode_t mask = umask(022);
	umask(mask);
	for (auto &d : dirs) {
		SCOPED_TRACE(d.name);
		EXPECT_TRUE(HasMode(tmp() + "/dest/" + d.name, 0777 & ~mask));
	}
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


// The installer of the sample product installs it into a root that holds
// nothing but the installer: no shell, no libraries, no /proc, no /tmp.
TEST_F(PackTest, InstallsIntoAnEmptyRoot)
{
	if (!QN_STATIC_PROGRAMS) GTEST_SKIP() << "sanitizer builds link the programs dynamically";
	if (geteuid() != 0) GTEST_SKIP() << "chroot needs root";
	std::string root = tmp() + "/root";
	ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
	// A private mount namespace keeps whatever the run does away from ours.
	auto enter = [root] {
		if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
		    chroot(root.c_str()) != 0 || chdir("/") != 0)
			_exit(120);
	};
	RunResult probe = qntest::Run({"/"}, "", {}, "", enter);
	if (probe.exit_code() == 120) GTEST_SKIP() << "no private mount namespace or chroot here";

	WriteFile(root + "/quillon-installer", ReadFile(kInstaller), 0755);
	RunResult r = qntest::Run({"/quillon-installer", "/dest"}, "",
	                          {"-DISPLAY", "-QN_SAVE_INSTALL", "-HOME", "TMPDIR=/", "QN_LINKDIR=/links",
	                           "QN_NOLINKS=", "PATH=/nowhere"},
	                          "", enter);
	ASSERT_EQ(r.exit_code(), 0) << r.err;
	EXPECT_TRUE(Contains(r.err, "Installing Quillon in /dest")) << r.err;
	// The product tree, the links its symlinks list makes, and gnu/tmp.
	TreeSnapshot want = SnapshotTree(kTree), got = Installed(root + "/dest");
	want["sccs"] = "l qn";
	want["MANUAL"] = "l doc/manual.txt";
	want["gnu/tmp"] = got.count("gnu/tmp") ? got["gnu/tmp"] : "d (missing)";
	want["."] = got["."];  // made by qn install, not carried
	EXPECT_TRUE(SameTree(want, got));
	std::vector<std::string> left = Names(root);
	std::sort(left.begin(), left.end());
	EXPECT_EQ(left, (std::vector<std::string>{"dest", "quillon-installer"})) << "the temporary tree is gone";
}
// The record tells the installer, before it writes anything, what the
// members hash to and what the tree will take on disk; hard links travel as
// hard links.
TEST_F(PackTest, PayloadRecordDescribesTheTree)
{
	std::string prod = tmp() + "/prod", qn = ReadFile(kQn);
	WriteFile(prod + "/qn", qn, 0755);
	WriteFile(prod + "/VERSION", "2.5-test\n");
	WriteFile(prod + "/bin/tool", "#!/bin/sh\n", 0750);
	WriteFile(prod + "/data/page", std::string(4096, 'p'));
	WriteFile(prod + "/data/page1", std::string(4097, 'q'));
	WriteFile(prod + "/doc/a.txt", "a\n");
	ASSERT_EQ(link((prod + "/doc/a.txt").c_str(), (prod + "/doc/b").c_str()), 0);
	WriteFile(prod + "/e", "");
	ASSERT_EQ(symlink("doc/a.txt", (prod + "/A").c_str()), 0);
	// The longest name the installer can still remove from TMPDIR.
	std::string d200 = std::string(200, 'd') + "/";
	WriteFile(prod + "/" + d200 + d200 + d200 + d200 + std::string(196, 'n'), "");
	Payload p;
	ASSERT_TRUE(ReadPayload(ReadFile(Pack(prod, "inst")), &p));
	const struct payload_manifest &m = p.record;
	EXPECT_EQ(std::string(m.magic, 8), "QNPAYLD1");
	EXPECT_EQ(m.archive_members, ExpectedMembers(m.archive_size));
	EXPECT_STREQ(m.version, "2.5-test");
	EXPECT_EQ(m.entries, 10u) << "8 files, a hard link, a symbolic link";
	EXPECT_EQ(m.directories, 8u) << "quillon, bin, data, doc and the four of the long name";
	auto blocks = [](uint64_t n) { return (n + 4095) / 4096 * 4096; };
	EXPECT_EQ(m.file_bytes, qn.size() + 9 + 10 + 4096 + 4097 + 2);
	EXPECT_EQ(m.block_bytes, blocks(qn.size()) + 4096 + 4096 + 4096 + 8192 + 4096);

	EXPECT_EQ(Hex(m.tool_sha256, 32), Sha256Hex(tmp(), p.tool));
	EXPECT_EQ(Hex(m.archive_sha256, 32), Sha256Hex(tmp(), p.archive));
	std::string archive = Gunzip(p.archive);
	EXPECT_EQ(m.tool_size, Gunzip(p.tool).size());
	EXPECT_EQ(m.archive_size, archive.size());
	ASSERT_EQ(p.members.size(), m.archive_members);
	uint64_t stored = 0, original = 0;
	for (auto &row : p.members) {
		EXPECT_EQ(Hex(row.sha256, 32), Sha256Hex(tmp(), p.archive.substr(stored, row.stored)));
		stored += row.stored, original += row.size;
	}
	EXPECT_EQ(stored, p.archive.size());
	EXPECT_EQ(original, archive.size());

	// The archive itself: under quillon/, the hard link one.
	std::string x = tmp() + "/x";
	ASSERT_EQ(mkdir(x.c_str(), 0755), 0);
	RunResult r = qntest::Run({kLode, "-iqm"}, archive, {}, x);
	ASSERT_EQ(r.exit_code(), 0) << r.err;
	EXPECT_TRUE(SameTree(prod, x + "/quillon"));
	struct stat a, b;
	ASSERT_EQ(stat((x + "/quillon/doc/a.txt").c_str(), &a), 0);
	ASSERT_EQ(stat((x + "/quillon/doc/b").c_str(), &b), 0);
	EXPECT_EQ(a.st_ino, b.st_ino) << "doc/b comes out as a hard link of doc/a.txt";
}

// A product tree whose files and directories have times of their own, as a
// tree made long ago has: nested directories, nanoseconds, a link inside
// the tree and one to a file outside it, whose time must stay.
void MakeTimedTree(const std::string &top, const std::string &outside)
{
	WriteFile(top + "/qn", ReadFile(kQn), 0755);
	WriteFile(top + "/data.txt", "data\n");
	WriteFile(top + "/lib/python3/os.py", "import abc\n");
	WriteFile(top + "/lib/python3/__pycache__/os.cpython-311.pyc", "compiled", 0444);
	WriteFile(top + "/lib/python3/encodings/utf_8.py", "utf-8\n");
	WriteFile(top + "/share/a/b/c/deep.txt", "deep\n", 0600);
	WriteFile(outside, "outside\n");
	ASSERT_EQ(symlink("data.txt", (top + "/link").c_str()), 0);
	ASSERT_EQ(symlink(outside.c_str(), (top + "/outside-link").c_str()), 0);
	SetTime(outside, 777, 7);
	long n = 0;
	for (auto &[rel, what] : SnapshotTree(top)) {
		if (what[0] == 'l') continue;
		SetTime(rel == "." ? top : top + "/" + rel, 1000000000 + n * 86400, n % 2 ? n * 123456789 % 1000000000 : 0);
		n++;
	}
}

// The times of an installed or extracted tree, without what the installer
// and qn add to it with the time they run at.
TimesSnapshot ProductTimes(const std::string &top)
{
	TimesSnapshot t = SnapshotTimes(top);
	for (const char *added : {"gnu", "gnu/tmp", ".qn-installation"}) t.erase(added);
	return t;
}

// Where the times table lies: right before the member table, padded to a
// multiple of kMemberTableAlign.
size_t TimesAt(const std::string &image, const Payload &p)
{
	const uint64_t n = p.record.times_size, table = PayloadEnd(image) - p.members.size() * sizeof(payload_member);
	const size_t at = (size_t)(table - (n + kMemberTableAlign - 1) / kMemberTableAlign * kMemberTableAlign);
	EXPECT_EQ(image.compare(at, 8, "QNTIMES1"), 0) << "no times table where the layout puts it";
	return at;
}

// The times table of the installer file, keyed as SnapshotTimes keys a tree.
TimesSnapshot TableOf(const std::string &file)
{
	const std::string image = ReadFile(file);
	Payload p;
	EXPECT_TRUE(ReadPayload(image, &p));
	std::vector<tree_time> entries;
	const char *fault = decode_times((const unsigned char *)image.data() + TimesAt(image, p),
	                                 (size_t)p.record.times_size, &entries);
	EXPECT_EQ(fault, nullptr) << fault;
	TimesSnapshot t;
	for (auto &e : entries) {
		char buf[64];
		snprintf(buf, sizeof buf, "%lld.%09u", (long long)e.sec, e.nsec);
		t[e.path.empty() ? "." : e.path] = buf;
	}
	return t;
}

// Every file's and directory's time comes out as it was in the tree: in a
// batch install (the extracted tree moved into place), in the tree that
// QN_SAVE_INSTALL keeps and in the install copied from it, and in what
// --extract makes.
TEST_F(PackTest, TheTreesTimesAreInstalled)
{
	std::string prod = tmp() + "/prod", outside = tmp() + "/outside";
	MakeTimedTree(prod, outside);
	const TimesSnapshot want = SnapshotTimes(prod);
	ASSERT_EQ(want.size(), 15u) << "the top, 6 files, 8 directories";
	std::string inst = Pack(prod, "inst");
	EXPECT_EQ(SnapshotTimes(prod), want) << "packing changes no time";

	RunResult r = Install(inst, tmp() + "/dest");
	ASSERT_EQ(r.exit_code(), 0) << r.err;
	EXPECT_EQ(ProductTimes(tmp() + "/dest"), want);

	r = qntest::Run({inst, tmp() + "/copied"}, "", Env({"QN_NOLINKS=", "QN_SAVE_INSTALL=", "PATH=" + bin}), tmp());
	ASSERT_EQ(r.exit_code(), 0) << r.err;
	std::vector<std::string> kept = Names(T);
	ASSERT_EQ(kept.size(), 1u);
	EXPECT_EQ(ProductTimes(T + "/" + kept[0] + "/quillon"), want) << "the kept tree";
	EXPECT_EQ(ProductTimes(tmp() + "/copied"), want) << "the install copied from it";

	r = qntest::Run({inst, "--extract", tmp() + "/x"}, "", Env(), tmp());
	ASSERT_EQ(r.exit_code(), 0) << r.err;
	EXPECT_EQ(SnapshotTimes(tmp() + "/x/quillon"), want);
	EXPECT_EQ(TimeOf(outside), "777.000000007") << "a link's target is never touched";
}

// An upgrade carries the installation's own config into the new tree: the
// admin's file keeps the time it was written at, not the product's, while
// every directory still has the product's time.
TEST_F(PackTest, ACarriedConfigIsNotGivenTheProductsTime)
{
	std::string prod = tmp() + "/prod", dest = tmp() + "/dest";
	MakeTimedTree(prod, tmp() + "/outside");
	WriteFile(prod + "/config", "shipped\n");
	SetTime(prod + "/config", 1500000000, 0);
	SetTime(prod, 1500000001, 0);
	TimesSnapshot want = SnapshotTimes(prod);
	std::string inst = Pack(prod, "inst");
	RunResult r = Install(inst, dest);
	ASSERT_EQ(r.exit_code(), 0) << r.err;
	EXPECT_EQ(ProductTimes(dest), want);
	WriteFile(dest + "/config", "the admin's\n");
	const std::string written = TimeOf(dest + "/config");
	r = qntest::Run({inst, "-u"}, "", Env({"QN_NOLINKS=", "PATH=" + dest + ":" + bin}), tmp());
	ASSERT_EQ(r.exit_code(), 0) << r.err;
	EXPECT_TRUE(FileHasContents(dest + "/config", "the admin's\n"));
	TimesSnapshot got = ProductTimes(dest);
	EXPECT_NE(got["config"], want["config"]);
	EXPECT_GE(got["config"], written) << "carried as it was written, or later";
	got.erase("config");
	want.erase("config");
	EXPECT_EQ(got, want);
}

// With SOURCE_DATE_EPOCH, later times are taken as it, so that the tree
// checked out or built again (later times, new change times, another
// number of cores) gives the same bytes; earlier times stay as they are.
TEST_F(PackTest, SourceDateEpochClampsLaterTimes)
{
	std::string prod = tmp() + "/prod";
	MakeTimedTree(prod, tmp() + "/outside");
	const long long epoch = 1000000000 + 6 * 86400 + 1;
	const std::string clamped = std::to_string(epoch) + ".000000000";
	TimesSnapshot want = SnapshotTimes(prod);
	int later = 0;
	for (auto &[rel, t] : want) {
		if (std::stoll(t) >= epoch) t = clamped, later++;
	}
	ASSERT_GT(later, 3);
	ASSERT_LT(later, (int)want.size() - 3);
	const std::string sde = "SOURCE_DATE_EPOCH=" + std::to_string(epoch);
	RunResult r = PackRun({prod, tmp() + "/one"}, {sde});
	ASSERT_EQ(r.exit_code(), 0) << r.err;
	EXPECT_EQ(TableOf(tmp() + "/one"), want);

	for (auto &[rel, t] : SnapshotTimes(prod)) {
		if (std::stoll(t) >= epoch) SetTime(rel == "." ? prod : prod + "/" + rel, epoch + 12345, 678);
	}
	auto one_core = [] {
		cpu_set_t set;
		sched_getaffinity(0, sizeof set, &set);
		int first = 0;
		while (!CPU_ISSET(first, &set)) first++;
		CPU_ZERO(&set);
		CPU_SET(first, &set);
		sched_setaffinity(0, sizeof set, &set);
	};
	r = qntest::Run(PackArgv({prod, tmp() + "/two"}), "", Env({sde}), tmp(), one_core);
	ASSERT_EQ(r.exit_code(), 0) << r.err;
	EXPECT_TRUE(ReadFile(tmp() + "/one") == ReadFile(tmp() + "/two")) << "the same tree and epoch, other bytes";
	r = PackRun({prod, tmp() + "/three"});
	ASSERT_EQ(r.exit_code(), 0) << r.err;
	EXPECT_FALSE(ReadFile(tmp() + "/one") == ReadFile(tmp() + "/three")) << "without the epoch the times are the tree's";
	EXPECT_EQ(TableOf(tmp() + "/three"), SnapshotTimes(prod));

	r = Install(tmp() + "/one", tmp() + "/dest");
	ASSERT_EQ(r.exit_code(), 0) << r.err;
	EXPECT_EQ(ProductTimes(tmp() + "/dest"), want);
}

// image with its times table's count made count and, when remade, the
// table's and the record's digests made to match it.
std::string WithTimesCount(std::string image, const Payload &p, uint32_t count, bool remade)
{
	const uint64_t n = p.record.times_size;
	const size_t at = TimesAt(image, p);
	memcpy(image.data() + at + 8, &count, 4);
	if (!remade) return image;
	struct payload_manifest m = p.record;
	sha256_ctx hash;
	sha256_init(&hash);
	sha256_update(&hash, image.data() + at, (size_t)n);
	sha256_final(&hash, m.times_sha256);
	payload_record_digest(m, (uint32_t)p.tool.size(), (uint32_t)p.archive.size(), p.members.data(), m.record_sha256);
	memcpy(image.data() + p.record_at, &m, sizeof m);
	return image;
}

// A times table that is not the one qn-pack wrote, or that does not read
// whole, stops the installer at its one check of the image, before
// anything is unpacked or run; so do the inspection options.
TEST_F(PackTest, ADamagedTimesTableIsRefusedFirst)
{
	std::string prod = tmp() + "/prod";
	MakeTimedTree(prod, tmp() + "/outside");
	const std::string image = ReadFile(Pack(prod, "inst"));
	Payload p;
	ASSERT_TRUE(ReadPayload(image, &p));
	ASSERT_GT(p.record.times_size, 0u);
	std::vector<tree_time> entries;
	ASSERT_EQ(decode_times((const unsigned char *)image.data() + TimesAt(image, p), (size_t)p.record.times_size, &entries),
	          nullptr);
	const uint32_t count = (uint32_t)entries.size();
	ASSERT_EQ(count, 15u);
	const struct {
		const char *what;
		uint32_t count;
		bool remade;
		const char *damage;
	} cases[] = {
		{"a changed byte", count - 1, false, "its times table is not the one recorded (its SHA-256 differs)"},
		{"cut short", count + 1, true, "its times table does not read (the table ends inside an entry)"},
		{"a count beyond its bytes", 0xffffffffu, true,
		 "its times table does not read (the table counts more entries than it holds)"},
		{"bytes after its end", count - 1, true, "its times table does not read (bytes follow the table's last entry)"},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		std::string bad = tmp() + "/bad";
		unlink(bad.c_str());
		WriteFile(bad, WithTimesCount(image, p, c.count, c.remade), 0755);
		const std::string said = std::string("The installer is damaged: ") + c.damage +
		                         ".\nPlease get a new copy of the installer.\n";
		RunResult r = Install(bad, tmp() + "/dest");
		EXPECT_EQ(r.exit_code(), 1);
		EXPECT_EQ(r.err, said);
		EXPECT_TRUE(IsEmptyDir(T)) << "nothing unpacked";
		EXPECT_TRUE(DoesNotExist(tmp() + "/dest"));
		for (std::vector<std::string> opt : {std::vector<std::string>{"--check"}, {"--extract", tmp() + "/x"}}) {
			SCOPED_TRACE(opt[0]);
			opt.insert(opt.begin(), bad);
			r = qntest::Run(opt, "", Env(), tmp());
			EXPECT_EQ(r.exit_code(), 1);
			EXPECT_EQ(r.err, said);
		}
		EXPECT_TRUE(DoesNotExist(tmp() + "/x/quillon"));
	}
}

TEST_F(PackTest, ASourceDateEpochThatIsNoTimeIsRefused)
{
	std::string prod = tmp() + "/prod";
	WriteFile(prod + "/qn", ReadFile(kQn), 0755);
	for (const char *v : {"", "soon", "-1", "12x", " 12", "99999999999999999999"}) {
		SCOPED_TRACE(v);
		RunResult r = PackRun({prod, tmp() + "/inst"}, {std::string("SOURCE_DATE_EPOCH=") + v});
		EXPECT_EQ(r.exit_code(), 1);
		EXPECT_EQ(r.err, "qn-pack: SOURCE_DATE_EPOCH is \"" + std::string(v) +
		                     "\", not a number of seconds since 1970; set it to one (such as the last commit's: git "
		                     "log -1 --format=%ct) or unset it; no installer written\n");
		EXPECT_TRUE(DoesNotExist(tmp() + "/inst"));
	}
}

// The version comes from the tree: a VERSION file, else what its qn says.
TEST_F(PackTest, VersionComesFromTheTree)
{
	const struct {
		const char *what, *version_file, *qn;
		const char *version;  // null: refused
	} cases[] = {
		{"a VERSION file", "2.5\r\nsecond line\n", "#!/bin/sh\necho 9.9\n", "2.5"},
		{"qn version", nullptr, "#!/bin/sh\n[ \"$1\" = version ] && echo 3.0 build 7 && echo more\n", "3.0 build 7"},
		{"a qn that fails", nullptr, "#!/bin/sh\nexit 1\n", "unknown"},
		{"a qn that says nothing", nullptr, "#!/bin/sh\n", "unknown"},
		{"an empty VERSION file", "", "#!/bin/sh\necho 9.9\n", "unknown"},
		{"a version too long", "0123456789012345678901234567890123\n", "#!/bin/sh\n", nullptr},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		std::string prod = tmp() + "/src/quillon";
		RemoveTree(tmp() + "/src");
		WriteFile(prod + "/qn", c.qn, 0755);
		if (c.version_file) WriteFile(prod + "/VERSION", c.version_file);
		RunResult r = PackRun({"--arch", kNativeArch, prod, tmp() + "/inst"});
		if (!c.version) {
			EXPECT_EQ(r.exit_code(), 1);
			EXPECT_TRUE(Contains(r.err, "is longer than 31 bytes")) << r.err;
			continue;
		}
		ASSERT_EQ(r.exit_code(), 0) << r.err;
		Payload p;
		ASSERT_TRUE(ReadPayload(ReadFile(tmp() + "/inst"), &p));
		EXPECT_STREQ(p.record.version, c.version);
	}
	// The sample product's own qn.
	Payload p;
	ASSERT_TRUE(ReadPayload(ReadFile(kInstaller), &p));
	EXPECT_STREQ(p.record.version, "Quillon 1.0 (stand-in)");
}

// An archive of several members: the same bytes on one core as on all of
// them, one gzip stream for gzip and for zlib's reader, hardly larger than
// one member at the same level, and installed whole.
TEST_F(PackTest, ArchiveInMembersIsTheSameWhateverTheCores)
{
	std::string text = WordText(TestCodecIsZstd() ? 3 * MemberInput() + (2u << 20) : 10u << 20);
	std::string prod = tmp() + "/big/quillon";
	WriteFile(prod + "/qn", ReadFile(kQn), 0755);
	WriteFile(prod + "/data/text", text);
	std::string all = Pack(prod, "all");
	auto one_core = [] {
		cpu_set_t set;
		sched_getaffinity(0, sizeof set, &set);
		int first = 0;
		while (!CPU_ISSET(first, &set)) first++;
		CPU_ZERO(&set);
		CPU_SET(first, &set);
		sched_setaffinity(0, sizeof set, &set);
	};
	RunResult r = qntest::Run(PackArgv({prod, tmp() + "/one"}), "", Env(), tmp(), one_core);
	ASSERT_EQ(r.exit_code(), 0) << r.err;
	std::string image = ReadFile(all);
	EXPECT_TRUE(image == ReadFile(tmp() + "/one")) << "one core and all cores give different bytes";

	Payload p;
	ASSERT_TRUE(ReadPayload(image, &p));
	// Members of 512 KiB (zstd: 4 MiB) of the archive each, the last one
	// shorter.
	ASSERT_GE(p.record.archive_members, TestCodecIsZstd() ? 4u : 20u);
	EXPECT_EQ(p.record.archive_members, ExpectedMembers(p.record.archive_size));
	uint64_t stored = 0, original = 0;
	const bool zstd = TestCodecIsZstd();
	for (auto &row : p.members) {
		SCOPED_TRACE(stored);
		if (zstd) {
			EXPECT_EQ(p.archive.compare(stored, 4, "\x28\xb5\x2f\xfd"), 0) << "a zstd frame";
		} else {
			EXPECT_EQ(p.archive.compare(stored, 10, std::string("\x1f\x8b\x08\0\0\0\0\0\0\x03", 10)), 0);
		}
		EXPECT_LE(row.size, MemberInput());
		EXPECT_EQ(Hex(row.sha256, 32), Sha256Hex(tmp(), p.archive.substr(stored, row.stored))) << "each member's digest";
		stored += row.stored;
		original += row.size;
	}
	EXPECT_EQ(stored, p.archive.size());
	EXPECT_EQ(original, p.record.archive_size);

	std::string archive = Gunzip(p.archive);
	EXPECT_EQ(archive.size(), p.record.archive_size);
	if (zstd) {
		ZstdStreamChecks(p, archive);
	} else {
		GzipStreamChecks(p, archive);
	}
	r = Install(all, tmp() + "/dest");
	ASSERT_EQ(r.exit_code(), 0) << r.err;
	EXPECT_TRUE(ReadFile(tmp() + "/dest/data/text") == text) << "the installed file differs";
}

// The zstd frames: one stream that `zstd -d` reads whole, each frame
// naming its size and a window of at most 4 MiB (a frame that hardly
// compresses: 128 KiB, as the installer streams it), hardly larger than
// one frame of the whole archive at the same level.
void PackTest::ZstdStreamChecks(const Payload &p, const std::string &archive)
{
	uint64_t at = 0;
	for (auto &row : p.members) {
		ZSTD_frameHeader h;
		ASSERT_EQ(ZSTD_getFrameHeader(&h, p.archive.data() + at, row.stored), 0u);
		EXPECT_EQ(h.frameContentSize, row.size);
		EXPECT_LE(h.windowSize, 4u << 20);
		if (zstd_frame_streams(row.stored, row.size)) {
			EXPECT_LE(h.windowSize, 128u << 10) << "a frame that streams";
		}
		at += row.stored;
	}
	ZSTD_frameHeader h;
	ASSERT_EQ(ZSTD_getFrameHeader(&h, p.tool.data(), p.tool.size()), 0u);
	EXPECT_EQ(h.frameContentSize, p.record.tool_size) << "the tool is one zstd frame of its size";
	EXPECT_EQ(ZSTD_findFrameCompressedSize(p.tool.data(), p.tool.size()), p.tool.size());
	if (access("/usr/bin/zstd", X_OK) != 0) {
		ADD_FAILURE() << "no /usr/bin/zstd: install the zstd package to check the stream with it";
		return;
	}
	WriteFile(tmp() + "/archive.zst", p.archive);
	RunResult r = qntest::Run({"/usr/bin/zstd", "-dcq", tmp() + "/archive.zst"}, "");
	EXPECT_EQ(r.exit_code(), 0) << r.err;
	EXPECT_TRUE(r.out == archive) << "zstd reads the frames as one stream";
	std::string whole(ZSTD_compressBound(archive.size()), '\0');
	size_t n = ZSTD_compress(whole.data(), whole.size(), archive.data(), archive.size(), 12);
	ASSERT_FALSE(ZSTD_isError(n));
	EXPECT_LE(p.archive.size(), n + n / 20) << "no more than 5% over one frame at the default level";
}

void PackTest::GzipStreamChecks(const Payload &p, const std::string &archive)
{
	RunResult r = qntest::Run({"/bin/gzip", "-dc"}, p.archive);
	EXPECT_EQ(r.exit_code(), 0) << r.err;
	EXPECT_TRUE(r.out == archive) << "gzip reads the members as one stream";
	WriteFile(tmp() + "/archive.gz", p.archive);
	gzFile gz = gzopen((tmp() + "/archive.gz").c_str(), "rb");
	ASSERT_TRUE(gz);
	std::string via_gzread(archive.size() + 1, '\0');
	int n = gzread(gz, via_gzread.data(), (unsigned)via_gzread.size());
	gzclose(gz);
	EXPECT_EQ(n, (int)archive.size());
	EXPECT_TRUE(via_gzread.compare(0, archive.size(), archive) == 0) << "zlib's reader reads them whole";

	uLongf whole = compressBound(archive.size());
	std::string one_member(whole, '\0');
	ASSERT_EQ(compress2((Bytef *)one_member.data(), &whole, (const Bytef *)archive.data(), archive.size(), 6), Z_OK);
	EXPECT_LE(p.archive.size(), whole + whole / 50) << "no more than 2% over one member at level 6";
}

// On a terminal the work shows on one self-updating line, and the run ends
// with one line naming the output, its size and its entry count.
TEST_F(PackTest, ProgressOnlyOnATerminal)
{
	// A terminal that does not say its width (taken as 80 columns), and
	// one of 40: the line fits it, with the rate dropped first.
	for (unsigned columns : {0u, 40u}) {
		SCOPED_TRACE(std::to_string(columns) + " columns");
		qntest::PseudoTerminal term;
		ASSERT_TRUE(term.ok());
		if (columns) term.resize(columns);
		std::string slave = term.slave_name();
		std::string out = tmp() + "/inst";
		RunResult r = qntest::Run({kPack, kTree, out}, "", Env(), tmp(), [slave] {
			int fd = open(slave.c_str(), O_RDWR | O_NOCTTY);
			if (fd < 0 || dup2(fd, 2) < 0) _exit(121);
		});
		ASSERT_EQ(r.exit_code(), 0);
		std::string screen = term.take();
		EXPECT_TRUE(Contains(screen, "\rqn-pack: compressing 100% ")) << screen;
		// In MiB, the unit of the installer's line too.
		EXPECT_TRUE(Contains(screen, " MiB")) << screen;
		EXPECT_FALSE(Contains(screen, " MB")) << screen;
		EXPECT_EQ(Contains(screen, " MiB/s\033[K"), columns == 0) << screen;
		EXPECT_LE(WidestRow(screen.substr(0, screen.find("qn-pack: wrote"))), (columns ? columns : 80) - 3) << screen;
		struct stat sb;
		ASSERT_EQ(stat(out.c_str(), &sb), 0);
		Payload p;
		ASSERT_TRUE(ReadPayload(ReadFile(out), &p));
		std::string last = "\r\033[Kqn-pack: wrote " + out + ", " + std::to_string(sb.st_size) + " bytes, " +
		                   std::to_string(p.record.entries) + " entries\r\n";
		ASSERT_GE(screen.size(), last.size());
		EXPECT_EQ(screen.substr(screen.size() - last.size()), last) << "the last line";
		unlink(out.c_str());
	}
}

TEST_F(PackTest, UsageAndHelp)
{
	const std::string usage =
		"usage: qn-pack [-t TOOL] [-c CXX] [--arch ARCH] [--sign KEYFILE]\n"
		"               [--codec gzip|zstd[:LEVEL]] PRODUCT_DIR OUTPUT\n"
		"       qn-pack --keygen PREFIX\n"
		"       qn-pack -h | --help | --version\n";
	// -h, --help and its unique shortenings: the help on standard output.
	RunResult r = PackRun({"--help"});
	EXPECT_EQ(r.exit_code(), 0);
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.out.rfind(usage, 0), 0u) << r.out;
	for (const char *opt : {"-t TOOL", "-c CXX", "--arch ARCH", "--sign KEYFILE", "--keygen PREFIX", "--codec gzip|zstd",
	                        "QN_PACK_CXX", "TMPDIR", "SOURCE_DATE_EPOCH", "QN_PACK_PASSWORD_FILE", "Exit status",
	                        "-h, --help", "--version", "\"--\" ends them"})
		EXPECT_TRUE(Contains(r.out, opt)) << opt;
	const std::string help = r.out;
	for (const char *h : {"-h", "--he", "-t"}) {
		SCOPED_TRACE(h);
		r = h[1] == 't' ? PackRun({"-t", "x", "-h", "a", "b", "c"}) : PackRun({h});
		EXPECT_EQ(r.exit_code(), 0);
		EXPECT_EQ(r.out, help);
		EXPECT_EQ(r.err, "");
	}
	for (const char *v : {"--version", "--vers"}) {
		r = PackRun({v});
		EXPECT_EQ(r.exit_code(), 0);
		EXPECT_EQ(r.out, "qn-pack (Quillon kit) 1.0\n");
		EXPECT_EQ(r.err, "");
	}
	// Every usage error names the offending word on its own line, then
	// the usage, and writes nothing.
	const struct {
		std::vector<std::string> args;
		const char *says;
	} bad[] = {
		{{}, "PRODUCT_DIR and OUTPUT are missing"},
		{{"-x", "a", "b"}, "unknown option -x"},
		{{"a", "b", "-qx"}, "unknown option -q"},
		{{"--frob", "a", "b"}, "unknown option --frob"},
		{{"--help=yes"}, "--help=yes: that option takes no argument"},
		{{"a"}, "OUTPUT is missing after \"a\""},
		{{"a", "b", "c"}, "one PRODUCT_DIR and one OUTPUT, not also \"c\""},
		{{"-t"}, "-t needs an argument"},
		{{"--sign"}, "--sign needs an argument"},
		{{"--sign", "", "a", "b"}, "--sign needs a name, not an empty word"},
		{{"--sign=", "a", "b"}, "--sign needs a name, not an empty word"},
		{{"--keygen"}, "--keygen needs an argument"},
		{{"--keygen="}, "--keygen needs a name, not an empty word"},
		{{"--keygen", "k", "a"}, "--keygen takes no operand: \"a\""},
		{{"-t", "x", "--keygen", "k"}, "--keygen makes a key pair and takes no other option: -t"},
		{{"--keygen", "k", "--sign", "s"}, "--keygen makes a key pair and takes no other option: --sign"},
		{{"--codec=zstd", "--keygen", "k"}, "--keygen makes a key pair and takes no other option: --codec"},
		{{"--codec"}, "--codec needs an argument"},
		{{"", "b"}, "PRODUCT_DIR is an empty word"},
		{{kTree, ""}, "OUTPUT is an empty word: name the installer to write"},
		{{"--", "-t", "x", "y"}, "one PRODUCT_DIR and one OUTPUT, not also \"y\""},
	};
	for (auto &c : bad) {
		SCOPED_TRACE(c.says);
		// As written: the suite's codec would be one more option.
		std::vector<std::string> argv = {kPack};
		argv.insert(argv.end(), c.args.begin(), c.args.end());
		r = qntest::Run(argv, "", Env(), tmp());
		EXPECT_EQ(r.exit_code(), 2);
		EXPECT_EQ(r.err, std::string("qn-pack: ") + c.says + "\n" + usage);
		EXPECT_EQ(r.out, "");
	}
	// -c and QN_PACK_CXX once named the compiler that linked each installer:
	// taken with a note that they do nothing, and the bytes are the same.
	std::string plain = Pack(kTree, "plain");
	const struct {
		std::vector<std::string> args, env;
		const char *note;
	} ignored[] = {
		{{"-c", "/nonexistent/c++"}, {}, "qn-pack: -c is ignored: the installer comes linked with the kit\n"},
		{{}, {"QN_PACK_CXX=/nonexistent/c++"},
		 "qn-pack: QN_PACK_CXX is ignored: the installer comes linked with the kit\n"},
	};
	for (auto &c : ignored) {
		SCOPED_TRACE(c.note);
		std::vector<std::string> args = c.args;
		args.insert(args.end(), {kTree, tmp() + "/inst"});
		r = PackRun(args, c.env);
		EXPECT_EQ(r.exit_code(), 0) << r.err;
		EXPECT_EQ(r.err, c.note);
		EXPECT_TRUE(ReadFile(tmp() + "/inst") == ReadFile(plain));
		unlink((tmp() + "/inst").c_str());
	}
}

// Options may follow the operands, "--" ends them so that an operand may
// begin with "-", and a long option's argument may follow "=": all give
// the bytes of the plain spelling. An OUTPUT that names a directory is
// refused with its name before anything is written.
TEST_F(PackTest, OptionsAnywhereDashDashAndDirectoryOutput)
{
	std::string plain = Pack(kTree, "plain");
	ASSERT_EQ(qntest::Run({"/bin/cp", "-a", kTree, tmp() + "/-tree"}).exit_code(), 0);
	const std::vector<std::string> spellings[] = {
		{kTree, "out", "--arch", "x86_64"},
		{"--arch=x86_64", kTree, "out"},
		{"--", "-tree", "out"},
		{"--ar", "x86_64", "--", "-tree", "out"},
	};
	for (auto &args : spellings) {
		SCOPED_TRACE(args[0] + " " + args[1]);
		RunResult r = PackRun(args);
		EXPECT_EQ(r.exit_code(), 0) << r.err;
		EXPECT_TRUE(ReadFile(tmp() + "/out") == ReadFile(plain));
		unlink((tmp() + "/out").c_str());
	}
	ASSERT_EQ(mkdir((tmp() + "/d").c_str(), 0755), 0);
	const struct {
		const char *output, *says;
	} dirs[] = {
		{"d", "qn-pack: d is a directory: OUTPUT is the name of the installer file to write; no installer written\n"},
		{"d/", "qn-pack: d/ names a directory: OUTPUT is the name of the installer file to write; no installer written\n"},
		{"new/", "qn-pack: new/ names a directory: OUTPUT is the name of the installer file to write; no installer "
		         "written\n"},
		{"d/.", "qn-pack: d/. names a directory: OUTPUT is the name of the installer file to write; no installer "
		        "written\n"},
		{"..", "qn-pack: .. names a directory: OUTPUT is the name of the installer file to write; no installer "
		       "written\n"},
	};
	for (auto &c : dirs) {
		SCOPED_TRACE(c.output);
		RunResult r = PackRun({kTree, c.output});
		EXPECT_EQ(r.exit_code(), 1);
		EXPECT_EQ(r.err, c.says);
		EXPECT_TRUE(DoesNotExist(tmp() + "/new"));
		EXPECT_TRUE(DoesNotExist(tmp() + "/d/quillon"));
	}
}

// cmake --install --prefix gives a kit that packs without the build tree:
// it finds the installer image next to itself, wherever it is moved.
TEST_F(PackTest, InstalledKitPacksWithoutTheBuildTree)
{
	// The build installed it into QN_KIT; a copy of it, moved here.
	std::string moved = tmp() + "/moved";
	RunResult r = qntest::Run({"/bin/cp", "-a", QN_KIT, moved});
	ASSERT_EQ(r.exit_code(), 0) << r.err;
	for (const char *f : {"bin/lode", "bin/qn-pack", "lib/quillon/quillon-installer.prelinked", "share/man/man1/qn-pack.1"})
		EXPECT_TRUE(access((moved + "/" + f).c_str(), R_OK) == 0) << f;

	std::string prod = tmp() + "/prod/quillon";
	WriteFile(prod + "/qn", ReadFile(kQn), 0755);
	WriteFile(prod + "/doc/a.txt", "a\n");
	std::string built = Pack(prod, "built");
	std::vector<std::string> argv = PackArgv({prod, tmp() + "/kit-made"});
	argv[0] = moved + "/bin/qn-pack";
	r = qntest::Run(argv, "", Env(), tmp());
	ASSERT_EQ(r.exit_code(), 0) << r.err;
	EXPECT_TRUE(ReadFile(built) == ReadFile(tmp() + "/kit-made")) << "the kit makes the build's bytes";

	// It fills in the image that lies next to it, not the build's.
	std::string lib = moved + "/lib/quillon/quillon-installer.prelinked";
	ASSERT_EQ(rename(lib.c_str(), (lib + ".away").c_str()), 0);
	r = qntest::Run({moved + "/bin/qn-pack", prod, tmp() + "/none"}, "", Env(), tmp());
	EXPECT_EQ(r.exit_code(), 1);
	EXPECT_TRUE(Contains(r.err, "cannot read the installer's object " + lib)) << r.err;
	ASSERT_EQ(rename((lib + ".away").c_str(), lib.c_str()), 0);

	// With the build tree out of sight (an empty file system over it, in a
	// mount namespace of its own), the kit packs an installer that installs.
	if (geteuid() != 0) GTEST_SKIP() << "hiding the build tree needs root";
	auto hide_build = [] {
		if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
		    mount("tmpfs", QN_BUILD_DIR, "tmpfs", 0, "size=1m") != 0)
			_exit(120);
	};
	r = qntest::Run({moved + "/bin/qn-pack", prod, tmp() + "/hidden"}, "", Env(), tmp(), hide_build);
	if (r.exit_code() == 120) GTEST_SKIP() << "no private mount namespace here";
	ASSERT_EQ(r.exit_code(), 0) << r.err;
	r = Install(tmp() + "/hidden", tmp() + "/dest");
	ASSERT_EQ(r.exit_code(), 0) << r.err;
	EXPECT_TRUE(SameTree(SnapshotTree(prod), Installed(tmp() + "/dest")));
}

// The manual page reads without a warning.
TEST_F(PackTest, ManualPage)
{
	if (access("/usr/bin/man", X_OK) != 0) GTEST_SKIP() << "no man here";
	ManualPageText(QN_SOURCE_DIR "/man/qn-pack.1");
}

// qn-pack started on tree and out with TMPDIR at T, the interrupts at their
// defaults whatever the test inherited (a background job ignores SIGINT).
pid_t StartPackIn(const std::string &tree, const std::string &out, const std::string &tmpdir)
{
	pid_t pid = fork();
	if (pid == 0) {
		for (int sig : {SIGINT, SIGTERM, SIGHUP}) signal(sig, SIG_DFL);
		setenv("TMPDIR", tmpdir.c_str(), 1);
		execl(kPack.c_str(), kPack.c_str(), "--arch", kNativeArch, tree.c_str(), out.c_str(), (char *)nullptr);
		_exit(127);
	}
	return pid;
}

// An interrupt while a step's program runs reaches the program, and qn-pack
// ends with 128 + the signal, leaving no work directory and no output.
TEST_F(PackTest, InterruptLeavesNothingBehind)
{
	auto StartPack = [this](const std::string &tree, const std::string &out) { return StartPackIn(tree, out, T); };
	std::string prod = tmp() + "/src/quillon", started = tmp() + "/started";
	// The tree's qn version stands still until it is interrupted.
	WriteFile(prod + "/qn", "#!/bin/sh\n: >" + started + "\nexec sleep 30\n", 0755);
	WriteFile(prod + "/doc/a.txt", "a\n");
	std::string out = tmp() + "/out/inst";
	ASSERT_EQ(mkdir((tmp() + "/out").c_str(), 0755), 0);
	for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
		SCOPED_TRACE(sig);
		unlink(started.c_str());
		pid_t pid = StartPack(prod, out);
		for (int i = 0; i < 3000 && access(started.c_str(), F_OK) != 0; i++) usleep(10000);
		ASSERT_EQ(access(started.c_str(), F_OK), 0) << "qn version never ran";
		kill(pid, sig);
		int status;
		ASSERT_EQ(waitpid(pid, &status, 0), pid);
		EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + sig) << "status " << status;
		EXPECT_TRUE(IsEmptyDir(T));
		EXPECT_TRUE(IsEmptyDir(tmp() + "/out"));
	}

	// Whatever step it is in, compressing on its threads or between
	// programs, an interrupted run leaves nothing; one that finished first
	// leaves the whole installer and no work directory.
	std::string big = tmp() + "/big/quillon", text;
	WriteFile(big + "/qn", ReadFile(kQn), 0755);
	for (unsigned x = 1; text.size() < (12u << 20); x = x * 1103515245u + 12345u) text += std::to_string(x >> 8) + " ";
	WriteFile(big + "/data/text", text);
	for (int delay_ms = 10; delay_ms <= 400; delay_ms += 30) {
		SCOPED_TRACE(delay_ms);
		pid_t pid = StartPack(big, out);
		usleep(delay_ms * 1000);
		kill(pid, SIGTERM);
		int status;
		ASSERT_EQ(waitpid(pid, &status, 0), pid);
		EXPECT_TRUE(IsEmptyDir(T)) << "status " << status;
		if (WIFSIGNALED(status)) {
			// Before the interrupt guard was in place: nothing made yet.
			EXPECT_EQ(WTERMSIG(status), SIGTERM);
			EXPECT_TRUE(IsEmptyDir(tmp() + "/out"));
		} else if (WEXITSTATUS(status) == 0) {
			Payload p;
			EXPECT_TRUE(ReadPayload(ReadFile(out), &p)) << "a whole installer";
			unlink(out.c_str());
		} else {
			EXPECT_EQ(WEXITSTATUS(status), 128 + SIGTERM);
			EXPECT_TRUE(IsEmptyDir(tmp() + "/out"));
		}
	}
}

// The threads qn-pack starts hold the interrupts back, so that a signal
// lands on the main thread, whose steps the clean-up knows: handled on a
// worker, the clean-up removed the work directory while the main thread
// went on making files in it.
TEST_F(PackTest, InterruptsReachOnlyTheMainThread)
{
	std::string big = tmp() + "/big/quillon", text;
	WriteFile(big + "/qn", ReadFile(kQn), 0755);
	for (unsigned x = 1; text.size() < (24u << 20); x = x * 1103515245u + 12345u) text += std::to_string(x >> 8) + " ";
	WriteFile(big + "/data/text", text);
	ASSERT_EQ(mkdir((tmp() + "/out").c_str(), 0755), 0);
	pid_t pid = StartPackIn(big, tmp() + "/out/inst", T);
	const unsigned long long interrupts = 1ull << (SIGINT - 1) | 1ull << (SIGTERM - 1) | 1ull << (SIGHUP - 1);
	std::set<std::string> threads, open_to_interrupts;
	int status;
	while (waitpid(pid, &status, WNOHANG) == 0) {
		std::string tasks = "/proc/" + std::to_string(pid) + "/task";
		for (const std::string &tid : Names(tasks)) {
			if (tid == std::to_string(pid)) continue;
			std::string st = ReadFile(tasks + "/" + tid + "/status");
			// A thread that is ending shows no signal state at all, not
			// even the handlers that every thread of qn-pack shares.
			size_t blocked = st.find("\nSigBlk:\t"), caught = st.find("\nSigCgt:\t");
			if (blocked == std::string::npos || caught == std::string::npos ||
			    std::stoull(st.substr(caught + 9, 16), nullptr, 16) == 0)
				continue;
			threads.insert(tid);
			if ((std::stoull(st.substr(blocked + 9, 16), nullptr, 16) & interrupts) != interrupts)
				open_to_interrupts.insert(tid);
		}
	}
	ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
	EXPECT_FALSE(threads.empty()) << "qn-pack compressed on one thread";
	EXPECT_EQ(open_to_interrupts.size(), 0u) << "of " << threads.size() << " threads";
}

// Just after the work directory or the installer's temporary file is made,
// before qn-pack has taken note of it, is the moment an interrupt would
// leave it behind: the signal shim raises SIGTERM exactly there.
TEST_F(PackTest, InterruptJustAfterAMakeLeavesNothingBehind)
{
	std::string prod = tmp() + "/quillon", out = tmp() + "/out";
	WriteFile(prod + "/qn", ReadFile(kQn), 0755);
	ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
	const char *asan = getenv("ASAN_OPTIONS");
	for (std::string call : {"mkdtemp", "mkstemp"}) {
		SCOPED_TRACE(call);
		RunResult r = qntest::Run({kPack, prod, out + "/inst"}, "",
		                          Env({"LD_PRELOAD=" + kSignalShim, "QN_SHIM_SIGNAL_AFTER=" + call,
		                               // The shim loads before the sanitizer's runtime.
		                               std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":verify_asan_link_order=0"}),
		                          tmp(), [] { signal(SIGTERM, SIG_DFL); });
		EXPECT_EQ(r.exit_code(), 128 + SIGTERM) << "status " << r.status << ": " << r.err;
		EXPECT_TRUE(IsEmptyDir(T));
		EXPECT_TRUE(IsEmptyDir(out));
		RemoveTree(T);
		RemoveTree(out);
		ASSERT_EQ(mkdir(T.c_str(), 0700), 0);
		ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
	}
}

}  // namespace

// --codec takes gzip, zstd or zstd:LEVEL (1 to 22), as one word or after
// "="; anything else is a usage error that names it, and nothing is made.
TEST_F(PackTest, CodecValuesOutsideTheListAreRefused)
{
	std::string prod = tmp() + "/prod";
	WriteFile(prod + "/qn", ReadFile(kQn), 0755);
	const struct {
		std::vector<std::string> args;
		const char *said;
	} cases[] = {
		{{"--codec", "xz"}, "qn-pack: --codec xz: the codec is gzip, zstd or zstd:LEVEL\n"},
		{{"--codec", "zstd:0"}, "qn-pack: --codec zstd:0: the level is a whole number from 1 to 22\n"},
		{{"--codec", "zstd:23"}, "qn-pack: --codec zstd:23: the level is a whole number from 1 to 22\n"},
		{{"--codec", "zstd:"}, "qn-pack: --codec zstd:: the level is a whole number from 1 to 22\n"},
		{{"--codec", "zstd:+3"}, "qn-pack: --codec zstd:+3: the level is a whole number from 1 to 22\n"},
		{{"--codec=gzip:6"}, "qn-pack: --codec gzip:6: the codec is gzip, zstd or zstd:LEVEL\n"},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.args.back());
		std::vector<std::string> argv = {kPack};
		argv.insert(argv.end(), c.args.begin(), c.args.end());
		argv.insert(argv.end(), {prod, tmp() + "/inst"});
		RunResult r = qntest::Run(argv, "", Env(), tmp());
		EXPECT_EQ(r.exit_code(), 2);
		EXPECT_EQ(r.err, c.said);
		EXPECT_TRUE(DoesNotExist(tmp() + "/inst"));
	}
	// The accepted forms make the same installer as the plain word.
	for (std::vector<std::string> args : {std::vector<std::string>{"--codec", "zstd"}, {"--codec=zstd"}, {"--codec", "zstd:12"}}) {
		SCOPED_TRACE(args.back());
		std::vector<std::string> argv = {kPack};
		argv.insert(argv.end(), args.begin(), args.end());
		argv.insert(argv.end(), {prod, tmp() + "/" + args.back()});
		RunResult r = qntest::Run(argv, "", Env(), tmp());
		ASSERT_EQ(r.exit_code(), 0) << r.err;
	}
	EXPECT_TRUE(ReadFile(tmp() + "/zstd") == ReadFile(tmp() + "/--codec=zstd"));
	EXPECT_TRUE(ReadFile(tmp() + "/zstd") == ReadFile(tmp() + "/zstd:12")) << "12 is the default level";
	RunResult info = qntest::Run({tmp() + "/zstd", "--info"}, "", Env(), tmp());
	EXPECT_TRUE(Contains(info.out, "\nCodec:            zstd\n")) << info.out;
	info = qntest::Run({kInstaller, "--info"}, "", Env(), tmp());
	EXPECT_TRUE(Contains(info.out, TestCodecIsZstd() ? "\nCodec:            zstd\n" : "\nCodec:            gzip\n")) << info.out;
}
