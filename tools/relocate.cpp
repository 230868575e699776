// qn-pack puts the archive's paths under "quillon/" and counts what it holds.

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <zlib.h>

#include <set>
#include <string>
#include <vector>

#include "pack.h"

namespace {

// Exactly n bytes of the archive lode wrote, or a stop: lode ended with
// status 0, so anything else is a fault of ours.
void read_exactly_or_die(FILE *in, void *buf, size_t n)
{
	if (fread(buf, 1, n, in) != n) die("the archive ends early");
}

}  // namespace

// lode archives the tree from inside it, so every path begins with "./";
// the archive of the installer has them under "quillon/". This copies the
// archive from raw to ball with the paths (and the targets of hard links,
// whose checksums cover them) moved there, and counts what it holds. The
// tree's names were checked to fit under "quillon/".

ArchiveStats relocate_archive_or_die(const std::string &raw, const std::string &ball, uint64_t tree_bytes)
{
	FILE *in = fopen(raw.c_str(), "rbe");
	if (!in) die("cannot read %s: %s", raw.c_str(), strerror(errno));
	FILE *out = fopen(ball.c_str(), "wbxe");
	if (!out) die("cannot write %s: %s", ball.c_str(), strerror(errno));
	ArchiveStats st;
	std::set<std::string> dirs;
	char field[16];
	std::vector<char> buf(1 << 16);
	read_exactly_or_die(in, field, 10);
	if (memcmp(field, "LODE vm1.4", 10) != 0) die("lode wrote no archive of the mode-carrying kind");
	write_or_die(out, field, 10, ball);
	auto move = [](const std::string &p) {
		if (p.compare(0, 2, "./") != 0) die("lode wrote the path %s outside the tree", p.c_str());
		return "quillon/" + p.substr(2);
	};
	progress.start("placing under quillon/", tree_bytes);
	for (;;) {
		progress.advance(st.file_bytes);
		read_exactly_or_die(in, field, 4);
		field[4] = 0;
		int len = atoi(field);
		if (len == 0) {
			write_or_die(out, "   0", 4, ball);
			break;
		}
		if (len < 0 || len > 1023) die("lode wrote a marker %d", len);
		std::string path(len, '\0');
		read_exactly_or_die(in, path.data(), path.size());
		path = move(path);
		for (size_t s = path.find('/'); s != std::string::npos; s = path.find('/', s + 1)) dirs.insert(path.substr(0, s));
		snprintf(field, sizeof field, "%04zu", path.size());
		write_or_die(out, field, 4, ball);
		write_or_die(out, path.data(), path.size(), ball);
		read_exactly_or_die(in, field, 10);
		st.entries++;
		if (!memcmp(field, "HLNK00", 6)) {
			field[10] = 0;
			std::string target(atoi(field + 6), '\0');
			read_exactly_or_die(in, target.data(), target.size());
			target = move(target);
			read_exactly_or_die(in, field, 10);  // the old checksum
			snprintf(field, sizeof field, "HLNK00%04zu", target.size());
			write_or_die(out, field, 10, ball);
			write_or_die(out, target.data(), target.size(), ball);
			snprintf(field, sizeof field, "%010lu", adler32(0, (const Bytef *)target.data(), (uInt)target.size()));
			write_or_die(out, field, 10, ball);
		} else {
			write_or_die(out, field, 10, ball);
			field[10] = 0;
			bool link = !memcmp(field, "SLNK00", 6);
			uint64_t size = link ? (uint64_t)atoi(field + 6) : strtoull(field, nullptr, 10);
			if (!link) {
				st.file_bytes += size;
				st.block_bytes += (size + 4095) / 4096 * 4096;
			}
			for (uint64_t left = size + 10; left > 0;) {  // the body and its checksum
				size_t n = (size_t)std::min<uint64_t>(left, buf.size());
				read_exactly_or_die(in, buf.data(), n);
				write_or_die(out, buf.data(), n, ball);
				left -= n;
			}
		}
		read_exactly_or_die(in, field, 3);  // the mode
		write_or_die(out, field, 3, ball);
	}
	fclose(in);
	st.size = (uint64_t)ftello(out);
	if (fclose(out) != 0) die("cannot write %s: %s", ball.c_str(), strerror(errno));
	st.directories = dirs.size();
	return st;
}

