#!/usr/bin/env python3
"""Runs a command and samples the room that the files under a directory take
on disk (their allocated blocks, st_blocks, not their sizes, so that holes
count as nothing) until the command ends; prints the largest figure seen, in
bytes.

    peaktmp.py DIR COMMAND [ARG...]

Samples are taken one walk after the other, a few milliseconds apart: a
peak shorter than a walk may be missed, so the figure is a floor of the
true peak. The exit status is the command's.
"""
import os
import subprocess
import sys
import time


def allocated(top):
    total, stack = 0, [top]
    while stack:
        d = stack.pop()
        try:
            with os.scandir(d) as it:
                for e in it:
                    try:
                        st = e.stat(follow_symlinks=False)
                    except OSError:
                        continue  # removed while we looked
                    total += st.st_blocks * 512
                    if e.is_dir(follow_symlinks=False):
                        stack.append(e.path)
        except OSError:
            pass
    return total


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__.strip())
    top, cmd = sys.argv[1], sys.argv[2:]
    base = allocated(top)
    peak = 0
    p = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    while p.poll() is None:
        peak = max(peak, allocated(top) - base)
        time.sleep(0.002)
    print(peak)
    sys.exit(p.returncode)


if __name__ == "__main__":
    main()
