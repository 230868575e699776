#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/.

The files are small and hand-made: the archives of the reader's edge cases
(each behind the harness's control byte, see lode_fuzz.cpp; their headers,
widths, tags and markers read from lode/format.h), command lines
like the installer's, paths from the path utilities' tables, and product
trees with symlinks lists (the sample product's among them). Run it
again after changing a seed; the output is the same for the same script.

The installation records (fuzz/corpus/record/) are made by qn's own record
code: the record target writes them (QN_FUZZ_RECORD_SEEDS, see
record_fuzz.cpp) when it has been built (fuzz/run.sh builds it into
build-fuzz/fuzz/); give another build as the first argument. Without it,
the records in the corpus stay as they are.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, "corpus")

# Control byte bits of lode_fuzz.cpp.
M, FIX, BADCRC, FORCE, ECHO, CR, LOUD, PIPE = 1, 2, 4, 8, 16, 32, 64, 128



def format_constants():
    """The stream format's texts and numbers, read from lode/format.h, the
    one place that defines them: {name: bytes} and {name: int}."""
    with open(os.path.join(HERE, "..", "lode", "format.h")) as fh:
        text = fh.read()
    texts = {k: v.encode() for k, v in re.findall(r'constexpr char (k\w+)\[\] = "([^"]*)";', text)}
    numbers = {k: int(v) for k, v in re.findall(r"constexpr (?:int|uint32_t) (k\w+) = (-?\d+);", text)}
    return texts, numbers


TEXT, NUM = format_constants()
PLAIN = TEXT["kMagicPlain"]
MODES = TEXT["kMagicModes"]


def num(v, width):
    return b"%0*d" % (width, v)


def length(n):
    return num(n, NUM["kLengthWidth"])


def size(n):
    return num(n, NUM["kKindWidth"])


def link_kind(tag, n):
    return TEXT[tag] + num(n, NUM["kKindWidth"] - NUM["kLinkTagWidth"])


def mode(m):
    return b"%0*o" % (NUM["kModeWidth"], m)


def marker(value):
    """A marker as the writer writes it, "%4d": the end, a restart or an
    error marker (a negative value)."""
    return b"%*d" % (NUM["kLengthWidth"], value)


def ck(body):
    return num(zlib.adler32(body, NUM["kChecksumStart"]), NUM["kSumWidth"])


def f(path, data, m=None):
    e = length(len(path)) + path + size(len(data)) + data + ck(data)
    return e + (mode(m) if m is not None else b"")


def sl(path, target, m=0o777):
    return length(len(path)) + path + link_kind("kSymlinkTag", len(target)) + target + ck(target) + mode(m)


def hl(path, target, m=None):
    e = length(len(path)) + path + link_kind("kHardlinkTag", len(target)) + target + ck(target)
    return e + (mode(m) if m is not None else b"")


END = marker(NUM["kEndMarker"])
RESTART = marker(NUM["kRestartMarker"])


def lode_seeds():
    s = {}
    s["empty"] = bytes([M]) + MODES + END
    s["header_only"] = bytes([M]) + MODES
    s["one_file_in_a_directory"] = bytes([M]) + MODES + f(b"a/b", b"abc", 0o644) + END
    s["plain_variant"] = bytes([0]) + PLAIN + f(b"r", b"read-only\n") + sl(b"s", b"r") + hl(b"h", b"r") + END
    s["modes_tree"] = bytes([M | LOUD]) + MODES + b"".join([
        f(b"quillon/bin/qn", b"\x7fELF" + bytes(range(64)), 0o755),
        f(b"quillon/config", b"", 0o644),
        f(b"quillon/doc/README", b"Quillon\n" * 20, 0o644),
        sl(b"quillon/bin/q", b"qn"),
        hl(b"quillon/bin/qn2", b"quillon/bin/qn", 0o755),
    ]) + END
    s["restart"] = bytes([M]) + MODES + f(b"a", b"1", 0o600) + RESTART + MODES + RESTART + MODES + f(b"b", b"2", 0o600) + END
    s["restart_other_variant"] = bytes([M]) + MODES + RESTART + PLAIN + END
    s["error_marker"] = bytes([M]) + MODES + f(b"x", b"data", 0o644) + marker(-5)
    s["unknown_error"] = bytes([M | LOUD | CR]) + MODES + marker(-9)
    s["letters_end"] = bytes([M]) + MODES + b"abcd"
    s["bad_length"] = bytes([M]) + MODES + length(1024) + b"x" * 1024
    s["max_length"] = bytes([M | FIX]) + MODES + f(b"d/" * 510 + b"xyz", b"z", 0o644) + END
    s["premature_eof"] = bytes([M]) + MODES + length(1) + b"a" + size(100) + b"short"
    s["bad_checksum"] = bytes([M | BADCRC]) + MODES + length(1) + b"a" + size(3) + b"abc" + b"0038600999" + mode(0o644) + END
    s["existing_match"] = bytes([M | LOUD]) + MODES + f(b"a", b"same", 0o644) + f(b"a", b"same", 0o644) + END
    s["existing_differs"] = bytes([M]) + MODES + f(b"a", b"same", 0o644) + f(b"a", b"diff", 0o644) + END
    s["force_link"] = bytes([M | FORCE | ECHO]) + MODES + f(b"t", b"t", 0o644) + sl(b"l", b"t") + sl(b"l", b"u") + hl(b"h", b"t", 0o644) + hl(b"h", b"t", 0o644) + END
    s["zero_link"] = bytes([M]) + MODES + length(1) + b"l" + link_kind("kSymlinkTag", 0) + ck(b"") + mode(0o777) + END
    s["dot_components"] = bytes([M | FIX]) + MODES + f(b"./a//b/./c", b"c", 0o644) + END
    s["kind_not_number"] = bytes([M]) + MODES + length(1) + b"a" + b"XXXXXXXXXX" + END
    # Hostile entries: each must be refused, and nothing may appear outside.
    s["dotdot"] = bytes([M | FIX | LOUD]) + MODES + f(b"a/../../sentinel/x", b"x", 0o644) + END
    s["absolute"] = bytes([M | FIX | LOUD]) + MODES + f(b"/@/x", b"x", 0o644) + END
    s["through_bait_rel"] = bytes([M | FIX]) + MODES + f(b"bait_rel/x", b"x", 0o644) + END
    s["through_bait_abs"] = bytes([M | FIX]) + MODES + f(b"bait_abs/x", b"x", 0o644) + END
    s["through_bait_dir_up"] = bytes([M | FIX]) + MODES + f(b"bait_dir/up/sentinel/x", b"x", 0o644) + END
    s["link_then_write"] = bytes([M | FIX]) + MODES + sl(b"esc", b"../sentinel") + f(b"esc/x", b"x", 0o644) + END
    s["abs_link_then_write"] = bytes([M | FIX]) + MODES + sl(b"esc", b"/@") + f(b"esc/x", b"x", 0o644) + END
    s["link_dir_then_hardlink"] = bytes([M | FIX]) + MODES + sl(b"o", b"../outside") + hl(b"v", b"o/victim", 0o644) + END
    s["hardlink_dotdot"] = bytes([M | FIX]) + MODES + hl(b"v", b"../outside/victim", 0o644) + END
    s["hardlink_bait"] = bytes([M | FIX]) + MODES + hl(b"v", b"bait_out/victim", 0o644) + END
    s["hardlink_absolute"] = bytes([M | FIX]) + MODES + hl(b"v", b"/@/../outside/victim", 0o644) + END
    s["force_over_bait"] = bytes([M | FIX | FORCE]) + MODES + sl(b"bait_rel", b"../outside") + f(b"bait_rel/victim", b"owned", 0o644) + END
    s["overwrite_through_link"] = bytes([M | FIX]) + MODES + sl(b"v", b"../outside/victim") + f(b"v", b"owned!\n", 0o644) + END
    s["mode_777"] = bytes([M | FIX]) + MODES + f(b"s", b"#!/bin/sh\n", 0o777) + f(b"n", b"", 0) + END
    s["nul_in_path"] = bytes([M]) + MODES + length(3) + b"a\x00b" + size(1) + b"x" + ck(b"x") + mode(0o644) + END
    s["pipe_input"] = bytes([M | PIPE]) + MODES + f(b"p/q", b"through a pipe", 0o640) + END
    return s


def shellsplit_seeds():
    lines = [
        "lode.exe -iqm < lodeball",
        "qn install -S  \"/opt/quillon\"",
        "qn install  -u \"/usr/libexec/quillon\"",
        "qn pwd '/home/u/my dir'",
        "'/opt/q/qn' version",
        "qn installtool -x a b",
        "a b  c", "   ", "a\"b c\"d", "ab'c d'e", "x '' y", "x \"\" y", "a\"\"",
        "a\\ b", "a\\\"b", "a\\", "\\", "\\\\", "\"a\\\"b\"", "\"a\\\\b\"", "\"a\\x\"",
        "\"$HOME\"", "'$x'", "a\\\nb", "ls|wc", "ls | wc", "a>b", "a >> b",
        "cat <in >out 2>&1", "2<&1", "2>err", "ab2>c", "12>f", "\\2>x", "\\>x", "2>>x", "x>>>y",
        "it's", "\"abc", "\"abc\\\"", "a||b", "a;b", "a&", "$x", "a*", "[x]", "(a)", "2>&x", "a`b`",
        "a#b ~/x {y} ?", "\t\r\n word\x0b\x0c \xc3\xa9",
    ]
    return {"line%02d" % i: l.encode("latin-1") for i, l in enumerate(lines)}


def cleanpath_seeds():
    paths = [
        "", "/", "//", "///", "/.", "/./", ".", "./", "a/..", "..", "../", "./..", "../.",
        "a/", "a//", "a/.", "/a/", "a//b", "a/./b", "a/../b", "a/./../b", "../a", "../../a",
        "a/../..", "a/../../b", "/../a", "/..", "/a/../..", "/a/b/../../..", "./a/./b/.",
        "a/b/c/../../d", "/a/./b/../c/", "//a//b//", "...", ".hidden", "a/.b", "a/b..", "a/..b",
        "..a", "x:", "x:/", "x:..", "x:/a/../..", "c:a/b", "b/../x:", "a/" * 400 + "b",
    ]
    return {"path%02d" % i: p.encode() for i, p in enumerate(paths)}


def fullname_seeds():
    paths = [
        "x", "./a/../b", "../v//a/", "l1/f", "l1", "l1/m/f", "l1/m/n/f", "l2/sub/x", "l3/..",
        "l3/x", "fl/x", "up/x", "up/real/sub", "d1/back/d2/y", "loop/x", "dang/x", "dang",
        "/", "/tmp/../x", "../base/l1/f", "d1/d2/../f", "nope/l1/x", "/proc/self/cwd/l1/f",
    ]
    return {"path%02d" % i: p.encode() for i, p in enumerate(paths)}


def times_table(entries, count=None):
    """A times table (installer/times.h): entries of (path, kind, seconds,
    nanoseconds), in the order given, each path sharing what it can with
    the one before."""
    out = b"QNTIMES1" + (len(entries) if count is None else count).to_bytes(4, "little")
    prev = b""
    for path, kind, sec, nsec in entries:
        path = path.encode()
        shared = 0
        while shared < min(len(prev), len(path)) and prev[shared] == path[shared]:
            shared += 1
        out += shared.to_bytes(2, "little") + (len(path) - shared).to_bytes(2, "little") + path[shared:]
        out += kind.encode() + (sec % (1 << 64)).to_bytes(8, "little") + nsec.to_bytes(4, "little")
        prev = path
    return out


def times_seeds():
    tree = [("", "d", 1500000000, 0), ("lib", "d", 1500000001, 5), ("lib/python3", "d", 1500000002, 999999999),
            ("lib/python3/__pycache__", "d", 1600000001, 1),
            ("lib/python3/__pycache__/os.cpython-311.pyc", "f", 1600000001, 0),
            ("lib/python3/os.py", "f", 1600000000, 123456789), ("old", "f", -86400, 0), ("qn", "f", 0, 0)]
    deep = [("", "d", 7, 0)] + [("/".join(["d%d" % i for i in range(n)]), "d", n, n) for n in range(1, 60)]
    return {
        "empty": times_table([]),
        "tree": times_table(tree),
        "deep": times_table(deep),
        "long": times_table([("x" * 1023, "f", 1, 2)]),
        "counted-more": times_table(tree, count=len(tree) + 1),
        "out-of-order": times_table(list(reversed(tree))),
        "dotdot": times_table([("a/../b", "f", 1, 0)]),
    }


def product_tree(top):
    """The description of a product tree in the symlinks target's form
    (symlinks_fuzz.cpp), its list left out: every file, directory and
    link, in byte order."""
    lines = []
    for dirpath, dirs, files in os.walk(top):
        dirs.sort()
        rel = os.path.relpath(dirpath, top)
        for n in sorted(dirs + files):
            path = n if rel == "." else rel + "/" + n
            full = os.path.join(dirpath, n)
            if path == "symlinks":
                continue
            if os.path.islink(full):
                lines.append(b"l %s %s" % (path.encode(), os.readlink(full).encode()))
            elif os.path.isdir(full):
                lines.append(b"d " + path.encode())
            else:
                lines.append(b"f " + path.encode())
    return b"\n".join(lines) + b"\n"


def symlinks_seeds():
    # The sample product, its list and the qn at its top that the build adds.
    sample = os.path.join(HERE, "..", "product", "quillon")
    with open(os.path.join(sample, "symlinks"), "rb") as fh:
        sample_list = fh.read()
    tree = b"f qn\nf README\nf doc/a.txt\nd empty\nl up ../outside\nl old ../outside\n--\n"
    s = {}
    s["sample_product"] = product_tree(sample) + b"f qn\n--\n" + sample_list
    s["default_tree"] = sample_list
    # One case each, so that the accepted ones give the fuzzer lists whose
    # every link is made, and each refused one a fault of its own.
    lists = {
        "accepted_bar_in_name": b"../x|y|z\n/abs|doc/abs\nx|doc/y\n",
        "accepted_empty_line_ends": b"a|b\n\nx|/tmp/evil\n",
        "accepted_crlf": b"a|b\r\nc|./d\r\r\n",
        "accepted_empty_directory": b"x|empty\nt|doc//new\n",
        "accepted_long_target": b"../" + b"t" * 2000 + b"|doc/long\n",
        "absolute": b"x|/tmp/evil\n",
        "dotdot": b"x|doc/../../evil\n",
        "through_tree_link": b"x|.//old/evil\n",
        "through_own_link": b"../outside|esc\nx|esc/evil\n",
        "names_directory_after_link": b"README|a\nREADME|a/.\n",
        "names_directory": b"x|doc/\n",
        "names_dot": b"x|.\n",
        "no_bar": b"a|b\nbadline\n",
        "empty_target": b"|empty\n",
        "empty_name": b"x|\n",
        "nul": b"x|a\0b\nc|d\n",
        "taken_directory": b"x|doc\n",
        "taken_file": b"x|README\n",
        "taken_twice": b"y|n\nz|./n\n",
        "missing_directory": b"x|nodir/y\n",
        "empty_directory_on_the_way": b"x|empty/y\n",
        "file_on_the_way": b"x|doc/a.txt/y\n",
        "long_line": b"t|" + b"n" * 2045 + b"\nx|y\n",
        "long_component": b"t|" + b"n" * 300 + b"\n",
    }
    for name, data in lists.items():
        s[name] = tree + data
    return s


def write(target, seeds):
    d = os.path.join(CORPUS, target)
    shutil.rmtree(d, ignore_errors=True)
    os.makedirs(d)
    for name, data in sorted(seeds.items()):
        with open(os.path.join(d, name), "wb") as fh:
            fh.write(data)


def record_seeds(build):
    """The records that the record target makes of its scratch tree."""
    harness = os.path.join(build, "fuzz", "fuzz_record")
    if not os.access(harness, os.X_OK):
        print("make_seeds.py: %s is not built; the record seeds stay as they are" % harness)
        return None
    with tempfile.TemporaryDirectory() as out, tempfile.TemporaryDirectory() as tmp:
        env = dict(os.environ, QN_FUZZ_RECORD_SEEDS=out, QN_FUZZ_TMP=tmp)
        subprocess.run([harness], env=env, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        seeds = {}
        for name in os.listdir(out):
            with open(os.path.join(out, name), "rb") as fh:
                seeds[name] = fh.read()
        return seeds


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "build-fuzz")
    records = record_seeds(build)
    if records is not None:
        write("record", records)
    lode = lode_seeds()
    write("lode_list", lode)
    write("lode_input", lode)
    write("shellsplit", shellsplit_seeds())
    write("cleanpath", cleanpath_seeds())
    write("fullname", fullname_seeds())
    write("times", times_seeds())
    write("symlinks", symlinks_seeds())


if __name__ == "__main__":
    main()
