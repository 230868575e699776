// Absolute names: the current directory, remembered, and full_name.
//
// fast_getcwd(buf, len): buf holds the absolute name of the current
//   directory, reached without symbolic links, or the empty string when it
//   cannot be determined (errno says why; ENAMETOOLONG when the name does not
//   fit in 1024 bytes). len must exceed the name's length (an assertion).
//   The name is remembered, so while the process stays in one directory a
//   call costs two lstat calls (of "." and of the name, whose identities
//   must agree) and no directory is read.
// full_name(xfile): the absolute, clean name of xfile (which need not
//   exist), with the symbolic links of its directory part resolved; the
//   last component is never resolved. The result lives in one shared buffer
//   that the next call overwrites. A directory part whose links lead to no
//   directory that can be entered and named stays unresolved (clean, made
//   absolute), so an absolute name that fits always gives a result. When no
//   clean absolute name fits in 1024 bytes, or a relative name is asked for
//   while the current directory cannot be determined, the result is the
//   empty string and errno says why.
//
// Neither is safe to use from two threads at once: they share the cache and
// the result buffer, and full_name changes the current directory while it
// resolves links.
#include "utils.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal.h"

namespace {

// The numbers that this unit's messages carry ("utils/fullname:NN: ...").
// Scripts and users see them, so they stay fixed when the code moves.
enum Site : unsigned {
	kCachedBufSize = 37,    // the remembered name does not fit the caller's buffer
	kCachedIsFull = 38,     // ... or is not absolute
	kPwdBufSize = 47,       // the same for a name taken from PWD
	kPwdIsFull = 48,
	kGetcwdBufSize = 58,    // the same for a name from getcwd
	kGetcwdIsFull = 59,
	kTailIsRelative = 133,  // full_name's tail never begins with "/"
	kFchdirBack = 201,      // full_name could not return to its directory
};

// A directory's identity; both numbers 0 means "not taken yet".
struct Ident {
	dev_t dev = 0;
	ino_t ino = 0;
	bool taken() const { return dev || ino; }
	bool operator==(const Ident &o) const { return dev == o.dev && ino == o.ino; }
};

bool identify(const char *path, Ident *id)
{
	struct stat sb;
	if (lstat(path, &sb) != 0) return false;
	id->dev = sb.st_dev;
	id->ino = sb.st_ino;
	return true;
}

// fast_getcwd's cache: the last name returned and its identity.
char pwd[1024];
Ident pwd_sb;

// full_name's result buffer.
char tmp[1024];

// 1 when path or any of its leading parts is a symbolic link. Stops at the
// first part that does not exist: nothing below it can be a link. A path
// that does not fit the 1024-byte copy answers 1 with errno ENAMETOOLONG:
// a name that cannot be checked is never taken as link-free.
int hasSymlink(const char *path)
{
	char buf[1024];
	size_t n = strlen(path);
	if (n >= sizeof buf) {
		errno = ENAMETOOLONG;
		return 1;
	}
	memcpy(buf, path, n + 1);
	errno = 0;
	for (char *p = buf + (buf[0] == '/'); *p; p++) {
		if (*p != '/') continue;
		*p = 0;
		int link = isSymlnk(buf);
		*p = '/';
		if (link) return 1;
		if (errno == ENOENT) return 0;
	}
	return isSymlnk(buf);
}

// Hands the remembered name to fast_getcwd's caller; the two lines are
// those of the step that found the name.
char *copyOut(char *buf, int buflen, unsigned line_len, unsigned line_full)
{
	size_t len = buflen > 0 ? (size_t)buflen : 0;
	QN_ASSERT("utils/fullname", line_len, len > strlen(pwd));
	strcpy(buf, pwd);
	QN_ASSERT("utils/fullname", line_full, IsFullPath(buf));
	return buf;
}

// out gets the clean absolute name of path: path itself when absolute, else
// the current directory joined with it; the empty string (errno set) when
// the current directory's name cannot be determined or the two do not fit.
void absoluteInto(const char *path, char *out)
{
	char joined[1024];
	if (!IsFullPath(path)) {
		char cwd[1024];
		fast_getcwd(cwd, sizeof cwd);
		if (!cwd[0]) {   // errno from fast_getcwd
			out[0] = 0;
			return;
		}
		concat_path(joined, cwd, path);
		if (!joined[0]) {   // ENAMETOOLONG from concat_path
			out[0] = 0;
			return;
		}
		path = joined;
	}
	cleanPath(path, out);
}

}  // namespace

char *fast_getcwd(char *buf, int len)
{
	Ident dot;   // the identity of ".", taken at most once per call
	auto takeDot = [&dot] { return dot.taken() || identify(".", &dot); };

	// The remembered name's identity is taken again on every call, never
	// trusted from an earlier one: the directory behind the name may have
	// been renamed, or removed and its inode number given to the directory
	// the process is in now. Two lstat calls, and no directory read.
	if (pwd[0]) {
		pwd_sb = Ident();
		if (takeDot() && identify(pwd, &pwd_sb) && dot == pwd_sb) return copyOut(buf, len, kCachedBufSize, kCachedIsFull);
	}

	// PWD is trusted only when it is absolute, fits the cache, leads to this
	// very directory and passes through no symbolic link. A relative PWD is
	// passed over here: it would otherwise trip the IsFullPath assertion.
	pwd_sb = Ident();
	if (const char *env = getenv("PWD")) {
		if (IsFullPath(env) && strlen(env) < sizeof pwd && takeDot() && identify(env, &pwd_sb) &&
		    dot == pwd_sb && !hasSymlink(env)) {
			strcpy(pwd, env);
			return copyOut(buf, len, kPwdBufSize, kPwdIsFull);
		}
	}

	pwd[0] = 0;
	pwd_sb = Ident();
	if (!getcwd(pwd, sizeof pwd)) {
		if (errno == ERANGE) errno = ENAMETOOLONG;
		pwd[0] = 0;
		buf[0] = 0;
		return buf;
	}
	return copyOut(buf, len, kGetcwdBufSize, kGetcwdIsFull);
}

char *full_name(const char *xfile)
{
	char cpath[1024];
	cleanPath(xfile, cpath);
	if (!cpath[0]) {   // the clean name alone does not fit
		tmp[0] = 0;
		return tmp;
	}

	// The process comes back to where it started through a descriptor of
	// the starting directory, not by its name: that works even when the
	// name is unknown (removed, or longer than the buffers). The directory
	// is left only when the way back is sure, so a failure here can only
	// mean that the links stay unresolved, never that the process stays
	// somewhere else.
	qn::Fd back;
	const char *tailbuf = cpath;   // what is joined to the directory reached
	if (hasSymlink(cpath)) {
		strcpy(tmp, cpath);
		char *d = dirname(tmp);
		// d == "." means the link can only be the last component, which is
		// never resolved.
		if (strcmp(d, ".") != 0) {
			back.reset(open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
			if (back && access(".", X_OK) == 0) {
				// cpath is clean: d is exactly cpath up to a "/" (or the
				// constant "/"), so the tail is always the rest of cpath.
				tailbuf = basenm(cpath);
				while (chdir(d) != 0) {
					char *cut = strrchr(d, '/');
					if (!cut || cut == d) {   // no level can be entered: nothing moved
						back.reset();
						tailbuf = cpath;
						break;
					}
					*cut = 0;
					tailbuf = cpath + (cut - tmp) + 1;
					QN_ASSERT("utils/fullname", kTailIsRelative, !IsFullPath(tailbuf));
				}
			} else {
				back.reset();
			}
		}
	}

	// The directory reached may have no name that we can find (removed, or
	// outside our root: "/proc/2/cwd" of a process in another mount
	// namespace), or its name and the tail may not fit together. Then the
	// links stay unresolved, as when no level could be entered: the name is
	// formed again from the starting directory, so an absolute name always
	// comes back clean and absolute.
	absoluteInto(tailbuf, tmp);
	if (back) {
		qn::SaveErrno keep;
		if (fchdir(back.get()) != 0) {
			// Cannot happen for a directory we could search a moment ago;
			// say so rather than carry on in the wrong place.
			my_perror("utils/fullname", kFchdirBack, "fchdir");
		}
	}
	if (!tmp[0] && tailbuf != cpath) absoluteInto(cpath, tmp);
	return tmp;
}
