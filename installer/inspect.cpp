// The installer's inspection options: what an image holds, whether it is
// whole, and its product tree without an install. Each reads the payload
// straight from the image in one streaming pass through fixed buffers,
// makes nothing in TMPDIR and runs no command of the product; --extract
// runs the carried lode (verified as it is inflated into memory) on the
// archive as it is inflated, so the tree is made by lode's own safe rules.
//
// Statuses: 0 done; 1 a damaged payload or a failed extraction; 2 usage.

#include "extractor.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "fileutils.h"
#include "format.h"
#include "internal.h"
#include "linkset.h"
#include "payload.h"
#include "times.h"
#include "trust.h"
#include "unpack.h"

namespace {

constexpr size_t kPiece = 128 * 1024;  // inflated bytes at a time

const char *program = "quillon-installer";  // av[0], for the lines we add

// Inflates stored bytes straight from the image, a piece at a time; the
// image's pages leave our memory again once inflated, so memory stays flat
// whatever the size. With a member table (rows), member by member: each
// must inflate to exactly the size its row records, end exactly at its
// stored end, and have the SHA-256 its row records; without one, as zlib's
// gzip reader reads one or more members one after another. zstd frames are
// read only against a table, each through its bounded window.
class Inflater {
public:
	Inflater(const unsigned char *blob, u64 size, const payload_member *rows = nullptr, u64 count = 0,
	         payload_codec codec = payload_codec::gzip)
		: blob_(blob), rows_(rows), count_(count), zstd_(rows && codec == payload_codec::zstd),
		  frame_(zstd_ ? new ZstdFrameStream : nullptr), out_(new unsigned char[kPiece])
	{
		memset(&zs_, 0, sizeof zs_);
		zs_.next_in = const_cast<unsigned char *>(blob);
		zs_.avail_in = rows ? 0 : (uInt)size;
		ok_ = inflateInit2(&zs_, 15 + 16) == Z_OK;
		if (!ok_) fault_ = "zlib cannot start";
		sha256_init(&hash_);
	}
	~Inflater() { inflateEnd(&zs_); }
	Inflater(const Inflater &) = delete;
	Inflater &operator=(const Inflater &) = delete;

	// The inflated bytes not handed out yet: null at the end or on a fault.
	const unsigned char *next(size_t *n)
	{
		if (pos_ == len_ && !fill()) return nullptr;
		*n = len_ - pos_;
		const unsigned char *p = out_.get() + pos_;
		pos_ = len_;
		return p;
	}

	// Up to n bytes into buf (null: skipped): their count, fewer only at the
	// end or on a fault; adler, when given, is carried over them.
	size_t take(void *buf, size_t n, uLong *adler = nullptr)
	{
		unsigned char *to = (unsigned char *)buf;
		size_t got = 0;
		while (got < n) {
			if (pos_ == len_ && !fill()) break;
			size_t k = len_ - pos_ < n - got ? len_ - pos_ : n - got;
			if (adler) *adler = adler32(*adler, out_.get() + pos_, (uInt)k);
			if (to) {
				memcpy(to, out_.get() + pos_, k);
				to += k;
			}
			pos_ += k;
			got += k;
		}
		return got;
	}
	// Exactly n bytes, as take: false at the end or on a fault.
	bool get(void *buf, size_t n, uLong *adler = nullptr) { return take(buf, n, adler) == n; }

	// True when no byte is left.
	bool at_end() { return pos_ == len_ && !fill(); }

	const char *fault() const { return fault_.empty() ? nullptr : fault_.c_str(); }
	u64 total() const { return total_; }
	// Whether the stored bytes read so far (all of them, at the end) have
	// this SHA-256.
	bool digest_is(const unsigned char want[32])
	{
		sha256_ctx c = hash_;
		unsigned char got[32];
		sha256_final(&c, got);
		return memcmp(got, want, 32) == 0;
	}

private:
	// The next inflated piece into out_; false at the end or on a fault
	// (bytes inflated after a fault are never handed out).
	bool fill()
	{
		pos_ = len_ = 0;
		if (zstd_) return fill_zstd();
		while (ok_ && !done_) {
			if (rows_ && !in_member_ && !start_member()) break;
			zs_.next_out = out_.get();
			// A member's inflate stops one byte past its recorded size.
			size_t room = kPiece;
			if (rows_) room = (size_t)std::min<u64>(kPiece, rows_[member_].size - member_out_ + 1);
			zs_.avail_out = (uInt)room;
			const unsigned char *from = zs_.next_in;
			int rc = inflate(&zs_, Z_NO_FLUSH);
			size_t used = (size_t)(zs_.next_in - from);
			sha256_update(&hash_, from, used);  // the same pass hashes what it read
			if (rows_) sha256_update(&member_hash_, from, used);
			drop_pages(blob_, (size_t)(from - blob_), (size_t)(zs_.next_in - blob_));
			len_ = room - zs_.avail_out;
			total_ += len_;
			member_out_ += len_;
			if (rows_ && member_out_ > rows_[member_].size) {
				fail("it is larger than the size recorded");
			} else if (rc == Z_STREAM_END) {
				end_member();
			} else if (rc == Z_BUF_ERROR || (rc == Z_OK && zs_.avail_in == 0 && zs_.avail_out > 0)) {
				fail("unexpected end of data");
			} else if (rc != Z_OK) {
				fail(zs_.msg ? zs_.msg : "bad data");
			}
			if (!ok_) len_ = 0;
			if (len_ > 0) return true;
		}
		return false;
	}
	// fill, for zstd frames: the stream stops each frame one byte past its
	// recorded size, and at its recorded stored end.
	bool fill_zstd()
	{
		while (ok_ && !done_) {
			if (!in_member_ && !start_member()) break;
			const u64 before = frame_->used();
			len_ = frame_->read(out_.get(), kPiece);
			const unsigned char *from = blob_ + at_ + before;
			const size_t used = (size_t)(frame_->used() - before);
			sha256_update(&hash_, from, used);
			sha256_update(&member_hash_, from, used);
			drop_pages(blob_, (size_t)(from - blob_), (size_t)(from - blob_) + used);
			total_ += len_;
			member_out_ += len_;
			if (frame_->fault()) fail(frame_->fault());
			else if (frame_->done()) end_member();
			if (!ok_) len_ = 0;
			if (len_ > 0) return true;
		}
		return false;
	}
	// The next row's stored bytes as the input, or the end after the last.
	bool start_member()
	{
		if (member_ == count_) {
			done_ = true;
			return false;
		}
		if (zstd_) {
			frame_->start(blob_ + at_, rows_[member_].stored, rows_[member_].size);
			member_out_ = 0;
			sha256_init(&member_hash_);
			in_member_ = true;
			return true;
		}
		if (inflateReset(&zs_) != Z_OK) {
			fail("zlib cannot start");
			return false;
		}
		// The check of the image has bounded every row by the stored size.
		zs_.next_in = const_cast<unsigned char *>(blob_ + at_);
		zs_.avail_in = (uInt)rows_[member_].stored;
		member_out_ = 0;
		sha256_init(&member_hash_);
		in_member_ = true;
		return true;
	}
	void end_member()
	{
		if (!rows_) {
			// Another member may follow this one.
			if (zs_.avail_in == 0) done_ = true;
			else if (inflateReset(&zs_) != Z_OK) fail("bad data");
			return;
		}
		const payload_member &row = rows_[member_];
		unsigned char got[32];
		sha256_final(&member_hash_, got);
		if (!zstd_ && zs_.avail_in != 0) return fail("it ends before its stored bytes do");
		if (member_out_ != row.size) return fail("it is smaller than the size recorded");
		if (memcmp(got, row.sha256, sizeof got) != 0) return fail("its SHA-256 is not the one recorded");
		at_ += row.stored;
		member_++;
		in_member_ = false;
	}
	void fail(const char *why)
	{
		ok_ = false;
		fault_ = count_ > 1 ? "member " + std::to_string(member_ + 1) + " of " + std::to_string(count_) + ": " + why : why;
	}
	const unsigned char *blob_;
	const payload_member *rows_;
	u64 count_, member_ = 0, at_ = 0, member_out_ = 0;
	bool in_member_ = false;
	const bool zstd_;
	std::unique_ptr<ZstdFrameStream> frame_;  // zstd_: the frame being read
	z_stream zs_;
	sha256_ctx hash_, member_hash_;
	std::unique_ptr<unsigned char[]> out_;
	size_t pos_ = 0, len_ = 0;
	u64 total_ = 0;
	bool ok_ = false, done_ = false;
	std::string fault_;
};

// One entry of the archive as --list shows it.
struct Entry {
	char kind = 'f';  // 'f' file, 'l' symbolic link, 'h' hard link
	unsigned mode = 0;
	u64 size = 0;
	std::string name, target;
};

// The inflated archive as the format library reads it.
class InflaterSource : public lodefmt::Source {
public:
	explicit InflaterSource(Inflater &in) : in_(in) {}
	int read(char *buf, int n) override { return (int)in_.take(buf, (size_t)n); }

private:
	Inflater &in_;
};

// Reads the archive entry by entry and judges it as lode -pm, which the
// installer's own run of lode -iqm must agree with, judges it: the header of
// the variant with modes, each head read by the format library, every name
// checked as lode checks it (lodefmt::path_fault, and no path through a
// symbolic link an earlier entry makes), every field scanned by the
// format's rules. So the check refuses exactly what lode refuses.
class ArchiveWalk {
public:
	explicit ArchiveWalk(Inflater &in) : in_(in), src_(in) {}
	// Each entry to show; null when the archive is whole, else the first
	// fault (valid while the walk lives), with the entry's name in where().
	template <class F>
	const char *run(u64 *entries, F &&show);
	const std::string &where() const { return where_; }

private:
	const char *header(bool restart);
	const char *entry(Entry &e);
	const char *link(Entry &e, uLong *adler);
	const char *refused(const char *what, const std::string &name);
	const char *cut() { return in_.fault() ? in_.fault() : "cut short in an entry"; }

	Inflater &in_;
	InflaterSource src_;
	lodefmt::Head head_;
	LinkSet links_;  // the symbolic links the entries so far make
	std::string where_, why_;
};

template <class F>
const char *ArchiveWalk::run(u64 *entries, F &&show)
{
	using namespace lodefmt;
	if (const char *f = header(false)) return f;
	for (;;) {
		switch (read_head(src_, &head_)) {
		case HeadRead::kInputEnd: return in_.fault();  // an end at an entry boundary
		case HeadRead::kShortLength:
		case HeadRead::kShortPath:
		case HeadRead::kShortKind: return cut();
		case HeadRead::kHead: break;
		}
		switch (head_.lead.what) {
		case Lead::kEnd: return nullptr;
		case Lead::kRestart:
			if (const char *f = header(true)) return f;
			continue;
		case Lead::kError: return "the writer of the archive failed";
		case Lead::kTooLong: return "bad length";
		case Lead::kEntry: break;
		}
		Entry e;
		if (const char *f = entry(e)) return f;
		++*entries;
		show(e);
	}
}

// The first header, or the one after a restart marker: null, or the fault.
const char *ArchiveWalk::header(bool restart)
{
	using lodefmt::HeaderRead;
	char head[lodefmt::kMagicWidth + 1];
	HeaderRead h = lodefmt::read_header(src_, true, head);
	if (h == HeaderRead::kOk) return nullptr;
	if (restart) return h == HeaderRead::kShort ? "cut short in a header" : "a restart with another header";
	if (h == HeaderRead::kShort) return in_.fault() ? in_.fault() : "the archive is empty";
	// lode -m refuses the header of the variant without modes.
	return h == HeaderRead::kOtherVariant ? "its header is that of an archive without modes" : "not a lode archive";
}

// The fault "WHAT REASON" when name (the entry's path or its hard-link
// target) is one lode refuses, else null.
const char *ArchiveWalk::refused(const char *what, const std::string &name)
{
	const char *why = lodefmt::path_fault(name.data(), (int)name.size());
	if (!why && links_.passesThrough(name.data(), name.size())) why = "passes through a symbolic link";
	if (!why) return nullptr;
	why_ = std::string(what) + " " + why;
	return why_.c_str();
}

// The rest of an entry whose head was read: null, or the fault.
const char *ArchiveWalk::entry(Entry &e)
{
	using namespace lodefmt;
	e.name.assign(head_.path, (size_t)head_.lead.value);
	where_ = e.name;
	if (const char *f = refused("path", e.name)) return f;
	uLong adler = kChecksumStart;
	const KindField &k = head_.kind;
	if (k.kind != Kind::kFile) {
		if (const char *f = link(e, &adler)) return f;
	} else {
		if (!k.size_ok) return "bad size";
		e.size = k.size;
		if (!in_.get(nullptr, k.size, &adler)) return cut();
	}
	uint32_t sum;
	if (!read_sum(src_, &sum)) return cut();
	if (sum != adler) return "checksum mismatch";
	unsigned mode;  // every entry of the variant with modes has the field
	if (!read_mode(src_, &mode)) return cut();
	e.mode = e.kind == 'l' ? 0777 : mode;
	// A path through a link, or through another name of a link, is refused
	// from here on, as lode -p refuses it.
	if (e.kind == 'l' || (e.kind == 'h' && links_.contains(e.target.data(), e.target.size())))
		links_.insert(e.name.data(), e.name.size());
	return nullptr;
}

// A link entry's target, carried into adler: null, or the fault.
const char *ArchiveWalk::link(Entry &e, uLong *adler)
{
	using lodefmt::Kind;
	const lodefmt::KindField &k = head_.kind;
	e.kind = k.kind == Kind::kSymlink ? 'l' : 'h';
	int t = k.target_length;
	if (t < 1 || t > lodefmt::kMaxTarget) return "bad link length";
	e.target.resize((size_t)t);
	if (!in_.get(e.target.data(), (size_t)t, adler)) return cut();
	e.size = e.kind == 'l' ? (u64)t : 0;
	if (e.kind == 'h') return refused("hard-link target", e.target);
	// A NUL cannot be carried into a link.
	if (memchr(e.target.data(), 0, e.target.size())) return "symbolic-link target holds a NUL byte";
	return nullptr;
}

void hex(const unsigned char *d, size_t n, char *out)
{
	for (size_t i = 0; i < n; i++) snprintf(out + 2 * i, 3, "%02x", d[i]);
}

std::string padded(const char *field, size_t n) { return std::string(field, strnlen(field, n)); }

// The first fault of a walk: the inflate's, or the archive's own at an entry.
std::string archive_fault(const Inflater &in, const char *fault, const std::string &where)
{
	if (in.fault()) return std::string("the archive does not unpack (") + in.fault() + ")";
	return std::string("the archive is not whole") + (where.empty() ? "" : " at " + where) + ": " + fault;
}

// Set while inspect_image runs: no report, only the status.
bool quiet = false;

int damaged(const std::string &what)
{
	if (quiet) return 1;
	fprintf(stderr, "The installer is damaged: %s.\nPlease get a new copy of the installer.\n", what.c_str());
	return 1;
}

// After the archive's last byte was inflated: whether the stored archive is
// the one the record describes. Null, or the fault.
const char *archive_fault_at_end(Inflater &in, const payload_image &img)
{
	size_t rest;
	while (in.next(&rest)) {
	}  // bytes after the end marker must inflate too
	if (in.fault()) return in.fault();
	if (!in.digest_is(img.record->archive_sha256)) return "its SHA-256 is not the one recorded";
	if (in.total() != img.record->archive_size) return "it is not the size recorded";
	return nullptr;
}

// The archive's members against the member table, before any is inflated:
// each has the SHA-256 recorded for it (the image's check has made sure
// that their stored sizes make up the stored archive). Empty, or the fault.
// The image's pages leave our memory again after each piece of kPiece
// bytes (a zstd frame is up to 4 MiB).
std::string member_fault(const payload_image &img)
{
	const u64 count = img.record->archive_members;
	u64 at = 0;
	for (u64 i = 0; i < count; i++) {
		const payload_member &row = img.table[i];
		sha256_ctx c;
		sha256_init(&c);
		for (u64 done = 0; done < row.stored;) {
			const size_t n = (size_t)std::min<u64>(kPiece, row.stored - done);
			sha256_update(&c, img.archive + at + done, n);
			drop_pages(img.archive, (size_t)(at + done), (size_t)(at + done + n));
			done += n;
		}
		unsigned char got[32];
		sha256_final(&c, got);
		if (memcmp(got, row.sha256, sizeof got) != 0)
			return "member " + std::to_string(i + 1) + " of " + std::to_string(count) + ": its SHA-256 is not the one recorded";
		at += row.stored;
	}
	return "";
}

// The archive inflated member by member against the table.
struct ArchiveInflater : Inflater {
	explicit ArchiveInflater(const payload_image &img)
		: Inflater(img.archive, img.archive_stored, img.table, img.record->archive_members, img.codec)
	{
	}
};

// Walks the whole archive, each entry to show, once every member was found
// to be the one recorded. 0, or the report of the first fault and 1.
template <class F>
int walk_whole(const payload_image &img, u64 *entries, u64 *bytes, F &&show)
{
	std::string members = member_fault(img);
	if (!members.empty()) return damaged("the archive does not unpack (" + members + ")");
	ArchiveInflater in(img);
	ArchiveWalk walk(in);
	const char *fault = walk.run(entries, show);
	if (fault) return damaged(archive_fault(in, fault, walk.where()));
	if ((fault = archive_fault_at_end(in, img))) return damaged(std::string("the archive does not unpack (") + fault + ")");
	if (*entries != img.record->entries) return damaged("the archive is not the one its record describes");
	*bytes = in.total();
	return 0;
}

int list(const payload_image &img)
{
	u64 entries = 0, bytes = 0;
	return walk_whole(img, &entries, &bytes, [](const Entry &e) {
		static const char *const kinds[] = {"file", "symlink", "hardlink"};
		const char *kind = kinds[e.kind == 'f' ? 0 : e.kind == 'l' ? 1 : 2];
		// Names escaped as the installation record escapes them: a blank
		// or a line end in a name cannot break a line or its fields.
		std::string line;
		append_field_escaped(&line, e.name);
		if (e.kind != 'f') {
			line += e.kind == 'l' ? " -> " : " => ";
			append_field_escaped(&line, e.target);
		}
		printf("%-8s %04o %10llu  %s\n", kind, e.mode, (unsigned long long)e.size, line.c_str());
	});
}

int info(const payload_image &img)
{
	const struct payload_manifest *m = img.record;
	char tool[65], archive[65];
	hex(m->tool_sha256, 32, tool);
	hex(m->archive_sha256, 32, archive);
	printf("Product:          %s\n"
	       "Version:          %s\n"
	       "Entries:          %llu, in %llu directories\n"
	       "Compressed size:  %llu bytes (archive tool %u, archive %u)\n"
	       "Installed size:   %llu bytes (%llu in 4 KiB blocks)\n"
	       "Archive SHA-256:  %s\n"
	       "Tool SHA-256:     %s\n"
	       "Codec:            %s\n",
	       padded(m->product, sizeof m->product).c_str(), padded(m->version, sizeof m->version).c_str(),
	       (unsigned long long)m->entries, (unsigned long long)m->directories,
	       (unsigned long long)img.tool_stored + img.archive_stored, img.tool_stored, img.archive_stored,
	       (unsigned long long)m->file_bytes, (unsigned long long)m->block_bytes, archive, tool,
	       payload_codec_name(img.codec));
	// An unsigned installer that nobody asked to check says nothing of it.
	const TrustVerdict &v = own_trust();
	if (!v.line.empty()) printf("Signature:        %s\n", v.line.c_str());
	return 0;
}

// The tool member inflated whole, as one gzip member of the size and the
// SHA-256 that the record gives, into fd when it is not -1. Empty, or the
// fault.
std::string inflate_tool(const payload_image &img, int fd)
{
	const payload_member row = [&] {
		payload_member r;
		r.stored = img.tool_stored;
		r.size = img.record->tool_size;
		memcpy(r.sha256, img.record->tool_sha256, sizeof r.sha256);
		return r;
	}();
	Inflater in(img.tool, img.tool_stored, &row, 1, img.codec);
	size_t n;
	while (const unsigned char *p = in.next(&n)) {
		if (fd >= 0 && write_all(fd, p, n) != 0) return strerror(errno);
	}
	return in.fault() ? in.fault() : "";
}

int check(const payload_image &img)
{
	std::string tool = inflate_tool(img, -1);
	if (!tool.empty()) return damaged("the archive tool does not unpack (" + tool + ")");
	u64 entries = 0, bytes = 0;
	if (int st = walk_whole(img, &entries, &bytes, [](const Entry &) {})) return st;
	// The code was checked with the record, before any option ran; where
	// its file could not be read, a line has said so then.
	printf("The installer is whole: %llu entries, %llu bytes checked (its code, the archive tool and the archive).\n",
	       (unsigned long long)entries, (unsigned long long)(img.code_bytes + bytes + img.record->tool_size));
	const TrustVerdict &v = own_trust();
	if (v.checked) printf("Its signature is good: %s.\n", v.line.c_str());
	return 0;
}

// What --extract checks, and the archive inflated as it feeds it to lode,
// here into nothing: the tool whole, every member the one recorded, the
// archive inflating member by member to its recorded sizes.
int extract_checks(const payload_image &img)
{
	std::string tool = inflate_tool(img, -1);
	if (!tool.empty()) return damaged("the archive tool does not unpack (" + tool + ")");
	std::string members = member_fault(img);
	if (!members.empty()) return damaged("the archive does not unpack (" + members + ")");
	ArchiveInflater in(img);
	const char *fault = archive_fault_at_end(in, img);
	if (fault) return damaged(std::string("the archive does not unpack (") + fault + ")");
	return 0;
}

// The times the product tree had when the installer was made, given to
// the tree extracted beneath at (dir, for messages).
int keep_times(int at, const char *dir)
{
	std::string table;
	if (!payload_times(&table)) return damaged("its times table is not the one recorded");
	qn::Fd top(openat(at, "quillon", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
	times_applied counts;
	if (!top || apply_times_table(top.get(), table, &counts) != 0) {
		fprintf(stderr, "Cannot extract into %s: cannot set the time of quillon%s%s: %s.\n", dir,
		        counts.failed.empty() ? "" : "/", counts.failed.c_str(), strerror(errno));
		return 1;
	}
	return 0;
}

// What --extract made, for the clean-up after a failure or an interrupt:
// DIR's descriptor and its "quillon" (always ours: made exclusively), and,
// when DIR was made too, its parent's descriptor and its name there. Plain
// fields only, so that the signal handler may read them; global because
// that handler, the interrupt guard's clean-up, takes no argument.
struct Made {
	int parent = -1, dir = -1;
	char last[NAME_MAX + 1] = "";
	bool made_dir = false;
	volatile sig_atomic_t armed = 0;  // 1: both to remove; 2: DIR only
} made;

// Removes what --extract made, descriptor-relative: DIR/quillon, and DIR
// when it was ours. Async-signal-safe. 0, or -1 with errno (made stays
// armed then, so that what is left can be named).
int remove_made()
{
	if (!made.armed) return 0;
	if (made.armed == 1) {
		if (remove_tree_at(made.dir, "quillon") != 0) return -1;
		made.armed = 2;  // only DIR is left
	}
	if (made.made_dir && unlinkat(made.parent, made.last, AT_REMOVEDIR) != 0 && errno != ENOENT) return -1;
	made.armed = 0;
	return 0;
}

void remove_made_on_signal() { (void)remove_made(); }

// After a failure: what it made goes, or the line says what is left.
int fail_extract(const char *dir, int status)
{
	if (remove_made() == 0) return status;
	if (made.armed == 1) {
		fprintf(stderr, "%s: %s/quillon is left, partly extracted (%s); remove it.\n", program, dir, strerror(errno));
	} else {
		fprintf(stderr, "%s: %s is left, empty (%s).\n", program, dir, strerror(errno));
	}
	return status;
}

// The directory that --extract writes into (walk.cpp): walked from "/" or
// the working directory without following a link that could lead
// elsewhere, every directory on the way and DIR itself out of other users'
// reach; a symbolic link on the way is followed only when it is ours or
// root's. DIR's last component is made (0755) when it is missing.
// Refusals come back as the text after "Cannot extract into DIR: ".
std::string open_target(const char *path, walked_dir *t)
{
	walk_options opt;
	opt.follow_own_links = true;
	opt.make_last = true;
	opt.last_flags = O_RDONLY;
	walk_fault f = walk_checked(path, opt, t);
	switch (f.what) {
	case walk_fault::none: return "";
	case walk_fault::failed: return strerror(f.err);
	case walk_fault::others:
		return t->shown + " " + f.why +
		       ",\nso another user could lead the tree elsewhere. Choose a directory that only you and root can change";
	case walk_fault::foreign_link: return t->shown + " is a symbolic link of another user's";
	}
	return strerror(EINVAL);
}

// DIR opened (open_target), and DIR/quillon made in it and armed for
// removal, with the interrupts held so that none comes between making
// what is ours and arming it (one that comes meanwhile is handled once
// they are let in again). The refusal, as it follows "Cannot extract into
// DIR: ", or "".
std::string make_target(const char *dir, walked_dir *target)
{
	qn::HeldInterrupts hold;
	std::string refused = open_target(dir, target);
	if (!refused.empty()) return refused;
	// lode never writes over what is there, and would stop at the first
	// name it finds taken: an earlier tree is named at once instead.
	// quillon is made here, exclusively, so that what is removed after a
	// failure is only what we made.
	if (mkdirat(target->dir.get(), "quillon", 0755) != 0) {
		int err = errno;
		if (target->made) unlinkat(target->parent.get(), target->last.c_str(), AT_REMOVEDIR);
		return err == EEXIST ? "it holds a quillon already; remove it or choose another directory" : strerror(err);
	}
	made.parent = target->parent.get();
	made.dir = target->dir.get();
	made.made_dir = target->made;
	snprintf(made.last, sizeof made.last, "%s", target->last.c_str());
	made.armed = 1;
	return "";
}

// The archive inflated onto lode's input as lode runs; sent says whether
// all of it went (a lode that stops early shows as EPIPE, not SIGPIPE).
// Our copy of lode's end is closed first, so that a lode that stopped
// reading cannot leave the writes waiting.
struct Feed {
	Feed(const payload_image &img, int pipe[2]) : in(img), from_us(pipe[0]), to_lode(pipe[1]) {}
	ArchiveInflater in;
	qn::Fd from_us, to_lode;
	bool sent = true;
};

void feed_lode(void *arg)
{
	Feed &f = *static_cast<Feed *>(arg);
	f.from_us.reset();
	signal(SIGPIPE, SIG_IGN);
	size_t n;
	while (const unsigned char *piece = f.in.next(&n)) {
		if (write_all(f.to_lode.get(), piece, n) != 0) {
			f.sent = false;
			break;
		}
	}
	f.to_lode.reset();
}

// The tree extracted into dir by the carried lode, run from memory with the
// archive on a pipe as it is inflated. Nothing is made before the tool and
// the members are known to be the ones recorded; after that, a failure or
// an interrupt removes what was made (DIR/quillon, and DIR when it was
// made), or says what is left.
int extract(const payload_image &img, const char *dir)
{
	qn::Fd tool(memfd_create("lode", MFD_CLOEXEC));
	if (!tool) {
		fprintf(stderr, "Cannot extract into %s: no memory file for the archive tool: %s.\n", dir, strerror(errno));
		return 1;
	}
	std::string tool_fault = inflate_tool(img, tool.get());
	if (!tool_fault.empty()) return damaged("the archive tool does not unpack (" + tool_fault + ")");
	// lode is fed only an archive whose every member is the one recorded.
	std::string members = member_fault(img);
	if (!members.empty()) return damaged("the archive does not unpack (" + members + ")");

	// SIGINT, SIGTERM or SIGHUP from here on removes what was made; while
	// lode runs, it goes on to lode first, which removes the entry it is
	// making, and we end with 128 + n once it has ended. The signals wait
	// while DIR is made and armed, and while lode is made and registered.
	interrupt_guard(remove_made_on_signal);
	walked_dir target;
	std::string refused = make_target(dir, &target);
	if (!refused.empty()) {
		fprintf(stderr, "Cannot extract into %s: %s.\n", dir, refused.c_str());
		return 1;
	}
	int pfd[2];
	if (pipe2(pfd, O_CLOEXEC) != 0) {
		fprintf(stderr, "Cannot extract into %s: %s.\n", dir, strerror(errno));
		return fail_extract(dir, 1);
	}
	Feed feed(img, pfd);
	char *av[] = {const_cast<char *>("lode"), const_cast<char *>("-iqm"), nullptr};
	run_options opt;
	opt.exe = tool.get();
	opt.dir = target.dir.get();
	opt.in = feed.from_us.get();
	opt.feed = feed_lode;
	opt.feed_arg = &feed;
	int st = run_command(av, opt);
	int run_errno = errno;
	if (interrupt_caught()) interrupt_exit();
	if (st == -1) {
		fprintf(stderr, "Cannot extract into %s: %s.\n", dir, strerror(run_errno));
		return fail_extract(dir, 1);
	}
	const char *fault = feed.sent ? archive_fault_at_end(feed.in, img) : feed.in.fault();
	if (fault) return fail_extract(dir, damaged(std::string("the archive does not unpack (") + fault + ")"));
	if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
		fprintf(stderr, "Cannot extract into %s: lode ended with status %d.\n", dir,
		        WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st));
		return fail_extract(dir, 1);
	}
	if (int rc = keep_times(target.dir.get(), dir)) return fail_extract(dir, rc);
	made.armed = 0;
	return 0;
}

// "Installer of PRODUCT VERSION": the product is named even where its
// version report (what qn version printed) leaves it out.
std::string version_line(const payload_image &img)
{
	const std::string product = padded(img.record->product, sizeof img.record->product);
	const std::string version = padded(img.record->version, sizeof img.record->version);
	if (version.compare(0, product.size() + 1, product + " ") == 0) return "Installer of " + version;
	return "Installer of " + product + " " + version;
}

// The one check of the installer's own image, with the line that says
// when its code could not be read.
const payload_image *judged_own_image(std::string *damage)
{
	bool unread = false;
	const payload_image *img = own_image(damage, &unread);
	if (unread) fputs(kInstallerCodeUnread, stderr);
	return img;
}

// The admin's trusted keys against the installer's signature, as the
// install judges them: the bad lines named, and 1 after the refusal when
// no trusted key vouches for it, else 0.
int untrusted()
{
	const TrustVerdict &v = own_trust();
	for (const std::string &note : v.notes) fprintf(stderr, "%s: %s\n", program, note.c_str());
	if (!v.refused) return 0;
	fprintf(stderr, "%s: %s\n", program, v.line.c_str());
	return 1;
}

}  // namespace

int inspect_image(const payload_image &view, const char *option)
{
	payload_image img = view;
	quiet = true;
	std::string damage = payload_fault(&img);
	int st;
	if (!damage.empty()) {
		st = damaged(damage);
	} else if (!strcmp(option, "--list")) {
		st = list(img);
	} else if (!strcmp(option, "--info")) {
		st = info(img);
	} else if (!strcmp(option, "--check")) {
		st = check(img);
	} else if (!strcmp(option, "--extract")) {
		st = extract_checks(img);
	} else {
		st = printf("%s\n", version_line(img).c_str()) < 0;
	}
	quiet = false;
	return st;
}

long long check_archive(const unsigned char *blob, u32 size, std::string *fault)
{
	Inflater in(blob, size);
	u64 entries = 0;
	ArchiveWalk walk(in);
	const char *f = walk.run(&entries, [](const Entry &) {});
	size_t n;
	while (!f && in.next(&n)) {
	}  // bytes after the end marker must inflate too
	if (f || in.fault()) {
		*fault = archive_fault(in, f ? f : in.fault(), walk.where());
		return -1;
	}
	return (long long)entries;
}

int inspect_main(int ac, char **av)
{
	const char *opt = av[1];
	if (!strcmp(opt, "--help")) {
		fputs(installer_help_text(av[0]).c_str(), stdout);
		return 0;
	}
	if (!strcmp(opt, "--extract")) {
		if (ac != 3 || !*av[2]) {
			fprintf(stderr, "%s: --extract takes one directory\n", av[0]);
			return 2;
		}
		std::string damage;
		const payload_image *img = judged_own_image(&damage);
		if (!img) return damaged(damage);
		program = av[0];
		if (untrusted()) return 1;
		return extract(*img, av[2]);
	}
	if (ac != 2) {
		fprintf(stderr, "%s: %s takes no argument\n", av[0], opt);
		return 2;
	}
	// Every option but --help judges the one check of the whole image first,
	// and then the signature as the install does.
	std::string damage;
	const payload_image *img = judged_own_image(&damage);
	if (!img) return damaged(damage);
	program = av[0];
	if (untrusted()) return 1;
	if (!strcmp(opt, "--list")) return list(*img);
	if (!strcmp(opt, "--info")) return info(*img);
	if (!strcmp(opt, "--check")) return check(*img);
	printf("%s\n", version_line(*img).c_str());
	return 0;
}

bool is_inspect_option(const char *arg)
{
	static const char *const opts[] = {"--list", "--info", "--check", "--extract", "--version", "--help"};
	for (const char *o : opts) {
		if (!strcmp(arg, o)) return true;
	}
	return false;
}
