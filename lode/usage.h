// lode's usage text: lode prints it on a usage error when "qn help -s lode"
// cannot give it, and the stand-in qn prints it for "qn help -s lode", so
// the two never differ.
#pragma once

inline constexpr char kLodeUsage[] =
    "usage: lode -i|-p [-qmefrB] [-P<prefix>] [-] < archive\n"
    "       lode -o [-qmHlK] [-a<name>] [-A<file>] [-b<text>] < names > archive\n"
    "  -i          extract the archive read on standard input\n"
    "  -o          write an archive of the names read on standard input\n"
    "  -p          read and check the archive, create nothing\n"
    "  -q          quiet: no report per entry\n"
    "  -m          archive with permission modes (LODE vm1.4)\n"
    "  -e          print the names of link entries on standard output\n"
    "  -f          remove an existing name before making a link over it\n"
    "  -r          end link reports with a carriage return, leave regular files\n"
    "              unreported, end the run with one newline\n"
    "  -H          write hard links as links (output)\n"
    "  -l          do not descend into directories (output)\n"
    "  -B          hand each entry to a hook that answers \"Unsupported.\"; lifts\n"
    "              the refusal that _QN_VIA_REMOTE sets\n"
    "  -K          (output only) lift the refusal that _QN_VIA_REMOTE sets\n"
    "  -P<prefix>  print <prefix> before each name in the reports\n"
    "  -a<name>    add <name> to the names to write (output only)\n"
    "  -A<file>    add the names listed in <file> (output only)\n"
    "  -b<text>    size hint; ignored\n";
