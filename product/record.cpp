// The installation record: its text form, reading and writing it, and the
// scan of an installed tree that it is made from. The format is described in
// record.h.
#include "record.h"

#include "fileutils.h"
#include "internal.h"
#include "utils.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

namespace qnrec {
namespace {

constexpr const char kMagic[] = "qn-installation 1";

// A name as a field: no blank, no line end, no backslash left unescaped.
void append_escaped(std::string *out, std::string_view s)
{
	size_t plain = 0;  // the start of the run not yet appended
	for (size_t i = 0; i < s.size(); i++) {
		unsigned char c = (unsigned char)s[i];
		if (c > ' ' && c != 0x7f && c != '\\') continue;
		out->append(s.data() + plain, i - plain);
		const char oct[4] = {'\\', (char)('0' + (c >> 6)), (char)('0' + ((c >> 3) & 7)), (char)('0' + (c & 7))};
		out->append(oct, 4);
		plain = i + 1;
	}
	out->append(s.data() + plain, s.size() - plain);
}

// Four octal digits (more only for bits a record never holds).
void append_mode(std::string *out, mode_t mode)
{
	if (mode > 07777) {
		char text[16];
		snprintf(text, sizeof text, "%04o", (unsigned)mode);
		out->append(text);
		return;
	}
	const char digits[4] = {(char)('0' + ((mode >> 9) & 7)), (char)('0' + ((mode >> 6) & 7)),
	                        (char)('0' + ((mode >> 3) & 7)), (char)('0' + (mode & 7))};
	out->append(digits, 4);
}

bool is_octal(char c) { return c >= '0' && c <= '7'; }

bool unescape(std::string_view s, std::string *out)
{
	out->clear();
	for (size_t i = 0; i < s.size(); i++) {
		if (s[i] != '\\') {
			size_t run = s.find('\\', i);
			if (run == std::string_view::npos) run = s.size();
			out->append(s.data() + i, run - i);
			i = run - 1;
			continue;
		}
		if (i + 3 >= s.size()) return false;
		if (!is_octal(s[i + 1]) || !is_octal(s[i + 2]) || !is_octal(s[i + 3])) return false;
		int v = (s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0');
		if (v > 255 || v == 0) return false;
		out->push_back((char)v);
		i += 3;
	}
	return true;
}

// A path the record may name: relative, no empty, "." or ".." component.
// A record is read back from disk, where anyone who can write the
// installation can change it; a path that climbs out would let an uninstall
// remove files elsewhere.
bool is_clean_relative(std::string_view p)
{
	if (p.empty() || p[0] == '/') return false;
	size_t start = 0;
	for (;;) {
		size_t slash = p.find('/', start);
		std::string_view part = p.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
		if (part.empty() || part == "." || part == "..") return false;
		if (slash == std::string_view::npos) return true;
		start = slash + 1;
	}
}

// The fields of line between single blanks (empty ones too) into f; their
// number, or kMaxFields + 1 when there are more than any line has.
constexpr size_t kMaxFields = 5;
size_t fields_of(std::string_view line, std::string_view f[kMaxFields])
{
	size_t n = 0, start = 0;
	for (;;) {
		if (n == kMaxFields) return kMaxFields + 1;
		size_t blank = line.find(' ', start);
		f[n++] = line.substr(start, blank == std::string_view::npos ? std::string_view::npos : blank - start);
		if (blank == std::string_view::npos) return n;
		start = blank + 1;
	}
}

bool parse_mode(std::string_view s, mode_t *mode)
{
	if (s.size() != 4) return false;
	mode_t m = 0;
	for (char c : s) {
		if (!is_octal(c)) return false;
		m = m * 8 + (mode_t)(c - '0');
	}
	if (m > 0777) return false;
	*mode = m;
	return true;
}

bool parse_size(std::string_view s, off_t *size)
{
	if (s.empty() || s.size() > 18) return false;
	off_t n = 0;
	for (char c : s) {
		if (c < '0' || c > '9') return false;
		n = n * 10 + (c - '0');
	}
	*size = n;
	return true;
}

// 64 lower-case hex digits; digits and letters come in random order, so the
// test takes no branch per byte.
bool is_hex_digest(std::string_view s)
{
	static constexpr auto kHex = [] {
		std::array<unsigned char, 256> t{};
		for (int c = '0'; c <= '9'; c++) t[c] = 1;
		for (int c = 'a'; c <= 'f'; c++) t[c] = 1;
		return t;
	}();
	if (s.size() != 64) return false;
	unsigned all = 1;
	for (char c : s) all &= kHex[(unsigned char)c];
	return all != 0;
}

// One line of the record after the header into rec, or only checked when
// rec is null (e is then the scratch space); false if it is not one.
bool parse_line(std::string_view line, Record *rec, Entry *e)
{
	std::string_view f[kMaxFields];
	size_t n = fields_of(line, f);
	if (f[0] == "dir" && n == 3) {
		e->kind = Entry::kDir;
		if (!parse_mode(f[1], &e->mode) || !unescape(f[2], &e->path)) return false;
	} else if (f[0] == "file" && n == 5) {
		e->kind = Entry::kFile;
		if (!parse_mode(f[1], &e->mode) || !parse_size(f[2], &e->size) || !is_hex_digest(f[3]) ||
		    !unescape(f[4], &e->path))
			return false;
		e->sha256.assign(f[3]);
	} else if (f[0] == "link" && n == 3) {
		e->kind = Entry::kLink;
		if (!unescape(f[1], &e->path) || !unescape(f[2], &e->target) || e->target.empty()) return false;
	} else if (f[0] == "madelink" && n == 2) {
		std::string &p = e->target;
		if (!unescape(f[1], &p) || p.size() < 2 || p[0] != '/') return false;
		if (rec) rec->made_links.push_back(p);
		return true;
	} else {
		return false;
	}
	if (!is_clean_relative(e->path) || e->path == kRecordName) return false;
	if (rec) rec->entries.push_back(std::move(*e));
	return true;
}

// The whole file open as fd, whose size is about size; false with errno on
// a read error.
bool read_whole(int fd, off_t size, std::string *text)
{
	text->resize(std::max<size_t>((size_t)size + 1, 4096));
	size_t have = 0;
	for (;;) {
		if (have == text->size()) text->resize(text->size() * 2);
		ssize_t n = read(fd, text->data() + have, text->size() - have);
		if (n < 0 && errno == EINTR) continue;
		if (n < 0) return false;
		if (n == 0) break;
		have += (size_t)n;
	}
	text->resize(have);
	return true;
}

int scan_dir(int dirfd, const std::string &rel, std::vector<Entry> *entries, std::string *failed)
{
	std::vector<std::string> names;
	if (list_dir_sorted(dirfd, &names) != 0) {
		*failed = rel.empty() ? "." : rel;
		return -1;
	}
	for (const std::string &name : names) {
		if (rel.empty() && name == kRecordName) continue;
		std::string path = rel.empty() ? name : rel + "/" + name;
		struct stat sb;
		if (fstatat(dirfd, name.c_str(), &sb, AT_SYMLINK_NOFOLLOW) != 0) {
			*failed = path;
			return -1;
		}
		Entry e{};
		e.path = path;
		e.mode = sb.st_mode & 0777;
		if (S_ISDIR(sb.st_mode)) {
			e.kind = Entry::kDir;
			entries->push_back(e);
			qn::Fd sub(openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
			if (!sub || scan_dir(sub.get(), path, entries, failed) != 0) {
				if (!sub) *failed = path;
				return -1;
			}
		} else if (S_ISLNK(sb.st_mode)) {
			e.kind = Entry::kLink;
			e.mode = 0;
			std::vector<char> target((size_t)sb.st_size + 2);
			ssize_t n = readlinkat(dirfd, name.c_str(), target.data(), target.size());
			if (n < 0 || (size_t)n >= target.size()) {
				if (n >= 0) errno = EAGAIN;  // it changed while we looked
				*failed = path;
				return -1;
			}
			e.target.assign(target.data(), (size_t)n);
			entries->push_back(e);
		} else {
			e.kind = Entry::kFile;  // hashed afterwards, on several threads
			e.size = sb.st_size;    // for sharing out the work; read again then
			entries->push_back(e);
		}
	}
	return 0;
}

// The checksums of the files among entries, each file's mode and size taken
// from the descriptor it is read through. Hashing is most of the cost of a
// record (a software SHA-256 reads a few hundred MB a second), so the files
// are shared out among threads, one per core the process may use, at most
// eight. The paths are opened beneath dirfd without following links.
int hash_files(int dirfd, std::vector<Entry> *entries, std::string *failed)
{
	std::vector<Entry *> files;
	for (Entry &e : *entries)
		if (e.kind == Entry::kFile) files.push_back(&e);
	// Pieces of work: runs of files, which mostly share a directory, of at
	// most 256 KiB or 64 files each, so that a few large files do not land
	// on one thread.
	std::vector<size_t> piece_start;
	off_t bytes = 0;
	for (size_t i = 0; i < files.size(); i++) {
		if (piece_start.empty() || bytes >= (256 << 10) || i - piece_start.back() >= 64) {
			piece_start.push_back(i);
			bytes = 0;
		}
		bytes += files[i]->size;
	}
	piece_start.push_back(files.size());
	const size_t pieces = piece_start.size() - 1;
	std::atomic<size_t> next{0};
	std::atomic<bool> stop{false};
	std::mutex lock;
	int first_errno = 0;
	size_t first_failed = files.size();
	// Each thread keeps the last directory it opened for the next file in it.
	auto work = [&] {
		std::string dir_path = "\1";  // matches no path's directory
		qn::Fd dir;
		for (size_t piece; !stop && (piece = next++) < pieces;) {
			for (size_t i = piece_start[piece]; i < piece_start[piece + 1]; i++) {
				Entry &e = *files[i];
				size_t slash = e.path.rfind('/');
				std::string here = slash == std::string::npos ? "" : e.path.substr(0, slash), last;
				if (here != dir_path) {
					dir.reset(open_parent_beneath(dirfd, e.path, &last));
					dir_path = here;
				}
				last = e.path.substr(slash + 1);
				struct stat sb;
				if (dir && hash_file_at(dir.get(), last.c_str(), &sb, &e.sha256) == 0) {
					e.mode = sb.st_mode & 0777;
					e.size = sb.st_size;
					continue;
				}
				std::lock_guard<std::mutex> hold(lock);
				if (i < first_failed) {  // the first in the listing's order, whichever thread met it
					first_failed = i;
					first_errno = errno;
				}
				stop = true;
				return;
			}
		}
	};
	cpu_set_t cpus;
	size_t cores = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? (size_t)CPU_COUNT(&cpus) : 1;
	size_t helpers = std::min({cores, (size_t)8, pieces}) - (pieces > 0);
	// The helpers start with every signal blocked, so that an interrupt is
	// handled on this thread, never beside it.
	sigset_t all, before;
	sigfillset(&all);
	pthread_sigmask(SIG_BLOCK, &all, &before);
	std::vector<std::thread> threads;
	for (size_t t = 0; t < helpers; t++) {
		try {
			threads.emplace_back(work);
		} catch (const std::system_error &) {
			break;  // fewer threads; this one hashes what is left
		}
	}
	pthread_sigmask(SIG_SETMASK, &before, nullptr);
	work();
	for (std::thread &t : threads) t.join();
	if (first_failed < files.size()) {
		*failed = files[first_failed]->path;
		errno = first_errno;
		return -1;
	}
	return 0;
}

}  // namespace

int read_record(int dirfd, Record *rec, std::string *why)
{
	if (rec) *rec = Record{};
	qn::Fd fd(openat(dirfd, kRecordName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
	if (!fd) {
		if (errno == ELOOP) {
			*why = "the record is a symbolic link";
			errno = EINVAL;
		}
		return -1;
	}
	struct stat sb;
	if (fstat(fd.get(), &sb) != 0) return -1;
	if (!S_ISREG(sb.st_mode)) {
		*why = "the record is not a regular file";
		errno = EINVAL;
		return -1;
	}
	std::string text;
	if (!read_whole(fd.get(), sb.st_size, &text)) return -1;
	if (rec) rec->entries.reserve((size_t)std::count(text.begin(), text.end(), '\n'));

	const std::string_view all(text);
	size_t pos = 0;
	int lineno = 0;
	bool ended = false;
	Entry scratch{};
	while (pos < all.size()) {
		size_t nl = all.find('\n', pos);
		if (nl == std::string_view::npos || ended) break;  // a last line without its end, or after "end"
		std::string_view line = all.substr(pos, nl - pos);
		pos = nl + 1;
		lineno++;
		bool ok;
		if (lineno == 1) {
			ok = line == kMagic;
		} else if (lineno == 2) {
			ok = line.substr(0, 8) == "product " && line.size() > 8;
			if (ok && rec) rec->product = line.substr(8);
		} else if (lineno == 3) {
			ok = line.substr(0, 8) == "version " && line.size() > 8;
			if (ok && rec) rec->version = line.substr(8);
		} else if (line == "end") {
			ended = true;
			ok = true;
		} else {
			ok = parse_line(line, rec, &scratch);
		}
		if (!ok) {
			*why = lineno == 1 ? "not an installation record" : "line " + std::to_string(lineno) + " is damaged";
			errno = EINVAL;
			return -1;
		}
	}
	if (!ended || pos != all.size()) {
		*why = "the record is incomplete";
		errno = EINVAL;
		return -1;
	}
	return 0;
}

std::string format_record(const Record &rec)
{
	size_t size = 64 + rec.product.size() + rec.version.size();
	for (const Entry &e : rec.entries) size += 96 + e.path.size() + e.target.size();
	for (const std::string &l : rec.made_links) size += 16 + l.size();
	std::string out;
	out.reserve(size);
	out.append(kMagic).append("\nproduct ").append(rec.product).append("\nversion ").append(rec.version).append("\n");
	for (const Entry &e : rec.entries) {
		switch (e.kind) {
		case Entry::kDir:
			out.append("dir ");
			append_mode(&out, e.mode);
			out.push_back(' ');
			append_escaped(&out, e.path);
			break;
		case Entry::kFile: {
			out.append("file ");
			append_mode(&out, e.mode);
			char num[24];
			auto end = std::to_chars(num, num + sizeof num, (long long)e.size).ptr;
			out.append(" ").append(num, (size_t)(end - num)).append(" ").append(e.sha256).append(" ");
			append_escaped(&out, e.path);
			break;
		}
		case Entry::kLink:
			out.append("link ");
			append_escaped(&out, e.path);
			out.push_back(' ');
			append_escaped(&out, e.target);
			break;
		}
		out.push_back('\n');
	}
	for (const std::string &l : rec.made_links) {
		out.append("madelink ");
		append_escaped(&out, l);
		out.push_back('\n');
	}
	out.append("end\n");
	return out;
}

int write_record(int dirfd, const Record &rec)
{
	std::string text = format_record(rec);
	std::string tmp = std::string(kRecordName) + ".new." + std::to_string(getpid());
	unlinkat(dirfd, tmp.c_str(), 0);  // a leftover of an earlier run of this process id
	qn::Fd fd(openat(dirfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
	if (!fd) return -1;
	// Flushed to disk before the rename, so that a crash cannot leave an
	// empty record under the name a reader trusts.
	if (fchmod(fd.get(), 0644) != 0 || write_all(fd.get(), text.data(), text.size()) != 0 || fsync(fd.get()) != 0 ||
	    close(fd.release()) != 0 || renameat(dirfd, tmp.c_str(), dirfd, kRecordName) != 0) {
		qn::SaveErrno keep;
		unlinkat(dirfd, tmp.c_str(), 0);
		return -1;
	}
	return 0;
}

int scan_tree(int dirfd, std::vector<Entry> *entries, std::string *failed)
{
	entries->clear();
	if (scan_dir(dirfd, "", entries, failed) != 0) return -1;
	return hash_files(dirfd, entries, failed);
}

int hash_file_at(int dirfd, const char *name, struct stat *sb, std::string *hex)
{
	// Never blocks, should a named pipe have taken the file's place.
	qn::Fd fd(openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
	if (!fd) return -1;
	if (fstat(fd.get(), sb) != 0) return -1;
	if (!S_ISREG(sb->st_mode)) {
		errno = EINVAL;
		return -1;
	}
	sha256_ctx ctx;
	sha256_init(&ctx);
	thread_local unsigned char buf[1 << 17];  // one per hashing thread, never cleared
	for (;;) {
		ssize_t n = read(fd.get(), buf, sizeof buf);
		if (n < 0 && errno == EINTR) continue;
		if (n < 0) return -1;
		if (n == 0) break;
		sha256_update(&ctx, buf, (size_t)n);
	}
	unsigned char digest[32];
	char text[65];
	sha256_final(&ctx, digest);
	sha256_hex(digest, text);
	*hex = text;
	return 0;
}

int open_parent_beneath(int top, const std::string &rel, std::string *last)
{
	qn::Fd dir(fcntl(top, F_DUPFD_CLOEXEC, 3));
	if (!dir) return -1;
	size_t start = 0;
	for (;;) {
		size_t slash = rel.find('/', start);
		if (slash == std::string::npos) {
			*last = rel.substr(start);
			return dir.release();
		}
		std::string part = rel.substr(start, slash - start);
		qn::Fd next(openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
		if (!next) return -1;
		dir = std::move(next);
		start = slash + 1;
	}
}

}  // namespace qnrec
