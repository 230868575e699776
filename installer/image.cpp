// The installer's own image: the file it runs from, its program headers,
// and the payload that qn-pack put in it, with the one verdict of
// payload_fault on it, made once for the whole process. Nothing here
// prints or exits; the flows (extractor.cpp, inspect.cpp) report what it
// finds.
//
// The image is the process's, not a run's: whichever flow asks first
// (the install, an inspection option, a test) makes the verdict, and every
// later call gets the same one, so its state is the one object `own`.

#include "extractor.h"

#include <errno.h>
#include <fcntl.h>
#include <elf.h>
#include <link.h>
#include <string.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <new>
#include <string>

#include "internal.h"
#include "payload.h"

namespace {

// The code's bytes are read from the image's file, and hashed, in pieces
// of this size.
constexpr size_t kReadPiece = 256 << 10;

// The loaded segment that holds addr (or ends right at it): where it lies
// in memory and its program header. False when none does.
bool segment_of(uintptr_t addr, uintptr_t *start, ElfW(Phdr) *phdr)
{
	struct Find {
		uintptr_t at, lo;
		ElfW(Phdr) ph;
		bool found;
	} find = {addr, 0, {}, false};
	dl_iterate_phdr(
		[](struct dl_phdr_info *info, size_t, void *data) {
			auto *f = (Find *)data;
			for (ElfW(Half) i = 0; i < info->dlpi_phnum; i++) {
				const ElfW(Phdr) &ph = info->dlpi_phdr[i];
				uintptr_t lo = info->dlpi_addr + ph.p_vaddr;
				if (ph.p_type == PT_LOAD && f->at >= lo && f->at <= lo + ph.p_filesz) {
					f->lo = lo;
					f->ph = ph;
					f->found = true;
					return 1;
				}
			}
			return 0;
		},
		&find);
	*start = find.lo;
	*phdr = find.ph;
	return find.found;
}

// The end of the file-backed part of the loaded segment that holds
// archive_blob (0: none does), where the member table ends.
uintptr_t payload_segment_end()
{
	uintptr_t lo;
	ElfW(Phdr) ph;
	return segment_of((uintptr_t)archive_blob, &lo, &ph) ? lo + ph.p_filesz : 0;
}

// The image's own file, where it could be opened and holds the payload we
// run with. The payload's bytes are then read from it into buffers of ours
// instead of through the mapped image: a fault there maps a whole large
// page-cache folio (up to 2 MiB) for every thread that reads, and those
// pages count in our resident set until they are dropped again. Without
// it (no file to open), the mapped bytes serve, dropped as they are used.
struct ImageFile {
	qn::Fd fd;
	uintptr_t delta = 0;  // address - delta = offset in the file, within the payload's segment
};

// The installer's own payload and the one verdict on it, made once, and
// its file. Not part of a run object: the process has one image, which the
// install and every inspection option read alike, and it holds nothing a
// run made or must undo.
struct OwnImage {
	ImageFile file;
	u64 image_bytes = 0;  // the image's size, as its headers give it
	bool checked = false;
	payload_image img;
	std::string damage;
} own;

// The image's own ELF header, where the linker put it.
extern "C" const ElfW(Ehdr) __ehdr_start;

// The payload is read from the image's file when that file is the one we
// run: the record at its place in the file is the one we hold.
void keep_image_file(qn::Fd self)
{
	uintptr_t lo;
	ElfW(Phdr) ph;
	const uintptr_t at = (uintptr_t)&payload_manifest;
	if (!segment_of(at, &lo, &ph)) return;
	// The blobs must lie in the record's segment, after it.
	const uintptr_t end = lo + ph.p_filesz, delta = lo - ph.p_offset;
	if ((uintptr_t)tool_blob < at || (uintptr_t)archive_blob < at || (uintptr_t)archive_blob > end) return;
	struct payload_manifest there;
	if (pread_all(self.get(), &there, sizeof there, (off_t)(at - delta)) != (ssize_t)sizeof there) return;
	if (memcmp(&there, &payload_manifest, sizeof there) != 0) return;
	own.file.delta = delta;
	own.file.fd = std::move(self);
}

// The file's bytes before the payload section (its headers, code and data)
// into hash, read from the image's own file: in memory the loader and the
// program have changed some of them (relocations, data). False when there
// is no such file or it cannot be read whole.
bool hash_own_code(sha256_ctx *hash, void *)
{
	if (!own.file.fd) return false;
	const u64 code = (uintptr_t)&payload_manifest - own.file.delta;
	std::unique_ptr<unsigned char[]> piece(new (std::nothrow) unsigned char[kReadPiece]);
	if (!piece) return false;
	for (u64 done = 0; done < code;) {
		size_t n = code - done < kReadPiece ? (size_t)(code - done) : kReadPiece;
		if (pread_all(own.file.fd.get(), piece.get(), n, (off_t)done) != (ssize_t)n) return false;
		sha256_update(hash, piece.get(), n);
		done += n;
	}
	return true;
}

// n bytes of the payload at p (inside its segment) into buf, from the
// image's own file; false when there is none or the read fails.
bool read_file_at(const unsigned char *p, size_t n, unsigned char *buf)
{
	if (!own.file.fd) return false;
	const off_t from = (off_t)((uintptr_t)p - own.file.delta);
	return pread_all(own.file.fd.get(), buf, n, from) == (ssize_t)n;
}

// n bytes of the payload at p into buf: from the image's own file where it
// serves, else from the mapped image.
bool read_payload(const unsigned char *p, size_t n, unsigned char *buf)
{
	if (own.file.fd) return read_file_at(p, n, buf);
	memcpy(buf, p, n);
	return true;
}

}  // namespace

// The bytes the image needs are those of its loaded segments (the
// program headers say where; the payload is laid out last) and its section
// headers, which end the file; its file is ours by /proc/self/exe or, where
// there is no /proc, by the name we were started by.
bool own_file_whole(u64 *have, u64 *need_out)
{
	const ElfW(Ehdr) &eh = __ehdr_start;
	u64 need = (u64)eh.e_shoff + (u64)eh.e_shnum * eh.e_shentsize;
	const auto *ph = (const ElfW(Phdr) *)getauxval(AT_PHDR);
	for (unsigned long i = 0, n = getauxval(AT_PHNUM); ph && i < n; i++) {
		if (ph[i].p_type == PT_LOAD && ph[i].p_offset + ph[i].p_filesz > need) need = ph[i].p_offset + ph[i].p_filesz;
	}
	qn::Fd self(open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
	if (!self) {
		if (const char *name = (const char *)getauxval(AT_EXECFN)) self.reset(open(name, O_RDONLY | O_CLOEXEC));
	}
	struct stat sb;
	own.image_bytes = need;
	if (!self || fstat(self.get(), &sb) != 0) return true;  // nothing to compare with
	if ((u64)sb.st_size >= need) {
		keep_image_file(std::move(self));
		return true;
	}
	*have = (u64)sb.st_size;
	*need_out = need;
	return false;
}

// Only for the image's own payload objects: they are read-only data of the
// program file, never written, so a page dropped here is read back from the
// file if it is ever touched again. (The same call on memory that is not
// backed by a file would lose its bytes.)
void drop_pages(const unsigned char *blob, size_t from, size_t to)
{
	if (blob != tool_blob && blob != archive_blob) return;
	const uintptr_t page = (uintptr_t)sysconf(_SC_PAGESIZE), start = (uintptr_t)blob;
	// A fault in [from, to) may map again pages that an earlier call dropped:
	// the kernel's fault-around and a large folio mapped whole reach back at
	// most one page table's span (page / 8 entries), so that span goes too.
	const uintptr_t reach = page / 8 * page;
	uintptr_t lo = (start + from - (from < reach ? from : reach)) & ~(page - 1);
	if (lo < start) lo = (start + page - 1) & ~(page - 1);
	uintptr_t hi = (start + to) & ~(page - 1);
	if (hi > lo) (void)madvise((void *)lo, hi - lo, MADV_DONTNEED);  // only ever a saving
}

// n stored bytes of blob from offset at, read from the image's file into
// buf; false where there is no such file or the read fails (the caller
// uses the mapped bytes then; what it reads is checked against the record
// either way).
bool read_stored(const unsigned char *blob, size_t at, size_t n, unsigned char *buf)
{
	if (blob != tool_blob && blob != archive_blob) return false;
	return read_file_at(blob + at, n, buf);
}

const payload_image *own_image(std::string *damage, bool *code_unread)
{
	if (!own.checked) {
		own.checked = true;
		payload_image &img = own.img;
		img.record = &payload_manifest;
		img.tool = tool_blob;
		img.tool_stored = tool_blob_size;
		// tool_blob's room: up to archive_blob_size, which follows it.
		const uintptr_t tool = (uintptr_t)tool_blob, next = (uintptr_t)&archive_blob_size;
		img.tool_room = next > tool ? next - tool : 0;
		img.archive = archive_blob;
		img.archive_stored = archive_blob_size;
		const uintptr_t end = payload_segment_end();
		img.end = end ? (const unsigned char *)end : archive_blob;
		img.hash_code = hash_own_code;
		if (own.file.fd) img.code_bytes = (uintptr_t)&payload_manifest - own.file.delta;
		bool code_checked = false;
		own.damage = payload_fault(&img, &code_checked);
		// An installer that its user may run but not read: its payload
		// still serves from the mapped image, but the file's bytes of its
		// code are out of reach; the caller of this first call says so.
		if (code_unread) *code_unread = own.damage.empty() && !code_checked;
	}
	if (!own.damage.empty()) {
		if (damage) *damage = own.damage;
		return nullptr;
	}
	return &own.img;
}

bool payload_times(std::string *bytes)
{
	std::string damage;
	const payload_image *img = own_image(&damage, nullptr);
	if (!img) return false;
	const u64 n = img->record->times_size;  // bounded by the segment
	bytes->assign((size_t)n, '\0');
	if (!read_payload(img->times, (size_t)n, (unsigned char *)bytes->data())) return false;
	sha256_ctx hash;
	sha256_init(&hash);
	sha256_update(&hash, bytes->data(), bytes->size());
	unsigned char got[32];
	sha256_final(&hash, got);
	return memcmp(got, img->record->times_sha256, sizeof got) == 0;
}

bool own_file_serves()
{
	return (bool)own.file.fd;
}

int own_file_descriptor()
{
	return own.file.fd ? own.file.fd.get() : -1;
}

u64 own_image_bytes()
{
	return own.image_bytes;
}
