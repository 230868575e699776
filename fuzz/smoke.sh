#!/usr/bin/env bash
# The fuzzing gate of CI: builds the fuzzers, replays every seed and saved
# finding, then runs each target for a fixed number of executions with a
# fixed seed, all nine at once (about a minute after the build). The same
# code gives the same run, so CI passes or fails on the code alone; open-ended
# exploration is fuzz/run.sh -t. Exits non-zero on any crash, leak, hang,
# write outside the extraction directory, or build failure.
#
#   fuzz/smoke.sh [BUILD_DIR]      (default: build-fuzz at the top of the tree)
#
# QN_FUZZ_SMOKE_SCALE multiplies every number of executions (default 1).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
scale=${QN_FUZZ_SMOKE_SCALE:-1}
# Executions per target, sized to take about the same time each.
budget=(lode_list=60000 lode_input=10000 shellsplit=100000 cleanpath=1000000 fullname=500000 record=4000 payload=800000 times=400000 symlinks=7000)
targets=()
for b in "${budget[@]}"; do targets+=("${b%%=*}=$((${b#*=} * scale))"); done
args=(-n 10000 -s 1 -j 9)
[ $# -gt 0 ] && args+=(-B "$1")
exec "$here/run.sh" "${args[@]}" "${targets[@]}"
