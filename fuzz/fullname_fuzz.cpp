// Fuzz target for full_name (unit utils/fullname), in a private temporary
// tree with a few symbolic links:
//
//   ROOT/real/sub/
//   ROOT/base/            the current directory during the run
//   ROOT/base/d1/d2/, ROOT/base/d1/f
//   ROOT/base/l1 -> d1              ROOT/base/l2 -> ROOT/real (absolute)
//   ROOT/base/l3 -> l1/d2 (chain)   ROOT/base/fl -> d1/f (to a file)
//   ROOT/base/up -> ..              ROOT/base/d1/back -> ../l1
//   ROOT/base/loop -> loop          ROOT/base/dang -> nowhere
//
// The input, cut at its first NUL, is the path. Checked for every input: no
// memory fault, the result is NUL-terminated inside its 1024-byte buffer, and
// the current directory is the same afterwards. For paths that fit: the result
// is absolute and clean, and it equals what a model of the resolution gives
// (the directory part replaced by the physical directory reached through it,
// shortened from the right until it can be entered, the last component never
// resolved; unresolved when the directory reached has no name).
#include <errno.h>
#include <limits.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "fuzz_util.h"
#include "utils.h"

namespace {

using qnfuzz::fail;

std::string gRoot, gBase;

void mk(const std::string &rel) { mkdir((gRoot + "/" + rel).c_str(), 0755); }
void ln(const std::string &target, const std::string &rel)
{
	if (symlink(target.c_str(), (gRoot + "/" + rel).c_str()) != 0) fail("symlink %s: %s", rel.c_str(), strerror(errno));
}

void setup()
{
	gRoot = qnfuzz::makeTempRoot("fullname");
	gBase = gRoot + "/base";
	for (const char *d : {"real", "real/sub", "base", "base/d1", "base/d1/d2"}) mk(d);
	FILE *f = fopen((gRoot + "/base/d1/f").c_str(), "w");
	if (!f) fail("cannot create a file in %s", gRoot.c_str());
	fclose(f);
	ln("d1", "base/l1");
	ln(gRoot + "/real", "base/l2");
	ln("l1/d2", "base/l3");
	ln("d1/f", "base/fl");
	ln("..", "base/up");
	ln("../l1", "base/d1/back");
	ln("loop", "base/loop");
	ln("nowhere", "base/dang");
	if (chdir(gBase.c_str()) != 0) fail("chdir %s: %s", gBase.c_str(), strerror(errno));
	setenv("PWD", gBase.c_str(), 1);
}

std::string clean(const std::string &p)
{
	char out[1024];
	cleanPath(p.c_str(), out);
	return out;
}

// The link test that full_name makes before it changes directory: every
// leading part, then the whole path; a missing part ends the test with "no".
bool hasLink(const std::string &path)
{
	errno = 0;
	struct stat sb;
	for (size_t i = 1; i < path.size(); i++) {
		if (path[i] != '/') continue;
		std::string part = path.substr(0, i);
		if (lstat(part.c_str(), &sb) == 0) {
			if (S_ISLNK(sb.st_mode)) return true;
		}
		if (errno == ENOENT) return false;
	}
	return lstat(path.c_str(), &sb) == 0 && S_ISLNK(sb.st_mode);
}

// Whether chdir can enter d; phys gets the physical name the kernel gives
// for the directory reached, or "" when it has none (removed, or outside
// our root, like "/proc/2/cwd" of a process in another mount namespace).
bool enter(const std::string &d, std::string &phys)
{
	struct stat sb;
	if (stat(d.c_str(), &sb) != 0 || !S_ISDIR(sb.st_mode) || access(d.c_str(), X_OK) != 0) return false;
	if (chdir(d.c_str()) != 0) return false;
	char buf[PATH_MAX];
	phys = getcwd(buf, sizeof buf) ? buf : "";
	if (chdir(gBase.c_str()) != 0) fail("chdir back to %s: %s", gBase.c_str(), strerror(errno));
	return true;
}

std::string dirPart(const std::string &p)
{
	std::string copy = p;
	return dirname(copy.data());  // the library's dirname; its table is tested on its own
}

// The model's result, or "" when no name can be formed (the unresolved name
// does not fit). A directory part that leads nowhere named, or whose
// physical name and the tail do not fit together, stays unresolved.
std::string model(const std::string &cpath)
{
	const std::string unresolved = cpath[0] == '/' ? cpath : gBase + "/" + cpath;
	if (unresolved.size() >= 1024) return "";
	std::string dir = gBase, tail = cpath;
	if (hasLink(cpath)) {
		std::string d = dirPart(cpath);
		if (d != ".") {
			size_t slash = cpath.rfind('/');
			tail = slash == std::string::npos ? cpath : cpath.substr(slash + 1);
			for (;;) {
				std::string phys;
				if (enter(d, phys)) {
					if (phys.empty()) return clean(unresolved);
					dir = phys;
					break;
				}
				size_t k = d.rfind('/');
				if (k == std::string::npos || k == 0) {
					tail = cpath;
					break;
				}
				tail = d.substr(k + 1) + "/" + tail;
				d = d.substr(0, k);
			}
		}
	}
	std::string joined = tail[0] == '/' ? tail : dir + "/" + tail;
	if (joined.size() >= 1024) return clean(unresolved);
	return clean(joined);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (gRoot.empty()) setup();
	qnfuzz::ensureStdFds();
	std::string path(reinterpret_cast<const char *>(data), strnlen(reinterpret_cast<const char *>(data), size));

	char *res = full_name(path.c_str());
	if (!res) fail("full_name(\"%s\") returned NULL", path.c_str());
	size_t len = strnlen(res, 1024);
	if (len == 1024) fail("full_name of a %zu-byte path left no NUL in its buffer", path.size());
	std::string got(res, len);
	std::string here = qnfuzz::cwd();
	if (here != gBase) {
		if (chdir(gBase.c_str()) != 0) fail("chdir back: %s", strerror(errno));
		fail("full_name(\"%s\") left the current directory at \"%s\"", path.c_str(), here.c_str());
	}
	if (path.size() >= 1024) return 0;  // longer paths: memory safety only

	std::string cpath = clean(path);
	std::string want = model(cpath);
	if (want.empty()) return 0;
	if (got.empty() || got[0] != '/') fail("full_name(\"%s\") = \"%s\" is not absolute", path.c_str(), got.c_str());
	if (got != want)
		fail("full_name(\"%s\") = \"%s\", expected \"%s\" (clean path \"%s\")", path.c_str(), got.c_str(),
		     want.c_str(), cpath.c_str());
	return 0;
}
