#!/usr/bin/env python3
"""Turns one benchmark run into a table: medians, ratios (ours / theirs)
against the goals, on all cores and on the restricted CPU set, peak memory
and system calls per entry.

    report.py RESULTS_DIR OUT_MD OUT_DAT FEW

RESULTS_DIR holds what bench/run.sh measured: hyperfine JSON exports
(GROUP@PASS-rN.json, every round of a group pooled; PASS is "all" or the
number of cores of the restricted set, FEW), mem-NAME@PASS.txt (peak
resident kilobytes), strace-NAME.txt (strace -c -f output), entries.txt
(the number of non-directory entries of the /usr/include tree) and info.md
(machine and tool versions). Writes the Markdown report, a data file for
gnuplot, and prints the tables.
"""
import glob
import json
import os
import re
import statistics
import sys

# (group, ours, theirs, goal on all cores, goal on the restricted set): a
# goal is the largest passing ratio, None for a figure given for information.
RATIOS = [
    ("extract-include", "lode -iqm", "tar -xf", 0.35, 0.7),
    ("extract-small", "lode -iqm", "tar -xf", 0.35, 0.7),
    # LODE_THREADS=1 against the lode of before parallel extraction: no slower.
    ("extract-include", "lode -iqm, LODE_THREADS=1", "baseline lode -iqm", 1.0, 1.0),
    ("extract-small", "lode -iqm, LODE_THREADS=1", "baseline lode -iqm", 1.0, 1.0),
    ("extract-include", "lode -iqm", "bsdtar -xf", None, None),
    ("extract-include", "lode -iqm", "cpio -idm", None, None),
    ("archive", "lode -om", "tar -cf", 0.9, None),
    ("archive", "lode -om", "cpio -o", None, None),
    ("install", "installer", "makeself copy", 0.12, None),
    ("install", "installer", "makeself --noexec", 0.25, None),
    # The same install with the tree copied rather than moved (QN_SAVE_INSTALL
    # keeps the temporary tree, so qn may not move it): the like-for-like
    # figure against makeself's copying script.
    ("install", "installer (copy)", "makeself copy", None, None),
    # A signed installer checked against a trusted key: at most 10% more.
    ("install", "installer (signed, trusted key)", "installer", 1.10, 1.10),
    ("package", "qn-pack", "makeself (gzip -6)", 0.3, None),
    # The zstd payload: installing no slower than the gzip image of the same
    # tree, packing in at most twice gzip's time.
    ("install-py", "installer (zstd)", "installer (gzip)", 1.0, 1.0),
    ("package-py", "qn-pack --codec zstd", "qn-pack", 2.0, None),
]
# (sizes.txt name, the name it is held against, what, goal): the sizes of
# images, from bench/run.sh's sizes.txt.
SIZES = [
    ("py-zstd", "py.run", "image of the Python library: zstd / makeself's default", 0.75),
    ("py-gzip", "py.run", "image of the Python library: gzip / makeself's default", None),
    ("py-zstd", "py-gzip", "image of the Python library: zstd / gzip", None),
]
# The sample installer's own code and data and its carried lode, together
# at most this many bytes.
SAMPLE_LIMIT = 1200000
GROUPS = {
    "extract-include": "extract /usr/include",
    "extract-small": "extract 100,000 small files",
    "archive": "archive /usr/include",
    "package": "package the product-like tree",
    "install": "install the product-like tree",
    "package-py": "package the Python library",
    "install-py": "install the Python library",
}
# (installer, what): the peak room in TMPDIR of its install, held to 1.2
# times the installed tree's room plus the installer's size.
TMPSPACE = [
    ("product-installer", "install of the product-like tree"),
    ("py-gzip", "install of the Python library (gzip)"),
    ("py-zstd", "install of the Python library (zstd)"),
]
# (file stem, what, limit in KiB)
MEMORY = [
    ("lode-i", "lode -iqm < 1 GiB archive", 8192),
    ("lode-i-1", "the same with LODE_THREADS=1", 4096),
    ("lode-o", "lode -om of a 1 GiB file", 4096),
    ("installer", "installer of a tree with a 1 GiB file (tree moved into place)", 8192),
    ("installer-copy", "the same with QN_SAVE_INSTALL (tree copied)", 8192),
]


def load_times(rdir):
    times = {}
    for path in sorted(glob.glob(os.path.join(rdir, "*@*-r*.json"))):
        group, rest = os.path.basename(path).split("@", 1)
        cores = rest.rsplit("-r", 1)[0]
        with open(path) as fh:
            for res in json.load(fh)["results"]:
                times.setdefault((cores, group, res["command"]), []).extend(res["times"])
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


def goal_text(goal):
    return "≤ %.2f" % goal if goal else "-"


def main():
    rdir, out_md, out_dat, few = sys.argv[1:5]
    passes = [("all", "all cores"), (few, "%s cores" % few)]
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
        "with the first and third quartiles for the spread; on all cores and under `taskset` with %s.\n" % few)
    say("| group | command | runs | %s: median (s) | quartiles (s) | %s: median (s) | quartiles (s) |"
        % (passes[0][1], passes[1][1]))
    say("|---|---|---:|---:|---:|---:|---:|")
    keys = sorted({(g, c) for (_, g, c) in times}, key=lambda k: (list(GROUPS).index(k[0]) if k[0] in GROUPS else 99, k[1]))
    for group, cmd in keys:
        row = "| %s | `%s` |" % (GROUPS.get(group, group), cmd)
        cells, n = [], 0
        for p, _ in passes:
            t = times.get((p, group, cmd))
            if not t:
                cells.append(" - | - |")
                continue
            n = max(n, len(t))
            q = statistics.quantiles(t, n=4) if len(t) > 1 else [t[0], t[0], t[0]]
            cells.append(" %.4f | %.4f – %.4f |" % (statistics.median(t), q[0], q[2]))
        say(row + " %d |" % n + "".join(cells))
    say("")

    say("## Ratios (ours / theirs)\n")
    say("| what | ours | theirs | %s: ratio | goal | result | %s: ratio | goal | result |"
        % (passes[0][1], passes[1][1]))
    say("|---|---|---|---:|---:|---|---:|---:|---|")
    dat = []
    for group, ours, theirs, *goals in RATIOS:
        row = "| %s | `%s` | `%s` |" % (GROUPS.get(group, group), ours, theirs)
        figures = []
        for (p, _), goal in zip(passes, goals):
            a, b = times.get((p, group, ours)), times.get((p, group, theirs))
            if not a or not b:
                row += " - | %s | not measured |" % goal_text(goal)
                figures.append((-1, goal))
                continue
            r = statistics.median(a) / statistics.median(b)
            verdict = ("pass" if r <= goal else "FAIL") if goal else "(for information)"
            row += " %.3f | %s | %s |" % (r, goal_text(goal), verdict)
            figures.append((r, goal))
        say(row)
        label = '"%s: %s / %s"' % (group.replace("extract-", ""), ours, theirs)
        dat.append((label, figures))
    say("")

    sizes = {}
    try:
        with open(os.path.join(rdir, "sizes.txt")) as fh:
            for line in fh:
                name, n = line.split()
                sizes[name] = int(n)
    except OSError:
        pass
    if sizes:
        say("## Download sizes\n")
        say("| what | ours (bytes) | theirs (bytes) | ratio | goal | result |")
        say("|---|---:|---:|---:|---:|---|")
        for ours, theirs, what, goal in SIZES:
            if ours not in sizes or theirs not in sizes:
                continue
            r = sizes[ours] / sizes[theirs]
            verdict = ("pass" if r <= goal else "FAIL") if goal else "(for information)"
            say("| %s | %d | %d | %.3f | %s | %s |" % (what, sizes[ours], sizes[theirs], r, goal_text(goal), verdict))
        if "sample-code" in sizes and "sample-tool" in sizes:
            total = sizes["sample-code"] + sizes["sample-tool"]
            say("| the sample installer: its own code and data + the carried lode as stored | %d + %d = %d | | | "
                "≤ %d | %s |" % (sizes["sample-code"], sizes["sample-tool"], total, SAMPLE_LIMIT,
                                 "pass" if total <= SAMPLE_LIMIT else "FAIL"))
        say("")

    rows = []
    for inst, what in TMPSPACE:
        try:
            with open(os.path.join(rdir, "tmp-%s.txt" % inst)) as fh:
                peak, installed, size = (int(v) for v in fh.read().split())
        except (OSError, ValueError):
            continue
        limit = installed * 1.2 + size
        rows.append("| %s | %d | %d | %d | ≤ %d | %s |" % (what, peak // 1024, installed // 1024, size // 1024,
                                                           limit // 1024, "pass" if peak <= limit else "FAIL"))
    if rows:
        say("## Peak temporary space of an install\n")
        say("`bench/peaktmp.py`: the largest room (allocated blocks) taken under TMPDIR during one install, "
            "sampled walk after walk; the goal is 1.2 times the installed tree plus the installer.\n")
        say("| what | peak (KiB) | installed (KiB) | installer (KiB) | goal (KiB) | result |")
        say("|---|---:|---:|---:|---:|---|")
        for row in rows:
            say(row)
        say("")

    say("## Peak resident memory with a 1 GiB file of random bytes\n")
    say("`/usr/bin/time -f %M`: the largest resident set of the process and of every child it waited for.\n")
    say("| what | %s: peak (KiB) | %s: peak (KiB) | goal | result |" % (passes[0][1], passes[1][1]))
    say("|---|---:|---:|---:|---|")
    for stem, what, limit in MEMORY:
        kbs = [read_int(os.path.join(rdir, "mem-%s@%s.txt" % (stem, p))) for p, _ in passes]
        got = [k for k in kbs if k is not None]
        verdict = "not measured" if not got else "pass" if max(got) < limit else "FAIL"
        say("| %s | %s | %s | < %d | %s |"
            % (what, *["-" if k is None else "%d" % k for k in kbs], limit, verdict))
    say("")

    entries = read_int(os.path.join(rdir, "entries.txt"))
    lode_sc = strace_counts(os.path.join(rdir, "strace-lode.txt"))
    tar_sc = strace_counts(os.path.join(rdir, "strace-tar.txt"))
    if entries and lode_sc and tar_sc:
        say("## System calls per entry, extracting the /usr/include tree\n")
        say("`strace -c -f` on all cores, divided by the %d non-directory entries (files and symbolic links; "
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

    say("Chart of the ratios: `ratios.png` (a bar for all cores and one for %s cores; "
        "the goal of each ratio that has one as a mark)." % few)
    text = "\n".join(lines) + "\n"
    with open(out_md, "w") as fh:
        fh.write(text)
    with open(out_dat, "w") as fh:
        fh.write("# label ratio_all goal_all ratio_few goal_few (-1: none)\n")
        for label, figures in dat:
            cols = []
            for r, g in figures:
                cols += ["%.4f" % r, "%s" % (g if g else -1)]
            fh.write("%s %s\n" % (label, " ".join(cols)))
    print(text)


if __name__ == "__main__":
    main()
