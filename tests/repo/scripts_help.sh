#!/bin/sh
# ./quickstart.sh and ./run-tests.sh read their options before they do
# anything: -h and --help print the usage on standard output with status 0,
# and an unknown option or a word too many is refused with status 2 and a
# message on standard error that names it. Each case runs a copy of the two
# scripts alone in a directory of the test's own, so that a script that
# went on to build would find neither .ci/ nor the sources; after each, the
# directory must hold the two scripts and nothing else (no build directory,
# no demo-install).
#   tests/repo/scripts_help.sh SOURCE_DIR
set -eu
src=$1
tmp=$(mktemp -d "${TMPDIR:-/tmp}/qn-scripts-XXXXXX")
trap 'rm -rf "$tmp"' EXIT
bad=0

# script | arguments | status | what standard output holds | what standard error holds
# ("-" for nothing at all)
cases='quickstart.sh|--help|0|QN_BUILD_DIR|-
quickstart.sh|-h|0|demo-install|-
run-tests.sh|--help|0|--sanitize|-
run-tests.sh|-h|0|--tsan|-
quickstart.sh|--bogus|2|-|"--bogus"
quickstart.sh|extra|2|-|"extra"
quickstart.sh|--help --bogus|2|-|"--bogus"
run-tests.sh|--bogus|2|-|"--bogus"
run-tests.sh|--sanitize --tsan|2|-|"--tsan"'

# The loop runs in a subshell of the pipe: its status is the verdict.
echo "$cases" | {
while IFS='|' read -r script args status out err; do
	dir=$tmp/copy
	rm -rf "$dir"
	mkdir "$dir"
	cp "$src/quickstart.sh" "$src/run-tests.sh" "$dir/"
	st=0
	# The arguments are split at spaces.
	(cd "$dir" && exec ./"$script" $args) >"$tmp/out" 2>"$tmp/err" </dev/null || st=$?
	what="./$script $args"
	[ "$st" = "$status" ] || { echo "$what: status $st, not $status"; bad=1; }
	for stream in out err; do
		eval "want=\$$stream"
		file=$tmp/$stream
		if [ "$want" = - ]; then
			[ ! -s "$file" ] || { echo "$what: std$stream holds: $(cat "$file")"; bad=1; }
		elif ! grep -qF -- "$want" "$file"; then
			echo "$what: std$stream does not hold $want: $(cat "$file")"
			bad=1
		fi
	done
	if [ "$status" = 0 ] && ! head -n 1 "$tmp/out" | grep -q "^usage: "; then
		echo "$what: the usage does not start with \"usage: \""
		bad=1
	fi
	left=$(cd "$dir" && ls -A | LC_ALL=C sort | tr '\n' ' ')
	[ "$left" = "quickstart.sh run-tests.sh " ] || { echo "$what: left behind in its directory: $left"; bad=1; }
done
exit $bad
}
