#!/bin/sh
# bin/ of the build holds the user programs, and no test program or probe.
#   tests/repo/bin_dir.sh BINDIR USER_PROGRAM... -- OTHER_PROGRAM_PATH...
# A file left in BINDIR by an older build does not count: what is checked is
# where this build puts each program.
set -eu
bindir=$1
shift
bad=0
while [ $# -gt 0 ] && [ "$1" != -- ]; do
	if [ ! -x "$bindir/$1" ]; then
		echo "missing from $bindir: $1"
		bad=1
	fi
	shift
done
[ $# -gt 0 ] && shift
for p in "$@"; do
	case $(dirname "$p") in
	"$bindir")
		echo "in $bindir, but not a user program: ${p##*/}"
		bad=1
		;;
	esac
	if [ ! -e "$p" ]; then
		echo "not built where the build says: $p"
		bad=1
	fi
done
exit $bad
