// Writing the installation record in one step: a reader finds the old
// record or the new one, never part of one.
#include "record.h"

#include "internal.h"
#include "utils.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace qnrec {

int write_record(int dirfd, const Record &rec)
{
	std::string text = format_record(rec);
	std::string tmp = std::string(kRecordName) + ".new." + std::to_string(getpid());
	unlinkat(dirfd, tmp.c_str(), 0);  // a leftover of an earlier run of this process id
	qn::Fd fd(openat(dirfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
	if (!fd) return -1;
	// Flushed to disk before the rename, so that a crash cannot leave an
	// empty record under the name a reader trusts.
	if (fchmod(fd.get(), 0644) != 0 || write_all(fd.get(), text.data(), text.size()) != 0 || fsync(fd.get()) != 0 ||
	    close(fd.release()) != 0 || renameat(dirfd, tmp.c_str(), dirfd, kRecordName) != 0) {
		qn::SaveErrno keep;
		unlinkat(dirfd, tmp.c_str(), 0);
		return -1;
	}
	return 0;
}

}  // namespace qnrec
