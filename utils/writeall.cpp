// The one write-everything loop.
//
// write_all(fd, buf, n): writes the n bytes at buf to fd, going on after
//   short writes and EINTR. 0 when all of them were written; -1 otherwise,
//   with errno from write (ENOSPC when write wrote nothing and said nothing).
//   Never reports, never exits; how much was written before a failure is
//   not told, as no caller can use it.
#include "utils.h"

#include <errno.h>
#include <unistd.h>

int write_all(int fd, const void *buf, size_t n)
{
	const char *p = static_cast<const char *>(buf);
	while (n > 0) {
		ssize_t w = write(fd, p, n);
		if (w < 0 && errno == EINTR) continue;
		if (w <= 0) {
			if (w == 0) errno = ENOSPC;
			return -1;
		}
		p += w;
		n -= (size_t)w;
	}
	return 0;
}
