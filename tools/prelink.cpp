// qn-prelink: the payload object of the kit's installer image, made once at
// build time and linked with the installer's code there (installer/).
//
//   qn-prelink TOOL OBJECT
//
// TOOL, the archive tool as the installer carries it (stripped), is
// compressed into one gzip member the way qn-pack compresses a tool of -t,
// and OBJECT holds the payload's fixed part with it: the record's room with
// the tool's fields, the tool, and an empty archive that qn-pack fills in
// for each product. OBJECT is for the architecture of TOOL (the lode of the
// kit being built, which runs on the machine the installer runs on), so that
// the build machine's qn-prelink writes the payload object of every
// architecture's image.

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "pack.h"

int main(int ac, char **av)
{
	if (ac != 3) {
		fputs("usage: qn-prelink TOOL OBJECT\n", stderr);
		return 2;
	}
	std::string object = av[2], tool_gz = object + ".tool.gz";
	ProgramKind kind;
	if (program_kind(av[1], &kind) != 0) die("cannot read %s: %s", av[1], strerror(errno));
	if (!kind.arch) die("%s is %s, and installers are made for %s only", av[1], kind.what.c_str(), architecture_names().c_str());
	unlink(object.c_str());
	unlink(tool_gz.c_str());
	std::vector<Stored> tool = compress_or_die({{av[1], tool_gz, SIZE_MAX}}, pack_run.progress);
	write_payload_object_or_die(object, *kind.arch, prelinked_record(tool[0]), tool[0], tool_gz);
	unlink(tool_gz.c_str());
	return 0;
}
