#!/bin/sh
# Sets up what the AArch64 kit and its tests need, as far as this machine
# allows: Debian's cross compiler and the arm64 libraries the shipped
# programs link (after dpkg --add-architecture arm64), and qemu-user
# registered with binfmt_misc, which runs AArch64 programs for the tests.
#
#   .ci/aarch64.sh
#
# It never stops the caller: what it cannot set up it names, and then the
# build leaves the kit out (QN_AARCH64=AUTO) or the tests that run AArch64
# programs skip, each with the reason.
set -u
cd "$(dirname "$0")/.."
note() { echo "== AArch64: $*" >&2; }
# The arm64 libraries: those the shipped programs link, and those they are
# about to (libsodium, libzstd).
packages="g++-aarch64-linux-gnu libdeflate-dev:arm64 zlib1g-dev:arm64 libsodium-dev:arm64 libzstd-dev:arm64
	qemu-user-static binfmt-support"

if command -v dpkg >/dev/null 2>&1; then
	if ! dpkg --print-foreign-architectures | grep -qx arm64; then
		if [ "$(id -u)" = 0 ]; then
			dpkg --add-architecture arm64 || note "dpkg --add-architecture arm64 failed"
		else
			note "the arm64 packages need: sudo dpkg --add-architecture arm64"
		fi
	fi
	# shellcheck disable=SC2086 # one word per package
	.ci/packages.sh $packages || note "the cross compiler or qemu is not installed: the kit and its tests are left out"
fi

# binfmt_misc, mounted where it is missing, with qemu's entry for AArch64
# enabled. A container may forbid both; the tests then skip.
binfmt=/proc/sys/fs/binfmt_misc
if [ ! -e "$binfmt/status" ]; then
	mount -t binfmt_misc binfmt_misc "$binfmt" 2>/dev/null ||
		note "binfmt_misc is not mounted and cannot be (as root: mount -t binfmt_misc binfmt_misc $binfmt)"
fi
if [ -e "$binfmt/status" ] && [ "$(head -n 1 "$binfmt/qemu-aarch64" 2>/dev/null)" != enabled ]; then
	if command -v update-binfmts >/dev/null 2>&1; then
		update-binfmts --enable qemu-aarch64 2>/dev/null || note "update-binfmts --enable qemu-aarch64 failed"
	else
		note "no update-binfmts (binfmt-support) to enable qemu-aarch64"
	fi
fi
exit 0
