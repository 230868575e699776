#!/usr/bin/env python3
"""Adds a product-like load to a product tree: about 16 MB in about 3,000
files, the same bytes for the same seed.

    mkproduct.py DEST_TREE [SEED]

What a real product carries, roughly: a few dozen large executables (binary,
mode 755) with symbolic links to some of them, a few hundred libraries and
data files, and a couple of thousand small text files (documentation,
headers, message catalogues), in a tree a few levels deep. Nothing is
written outside DEST_TREE; existing files are left alone (new names begin
with "x-").
"""
import os
import random
import sys

WORDS = (
    "quillon install archive stream entry checksum directory link mode "
    "file path version product tree batch upgrade temporary extract reader "
    "writer option command report status error buffer descriptor parent "
    "system manual chapter section example config value default user"
).split()


def text(rng, size):
    out, n = [], 0
    while n < size:
        line = " ".join(rng.choice(WORDS) for _ in range(rng.randint(4, 12))) + "\n"
        out.append(line)
        n += len(line)
    return "".join(out)[:size].encode()


def binary(rng, size):
    # Half random, half repeated blocks: compresses about as well as code.
    half = size // 2
    block = rng.randbytes(512)
    return rng.randbytes(half) + (block * (size // 512 + 1))[: size - half]


def put(path, data, mode):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    if os.path.lexists(path):
        return 0
    with open(path, "wb") as fh:
        fh.write(data)
    os.chmod(path, mode)
    return len(data)


def main():
    if len(sys.argv) < 2:
        sys.exit("usage: mkproduct.py DEST_TREE [SEED]")
    top = sys.argv[1]
    rng = random.Random(int(sys.argv[2]) if len(sys.argv) > 2 else 5)
    files = total = 0

    def add(rel, data, mode=0o644):
        nonlocal files, total
        total += put(os.path.join(top, rel), data, mode)
        files += 1

    for i in range(40):  # executables, ~6 MB
        add("bin/x-tool%02d" % i, binary(rng, rng.randint(80_000, 220_000)), 0o755)
    for i in range(0, 40, 4):
        link = os.path.join(top, "bin/x-alias%02d" % i)
        if not os.path.lexists(link):
            os.symlink("x-tool%02d" % i, link)
            files += 1
    for i in range(260):  # libraries and data, ~5 MB
        add("lib/x-mod%d/x-lib%03d.so" % (i % 12, i), binary(rng, rng.randint(4_000, 34_000)))
    for i in range(1500):  # documentation, ~3.3 MB
        add("doc/x-%s/x-page%04d.txt" % (WORDS[i % 17], i), text(rng, rng.randint(400, 4_000)))
    for i in range(900):  # headers, ~1.6 MB
        add("include/x-%s/x-h%03d.h" % (WORDS[i % 9], i), text(rng, rng.randint(500, 3_000)))
    for lang in ("de", "fr", "es", "it", "ja", "pt", "ru", "zh"):  # catalogues
        for j in range(40):
            add("share/locale/%s/x-cat%02d.mo" % (lang, j), binary(rng, rng.randint(600, 3_000)))
    print("mkproduct: %d files, %.1f MB added under %s" % (files, total / 1e6, top))


if __name__ == "__main__":
    main()
