// qn-pack's command line: its options, its usage and help texts.

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "pack.h"

namespace {

const char kUsage[] =
	"usage: qn-pack [-t TOOL] [-c CXX] [--arch ARCH] [--sign KEYFILE]\n"
	"               [--codec gzip|zstd[:LEVEL]] PRODUCT_DIR OUTPUT\n"
	"       qn-pack --keygen PREFIX\n";

const char kHelp[] =
	"\n"
	"Makes OUTPUT, a self-extracting installer of the product tree PRODUCT_DIR.\n"
	"The tree becomes the quillon/ directory of the installation; it must hold\n"
	"an executable qn at its top. Its version is the first line of its VERSION\n"
	"file, else the first line that its qn version prints.\n"
	"\n"
	"The installer is for the architecture of that qn, an ELF program (x86_64\n"
	"or aarch64), and is made from this kit's image for it.\n"
	"\n"
	"  -t TOOL   carry TOOL as the archive tool instead of the lode of this kit\n"
	"  --arch ARCH\n"
	"            make the installer for ARCH (x86_64 or aarch64) whatever the\n"
	"            tree's qn is built for; needed when qn is a script\n"
	"  --sign KEYFILE  sign the installer with the minisign secret key KEYFILE,\n"
	"            and write OUTPUT.minisig beside it (minisign -Vm OUTPUT checks it)\n"
	"  --keygen PREFIX  make a key pair: PREFIX.key (secret) and PREFIX.pub\n"
	"  --codec gzip|zstd[:LEVEL]\n"
	"            how the archive and the tool are compressed: gzip (the\n"
	"            default), or zstd at LEVEL (1 to 22, default 12), a smaller\n"
	"            download that installers of this kit read alike\n"
	"  -c CXX    ignored: the installer comes linked with this kit, and\n"
	"            packaging runs no compiler (so is QN_PACK_CXX)\n"
	"  --help    this text\n"
	"\n"
	"Environment: TMPDIR (the work directory); SOURCE_DATE_EPOCH (later file\n"
	"times are recorded as it); QN_PACK_PASSWORD_FILE (a file whose first line\n"
	"is the secret key's password, instead of asking on the terminal);\n"
	"QN_PACK_CXX is ignored.\n"
	"Exit status: 0 written, 1 the tree cannot be carried or a step failed\n"
	"(nothing written), 2 usage, 128 + n after signal n.\n";

[[noreturn]] void usage_and_exit()
{
	fputs(kUsage, stderr);
	exit(2);
}

// --codec's value: "gzip", "zstd" or "zstd:LEVEL"; anything else is
// refused with what is wrong, status 2.
PackCodec codec_or_exit(const char *v)
{
	PackCodec c;
	if (!strcmp(v, "gzip")) return c;
	c.codec = payload_codec::zstd;
	c.level = kZstdDefaultLevel;
	if (!strcmp(v, "zstd")) return c;
	if (!strncmp(v, "zstd:", 5)) {
		const char *l = v + 5;
		char *end;
		long n = strtol(l, &end, 10);
		if (*l >= '0' && *l <= '9' && !*end && n >= 1 && n <= 22) {
			c.level = (int)n;
			return c;
		}
		fprintf(stderr, "qn-pack: --codec zstd:%s: the level is a whole number from 1 to 22\n", l);
		exit(2);
	}
	fprintf(stderr, "qn-pack: --codec %s: the codec is gzip, zstd or zstd:LEVEL\n", v);
	exit(2);
}

}  // namespace

PackOptions parse_options_or_exit(int ac, char **av)
{
	PackOptions opt;
	// Once the compiler that linked each installer: taken, so that scripts
	// that name one go on working, and said to do nothing.
	bool cxx = false;
	int i = 1;
	for (; i < ac && av[i][0] == '-' && av[i][1]; i++) {
		if (!strcmp(av[i], "--")) {
			i++;
			break;
		}
		if (!strcmp(av[i], "--help")) {
			fputs(kUsage, stdout);
			fputs(kHelp, stdout);
			exit(fflush(stdout) == 0 ? 0 : 1);
		}
		if (!strcmp(av[i], "-t") && i + 1 < ac) {
			opt.tool = av[++i];
		} else if (!strcmp(av[i], "--arch") && i + 1 < ac) {
			opt.arch = architecture_named(av[++i]);
			if (!opt.arch) {
				fprintf(stderr, "qn-pack: --arch takes one of %s, not \"%s\"\n", architecture_names().c_str(), av[i]);
				usage_and_exit();
			}
		} else if (!strcmp(av[i], "--sign") && i + 1 < ac && av[i + 1][0]) {
			opt.sign = av[++i];
		} else if (!strcmp(av[i], "--keygen") && i + 1 < ac && av[i + 1][0] && ac == i + 2 && i == 1) {
			opt.keygen = av[++i];
			return opt;
		} else if (!strcmp(av[i], "--codec") && i + 1 < ac) {
			opt.codec = codec_or_exit(av[++i]);
		} else if (!strncmp(av[i], "--codec=", 8)) {
			opt.codec = codec_or_exit(av[i] + 8);
		} else if (!strcmp(av[i], "-c") && i + 1 < ac) {
			cxx = true;
			i++;
		} else {
			usage_and_exit();
		}
	}
	if (ac - i != 2) usage_and_exit();
	if (cxx) fputs("qn-pack: -c is ignored: the installer comes linked with the kit\n", stderr);
	if (getenv("QN_PACK_CXX")) fputs("qn-pack: QN_PACK_CXX is ignored: the installer comes linked with the kit\n", stderr);
	opt.product = av[i];
	opt.output = av[i + 1];
	return opt;
}
