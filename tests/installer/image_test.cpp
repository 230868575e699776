// The installer image's one check (installer/payload.cpp) as the installer
// and every inspection option make it: images damaged in the record, the
// code, the sizes, the member table and the times table, each fed to the
// install and to every option, which must all refuse alike; and the times
// table placed by qn-pack's image filling.

#include <elf.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "install_fixture.h"
#include "minisign.h"
#include "pack.h"
#include "payload.h"
#include "test_util.h"
#include "times.h"
#include "utils.h"

using namespace qntest;

namespace {

const std::string kInstaller = TestCodecInstaller(QN_INSTALLER, QN_INSTALLER_ZSTD);
const std::string kPack = QN_PACK;
const std::string kPrelinked = QN_PRELINKED;
const std::string kQn = QN_QN;

// Where the payload's parts lie in an installer image's bytes, and the
// means to seal the record again after a change (its digest, and the
// code's), so that what a change does is judged past the digests.
struct Image {
	std::string bytes;
	size_t record = 0, tool_size_at = 0, archive_size_at = 0, end = 0;

	struct payload_manifest get() const
	{
		struct payload_manifest m;
		memcpy(&m, bytes.data() + record, sizeof m);
		return m;
	}
	void put(const struct payload_manifest &m) { memcpy(bytes.data() + record, &m, sizeof m); }
	uint32_t le32(size_t at) const
	{
		uint32_t v;
		memcpy(&v, bytes.data() + at, 4);
		return v;
	}
	void set_le32(size_t at, uint32_t v) { memcpy(bytes.data() + at, &v, 4); }
	size_t archive_at() const { return archive_size_at + 4; }
	size_t table_at() const { return end - get().archive_members * sizeof(payload_member); }
	payload_member row(size_t i) const
	{
		payload_member r;
		memcpy(&r, bytes.data() + table_at() + i * sizeof r, sizeof r);
		return r;
	}
	void set_row(size_t i, const payload_member &r) { memcpy(bytes.data() + table_at() + i * sizeof r, &r, sizeof r); }
	size_t times_at() const { return table_at() - (get().times_size + 7) / 8 * 8; }

	// The record's digest over the record, the stored sizes and the table
	// as they now are; with code, the code's digest first.
	void seal(bool code = false)
	{
		struct payload_manifest m = get();
		if (code) {
			sha256_ctx h;
			sha256_init(&h);
			sha256_update(&h, bytes.data(), record);
			sha256_final(&h, m.image_sha256);
		}
		std::vector<payload_member> rows(m.archive_members);
		memcpy(rows.data(), bytes.data() + table_at(), rows.size() * sizeof(payload_member));
		payload_record_digest(m, le32(tool_size_at), le32(archive_size_at), rows.data(), m.record_sha256);
		put(m);
	}
};

size_t SegmentEnd(const std::string &b)
{
	Elf64_Ehdr eh;
	memcpy(&eh, b.data(), sizeof eh);
	size_t end = 0;
	for (size_t i = 0; i < eh.e_phnum; i++) {
		Elf64_Phdr ph;
		memcpy(&ph, b.data() + eh.e_phoff + i * sizeof ph, sizeof ph);
		if (ph.p_type == PT_LOAD) end = std::max<size_t>(end, ph.p_offset + ph.p_filesz);
	}
	return end;
}

::testing::AssertionResult ReadImage(const std::string &file, Image *img)
{
	img->bytes = ReadFile(file);
	const std::string &b = img->bytes;
	// The record: by its magic and layout (the code holds the magic too).
	for (size_t at = b.find("QNPAYLD1"); at != std::string::npos; at = b.find("QNPAYLD1", at + 1)) {
		struct payload_manifest m;
		if (at + sizeof m > b.size()) break;
		memcpy(&m, b.data() + at, sizeof m);
		payload_codec codec;
		if (payload_codec_of(m.layout, &codec) && !strcmp(m.product, "Quillon")) {
			img->record = at;
			break;
		}
	}
	if (!img->record) return ::testing::AssertionFailure() << "no payload record in " << file;
	img->tool_size_at = img->record + sizeof(payload_manifest);
	img->archive_size_at = (img->tool_size_at + 4 + img->le32(img->tool_size_at) + 3) / 4 * 4;
	img->end = SegmentEnd(b);
	if (TestCodecIsZstd()) {
		// The tool was compressed anew into the room of the kit's: the
		// archive's size word is where the kit's image had it, right before
		// the archive, which ends at the times table's boundary.
		uint64_t stored = 0;
		for (size_t i = 0; i < img->get().archive_members; i++) stored += img->row(i).stored;
		const size_t times = img->times_at();
		img->archive_size_at = 0;
		for (size_t a = times - stored; a + 8 > times - stored; a--) {
			if (img->le32(a - 4) == stored && (a + stored + 7) / 8 * 8 == times) img->archive_size_at = a - 4;
		}
		if (!img->archive_size_at) return ::testing::AssertionFailure() << "no archive in " << file;
	}
	return ::testing::AssertionSuccess();
}

class ImageTest : public InstallRunTest {
protected:
	std::vector<std::string> Env()
	{
		return {"-DISPLAY", "-QN_SAVE_INSTALL", "QN_NOLINKS=1", "TMPDIR=" + T, "QN_LINKDIR=" + links,
		        "HOME=" + tmp(), "PATH=" + bin};
	}
	// A fresh file each time: a child of an earlier run may still hold the
	// last one open for running.
	std::string Write(const std::string &name, const std::string &bytes)
	{
		std::string file = tmp() + "/" + name + std::to_string(++written_);
		WriteFile(file, bytes, 0755);
		return file;
	}
	int written_ = 0;
	// An installer of tree, made by qn-pack.
	std::string Pack(const std::string &tree, const std::string &name)
	{
		std::vector<std::string> argv = {kPack};
		for (const std::string &a : WithTestCodec({tree, tmp() + "/" + name})) argv.push_back(a);
		RunResult r = qntest::Run(argv, "", Env(), tmp());
		EXPECT_EQ(r.exit_code(), 0) << r.err;
		return tmp() + "/" + name;
	}
	// What each way in makes of inst: the install, then every option.
	struct Verdict {
		std::string way;
		RunResult r;
	};
	std::vector<Verdict> AllWays(const std::string &inst, const std::vector<std::string> &ways)
	{
		std::vector<Verdict> out;
		for (const std::string &way : ways) {
			std::vector<std::string> argv = {inst};
			if (way == "install") argv.push_back(tmp() + "/dest");
			else argv.push_back(way);
			if (way == "--extract") argv.push_back(tmp() + "/x");
			out.push_back({way, qntest::Run(argv, "", Env(), tmp())});
		}
		return out;
	}
	// The install and every option refuse inst as damaged (saying says),
	// with status 1, nothing left in TMPDIR, nothing installed or run. The
	// install asks the PATH's qn for an installation before it unpacks, so
	// damage found only by unpacking (not first) comes after that.
	void ExpectAllRefuse(const std::string &inst, const std::string &says,
	                     const std::vector<std::string> &ways = {"install", "--check", "--list", "--info", "--extract",
	                                                             "--version"},
	                     bool first = true)
	{
		for (auto &v : AllWays(inst, ways)) {
			SCOPED_TRACE(v.way);
			EXPECT_EQ(v.r.exit_code(), 1) << v.r.err;
			EXPECT_TRUE(Contains(v.r.err, "The installer is damaged: ")) << v.r.err;
			EXPECT_TRUE(Contains(v.r.err, says)) << v.r.err;
			EXPECT_FALSE(Contains(v.r.err, "Installing Quillon")) << v.r.err;
			EXPECT_TRUE(IsEmptyDir(T));
			EXPECT_TRUE(DoesNotExist(tmp() + "/dest"));
			EXPECT_TRUE(DoesNotExist(tmp() + "/x/quillon/qn"));
			if (first) {
				EXPECT_TRUE(DoesNotExist(tmp() + "/qn-ran")) << "nothing was run";
			}
			RemoveTree(tmp() + "/x");
			RemoveTree(tmp() + "/dest");
		}
	}
	void SetUp() override
	{
		InstallRunTest::SetUp();
		WriteFile(bin + "/qn", "#!/bin/sh\necho ran >>" + tmp() + "/qn-ran\n", 0755);
	}
};

// Damage that the one check of the whole image finds before anything runs:
// every byte of the record, the code, the stored sizes; and sizes that a
// record sealed again makes agree with its digest but no image can hold.
// The install and every inspection option refuse each alike.
TEST_F(ImageTest, OneCheckOfTheWholeImageRefusesAlike)
{
	Image good;
	ASSERT_TRUE(ReadImage(kInstaller, &good));
	for (auto &v : AllWays(kInstaller, {"--check"})) ASSERT_EQ(v.r.exit_code(), 0) << v.r.err;
	const std::string undescribed = "its payload record does not describe its payload (";
	const size_t help = good.bytes.find("Installs Quillon on the system.");
	ASSERT_NE(help, std::string::npos);
	ASSERT_LT(help, good.record) << "the help text is data of the code";
	const struct {
		const char *what;
		void (*change)(Image *img, size_t help);
		std::string says;
	} cases[] = {
		{"a byte of the code's data (the help text)", [](Image *i, size_t h) { i->bytes[h + 3] ^= 0x20; },
		 "its code is not the one it was made with"},
		{"a byte of the ELF header that the loader ignores", [](Image *i, size_t) { i->bytes[EI_PAD + 1] ^= 1; },
		 "its code is not the one it was made with"},
		{"the record's version",
		 [](Image *i, size_t) { i->bytes[i->record + offsetof(struct payload_manifest, version) + 2] ^= 1; },
		 "its SHA-256 is not the one recorded"},
		{"the record's directory count",
		 [](Image *i, size_t) { i->bytes[i->record + offsetof(struct payload_manifest, directories)] ^= 1; },
		 "its SHA-256 is not the one recorded"},
		{"the record's code digest",
		 [](Image *i, size_t) { i->bytes[i->record + offsetof(struct payload_manifest, image_sha256) + 7] ^= 1; },
		 "its SHA-256 is not the one recorded"},
		{"a member row's digest",
		 [](Image *i, size_t) { i->bytes[i->table_at() + offsetof(payload_member, sha256)] ^= 1; },
		 "its SHA-256 is not the one recorded"},
		{"the tool's stored size",
		 [](Image *i, size_t) { i->set_le32(i->tool_size_at, i->le32(i->tool_size_at) - 1); },
		 "its SHA-256 is not the one recorded"},
		// Sealed again: the digests agree, the bounds must hold.
		{"a tool's stored size past the segment, sealed",
		 [](Image *i, size_t) {
			 i->set_le32(i->tool_size_at, 0x7fff0000);
			 i->seal();
		 },
		 "(the tool's stored size)"},
		{"a tool's stored size past its room, sealed",
		 [](Image *i, size_t) {
			 i->set_le32(i->tool_size_at, (uint32_t)(i->archive_size_at - i->tool_size_at - 4 + 1));
			 i->seal();
		 },
		 "(the tool's stored size)"},
		{"a tool size of 2^64 - 130, sealed",
		 [](Image *i, size_t) {
			 struct payload_manifest m = i->get();
			 m.tool_size = ~(uint64_t)0 - 129;
			 i->put(m);
			 i->seal();
		 },
		 "(the tool's size)"},
		{"an archive size of 2^64 - 1 with a member of it, sealed",
		 [](Image *i, size_t) {
			 struct payload_manifest m = i->get();
			 payload_member r = i->row(0);
			 r.size += ~(uint64_t)0 - m.archive_size;
			 m.archive_size = ~(uint64_t)0;
			 i->set_row(0, r);
			 i->put(m);
			 i->seal();
		 },
		 "(the member sizes)"},
		{"the archive's stored size one short, sealed",
		 [](Image *i, size_t) {
			 i->set_le32(i->archive_size_at, i->le32(i->archive_size_at) - 1);
			 i->seal();
		 },
		 undescribed},
		{"a member count one more, sealed",
		 [](Image *i, size_t) {
			 struct payload_manifest m = i->get();
			 m.archive_members++;
			 i->put(m);
			 i->seal();
		 },
		 undescribed},
		{"a times table as large as the segment, sealed",
		 [](Image *i, size_t) {
			 struct payload_manifest m = i->get();
			 m.times_size = i->end;
			 i->put(m);
			 i->seal();
		 },
		 "(the times table's size)"},
		{"the times table's digest, sealed",
		 [](Image *i, size_t) {
			 struct payload_manifest m = i->get();
			 m.times_sha256[0] ^= 1;
			 i->put(m);
			 i->seal();
		 },
		 "its times table is not the one recorded"},
		{"more entries than the archive can hold, sealed",
		 [](Image *i, size_t) {
			 struct payload_manifest m = i->get();
			 m.entries = m.archive_size;
			 i->put(m);
			 i->seal();
		 },
		 "(the entry count)"},
		{"the magic", [](Image *i, size_t) { i->bytes[i->record] ^= 1; }, "its payload record is missing"},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		Image bad = good;
		c.change(&bad, help);
		ExpectAllRefuse(Write("damaged", bad.bytes), c.says);
	}
}

// Damage inside the members and the tool that only unpacking them shows,
// in a record sealed again to agree: the install, --check and --extract
// (and --list, which reads the archive) refuse alike.
TEST_F(ImageTest, MemberSizesAndBoundariesAreCheckedMemberByMember)
{
	// Four members at least: gzip members of 512 KiB, zstd frames of 4 MiB.
	std::string dir = tmp() + "/many/quillon", text = WordText(TestCodecIsZstd() ? 14u << 20 : 6u << 20);
	WriteFile(dir + "/qn", ReadFile(kQn), 0755);
	WriteFile(dir + "/VERSION", "3.0-many\n");
	WriteFile(dir + "/data/text", text);
	Image good;
	ASSERT_TRUE(ReadImage(Pack(dir, "many-installer"), &good));
	ASSERT_GE(good.get().archive_members, 4u);
	for (auto &v : AllWays(tmp() + "/many-installer", {"--check"})) ASSERT_EQ(v.r.exit_code(), 0) << v.r.err;
	const struct {
		const char *what;
		void (*change)(Image *img);
		std::vector<std::string> ways;
		std::string says;
	} cases[] = {
		{"sizes moved between two rows",
		 [](Image *i) {
			 payload_member a = i->row(1), b = i->row(2);
			 a.size += 100;
			 b.size -= 100;
			 i->set_row(1, a);
			 i->set_row(2, b);
			 i->seal();
		 },
		 {"install", "--check", "--extract", "--list"}, "does not unpack"},
		{"a boundary shifted, with digests of the shifted bytes",
		 [](Image *i) {
			 payload_member a = i->row(1), b = i->row(2);
			 size_t at = i->archive_at() + i->row(0).stored;
			 a.stored += 10;
			 b.stored -= 10;
			 auto digest = [&](size_t from, size_t n, unsigned char *out) {
				 sha256_ctx h;
				 sha256_init(&h);
				 sha256_update(&h, i->bytes.data() + from, n);
				 sha256_final(&h, out);
			 };
			 digest(at, a.stored, a.sha256);
			 digest(at + a.stored, b.stored, b.sha256);
			 i->set_row(1, a);
			 i->set_row(2, b);
			 i->seal();
		 },
		 {"install", "--check", "--extract", "--list"}, "does not unpack"},
		{"a tool size one more than it inflates to",
		 [](Image *i) {
			 struct payload_manifest m = i->get();
			 m.tool_size++;
			 i->put(m);
			 i->seal();
		 },
		 {"install", "--check", "--extract"}, "does not unpack (it is smaller than the size recorded)"},
		{"a tool size one less than it inflates to",
		 [](Image *i) {
			 struct payload_manifest m = i->get();
			 m.tool_size--;
			 i->put(m);
			 i->seal();
		 },
		 {"install", "--check", "--extract"}, "does not unpack (it is larger than the size recorded)"},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		Image bad = good;
		c.change(&bad);
		ExpectAllRefuse(Write("damaged", bad.bytes), c.says, c.ways, false);
	}
}

// An image has one codec, the record's: a record that names the other codec
// than its tool and archive are stored with (sealed again, so that only the
// codec is wrong) is refused by the install and by every option that
// unpacks, as a tool or archive that does not unpack.
TEST_F(ImageTest, AnImageOfMixedCodecsIsRefused)
{
	Image good;
	ASSERT_TRUE(ReadImage(kInstaller, &good));
	Image bad = good;
	struct payload_manifest m = bad.get();
	m.layout = m.layout == kPayloadLayout ? kPayloadLayoutZstd : kPayloadLayout;
	bad.put(m);
	bad.seal();
	const std::string no = m.layout == kPayloadLayout ? "(it is no gzip member)" : "(it is no zstd frame)";
	ExpectAllRefuse(Write("mixed", bad.bytes), "does not unpack", {"install", "--check", "--list", "--extract"}, false);
	for (auto &v : AllWays(Write("mixed", bad.bytes), {"install"})) {
		SCOPED_TRACE(v.way);
		EXPECT_TRUE(Contains(v.r.err, no)) << v.r.err;
	}
}

// qn-pack's image filling places a times table between the archive and the
// member table, and the record's digest of it is checked by the one check:
// one changed byte of it and the install and every option refuse.
TEST_F(ImageTest, TimesTableGoesBetweenTheArchiveAndTheMemberTable)
{
	// The gzip installer, whose tool is the prelinked image's own, in
	// either suite: what is placed is the codec's business of neither.
	if (TestCodecIsZstd()) GTEST_SKIP() << "the image filling is tested with the kit's own gzip tool, in the gzip suite";
	Image packed;
	ASSERT_TRUE(ReadImage(kInstaller, &packed));
	const struct payload_manifest m = packed.get();
	ASSERT_GT(m.times_size, 0u) << "qn-pack writes the tree's times table";
	// The packed archive again, through the image filling, with a table.
	InstallerImage pre = read_installer_image_or_die(kPrelinked);
	Stored archive;
	archive.stored = packed.le32(packed.archive_size_at);
	archive.original = m.archive_size;
	memcpy(archive.sha256, m.archive_sha256, 32);
	for (size_t i = 0; i < m.archive_members; i++) archive.members.push_back(packed.row(i));
	// 66 bytes: padded to the next boundary before the member table.
	const std::string times = encode_times({{"", true, 1000, 0}, {"qn", false, 1000, 5}, {"x", false, 7, 0}});
	ASSERT_EQ(times.size(), 66u);
	std::string name = tmp() + "/timed";
	FILE *out = fopen(name.c_str(), "w+");
	ASSERT_TRUE(out);
	start_installer_or_die(out, name, pre);
	ASSERT_EQ(fwrite(packed.bytes.data() + packed.archive_at(), 1, archive.stored, out), archive.stored);
	finish_installer_or_die(out, name, pre, m, pre.tool, "", archive, times);
	ASSERT_EQ(fclose(out), 0);
	ASSERT_EQ(chmod(name.c_str(), 0755), 0);

	Image timed;
	ASSERT_TRUE(ReadImage(name, &timed));
	EXPECT_EQ(timed.get().times_size, times.size());
	EXPECT_EQ(timed.bytes.substr(timed.times_at(), times.size()), times);
	EXPECT_EQ(timed.times_at() % 8, (timed.archive_at() + archive.stored + 7) / 8 * 8 % 8);
	EXPECT_EQ(timed.times_at() - (timed.archive_at() + archive.stored), (8 - (timed.archive_at() + archive.stored) % 8) % 8)
	    << "the table follows the archive at the next 8-byte boundary";
	for (auto &v : AllWays(name, {"--check", "install"})) EXPECT_EQ(v.r.exit_code(), 0) << v.way << ": " << v.r.err;
	EXPECT_TRUE(IsEmptyDir(T));
	RemoveTree(tmp() + "/dest");
	unlink((tmp() + "/qn-ran").c_str());  // the install asked the PATH's qn for an installation

	Image bad = timed;
	bad.bytes[bad.times_at() + 5] ^= 1;
	ExpectAllRefuse(Write("damaged", bad.bytes), "its times table is not the one recorded");
}

}  // namespace

// A signed installer changed as an attacker would, every digest of the
// payload made to agree again, in each part of the image: the digests
// still agree (so that without a trusted key the change passes the one
// check), and with the signer's key trusted it is refused before anything
// is made or run.
TEST_F(ImageTest, TamperedSignedImagesAreRefusedWithATrustedKey)
{
	WriteFile(tmp() + "/empty", "");
	RunResult r = qntest::Run({kPack, "--keygen", tmp() + "/k"}, "", {"QN_PACK_PASSWORD_FILE=" + tmp() + "/empty"}, tmp());
	ASSERT_EQ(r.exit_code(), 0) << r.err;
	r = qntest::Run({kPack, "--sign", tmp() + "/k.key", QN_PAYLOAD_TREE, tmp() + "/signed"}, "", Env(), tmp());
	ASSERT_EQ(r.exit_code(), 0) << r.err;
	minisign::PublicKey key;
	ASSERT_EQ(minisign::read_public_key_file(ReadFile(tmp() + "/k.pub"), &key), nullptr);
	const std::string trusted = "QN_TRUSTED_KEYS=" + tmp() + "/k.pub";
	Image good;
	ASSERT_TRUE(ReadImage(tmp() + "/signed", &good));
	auto sha = [](const std::string &b, size_t at, size_t n, unsigned char out[32]) {
		sha256_ctx h;
		sha256_init(&h);
		sha256_update(&h, b.data() + at, n);
		sha256_final(&h, out);
	};
	const struct {
		const char *part;
		void (*change)(Image *, decltype(sha) &);
	} parts[] = {
		{"the code", [](Image *i, decltype(sha) &) {
			 // A byte of text the run never reads (the usage text): a bit
			 // flipped elsewhere in the code may be an instruction that runs
			 // before the check (libsodium's, under ThreadSanitizer) and
			 // crash the installer instead of letting it refuse.
			 const size_t at = i->bytes.find("Installs Quillon on the system.");
			 ASSERT_LT(at, i->record);
			 i->bytes[at + 3] ^= 1;
			 i->seal(true);
		 }},
		{"the record", [](Image *i, decltype(sha) &) {
			 i->bytes[i->record + offsetof(struct payload_manifest, version) + 2] ^= 1;
			 i->seal();
		 }},
		{"the carried lode", [](Image *i, decltype(sha) &h) {
			 i->bytes[i->tool_size_at + 4 + 100] ^= 1;
			 struct payload_manifest m = i->get();
			 h(i->bytes, i->tool_size_at + 4, i->le32(i->tool_size_at), m.tool_sha256);
			 i->put(m);
			 i->seal();
		 }},
		{"a member", [](Image *i, decltype(sha) &h) {
			 i->bytes[i->archive_at() + 50] ^= 1;
			 payload_member row = i->row(0);
			 h(i->bytes, i->archive_at(), row.stored, row.sha256);
			 i->set_row(0, row);
			 struct payload_manifest m = i->get();
			 h(i->bytes, i->archive_at(), i->le32(i->archive_size_at), m.archive_sha256);
			 i->put(m);
			 i->seal();
		 }},
		{"the member table", [](Image *i, decltype(sha) &) {
			 payload_member row = i->row(0);
			 row.sha256[3] ^= 1;
			 i->set_row(0, row);
			 i->seal();
		 }},
		{"the section headers", [](Image *i, decltype(sha) &) {
			 i->bytes[i->bytes.rfind("quillon-installer signature 1\n") - 3] ^= 1;
		 }},
	};
	const std::string refusal = ": this installer does not match its signature by trusted key " +
	                            minisign::key_id_text(key.id) +
	                            " (it does not match what it signs): it was changed after it was signed, or is damaged; "
	                            "refusing to run it (get a new copy from its publisher)\n";
	for (const auto &p : parts) {
		SCOPED_TRACE(p.part);
		Image img = good;
		p.change(&img, sha);
		const std::string inst = Write("tampered", img.bytes);
		// The payload's digests agree again.
		r = qntest::Run({inst, "--info"}, "", Env(), tmp());
		EXPECT_EQ(r.exit_code(), 0) << r.err;
		std::vector<std::string> env = Env();
		env.push_back(trusted);
		for (const char *way : {"install", "--info", "--check"}) {
			SCOPED_TRACE(way);
			r = qntest::Run({inst, strcmp(way, "install") ? way : tmp() + "/dest"}, "", env, tmp());
			EXPECT_EQ(r.exit_code(), 1);
			EXPECT_EQ(r.err, inst + refusal);
			EXPECT_TRUE(IsEmptyDir(T));
			EXPECT_TRUE(DoesNotExist(tmp() + "/dest"));
			EXPECT_TRUE(DoesNotExist(tmp() + "/qn-ran")) << "nothing was run";
		}
	}
	// Untouched, the same key vouches for it.
	std::vector<std::string> env = Env();
	env.push_back(trusted);
	r = qntest::Run({Write("untouched", good.bytes), tmp() + "/dest"}, "", env, tmp());
	EXPECT_EQ(r.exit_code(), 0) << r.err;
}

// The programs that only check signatures, the installer and qn, link
// libsodium's checking code and not its start-up unit (core.c), which
// names every primitive's code (sign/checkonly.cpp), nor its random source,
// nor the making of keys and signatures (sign/signer.cpp). The start-up unit
// is known by the name of its source file, which its checks carry; the
// random source by its generator's name; the signer by its messages.
TEST_F(ImageTest, ProgramsThatOnlyCheckLinkOnlyTheCheck)
{
	for (const std::string &program : {kPrelinked, kQn}) {
		SCOPED_TRACE(program);
		const std::string bytes = ReadFile(program);
		ASSERT_FALSE(bytes.empty());
		for (const char *mark : {"sodium/core.c", "sodium_crit_enter", "password is wrong", "scrypt failed", "LibsodiumDRG"})
			EXPECT_EQ(bytes.find(mark), std::string::npos) << mark;
	}
	// What the marks are is seen in a program that makes signatures.
	const std::string pack = ReadFile(kPack);
	for (const char *mark : {"sodium/core.c", "password is wrong", "scrypt failed", "LibsodiumDRG"})
		EXPECT_NE(pack.find(mark), std::string::npos) << mark;
}
