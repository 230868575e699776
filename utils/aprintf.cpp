// aprintf: printf into a string of exactly the right size.
#include "utils.h"

#include <stdlib.h>
#include <string.h>

char *vaprintf(const char *fmt, va_list ap)
{
	// First guess: the format's length plus 64. After each attempt with size
	// bytes, n (vsnprintf's count) decides: n < size - 1 fits; a negative n,
	// or n exactly size - 1 (which some C libraries report for a cut result),
	// doubles the size; anything else gives exactly n + 2.
	size_t size = strlen(fmt) + 64;
	for (;;) {
		char *buf = static_cast<char *>(malloc(size));
		if (!buf) return nullptr;
		va_list copy;
		va_copy(copy, ap);
		int n = vsnprintf(buf, size, fmt, copy);
		va_end(copy);
		if (n >= 0 && static_cast<size_t>(n) < size - 1) return buf;
		free(buf);
		if (n < 0 || static_cast<size_t>(n) == size - 1)
			size *= 2;
		else
			size = static_cast<size_t>(n) + 2;
	}
}

char *aprintf(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	char *s = vaprintf(fmt, ap);
	va_end(ap);
	return s;
}
