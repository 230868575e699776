// Command pipelines without a shell: safe_system, safe_popen, popenvp,
// safe_pclose, shell, and safe_fclose, which refuses the streams of the
// pipe-stream table.
//
// A command line is split by shellSplit() into words and operator tokens and
// run here: "|" joins commands with pipes, "<", ">", ">>", "N<", "N>" and
// "N>&M" redirect the descriptors that the commands inherit. Every process
// is started by qn_spawnvp(), so no shell ever sees the line.
//
// The redirections act on the caller's own descriptors 0 to 2 while the
// pipeline is set up and are undone before the call returns, whether the
// pipeline started or not. Redirections of descriptors 3 to 9 are refused
// ("Unknown shell function"): no command could see them, since every child
// closes descriptors 3 to 99, and acting on them would close or replace the
// caller's own descriptors. "N>&M" with N from 0 to 2 may still name any M.
//
// A redirection that is the last token has no file name: it is reported as
// a failed open naming the operator ("utils/system:83: >: No such file or
// directory"; line 61 for an input redirection) and nothing is started.
//
// A failed pipeline kills the commands it had already started with SIGKILL
// and reaps them, so that no child is left behind for the caller.
//
// Return:
//   safe_system   the combined wait status (the status of the rightmost
//                 command that did not end with 0, or 0), or -1 when the
//                 pipeline could not be started
//   safe_popen, popenvp   a stream to close with safe_pclose, or null
//   safe_pclose   the combined wait status; -1 with EBADF for a null stream
//   shell         $QN_SHELL itself when set, else a new path of bash, ksh
//                 or sh that the caller frees
#include "utils.h"

#include "internal.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

struct popen_child child[MAX_POPEN];

namespace {

constexpr const char *SRC = "utils/system";

// The numbers that this unit's messages carry ("utils/system:NN: ...").
// Scripts and users see them, so they stay fixed when the code moves.
enum Site : unsigned {
	kPipeToNext = 37,        // a pipe between two commands of a pipeline
	kStartEmpty = 44,        // a command of a pipeline has a word
	kStartBound = 46,        // ... and at most 98 of them
	kRedirectIn = 61,        // "<": the file could not be opened
	kSaveFd = 71,            // a copy of the caller's 0, 1 or 2
	kRedirectOut = 83,       // ">" or ">>": the file could not be opened
	kLastEmpty = 100,        // the last command of a pipeline has a word
	kLastBound = 102,        // ... and at most 98 of them
	kPopenPipe = 201,        // safe_popen's pipe
	kPopenStream = 233,      // ... its stream
	kPopenvpFd = 271,        // popenvp's descriptor
	kPopenvpStream = 273,    // ... its stream
	kPcloseKnown = 296,      // safe_pclose of a stream popen made
	kPopenFreeSlot = 318,    // a free slot for one more stream
	kNoShell = 338,          // shell(): none of bash, ksh, sh on PATH
};

// Moves descriptor from onto descriptor to. When they are the same the
// close-on-exec flag is cleared instead, since to is meant for a child.
void moveFd(int from, int to)
{
	if (from == to) {
		fcntl(to, F_SETFD, 0);
		return;
	}
	dup2(from, to);
	close(from);
}

// A copy of descriptor n kept while a pipeline is set up in *saved; -1 there
// when n is closed. Copies live at 10 or above where the descriptor limit
// allows, so that "N>&M" with M from 3 to 9 means the caller's own
// descriptor M. 0 when no copy can be made, after the report.
bool saveFd(int n, int *saved)
{
	*saved = fcntl(n, F_DUPFD_CLOEXEC, 10);
	if (*saved < 0 && errno != EBADF) *saved = fcntl(n, F_DUPFD_CLOEXEC, 0);
	if (*saved >= 0 || errno == EBADF) return true;
	my_perror(SRC, kSaveFd, "dup");
	return false;
}

// Puts a saved copy back on n (or closes n again when it was closed) and
// releases the copy. errno stays what the pipeline's failure left.
void restoreFd(int saved, int n)
{
	qn::SaveErrno keep;
	if (saved < 0) {
		close(n);
		return;
	}
	dup2(saved, n);
	close(saved);
}

// A close-on-exec pipe whose ends are both above 2. A caller with one of
// its descriptors 0 to 2 closed would otherwise get that number for an end,
// and moving the ends onto 0 to 2 would then mix them up. 0 on failure, with
// errno set and nothing left open.
int pipeAbove2(int p[2])
{
	if (pipe2(p, O_CLOEXEC) < 0) return -1;
	for (int k = 0; k < 2; k++) {
		if (p[k] > 2) continue;
		int moved = fcntl(p[k], F_DUPFD_CLOEXEC, 3);
		if (moved < 0) {
			qn::SaveErrno keep;
			close(p[0]);
			close(p[1]);
			return -1;
		}
		close(p[k]);
		p[k] = moved;
	}
	return 0;
}

// Waits for exactly pid; its wait status, or -1 when the wait fails.
int waitFor(pid_t pid)
{
	int status;
	return wait_child(pid, &status) == pid ? status : -1;
}

pid_t pidAt(char **pids, int i)
{
	return (pid_t)(long)pids[i];
}

// The combined wait status: the status of the rightmost process that did
// not end with 0, or 0.
int waitAll(char **pids)
{
	int result = 0, i;
	EACH_INDEX(pids, i) {
		int status = waitFor(pidAt(pids, i));
		if (status != 0) result = status;
	}
	return result;
}

// Kills and reaps every process of a pipeline that failed.
void killAll(char **pids)
{
	qn::SaveErrno keep;
	int i;
	EACH_INDEX(pids, i) kill(pidAt(pids, i), SIGKILL);
	EACH_INDEX(pids, i) waitFor(pidAt(pids, i));
}

// The operator forms that take the next token as a file name: "<", ">",
// ">>", "N<", "N>". 0 for any other token.
int fileRedirection(const char *tok)
{
	if (!strcmp(tok, "<") || !strcmp(tok, ">") || !strcmp(tok, ">>")) return 1;
	return tok[0] >= '0' && tok[0] <= '9' && (tok[1] == '<' || tok[1] == '>') && !tok[2];
}

// Opens file onto descriptor target for a redirection; 0 when the open fails,
// after its report.
bool openOnto(int target, const char *file, int flags, int line)
{
	int fd = open(file, flags, 0664);
	if (fd < 0) {
		my_perror(SRC, line, file);
		return false;
	}
	moveFd(fd, target);
	if (flags & O_WRONLY) lseek(target, 0, SEEK_END);
	return true;
}

void unknownToken(const char *tok, const char *cmd)
{
	fprintf(stderr, "Unknown shell function (%s) in (%s)\n", tok, cmd);
}

// A pipeline as it is started, command by command: the words of the command
// being collected, the processes started so far, and the caller's
// descriptors (copies), where a command that is not piped on writes.
class PipelineStart {
public:
	explicit PipelineStart(const int saved[3]) : saved_(saved) {}

	// Words past the last slot are counted but never stored, so the bound
	// assertion sees them without any overflow.
	void word(char *tok)
	{
		if (ac < sizeof(av) / sizeof(char *)) av[ac] = tok;
		ac++;
	}
	// The operator token tokens[*i] applied; *i moves past a file name it
	// takes. False when it failed (reported) or is unknown.
	bool apply(char **tokens, int *i, const char *cmd);
	// The command collected so far started as the last one; false when it
	// could not be.
	bool startLast() { return add(start(kLastEmpty, kLastBound)); }
	// The processes started, leftmost first (null: none); the caller owns them.
	char **pids() const { return pids_; }

private:
	pid_t start(unsigned emptyLine, unsigned boundLine);
	bool add(pid_t pid);
	bool pipeTo();

	const int *saved_;
	// Named as the assertions' texts name them.
	char *av[100];
	size_t ac = 0;
	char **pids_ = nullptr;
};

pid_t PipelineStart::start(unsigned emptyLine, unsigned boundLine)
{
	QN_ASSERT(SRC, emptyLine, ac > 0);
	if (ac < sizeof(av) / sizeof(char *)) av[ac] = nullptr;
	ac++;
	QN_ASSERT(SRC, boundLine, ac < sizeof(av)/sizeof(char *));
	ac = 0;
	return qn_spawnvp(SPAWN_NOWAIT, av[0], av);
}

bool PipelineStart::add(pid_t pid)
{
	if (pid < 0) return false;
	pids_ = addLine(pids_, (void *)(long)pid);
	return true;
}

// "|": the command collected so far writes into a pipe that the next one
// reads.
bool PipelineStart::pipeTo()
{
	int p[2];
	if (pipeAbove2(p) < 0) {
		my_perror(SRC, kPipeToNext, "pipe");
		return false;
	}
	moveFd(p[1], 1);
	qn::Fd readEnd(p[0]);  // close-on-exec: no command holds it
	if (!add(start(kStartEmpty, kStartBound))) return false;
	moveFd(readEnd.release(), 0);
	// The next command writes where the caller does.
	if (saved_[1] >= 0)
		dup2(saved_[1], 1);
	else
		close(1);
	return true;
}

bool PipelineStart::apply(char **tokens, int *i, const char *cmd)
{
	const char *tok = tokens[*i];
	bool digit = tok[0] >= '0' && tok[0] <= '9';
	if (!strcmp(tok, "|")) return pipeTo();
	if (fileRedirection(tok) && (!digit || tok[0] <= '2')) {
		// The file name is the next token, whatever its kind; the caller's
		// check guarantees that there is one.
		const char *file = tokens[++*i];
		int target = digit ? tok[0] - '0' : tok[0] == '<' ? 0 : 1;
		if (strchr(tok, '<')) return openOnto(target, file, O_RDONLY, kRedirectIn);
		if (!strcmp(tok, ">>")) return openOnto(target, file, O_WRONLY | O_CREAT | O_APPEND, kRedirectOut);
		return openOnto(target, file, O_WRONLY | O_CREAT | O_TRUNC, kRedirectOut);
	}
	if (digit && tok[0] <= '2' && tok[1] == '>' && tok[2] == '&' && tok[3] >= '0' && tok[3] <= '9' && !tok[4]) {
		dup2(tok[3] - '0', tok[0] - '0');
		return true;
	}
	// "N<&M", and every redirection of a descriptor from 3 to 9.
	unknownToken(tok, cmd);
	return false;
}

// Runs the command line cmd as a pipeline; the process ids of its commands,
// leftmost first, or null when it could not be started. The caller's
// descriptors 0 to 2 are as they were on return, in both cases.
char **spawn_pipeline(const char *cmd)
{
	char **tokens = shellSplit(cmd);

	// A redirection with no file name after it is a failed open: reported
	// before anything is started or any descriptor touched.
	int last = nLines(tokens);
	if (last > 0 && shellKind(tokens[last]) && fileRedirection(tokens[last])) {
		errno = ENOENT;
		my_perror(SRC, strchr(tokens[last], '<') ? kRedirectIn : kRedirectOut, tokens[last]);
		freeLines(tokens, free);
		return nullptr;
	}

	// Without a copy of each, the caller's descriptors could not be put
	// back: then nothing is started.
	int saved[3] = {-1, -1, -1};
	for (int n = 0; n < 3; n++) {
		if (!saveFd(n, &saved[n])) {
			for (int m = 0; m < n; m++)
				if (saved[m] >= 0) close(saved[m]);
			freeLines(tokens, free);
			return nullptr;
		}
	}

	PipelineStart line(saved);
	bool ok = true;
	int i;
	EACH_INDEX(tokens, i) {
		if (!shellKind(tokens[i])) {
			line.word(tokens[i]);
		} else if (!(ok = line.apply(tokens, &i, cmd))) {
			break;
		}
	}
	if (ok) ok = line.startLast();

	freeLines(tokens, free);
	for (int n = 0; n < 3; n++) restoreFd(saved[n], n);

	char **pids = line.pids();
	if (!ok) {
		killAll(pids);
		freeLines(pids, nullptr);
		return nullptr;
	}
	return pids;
}

bool knownType(const char *type)
{
	if (type[0] == 'r' || type[0] == 'w') return true;
	fprintf(stderr, "popen: unknown type %s\n", type);
	return false;
}

// The first free record of the table, or -1 after the report.
int freeRecord()
{
	for (int j = 0; j < MAX_POPEN; j++)
		if (!child[j].pids) return j;
	fprintf(stderr, "Too many popen()s.\n");
	return -1;
}

}  // namespace

int safe_system(const char *cmd)
{
	char **pids = spawn_pipeline(cmd);
	if (!pids) return -1;
	int status = waitAll(pids);
	freeLines(pids, nullptr);
	return status;
}

FILE *safe_popen(const char *cmd, const char *type)
{
	if (!knownType(type)) return nullptr;
	int j = freeRecord();
	if (j < 0) return nullptr;
	int p[2];
	if (pipeAbove2(p) < 0) {
		my_perror(SRC, kPopenPipe, "pipe");
		return nullptr;
	}

	// The pipeline inherits the child's end on descriptor 1 ("r") or 0
	// ("w"); the caller's end stays close-on-exec.
	bool reading = type[0] == 'r';
	int n = reading ? 1 : 0;
	int theirs = reading ? p[1] : p[0];
	int mine = reading ? p[0] : p[1];
	int saved;
	if (!saveFd(n, &saved)) {
		close(p[0]);
		close(p[1]);
		return nullptr;
	}
	moveFd(theirs, n);
	char **pids = spawn_pipeline(cmd);
	restoreFd(saved, n);  // also drops the caller's copy of the child's end

	if (!pids) {
		fprintf(stderr, "popen: can not spawn cmd \"%s\"\n", cmd);
		close(mine);
		return nullptr;
	}
	FILE *f = fdopen(mine, reading ? "r" : "w");
	QN_ASSERT(SRC, kPopenStream, f);
	child[j].pf = f;
	child[j].pids = pids;
	return f;
}

FILE *popenvp(char *const av[], const char *type)
{
	if (!knownType(type)) return nullptr;
	int j = freeRecord();
	if (j < 0) return nullptr;
	bool reading = type[0] == 'r';
	int fd = -1;
	pid_t pid = spawnvpio(reading ? nullptr : &fd, reading ? &fd : nullptr, nullptr, av);
	if (pid <= 0) {
		fprintf(stderr, "popenvp: spawn failed\n");
		return nullptr;
	}
	QN_ASSERT(SRC, kPopenvpFd, fd >= 0);
	FILE *ret = fdopen(fd, type);
	QN_ASSERT(SRC, kPopenvpStream, ret);
	child[j].pf = ret;
	child[j].pids = addLine(nullptr, (void *)(long)pid);
	return ret;
}

int safe_pclose(FILE *f)
{
	if (!f) {
		errno = EBADF;
		return -1;
	}
	int j;
	for (j = 0; j < MAX_POPEN; j++)
		if (child[j].pids && child[j].pf == f) break;
	QN_ASSERT(SRC, kPcloseKnown, j != MAX_POPEN);
	fclose(f);  // a "w" stream delivers its last output and then end of file
	int status = waitAll(child[j].pids);
	freeLines(child[j].pids, nullptr);
	child[j].pf = nullptr;
	child[j].pids = nullptr;
	return status;
}

int safe_fclose(FILE *f)
{
	int j;
	for (j = 0; j < MAX_POPEN; j++)
		if (child[j].pids && child[j].pf == f) break;
	QN_ASSERT(SRC, kPopenFreeSlot, j == MAX_POPEN);
	return fclose(f);
}

char *shell(void)
{
	if (char *s = getenv("QN_SHELL")) return s;
	constexpr const char *names[] = {"bash", "ksh", "sh"};
	for (const char *name : names)
		if (char *path = which(name)) return path;
	qn_assert_fail(SRC, kNoShell, "\"No shell\" == 0");
}
