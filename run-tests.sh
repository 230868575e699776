#!/bin/sh
# Builds everything and runs all tests.
#   ./run-tests.sh             in build/
#   ./run-tests.sh --sanitize  in build-asan/, with AddressSanitizer and UBSan
set -eu
cd "$(dirname "$0")"
# What the build and the tests need, installed when missing (as root) or
# named with the command to install them.
.ci/packages.sh cmake ninja-build g++ zlib1g-dev libdeflate-dev libgtest-dev gzip man-db
dir=build
flags=
if [ "${1:-}" = "--sanitize" ]; then
	dir=build-asan
	flags="-DQN_SANITIZE=ON"
fi
cmake -S . -B "$dir" -G Ninja $flags
cmake --build "$dir"
ctest --test-dir "$dir" --output-on-failure -j "$(nproc)"
