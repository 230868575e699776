// qn-pack: turns a product tree into a Quillon installer, in one command.
//
//   qn-pack [-t TOOL] [-c CXX] PRODUCT_DIR OUTPUT
//
// The tree is checked (what the archive can carry, a qn at its top, a
// symlinks list that stays inside it), archived with lode -oqmH from inside
// it, and its paths put under "quillon/" as the archive is read once more for
// the payload record (entries, directories, bytes on disk). The archive is
// read back with lode -pqm, the archive tool and the archive are compressed
// into gzip members, and an assembler file turns them and the payload record
// (installer/payload.h) into the payload objects, which are linked with the
// prebuilt installer objects by the C++ compiler the build used (-c or
// QN_PACK_CXX overrides it). -t embeds another archive tool than the built
// lode.
//
// The same tree gives the same bytes: the members carry no name and no time,
// the payload is assembled from relative names without debug information,
// and nothing depends on the temporary directory's name. The installer is
// linked under a temporary name next to OUTPUT and renamed at the end, so a
// failure never leaves a half-written installer.
//
// Exit status: 0 written; 1 the tree cannot be carried or a step failed;
// 2 usage; 128 + the signal's number after SIGINT, SIGTERM or SIGHUP.

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <ftw.h>
#include <limits.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "payload.h"
#include "qn-pack-config.h"
#include "utils.h"

namespace {

const char *const kBuildInputs[] = {QN_PACK_BUILD_INPUTS};
const char *const kInstalledInputs[] = {QN_PACK_INSTALLED_INPUTS};
const char *const kLinkFlags[] = {QN_PACK_LDFLAGS nullptr};

const char kUsage[] = "usage: qn-pack [-t TOOL] [-c CXX] PRODUCT_DIR OUTPUT\n";

const char kHelp[] =
	"\n"
	"Makes OUTPUT, a self-extracting installer of the product tree PRODUCT_DIR.\n"
	"The tree becomes the quillon/ directory of the installation; it must hold\n"
	"an executable qn at its top. Its version is the first line of its VERSION\n"
	"file, else the first line that its qn version prints.\n"
	"\n"
	"  -t TOOL   carry TOOL as the archive tool instead of the lode of this kit\n"
	"  -c CXX    link the installer with the C++ compiler CXX (default: the one\n"
	"            this kit was built with, or QN_PACK_CXX)\n"
	"  --help    this text\n"
	"\n"
	"Environment: QN_PACK_CXX (the compiler), TMPDIR (the work directory).\n"
	"Exit status: 0 written, 1 the tree cannot be carried or a step failed\n"
	"(nothing written), 2 usage, 128 + n after signal n.\n";

// The installer extracts the tree into TMPDIR/qnsetup<pid>/ and removes it
// again from TMPDIR by names relative to it, which must fit 1023 bytes: the
// archive's names are kept this much shorter than the archive's own limit.
constexpr size_t kRemovalPrefix = sizeof "qnsetup4194304/" - 1;  // the largest pid Linux gives
constexpr size_t kLongestName = 1023 - kRemovalPrefix;

std::string workdir;  // removed at every exit
std::string outtmp;   // the installer being linked, removed unless renamed
volatile sig_atomic_t caught;
volatile pid_t running;

// The self-updating line on a terminal: the step, how far it is (percent
// and bytes of its total) and the rate. None of it when standard error is
// not a terminal, so that scripts and logs see exactly the messages.
class Progress {
public:
	// total 0: a step whose progress cannot be followed, shown by its name.
	void start(const char *step, uint64_t total)
	{
		step_ = step;
		total_ = total;
		done_ = 0;
		clock_gettime(CLOCK_MONOTONIC, &begin_);
		last_ = begin_;
		draw();
	}

	// At most ten redraws a second, and the end of the step.
	void advance(uint64_t done)
	{
		done_ = std::min(done, total_);
		struct timespec now;
		clock_gettime(CLOCK_MONOTONIC, &now);
		if (seconds(last_, now) < 0.1 && done_ < total_) return;
		last_ = now;
		draw();
	}

	// Takes the line off the screen before any other message.
	void clear()
	{
		if (on_ && shown_) fputs("\r\033[K", stderr);
		shown_ = false;
	}

	bool on() const { return on_; }

private:
	static double seconds(const timespec &a, const timespec &b)
	{
		return (double)(b.tv_sec - a.tv_sec) + (double)(b.tv_nsec - a.tv_nsec) / 1e9;
	}

	void draw()
	{
		if (!on_) return;
		struct timespec now;
		clock_gettime(CLOCK_MONOTONIC, &now);
		double t = seconds(begin_, now), mib = 1024.0 * 1024.0;
		shown_ = true;
		if (total_ == 0) {
			fprintf(stderr, "\rqn-pack: %s\033[K", step_);
			return;
		}
		fprintf(stderr, "\rqn-pack: %s %3u%% %.1f of %.1f MiB, %.1f MiB/s\033[K", step_,
		        (unsigned)(done_ * 100 / total_), (double)done_ / mib, (double)total_ / mib,
		        t > 0 ? (double)done_ / mib / t : 0.0);
	}

	bool on_ = isatty(2) == 1, shown_ = false;
	const char *step_ = "";
	uint64_t total_ = 0, done_ = 0;
	struct timespec begin_ {}, last_ {};
};

Progress progress;
uint64_t tree_bytes;  // the regular files' sizes, summed by the tree check

void remove_tree(const std::string &top)
{
	nftw(
		top.c_str(),
		[](const char *path, const struct stat *sb, int, struct FTW *) {
			if (S_ISDIR(sb->st_mode)) chmod(path, 0700);
			remove(path);
			return 0;
		},
		16, FTW_DEPTH | FTW_PHYS);
}

void cleanup()
{
	if (!outtmp.empty()) unlink(outtmp.c_str());
	outtmp.clear();
	if (!workdir.empty()) remove_tree(workdir);
	workdir.clear();
}

// Reports a failure, removes what this run made and exits with status 1.
[[noreturn]] void die(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void die(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	progress.clear();
	fputs("qn-pack: ", stderr);
	vfprintf(stderr, fmt, ap);
	fputs("; no installer written\n", stderr);
	va_end(ap);
	cleanup();
	exit(1);
}

void exit_if_interrupted()
{
	if (!caught) return;
	progress.clear();
	cleanup();
	exit(128 + caught);
}

void on_signal(int sig)
{
	if (!caught) caught = sig;
	pid_t c = running;
	if (c > 0) kill(c, sig);
}

// Runs argv in cwd with standard input from in and standard output to out
// (either may be empty: inherited); quiet drops its standard error. Returns the wait status, -1 when it
// could not be started.
int run(const std::vector<std::string> &args, const std::string &cwd, const std::string &in,
        const std::string &out, bool quiet = false)
{
	std::vector<char *> av;
	for (auto &a : args) av.push_back(const_cast<char *>(a.c_str()));
	av.push_back(nullptr);
	pid_t p = fork();
	if (p < 0) return -1;
	if (p == 0) {
		if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
		if (!in.empty()) {
			int fd = open(in.c_str(), O_RDONLY);
			if (fd < 0 || dup2(fd, 0) < 0) _exit(126);
			close(fd);
		}
		if (!out.empty()) {
			int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
			if (fd < 0 || dup2(fd, 1) < 0) _exit(126);
			close(fd);
		}
		if (quiet) {
			int fd = open("/dev/null", O_WRONLY);
			if (fd < 0 || dup2(fd, 2) < 0) _exit(126);
			close(fd);
		}
		execvp(av[0], av.data());
		if (quiet) _exit(127);
		fprintf(stderr, "qn-pack: %s: %s\n", av[0], strerror(errno));
		_exit(127);
	}
	running = p;
	if (caught) kill(p, caught);
	int st;
	while (waitpid(p, &st, 0) < 0) {
		if (errno != EINTR) {
			st = -1;
			break;
		}
	}
	running = 0;
	exit_if_interrupted();
	return st;
}

std::string describe(int st)
{
	if (st == -1) return "could not be started";
	if (WIFEXITED(st)) return "exit status " + std::to_string(WEXITSTATUS(st));
	return "killed by signal " + std::to_string(WTERMSIG(st));
}

const char *kind(mode_t m)
{
	if (S_ISFIFO(m)) return "a named pipe";
	if (S_ISSOCK(m)) return "a socket";
	if (S_ISCHR(m)) return "a character device";
	if (S_ISBLK(m)) return "a block device";
	return "a special file";
}

std::vector<std::string> entries_or_die(const std::string &dir)
{
	std::vector<std::string> names;
	DIR *d = opendir(dir.c_str());
	if (!d) die("cannot read %s: %s", dir.c_str(), strerror(errno));
	while (struct dirent *e = readdir(d)) {
		if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) names.push_back(e->d_name);
	}
	closedir(d);
	return names;
}

// The archive carries regular files (below 4 GiB) and symbolic links, with
// paths of at most 1023 bytes; directories come with what they hold. A tree
// with anything else in it cannot be installed as it is, so it is refused
// here, before anything is written. rel is the path in the archive.
void check_tree_or_die(const std::string &dir, const std::string &rel)
{
	std::vector<std::string> names = entries_or_die(dir);
	if (names.empty()) {
		fprintf(stderr, "qn-pack: warning: the empty directory %s is not carried\n", dir.c_str());
	}
	for (auto &n : names) {
		std::string path = dir + "/" + n, r = rel + "/" + n;
		struct stat sb;
		if (lstat(path.c_str(), &sb) != 0) die("cannot read %s: %s", path.c_str(), strerror(errno));
		if (r.size() > 1023) die("cannot carry %s: its name in the archive is longer than 1023 bytes", path.c_str());
		if (r.size() > kLongestName)
			die("cannot carry %s: its name in the archive is longer than %zu bytes, too long for the installer "
			    "to remove it again from its temporary directory",
			    path.c_str(), kLongestName);
		if (S_ISDIR(sb.st_mode)) {
			check_tree_or_die(path, r);
		} else if (S_ISREG(sb.st_mode)) {
			if ((unsigned long long)sb.st_size > 0xffffffffULL) die("cannot carry %s: it is 4 GiB or larger", path.c_str());
			if (access(path.c_str(), R_OK) != 0) die("cannot read %s: %s", path.c_str(), strerror(errno));
			tree_bytes += (uint64_t)sb.st_size;
		} else if (S_ISLNK(sb.st_mode)) {
			if (sb.st_size > 1023) die("cannot carry %s: its target is longer than 1023 bytes", path.c_str());
		} else {
			die("cannot carry %s: it is %s, and the archive holds only files, symbolic links and directories",
			    path.c_str(), kind(sb.st_mode));
		}
	}
}

// The installer runs the product's qn from the extracted tree's top, found
// through the PATH it sets; without one there it would find another.
void check_product_command_or_die(const std::string &root)
{
	struct stat sb;
	std::string qn = root + "/qn";
	if (lstat(qn.c_str(), &sb) != 0 || !S_ISREG(sb.st_mode) || !(sb.st_mode & S_IXUSR))
		die("cannot carry %s: it holds no executable regular file qn at its top, and the installer would run "
		    "whatever qn it finds on PATH",
		    root.c_str());
}

// The installer makes each link of the tree's "symlinks" list (lines
// TARGET|NAME, up to the first line without a '|') relative to the tree's
// top. A name that is absolute, climbs out with "..", or passes through a
// symbolic link (one of the tree's, or one that an earlier line makes) would
// put a link outside the tree, where nothing removes it: such a list is
// refused here, naming its line. The list is read the way the installer
// reads it: pieces of at most 2047 bytes, trailing newlines chomped.
void check_symlinks_list_or_die(const std::string &root)
{
	std::string list = root + "/symlinks";
	struct stat sb;
	if (lstat(list.c_str(), &sb) != 0 || !S_ISREG(sb.st_mode)) return;  // the installer reads only a file
	FILE *f = fopen(list.c_str(), "re");
	if (!f) die("cannot read %s: %s", list.c_str(), strerror(errno));
	std::vector<std::string> made;  // the names earlier lines link, clean
	char piece[2048];
	for (int line = 1, next = 1; fgets(piece, sizeof piece, f); line = next) {
		size_t len = strlen(piece);
		if (len > 0 && piece[len - 1] == '\n') next++;
		while (len > 0 && (piece[len - 1] == '\n' || piece[len - 1] == '\r')) piece[--len] = 0;
		char *bar = strchr(piece, '|');
		if (!bar) break;
		const char *name = bar + 1;
		auto refuse = [&](const std::string &why) {
			fclose(f);
			die("cannot carry %s: its line %d, \"%s\", makes a link %s", list.c_str(), line, piece, why.c_str());
		};
		if (name[0] == '/') refuse("at an absolute name");
		std::vector<std::string> parts;
		for (const char *p = name; *p;) {
			const char *e = strchrnul(p, '/');
			std::string c(p, e);
			if (c == "..") refuse("outside the tree (a .. component)");
			if (!c.empty() && c != ".") parts.push_back(c);
			p = *e ? e + 1 : e;
		}
		std::string clean;
		for (size_t i = 0; i < parts.size(); i++) {
			if (i + 1 < parts.size()) {
				std::string dir = clean.empty() ? parts[i] : clean + "/" + parts[i];
				struct stat db;
				bool in_tree = lstat((root + "/" + dir).c_str(), &db) == 0;
				if ((in_tree && S_ISLNK(db.st_mode)) ||
				    (!in_tree && std::find(made.begin(), made.end(), dir) != made.end()))
					refuse("through the symbolic link " + dir);
			}
			clean += (clean.empty() ? "" : "/") + parts[i];
		}
		if (sizeof "quillon/" - 1 + clean.size() > kLongestName)
			refuse("whose name is too long for the installer to remove it again");
		made.push_back(clean);
	}
	fclose(f);
}

// What the payload record says of the archive.
struct ArchiveStats {
	uint64_t size = 0;         // bytes of the archive
	uint64_t entries = 0;      // files, symbolic links and hard links
	uint64_t directories = 0;  // distinct parents of entries, "quillon" included
	uint64_t file_bytes = 0;   // sum of the files' sizes
	uint64_t block_bytes = 0;  // the same, each rounded up to 4096 bytes
};

// Exactly n bytes of the archive lode wrote, or a stop: lode has just read
// it back, so anything else is a fault of ours.
void read_exactly_or_die(FILE *in, void *buf, size_t n)
{
	if (fread(buf, 1, n, in) != n) die("the archive ends early");
}

void write_or_die(FILE *out, const void *buf, size_t n, const std::string &name)
{
	if (n && fwrite(buf, 1, n, out) != n) die("cannot write %s: %s", name.c_str(), strerror(errno));
}

// lode archives the tree from inside it, so every path begins with "./";
// the archive of the installer has them under "quillon/". This copies the
// archive from raw to ball with the paths (and the targets of hard links,
// whose checksums cover them) moved there, and counts what it holds. The
// tree's names were checked to fit under "quillon/".
ArchiveStats relocate_archive_or_die(const std::string &raw, const std::string &ball)
{
	FILE *in = fopen(raw.c_str(), "rbe");
	if (!in) die("cannot read %s: %s", raw.c_str(), strerror(errno));
	FILE *out = fopen(ball.c_str(), "wbxe");
	if (!out) die("cannot write %s: %s", ball.c_str(), strerror(errno));
	ArchiveStats st;
	std::set<std::string> dirs;
	char field[16];
	std::vector<char> buf(1 << 16);
	read_exactly_or_die(in, field, 10);
	if (memcmp(field, "LODE vm1.4", 10) != 0) die("lode wrote no archive of the mode-carrying kind");
	write_or_die(out, field, 10, ball);
	auto move = [](const std::string &p) {
		if (p.compare(0, 2, "./") != 0) die("lode wrote the path %s outside the tree", p.c_str());
		return "quillon/" + p.substr(2);
	};
	progress.start("placing under quillon/", tree_bytes);
	for (;;) {
		progress.advance(st.file_bytes);
		read_exactly_or_die(in, field, 4);
		field[4] = 0;
		int len = atoi(field);
		if (len == 0) {
			write_or_die(out, "   0", 4, ball);
			break;
		}
		if (len < 0 || len > 1023) die("lode wrote a marker %d", len);
		std::string path(len, '\0');
		read_exactly_or_die(in, path.data(), path.size());
		path = move(path);
		for (size_t s = path.find('/'); s != std::string::npos; s = path.find('/', s + 1)) dirs.insert(path.substr(0, s));
		snprintf(field, sizeof field, "%04zu", path.size());
		write_or_die(out, field, 4, ball);
		write_or_die(out, path.data(), path.size(), ball);
		read_exactly_or_die(in, field, 10);
		st.entries++;
		if (!memcmp(field, "HLNK00", 6)) {
			field[10] = 0;
			std::string target(atoi(field + 6), '\0');
			read_exactly_or_die(in, target.data(), target.size());
			target = move(target);
			read_exactly_or_die(in, field, 10);  // the old checksum
			snprintf(field, sizeof field, "HLNK00%04zu", target.size());
			write_or_die(out, field, 10, ball);
			write_or_die(out, target.data(), target.size(), ball);
			snprintf(field, sizeof field, "%010lu", adler32(0, (const Bytef *)target.data(), (uInt)target.size()));
			write_or_die(out, field, 10, ball);
		} else {
			write_or_die(out, field, 10, ball);
			field[10] = 0;
			bool link = !memcmp(field, "SLNK00", 6);
			uint64_t size = link ? (uint64_t)atoi(field + 6) : strtoull(field, nullptr, 10);
			if (!link) {
				st.file_bytes += size;
				st.block_bytes += (size + 4095) / 4096 * 4096;
			}
			for (uint64_t left = size + 10; left > 0;) {  // the body and its checksum
				size_t n = (size_t)std::min<uint64_t>(left, buf.size());
				read_exactly_or_die(in, buf.data(), n);
				write_or_die(out, buf.data(), n, ball);
				left -= n;
			}
			exit_if_interrupted();
		}
		read_exactly_or_die(in, field, 3);  // the mode
		write_or_die(out, field, 3, ball);
	}
	fclose(in);
	st.size = (uint64_t)ftello(out);
	if (fclose(out) != 0) die("cannot write %s: %s", ball.c_str(), strerror(errno));
	st.directories = dirs.size();
	return st;
}

// What went into the gzip members of one stored file.
struct Stored {
	uint64_t stored = 0;    // compressed bytes, all members
	uint64_t original = 0;  // bytes before compression
	unsigned char sha256[32];
	std::vector<std::pair<uint64_t, uint64_t>> members;  // compressed and original size of each
};

// The archive is stored as gzip members of kMemberInput bytes of input each
// (the last one shorter): together one valid gzip stream that gzip and
// zlib's reader read whole, compressed on all cores, and inflated by the
// installer a bounded piece at a time. Members start at fixed offsets of the
// input, so the bytes do not depend on the number of cores; restarting the
// dictionary every 512 KiB costs about 0.2% against one member. An archive of
// at most kOneMember bytes gains nothing from pieces and stays one member.
constexpr size_t kMemberInput = 512 << 10;
constexpr uint64_t kOneMember = 4 << 20;

size_t member_input_for(const std::string &file)
{
	struct stat sb;
	return stat(file.c_str(), &sb) == 0 && (uint64_t)sb.st_size <= kOneMember ? SIZE_MAX : kMemberInput;
}

// One member: a piece of the input compressed at level 6, with no name and
// no time stamp (header 1f 8b 08 00 00 00 00 00 00 03), as gzip -n -6 does.
struct Piece {
	off_t at = 0;
	size_t size = 0;
	std::vector<unsigned char> out;
	int error = 0;  // errno of a failed read; -1: zlib failed
};

void compress_piece(int fd, Piece *p)
{
	std::vector<unsigned char> in(p->size);
	for (size_t done = 0; done < p->size;) {
		ssize_t n = pread(fd, in.data() + done, p->size - done, p->at + (off_t)done);
		if (n <= 0) {
			p->error = n < 0 ? errno : EIO;
			return;
		}
		done += (size_t)n;
	}
	z_stream zs;
	memset(&zs, 0, sizeof zs);
	if (deflateInit2(&zs, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
		p->error = -1;
		return;
	}
	p->out.resize(deflateBound(&zs, p->size));
	zs.next_in = in.data();
	zs.avail_in = (uInt)p->size;
	zs.next_out = p->out.data();
	zs.avail_out = (uInt)p->out.size();
	if (deflate(&zs, Z_FINISH) != Z_STREAM_END) p->error = -1;
	p->out.resize(p->out.size() - zs.avail_out);
	deflateEnd(&zs);
}

// The cores this process may run on.
unsigned usable_cores()
{
	cpu_set_t set;
	if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
	return (unsigned)std::max(1, CPU_COUNT(&set));
}

// One file to store: its name, where its members go, and the input bytes
// each member takes at most.
struct ToStore {
	std::string from, to;
	size_t member_input;
};

// Compresses each file into its members: a worker per core takes the next
// member, in order (lode's one member first, so that it runs alongside the
// archive's), and this thread writes each file's members in order as they
// are done. Workers stay at most a window of members ahead of the writing,
// which bounds the memory whatever the size of the archive.
std::vector<Stored> compress_or_die(const std::vector<ToStore> &files)
{
	struct Output {
		int in;
		FILE *out;
		sha256_ctx hash;
		Stored st;
	};
	std::vector<Output> outs(files.size());
	struct Job {
		size_t file;
		Piece piece;
		bool done = false;
	};
	std::vector<Job> jobs;
	uint64_t total = 0;
	for (size_t f = 0; f < files.size(); f++) {
		Output &o = outs[f];
		struct stat sb;
		o.in = open(files[f].from.c_str(), O_RDONLY | O_CLOEXEC);
		if (o.in < 0 || fstat(o.in, &sb) != 0) die("cannot read %s: %s", files[f].from.c_str(), strerror(errno));
		o.out = fopen(files[f].to.c_str(), "wbxe");
		if (!o.out) die("cannot write %s: %s", files[f].to.c_str(), strerror(errno));
		sha256_init(&o.hash);
		uint64_t size = (uint64_t)sb.st_size, step = files[f].member_input;
		total += size;
		for (uint64_t at = 0; at == 0 || at < size; at += step) {
			Job j;
			j.file = f;
			j.piece.at = (off_t)at;
			j.piece.size = (size_t)std::min<uint64_t>(step, size - at);
			jobs.push_back(std::move(j));
		}
	}
	progress.start("compressing", total);
	const size_t cores = usable_cores(), window = 2 * cores;
	std::mutex lock;
	std::condition_variable changed;
	size_t next = 0, written = 0;
	auto work = [&] {
		std::unique_lock<std::mutex> hold(lock);
		for (;;) {
			changed.wait(hold, [&] { return next >= jobs.size() || next < written + window; });
			if (next >= jobs.size()) return;
			Job &j = jobs[next++];
			hold.unlock();
			compress_piece(outs[j.file].in, &j.piece);
			hold.lock();
			j.done = true;
			changed.notify_all();
		}
	};
	std::vector<std::thread> workers;
	for (size_t k = 0; k < std::min(cores, jobs.size()); k++) workers.emplace_back(work);
	// Before a stop: the workers finish what they hold and start nothing more.
	auto stop_workers = [&] {
		{
			std::lock_guard<std::mutex> hold(lock);
			next = jobs.size();
		}
		changed.notify_all();
		for (auto &w : workers) w.join();
		workers.clear();
	};
	uint64_t done = 0;
	for (size_t i = 0; i < jobs.size(); i++) {
		Job &j = jobs[i];
		{
			std::unique_lock<std::mutex> hold(lock);
			changed.wait(hold, [&] { return j.done; });
		}
		const ToStore &f = files[j.file];
		Output &o = outs[j.file];
		Piece &p = j.piece;
		if (p.error != 0 || caught) stop_workers();
		exit_if_interrupted();
		if (p.error > 0) die("cannot read %s: %s", f.from.c_str(), strerror(p.error));
		if (p.error < 0) die("zlib could not compress %s", f.from.c_str());
		write_or_die(o.out, p.out.data(), p.out.size(), f.to);
		sha256_update(&o.hash, p.out.data(), p.out.size());
		o.st.members.emplace_back(p.out.size(), p.size);
		o.st.stored += p.out.size();
		o.st.original += p.size;
		done += p.size;
		std::vector<unsigned char>().swap(p.out);
		{
			std::lock_guard<std::mutex> hold(lock);
			written = i + 1;
		}
		changed.notify_all();  // the window moved
		progress.advance(done);
	}
	for (auto &w : workers) w.join();
	std::vector<Stored> stored;
	for (size_t f = 0; f < files.size(); f++) {
		Output &o = outs[f];
		close(o.in);
		if (fclose(o.out) != 0) die("cannot write %s: %s", files[f].to.c_str(), strerror(errno));
		sha256_final(&o.hash, o.st.sha256);
		// The installer holds the stored sizes in 32-bit words.
		if (o.st.original > 0xffffffffULL || o.st.stored > 0xffffffffULL)
			die("%s is 4 GiB or larger", files[f].from.c_str());
		stored.push_back(o.st);
	}
	return stored;
}

void write_file_or_die(const std::string &name, const void *data, size_t n)
{
	FILE *f = fopen(name.c_str(), "wbxe");
	if (!f) die("cannot write %s: %s", name.c_str(), strerror(errno));
	write_or_die(f, data, n, name);
	if (fclose(f) != 0) die("cannot write %s: %s", name.c_str(), strerror(errno));
}

std::string le32(unsigned long long v)
{
	char b[64];
	snprintf(b, sizeof b, ".byte %llu, %llu, %llu, %llu", v & 0xff, (v >> 8) & 0xff, (v >> 16) & 0xff,
	         (v >> 24) & 0xff);
	return b;
}

// The assembler file of the payload: the record and the member sizes as the
// bytes written into manifest.bin and members.bin, then the two pairs of a
// 32-bit size and the stored bytes.
void write_payload_source_or_die(const std::string &file, const Stored &tool, const Stored &archive)
{
	// .lrodata is laid out after every other loaded byte: a cut download
	// loses payload first, and the installer, still whole, can say so.
	std::string s = "\t.section .lrodata,\"a\"\n";
	auto object = [&](const char *name, size_t size, const std::string &bytes) {
		s += std::string("\t.globl ") + name + "\n\t.type " + name + ", @object\n\t.size " + name + ", " +
		     std::to_string(size) + "\n" + name + ":\n\t" + bytes + "\n";
	};
	s += "\t.balign 8\n";
	object("payload_manifest", sizeof(payload_manifest), ".incbin \"manifest.bin\"");
	s += "\t.balign 8\n";
	object("archive_member_sizes", archive.members.size() * 16, ".incbin \"members.bin\"");
	s += "\t.balign 4\n";
	object("tool_blob_size", 4, le32(tool.stored));
	object("tool_blob", tool.stored, ".incbin \"tool.gz\"");
	s += "\t.balign 4\n";
	object("archive_blob_size", 4, le32(archive.stored));
	object("archive_blob", archive.stored, ".incbin \"archive.gz\"");
	s += "\t.section .note.GNU-stack,\"\",@progbits\n";
	write_file_or_die(file, s.data(), s.size());
}

// The first line of a file, without its line end; "" when there is none.
std::string first_line(const std::string &file)
{
	std::string line;
	if (FILE *f = fopen(file.c_str(), "re")) {
		for (int c; (c = getc(f)) != EOF && c != '\n';) line += (char)c;
		fclose(f);
	}
	while (!line.empty() && line.back() == '\r') line.pop_back();
	return line;
}

// The product's version: the first line of the tree's VERSION file, else
// the first line that the tree's own "qn version" prints, else "unknown".
std::string product_version_or_die(const std::string &root)
{
	std::string file = root + "/VERSION", from = file;
	struct stat sb;
	std::string v;
	if (stat(file.c_str(), &sb) == 0 && S_ISREG(sb.st_mode)) {
		v = first_line(file);
	} else {
		std::string out = workdir + "/version";
		from = "the first line of " + root + "/qn version";
		if (run({root + "/qn", "version"}, root, "/dev/null", out, true) == 0) v = first_line(out);
		if (v.empty()) v = "unknown";
	}
	if (v.size() >= sizeof payload_manifest.version)
		die("the version \"%s\" (%s) is longer than %zu bytes; a VERSION file at the tree's top can name a shorter one",
		    v.c_str(), from.c_str(), sizeof payload_manifest.version - 1);
	return v;
}

std::string dir_of(const std::string &p)
{
	size_t s = p.rfind('/');
	if (s == std::string::npos) return ".";
	return s == 0 ? "/" : p.substr(0, s);
}

std::string base_of(const std::string &p)
{
	size_t s = p.rfind('/');
	return s == std::string::npos ? p : p.substr(s + 1);
}

// What this qn-pack carries and links: the lode and the installer objects of
// the build tree it was built in, when it runs from there, else those
// installed next to it (bin/lode, lib/quillon/).
struct Kit {
	std::string lode;
	std::vector<std::string> inputs;
};

Kit find_kit_or_die(const char *argv0)
{
	char self[PATH_MAX], build[PATH_MAX];
	if (!realpath("/proc/self/exe", self) && !realpath(argv0, self))
		die("cannot find where qn-pack is installed: %s", strerror(errno));
	std::string bindir = dir_of(self);
	Kit kit;
	if (realpath(QN_PACK_BUILD_BINDIR, build) && bindir == build) {
		kit.lode = bindir + "/lode";
		kit.inputs.assign(std::begin(kBuildInputs), std::end(kBuildInputs));
	} else {
		kit.lode = bindir + "/lode";
		for (const char *name : kInstalledInputs) kit.inputs.push_back(dir_of(bindir) + "/" QN_PACK_LIBDIR "/" + name);
	}
	for (auto &in : kit.inputs) {
		if (access(in.c_str(), R_OK) != 0) die("cannot read the installer's object %s: %s", in.c_str(), strerror(errno));
	}
	return kit;
}

// lode -oqmH over the tree, from inside it, into raw; on a terminal the
// line follows the archive as it grows. Returns lode's wait status.
int archive_tree(const std::string &lode, const std::string &root, const std::string &names, const std::string &raw)
{
	progress.start("archiving", tree_bytes);
	std::atomic<bool> done{false};
	std::thread watch;
	if (progress.on()) {
		watch = std::thread([&] {
			while (!done) {
				struct stat sb;
				if (stat(raw.c_str(), &sb) == 0) progress.advance((uint64_t)sb.st_size);
				usleep(50000);
			}
		});
	}
	int st = run({lode, "-oqmH"}, root, names, raw);
	done = true;
	if (watch.joinable()) watch.join();
	return st;
}

[[noreturn]] void usage_and_exit()
{
	fputs(kUsage, stderr);
	exit(2);
}

}  // namespace

int main(int ac, char **av)
{
	std::string tool;
	const char *cxx = getenv("QN_PACK_CXX");
	if (!cxx || !*cxx) cxx = QN_PACK_CXX;
	int i = 1;
	for (; i < ac && av[i][0] == '-' && av[i][1]; i++) {
		if (!strcmp(av[i], "--")) {
			i++;
			break;
		}
		if (!strcmp(av[i], "--help")) {
			fputs(kUsage, stdout);
			fputs(kHelp, stdout);
			return fflush(stdout) == 0 ? 0 : 1;
		}
		if (!strcmp(av[i], "-t") && i + 1 < ac) {
			tool = av[++i];
		} else if (!strcmp(av[i], "-c") && i + 1 < ac) {
			cxx = av[++i];
		} else {
			usage_and_exit();
		}
	}
	if (ac - i != 2) usage_and_exit();
	std::string product = av[i], output = av[i + 1];
	Kit kit = find_kit_or_die(av[0]);
	if (tool.empty()) tool = kit.lode;

	for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
		struct sigaction sa;
		memset(&sa, 0, sizeof sa);
		sa.sa_handler = on_signal;
		sa.sa_flags = SA_RESTART;
		sigaction(sig, &sa, nullptr);
	}

	char real[PATH_MAX];
	struct stat sb;
	if (!realpath(product.c_str(), real) || stat(real, &sb) != 0) die("cannot read the product tree %s: %s", product.c_str(), strerror(errno));
	if (!S_ISDIR(sb.st_mode)) die("the product tree %s is not a directory", product.c_str());
	if (access(real, R_OK | X_OK) != 0) die("cannot read the product tree %s: %s", product.c_str(), strerror(errno));
	if (access(tool.c_str(), R_OK) != 0) die("cannot read the archive tool %s: %s", tool.c_str(), strerror(errno));
	std::string root = real;
	check_tree_or_die(root, "quillon");
	check_product_command_or_die(root);
	check_symlinks_list_or_die(root);

	// The output's directory, absolute: the compiler runs in the work directory.
	std::string outdir = dir_of(output);
	char realout[PATH_MAX];
	if (!realpath(outdir.c_str(), realout)) die("cannot write in %s: %s", outdir.c_str(), strerror(errno));
	std::string target = std::string(realout) + "/" + base_of(output);
	struct stat osb;
	if (lstat(target.c_str(), &osb) == 0 && S_ISDIR(osb.st_mode)) die("%s is a directory", output.c_str());

	const char *tmp = getenv("TMPDIR");
	std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/qn-pack-XXXXXX";
	std::vector<char> t(tmpl.begin(), tmpl.end());
	t.push_back(0);
	if (!mkdtemp(t.data())) die("cannot create a directory like %s: %s", tmpl.c_str(), strerror(errno));
	workdir = t.data();
	// Absolute, since the archive tool runs in the tree and writes here (a
	// relative TMPDIR would miss it).
	char realwork[PATH_MAX];
	if (!realpath(workdir.c_str(), realwork)) die("cannot use %s: %s", workdir.c_str(), strerror(errno));
	workdir = realwork;

	// lode writes the paths as it finds them, from inside the tree; -H
	// keeps hard links.
	std::string names = workdir + "/names", raw = workdir + "/tree.lode", ball = workdir + "/lodeball";
	write_file_or_die(names, ".\n", 2);
	int st = archive_tree(kit.lode, root, names, raw);
	if (st != 0) die("lode could not archive %s (%s)", product.c_str(), describe(st).c_str());
	ArchiveStats stats = relocate_archive_or_die(raw, ball);
	unlink(raw.c_str());
	// What goes into an installer must read back.
	progress.start("checking the archive", 0);
	st = run({kit.lode, "-pqm"}, workdir, ball, "/dev/null");
	if (st != 0) die("the archive of %s does not read back (%s)", product.c_str(), describe(st).c_str());
	std::string version = product_version_or_die(root);

	// The tool goes in without its symbols and debug information when strip
	// can take them off (a script, say, is embedded as it is).
	std::string stripped = workdir + "/tool";
	if (run({"strip", "--strip-all", "-o", stripped, tool}, "", "", "/dev/null", true) == 0) tool = stripped;
	std::vector<Stored> members = compress_or_die({{tool, workdir + "/tool.gz", SIZE_MAX},
	                                               {ball, workdir + "/archive.gz", member_input_for(ball)}});
	const Stored &toolgz = members[0], &archivegz = members[1];

	struct payload_manifest record;
	memset(&record, 0, sizeof record);
	memcpy(record.magic, "QNPAYLD1", 8);
	record.layout = 1;
	record.archive_members = (uint32_t)archivegz.members.size();
	memcpy(record.tool_sha256, toolgz.sha256, 32);
	memcpy(record.archive_sha256, archivegz.sha256, 32);
	record.tool_size = toolgz.original;
	record.archive_size = archivegz.original;
	record.entries = stats.entries;
	record.directories = stats.directories;
	record.file_bytes = stats.file_bytes;
	record.block_bytes = stats.block_bytes;
	strcpy(record.product, "Quillon");
	memcpy(record.version, version.data(), version.size());
	write_file_or_die(workdir + "/manifest.bin", &record, sizeof record);
	std::vector<uint64_t> sizes;
	for (auto &[stored, original] : archivegz.members) sizes.insert(sizes.end(), {stored, original});
	write_file_or_die(workdir + "/members.bin", sizes.data(), sizes.size() * sizeof sizes[0]);
	write_payload_source_or_die(workdir + "/payload.s", toolgz, archivegz);
	progress.start("linking", 0);
	st = run({cxx, "-c", "-x", "assembler", "payload.s", "-o", "payload.o"}, workdir, "", "");
	if (st != 0) die("%s could not assemble the payload (%s)", cxx, describe(st).c_str());

	std::string otmpl = target + ".partXXXXXX";
	std::vector<char> o(otmpl.begin(), otmpl.end());
	o.push_back(0);
	int ofd = mkstemp(o.data());
	if (ofd < 0) die("cannot write in %s: %s", realout, strerror(errno));
	close(ofd);
	outtmp = o.data();

	std::vector<std::string> link = {cxx};
	for (const char *fl : kLinkFlags) {
		if (fl) link.push_back(fl);
	}
	link.insert(link.end(), {"-o", outtmp, "payload.o"});
	link.insert(link.end(), kit.inputs.begin(), kit.inputs.end());
	st = run(link, workdir, "", "");
	if (st != 0) die("%s could not link the installer (%s)", cxx, describe(st).c_str());

	mode_t mask = umask(0);
	umask(mask);
	if (chmod(outtmp.c_str(), 0777 & ~mask) != 0) die("cannot write %s: %s", outtmp.c_str(), strerror(errno));
	exit_if_interrupted();
	if (rename(outtmp.c_str(), target.c_str()) != 0) die("cannot write %s: %s", output.c_str(), strerror(errno));
	outtmp.clear();
	cleanup();
	if (progress.on()) {
		progress.clear();
		struct stat done;
		fprintf(stderr, "qn-pack: wrote %s, %lld bytes, %llu entries\n", target.c_str(),
		        stat(target.c_str(), &done) == 0 ? (long long)done.st_size : -1LL, (unsigned long long)stats.entries);
	}
	return 0;
}
