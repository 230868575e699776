// qn-pack's times table (layout: installer/times.h): the modification time of
// every regular file and directory that the archive carries, taken from the
// product tree by descriptor, later times clamped to SOURCE_DATE_EPOCH.

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fileutils.h"
#include "internal.h"
#include "pack.h"
#include "times.h"

namespace {

struct Walk {
	const std::string &root;
	const Clamp &clamp;
	std::vector<tree_time> entries;

	void add(const std::string &rel, bool dir, const struct stat &sb)
	{
		tree_time t;
		t.path = rel;
		t.dir = dir;
		t.sec = (int64_t)sb.st_mtim.tv_sec;
		t.nsec = (uint32_t)sb.st_mtim.tv_nsec;
		if (clamp.on && (t.sec > clamp.sec || (t.sec == clamp.sec && t.nsec > 0))) {
			t.sec = clamp.sec;
			t.nsec = 0;
		}
		entries.push_back(std::move(t));
	}

	std::string name(const std::string &rel) const { return rel.empty() ? root : root + "/" + rel; }

	// The directory open as fd (rel in the tree) and what it holds. Whether
	// the archive carries anything of it: a directory comes only with what
	// it holds, so one with no file or link below it has no entry.
	bool dir(int fd, const std::string &rel)
	{
		std::vector<dir_entry> names;
		struct stat sb;
		if (fstat(fd, &sb) != 0 || list_dir_sorted(fd, &names) != 0)
			die("cannot read %s: %s", name(rel).c_str(), strerror(errno));
		bool carried = false;
		for (const dir_entry &e : names) {
			std::string r = rel.empty() ? e.name : rel + "/" + e.name;
			struct stat es;
			if (fstatat(fd, e.name.c_str(), &es, AT_SYMLINK_NOFOLLOW) != 0)
				die("cannot read %s: %s", name(r).c_str(), strerror(errno));
			if (S_ISDIR(es.st_mode)) {
				qn::Fd sub(openat(fd, e.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
				if (!sub) die("cannot read %s: %s", name(r).c_str(), strerror(errno));
				carried = dir(sub.get(), r) || carried;
			} else if (S_ISREG(es.st_mode)) {
				add(r, false, es);
				carried = true;
			} else {
				carried = carried || S_ISLNK(es.st_mode);  // carried, with no time
			}
		}
		if (carried) add(rel, true, sb);
		return carried;
	}
};

}  // namespace

Clamp source_date_epoch_or_die()
{
	Clamp c;
	const char *v = getenv("SOURCE_DATE_EPOCH");
	if (!v) return c;
	char *end;
	errno = 0;
	long long sec = strtoll(v, &end, 10);
	if (*v < '0' || *v > '9' || *end || errno != 0)
		die("SOURCE_DATE_EPOCH is \"%s\", not a number of seconds since 1970; set it to one (such as the last "
		    "commit's: git log -1 --format=%%ct) or unset it",
		    v);
	c.on = true;
	c.sec = sec;
	return c;
}

std::string tree_times_or_die(const std::string &root, const Clamp &clamp)
{
	qn::Fd top(open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
	if (!top) die("cannot read %s: %s", root.c_str(), strerror(errno));
	Walk w{root, clamp, {}};
	w.dir(top.get(), "");
	return encode_times(std::move(w.entries));
}
