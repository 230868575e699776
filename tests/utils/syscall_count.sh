#!/bin/sh
# Counts the system calls of fast_getcwd and full_name with strace: builds
# the probe in BUILD_DIR (default: build), runs it under strace, and prints
# per section of the probe how many calls of each kind it made. The loops
# make 1000 calls each.
# Usage: tests/utils/syscall_count.sh [BUILD_DIR]
set -eu
build=${1:-build}
command -v strace >/dev/null || { echo "syscall_count.sh: strace is not installed" >&2; exit 2; }
cmake --build "$build" --target syscall_probe >/dev/null
log=$(mktemp)
trap 'rm -f "$log"' EXIT
strace -f -qq -o "$log" "$build/tests/syscall_probe" 2>/dev/null
awk '
	/write\(2, "MARK / {
		if (sec != "") report()
		sec = $0; sub(/.*MARK /, "", sec); sub(/\\n.*/, "", sec)
		delete n; next
	}
	# glibc makes lstat a newfstatat with AT_SYMLINK_NOFOLLOW
	sec != "" {
		c = $2; sub(/\(.*/, "", c)
		if (c == "newfstatat" || c == "fstatat64") c = /AT_SYMLINK_NOFOLLOW/ ? "lstat" : "stat"
		n[c]++
	}
	function report(  k, s) {
		s = ""
		for (k in n) s = s sprintf(" %s=%d", k, n[k])
		printf "%-28s%s\n", sec ":", (s == "" ? " (none)" : s)
	}
	END { }
' "$log"
