// Fuzz target for the installation record (product/record.cpp), read the
// way qn reads it: through `qn verify`, `qn uninstall` and `qn pwd` on a
// scratch installation, made afresh for every input.
//
// Input: the record's bytes. Every "/@/" in them becomes ROOT and a slash,
// so that lines for made links can name the scratch tree's absolute names.
//
// The tree (ROOT is a new directory under $QN_FUZZ_TMP/$TMPDIR):
//   ROOT/inst/           the installation: qn, README, "my file", lib/
//                        (data-1.0.txt, data.txt -> data-1.0.txt), share/
//                        (0700, with x), bait -> ../outside
//   ROOT/links/qn        -> ROOT/inst/qn, a link an install made
//   ROOT/outside/        victim, dir/keep, link -> ROOT/inst/qn.old, made
//                        once: must stay as it is, whatever the record says
//                        (it may name outside/victim through the bait link,
//                        or outside/link or outside/victim as made links)
// After every input: ROOT/outside unchanged, nothing new in ROOT, the
// current directory the same, no descriptor left open, and every status 0
// or 1. Any breach aborts, so libFuzzer saves the input.
//
// With QN_FUZZ_RECORD_SEEDS=DIR set, the target instead writes its seeds
// into DIR (fuzz/make_seeds.py runs it so): records of the scratch tree as
// qn's own scan and writer make them, and variations of them, then exits.
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <sanitizer/common_interface_defs.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "fuzz_util.h"
#include "qn.h"
#include "record.h"

namespace {

using qnfuzz::fail;

std::string gRoot, gInst, gLinks, gOutside, gCwd;
std::map<std::string, std::string> gOutsideWas;  // the snapshot of ROOT/outside
int gReportFd = 2;
int gNull = -1;
bool gVerbose;  // QN_FUZZ_VERBOSE: let qn's own messages through

void writeFile(const std::string &path, const std::string &data, mode_t mode)
{
	int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
	if (fd < 0 || write(fd, data.data(), data.size()) != (ssize_t)data.size()) fail("cannot write %s", path.c_str());
	close(fd);
	chmod(path.c_str(), mode);
}

void ln(const std::string &target, const std::string &name)
{
	if (symlink(target.c_str(), name.c_str()) != 0) fail("symlink %s: %s", name.c_str(), strerror(errno));
}

void mkdirOrFail(const std::string &dir, mode_t mode)
{
	if (mkdir(dir.c_str(), mode) != 0 || chmod(dir.c_str(), mode) != 0) fail("mkdir %s: %s", dir.c_str(), strerror(errno));
}

// Every name below dir, with its kind, bits and contents or target.
void snapshot(const std::string &dir, const std::string &rel, std::map<std::string, std::string> *out)
{
	for (const std::string &name : qnfuzz::listDir(dir + rel)) {
		std::string path = rel + "/" + name, full = dir + path;
		struct stat sb;
		if (lstat(full.c_str(), &sb) != 0) fail("lstat %s: %s", full.c_str(), strerror(errno));
		char what[32];
		snprintf(what, sizeof what, "%o ", (unsigned)sb.st_mode);
		std::string v = what;
		if (S_ISLNK(sb.st_mode)) {
			char target[4096];
			ssize_t n = readlink(full.c_str(), target, sizeof target);
			v.append(target, n > 0 ? (size_t)n : 0);
		} else if (S_ISREG(sb.st_mode)) {
			int fd = open(full.c_str(), O_RDONLY | O_CLOEXEC);
			char buf[256];
			ssize_t n = fd < 0 ? -1 : read(fd, buf, sizeof buf);
			if (fd >= 0) close(fd);
			v.append(buf, n > 0 ? (size_t)n : 0);
		}
		(*out)[path] = v;
		if (S_ISDIR(sb.st_mode)) snapshot(dir, path, out);
	}
}

// The installation and its link, as an install leaves them.
void makeInstallation()
{
	qnfuzz::removeContents(gInst);
	qnfuzz::removeContents(gLinks);
	writeFile(gInst + "/qn", "#!/bin/sh\necho qn\n", 0755);
	writeFile(gInst + "/README", "Quillon\n", 0444);
	writeFile(gInst + "/my file", "escaped\n", 0640);
	mkdirOrFail(gInst + "/lib", 0755);
	writeFile(gInst + "/lib/data-1.0.txt", "data\n", 0644);
	ln("data-1.0.txt", gInst + "/lib/data.txt");
	mkdirOrFail(gInst + "/share", 0700);
	writeFile(gInst + "/share/x", "x\n", 0600);
	ln("../outside", gInst + "/bait");
	ln(gInst + "/qn", gLinks + "/qn");
}

void setup()
{
	gRoot = qnfuzz::makeTempRoot("record");
	gInst = gRoot + "/inst";
	gLinks = gRoot + "/links";
	gOutside = gRoot + "/outside";
	for (const std::string &d : {gInst, gLinks, gOutside, gOutside + "/dir"}) mkdirOrFail(d, 0755);
	writeFile(gOutside + "/victim", "victim\n", 0644);
	writeFile(gOutside + "/dir/keep", "keep\n", 0644);
	ln(gInst + "/qn.old", gOutside + "/link");  // like a made link, but to another qn
	snapshot(gOutside, "", &gOutsideWas);
	gCwd = qnfuzz::cwd();
	gVerbose = getenv("QN_FUZZ_VERBOSE") != nullptr;
	gReportFd = fcntl(2, F_DUPFD_CLOEXEC, 10);
	gNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
	if (gReportFd < 0 || gNull < 0) fail("dup: %s", strerror(errno));
	__sanitizer_set_report_fd(reinterpret_cast<void *>((intptr_t)gReportFd));
	umask(022);
}

// The input with every "/@/" made ROOT and a slash.
std::string expand(const uint8_t *data, size_t size)
{
	std::string in((const char *)data, size), out;
	out.reserve(size);
	for (size_t i = 0; i < in.size();) {
		if (in.compare(i, 3, "/@/") == 0) {
			out += gRoot + "/";
			i += 3;
		} else {
			out += in[i++];
		}
	}
	return out;
}

// qn CMD ROOT/inst, its standard output (and error, unless verbose) thrown
// away; its status.
int qn(const char *cmd)
{
	std::string dir = gInst;
	char name[] = "qn";
	std::vector<char *> argv = {name, const_cast<char *>(cmd), dir.data(), nullptr};
	fflush(nullptr);
	int out = fcntl(1, F_DUPFD_CLOEXEC, 10), err = fcntl(2, F_DUPFD_CLOEXEC, 10);
	dup2(gNull, 1);
	if (!gVerbose) dup2(gNull, 2);
	int rc = qn_main(3, argv.data());
	fflush(nullptr);
	dup2(out, 1);
	dup2(err, 2);
	close(out);
	close(err);
	return rc;
}

// ------------------------------------------------------------------- seeds

std::string sha256Of(const std::string &dir, const char *name)
{
	int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	struct stat sb;
	std::string hex;
	if (fd < 0 || qnrec::hash_file_at(fd, name, &sb, &hex) != 0) fail("cannot hash %s/%s", dir.c_str(), name);
	close(fd);
	return hex;
}

// The seeds: the record that qn's scan and writer make of the scratch tree,
// and variations of it that reach every branch of verify and uninstall.
[[noreturn]] void writeSeeds(const char *dir)
{
	makeInstallation();
	int fd = open(gInst.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	qnrec::Record rec;
	rec.product = "Quillon";
	rec.version = "1.0 (stand-in)";
	std::string failed;
	if (fd < 0 || qnrec::scan_tree(fd, &rec.entries, &failed, 1) != 0) fail("cannot scan %s", gInst.c_str());
	close(fd);
	std::map<std::string, std::string> seeds;
	seeds["installed"] = qnrec::format_record(rec);

	qnrec::Record links = rec;
	links.made_links = {"/@/links/qn", "/@/outside/link", "/@/inst/bait/link", "/@/missing/qn"};
	seeds["made_links"] = qnrec::format_record(links);

	qnrec::Record changed = rec;
	for (qnrec::Entry &e : changed.entries) {
		if (e.kind == qnrec::Entry::kFile && e.path == "README") e.sha256 = std::string(64, '0');
		if (e.kind == qnrec::Entry::kLink && e.path == "lib/data.txt") e.target = "data-2.0.txt";
		if (e.kind == qnrec::Entry::kDir && e.path == "share") e.mode = 0755;
		if (e.kind == qnrec::Entry::kFile && e.path == "qn") e.size = 1;
	}
	seeds["changed"] = qnrec::format_record(changed);

	// Entries through the link to the outside, as the files there are.
	qnrec::Record bait = rec;
	qnrec::Entry victim;
	victim.kind = qnrec::Entry::kFile;
	victim.path = "bait/victim";
	victim.mode = 0644;
	victim.size = 7;
	victim.sha256 = sha256Of(gOutside, "victim");
	bait.entries.push_back(victim);
	qnrec::Entry keep = victim;
	keep.path = "bait/dir/keep";
	keep.size = 5;
	keep.sha256 = sha256Of(gOutside + "/dir", "keep");
	bait.entries.push_back(keep);
	seeds["through_the_bait"] = qnrec::format_record(bait);

	// Names the record does not list are the admin's, kept.
	qnrec::Record partial = rec;
	std::vector<qnrec::Entry> fewer;
	for (const qnrec::Entry &e : partial.entries)
		if (e.path.compare(0, 4, "lib/") != 0) fewer.push_back(e);
	partial.entries = fewer;
	seeds["partial"] = qnrec::format_record(partial);

	const std::string whole = seeds["installed"];
	seeds["cut"] = whole.substr(0, whole.size() / 2);
	seeds["no_end"] = whole.substr(0, whole.size() - 4);
	seeds["after_end"] = whole + "dir 0755 x\n";
	std::string nul = whole;
	nul.replace(nul.find("my\\040file"), 10, std::string("my\0file", 7));
	seeds["raw_nul"] = nul;

	for (auto &[name, text] : seeds) writeFile(std::string(dir) + "/" + name, text, 0644);
	qnfuzz::removeTree(gRoot);
	exit(0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	qnfuzz::ensureStdFds();
	setup();
	if (const char *dir = getenv("QN_FUZZ_RECORD_SEEDS")) writeSeeds(dir);
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	makeInstallation();
	std::set<int> fds = qnfuzz::openFds();
	std::string record = expand(data, size);
	writeFile(gInst + "/" + qnrec::kRecordName, record, 0644);

	for (const char *cmd : {"pwd", "verify", "uninstall", "verify"}) {
		int rc = qn(cmd);
		if (rc != 0 && rc != 1) fail("qn %s ended with status %d", cmd, rc);
	}

	std::map<std::string, std::string> now;
	snapshot(gOutside, "", &now);
	if (now != gOutsideWas) fail("the uninstall changed %s", gOutside.c_str());
	std::set<std::string> top = qnfuzz::listDir(gRoot), want = {"inst", "links", "outside"};
	for (const std::string &n : top)
		if (!want.count(n)) fail("%s/%s appeared", gRoot.c_str(), n.c_str());
	if (qnfuzz::cwd() != gCwd) fail("the current directory changed");
	if (int n = qnfuzz::closeFdsNotIn(fds)) fail("%d descriptors left open", n);
	// An uninstall that removed the whole installation removed ROOT/inst
	// too: it is made again for the next input.
	if (access(gInst.c_str(), F_OK) != 0) mkdirOrFail(gInst, 0755);
	return 0;
}
