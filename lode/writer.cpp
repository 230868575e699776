// lode's writer (lode -o): an archive of the names that nextfile gives,
// each entry written once, directories descended into in byte order of
// their names.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "format.h"
#include "internal.h"
#include "lode.h"
#include "lode_internal.h"

namespace {

// The archive on standard output, buffered so that the small fields of an
// entry and the data of small files go out in few writes. An entry can be
// taken back while none of it has been flushed.
class Out {
public:
	bool put(const void *p, size_t n)
	{
		while (n) {
			if (len_ == sizeof buf_ && !flush()) return false;
			size_t k = std::min(n, sizeof buf_ - len_);
			memcpy(buf_ + len_, p, k);
			len_ += k;
			p = (const char *)p + k;
			n -= k;
		}
		return true;
	}
	// Room at the end of the buffer for reading data straight into it.
	char *room(size_t *n)
	{
		if (len_ == sizeof buf_ && !flush()) return nullptr;
		*n = sizeof buf_ - len_;
		return buf_ + len_;
	}
	void commit(size_t n) { len_ += n; }
	bool flush()
	{
		if (len_ && write_all(1, buf_, len_) != 0) {
			my_perror("../lode", kSiteWriteOut, "write");
			failed_ = true;
			len_ = 0;
			return false;
		}
		mark_ = kNoMark;
		len_ = 0;
		return true;
	}
	void markEntry() { mark_ = len_; }
	void endEntry() { mark_ = kNoMark; }
	// Drops the entry begun at the last mark, if it is still all here.
	void dropEntry()
	{
		if (mark_ != kNoMark) len_ = mark_;
	}
	bool failed() const { return failed_; }

private:
	static constexpr size_t kNoMark = (size_t)-1;
	char buf_[1 << 18];
	size_t len_ = 0;
	size_t mark_ = kNoMark;
	bool failed_ = false;
};

class Writer {
public:
	int run();

private:
	int name(std::string n);
	int entry(int dirfd, const char *name, const struct stat &sb);
	int descend(int dirfd, const char *name);
	int regular(int dirfd, const char *name, const struct stat &sb);
	int symlink(int dirfd, const char *name, const struct stat &sb);
	int hardlink(const std::string &target, const struct stat &sb);
	int stop(int code);
	int cannot(const char *why);
	bool head(lodefmt::Kind kind, u32 v);
	bool tail(lodefmt::Kind kind, u32 sum, mode_t mode);
	void report(bool link);

	Out out_;
	std::string path_;  // the entry's name in the archive
	// The names of the list already written (files, links) or descended
	// (directories), by lode_key, so that a name listed twice, in two
	// spellings, or inside or around a directory listed as well, is
	// written once.
	std::set<std::string> seen_, roots_;
	std::map<std::pair<dev_t, ino_t>, std::string> links_;  // -H: first paths
	alignas(struct dirent64) char dents_[32768];  // descend: one read of names at a time
};

// Ends the archive with the marker of code and returns the run's status.
int Writer::stop(int code)
{
	out_.dropEntry();
	if (!out_.flush()) return 1;
	send_eof(code);
	return code;
}

// A name or file that the format cannot carry: never written wrongly. The
// marker without a reason text tells a reader that the archive is not whole.
int Writer::cannot(const char *why)
{
	fprintf(stderr, "lode: cannot archive %s: %s\n", path_.c_str(), why);
	return stop(1);
}

// The end of a good entry: reported unless -q, never taken back.
void Writer::report(bool link)
{
	out_.endEntry();
	if (opts->quiet) return;
	if (link)
		fprintf(stderr, "%s%s%c", opts->prefix, path_.c_str(), opts->newline);
	else if (opts->newline != '\r')
		fprintf(stderr, "%s%s\n", opts->prefix, path_.c_str());
}

// Fields 1 to 3 of an entry: its length, path and kind. entry() refused a
// path longer than the format carries.
bool Writer::head(lodefmt::Kind kind, u32 v)
{
	out_.markEntry();
	char h[lodefmt::kLengthWidth + lodefmt::kMaxPath + lodefmt::kKindWidth];
	return out_.put(h, lodefmt::put_head(h, path_.data(), path_.size(), kind, v));
}

// Fields 5 and 6 of an entry: the checksum of its body and, where the
// variant gives the kind one, its mode.
bool Writer::tail(lodefmt::Kind kind, u32 sum, mode_t mode)
{
	char f[lodefmt::kSumWidth + lodefmt::kModeWidth];
	size_t n = lodefmt::put_sum(f, sum);
	if (lodefmt::has_mode_field(kind, opts->doModes)) n += lodefmt::put_mode(f + n, mode);
	return out_.put(f, n);
}

int Writer::run()
{
	char buf[1024];
	out_.put(lodefmt::magic(opts->doModes), lodefmt::kMagicWidth);
	while (nextfile(buf)) {
		size_t n = strlen(buf);
		if (n && buf[n - 1] == '\n') {
			chomp(buf);
		} else if (!feof(stdin) || n == 1023) {
			// A line that did not fit the name buffer is never cut short.
			path_.assign(buf, n);
			path_ += "...";
			return cannot("a listed name holds at most 1022 bytes");
		}
		int r = name(buf);
		if (r) return r;
		if (out_.failed()) return 1;
	}
	if (!out_.flush()) return 1;
	if (opts->newline == '\r' && !opts->quiet) fputs("\n", stderr);
	send_eof(0);
	return 0;
}

int Writer::name(std::string n)
{
	// A directory may be named with trailing slashes.
	while (n.size() > 1 && n.back() == '/') n.pop_back();
	path_ = n;
	if (const char *why = lodefmt::path_fault(n.data(), (int)n.size())) {
		if (strcmp(why, "names no file") != 0 || n != ".") {
			std::string msg = std::string("name ") + why;
			return cannot(msg.c_str());
		}
	}
	// Already written: listed before, or inside a directory listed before
	// (the output of find names both a directory and what it holds).
	std::string key = lode_key(n.data(), (int)n.size());
	if (seen_.count(key)) return 0;
	for (size_t k = key.find('/'); k != std::string::npos; k = key.find('/', k + 1))
		if (roots_.count(key.substr(0, k))) return 0;
	struct stat sb;
	if (fstatat(AT_FDCWD, n.c_str(), &sb, AT_SYMLINK_NOFOLLOW) != 0) {
		my_perror("../lode", kSiteListedStat, n.c_str());
		return stop(2);
	}
	seen_.insert(key);
	if (S_ISDIR(sb.st_mode) && opts->recurse) roots_.insert(key);
	return entry(AT_FDCWD, n.c_str(), sb);
}

int Writer::entry(int dirfd, const char *name, const struct stat &sb)
{
	if (S_ISDIR(sb.st_mode)) return opts->recurse ? descend(dirfd, name) : 0;
	if (path_.size() > (size_t)lodefmt::kMaxPath) return cannot("name is longer than 1023 bytes");
	if (const char *why = lodefmt::path_fault(path_.data(), (int)path_.size())) {
		std::string msg = std::string("name ") + why;
		return cannot(msg.c_str());
	}
	if (S_ISLNK(sb.st_mode)) return symlink(dirfd, name, sb);
	if (!S_ISREG(sb.st_mode)) {
		fprintf(stderr, "lode: skipping %s: not a regular file, symbolic link or directory\n", path_.c_str());
		return 0;
	}
	if (opts->hardlinks && sb.st_nlink > 1) {
		auto key = std::make_pair(sb.st_dev, sb.st_ino);
		auto it = links_.find(key);
		if (it != links_.end()) return hardlink(it->second, sb);
		links_.emplace(key, path_);
	}
	return regular(dirfd, name, sb);
}

// The directory's names in byte order, so that the same tree always gives
// the same archive. The names come straight from getdents64 (a directory
// stream would cost two fcntl calls per directory), and a name that the
// directory marks as a directory is descended into without a stat of its
// own: descend opens it with O_NOFOLLOW | O_DIRECTORY, which refuses
// anything else.
int Writer::descend(int dirfd, const char *name)
{
	qn::Fd fd(openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
	if (!fd) {
		my_perror("../lode", kSiteDirOpen, path_.c_str());
		return stop(4);
	}
	std::vector<std::pair<std::string, bool>> names;  // name, is a directory
	for (;;) {
		ssize_t n = getdents64(fd.get(), dents_, sizeof dents_);
		if (n < 0) {
			my_perror("../lode", kSiteDirRead, path_.c_str());
			return stop(4);
		}
		if (n == 0) break;
		for (ssize_t off = 0; off < n;) {
			auto *e = (struct dirent64 *)(dents_ + off);
			off += e->d_reclen;
			if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) names.emplace_back(e->d_name, e->d_type == DT_DIR);
		}
	}
	std::sort(names.begin(), names.end());
	size_t keep = path_.size();
	for (auto &[n, isdir] : names) {
		path_.resize(keep);
		if (path_.back() != '/') path_ += '/';
		path_ += n;
		// A name of the list inside this directory was written already
		// (the list named it before the directory).
		if (seen_.size() > 1 && seen_.count(lode_key(path_.data(), (int)path_.size()))) continue;
		int r;
		if (isdir) {
			r = descend(fd.get(), n.c_str());
		} else {
			struct stat sb;
			if (fstatat(fd.get(), n.c_str(), &sb, AT_SYMLINK_NOFOLLOW) != 0) {
				my_perror("../lode", kSiteFoundStat, path_.c_str());
				return stop(2);
			}
			r = entry(fd.get(), n.c_str(), sb);
		}
		if (r) return r;
		if (out_.failed()) return 1;
	}
	path_.resize(keep);
	return 0;
}

int Writer::regular(int dirfd, const char *name, const struct stat &sb)
{
	if ((u64)sb.st_size > lodefmt::kMaxFileSize) return cannot("file is 4 GiB or more");
	// O_NONBLOCK: something swapped in for the file (a FIFO) must not hang us.
	qn::Fd fd(openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
	if (!fd) {
		my_perror("../lode", kSiteFileOpen, path_.c_str());
		return stop(4);
	}
	u32 size = (u32)sb.st_size;
	if (!head(lodefmt::Kind::kFile, size)) return 1;
	// Data goes straight from the file into the output buffer. Each read
	// asks for one byte more than is left, so that a file that grew is seen
	// without a separate read at its end.
	u32 left = size, sum = 0;
	for (;;) {
		size_t room;
		char *p = out_.room(&room);
		if (!p) return 1;
		size_t want = std::min<size_t>(room, (size_t)left + 1);
		ssize_t n = read_all(fd.get(), p, want);
		if (n < 0) {
			my_perror("../lode", kSiteFileRead, path_.c_str());
			return stop(4);
		}
		if ((size_t)n > left || (n == 0 && left > 0)) {
			fprintf(stderr, "lode: %s: file changed size\n", path_.c_str());
			return stop(5);
		}
		sum = lode_adler32(sum, p, (size_t)n);
		out_.commit(n);
		left -= (u32)n;
		// A read that brought less than asked met the end; one that
		// brought all it asked while the room limited it is followed by a
		// read of one byte, which must find the end.
		if (left == 0 && (size_t)n < want) break;
	}
	if (!tail(lodefmt::Kind::kFile, sum, sb.st_mode)) return 1;
	report(false);
	return 0;
}

int Writer::symlink(int dirfd, const char *name, const struct stat &sb)
{
	char target[1025];
	ssize_t n = readlinkat(dirfd, name, target, sizeof target);
	if (n < 0) {
		my_perror("../lode", kSiteLinkRead, path_.c_str());
		return stop(3);
	}
	if (n == 0) return cannot("symbolic link has an empty target");
	if (n > lodefmt::kMaxTarget) return cannot("symbolic-link target is longer than 1023 bytes");
	u32 sum = lode_adler32(0, target, (size_t)n);
	if (!head(lodefmt::Kind::kSymlink, (u32)n) || !out_.put(target, n) ||
	    !tail(lodefmt::Kind::kSymlink, sum, sb.st_mode))
		return 1;
	report(true);
	return 0;
}

int Writer::hardlink(const std::string &target, const struct stat &sb)
{
	u32 sum = lode_adler32(0, target.data(), target.size());
	if (!head(lodefmt::Kind::kHardlink, (u32)target.size()) || !out_.put(target.data(), target.size()) ||
	    !tail(lodefmt::Kind::kHardlink, sum, sb.st_mode))
		return 1;
	report(true);
	return 0;
}

}  // namespace

int lode_out(void)
{
	Writer *w = new Writer;  // its buffer is too large for the stack
	int r = w->run();
	delete w;
	return r;
}
