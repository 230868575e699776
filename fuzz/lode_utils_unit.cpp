// lode's unit lode/lode_utils compiled into the fuzz targets, with a hook
// that resets the unit's process-wide state between inputs: the read-ahead
// buffer of the archive input, the cached parent-directory descriptors and
// the symbolic links that list mode remembers. The state lives in the unit's
// anonymous namespace, so the hook has to be part of the same translation
// unit. (The descriptor of the start directory and the umask stay cached:
// the harness keeps both unchanged.)
#include "../lode/lode_utils.cpp"

void qnfuzz_lode_utils_reset()
{
	inpos = inlen = 0;
	listed_links.clear();
	for (ParentCache *c : {&pcache, &tcache}) {
		if (c->fd >= 0) close(c->fd);
		c->fd = -1;
		c->dir.clear();
	}
}
