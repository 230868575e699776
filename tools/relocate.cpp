// qn-pack puts the archive's paths under "quillon/" and counts what it holds.

#include <errno.h>
#include <string.h>
#include <zlib.h>

#include <set>
#include <string>
#include <vector>

#include "format.h"
#include "pack.h"

namespace {

// The archive lode wrote, as the format library reads it.
class StreamSource : public lodefmt::Source {
public:
	explicit StreamSource(FILE *in) : in_(in) {}
	int read(char *buf, int n) override { return (int)fread(buf, 1, (size_t)n, in_); }

private:
	FILE *in_;
};

// Exactly n bytes of the archive lode wrote, or a stop: lode ended with
// status 0, so anything else is a fault of ours.
void read_exactly_or_die(FILE *in, void *buf, size_t n)
{
	if (fread(buf, 1, n, in) != n) die("the archive ends early");
}

// The value the length field of head held: a marker's, or a length.
int length_of(const lodefmt::Head &head)
{
	using lodefmt::Lead;
	if (head.lead.what == Lead::kError) return -head.lead.value;
	if (head.lead.what == Lead::kRestart) return lodefmt::kRestartMarker;
	return head.lead.value;
}

}  // namespace

// lode archives the tree from inside it, so every path begins with "./";
// the archive of the installer has them under "quillon/". This copies the
// archive from raw to ball with the paths (and the targets of hard links,
// whose checksums cover them) moved there, and counts what it holds. The
// tree's names were checked to fit under "quillon/".

ArchiveStats relocate_archive_or_die(const std::string &raw, const std::string &ball, uint64_t tree_bytes,
                                     ProgressLine &progress)
{
	FILE *in = fopen(raw.c_str(), "rbe");
	if (!in) die("cannot read %s: %s", raw.c_str(), strerror(errno));
	FILE *out = fopen(ball.c_str(), "wbxe");
	if (!out) cannot_write_or_die(ball, errno);
	using namespace lodefmt;
	ArchiveStats st;
	std::set<std::string> dirs;
	char field[16];
	std::vector<char> buf(1 << 16);
	StreamSource src(in);
	HeaderRead header = read_header(src, true, field);
	if (header == HeaderRead::kShort) die("the archive ends early");
	if (header != HeaderRead::kOk) die("lode wrote no archive of the mode-carrying kind");
	write_or_die(out, field, kMagicWidth, ball);
	auto move = [](const std::string &p) {
		if (p.compare(0, 2, "./") != 0) die("lode wrote the path %s outside the tree", p.c_str());
		return "quillon/" + p.substr(2);
	};
	progress.start("placing under quillon/", tree_bytes);
	Head head;
	for (;;) {
		progress.advance(st.file_bytes);
		if (read_head(src, &head) != HeadRead::kHead) die("the archive ends early");
		if (head.lead.what == Lead::kEnd) {
			write_or_die(out, field, put_marker(field, kEndMarker), ball);
			break;
		}
		if (head.lead.what != Lead::kEntry) die("lode wrote a marker %d", length_of(head));
		std::string path = move(std::string(head.path, (size_t)head.lead.value));
		for (size_t s = path.find('/'); s != std::string::npos; s = path.find('/', s + 1)) dirs.insert(path.substr(0, s));
		write_or_die(out, field, put_length(field, path.size()), ball);
		write_or_die(out, path.data(), path.size(), ball);
		memcpy(field, head.kind_field, kKindWidth);
		st.entries++;
		const KindField &kind = head.kind;
		if (kind.kind == Kind::kHardlink) {
			std::string target(kind.target_length, '\0');
			read_exactly_or_die(in, target.data(), target.size());
			target = move(target);
			read_exactly_or_die(in, field, kSumWidth);  // the old checksum
			write_or_die(out, field, put_kind(field, Kind::kHardlink, (uint32_t)target.size()), ball);
			write_or_die(out, target.data(), target.size(), ball);
			uLong sum = adler32(kChecksumStart, (const Bytef *)target.data(), (uInt)target.size());
			write_or_die(out, field, put_sum(field, (uint32_t)sum), ball);
		} else {
			write_or_die(out, field, kKindWidth, ball);
			bool link = kind.kind == Kind::kSymlink;
			uint64_t size = link ? (uint64_t)kind.target_length : kind.size;
			if (!link) {
				st.file_bytes += size;
				st.block_bytes += (size + 4095) / 4096 * 4096;
			}
			for (uint64_t left = size + kSumWidth; left > 0;) {  // the body and its checksum
				size_t n = (size_t)std::min<uint64_t>(left, buf.size());
				read_exactly_or_die(in, buf.data(), n);
				write_or_die(out, buf.data(), n, ball);
				left -= n;
			}
		}
		// Every entry of the mode-carrying kind ends with its mode.
		read_exactly_or_die(in, field, kModeWidth);
		write_or_die(out, field, kModeWidth, ball);
	}
	fclose(in);
	st.size = (uint64_t)ftello(out);
	if (fclose(out) != 0) cannot_write_or_die(ball, errno);
	st.directories = dirs.size();
	return st;
}

