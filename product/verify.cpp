// Verifying an installation: every entry of its record against the disk,
// each looked at in its directory, opened beneath the top without following
// a link on the way.
#include "qn_internal.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace qncmd {

// Compares recorded entries with what is on disk and looks for copies kept by an upgrade.
// verify_installation opens each entry's parent and passes that descriptor with the last name to
// check_entry_at; when the parent cannot be opened, parent_fault turns the errno into a result
// instead. Only departures from the record become findings. The upgrade's save_changed uses
// check_entry_at too, and puts the detail text into its messages.
Found check_entry_at(int parent, const std::string &name, const qnrec::Entry &e, std::string *detail)
{
	struct stat sb {};
	switch (e.kind) {
	case qnrec::Entry::kDir:
		if (fstatat(parent, name.c_str(), &sb, AT_SYMLINK_NOFOLLOW) != 0)
			return errno == ENOENT ? Found::kMissing : Found::kUnreadable;
		if (!S_ISDIR(sb.st_mode)) {
			*detail = "no longer a directory";
			return Found::kChanged;
		}
		break;
	case qnrec::Entry::kLink: {
		std::vector<char> target(PATH_MAX + 1);
		ssize_t n = readlinkat(parent, name.c_str(), target.data(), target.size());
		// readlinkat fails with EINVAL when the name exists but is no link, so that counts as a
		// change, not a read error.
		if (n < 0 && errno == EINVAL) *detail = "no longer a symbolic link";
		if (n < 0) return errno == ENOENT ? Found::kMissing : errno == EINVAL ? Found::kChanged : Found::kUnreadable;
		if (std::string(target.data(), (size_t)n) != e.target) {
			*detail = "links elsewhere";
			return Found::kChanged;
		}
		return Found::kAsInstalled;
	}
	case qnrec::Entry::kFile: {
		std::string hex;
		if (qnrec::hash_file_at(parent, name.c_str(), &sb, &hex) != 0) {
			if (errno == ENOENT) return Found::kMissing;
			if (errno != ELOOP && errno != EINVAL) return Found::kUnreadable;
			*detail = "no longer a regular file";
			return Found::kChanged;
		}
		if (sb.st_size != e.size || hex != e.sha256) {
			*detail = "contents";
			return Found::kChanged;
		}
		break;
	}
	}
	// Only directories and files get here, as links return above. A file recorded as 0644 and now
	// 0664 gives "mode 0664, installed 0644".
	if ((sb.st_mode & 0777) != e.mode) {
		char what[40];
		snprintf(what, sizeof what, "mode %04o, installed %04o", (unsigned)(sb.st_mode & 0777), (unsigned)e.mode);
		*detail = what;
		return Found::kChanged;
	}
	return Found::kAsInstalled;
}

Found parent_fault(int err) { return err == ENOENT ? Found::kMissing : err == EACCES ? Found::kUnreadable : Found::kChanged; }

std::vector<Finding> verify_installation(const Installation &in)
{
	std::vector<Finding> findings;
	for (const qnrec::Entry &e : in.rec.entries) {
		std::string detail, last;
		qn::Fd parent(open_parent_beneath(in.top.get(), e.path, &last));
		// Saved at once, since later calls may overwrite errno; it is put back before
		// Fault::system needs it.
		const int err = parent ? 0 : errno;
		if (!parent) detail = "a directory on the way is no longer a directory";
		Found found = parent ? check_entry_at(parent.get(), last, e, &detail) : parent_fault(err);
		if (found == Found::kAsInstalled) continue;
		Fault fault;
		if (found == Found::kUnreadable) {
			if (!parent) errno = err;
			fault = Fault::system(in.dest + "/" + e.path);
		}
		// The finding points at the entry inside in.rec, so the installation must outlive the
		// findings.
		findings.push_back({&e, found, std::move(detail), std::move(fault)});
	}
	return findings;
}

std::vector<std::string> saved_copies(const Installation &in)
{
	std::vector<std::string> saved;
	for (const qnrec::Entry &e : in.rec.entries) {
		if (e.kind == qnrec::Entry::kDir) continue;
		std::string last;
		qn::Fd parent(open_parent_beneath(in.top.get(), e.path + ".qn-saved", &last));
		// Anything but kAbsent counts, even a name whose kind cannot be read (kOther).
		if (parent && kind_at(parent.get(), last.c_str()) != kAbsent) saved.push_back(e.path + ".qn-saved");
	}
	return saved;
}

}  // namespace qncmd
