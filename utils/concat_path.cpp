// Joining two path names with one "/".
//
// concat_path(buf, first, second): buf (1024 bytes, may be first itself)
//   gets first and second joined by a single "/": a trailing "/." of first
//   and one leading "/" of second are dropped, and no "/" is added after a
//   first that already ends in one. A null or empty first gives second; a
//   null or empty second gives first. When the result would need more than
//   1023 characters, buf gets the empty string and errno is ENAMETOOLONG;
//   nothing is written past the buffer.
#include "utils.h"

#include <errno.h>
#include <string.h>

namespace {

constexpr size_t kBuf = 1024;

void tooLong(char *buf)
{
	buf[0] = 0;
	errno = ENAMETOOLONG;
}

}  // namespace

void concat_path(char *buf, const char *first, const char *second)
{
	if (!second) second = "";
	if (!first || !*first) {
		size_t n = strlen(second);
		if (n >= kBuf) return tooLong(buf);
		memmove(buf, second, n + 1);
		return;
	}
	size_t base = strlen(first);
	if (!*second) {
		if (base >= kBuf) return tooLong(buf);
		memmove(buf, first, base + 1);
		return;
	}
	if (base > 1 && first[base - 2] == '/' && first[base - 1] == '.') base--;   // "a/." + "b" is "a/b"
	if (*second == '/') second++;
	bool slash = first[base - 1] != '/';
	size_t rest = strlen(second);
	if (base + slash + rest >= kBuf) return tooLong(buf);
	// Everything is measured before anything is written: buf may be first.
	memmove(buf, first, base);
	if (slash) buf[base++] = '/';
	memmove(buf + base, second, rest + 1);
}
