#!/bin/sh
# Builds everything and runs all tests.
#   ./run-tests.sh             in build/
#   ./run-tests.sh --sanitize  in build-asan/, with AddressSanitizer and UBSan
set -eu
cd "$(dirname "$0")"
dir=build
flags=
if [ "${1:-}" = "--sanitize" ]; then
	dir=build-asan
	flags="-DQN_SANITIZE=ON"
fi
cmake -S . -B "$dir" -G Ninja $flags
cmake --build "$dir"
ctest --test-dir "$dir" --output-on-failure -j "$(nproc)"
