#!/bin/sh
# Installs the Debian packages that are missing, or says how to.
#
#   .ci/packages.sh PACKAGE...
#
# Packages already installed are left alone. As root, the missing ones are
# installed with apt-get; as anyone else the exact command to run is printed
# and the status is 1, before anything is built. On a system without dpkg
# nothing is checked: the build then says what it lacks.
#
# The lists the scripts use:
#   build     cmake ninja-build g++ zlib1g-dev libdeflate-dev libsodium-dev libzstd-dev libgtest-dev
#   tests     the build's, and gzip zstd man-db minisign
set -eu
command -v dpkg-query >/dev/null 2>&1 || exit 0
missing=
for p in "$@"; do
	case $(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true) in
	*" installed") ;;
	*) missing="$missing $p" ;;
	esac
done
[ -n "$missing" ] || exit 0
missing=${missing# }
if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
	echo "== installing the missing Debian packages: $missing"
	apt-get update -qq
	# shellcheck disable=SC2086 # one word per package
	DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $missing
	exit 0
fi
echo "Missing Debian packages: $missing" >&2
echo "Install them, then run this again:" >&2
echo "    sudo apt-get install -y $missing" >&2
exit 1
