// Fuzz target for shellSplit and shellquote (unit utils/lines).
//
// The input, cut at its first NUL, is one command line. A small reference
// splitter written from the splitting rules decides first whether the line is
// refused:
//  - accepted: shellSplit runs in this process and its elements (text, kind
//    byte, exact block size) must equal the reference's; if it exits instead,
//    libFuzzer reports "fuzz target exited", which is a finding;
//  - refused: shellSplit ends the process on a refused line, so it runs in a
//    forked child (for one refused line in eight, picked by content); the
//    child must exit with status 1 after writing exactly the reference's
//    message, and an exit there is never a crash.
// Last, shellquote of the input must come back from shellSplit as that one
// word whenever the quoting rules promise it.
#include <errno.h>
#include <malloc.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "fuzz_util.h"
#include "utils.h"

namespace {

using qnfuzz::fail;

struct Elem {
	std::string text;
	int kind;  // 0 word, 1 operator
	bool operator==(const Elem &o) const { return text == o.text && kind == o.kind; }
};

struct Split {
	bool refused = false;
	std::string message;  // when refused
	std::vector<Elem> elems;
};

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isOp(char c) { return c == '<' || c == '>' || c == '|'; }
bool isRefused(char c) { return strchr("$&()*;[]`", c) != nullptr && c != '\0'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The splitting rules, written independently of utils/lines: one pass over
// s from left to right, a case per kind of character, kept whole so that
// it reads against the rules as one list.
Split referenceSplit(const std::string &s)
{
	Split r;
	std::string buf;
	bool inword = false;
	size_t n = s.size(), i = 0;
	auto endWord = [&] {
		if (inword) r.elems.push_back({buf, 0});
		buf.clear();
		inword = false;
	};
	auto refuse = [&](const std::string &msg) {
		r.refused = true;
		r.message = msg;
		r.elems.clear();
		return r;
	};
	const std::string unhandled = "command line (" + s + ") contains unhandled shell expressions.\n";
	while (i < n) {
		char c = s[i];
		if (isBlank(c)) {
			endWord();
			i++;
			continue;
		}
		if (c == '\'') {
			size_t j = s.find('\'', i + 1);
			if (j == std::string::npos) return refuse("unmatched ' in (" + s + ")\n");
			buf.append(s, i + 1, j - i - 1);
			i = j + 1;
			inword = true;
			continue;
		}
		if (c == '"') {
			i++;
			for (;;) {
				if (i >= n) return refuse("unmatched \" in (" + s + ")\n");
				char q = s[i];
				if (q == '"') {
					i++;
					break;
				}
				if (q == '\\') {
					if (i + 1 >= n) return refuse("unmatched \" in (" + s + ")\n");
					char nx = s[i + 1];
					if (nx == '\\' || nx == '"') {
						buf += nx;
						i += 2;
					} else {
						buf += '\\';
						i += 1;
					}
					continue;
				}
				buf += q;
				i++;
			}
			inword = true;
			continue;
		}
		if (isOp(c)) {
			if (c == '|' && i + 1 < n && s[i + 1] == '|') return refuse(unhandled);
			std::string tok = (c == '>' && i + 1 < n && s[i + 1] == '>') ? ">>" : std::string(1, c);
			endWord();
			r.elems.push_back({tok, 1});
			i += tok.size();
			continue;
		}
		if (isRefused(c)) return refuse(unhandled);
		if (c == '\\') {
			i++;
			if (i >= n) break;  // a trailing backslash is dropped
			c = s[i];
		}
		// An ordinary character, or the one after a backslash.
		if (isDigit(c) && i + 1 < n && (s[i + 1] == '<' || s[i + 1] == '>')) {
			size_t len = (i + 3 < n && s[i + 2] == '&' && isDigit(s[i + 3])) ? 4 : 2;
			endWord();
			r.elems.push_back({s.substr(i, len), 1});
			i += len;
			continue;
		}
		buf += c;
		inword = true;
		i++;
	}
	endWord();
	return r;
}

std::string show(const std::string &s)
{
	std::string o = "\"";
	for (unsigned char c : s) {
		if (c == '"' || c == '\\') {
			o += '\\';
			o += (char)c;
		} else if (c >= 32 && c < 127) {
			o += (char)c;
		} else {
			char b[8];
			snprintf(b, sizeof b, "\\x%02x", c);
			o += b;
		}
	}
	return o + "\"";
}

std::string showElems(const std::vector<Elem> &v)
{
	std::string o = "[";
	for (const Elem &e : v) o += " " + show(e.text) + (e.kind ? "(op)" : "");
	return o + " ]";
}

// Runs shellSplit in this process and converts its result; checks the block
// layout on the way.
std::vector<Elem> runSplit(const std::string &line)
{
	char **res = shellSplit(line.c_str());
	std::vector<Elem> out;
	int i;
	EACH(res) {
		const char *e = res[i];
		size_t len = strlen(e);
		int kind = (unsigned char)e[len + 1];
		if (kind != 0 && kind != 1)
			fail("shellSplit(%s): element %d has kind byte %d", show(line).c_str(), i, kind);
		// Under AddressSanitizer malloc_usable_size is the size asked for.
		size_t blk = malloc_usable_size(res[i]);
		if (blk != len + 2)
			fail("shellSplit(%s): element %d block is %zu bytes, not %zu", show(line).c_str(), i, blk,
			     len + 2);
		out.push_back({std::string(e, len), kind});
	}
	if (res && out.empty()) fail("shellSplit(%s): non-NULL result without elements", show(line).c_str());
	freeLines(res, free);
	return out;
}

// The child of a refused line: its exit status reaches the parent unchanged,
// before libFuzzer's own exit handler can claim the exit.
void passStatus(int status, void *) { _exit(status); }

// Runs shellSplit on a line the reference refuses, in a child, and checks
// status 1 and the exact message.
void checkRefused(const std::string &line, const std::string &message)
{
	int p[2];
	if (pipe(p) != 0) fail("pipe: %s", strerror(errno));
	fflush(stderr);
	pid_t pid = fork();
	if (pid < 0) fail("fork: %s", strerror(errno));
	if (pid == 0) {
		close(p[0]);
		dup2(p[1], 2);
		close(p[1]);
		on_exit(passStatus, nullptr);
		char **res = shellSplit(line.c_str());
		freeLines(res, free);
		_exit(100);  // it returned
	}
	close(p[1]);
	// The child is waited for before its message is read: the message fits
	// the pipe, and a read of a pipe whose writer is gone takes everything
	// at once. Reading while the child writes would loop as often as the
	// scheduler splits the writes, and that count would reach the coverage
	// feedback and make fixed-seed runs differ.
	int st;
	while (waitpid(pid, &st, 0) < 0) {
		if (errno != EINTR) fail("waitpid: %s", strerror(errno));
	}
	std::string err;
	char b[4096];
	for (;;) {
		ssize_t k = read(p[0], b, sizeof b);
		if (k < 0 && errno == EINTR) continue;
		if (k <= 0) break;
		err.append(b, (size_t)k);
	}
	close(p[0]);
	if (WIFEXITED(st) && WEXITSTATUS(st) == 100)
		fail("shellSplit(%s) returned; expected a refusal: %s", show(line).c_str(), show(message).c_str());
	if (!WIFEXITED(st) || WEXITSTATUS(st) != 1)
		fail("shellSplit(%s) ended with wait status %#x, expected exit 1; stderr %s", show(line).c_str(), st,
		     show(err).c_str());
	if (err != message)
		fail("shellSplit(%s) wrote %s, expected %s", show(line).c_str(), show(err).c_str(),
		     show(message).c_str());
}

const char kQuoteSet[] = " \t\n\r'\"<>|$&;[]*()\\";

void checkQuote(const std::string &s)
{
	char *q = shellquote(s.c_str());
	if (!q) fail("shellquote(%s) returned NULL", show(s).c_str());
	std::string qs = q;
	free(q);
	bool special = s.find_first_of(kQuoteSet) != std::string::npos;
	if (!special && qs != s) fail("shellquote(%s) = %s, expected a plain copy", show(s).c_str(), show(qs).c_str());
	if (special) {
		std::string expect = "\"";
		for (char c : s) {
			if (c == '"' || c == '\\') expect += '\\';
			expect += c;
		}
		expect += '"';
		if (qs != expect)
			fail("shellquote(%s) = %s, expected %s", show(s).c_str(), show(qs).c_str(), show(expect).c_str());
	}
	// shellSplit(shellquote(s)) is the one word s for every non-empty s that
	// holds a character of the quoting set or holds no backquote.
	if (s.empty() || (!special && s.find('`') != std::string::npos)) return;
	Split ref = referenceSplit(qs);
	if (ref.refused || ref.elems.size() != 1 || !(ref.elems[0] == Elem{s, 0})) {
		// The reference disagrees with the round-trip rule: the digit rule
		// makes "2>" from an unquoted digit before < or >, which the quoting
		// set always quotes, so this would be a harness fault.
		fail("reference split of shellquote(%s) = %s is not the word itself", show(s).c_str(), show(qs).c_str());
	}
	std::vector<Elem> got = runSplit(qs);
	if (got.size() != 1 || !(got[0] == Elem{s, 0}))
		fail("shellSplit(shellquote(%s)) = %s, expected the one word", show(s).c_str(), showElems(got).c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	qnfuzz::ensureStdFds();
	std::string line(reinterpret_cast<const char *>(data), strnlen(reinterpret_cast<const char *>(data), size));
	Split ref = referenceSplit(line);
	if (ref.refused) {
		// A fork per refused line would dominate the run time; a fixed
		// eighth of them, chosen by content so that a run is repeatable, is
		// checked in a child.
		if (std::hash<std::string>()(line) % 8 == 0) checkRefused(line, ref.message);
	} else {
		std::vector<Elem> got = runSplit(line);
		if (!(got == ref.elems))
			fail("shellSplit(%s) = %s, expected %s", show(line).c_str(), showElems(got).c_str(),
			     showElems(ref.elems).c_str());
	}
	checkQuote(line);
	return 0;
}
