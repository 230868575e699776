#!/bin/sh
# The installed kit, as a release engineer uses it with no source tree at
# hand: cmake --install BUILD --prefix P (a plain install, no --strip) puts
# every program in P stripped (no symbol table, no debugging information),
# and the stand-in qn and its page in P/share/quillon/example/. A product
# tree made of that qn is then packed with P/bin/qn-pack from a directory
# outside the source tree, with an empty PATH, and its installer installs it
# into the test's directory (QN_LINKDIR there too). With the AArch64 kit,
# P/share/quillon/example/aarch64/qn makes an AArch64 installer likewise.
#   tests/repo/kit_install.sh CMAKE READELF BUILD AARCH64_KIT(ON|OFF)
set -eu
cmake=$1
readelf=$2
build=$3
aarch64=$4
if [ -z "$readelf" ] || [ ! -x "$readelf" ]; then
	echo "skipped: no readelf to read the programs' sections with (Debian package binutils)"
	exit 77
fi
tmp=$(mktemp -d "${TMPDIR:-/tmp}/qn-kit-XXXXXX")
trap 'rm -rf "$tmp"' EXIT
kit=$tmp/kit
bad=0
fail() {
	echo "$*"
	bad=1
}

"$cmake" --install "$build" --prefix "$kit" >"$tmp/install.log" 2>&1 || {
	cat "$tmp/install.log"
	echo "cmake --install $build --prefix $kit failed"
	exit 1
}

# Every program of the kit, stripped.
programs=$(cd "$kit" && find . -type f -perm -u+x | sed 's|^\./||' | LC_ALL=C sort)
want="bin/lode bin/qn-pack share/quillon/example/qn"
[ "$aarch64" = ON ] && want="$want lib/quillon/aarch64/lode share/quillon/example/aarch64/qn"
for p in $want; do
	echo "$programs" | grep -qx "$p" || fail "not installed as a program: $p"
done
for p in $programs; do
	sections=$("$readelf" -S -W "$kit/$p" 2>&1) || {
		fail "$p: readelf cannot read it: $sections"
		continue
	}
	left=$(echo "$sections" | grep -oE '[[:space:]]\.(symtab|debug_[a-z_]+)[[:space:]]' | tr -d ' \t' | LC_ALL=C sort -u | tr '\n' ' ')
	[ -z "$left" ] || fail "$p: installed unstripped, with $left"
done
[ -f "$kit/share/quillon/example/qn.1" ] || fail "the stand-in's page is not installed as share/quillon/example/qn.1"
[ -x "$kit/share/quillon/example/qn" ] || exit 1

# A product made with the installed kit alone: its example qn at the top
# of a tree of the engineer's own, away from the source and build trees.
work=$tmp/work
mkdir -p "$work/my-product" "$tmp/tmp" "$tmp/links"
cp "$kit/share/quillon/example/qn" "$work/my-product/qn"
echo 2.0 >"$work/my-product/VERSION"
echo "my product" >"$work/my-product/README"
run() {
	(cd "$work" && env -i PATH= HOME="$work" TMPDIR="$tmp/tmp" QN_LINKDIR="$tmp/links" "$@")
}
if ! run "$kit/bin/qn-pack" my-product ./my-installer >"$tmp/pack.log" 2>&1; then
	cat "$tmp/pack.log"
	fail "the installed qn-pack could not pack a tree with the installed example qn"
elif ! run ./my-installer "$tmp/dest" >"$tmp/installer.log" 2>&1; then
	cat "$tmp/installer.log"
	fail "the installer made by the installed kit failed"
else
	[ -x "$tmp/dest/qn" ] && [ "$(cat "$tmp/dest/README")" = "my product" ] ||
		fail "the installed product is not in $tmp/dest"
	[ "$(readlink "$tmp/links/qn" || true)" = "$tmp/dest/qn" ] ||
		fail "no link qn in QN_LINKDIR pointing at $tmp/dest/qn"
	version=$(run "$tmp/dest/qn" version 2>&1) || fail "the installed qn version failed: $version"
	case $version in Quillon*) ;; *) fail "the installed qn version printed: $version" ;; esac
	info=$(run ./my-installer --info 2>&1) || fail "my-installer --info failed: $info"
	echo "$info" | grep -q '^Version: *2\.0$' || fail "my-installer --info does not name version 2.0: $info"
fi

if [ "$aarch64" = ON ]; then
	mkdir -p "$work/my-product-aarch64"
	cp "$kit/share/quillon/example/aarch64/qn" "$work/my-product-aarch64/qn"
	if ! run "$kit/bin/qn-pack" my-product-aarch64 ./my-installer-aarch64 >"$tmp/pack.log" 2>&1; then
		cat "$tmp/pack.log"
		fail "the installed qn-pack could not pack a tree with the installed AArch64 example qn"
	else
		"$readelf" -h "$work/my-installer-aarch64" | grep -q 'Machine: *AArch64' ||
			fail "the installer of the AArch64 example is not an AArch64 program"
	fi
fi
exit $bad
