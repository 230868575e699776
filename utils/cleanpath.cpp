// Path names cleaned by their text alone, and the last component of a path.
//
// cleanPath(path, out): writes to out (1024 bytes, may be path itself) the
//   path with runs of "/" made one, trailing "/" and "." components dropped,
//   and each ".." taking away the component before it; surplus ".." stay at
//   the front of a relative path, and after the "/" of an absolute path whose
//   components all cancel. A leading "x:" drive prefix is kept unchanged.
//   Nothing on disk is looked at. The result is never empty ("." at least),
//   so an empty out is the failure: the clean path would need more than 1023
//   characters, and errno is ENAMETOOLONG. Nothing is written past out.
// basenm(s): the part after the last "/" (s itself when there is none).
#include "utils.h"

#include <errno.h>
#include <string.h>

namespace {

// A result built backwards, from its end towards its front, in a fixed
// buffer; a piece that does not fit marks the whole result as failed.
class Backwards {
public:
	Backwards() { buf_[kSize - 1] = 0; }
	void prepend(const char *s, size_t n)
	{
		if (n > start_) {
			overflow_ = true;
			return;
		}
		start_ -= n;
		memcpy(buf_ + start_, s, n);
	}
	void prepend(const char *s) { prepend(s, strlen(s)); }
	bool empty() const { return start_ == kSize - 1; }
	size_t length() const { return kSize - 1 - start_; }
	bool overflow() const { return overflow_; }
	const char *str() const { return buf_ + start_; }

private:
	static constexpr size_t kSize = 1024;
	char buf_[kSize];
	size_t start_ = kSize - 1;
	bool overflow_ = false;
};

}  // namespace

void cleanPath(const char *path, char *out)
{
	long n = (long)strlen(path);
	long top = (n >= 2 && path[1] == ':') ? 2 : 0;   // the scan area is path[top, n)
	const char *s = path;
	Backwards res;
	int dotdot = 0;   // ".." components waiting for one to take away

	auto skipSlashes = [&](long &p) {
		while (p >= top && s[p] == '/') p--;
	};
	// s[p - len + 1 .. p] == lit, inside the scan area
	auto endsWith = [&](long p, const char *lit, long len) {
		return p - len + 1 >= top && memcmp(s + p - len + 1, lit, (size_t)len) == 0;
	};

	long p = n - 1;
	skipSlashes(p);
	while (p >= top) {
		if (p == top && s[p] == '.') break;   // a leading "." adds nothing
		if (p == top + 1 && s[top] == '.' && s[top + 1] == '.') {
			dotdot++;   // a leading ".."
			break;
		}
		if (endsWith(p, "/..", 3)) {
			dotdot++;
			p -= 3;
		} else if (endsWith(p, "/.", 2)) {
			p -= 2;
		} else {
			long q = p;   // the component is s[q .. p]
			while (q > top && s[q - 1] != '/') q--;
			if (dotdot) {
				dotdot--;   // taken away by a later ".."
			} else {
				if (!res.empty()) res.prepend("/", 1);
				res.prepend(s + q, (size_t)(p - q + 1));
			}
			if (q == top) break;
			p = q - 1;
		}
		skipSlashes(p);
	}

	bool rooted = top < n && s[top] == '/';
	if (res.empty() || !rooted) {
		for (; dotdot > 0; dotdot--) {
			if (!res.empty()) res.prepend("/", 1);
			res.prepend("..", 2);
		}
		if (rooted) res.prepend("/", 1);
	} else {
		res.prepend("/", 1);   // surplus ".." above the root are dropped
	}
	if (top) res.prepend(s, 2);

	if (res.overflow()) {
		out[0] = 0;
		errno = ENAMETOOLONG;
		return;
	}
	size_t len = res.length();
	if (len == 0) {
		memcpy(out, ".", 2);
	} else {
		memmove(out, res.str(), len + 1);
		if (len == 2 && out[1] == ':') memcpy(out + 2, "/", 2);   // a bare prefix "x:" gets its "/"
	}
}

char *basenm(char *s)
{
	char *slash = strrchr(s, '/');
	return slash ? slash + 1 : s;
}
