#!/bin/sh
# The manual pages, checked as a reader's man shows them:
#   tests/repo/man_pages.sh lint MANDIR          every page renders with no warning
#   tests/repo/man_pages.sh installed MANDIR BUILD
#                                           cmake --install BUILD --prefix P
#                                           puts every page in P/share/man/manN,
#                                           N its section
# Exits 77 (a skip) when there is nothing to check, or no man to check with.
set -eu
what=$1
mandir=$2
pages=$(find "$mandir" -maxdepth 1 -name '*.[1-9]' -type f | LC_ALL=C sort)
if [ -z "$pages" ]; then
	echo "skipped: no manual pages in $mandir yet"
	exit 77
fi
case $what in
lint)
	if ! command -v man >/dev/null; then
		echo "skipped: man is not installed (apt-get install man-db)"
		exit 77
	fi
	bad=0
	for p in $pages; do
		# groff's warnings go to standard error; the page itself is not
		# looked at here.
		warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 MANPAGER=cat man --warnings -l "$p" 2>&1 >/dev/null) || {
			echo "$p: man failed"
			bad=1
		}
		if [ -n "$warnings" ]; then
			echo "$p:"
			echo "$warnings" | sed 's/^/    /'
			bad=1
		fi
		out=$(LC_ALL=C.UTF-8 MANWIDTH=80 MANPAGER=cat man -l "$p" 2>/dev/null | wc -l)
		if [ "$out" -lt 5 ]; then
			echo "$p: renders as $out lines"
			bad=1
		fi
	done
	exit $bad
	;;
installed)
	build=$3
	prefix=$(mktemp -d "${TMPDIR:-/tmp}/qn-man-XXXXXX")
	trap 'rm -rf "$prefix"' EXIT
	cmake --install "$build" --prefix "$prefix" >/dev/null
	bad=0
	for p in $pages; do
		installed=$prefix/share/man/man${p##*.}/${p##*/}
		if ! cmp -s "$p" "$installed"; then
			echo "$p: not installed as $installed"
			bad=1
		fi
	done
	exit $bad
	;;
esac
echo "usage: $0 lint MANDIR | installed MANDIR BUILD" >&2
exit 2
