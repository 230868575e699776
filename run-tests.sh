#!/bin/sh
# Builds everything and runs all tests.
#   ./run-tests.sh             in build/
#   ./run-tests.sh --sanitize  in build-asan/, with AddressSanitizer and UBSan
#   ./run-tests.sh --tsan      in build-tsan/, with ThreadSanitizer
set -eu
cd "$(dirname "$0")"
case ${1:-} in
"") dir=build flags= ;;
--sanitize) dir=build-asan flags="-DQN_SANITIZE=ON" ;;
--tsan) dir=build-tsan flags="-DQN_TSAN=ON" ;;
*) echo "usage: $0 [--sanitize | --tsan]" >&2; exit 2 ;;
esac
# What the build and the tests need, installed when missing (as root) or
# named with the command to install them.
.ci/packages.sh cmake ninja-build g++ zlib1g-dev libdeflate-dev libsodium-dev libzstd-dev libgtest-dev gzip zstd man-db minisign
# The plain run builds the AArch64 kit too where the cross compiler can be
# installed (cmake/aarch64-kit.cmake), and tests it under qemu-user; the
# sanitizer runs make the build machine's kit alone.
[ "$dir" = build ] && .ci/aarch64.sh
cmake -S . -B "$dir" -G Ninja $flags
cmake --build "$dir"
# ThreadSanitizer stops the program at its first report (it would only
# print it otherwise), so that a race fails its test. It also holds a signal
# back until a blocking call such as waitpid returns, so the tests of an
# interrupt passed on to a running command cannot pass under it: every test
# of interrupts has "Interrupt" in its name, and those run in the other two
# builds.
exclude=
[ "$dir" = build-tsan ] && exclude=Interrupt
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}" \
	ctest --test-dir "$dir" --output-on-failure -j "$(nproc)" ${exclude:+-E "$exclude"}
