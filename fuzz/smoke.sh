#!/usr/bin/env bash
# The fuzzing smoke run for CI: builds the fuzzers and runs each of the five
# targets for 15 seconds (75 seconds in all, after the build), starting from
# the seeds and the saved regression inputs. Exits non-zero on any crash,
# leak, hang, write outside the extraction directory, or build failure.
#
#   fuzz/smoke.sh [BUILD_DIR]      (default: build-fuzz at the top of the tree)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
args=(-t "${QN_FUZZ_SMOKE_SECONDS:-15}" -j 1)
[ $# -gt 0 ] && args+=(-B "$1")
exec "$here/run.sh" "${args[@]}"
