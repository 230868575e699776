// lode's reader loop (lode_in): the header, then entry after entry, each
// head read by the format library (lodefmt::read_head) and handed to its
// handler (lode_utils), or regular files to the workers of lode -i
// (lode/pool). The options that choose the mode are lode/lode's.
//
// The reports keep their fixed sites ("../lode:521" and so on, LodeSite).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>
#include <string_view>

#include "format.h"
#include "lode.h"
#include "lode_internal.h"

namespace {

using namespace lodefmt;

// The header as the text it holds: its ten bytes up to the first NUL, every
// byte outside printable ASCII as a three-digit octal escape, so that a file
// that is no archive puts no control bytes on the terminal. Printable bytes,
// the backslash among them, are shown as they are.
std::string headerText(const char *bytes, size_t n)
{
	return octal_escaped(std::string_view(bytes, strnlen(bytes, n)));
}

// One reading of an archive. With more than one worker, regular files go to
// a pool of them (started at the first file); before anything else that the
// reading thread reports, makes or ends, every file handed over is waited
// for (settled), so that reports keep stream order and a failure of an
// earlier entry stops the run first.
//
// The steps return kGoOn to read on, kRestart after a restart marker, or
// the run's status.
class Reader {
public:
	Reader(int extract, int workers) : extract_(extract), workers_(workers) {}
	int run();

private:
	static constexpr int kGoOn = -1;
	static constexpr int kRestart = -2;

	bool settled() { return !pool_ || pool_->drain(); }
	int header();
	int next();
	int shortRead(LodeSite site);
	int writerFailed(int e);
	int entry();
	int file();

	InputSource in_;
	Head head_;
	int extract_, workers_;
	bool cr_ = opts->newline == '\r' && !opts->quiet;  // -r's newlines around the end
	std::unique_ptr<ExtractPool> pool_;
};

int Reader::run()
{
	for (;;) {  // a header, at the start and after every restart marker
		int r = header();
		while (r == kGoOn) r = next();
		if (r != kRestart) return r;
	}
}

// The header: kGoOn, or 1 after the report.
int Reader::header()
{
	char hdr[kMagicWidth + 1];
	HeaderRead h = read_header(in_, opts->doModes, hdr);
	if (h == HeaderRead::kOk) return kGoOn;
	if (!settled()) return 1;
	if (h == HeaderRead::kShort) return lode_short_read(kSiteHeaderRead, "read"), 1;
	const char *hint = h == HeaderRead::kForeign ? "not a lode archive"
	                   : opts->doModes          ? "this archive carries no modes: drop -m"
	                                            : "this archive carries modes: add -m";
	// The mismatch line keeps its fixed form; what to do follows on a line
	// of its own.
	fprintf(stderr, "Version mismatch [%s]<>[%s]\n", headerText(hdr, kMagicWidth).c_str(), magic(opts->doModes));
	fprintf(stderr, "lode: %s\n", hint);
	return 1;
}

// The next entry, or the marker or end that stands where one may begin.
int Reader::next()
{
	switch (read_head(in_, &head_)) {
	case HeadRead::kInputEnd: return settled() ? 0 : 1;  // the input ended at an entry boundary
	case HeadRead::kShortLength: return shortRead(kSiteLengthRead);
	case HeadRead::kShortPath: return shortRead(kSitePathRead);
	case HeadRead::kShortKind: return shortRead(kSiteKindRead);
	case HeadRead::kHead: break;
	}
	switch (head_.lead.what) {
	case Lead::kEnd:
		if (!settled()) return 1;
		if (cr_) fputs("\n", stderr);
		return 0;
	case Lead::kRestart: return kRestart;  // a new header follows
	case Lead::kError: return writerFailed(head_.lead.value);
	case Lead::kTooLong:
		if (!settled()) return 1;
		fputs("Bad length in lode\n", stderr);
		return 1;
	case Lead::kEntry: break;
	}
	return entry();
}

// A field of the head came short: 1 after the report.
int Reader::shortRead(LodeSite site)
{
	if (!settled()) return 1;
	lode_short_read(site, "read");
	return 1;
}

// The error marker of code e: the report, and the status it gives.
int Reader::writerFailed(int e)
{
	if (!settled()) return 1;
	if (cr_) fputs("\n", stderr);
	fputs("Incomplete archive: ", stderr);
	if (const char *why = error_reason(e)) fprintf(stderr, "%s\n", why);
	else fprintf(stderr, "unknown error %d\n", e);
	if (cr_) fputs("\n", stderr);
	// The code becomes the exit status, which keeps only its low byte: 256
	// would read as success. A code that no status can carry ends the run
	// with 1.
	return e > 255 ? 1 : e;
}

// An entry's head has been read: its handler.
int Reader::entry()
{
	char *path = head_.path;
	int len = head_.lead.value;
	if (opts->bp_tuple) return in_bptuple(path, head_.kind_field, extract_) ? 1 : kGoOn;
	// Absolute paths, .. components and NUL bytes never reach a handler,
	// in either mode.
	if (lodefmt::path_fault(path, len) && !settled()) return 1;
	if (lode_refuse(path, "path", path, len, !extract_)) return 1;
	const KindField &k = head_.kind;
	if (k.kind == Kind::kFile) return file();
	if (!settled()) return 1;
	int t = k.target_length;
	int r = k.kind == Kind::kSymlink ? in_symlink(path, t, extract_) : in_hardlink(path, t, extract_);
	return r ? 1 : kGoOn;
}

// A regular-file entry: to a worker, or made here.
int Reader::file()
{
	char *path = head_.path;
	const KindField &k = head_.kind;
	if (!k.size_ok) {
		if (!settled()) return 1;
		fprintf(stderr, "Bad size in lode for %s\n", path);
		return 1;
	}
	if (!pool_ && workers_ > 1) {
		// Where no worker can be started, the sequential way.
		pool_ = std::make_unique<ExtractPool>(workers_);
		if (pool_->workers() == 0) {
			pool_.reset();
			workers_ = 1;
		}
	}
	int r = pool_ ? pool_->fileEntry(path, k.size) : in_file(path, k.size, extract_);
	return r ? 1 : kGoOn;
}

}  // namespace

int lode_in(int extract)
{
	lode_start_run();
	if (extract) lode_interrupts(true);
	int r = lode_run.input.growFrom(getenv("LODE_INPUT_GROWS"));
	if (r == 0) r = lode_run.input.scratchFrom(getenv("LODE_INPUT_SCRATCH"));
	if (r == 0) {
		// Workers for input mode; -B hands entries to its hook instead.
		Reader reader(extract, extract && !opts->bp_tuple ? lode_workers() : 1);
		r = reader.run();
	}
	lode_run.input.reportFault();  // a failure no report followed
	lode_unread();
	lode_interrupts(false);
	return r;
}

int in_bptuple(char *, char *, int)
{
	fputs("Unsupported.\n", stderr);
	return 1;
}
