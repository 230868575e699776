#!/bin/sh
# Tests of .ci/packages.sh with stand-ins for dpkg-query, id and apt-get on
# PATH, so that nothing is installed: what it does for an ordinary user and
# for root, with and without missing packages.
#   tests/repo/packages_test.sh SOURCE_DIR
set -eu
script=$1/.ci/packages.sh
t=$(mktemp -d "${TMPDIR:-/tmp}/qn-packages-XXXXXX")
trap 'rm -rf "$t"' EXIT
mkdir "$t/bin"
cat >"$t/bin/dpkg-query" <<'STUB'
#!/bin/sh
for p; do :; done
case $p in present*) printf 'install ok installed' ;; *) exit 1 ;; esac
STUB
cat >"$t/bin/id" <<'STUB'
#!/bin/sh
echo "$QN_STUB_UID"
STUB
cat >"$t/bin/apt-get" <<'STUB'
#!/bin/sh
echo "apt-get $*" >>"$QN_STUB_LOG"
STUB
chmod +x "$t/bin/"*
export QN_STUB_LOG="$t/apt.log"
fail=0
check() {   # check WHAT EXPECTED ACTUAL
	if [ "$2" != "$3" ]; then
		printf '%s:\n  expected: %s\n  got:      %s\n' "$1" "$2" "$3"
		fail=1
	fi
}
run() {   # run UID PACKAGE...: status, standard error and apt-get's calls
	uid=$1
	shift
	: >"$QN_STUB_LOG"
	rc=0
	QN_STUB_UID=$uid PATH="$t/bin:/usr/bin:/bin" sh "$script" "$@" >"$t/out" 2>"$t/err" </dev/null || rc=$?
}

run 1000 present-a present-b
check "all present: status" 0 "$rc"
check "all present: nothing said" "" "$(cat "$t/out" "$t/err")"

run 1000 present-a absent-x absent-y
check "a user: status" 1 "$rc"
check "a user: the command" "    sudo apt-get install -y absent-x absent-y" "$(grep 'apt-get install' "$t/err")"
check "a user: nothing installed" "" "$(cat "$QN_STUB_LOG")"

run 0 present-a absent-x
check "root: status" 0 "$rc"
check "root: installed" "apt-get update -qq
apt-get install -y -qq absent-x" "$(cat "$QN_STUB_LOG")"
exit $fail
