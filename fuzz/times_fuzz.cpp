// Fuzz target of the times table's parser (unit installer/times): the input
// is a table's bytes, as the payload holds them after its digest was
// checked. decode_times trusts no count or length in it; what it accepts
// must be what the layout promises, checked here against a model of the
// rules: paths beneath the tree (no empty, "." or ".." component, no NUL, at
// most 1023 bytes), in strictly increasing byte order, the empty path (the
// top) only as a directory, nanoseconds below a second. A refusal leaves no
// entries. An accepted table encodes again to no more bytes (encode_times
// shares the longest prefixes) and decodes back to the same entries.
#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "fuzz_util.h"
#include "times.h"

namespace {

using qnfuzz::fail;

bool beneath(const std::string &path)
{
	if (path.size() > 1023) return false;
	size_t i = 0;
	for (;;) {
		size_t j = path.find('/', i);
		std::string part = path.substr(i, j == std::string::npos ? std::string::npos : j - i);
		if (part.empty() || part == "." || part == ".." || part.find('\0') != std::string::npos) return false;
		if (j == std::string::npos) return true;
		i = j + 1;
	}
}

bool same(const std::vector<tree_time> &a, const std::vector<tree_time> &b)
{
	if (a.size() != b.size()) return false;
	for (size_t i = 0; i < a.size(); i++) {
		if (a[i].path != b[i].path || a[i].dir != b[i].dir || a[i].sec != b[i].sec || a[i].nsec != b[i].nsec)
			return false;
	}
	return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	std::vector<tree_time> got(1);  // whatever was there goes
	if (decode_times(data, size, &got)) {
		if (!got.empty()) fail("a refused table left %zu entries", got.size());
		return 0;
	}
	for (size_t i = 0; i < got.size(); i++) {
		const tree_time &t = got[i];
		if (t.path.empty() ? !t.dir : !beneath(t.path)) fail("entry %zu: a path the layout forbids", i);
		if (i > 0 && !(got[i - 1].path < t.path)) fail("entry %zu: out of order", i);
		if (t.nsec >= 1000000000) fail("entry %zu: %u nanoseconds", i, t.nsec);
	}
	std::string again = encode_times(got);
	if (again.size() > size) fail("encoded again, %zu bytes grew to %zu", size, again.size());
	std::vector<tree_time> back;
	if (const char *fault = decode_times((const unsigned char *)again.data(), again.size(), &back))
		fail("its own encoding is refused: %s", fault);
	if (!same(got, back)) fail("its own encoding reads back otherwise");
	if (encode_times(back) != again) fail("two encodings of one table differ");
	return 0;
}
