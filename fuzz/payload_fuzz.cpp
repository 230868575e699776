// Fuzz target of the installer image's payload record with its member
// table: one input is an image in small (the code, the record, the tool,
// the archive, the times table and the member table), judged by the one
// check of the whole image (payload_fault), then by the install's unpack
// checks and by every inspection option, which must agree:
//
//   - a damaged image (payload_fault) is refused by all of them, status 1;
//   - a whole one: --info and --version succeed; --extract's checks and the
//     install's unpack judge the tool and every member alike (zlib member
//     by member there, libdeflate here); --check, which also walks the
//     archive's entries, passes only where both do, and then so does
//     --list.
//
// Input layout (all integers little-endian):
//   byte 0      control: bit 0 seals the record again (its digest over the
//               record, the sizes and the table), bit 1 the code's digest,
//               bit 2 the tool's, every member's and the archive's digests
//               before that, so that mutations reach past the digests
//   bytes 1-4   the tool's room: bytes from tool_blob to archive_blob_size
//   bytes 5-6   the length of the code (the file's bytes before the payload)
//   then        the code, then the payload section as qn-pack writes it:
//               the record, tool_blob_size, tool_blob (the room), padding
//               to 4, archive_blob_size, archive_blob, the times table and
//               the member table, which end the input
// fuzz/payload_seeds.py makes the seeds out of qn-pack's output.

#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "extractor.h"
#include "fuzz_util.h"
#include "payload.h"
#include "utils.h"

// The installer's linked payload, which this target does not use: it
// judges the image of each input instead.
extern "C" {
const u32 tool_blob_size = 0;
const unsigned char tool_blob[1] = {0};
const u32 archive_blob_size = 0;
const unsigned char archive_blob[1] = {0};
const struct payload_manifest payload_manifest = {};
}

namespace {

struct Code {
	const unsigned char *bytes;
	size_t size;
};

bool hash_code(sha256_ctx *hash, void *arg)
{
	const Code *c = (const Code *)arg;
	sha256_update(hash, c->bytes, c->size);
	return true;
}

uint32_t le32(const unsigned char *p) { return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24; }

void digest(const unsigned char *p, size_t n, unsigned char out[32])
{
	sha256_ctx h;
	sha256_init(&h);
	sha256_update(&h, p, n);
	sha256_final(&h, out);
}

// Seals what the control byte asks for, where the tables can be placed at
// all (payload_fault places them the same way on a copy).
void seal(unsigned control, payload_image img, const Code &code, struct payload_manifest *record)
{
	img.record = record;
	payload_image probe = img;
	struct payload_manifest copy = *record;
	probe.record = &copy;
	memset(copy.record_sha256, 0, 32);
	(void)payload_fault(&probe);  // places the tables when it can
	if (!probe.table) return;
	payload_member *rows = const_cast<payload_member *>(probe.table);
	if (control & 4) {
		if (img.tool_stored <= img.tool_room) digest(img.tool, img.tool_stored, record->tool_sha256);
		digest(img.archive, img.archive_stored, record->archive_sha256);
		uint64_t at = 0;
		for (uint64_t i = 0; i < record->archive_members; i++) {
			if (rows[i].stored > img.archive_stored - at) break;
			digest(img.archive + at, rows[i].stored, rows[i].sha256);
			at += rows[i].stored;
		}
	}
	if (control & 2) digest(code.bytes, code.size, record->image_sha256);
	if (control & 1) payload_record_digest(*record, img.tool_stored, img.archive_stored, rows, record->record_sha256);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	constexpr size_t kHead = 7;
	if (size < kHead + sizeof(struct payload_manifest) + 8) return 0;
	const unsigned control = data[0];
	const uint32_t room = le32(data + 1);
	const size_t code_size = (size_t)data[5] | (size_t)data[6] << 8;
	if (code_size > size - kHead - sizeof(struct payload_manifest) - 8) return 0;
	// The payload in memory of its own, 8-aligned as the section is, so
	// that the record and the table are read at their alignment.
	const size_t pay_size = size - kHead - code_size;
	std::vector<uint64_t> words(pay_size / 8 + 1);
	unsigned char *pay = (unsigned char *)words.data();
	memcpy(pay, data + kHead + code_size, pay_size);
	const size_t tool_at = sizeof(struct payload_manifest) + 4;
	if (room > pay_size - tool_at - 4) return 0;
	const size_t archive_size_at = (tool_at + room + 3) / 4 * 4;
	if (archive_size_at + 4 > pay_size) return 0;
	Code code = {data + kHead, code_size};

	payload_image img;
	img.record = (struct payload_manifest *)pay;
	img.tool = pay + tool_at;
	img.tool_stored = le32(pay + sizeof(struct payload_manifest));
	img.tool_room = room;
	img.archive = pay + archive_size_at + 4;
	img.archive_stored = le32(pay + archive_size_at);
	img.end = pay + pay_size;
	img.hash_code = hash_code;
	img.code_arg = &code;
	img.code_bytes = code_size;
	if (control & 7) seal(control, img, code, (struct payload_manifest *)pay);

	payload_image judged = img;
	const std::string fault = payload_fault(&judged);
	const int install = unpack_check(img);
	int st[5];
	const char *const options[5] = {"--info", "--version", "--extract", "--check", "--list"};
	for (int i = 0; i < 5; i++) st[i] = inspect_image(img, options[i]);
	if (!fault.empty()) {
		if (install != 1) qnfuzz::fail("the install took a damaged image (%s)", fault.c_str());
		for (int i = 0; i < 5; i++)
			if (st[i] != 1) qnfuzz::fail("%s took a damaged image (%s): status %d", options[i], fault.c_str(), st[i]);
		return 0;
	}
	if (st[0] != 0 || st[1] != 0) qnfuzz::fail("--info or --version refused a whole image: %d %d", st[0], st[1]);
	if (st[2] != install) qnfuzz::fail("--extract's checks (%d) and the install's unpack (%d) disagree", st[2], install);
	if (st[3] == 0 && install != 0) qnfuzz::fail("--check passed what the install's unpack refuses");
	if (st[3] == 0 && st[4] != 0) qnfuzz::fail("--check passed what --list refuses");
	return 0;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	qnfuzz::ensureStdFds();
	// The options' reports and listings are not what is judged here.
	int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
	if (null >= 0) dup2(null, 1);
	return 0;
}
