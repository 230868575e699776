#!/bin/sh
# The main job on the bundled sample product: builds everything (lode, the
# stand-in qn, the packaging command and the installer of product/quillon),
# runs a batch install of it into ./demo-install, and shows the installed tree
# and the version report. Run it again and it does the same from scratch.
# Build directory: QN_BUILD_DIR, default build/. No links are made outside
# ./demo-install (QN_NOLINKS), and the installer removes its temporary
# directory itself.
set -eu
usage() {
	cat <<EOF
usage: $0 [-h | --help]

Builds everything in build/ (or \$QN_BUILD_DIR): lode, the stand-in qn,
qn-pack and the installer of the sample product, in build/bin/. Then
installs the sample product with a batch install into ./demo-install,
making no links outside it (QN_NOLINKS), and shows the installed tree and
its version report. Run again, it does the same from scratch. The Debian
packages the build needs are installed first when missing (as root), or
named with the command that installs them.

  -h, --help  print this text and do nothing else
EOF
}
help=
for arg; do
	case $arg in
	-h | --help) help=1 ;;
	-*)
		echo "${0##*/}: unknown option \"$arg\" (it takes -h or --help alone)" >&2
		exit 2
		;;
	*)
		echo "${0##*/}: takes no operands, not \"$arg\" (the build directory is \$QN_BUILD_DIR)" >&2
		exit 2
		;;
	esac
done
if [ -n "$help" ]; then
	usage
	exit 0
fi
cd "$(dirname "$0")"
# What the build needs, installed when missing (as root) or named with the
# command to install them. The build includes the tests' programs.
.ci/packages.sh cmake ninja-build g++ zlib1g-dev libdeflate-dev libsodium-dev libzstd-dev libgtest-dev
top=$(pwd)
build=${QN_BUILD_DIR:-build}
case $build in /*) ;; *) build="$top/$build" ;; esac

cmake -S . -B "$build" -G Ninja
cmake --build "$build"

dest="$top/demo-install"
rm -rf "$dest"
echo "== $build/bin/quillon-installer $dest"
QN_NOLINKS=1 "$build/bin/quillon-installer" "$dest"

echo "== the installed tree"
(cd "$dest" && find . -mindepth 1 \( -type l -printf '%M %p -> %l\n' \) -o -printf '%M %p\n' |
	LC_ALL=C sort -k2)
echo "== $dest/qn version"
"$dest/qn" version
