#!/usr/bin/env bash
# Builds the libFuzzer targets and runs each for a fixed time.
#
#   fuzz/run.sh [-t SECONDS] [-j PARALLEL] [-B BUILD_DIR] [TARGET...]
#
#   -t  seconds per target (default 600)
#   -j  targets run at the same time (default 1)
#   -B  build directory (default build-fuzz at the top of the tree)
#   TARGET: lode_list lode_input shellsplit cleanpath fullname (default all)
#
# Each target starts from its seeds (fuzz/corpus/TARGET) and the saved
# findings (fuzz/regressions/TARGET), and grows a working corpus in
# BUILD_DIR/corpus/TARGET that later runs continue from. Crash inputs land in
# BUILD_DIR/artifacts/TARGET/, logs in BUILD_DIR/logs/. When this user may
# make a mount namespace (root can), every target runs in one where the whole
# file system is read-only except BUILD_DIR and a private /tmp, so that a
# faulty extraction cannot write anywhere else on the machine.
#
# Prints executions and coverage per target; exits 1 when any target crashed,
# leaked, timed out or ran out of memory, 2 on a build or usage failure.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/.." && pwd)
seconds=600
parallel=1
build="$top/build-fuzz"
all=(lode_list lode_input shellsplit cleanpath fullname)

while getopts "t:j:B:h" opt; do
	case $opt in
	t) seconds=$OPTARG ;;
	j) parallel=$OPTARG ;;
	B) build=$OPTARG ;;
	*) sed -n '2,21p' "$0"; exit 2 ;;
	esac
done
shift $((OPTIND - 1))
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=("${all[@]}")
for t in "${targets[@]}"; do
	case " ${all[*]} " in *" $t "*) ;; *) echo "fuzz/run.sh: unknown target $t" >&2; exit 2 ;; esac
done

# clang 14 and its fuzzer runtime, from Debian when missing.
if ! command -v clang++ >/dev/null || ! ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1; then
	if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
		echo "== installing clang and libclang-rt-dev"
		apt-get update -qq >/dev/null
		DEBIAN_FRONTEND=noninteractive apt-get install -y -qq clang libclang-rt-14-dev >/dev/null ||
			DEBIAN_FRONTEND=noninteractive apt-get install -y -qq clang >/dev/null
	fi
fi
command -v clang++ >/dev/null || { echo "fuzz/run.sh: clang++ is needed" >&2; exit 2; }

echo "== building the fuzzers in $build"
mkdir -p "$build"
build=$(cd "$build" && pwd)
if ! { cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	-DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang -DQN_FUZZ=ON -DQN_TESTS=OFF >"$build/configure.log" 2>&1 &&
	cmake --build "$build" --target fuzzers >"$build/build.log" 2>&1; }; then
	tail -40 "$build/configure.log" "$build/build.log" >&2 || true
	echo "fuzz/run.sh: the fuzzers did not build" >&2
	exit 2
fi

# The read-only sandbox, where the kernel and our privileges allow it.
sandbox=0
if command -v unshare >/dev/null && unshare --mount --propagation private true 2>/dev/null; then
	sandbox=1
else
	echo "== note: no mount namespace here; the fuzzers run without the read-only sandbox"
fi

run_one() {
	local t=$1
	local bin="$build/fuzz/fuzz_$t"
	local work="$build/corpus/$t" art="$build/artifacts/$t/" log="$build/logs/$t.log"
	local tmp="$build/tmp/$t"
	mkdir -p "$work" "$art" "$(dirname "$log")"
	rm -rf "$tmp"
	mkdir -p "$tmp"
	local dirs=("$work" "$here/corpus/$t")
	[ -d "$here/regressions/$t" ] && dirs+=("$here/regressions/$t")
	# Absolute names throughout: the harnesses change the current directory.
	local cmd=(env "TMPDIR=$tmp" "QN_FUZZ_TMP=$tmp" "$bin"
		"-max_total_time=$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=4096
		-print_final_stats=1 "-artifact_prefix=$art" "${dirs[@]}")
	local rc=0
	if [ $sandbox = 1 ]; then
		unshare --mount --propagation private sh -c '
			b=$1; shift
			mount --bind "$b" "$b" && mount -o remount,bind,ro / && mount -t tmpfs -o size=64m qnfuzz /tmp &&
				exec "$@"' sh "$build" "${cmd[@]}" >"$log" 2>&1 || rc=$?
	else
		"${cmd[@]}" >"$log" 2>&1 || rc=$?
	fi
	rm -rf "$tmp"
	echo "$rc" >"$log.rc"
}

echo "== running ${targets[*]} for ${seconds}s each, $parallel at a time"
running=0
for t in "${targets[@]}"; do
	run_one "$t" &
	running=$((running + 1))
	if [ $running -ge "$parallel" ]; then
		wait -n || true
		running=$((running - 1))
	fi
done
wait

failed=0
printf '%-11s %12s %8s %8s %8s %6s  %s\n' target executions exec/s cov ft corpus result
for t in "${targets[@]}"; do
	log="$build/logs/$t.log"
	rc=$(cat "$log.rc" 2>/dev/null || echo 99)
	execs=$(grep -a -o 'stat::number_of_executed_units: [0-9]*' "$log" | tail -1 | awk '{print $2}')
	last=$(grep -a -E '^#[0-9]+' "$log" | grep -a 'cov:' | tail -1)
	cov=$(echo "$last" | sed -n 's/.* cov: \([0-9]*\).*/\1/p')
	ft=$(echo "$last" | sed -n 's/.* ft: \([0-9]*\).*/\1/p')
	corp=$(echo "$last" | sed -n 's/.* corp: \([0-9]*\).*/\1/p')
	eps=$(echo "$last" | sed -n 's/.* exec\/s: \([0-9]*\).*/\1/p')
	result=ok
	if [ "$rc" != 0 ]; then
		result="FAILED (status $rc; see $log and $build/artifacts/$t/)"
		failed=1
	fi
	printf '%-11s %12s %8s %8s %8s %6s  %s\n' "$t" "${execs:--}" "${eps:--}" "${cov:--}" "${ft:--}" "${corp:--}" "$result"
	if [ "$rc" != 0 ]; then
		grep -a -E 'qn-fuzz:|ERROR:|SUMMARY:|Test unit written' "$log" | head -8 | sed 's/^/    /'
	fi
done
exit $failed
