// Tree removal on top of the walker: every name but the directories goes
// during the walk, the directories afterwards, deepest first.
#include "fileutils.h"
#include "utils.h"

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The number that this unit's message carries ("utils/rmtree:39: ...").
enum Site : unsigned {
	kUnlink = 39,   // a name below the top could not be removed
};

// The walk callback. data is the lines array of directory paths met so far.
// A directory gets its owner's read, write and search bits here, before the
// walker lists it, so that a directory of mode 0500 or 0000 can still be
// listed and emptied. A symbolic link is never followed: it is removed like
// any other non-directory.
int rmtree_visit(const char *path, struct stat *sb, void *data)
{
	char ***dirs = static_cast<char ***>(data);

	if (S_ISDIR(sb->st_mode)) {
		if ((sb->st_mode & 0700) != 0700) (void)chmod(path, (sb->st_mode & 07777) | 0700);
		*dirs = addLine(*dirs, strdup(path));
		return 0;
	}
	if (smartUnlink(path) != 0) {
		my_perror("utils/rmtree", kUnlink, path);
		return 1;
	}
	return 0;
}

}  // namespace

int rmtree(const char *dir)
{
	char **dirs = 0;
	int i;

	int rc = walkdir(dir, rmtree_visit, &dirs);
	if (rc == 0) {
		// Met top-down, so reversed every directory comes after all the
		// directories below it.
		reverseLines(dirs);
		EACH(dirs) {
			if (rmdir(dirs[i]) != 0) {
				rc = 1;
				break;
			}
		}
	}
	freeLines(dirs, free);
	if (rc) fprintf(stderr, "rmtree(%s) failed.\n", dir);
	return rc;
}
