// Shared reporting helpers: my_perror, chomp, the octal escapes of a shown
// text, the assertion report, and the report of an exception that nothing
// catches.
#include "utils.h"

#include <stdlib.h>
#include <errno.h>
#include <string.h>

#include <exception>

namespace {

// The number that this unit's assertion carries ("utils/utils:22: ...").
enum Site : unsigned {
	kChompNull = 22,   // chomp of no string
};

}  // namespace

void my_perror(const char *file, int line, const char *msg)
{
	int e = errno;
	progress_end();  // the report starts on a line of its own
	fprintf(stderr, "%s:%d: ", file, line);
	errno = e;   // fprintf may have changed it; perror must see the caller's
	perror(msg);
}

int chomp(char *s)
{
	QN_ASSERT("utils/utils", kChompNull, s);
	size_t n = strlen(s);
	size_t end = n;
	while (end > 0 && (s[end - 1] == '\n' || s[end - 1] == '\r')) end--;
	s[end] = 0;
	return end != n;
}

void qn_assert_fail(const char *file, unsigned line, const char *expr)
{
	fprintf(stderr, "%s:%u: failed assertion `%s'\n", file, line, expr);
	fflush(stderr);
	abort();
}

std::string octal_escaped(std::string_view s, const char *also)
{
	std::string out;
	out.reserve(s.size());
	for (unsigned char c : s) {
		if (c >= 0x20 && c < 0x7f && !strchr(also, c)) {
			out += (char)c;
		} else {
			const char oct[4] = {'\\', (char)('0' + (c >> 6)), (char)('0' + ((c >> 3) & 7)), (char)('0' + (c & 7))};
			out.append(oct, 4);
		}
	}
	return out;
}

void append_field_escaped(std::string *out, std::string_view s)
{
	size_t plain = 0;  // the start of the run not yet appended
	for (size_t i = 0; i < s.size(); i++) {
		unsigned char c = (unsigned char)s[i];
		if (c > ' ' && c != 0x7f && c != '\\') continue;
		out->append(s.data() + plain, i - plain);
		const char oct[4] = {'\\', (char)('0' + (c >> 6)), (char)('0' + ((c >> 3) & 7)), (char)('0' + (c & 7))};
		out->append(oct, 4);
		plain = i + 1;
	}
	out->append(s.data() + plain, s.size() - plain);
}

// libstdc++'s own handler names the exception's type through its demangler,
// 47 KB in each static program (the installer, the lode it carries, qn);
// this one prints what() alone, once, and aborts the same way. It replaces
// the library's because this unit is linked before the library is searched.
namespace __gnu_cxx {
void __verbose_terminate_handler()
{
	static bool called = false;
	if (!called) {
		called = true;
		const char *what = "an exception of an unknown type";
		try {
			if (std::exception_ptr e = std::current_exception()) std::rethrow_exception(e);
			what = "no exception (std::terminate was called)";
		} catch (const std::exception &e) {
			what = e.what();
		} catch (...) {
		}
		fprintf(stderr, "terminate called: %s\n", what);
	}
	abort();
}
}  // namespace __gnu_cxx
