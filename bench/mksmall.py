#!/usr/bin/env python3
"""Writes the small-files tree of the benchmark: 100,000 files of 1 to
2,048 bytes in 200 directories (500 each), the same bytes for the same
seed. It is where file creation, not data, is the cost of an extraction.

    mksmall.py DEST_DIR [SEED]

DEST_DIR must not exist; nothing is written outside it.
"""
import os
import random
import sys

DIRS = 200
PER_DIR = 500


def main():
    if len(sys.argv) < 2:
        sys.exit("usage: mksmall.py DEST_DIR [SEED]")
    top = sys.argv[1]
    rng = random.Random(int(sys.argv[2]) if len(sys.argv) > 2 else 7)
    os.makedirs(top)
    pool = rng.randbytes(1 << 16)
    total = 0
    for d in range(DIRS):
        sub = os.path.join(top, "d%03d" % d)
        os.mkdir(sub)
        for f in range(PER_DIR):
            size = rng.randint(1, 2048)
            start = rng.randrange(len(pool) - size)
            with open(os.path.join(sub, "f%03d" % f), "wb") as fh:
                fh.write(pool[start : start + size])
            total += size
    print("mksmall: %d files, %.1f MB in %d directories under %s" % (DIRS * PER_DIR, total / 1e6, DIRS, top))


if __name__ == "__main__":
    main()
