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
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <memory>
#include <string>

#include "internal.h"
#include "payload.h"

namespace {

constexpr size_t kPiece = 128 * 1024;  // inflated bytes at a time

// Inflates a payload member (one or more gzip members one after another)
// straight from the image, a piece at a time; the image's pages leave our
// memory again once inflated, so memory stays flat whatever the size.
class Inflater {
public:
	Inflater(const unsigned char *blob, u32 size) : blob_(blob), out_(new unsigned char[kPiece])
	{
		memset(&zs_, 0, sizeof zs_);
		zs_.next_in = const_cast<unsigned char *>(blob);
		zs_.avail_in = size;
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

	// Exactly n bytes into buf (null: skipped), false at the end or on a
	// fault; adler, when given, is carried over them.
	bool get(void *buf, size_t n, uLong *adler = nullptr)
	{
		unsigned char *to = (unsigned char *)buf;
		while (n > 0) {
			if (pos_ == len_ && !fill()) return false;
			size_t k = len_ - pos_ < n ? len_ - pos_ : n;
			if (adler) *adler = adler32(*adler, out_.get() + pos_, (uInt)k);
			if (to) {
				memcpy(to, out_.get() + pos_, k);
				to += k;
			}
			pos_ += k;
			n -= k;
		}
		return true;
	}

	// True when no byte is left.
	bool at_end() { return pos_ == len_ && !fill(); }

	const char *fault() const { return fault_; }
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
		while (ok_ && !done_) {
			zs_.next_out = out_.get();
			zs_.avail_out = kPiece;
			const unsigned char *from = zs_.next_in;
			int rc = inflate(&zs_, Z_NO_FLUSH);
			sha256_update(&hash_, from, (size_t)(zs_.next_in - from));  // the same pass hashes what it read
			drop_pages(blob_, (size_t)(from - blob_), (size_t)(zs_.next_in - blob_));
			len_ = kPiece - zs_.avail_out;
			total_ += len_;
			if (rc == Z_STREAM_END) {
				// Another member may follow this one.
				if (zs_.avail_in == 0) done_ = true;
				else if (inflateReset(&zs_) != Z_OK) fail("bad data");
			} else if (rc == Z_BUF_ERROR) {
				fail("unexpected end of data");
			} else if (rc != Z_OK) {
				fail(zs_.msg ? zs_.msg : "bad data");
			}
			if (!ok_) len_ = 0;
			if (len_ > 0) return true;
		}
		return false;
	}
	void fail(const char *why)
	{
		ok_ = false;
		fault_ = why;
	}
	const unsigned char *blob_;
	z_stream zs_;
	sha256_ctx hash_;
	std::unique_ptr<unsigned char[]> out_;
	size_t pos_ = 0, len_ = 0;
	u64 total_ = 0;
	bool ok_ = false, done_ = false;
	const char *fault_ = nullptr;
};

// One entry of the archive as --list shows it.
struct Entry {
	char kind = 'f';  // 'f' file, 'l' symbolic link, 'h' hard link
	unsigned mode = 0;
	u64 size = 0;
	std::string name, target;
};

// A number field: blanks, then digits in base (8 or 10), nothing else.
bool number(const char *field, size_t n, int base, u64 *v)
{
	size_t i = 0;
	while (i < n && field[i] == ' ') i++;
	if (i == n) return false;
	*v = 0;
	for (; i < n; i++) {
		int d = field[i] - '0';
		if (d < 0 || d >= base) return false;
		*v = *v * (u64)base + (u64)d;
	}
	return true;
}

// Reads the archive entry by entry, checking each as lode would. Each entry
// goes to show (when given); returns null when the archive is whole, else
// the first fault, with the entry's name in *where.
template <class F>
const char *walk_archive(Inflater &in, u64 *entries, std::string *where, F &&show)
{
	char head[11] = {0};
	if (!in.get(head, 10)) return in.fault() ? in.fault() : "the archive is empty";
	if (strcmp(head, "LODE vm1.4") != 0 && strcmp(head, "LODE v 1.4") != 0) return "not a lode archive";
	bool modes = head[6] == 'm';
	for (;;) {
		char len[5] = {0};
		if (in.at_end()) return in.fault();  // an end at an entry boundary
		if (!in.get(len, 4)) return in.fault() ? in.fault() : "cut short in an entry";
		int l = 0;
		if (sscanf(len, "%d", &l) != 1 || l == 0) return nullptr;  // the end marker
		if (l == -7) {
			if (!in.get(head, 10)) return "cut short in a header";
			if (strcmp(head, modes ? "LODE vm1.4" : "LODE v 1.4") != 0) return "a restart with another header";
			continue;
		}
		if (l < 0) return "the writer of the archive failed";
		if (l > 1023) return "bad length";
		Entry e;
		e.name.resize((size_t)l);
		char kind[10], sum[10], mode[3];
		if (!in.get(e.name.data(), (size_t)l) || !in.get(kind, 10)) return in.fault() ? in.fault() : "cut short in an entry";
		*where = e.name;
		uLong adler = 0;  // the format starts Adler-32 from 0, not 1
		u64 v;
		bool link = !memcmp(kind, "SLNK00", 6) || !memcmp(kind, "HLNK00", 6);
		if (link) {
			e.kind = kind[0] == 'S' ? 'l' : 'h';
			if (!number(kind + 6, 4, 10, &v) || v < 1 || v > 1023) return "bad link length";
			e.target.resize((size_t)v);
			if (!in.get(e.target.data(), (size_t)v, &adler)) return in.fault() ? in.fault() : "cut short in an entry";
			e.size = e.kind == 'l' ? v : 0;
		} else {
			if (!number(kind, 10, 10, &v) || v > 0xffffffffULL) return "bad size";
			e.size = v;
			if (!in.get(nullptr, (size_t)v, &adler)) return in.fault() ? in.fault() : "cut short in an entry";
		}
		if (!in.get(sum, 10)) return in.fault() ? in.fault() : "cut short in an entry";
		if (!number(sum, 10, 10, &v) || v != adler) return "checksum mismatch";
		e.mode = e.kind == 'l' ? 0777 : 0444;
		if (modes || e.kind == 'l') {
			if (!in.get(mode, 3)) return in.fault() ? in.fault() : "cut short in an entry";
			if (!number(mode, 3, 8, &v)) return "bad mode";
			if (e.kind != 'l') e.mode = (unsigned)v & 0777;
		}
		++*entries;
		show(e);
	}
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

int damaged(const std::string &what)
{
	fprintf(stderr, "The installer is damaged: %s.\nPlease get a new copy of the installer.\n", what.c_str());
	return 1;
}

// The payload record, null when it is missing or does not describe the
// payload (record_damage says which).
const struct payload_manifest *record()
{
	const struct payload_manifest &m = payload_manifest;
	if (memcmp(m.magic, "QNPAYLD1", 8) != 0 || m.layout != 1 || payload_record_fault(m)) return nullptr;
	return &m;
}

std::string record_damage()
{
	const struct payload_manifest &m = payload_manifest;
	if (memcmp(m.magic, "QNPAYLD1", 8) != 0 || m.layout != 1) return "its payload record is missing";
	return std::string("its payload record does not describe its payload (") + payload_record_fault(m) + ")";
}

// After the archive's last byte was inflated: whether the stored archive is
// the one the record describes. Null, or the fault.
const char *archive_fault_at_end(Inflater &in)
{
	size_t rest;
	while (in.next(&rest)) {
	}  // bytes after the end marker must inflate too
	if (in.fault()) return in.fault();
	const struct payload_manifest *m = record();
	if (m && !in.digest_is(m->archive_sha256)) return "its SHA-256 is not the one recorded";
	return nullptr;
}

// The archive's members against the member table, before any is inflated:
// their stored sizes make up the stored archive, and each has the SHA-256
// recorded for it. Empty, or the fault. The image's pages leave our memory
// again after each member.
std::string member_fault()
{
	if (!record()) return "";  // no table to go by; the digest at the end still tells
	const struct payload_member *rows = archive_member_table();
	const u64 count = payload_manifest.archive_members;
	u64 at = 0;
	for (u64 i = 0; i < count; i++) {
		if (rows[i].stored > archive_blob_size - at) return "its members are not the ones recorded";
		sha256_ctx c;
		sha256_init(&c);
		sha256_update(&c, archive_blob + at, rows[i].stored);
		unsigned char got[32];
		sha256_final(&c, got);
		drop_pages(archive_blob, at, at + rows[i].stored);
		if (memcmp(got, rows[i].sha256, sizeof got) != 0)
			return "member " + std::to_string(i + 1) + " of " + std::to_string(count) + ": its SHA-256 is not the one recorded";
		at += rows[i].stored;
	}
	if (at != archive_blob_size) return "its members are not the ones recorded";
	return "";
}

int list()
{
	Inflater in(archive_blob, archive_blob_size);
	u64 entries = 0;
	std::string where;
	const char *fault = walk_archive(in, &entries, &where, [](const Entry &e) {
		static const char *const kinds[] = {"file", "symlink", "hardlink"};
		const char *kind = kinds[e.kind == 'f' ? 0 : e.kind == 'l' ? 1 : 2];
		printf("%-8s %04o %10llu  %s", kind, e.mode, (unsigned long long)e.size, e.name.c_str());
		if (e.kind == 'l') printf(" -> %s", e.target.c_str());
		if (e.kind == 'h') printf(" => %s", e.target.c_str());
		putchar('\n');
	});
	if (fault) return damaged(archive_fault(in, fault, where));
	if ((fault = archive_fault_at_end(in))) return damaged(std::string("the archive does not unpack (") + fault + ")");
	return 0;
}

int info()
{
	const struct payload_manifest *m = record();
	if (!m) return damaged(record_damage());
	char tool[65], archive[65];
	hex(m->tool_sha256, 32, tool);
	hex(m->archive_sha256, 32, archive);
	printf("Product:          %s\n"
	       "Version:          %s\n"
	       "Entries:          %llu, in %llu directories\n"
	       "Compressed size:  %llu bytes (archive tool %u, archive %u)\n"
	       "Installed size:   %llu bytes (%llu in 4 KiB blocks)\n"
	       "Archive SHA-256:  %s\n"
	       "Tool SHA-256:     %s\n",
	       padded(m->product, sizeof m->product).c_str(), padded(m->version, sizeof m->version).c_str(),
	       (unsigned long long)m->entries, (unsigned long long)m->directories,
	       (unsigned long long)tool_blob_size + archive_blob_size, tool_blob_size, archive_blob_size,
	       (unsigned long long)m->file_bytes, (unsigned long long)m->block_bytes, archive, tool);
	return 0;
}

// The tool member inflated whole (its gzip check and length verified), into
// fd when it is not -1. Null, or the fault.
const char *inflate_tool(int fd)
{
	Inflater in(tool_blob, tool_blob_size);
	size_t n;
	while (const unsigned char *p = in.next(&n)) {
		if (fd >= 0 && write_all(fd, p, n) != 0) return strerror(errno);
	}
	if (in.fault()) return in.fault();
	const struct payload_manifest *m = record();
	if (m && !in.digest_is(m->tool_sha256)) return "its SHA-256 is not the one recorded";
	if (m && in.total() != m->tool_size) return "the wrong size";
	return nullptr;
}

int check()
{
	const struct payload_manifest *m = record();
	if (!m) return damaged(record_damage());
	if (const char *fault = inflate_tool(-1)) return damaged(std::string("the archive tool does not unpack (") + fault + ")");
	std::string members = member_fault();
	if (!members.empty()) return damaged("the archive does not unpack (" + members + ")");
	Inflater in(archive_blob, archive_blob_size);
	u64 entries = 0;
	std::string where;
	const char *fault = walk_archive(in, &entries, &where, [](const Entry &) {});
	if (fault) return damaged(archive_fault(in, fault, where));
	if ((fault = archive_fault_at_end(in))) return damaged(std::string("the archive does not unpack (") + fault + ")");
	if (entries != m->entries || in.total() != m->archive_size) return damaged("the archive is not the one its record describes");
	printf("The installer is whole: %llu entries, %llu bytes checked.\n", (unsigned long long)entries,
	       (unsigned long long)(in.total() + m->tool_size));
	return 0;
}

// The tree extracted into dir by the carried lode, run from memory with the
// archive on a pipe as it is inflated.
int extract(const char *dir)
{
	// A symbolic link that another user made (in /tmp, say) must not lead
	// us into a directory of his choosing, whatever fs.protected_symlinks
	// says: DIR is followed only through a link of ours or root's.
	struct stat ls;
	if (lstat(dir, &ls) == 0 && S_ISLNK(ls.st_mode) && ls.st_uid != geteuid() && ls.st_uid != 0) {
		fprintf(stderr, "Cannot extract into %s: it is a symbolic link of another user's.\n", dir);
		return 1;
	}
	if (mkdir(dir, 0755) != 0 && errno != EEXIST) {
		fprintf(stderr, "Cannot extract into %s: %s.\n", dir, strerror(errno));
		return 1;
	}
	qn::Fd at(open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
	if (!at) {
		fprintf(stderr, "Cannot extract into %s: %s.\n", dir, strerror(errno));
		return 1;
	}
	// lode never writes over what is there, and would stop at the first
	// name it finds taken: an earlier tree is named at once instead.
	struct stat sb;
	if (fstatat(at.get(), "quillon", &sb, AT_SYMLINK_NOFOLLOW) == 0) {
		fprintf(stderr, "Cannot extract into %s: it holds a quillon already; remove it or choose another directory.\n", dir);
		return 1;
	}
	qn::Fd tool(memfd_create("lode", MFD_CLOEXEC));
	if (!tool) {
		fprintf(stderr, "Cannot extract into %s: no memory file for the archive tool: %s.\n", dir, strerror(errno));
		return 1;
	}
	if (const char *fault = inflate_tool(tool.get())) return damaged(std::string("the archive tool does not unpack (") + fault + ")");
	// lode is fed only an archive whose every member is the one recorded.
	std::string members = member_fault();
	if (!members.empty()) return damaged("the archive does not unpack (" + members + ")");
	int pfd[2];
	if (pipe2(pfd, O_CLOEXEC) != 0) {
		fprintf(stderr, "Cannot extract into %s: %s.\n", dir, strerror(errno));
		return 1;
	}
	qn::Fd rd(pfd[0]), wr(pfd[1]);
	signal(SIGPIPE, SIG_IGN);  // a lode that stops early shows as EPIPE
	// SIGINT, SIGTERM or SIGHUP goes on to lode, which removes the entry it
	// is making; we end with 128 + n once it has ended. The signals wait
	// while lode is made and registered.
	interrupt_guard(nullptr);
	sigset_t hold, old;
	sigemptyset(&hold);
	for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&hold, sig);
	sigprocmask(SIG_BLOCK, &hold, &old);
	pid_t p = fork();
	if (p == 0) {
		char *av[] = {const_cast<char *>("lode"), const_cast<char *>("-iqm"), nullptr};
		for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) signal(sig, SIG_DFL);
		sigprocmask(SIG_SETMASK, &old, nullptr);
		if (fchdir(at.get()) == 0 && dup2(rd.get(), 0) == 0) fexecve(tool.get(), av, environ);
		_exit(19);
	}
	if (p > 0) interrupt_forward_to(p);
	sigprocmask(SIG_SETMASK, &old, nullptr);
	rd.reset();
	if (p < 0) {
		fprintf(stderr, "Cannot extract into %s: %s.\n", dir, strerror(errno));
		return 1;
	}
	Inflater in(archive_blob, archive_blob_size);
	size_t n;
	bool sent = true;
	while (const unsigned char *piece = in.next(&n)) {
		if (write_all(wr.get(), piece, n) != 0) {
			sent = false;
			break;
		}
	}
	wr.reset();
	// Registered until lode has ended, and no longer: waited for without
	// being reaped first, so that its pid cannot go to another process
	// while a signal may still be sent to it.
	siginfo_t info;
	while (waitid(P_PID, (id_t)p, &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {}
	interrupt_forward_to(0);
	int st;
	wait_child(p, &st);
	if (interrupt_caught()) interrupt_exit();
	const char *fault = sent ? archive_fault_at_end(in) : nullptr;
	if (fault) return damaged(std::string("the archive does not unpack (") + fault + ")");
	if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
		fprintf(stderr, "Cannot extract into %s: lode ended with status %d.\n", dir,
		        WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st));
		return 1;
	}
	return 0;
}

}  // namespace

long long check_archive(const unsigned char *blob, u32 size, std::string *fault)
{
	Inflater in(blob, size);
	u64 entries = 0;
	std::string where;
	const char *f = walk_archive(in, &entries, &where, [](const Entry &) {});
	size_t n;
	while (!f && in.next(&n)) {
	}  // bytes after the end marker must inflate too
	if (f || in.fault()) {
		*fault = archive_fault(in, f ? f : in.fault(), where);
		return -1;
	}
	return (long long)entries;
}

int inspect_main(int ac, char **av)
{
	const char *opt = av[1];
	if (!strcmp(opt, "--help")) {
		fputs(installer_help_text(), stdout);
		return 0;
	}
	if (!strcmp(opt, "--extract")) {
		if (ac != 3 || !*av[2]) {
			fprintf(stderr, "%s: --extract takes one directory\n", av[0]);
			return 2;
		}
		return extract(av[2]);
	}
	if (ac != 2) {
		fprintf(stderr, "%s: %s takes no argument\n", av[0], opt);
		return 2;
	}
	if (!strcmp(opt, "--list")) return list();
	if (!strcmp(opt, "--info")) return info();
	if (!strcmp(opt, "--check")) return check();
	const struct payload_manifest *m = record();
	if (!m) return damaged(record_damage());
	printf("Installer of %s\n", padded(m->version, sizeof m->version).c_str());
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
