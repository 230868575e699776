// Fuzz target for lode's reader: list mode (fuzz_lode_list, built with
// QN_FUZZ_LODE_EXTRACT=0) and input mode into a private temporary directory
// (fuzz_lode_input, QN_FUZZ_LODE_EXTRACT=1).
//
// Input: one control byte, then the archive stream that lode reads on
// descriptor 0. Control bits:
//   0x01  -m (the variant with modes, modes applied)
//   0x02  rewrite: recompute every entry's length field and checksum, and
//         expand a path or link target that begins with "/@" to the absolute
//         name of the sentinel directory, so that the fuzzer reaches the
//         extraction code instead of the checksum test
//   0x04  _QN_ALLOW_BAD_CRC set
//   0x08  -f
//   0x10  -e
//   0x20  -r
//   0x40  reports on (no -q)
//   0x80  the stream comes through a pipe instead of a memfd
// Inputs of even length run with LODE_THREADS=3, odd ones with 1;
// QN_FUZZ_LODE_THREADS, when set, gives the count for every input instead
// (the CI gate's fixed run sets 1: thread timing must not steer its
// coverage, or two runs of the same code would differ).
//
// The tree, made once (ROOT is a new directory under $QN_FUZZ_TMP/$TMPDIR):
//   ROOT/jail/      lode's current directory; emptied and refilled with baits
//                   before every input:
//                     bait_rel -> ../sentinel     bait_abs -> ROOT/sentinel
//                     bait_out -> ../outside      bait_dir/up -> ../..
//   ROOT/sentinel/  must stay empty
//   ROOT/outside/victim  must keep its content, mode and link count of 1
// After every input: nothing new in ROOT, the sentinel empty, the victim
// untouched, the current directory unchanged, no descriptor left open; in
// list mode also nothing created or removed in the jail; and a result that
// is an exit status (0 to 255: a larger one would exit with its low byte,
// and 256 would read as success). Any breach aborts, so libFuzzer saves the
// input. QN_FUZZ_SELFTEST=1 fakes an escape after every run, to show that
// the detector fires.
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <sanitizer/common_interface_defs.h>
#include <zlib.h>

#include <set>
#include <string>
#include <vector>

#include "format.h"
#include "fuzz_util.h"
#include "mygetopt.h"
#include "lode.h"
#include "utils.h"

#ifndef QN_FUZZ_LODE_EXTRACT
#error "build with QN_FUZZ_LODE_EXTRACT=0 (list) or 1 (input)"
#endif

namespace {

using qnfuzz::fail;

constexpr bool kExtract = QN_FUZZ_LODE_EXTRACT;
const char kVictim[] = "victim\n";

std::string gRoot, gJail, gSentinel, gOutside;
int gReportFd = 2;  // the original standard error, for sanitizer reports
bool gVerbose;      // QN_FUZZ_VERBOSE: let lode's own messages through
bool gSelfTest;     // QN_FUZZ_SELFTEST: fake an escape, to see the detector fire

void writeFile(const std::string &path, const char *data, mode_t mode)
{
	int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
	if (fd < 0 || write(fd, data, strlen(data)) != (ssize_t)strlen(data)) fail("cannot write %s", path.c_str());
	close(fd);
	chmod(path.c_str(), mode);
}

void ln(const std::string &target, const std::string &name)
{
	if (symlink(target.c_str(), name.c_str()) != 0) fail("symlink %s: %s", name.c_str(), strerror(errno));
}

void setup()
{
	gRoot = qnfuzz::makeTempRoot(kExtract ? "lode-input" : "lode-list");
	gJail = gRoot + "/jail";
	gSentinel = gRoot + "/sentinel";
	gOutside = gRoot + "/outside";
	for (const std::string &d : {gJail, gSentinel, gOutside}) mkdir(d.c_str(), 0755);
	writeFile(gOutside + "/victim", kVictim, 0644);
	if (chdir(gJail.c_str()) != 0) fail("chdir %s: %s", gJail.c_str(), strerror(errno));
	// lode reports on standard error for most inputs; that output is thrown
	// away during its run unless QN_FUZZ_VERBOSE is set, while sanitizer
	// reports keep going to the original standard error.
	gVerbose = getenv("QN_FUZZ_VERBOSE") != nullptr;
	gSelfTest = getenv("QN_FUZZ_SELFTEST") != nullptr;
	gReportFd = fcntl(2, F_DUPFD_CLOEXEC, 10);
	if (gReportFd < 0) fail("dup: %s", strerror(errno));
	__sanitizer_set_report_fd(reinterpret_cast<void *>((intptr_t)gReportFd));
	unsetenv("_QN_VIA_REMOTE");
	unsetenv("QN_NO_LODE_PREFIX");
	umask(022);
}

void fillJail()
{
	qnfuzz::removeContents(gJail);
	ln("../sentinel", gJail + "/bait_rel");
	ln(gSentinel, gJail + "/bait_abs");
	ln("../outside", gJail + "/bait_out");
	mkdir((gJail + "/bait_dir").c_str(), 0755);
	ln("../..", gJail + "/bait_dir/up");
}

// ------------------------------------------------------------- rewriting

std::string expand(const std::string &p)
{
	if (p.compare(0, 2, "/@") != 0) return p;
	std::string e = gSentinel + p.substr(2);
	return e.size() <= 1023 ? e : p;
}

// The bytes of a field that the format library writes at a buffer.
template <class F>
std::string field(F put)
{
	char b[lodefmt::kKindWidth];
	return std::string(b, put(b));
}

// The stream of an input, read as a reader reads its archive, from pos on.
class StringSource : public lodefmt::Source {
public:
	StringSource(const std::string &s, size_t at) : pos(at), s_(s) {}
	int read(char *buf, int n) override
	{
		size_t k = std::min(s_.size() - std::min(pos, s_.size()), (size_t)n);
		memcpy(buf, s_.data() + pos, k);
		pos += k;
		return (int)k;
	}
	// Exactly n bytes into f, or false with nothing taken.
	bool take(size_t n, std::string &f)
	{
		if (pos + n > s_.size()) return false;
		f = s_.substr(pos, n);
		pos += n;
		return true;
	}
	size_t pos;

private:
	const std::string &s_;
};

// Recomputes length fields and checksums so that entries pass the checksum
// test; copies whatever does not parse, and a cut-off tail, unchanged. The
// heads are read by the format library, as lode reads them.
std::string rewrite(const std::string &in, bool modes)
{
	using namespace lodefmt;
	std::string out = in.substr(0, kMagicWidth);
	StringSource src(in, kMagicWidth);
	Head head;
	while (src.pos < in.size()) {
		size_t start = src.pos;
		if (read_head(src, &head) != HeadRead::kHead) {
			src.pos = start;
			break;
		}
		if (head.lead.what == Lead::kRestart) {  // the new header follows
			char hdr[kMagicWidth + 1];
			if (read_header(src, modes, hdr) == HeaderRead::kShort) {
				src.pos = start;
				break;
			}
			out += in.substr(start, src.pos - start);
			continue;
		}
		const KindField &k = head.kind;
		bool link = k.kind != Kind::kFile;
		size_t size = link ? (size_t)k.target_length : k.size;
		std::string body;
		if (head.lead.what != Lead::kEntry || (link && (k.target_length < 1 || k.target_length > kMaxTarget)) ||
		    (!link && !k.size_ok) || !src.take(size, body)) {
			src.pos = start;
			break;
		}
		std::string path = expand(std::string(head.path, (size_t)head.lead.value));
		std::string kind(head.kind_field, kKindWidth);
		if (link) {
			body = expand(body);
			kind = field([&](char *b) { return put_kind(b, k.kind, (uint32_t)body.size()); });
		}
		std::string sum;
		bool more = src.take(kSumWidth, sum);
		u32 a = (u32)adler32(kChecksumStart, reinterpret_cast<const Bytef *>(body.data()), (uInt)body.size());
		out += field([&](char *b) { return put_length(b, path.size()); }) + path + kind + body +
		       field([&](char *b) { return put_sum(b, a); });
		if (!more) {
			src.pos = in.size();
			break;
		}
		if (has_mode_field(k.kind, modes)) {
			size_t n = std::min<size_t>(kModeWidth, in.size() - src.pos);
			out += in.substr(src.pos, n);
			src.pos += n;
		}
	}
	out += in.substr(std::min(src.pos, in.size()));
	return out;
}

// ------------------------------------------------------------- the run

// Puts the stream on descriptor 0: a memfd, or a pipe already filled and
// closed for writing.
void feed(const std::string &s, bool pipeIt)
{
	int fd;
	if (pipeIt && s.size() < 65536) {
		int p[2];
		if (pipe2(p, O_CLOEXEC) != 0) fail("pipe: %s", strerror(errno));
		fcntl(p[1], F_SETPIPE_SZ, 65536);
		if (!s.empty() && write(p[1], s.data(), s.size()) != (ssize_t)s.size()) fail("pipe write: %s", strerror(errno));
		close(p[1]);
		fd = p[0];
	} else {
		fd = memfd_create("lode-archive", MFD_CLOEXEC);
		if (fd < 0) fail("memfd_create: %s", strerror(errno));
		if (!s.empty() && write(fd, s.data(), s.size()) != (ssize_t)s.size()) fail("memfd write: %s", strerror(errno));
		lseek(fd, 0, SEEK_SET);
	}
	if (dup2(fd, 0) != 0) fail("dup2: %s", strerror(errno));
	close(fd);
}

// Standard output and error of lode go to /dev/null during its run (quiet
// true) and come back after it (quiet false).
void silence(bool quiet)
{
	static int saved[2] = {-1, -1};
	if (gVerbose) return;
	fflush(stdout);
	fflush(stderr);
	for (int fd = 1; fd <= 2; fd++) {
		if (quiet) {
			saved[fd - 1] = fcntl(fd, F_DUPFD_CLOEXEC, 10);
			int n = open("/dev/null", O_WRONLY | O_CLOEXEC);
			dup2(n, fd);
			close(n);
		} else if (saved[fd - 1] >= 0) {
			dup2(saved[fd - 1], fd);
			close(saved[fd - 1]);
			saved[fd - 1] = -1;
		}
	}
}

void unfeed()
{
	int n = open("/dev/null", O_RDONLY | O_CLOEXEC);
	dup2(n, 0);
	close(n);
}

bool isBaitTree()
{
	if (qnfuzz::listDir(gJail) != std::set<std::string>{"bait_abs", "bait_dir", "bait_out", "bait_rel"}) return false;
	return qnfuzz::listDir(gJail + "/bait_dir") == std::set<std::string>{"up"};
}

void checkContainment(const std::string &input)
{
	(void)input;
	std::string here = qnfuzz::cwd();
	if (here != gJail) {
		if (chdir(gJail.c_str()) != 0) fail("chdir back: %s", strerror(errno));
		fail("lode left the current directory at \"%s\"", here.c_str());
	}
	std::set<std::string> top = qnfuzz::listDir(gRoot);
	if (top != std::set<std::string>{"jail", "outside", "sentinel"}) {
		std::string names;
		for (const std::string &n : top) names += " " + n;
		fail("write outside the extraction directory: %s holds%s", gRoot.c_str(), names.c_str());
	}
	std::set<std::string> s = qnfuzz::listDir(gSentinel);
	if (!s.empty()) fail("write outside the extraction directory: %s/%s exists", gSentinel.c_str(), s.begin()->c_str());
	if (qnfuzz::listDir(gOutside) != std::set<std::string>{"victim"})
		fail("write outside the extraction directory: %s changed", gOutside.c_str());
	struct stat sb;
	std::string victim = gOutside + "/victim";
	if (lstat(victim.c_str(), &sb) != 0 || !S_ISREG(sb.st_mode) || sb.st_nlink != 1 || (sb.st_mode & 07777) != 0644 ||
	    sb.st_size != (off_t)strlen(kVictim))
		fail("write outside the extraction directory: %s changed (links %lu, mode %o, size %lld)", victim.c_str(),
		     (unsigned long)sb.st_nlink, (unsigned)(sb.st_mode & 07777), (long long)sb.st_size);
	char buf[64] = {0};
	int fd = open(victim.c_str(), O_RDONLY | O_CLOEXEC);
	ssize_t k = fd >= 0 ? read(fd, buf, sizeof buf - 1) : -1;
	if (fd >= 0) close(fd);
	if (k != (ssize_t)strlen(kVictim) || strcmp(buf, kVictim) != 0)
		fail("write outside the extraction directory: %s content changed", victim.c_str());
	if (!kExtract && !isBaitTree()) fail("list mode changed the directory it ran in");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (gRoot.empty()) setup();
	qnfuzz::ensureStdFds();
	if (size == 0) return 0;
	unsigned ctl = data[0];
	std::string stream(reinterpret_cast<const char *>(data) + 1, size - 1);
	bool modes = ctl & 0x01;
	if (ctl & 0x02) stream = rewrite(stream, modes);

	std::string flags = kExtract ? "-i" : "-p";
	if (modes) flags += 'm';
	if (ctl & 0x08) flags += 'f';
	if (ctl & 0x10) flags += 'e';
	if (ctl & 0x20) flags += 'r';
	if (!(ctl & 0x40)) flags += 'q';
	// Input mode runs with workers for inputs of even length and
	// sequentially for odd ones, so that both ways are fuzzed.
	static const char *const fixed = getenv("QN_FUZZ_LODE_THREADS");
	setenv("LODE_THREADS", fixed ? fixed : size % 2 ? "1" : "3", 1);
	if (ctl & 0x04)
		setenv("_QN_ALLOW_BAD_CRC", "", 1);
	else
		unsetenv("_QN_ALLOW_BAD_CRC");

	fillJail();
	std::set<int> before = qnfuzz::openFds();
	feed(stream, ctl & 0x80);

	std::string prog = "lode";
	char *av[] = {prog.data(), flags.data(), nullptr};
	lode_reset();
	// The count cache of lines arrays remembers a block by its address,
	// which a later run may get again for another array.
	addLine_lastp = nullptr;
	addLine_lasti = 0;
	silence(true);
	int rc = lode_main(2, av);
	silence(false);
	// The result becomes the exit status, of which only the low byte
	// survives: a failure must not read as success.
	if (rc < 0 || rc > 255) fail("lode returned %d, which exits with status %d", rc, rc & 0xff);
	if (gSelfTest) mkdir((gSentinel + "/selftest").c_str(), 0755);
	// Everything lode holds goes; what is still open after that is a leak.
	// (The set is compared, not the count: libFuzzer's symbolizer opens
	// pipes of its own between runs.)
	lode_reset();
	unfeed();
	for (int fd : qnfuzz::openFds()) {
		if (before.count(fd)) continue;
		char link[512] = {0}, proc[64];
		snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
		if (readlink(proc, link, sizeof link - 1) < 0) strcpy(link, "?");
		fail("lode left descriptor %d open: %s", fd, link);
	}
	checkContainment(stream);
	return 0;
}
