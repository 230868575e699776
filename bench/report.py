#!/usr/bin/env python3
"""Turns one benchmark run into a table: medians, ratios (ours / theirs)
against the goals, peak memory and system calls per entry.

    report.py RESULTS_DIR OUT_MD OUT_DAT

RESULTS_DIR holds what bench/run.sh measured: hyperfine JSON exports
(GROUP-rN.json, every round of a group pooled), mem-NAME.txt (peak resident
kilobytes), strace-NAME.txt (strace -c -f output), entries.txt (the number
of non-directory entries of the /usr/include tree) and info.md (machine and
tool versions). Writes the Markdown report, a data file for gnuplot, and
prints the tables.
"""
import glob
import json
import os
import re
import statistics
import sys

# (group, ours, theirs, goal or None): goal is the largest passing ratio.
RATIOS = [
    ("extract", "lode -iqm", "tar -xf", 0.9),
    ("extract", "lode -iqm", "bsdtar -xf", None),
    ("extract", "lode -iqm", "cpio -idm", None),
    ("archive", "lode -om", "tar -cf", 0.9),
    ("archive", "lode -om", "cpio -o", None),
    ("install", "installer", "makeself copy", 0.7),
    ("install", "installer", "makeself --noexec", 1.0),
    # The same install with the tree copied rather than moved (QN_SAVE_INSTALL
    # keeps the temporary tree, so qn may not move it): the like-for-like
    # figure against makeself's copying script.
    ("install", "installer (copy)", "makeself copy", None),
]
# (file stem, what, limit in KiB)
MEMORY = [
    ("lode-i", "lode -iqm < 1 GiB archive", 4096),
    ("lode-o", "lode -om of a 1 GiB file", 4096),
    ("installer", "installer of a tree with a 1 GiB file (tree moved into place)", 8192),
    ("installer-copy", "the same with QN_SAVE_INSTALL (tree copied)", 8192),
]


def load_times(rdir):
    times = {}
    for path in sorted(glob.glob(os.path.join(rdir, "*-r*.json"))):
        group = os.path.basename(path).split("-r")[0]
        with open(path) as fh:
            for res in json.load(fh)["results"]:
                times.setdefault((group, res["command"]), []).extend(res["times"])
    return times


def read_int(path):
    try:
        with open(path) as fh:
            return int(fh.read().split()[-1])
    except (OSError, ValueError, IndexError):
        return None


def strace_counts(path):
    counts = {}
    try:
        with open(path) as fh:
            for line in fh:
                f = line.split()
                # "% time seconds usecs/call calls [errors] syscall"
                if len(f) >= 5 and re.match(r"^[0-9.]+$", f[0]) and f[-1] != "total":
                    counts[f[-1]] = int(f[3])
    except OSError:
        return None
    return counts


def main():
    rdir, out_md, out_dat = sys.argv[1:4]
    times = load_times(rdir)
    lines = []
    say = lines.append

    try:
        with open(os.path.join(rdir, "info.md")) as fh:
            info = fh.read().rstrip()
    except OSError:
        info = ""
    say("# Benchmark results\n")
    say("Written by `bench/run.sh`; every number below comes from the one run described here.\n")
    say(info + "\n")

    say("## Times\n")
    say("Median wall-clock time over all runs of all rounds (hyperfine, commands alternated per round), "
        "with the first and third quartiles for the spread.\n")
    say("| group | command | runs | median (s) | quartiles (s) |")
    say("|---|---|---:|---:|---:|")
    for (group, cmd), t in sorted(times.items()):
        q = statistics.quantiles(t, n=4) if len(t) > 1 else [t[0], t[0], t[0]]
        say("| %s | `%s` | %d | %.4f | %.4f – %.4f |" % (group, cmd, len(t), statistics.median(t), q[0], q[2]))
    say("")

    say("## Ratios (ours / theirs)\n")
    say("| ours | theirs | ours (s) | theirs (s) | ratio | goal | result |")
    say("|---|---|---:|---:|---:|---:|---|")
    dat = []
    for group, ours, theirs, goal in RATIOS:
        a, b = times.get((group, ours)), times.get((group, theirs))
        if not a or not b:
            say("| `%s` | `%s` | - | - | - | %s | not measured |" % (ours, theirs, "≤ %.1f" % goal if goal else "-"))
            continue
        ma, mb = statistics.median(a), statistics.median(b)
        r = ma / mb
        verdict = ("pass" if r <= goal else "FAIL") if goal else "(for information)"
        say("| `%s` | `%s` | %.4f | %.4f | %.3f | %s | %s |"
            % (ours, theirs, ma, mb, r, "≤ %.1f" % goal if goal else "-", verdict))
        dat.append(('"%s / %s"' % (ours, theirs), r, goal if goal else -1))
    say("")

    say("## Peak resident memory with a 1 GiB file of random bytes\n")
    say("`/usr/bin/time -f %M`: the largest resident set of the process and of every child it waited for.\n")
    say("| what | peak (KiB) | goal | result |")
    say("|---|---:|---:|---|")
    for stem, what, limit in MEMORY:
        kb = read_int(os.path.join(rdir, "mem-%s.txt" % stem))
        if kb is None:
            say("| %s | - | < %d | not measured |" % (what, limit))
        else:
            say("| %s | %d | < %d | %s |" % (what, kb, limit, "pass" if kb < limit else "FAIL"))
    say("")

    entries = read_int(os.path.join(rdir, "entries.txt"))
    lode_sc = strace_counts(os.path.join(rdir, "strace-lode.txt"))
    tar_sc = strace_counts(os.path.join(rdir, "strace-tar.txt"))
    if entries and lode_sc and tar_sc:
        say("## System calls per entry, extracting the /usr/include tree\n")
        say("`strace -c -f`, divided by the %d non-directory entries (files and symbolic links; "
            "tar also has one entry per directory, counted in its calls but not in the divisor).\n" % entries)
        say("| system call | `lode -iqm` | `tar -xf` |")
        say("|---|---:|---:|")
        names = sorted(set(lode_sc) | set(tar_sc), key=lambda n: -(lode_sc.get(n, 0) + tar_sc.get(n, 0)))
        for n in names:
            a, b = lode_sc.get(n, 0) / entries, tar_sc.get(n, 0) / entries
            if a >= 0.01 or b >= 0.01:
                say("| %s | %.2f | %.2f |" % (n, a, b))
        say("| **total** | **%.2f** | **%.2f** |" % (sum(lode_sc.values()) / entries, sum(tar_sc.values()) / entries))
        say("")

    say("Chart of the ratios: `ratios.png` (bars; the goal of each ratio that has one as a mark).")
    text = "\n".join(lines) + "\n"
    with open(out_md, "w") as fh:
        fh.write(text)
    with open(out_dat, "w") as fh:
        fh.write("# label ratio goal(-1: none)\n")
        for label, r, g in dat:
            fh.write("%s %.4f %s\n" % (label, r, g))
    print(text)


if __name__ == "__main__":
    main()
