#!/bin/sh
# Tests of .ci/commit-msg: a table of subjects and the status each must get,
# through a message file as git's hook passes it, and a range in a scratch
# repository.
#   tests/repo/commit_msg_test.sh SOURCE_DIR
set -eu
script=$(cd "$1" && pwd)/.ci/commit-msg
t=$(mktemp -d "${TMPDIR:-/tmp}/qn-commit-msg-XXXXXX")
trap 'rm -rf "$t"' EXIT
fail=0
long="lode: $(printf '%066d' 0)"   # 72 characters
while IFS='|' read -r want subject; do
	printf '%s\n\nThe body says why.\n' "$subject" >"$t/msg"
	got=0
	out=$(sh "$script" "$t/msg") || got=$?
	if [ "$got" != "$want" ]; then
		printf 'subject "%s": expected status %s, got %s (%s)\n' "$subject" "$want" "$got" "$out"
		fail=1
	fi
done <<TABLE
0|installer: stop when the extracted tree has no qn of its own to run
0|qn-pack: warn of symlinks lines after the empty line
0|README: a page a newcomer reads in five minutes
0|ci: run the fuzzing gate last
0|fixup! lode: refuse a size field of blanks
0|$long
1|${long}x
1|Utility library
1|utils/sha256: the digest of a whole file
1|lode, qn: one usage text
1|gitignore: build directories
1|lode:no blank after the colon
1|lode: 
1|fixup! Performance pass
1|Lode: capital letter
TABLE
# Comment lines before the subject are not the subject.
printf '# Please enter the commit message\nman: lode.5 for the format\n' >"$t/msg"
sh "$script" "$t/msg" >/dev/null || { echo "a comment line was taken for the subject"; fail=1; }
# Usage errors.
for args in "" "-r" "-x"; do
	got=0
	# shellcheck disable=SC2086
	sh "$script" $args >/dev/null 2>&1 || got=$?
	[ "$got" = 2 ] || { echo "arguments \"$args\": expected status 2, got $got"; fail=1; }
done
# A range: one bad subject among good ones fails it, and is named.
if command -v git >/dev/null; then
	# The scratch repository alone, whatever git run this test.
	unset GIT_DIR GIT_WORK_TREE GIT_INDEX_FILE GIT_COMMON_DIR
	r="$t/repo"
	git init -q "$r"
	for s in "build: the top-level list" "Project skeleton" "tests: a table"; do
		git -C "$r" -c user.name=t -c user.email=t@t commit -q --allow-empty -m "$s"
	done
	got=0
	out=$(cd "$r" && sh "$script" -r HEAD) || got=$?
	[ "$got" = 1 ] || { echo "range: expected status 1, got $got"; fail=1; }
	case $out in
	*"Project skeleton"*) ;;
	*) echo "range: the bad subject is not named: $out"; fail=1 ;;
	esac
	got=0
	(cd "$r" && sh "$script" -r HEAD~1..HEAD >/dev/null) || got=$?
	[ "$got" = 0 ] || { echo "range of good subjects: expected status 0, got $got"; fail=1; }
fi
exit $fail
