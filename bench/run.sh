#!/usr/bin/env bash
# The benchmark: lode, the installer and qn-pack against GNU tar, bsdtar,
# cpio and makeself, measured side by side in one run, on all cores and
# again restricted to two (taskset), every row in both.
#
#   bench/run.sh [-r ROUNDS] [-n RUNS] [-B BUILD_DIR] [-b BASELINE] [-c CPUS] [-s] [-p]
#
#   -r  rounds (default 3): every round runs each group's commands in one
#       hyperfine invocation, in an order rotated from round to round, so
#       that drift of the machine hits every command alike; the medians pool
#       all rounds
#   -n  timed runs per command and round (default 5; installs, which are
#       shorter and noisier: four times that, after two warm-up runs)
#   -B  build directory (default build-bench at the top of the tree)
#   -b  the git revision whose lode is "today's lode", against which
#       LODE_THREADS=1 is measured (default 6f570a5, the last sequential lode)
#   -c  the restricted CPU set (default 0,1)
#   -s  skip the 1 GiB memory measurements
#   -p  only the rows of the Python library (packaging and installing
#       /usr/lib/python3.11 with gzip and with zstd) and the download
#       sizes; the report goes to BUILD_DIR/work/results/RESULTS.md, and
#       bench/RESULTS.md is left as it is
#
# It installs what is missing from Debian (tar, libarchive-tools, cpio,
# makeself, hyperfine, gnuplot-nox, time, strace), builds optimised programs
# (Release, warnings as errors) in BUILD_DIR and the baseline lode from
# `git archive BASELINE`, prepares the inputs there (a copy of /usr/include;
# 100,000 small files in 200 directories; a product-like tree of about 16 MB
# in about 3,000 files; one 1 GiB file of random bytes), measures, and writes
# bench/RESULTS.md and bench/ratios.png. All working files stay under
# BUILD_DIR (TMPDIR included); nothing else is written.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/.." && pwd)
rounds=3
runs=5
build="$top/build-bench"
baseline=6f570a5
cpus=0,1
memory=1
only_py=0
while getopts "r:n:B:b:c:sph" opt; do
	case $opt in
	r) rounds=$OPTARG ;;
	n) runs=$OPTARG ;;
	B) build=$OPTARG ;;
	b) baseline=$OPTARG ;;
	c) cpus=$OPTARG ;;
	s) memory=0 ;;
	p) only_py=1 memory=0 ;;
	*) sed -n '2,32p' "$0"; exit 2 ;;
	esac
done

say() { printf '== %s\n' "$*"; }

# ----------------------------------------------------------------- tools
need=()
for pair in tar:tar bsdtar:libarchive-tools cpio:cpio makeself:makeself hyperfine:hyperfine \
	gnuplot:gnuplot-nox /usr/bin/time:time strace:strace taskset:util-linux \
	/usr/lib/python3.11/os.py:libpython3.11-stdlib; do
	command -v "${pair%%:*}" >/dev/null || need+=("${pair#*:}")
done
if [ ${#need[@]} -gt 0 ]; then
	say "installing ${need[*]}"
	apt-get update -qq >/dev/null
	DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}" >/dev/null
fi
# The restricted set must be one the machine has, or every figure under it
# would silently be one of all cores.
taskset -c "$cpus" true || { echo "run.sh: no CPU set $cpus on this machine (-c)" >&2; exit 2; }
ncpus=$(taskset -c "$cpus" nproc)

# ----------------------------------------------------------------- build
mkdir -p "$build"
build=$(cd "$build" && pwd)
W="$build/work"
R="$W/results"
export TMPDIR="$build/tmp"
mkdir -p "$W" "$TMPDIR"
say "building optimised programs in $build"
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQN_TESTS=OFF -DQN_WERROR=ON \
	>"$W/configure.log" 2>&1 || { tail -30 "$W/configure.log"; exit 1; }
cmake --build "$build" --target lode qn qn-pack >"$W/build.log" 2>&1 || { tail -30 "$W/build.log"; exit 1; }
LODE="$build/bin/lode"
PACK="$build/bin/qn-pack"
QN="$build/bin/qn"

BASE="$build/baseline"
OLDLODE="$BASE/build/bin/lode"
if [ $only_py = 0 ]; then
say "building the baseline lode of $baseline"
rm -rf "$BASE"
mkdir -p "$BASE/src"
git -C "$top" archive "$baseline" | tar -x -C "$BASE/src"
cmake -S "$BASE/src" -B "$BASE/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQN_TESTS=OFF \
	>"$W/baseline-configure.log" 2>&1 || { tail -30 "$W/baseline-configure.log"; exit 1; }
cmake --build "$BASE/build" --target lode >"$W/baseline-build.log" 2>&1 || { tail -30 "$W/baseline-build.log"; exit 1; }
fi

# ----------------------------------------------------------------- inputs
IN="$W/in"
A="$W/arch"
mkdir -p "$IN" "$A"
if [ ! -f "$IN/include.done" ]; then
	say "copying /usr/include"
	rm -rf "$IN/include"
	cp -a /usr/include "$IN/include"
	touch "$IN/include.done"
fi
if [ ! -f "$IN/small.done" ]; then
	say "writing 100,000 small files"
	rm -rf "$IN/small"
	python3 "$here/mksmall.py" "$IN/small" >/dev/null
	touch "$IN/small.done"
fi
entries=$(find "$IN/include" ! -type d | wc -l)
echo "$entries" >"$W/entries.txt"

# The product-like tree: the sample product, the built qn at its top, and
# the generated load.
rm -rf "$IN/product"
mkdir -p "$IN/product"
cp -a "$top/product/quillon" "$IN/product/quillon"
cp "$QN" "$IN/product/quillon/qn"
python3 "$here/mkproduct.py" "$IN/product/quillon" >/dev/null

say "writing the archives"
for t in include small; do
	(cd "$IN" && echo $t | "$LODE" -oqm >"$A/$t.lode")
	(cd "$IN" && tar -cf "$A/$t.tar" $t)
done
(cd "$IN" && find include >"$A/include.list" && cpio -o -H newc --quiet <"$A/include.list" >"$A/include.cpio")

# The installer of the sample product (product/quillon and the stand-in qn)
# for each architecture of the kit, and the kit's images: sizes alone, as
# nothing is timed under emulation. The AArch64 kit is there when the build
# found the cross compiler (QN_AARCH64=AUTO); its installer is packed here,
# which runs the AArch64 qn for its version through binfmt_misc.
say "the sample product's installer for each architecture"
native=$(uname -m)
cmake --build "$build" --target quillon-installer >>"$W/build.log" 2>&1 || { tail -30 "$W/build.log"; exit 1; }
arch_sizes="$native $(stat -c %s "$build/bin/quillon-installer") bytes"
image_sizes="$native $(stat -c %s "$build/lib/quillon/quillon-installer.prelinked") bytes"
if [ "$native" != aarch64 ] && cmake --build "$build" --target quillon-aarch64 >>"$W/build.log" 2>&1 &&
	"$PACK" "$build/installer/aarch64/payload/quillon" "$A/sample-aarch64" >>"$W/pack.log" 2>&1; then
	arch_sizes="$arch_sizes, aarch64 $(stat -c %s "$A/sample-aarch64") bytes"
	image_sizes="$image_sizes, aarch64 $(stat -c %s "$build/lib/quillon/aarch64/quillon-installer.prelinked") bytes"
else
	arch_sizes="$arch_sizes, aarch64 not made (no AArch64 kit or no emulator to ask its qn's version)"
fi

say "packaging the product-like tree"
"$PACK" "$IN/product/quillon" "$A/product-installer" >"$W/pack.log" 2>&1 || { cat "$W/pack.log"; exit 1; }
# The same tree signed, and the key it is checked with: what a signed
# install costs over an unsigned one.
rm -f "$W/bench.key" "$W/bench.pub" && : >"$W/no-password"
QN_PACK_PASSWORD_FILE="$W/no-password" "$PACK" --keygen "$W/bench" >"$W/pack.log" 2>&1 || { cat "$W/pack.log"; exit 1; }
"$PACK" --sign "$W/bench.key" "$IN/product/quillon" "$A/signed-installer" >"$W/pack.log" 2>&1 ||
	{ cat "$W/pack.log"; exit 1; }
MK="$W/makeself"
rm -rf "$MK"
mkdir -p "$MK/src"
cp -a "$IN/product/quillon" "$MK/src/quillon"
cat >"$MK/src/install.sh" <<'EOF'
#!/bin/sh
# The startup script of the makeself installer: copies the unpacked tree to
# the destination, as our installer's install command does.
set -e
mkdir -p "$1"
cp -a quillon/. "$1"/
EOF
chmod 755 "$MK/src/install.sh"
makeself_pack="makeself --quiet --gzip --complevel 6 --nox11"
$makeself_pack "$MK/src" "$A/product.run" "Quillon bench" ./install.sh \
	>"$W/makeself.log" 2>&1 || { cat "$W/makeself.log"; exit 1; }

# The Python library: Debian's /usr/lib/python3.11 as a product tree, the
# built qn at its top, packed with gzip and with zstd; makeself's default
# image of the same tree (gzip -9), whose size the zstd image is held to.
PY="$IN/python/quillon"
rm -rf "$IN/python"
mkdir -p "$IN/python"
cp -a /usr/lib/python3.11 "$PY"
cp "$QN" "$PY/qn"
say "packaging the Python library"
"$PACK" "$PY" "$A/py-gzip" >"$W/pack-py.log" 2>&1 || { cat "$W/pack-py.log"; exit 1; }
"$PACK" --codec zstd "$PY" "$A/py-zstd" >>"$W/pack-py.log" 2>&1 || { cat "$W/pack-py.log"; exit 1; }
MKPY="$W/makeself-py"
rm -rf "$MKPY"
mkdir -p "$MKPY/src"
cp -a "$PY" "$MKPY/src/quillon"
cp "$MK/src/install.sh" "$MKPY/src/install.sh"
makeself --quiet --nox11 "$MKPY/src" "$A/py.run" "Quillon bench" ./install.sh \
	>"$W/makeself-py.log" 2>&1 || { cat "$W/makeself-py.log"; exit 1; }

# --------------------------------------------------------------- measuring
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
rm -rf "$R"
mkdir -p "$R" "$TMPDIR/inst" "$TMPDIR/mk"
chmod 700 "$TMPDIR/inst"
X="$W/x"  # extraction and install destination, made fresh before every run
O="$W/out"
# The installers run with a PATH that holds nothing: a qn that this machine
# has on its PATH would otherwise be looked up (and its config carried) in
# every run, and the figures would depend on what else is installed here.
NOQN="$W/empty-path"
mkdir -p "$O" "$NOQN"

# group GROUP ROUND PREPARE RUNS WARMUP NAME CMD [NAME CMD ...]: one
# hyperfine invocation, the commands rotated by ROUND, under $pin (the
# CPU set of this pass: hyperfine and every command it starts inherit it).
group() {
	local g=$1 round=$2 prep=$3 n=$4 warm=$5
	shift 5
	local names=() cmds=()
	while [ $# -gt 0 ]; do
		names+=("$1")
		cmds+=("$2")
		shift 2
	done
	local k=${#names[@]} args=()
	for ((i = 0; i < k; i++)); do
		local j=$(((i + round) % k))
		args+=(-n "${names[$j]}" "${cmds[$j]}")
	done
	$pin hyperfine --style basic --warmup "$warm" --runs "$n" --prepare "$prep" \
		--export-json "$R/$g@$pass-r$round.json" "${args[@]}" >>"$R/hyperfine.log" 2>&1 ||
		{ tail -30 "$R/hyperfine.log"; exit 1; }
}

fresh="rm -rf '$X' && mkdir '$X' && sync"
measure_times() {
	for ((r = 0; r < rounds; r++)); do
		say "$pass cores, round $((r + 1)) of $rounds: the Python library with each codec"
		group package-py $r "rm -f '$O'/* && sync" "$runs" 1 \
			"qn-pack" "'$PACK' '$PY' '$O/py-installer' > /dev/null" \
			"qn-pack --codec zstd" "'$PACK' --codec zstd '$PY' '$O/py-installer' > /dev/null"
		group install-py $r "rm -rf '$X' '$TMPDIR/inst'/qnsetup* && sync" $((runs * 2)) 2 \
			"installer (gzip)" "cd '$W' && PATH='$NOQN' TMPDIR='$TMPDIR/inst' QN_NOLINKS=1 '$A/py-gzip' '$X'" \
			"installer (zstd)" "cd '$W' && PATH='$NOQN' TMPDIR='$TMPDIR/inst' QN_NOLINKS=1 '$A/py-zstd' '$X'"
		[ $only_py = 1 ] && continue
		say "$pass cores, round $((r + 1)) of $rounds: extraction of /usr/include"
		group extract-include $r "$fresh" "$runs" 1 \
			"lode -iqm" "cd '$X' && '$LODE' -iqm < '$A/include.lode'" \
			"lode -iqm, LODE_THREADS=1" "cd '$X' && LODE_THREADS=1 '$LODE' -iqm < '$A/include.lode'" \
			"baseline lode -iqm" "cd '$X' && '$OLDLODE' -iqm < '$A/include.lode'" \
			"tar -xf" "cd '$X' && tar -xf '$A/include.tar'" \
			"bsdtar -xf" "cd '$X' && bsdtar -xf '$A/include.tar'" \
			"cpio -idm" "cd '$X' && cpio -idm --quiet < '$A/include.cpio'"
		say "$pass cores, round $((r + 1)) of $rounds: extraction of 100,000 small files"
		group extract-small $r "$fresh" "$runs" 1 \
			"lode -iqm" "cd '$X' && '$LODE' -iqm < '$A/small.lode'" \
			"lode -iqm, LODE_THREADS=1" "cd '$X' && LODE_THREADS=1 '$LODE' -iqm < '$A/small.lode'" \
			"baseline lode -iqm" "cd '$X' && '$OLDLODE' -iqm < '$A/small.lode'" \
			"tar -xf" "cd '$X' && tar -xf '$A/small.tar'"
		say "$pass cores, round $((r + 1)) of $rounds: archiving"
		group archive $r "rm -f '$O'/* && sync" "$runs" 1 \
			"lode -om" "cd '$IN' && echo include | '$LODE' -om > '$O/a.lode'" \
			"tar -cf" "cd '$IN' && tar -cf '$O/a.tar' include" \
			"cpio -o" "cd '$IN' && cpio -o -H newc --quiet < '$A/include.list' > '$O/a.cpio'"
		say "$pass cores, round $((r + 1)) of $rounds: packaging"
		group package $r "rm -f '$O'/* && sync" "$runs" 1 \
			"qn-pack" "'$PACK' '$IN/product/quillon' '$O/p-installer' > /dev/null" \
			"makeself (gzip -6)" "$makeself_pack '$MK/src' '$O/p.run' 'Quillon bench' ./install.sh > /dev/null"
		say "$pass cores, round $((r + 1)) of $rounds: installing"
		group install $r "rm -rf '$X' '$TMPDIR/inst'/qnsetup* && sync" $((runs * 4)) 2 \
			"installer" "cd '$W' && PATH='$NOQN' TMPDIR='$TMPDIR/inst' QN_NOLINKS=1 '$A/product-installer' '$X'" \
			"installer (copy)" "cd '$W' && PATH='$NOQN' TMPDIR='$TMPDIR/inst' QN_NOLINKS=1 QN_SAVE_INSTALL=1 '$A/product-installer' '$X'" \
			"installer (signed, trusted key)" "cd '$W' && PATH='$NOQN' TMPDIR='$TMPDIR/inst' QN_NOLINKS=1 QN_TRUSTED_KEYS='$W/bench.pub' '$A/signed-installer' '$X'" \
			"makeself copy" "cd '$W' && TMPDIR='$TMPDIR/mk' '$A/product.run' --quiet -- '$X'" \
			"makeself --noexec" "cd '$W' && '$A/product.run' --quiet --noexec --target '$X'"
	done
}

# Peak resident set (KiB) of a command and every child it waited for.
peak() {
	local stem=$1
	shift
	$pin /usr/bin/time -f %M -o "$R/mem-$stem@$pass.txt" "$@"
}

measure_memory() {
	say "$pass cores: peak memory with a 1 GiB file of random bytes"
	rm -rf "$X" && mkdir -p "$X"
	(cd "$BIG/in" && echo big.bin | peak lode-o "$LODE" -om >"$BIG/big.lode")
	for threads in "" 1; do
		rm -rf "$X" && mkdir -p "$X"
		(cd "$X" && env ${threads:+LODE_THREADS=$threads} $pin /usr/bin/time -f %M \
			-o "$R/mem-lode-i${threads:+-$threads}@$pass.txt" "$LODE" -iqm <"$BIG/big.lode")
		cmp -s "$BIG/in/big.bin" "$X/big.bin" || { echo "lode -iqm did not restore the 1 GiB file" >&2; exit 1; }
	done
	rm -rf "$X" "$BIG/big.lode"
	(cd "$W" && TMPDIR="$TMPDIR/inst" QN_NOLINKS=1 peak installer env PATH="$NOQN" "$BIG/big-installer" "$X" >/dev/null 2>&1)
	cmp -s "$BIG/quillon/big.bin" "$X/big.bin" || { echo "the installer did not install the 1 GiB file" >&2; exit 1; }
	rm -rf "$X"
	# With QN_SAVE_INSTALL the extracted tree is kept, so qn copies it
	# instead of moving it: the copy's memory, too.
	(cd "$W" && TMPDIR="$TMPDIR/inst" QN_NOLINKS=1 QN_SAVE_INSTALL=1 peak installer-copy \
		env PATH="$NOQN" "$BIG/big-installer" "$X" >/dev/null 2>&1)
	cmp -s "$BIG/quillon/big.bin" "$X/big.bin" || { echo "the installer did not copy the 1 GiB file" >&2; exit 1; }
	rm -rf "$X" "$TMPDIR/inst"/qnsetup*
}

if [ $memory = 1 ]; then
	# Random bytes do not compress: the installer's image carries the whole
	# gigabyte, so its figure shows whether the stored member it writes out
	# stays out of its memory. (Zeros would shrink to a megabyte there.)
	BIG="$W/big"
	rm -rf "$BIG"
	mkdir -p "$BIG/in"
	head -c 1073741824 /dev/urandom >"$BIG/in/big.bin"
	cp -a "$IN/product/quillon" "$BIG/quillon"
	cp "$BIG/in/big.bin" "$BIG/quillon/big.bin"
	"$PACK" "$BIG/quillon" "$BIG/big-installer" >"$W/pack-big.log" 2>&1 || { cat "$W/pack-big.log"; exit 1; }
fi

for pass in all "$ncpus"; do
	pin=
	[ "$pass" = all ] || pin="taskset -c $cpus"
	measure_times
	[ $memory = 1 ] && measure_memory
done
[ $memory = 1 ] && rm -rf "$BIG"

# Every command must have done its job: spot checks of the last runs.
for codec in gzip zstd; do
	rm -rf "$X" && (cd "$W" && PATH="$NOQN" TMPDIR="$TMPDIR/inst" QN_NOLINKS=1 "$A/py-$codec" "$X" >/dev/null 2>&1) &&
		diff -r --no-dereference -x .qn-installation "$PY" "$X" >/dev/null || { echo "the $codec installer did not install the Python library" >&2; exit 1; }
done
rm -f "$O"/* && "$PACK" --codec zstd "$PY" "$O/py-installer" >/dev/null &&
	cmp -s "$O/py-installer" "$A/py-zstd" || { echo "qn-pack --codec zstd made another installer of the same tree" >&2; exit 1; }
# The peak room in TMPDIR of one install of each tree, sampled
# (bench/peaktmp.py: the allocated blocks under it, walk after walk), with
# the installed tree's room and the installer's size beside it.
for inst in product-installer py-gzip py-zstd; do
	rm -rf "$X" "$TMPDIR/inst"/qnsetup*
	p=$(cd "$W" && TMPDIR="$TMPDIR/inst" QN_NOLINKS=1 python3 "$here/peaktmp.py" "$TMPDIR/inst" \
		env PATH="$NOQN" "$A/$inst" "$X") ||
		{ echo "the $inst installer failed under the TMPDIR sampler" >&2; exit 1; }
	echo "$p $(du -s -B1 "$X" | cut -f1) $(stat -c %s "$A/$inst")" >"$R/tmp-$inst.txt"
done
rm -rf "$X"
# The download sizes: the Python library's images, and the sample
# installer's own code and data and the lode it carries (bench/imagesize.py).
{
	for f in py-gzip py-zstd py.run; do echo "$f $(stat -c %s "$A/$f")"; done
	python3 "$here/imagesize.py" "$build/bin/quillon-installer" | sed 's/^/sample-/'
} >"$R/sizes.txt"
say "the sample installer: $(awk '/^sample-/ { t = t (t ? " + " : "") $2; s += $2 }
	END { print t " = " s " bytes (code + carried lode; the goal: at most 1200000)" }' "$R/sizes.txt")"
if [ $only_py = 0 ]; then
for t in include small; do
	rm -rf "$X" && mkdir "$X" && (cd "$X" && "$LODE" -iqm <"$A/$t.lode") &&
		diff -r --no-dereference "$IN/$t" "$X/$t" >/dev/null || { echo "lode -iqm extracted a different $t tree" >&2; exit 1; }
done
rm -rf "$X" && (cd "$W" && PATH="$NOQN" TMPDIR="$TMPDIR/inst" QN_NOLINKS=1 "$A/product-installer" "$X" >/dev/null 2>&1) &&
	[ -x "$X/qn" ] && [ -f "$X/bin/x-tool00" ] || { echo "the installer did not install the tree" >&2; exit 1; }
rm -rf "$X" && (cd "$W" && TMPDIR="$TMPDIR/mk" "$A/product.run" --quiet -- "$X" >/dev/null 2>&1) &&
	diff -r --no-dereference "$IN/product/quillon" "$X" >/dev/null || { echo "the makeself installer did not copy the tree" >&2; exit 1; }
rm -rf "$X" && (cd "$W" && "$A/product.run" --quiet --noexec --target "$X" >/dev/null 2>&1) &&
	diff -r --no-dereference "$MK/src/quillon" "$X/quillon" >/dev/null || { echo "makeself --noexec did not unpack the tree" >&2; exit 1; }
rm -f "$O"/* && "$PACK" "$IN/product/quillon" "$O/p-installer" >/dev/null &&
	cmp -s "$O/p-installer" "$A/product-installer" || { echo "qn-pack made another installer of the same tree" >&2; exit 1; }

say "system calls per entry (strace -c -f)"
rm -rf "$X" && mkdir "$X"
strace -c -f -o "$R/strace-lode.txt" sh -c "cd '$X' && exec '$LODE' -iqm < '$A/include.lode'"
rm -rf "$X" && mkdir "$X"
strace -c -f -o "$R/strace-tar.txt" sh -c "cd '$X' && exec tar -xf '$A/include.tar'"
rm -rf "$X"
cp "$W/entries.txt" "$R/entries.txt"
fi

# ----------------------------------------------------------------- report
ver() { "$@" 2>&1 | head -1; }
{
	echo "## Machine and tools"
	echo
	echo "- date: $(date -u '+%Y-%m-%d %H:%M UTC')"
	echo "- machine: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//'), $(nproc) cores, $(awk '/MemTotal/ {printf "%.0f GiB", $2/1048576}' /proc/meminfo)"
	echo "- restricted runs: \`taskset -c $cpus\` ($ncpus cores), hyperfine and every command it starts"
	echo "- load average (1, 5, 15 minutes) when the measuring began: $load_before; when it ended: $(cut -d' ' -f1-3 /proc/loadavg) (other work on the machine shows here)"
	echo "- kernel: $(uname -sr); file system of the working directory: $(stat -f -c %T "$W")"
	echo "- user: $(id -un) (GNU tar, bsdtar and cpio restore owners when run as root)"
	echo "- compiler: $(ver c++ --version); build: Release"
	echo "- ours: $(cd "$top" && git rev-parse --short HEAD 2>/dev/null || echo unknown) (working tree); baseline lode: $(git -C "$top" rev-parse --short "$baseline")"
	echo "- $(ver tar --version)"
	echo "- $(ver bsdtar --version)"
	echo "- $(ver cpio --version)"
	echo "- makeself $(makeself --version 2>&1 | head -1 | sed 's/^Makeself version //')"
	echo "- $(ver hyperfine --version); $(ver gnuplot --version); $(ver gzip --version)"
	echo
	echo "## Inputs"
	echo
	echo "- /usr/include copy: $(du -sm "$IN/include" | cut -f1) MB, $entries files and symbolic links ($(find "$IN/include" -type l | wc -l) links), $(find "$IN/include" -type d | wc -l) directories"
	echo "- small files: $(du -sm "$IN/small" | cut -f1) MB on disk, $(find "$IN/small" -type f | wc -l) files of 1 to 2,048 bytes in $(find "$IN/small" -mindepth 1 -type d | wc -l) directories (bench/mksmall.py)"
	echo "- product-like tree: $(du -sm "$IN/product/quillon" | cut -f1) MB on disk, $(find "$IN/product/quillon" ! -type d | wc -l) files and links (bench/mkproduct.py)"
	echo "- installers: ours $(stat -c %s "$A/product-installer") bytes (qn-pack), makeself $(stat -c %s "$A/product.run") bytes (gzip -6)"
	echo "- the Python library: /usr/lib/python3.11, $(du -sm "$PY" | cut -f1) MB on disk, $(find "$PY" ! -type d | wc -l) files and links, the built qn added; makeself's image of it with its defaults (gzip -9)"
	echo "- the sample product's installer per architecture: $arch_sizes; the kit's prelinked images: $image_sizes"
	echo "- 1 GiB file: random bytes (incompressible: the installer's image carries all of it)"
	echo "- $rounds rounds, $runs runs per command and round after 1 warm-up run ($((runs * 4)) after 2 for installs); every run into a fresh directory"
} >"$R/info.md"

if [ $only_py = 1 ]; then
	python3 "$here/report.py" "$R" "$R/RESULTS.md" "$R/ratios.dat" "$ncpus"
	say "wrote $R/RESULTS.md"
	exit 0
fi
python3 "$here/report.py" "$R" "$here/RESULTS.md" "$R/ratios.dat" "$ncpus"
gnuplot -e "datafile='$R/ratios.dat'; outfile='$here/ratios.png'; few='$ncpus'" "$here/ratios.gp"
say "wrote $here/RESULTS.md and $here/ratios.png"
