// Fuzz target for cleanPath (unit utils/cleanpath).
//
// The input, cut at its first NUL, is a path. cleanPath works backwards over
// the text; the check here is a forward model of the same rules (a stack of
// components, surplus ".." kept in front of a relative path and dropped from
// an absolute one unless nothing else is left, the two-character drive
// prefix). Also checked: the result in place equals the result into another
// buffer, cleaning the result again follows the same model, and nothing is
// written past the 1024-byte output buffer whatever the input's length
// (longer paths are not provided for, so only memory safety and termination
// are checked for them).
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "fuzz_util.h"
#include "utils.h"

namespace {

using qnfuzz::fail;

constexpr size_t kBuf = 1024;

std::string referenceClean(const std::string &path)
{
	std::string prefix;
	std::string area = path;
	if (path.size() >= 2 && path[1] == ':') {
		prefix = path.substr(0, 2);
		area = path.substr(2);
	}
	bool abs = !area.empty() && area[0] == '/';
	std::vector<std::string> stack;
	size_t surplus = 0;
	size_t i = 0;
	while (i <= area.size()) {
		size_t j = area.find('/', i);
		if (j == std::string::npos) j = area.size();
		std::string comp = area.substr(i, j - i);
		if (comp == "..") {
			if (!stack.empty())
				stack.pop_back();
			else
				surplus++;
		} else if (!comp.empty() && comp != ".") {
			stack.push_back(comp);
		}
		i = j + 1;
	}
	std::string r;
	if (stack.empty() || !abs) {
		std::vector<std::string> parts(surplus, "..");
		parts.insert(parts.end(), stack.begin(), stack.end());
		for (size_t k = 0; k < parts.size(); k++) r += (k ? "/" : "") + parts[k];
		if (abs) r = "/" + r;
	} else {
		for (const std::string &c : stack) r += "/" + c;
	}
	r = prefix + r;
	if (r.empty()) r = ".";
	if (r.size() == 2 && r[1] == ':') r += "/";
	return r;
}

// cleanPath into a heap block of exactly 1024 bytes, so that AddressSanitizer
// sees any write past it.
std::string clean(const std::string &in)
{
	char *out = static_cast<char *>(malloc(kBuf));
	memset(out, 'X', kBuf);
	cleanPath(in.c_str(), out);
	size_t len = strnlen(out, kBuf);
	if (len == kBuf) fail("cleanPath of a %zu-byte path left no NUL in the buffer", in.size());
	std::string r(out, len);
	free(out);
	return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	std::string path(reinterpret_cast<const char *>(data), strnlen(reinterpret_cast<const char *>(data), size));
	std::string got = clean(path);
	if (path.size() >= kBuf) return 0;  // longer paths: memory safety only

	std::string want = referenceClean(path);
	if (got != want) fail("cleanPath(\"%s\") = \"%s\", expected \"%s\"", path.c_str(), got.c_str(), want.c_str());

	// In place: out may be path itself.
	char *buf = static_cast<char *>(malloc(kBuf));
	memcpy(buf, path.c_str(), path.size() + 1);
	cleanPath(buf, buf);
	if (got != buf) fail("cleanPath(\"%s\") in place = \"%s\", not \"%s\"", path.c_str(), buf, got.c_str());
	free(buf);

	// Cleaning a clean path keeps it, except where the result itself starts
	// a drive prefix ("b/../x:" gives "x:", which then gives "x:/"): the model
	// says which.
	std::string again = clean(got);
	if (again != referenceClean(got))
		fail("cleanPath(\"%s\") = \"%s\", cleaned again \"%s\"", path.c_str(), got.c_str(), again.c_str());
	return 0;
}
