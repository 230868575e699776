// File copy: one file's bytes to a new name, with the source's permission
// bits less the set-id and sticky bits (the file-creation mask applies).
#include "fileutils.h"
#include "internal.h"
#include "utils.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The numbers that this unit's messages carry ("utils/filecopy:NN: ...").
// Scripts and users see them, so they stay fixed when the code moves.
enum Site : unsigned {
	kSourceOpen = 17,     // the source could not be opened
	kSourceStat = 21,     // ... or examined
	kDestCreate = 25,     // the destination could not be created (or its name is too long)
	kDestWrite = 30,      // a write to it failed
	kSourceRead = 54,     // a read of the source failed
};

constexpr const char *SRC = "utils/filecopy";

}  // namespace

// Returns 0 when the copy is complete, -1 after a report on any failure:
// source not opened (kSourceOpen) or examined (kSourceStat), destination not
// created (kDestCreate; also a destination name of 1024 bytes or more,
// ENAMETOOLONG), a failed write (kDestWrite), or a read error on the source
// (kSourceRead). The destination's missing directories are created first.
// An existing destination keeps its own mode and is emptied.
int filecopy(const char *from, const char *to)
{
	char dest[1024];
	char buf[8192];
	struct stat sb;

	if (strlen(to) >= sizeof dest) {
		// Not cut to fit: a shortened name would be another file.
		errno = ENAMETOOLONG;
		my_perror(SRC, kDestCreate, to);
		return -1;
	}
	strcpy(dest, to);
	(void)mkdirf(dest);

	qn::Fd in(open(from, O_RDONLY | O_CLOEXEC));
	if (!in) {
		my_perror(SRC, kSourceOpen, from);
		return -1;
	}
	if (fstat(in.get(), &sb) != 0) {
		my_perror(SRC, kSourceStat, from);
		return -1;
	}
	qn::Fd out(open(dest, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, sb.st_mode & 0777));
	if (!out) {
		my_perror(SRC, kDestCreate, dest);
		return -1;
	}
	for (;;) {
		ssize_t n = read_all(in.get(), buf, sizeof buf);
		if (n == 0) break;
		if (n < 0) {
			// A copy cut short by a read error is not a copy.
			my_perror(SRC, kSourceRead, from);
			return -1;
		}
		if (write_all(out.get(), buf, (size_t)n) != 0) {
			my_perror(SRC, kDestWrite, to);
			return -1;
		}
	}
	return 0;
}
