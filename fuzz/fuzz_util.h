// Helpers shared by the fuzz targets: a private temporary tree, descriptor
// bookkeeping and a loud failure.
#pragma once

#include <set>
#include <string>

namespace qnfuzz {

// Prints "qn-fuzz: " and the message to stderr, then aborts, which libFuzzer
// reports as a crash and saves the input.
[[noreturn]] void fail(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Makes descriptors 0, 1 and 2 valid (opened on /dev/null where closed), so
// that files the code under test opens never land on them.
void ensureStdFds();

// A new directory "qnfuzz-NAME-N" (the first N free) under $QN_FUZZ_TMP, else $TMPDIR, else
// the current directory; returned as an absolute name without symbolic links.
// It is removed when the process exits normally.
std::string makeTempRoot(const char *name);

// Removes everything inside dir (not dir itself), never following symbolic
// links. Fails loudly if something cannot be removed.
void removeContents(const std::string &dir);

// Removes dir and everything in it.
void removeTree(const std::string &dir);

// The names in dir, "." and ".." left out.
std::set<std::string> listDir(const std::string &dir);

// The descriptors open in this process.
std::set<int> openFds();

// Closes every descriptor not in before; returns how many it closed.
int closeFdsNotIn(const std::set<int> &before);

// The current directory, or "" when it cannot be had.
std::string cwd();

}  // namespace qnfuzz
