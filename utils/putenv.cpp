// The environment setter: sets variables from formats and owns the strings
// it hands to putenv, so that setting a variable again frees the string of
// the earlier setting.
#include "fileutils.h"
#include "utils.h"

#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

namespace {

// The numbers that this unit's messages carry ("utils/putenv:NN: ...").
enum Site : unsigned {
	kFormatMemory = 19,   // memory for the formatted NAME=VALUE
	kPutenv = 40,         // putenv refused it
};

}  // namespace

char **putenv_owned;

void putenv_fmt(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	char *s = vaprintf(fmt, ap);
	va_end(ap);
	QN_ASSERT("utils/putenv", kFormatMemory, s);

	char *eq = strchr(s, '=');
	if (!eq) {
		fprintf(stderr, "putenv: can't remove var '%s'\n", s);
		free(s);
		exit(1);
	}
	size_t nlen = (size_t)(eq - s);

	// The same value already set (by us or inherited): nothing changes.
	*eq = 0;
	const char *cur = getenv(s);
	*eq = '=';
	if (cur && !strcmp(cur, eq + 1)) {
		free(s);
		return;
	}

	// From here on the environment refers to s; it stays allocated.
	if (putenv(s) != 0) {
		my_perror("utils/putenv", kPutenv, s);
		exit(1);
	}

	// Only strings we made are freed; an inherited one is left alone.
	int i;
	EACH(putenv_owned) {
		if (!strncmp(putenv_owned[i], s, nlen + 1)) {
			free(putenv_owned[i]);
			putenv_owned[i] = s;
			return;
		}
	}
	putenv_owned = addLine(putenv_owned, s);
}
