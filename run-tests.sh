#!/bin/sh
# Builds everything and runs all tests.
#   ./run-tests.sh             in build/
#   ./run-tests.sh --sanitize  in build-asan/, with AddressSanitizer and UBSan
#   ./run-tests.sh --tsan      in build-tsan/, with ThreadSanitizer
#   ./run-tests.sh --help      prints the usage and does nothing else
set -eu
usage() {
	cat <<EOF
usage: $0 [--sanitize | --tsan | -h | --help]

Builds everything and runs all tests with ctest, in one build directory:
  (none)      build/, with the AArch64 kit where its cross compiler can be
              installed, whose programs run under qemu-user (.ci/aarch64.sh)
  --sanitize  build-asan/, under AddressSanitizer and UBSan
  --tsan      build-tsan/, under ThreadSanitizer (the tests of interrupts
              left out)
  -h, --help  print this text and do nothing else
The Debian packages the build and the tests need are installed first when
missing (as root), or named with the command that installs them.
EOF
}
if [ $# -gt 1 ]; then
	echo "${0##*/}: \"$2\" after \"$1\": it takes one option at most (one build directory a run)" >&2
	exit 2
fi
case ${1:-} in
"") dir=build flags= ;;
--sanitize) dir=build-asan flags="-DQN_SANITIZE=ON" ;;
--tsan) dir=build-tsan flags="-DQN_TSAN=ON" ;;
-h | --help) usage; exit 0 ;;
*)
	echo "${0##*/}: unknown option \"$1\" (it takes --sanitize, --tsan or --help)" >&2
	exit 2
	;;
esac
cd "$(dirname "$0")"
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
