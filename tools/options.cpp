// qn-pack's command line: its options, its usage and help texts.

#include <getopt.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "pack.h"

namespace {

const char kUsage[] =
	"usage: qn-pack [-t TOOL] [-c CXX] [--arch ARCH] [--sign KEYFILE]\n"
	"               [--codec gzip|zstd[:LEVEL]] PRODUCT_DIR OUTPUT\n"
	"       qn-pack --keygen PREFIX\n"
	"       qn-pack -h | --help | --version\n";

// qn-pack has no version of its own: it is the kit's.
const char kVersionText[] = "qn-pack (Quillon kit) 1.0";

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
	"  -h, --help  this text, on standard output\n"
	"  --version   the kit's version\n"
	"\n"
	"Options may come before, between or after the operands; \"--\" ends them,\n"
	"so that an operand may begin with \"-\". A long option may be shortened\n"
	"while it stays unique, and its argument may follow a \"=\".\n"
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

// One line naming what is wrong with the command line, then the usage.
[[noreturn]] __attribute__((format(printf, 1, 2))) void usage_error(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	fputs("qn-pack: ", stderr);
	vfprintf(stderr, fmt, ap);
	va_end(ap);
	fputc('\n', stderr);
	usage_and_exit();
}

// The long options; each short one is its own letter.
enum : int { kArch = 256, kSign, kKeygen, kCodec, kVersion };
constexpr struct option kLong[] = {
	{"arch", required_argument, nullptr, kArch},   {"sign", required_argument, nullptr, kSign},
	{"keygen", required_argument, nullptr, kKeygen}, {"help", no_argument, nullptr, 'h'},
	{"codec", required_argument, nullptr, kCodec}, {"version", no_argument, nullptr, kVersion},
	{nullptr, 0, nullptr, 0},
};

// An option's argument that may not be empty (a key file, a prefix).
const char *nonempty(const char *opt, const char *arg)
{
	if (!*arg) usage_error("%s needs a name, not an empty word", opt);
	return arg;
}

}  // namespace

PackOptions parse_options_or_exit(int ac, char **av)
{
	PackOptions opt;
	// Once the compiler that linked each installer: taken, so that scripts
	// that name one go on working, and said to do nothing.
	bool cxx = false;
	// The first option given besides --keygen, which stands alone.
	const char *other = nullptr;
	// getopt_long names the offending word after argv[0]: the program's
	// name, whatever path it was started by.
	std::vector<char *> args(av, av + ac);
	args.push_back(nullptr);
	char name[] = "qn-pack";
	args[0] = name;
	opterr = 1;
	optind = 0;
	for (int c; (c = getopt_long(ac, args.data(), ":t:c:h", kLong, nullptr)) != -1;) {
		switch (c) {
		case 'h':
			fputs(kUsage, stdout);
			fputs(kHelp, stdout);
			exit(fflush(stdout) == 0 ? 0 : 1);
		case kVersion:
			printf("%s\n", kVersionText);
			exit(fflush(stdout) == 0 ? 0 : 1);
		case 't':
			opt.tool = optarg;
			other = other ? other : "-t";
			break;
		case 'c':
			cxx = true;
			other = other ? other : "-c";
			break;
		case kArch:
			opt.arch = architecture_named(optarg);
			if (!opt.arch) {
				fprintf(stderr, "qn-pack: --arch takes one of %s, not \"%s\"\n", architecture_names().c_str(), optarg);
				usage_and_exit();
			}
			other = other ? other : "--arch";
			break;
		case kSign:
			opt.sign = nonempty("--sign", optarg);
			other = other ? other : "--sign";
			break;
		case kCodec:
			opt.codec = codec_or_exit(optarg);
			other = other ? other : "--codec";
			break;
		case kKeygen:
			opt.keygen = nonempty("--keygen", optarg);
			break;
		case ':':
			// A missing argument: the word is the option as given.
			usage_error("%s needs an argument", args[optind - 1]);
		default:
			// An unknown letter is optopt; an unknown or misused long
			// option is the word just passed.
			// option is the word just passed. Only 'h' is both.
			if (optopt && optopt < 256 && optopt != 'h') usage_error("unknown option -%c", optopt);
			if (strchr(args[optind - 1], '=')) usage_error("%s: that option takes no argument", args[optind - 1]);
			usage_error("unknown option %s", args[optind - 1]);
		}
	}
	int left = ac - optind;
	char **operand = args.data() + optind;
	if (!opt.keygen.empty()) {
		if (other) usage_error("--keygen makes a key pair and takes no other option: %s", other);
		if (left) usage_error("--keygen takes no operand: \"%s\"", operand[0]);
		return opt;
	}
	if (left == 0) usage_error("PRODUCT_DIR and OUTPUT are missing");
	if (left == 1) usage_error("OUTPUT is missing after \"%s\"", operand[0]);
	if (left > 2) usage_error("one PRODUCT_DIR and one OUTPUT, not also \"%s\"", operand[2]);
	if (!*operand[0]) usage_error("PRODUCT_DIR is an empty word");
	if (!*operand[1]) usage_error("OUTPUT is an empty word: name the installer to write");
	if (cxx) fputs("qn-pack: -c is ignored: the installer comes linked with the kit\n", stderr);
	if (getenv("QN_PACK_CXX")) fputs("qn-pack: QN_PACK_CXX is ignored: the installer comes linked with the kit\n", stderr);
	opt.product = operand[0];
	opt.output = operand[1];
	return opt;
}
