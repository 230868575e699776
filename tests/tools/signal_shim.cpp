// A library the tests preload into a program to interrupt it at an exact
// moment: just after a call has made something that the program must clean
// up, a window far too short for a signal sent from outside to hit.
//
// QN_SHIM_SIGNAL_AFTER=NAME (mkdtemp or mkstemp): once NAME has succeeded,
// the process sends itself SIGTERM before the call returns. The variable
// and LD_PRELOAD are taken out of the environment when the library loads,
// so that the programs the process starts run without it.
#include <dlfcn.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>

namespace {

char g_after[16];

__attribute__((constructor)) void take_trigger()
{
	if (const char *v = getenv("QN_SHIM_SIGNAL_AFTER")) strncpy(g_after, v, sizeof g_after - 1);
	unsetenv("QN_SHIM_SIGNAL_AFTER");
	unsetenv("LD_PRELOAD");
}

template <class F>
F next(const char *name)
{
	return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

void signal_after(const char *name, bool made)
{
	if (made && !strcmp(g_after, name)) raise(SIGTERM);
}

}  // namespace

extern "C" char *mkdtemp(char *tmpl)
{
	char *made = next<char *(*)(char *)>("mkdtemp")(tmpl);
	signal_after("mkdtemp", made != nullptr);
	return made;
}

extern "C" int mkstemp(char *tmpl)
{
	int fd = next<int (*)(char *)>("mkstemp")(tmpl);
	signal_after("mkstemp", fd >= 0);
	return fd;
}
