#!/usr/bin/env bash
# Builds the libFuzzer targets, replays their seeds and saved findings, then
# fuzzes each, either for a time (exploration) or for a fixed number of
# executions with a fixed seed (the CI gate).
#
#   fuzz/run.sh [-t SECONDS | -n RUNS [-s SEED]] [-j PARALLEL] [-B BUILD_DIR] [TARGET...]
#
#   -t  seconds per target (default 600): exploration, which grows a working
#       corpus in BUILD_DIR/corpus/TARGET that later runs continue from
#   -n  executions per target instead: a fresh working corpus every time and
#       the seed of -s (default 1), so that the outcome depends on the code,
#       the seeds and the saved findings alone
#   -j  targets run at the same time (default 1)
#   -B  build directory (default build-fuzz at the top of the tree)
#   TARGET: lode_list lode_input shellsplit cleanpath fullname record payload times symlinks (default all);
#       TARGET=RUNS gives that target its own number of executions (with -n)
#
# Every run first replays each seed (fuzz/corpus/TARGET) and each saved
# finding (fuzz/regressions/TARGET) once, then fuzzes from them. Crash inputs
# land in BUILD_DIR/artifacts/TARGET/, logs in BUILD_DIR/logs/; a finding
# goes into fuzz/regressions/TARGET/ together with its fix. When this user
# may make a mount namespace (root can), every target runs in one where the
# whole file system is read-only except BUILD_DIR and a private /tmp, so that
# a faulty extraction cannot write anywhere else on the machine.
#
# Prints executions and coverage per target; exits 1 when any target crashed,
# leaked, timed out or ran out of memory, 2 on a build or usage failure.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/.." && pwd)
seconds=600
runs=
seed=1
parallel=1
build="$top/build-fuzz"
all=(lode_list lode_input shellsplit cleanpath fullname record payload times symlinks)

usage() { sed -n '2,27p' "$0"; exit 2; }
number() { case $2 in '' | *[!0-9]*) echo "fuzz/run.sh: $1 takes a number" >&2; exit 2 ;; esac; }
while getopts "t:n:s:j:B:h" opt; do
	case $opt in
	t) number -t "$OPTARG"; seconds=$OPTARG ;;
	n) number -n "$OPTARG"; runs=$OPTARG ;;
	s) number -s "$OPTARG"; seed=$OPTARG ;;
	j) number -j "$OPTARG"; parallel=$OPTARG ;;
	B) build=$OPTARG ;;
	*) usage ;;
	esac
done
shift $((OPTIND - 1))
words=("$@")
[ ${#words[@]} -gt 0 ] || words=("${all[@]}")
targets=()
declare -A runs_of
for w in "${words[@]}"; do
	t=${w%%=*}
	case " ${all[*]} " in *" $t "*) ;; *) echo "fuzz/run.sh: unknown target $t" >&2; exit 2 ;; esac
	if [ "$t" != "$w" ]; then
		[ -n "$runs" ] || { echo "fuzz/run.sh: $w: executions per target need -n" >&2; exit 2; }
		number "$t=" "${w#*=}"
		runs_of[$t]=${w#*=}
	fi
	targets+=("$t")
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

# Runs "$@" with its output in the log file $1, inside the sandbox when
# there is one. The seeds' directory and the build directory are opened
# before the private /tmp is mounted and bound back from those descriptors,
# so that a tree under /tmp stays visible: the seeds read-only, the build
# directory as the one writable place besides /tmp.
sandboxed() {
	local log=$1
	shift
	if [ $sandbox = 1 ]; then
		unshare --mount --propagation private bash -c '
			h=$1 b=$2; shift 2
			exec 3<"$h" 4<"$b" && mount -t tmpfs -o size=64m qnfuzz /tmp &&
				mkdir -p "$h" && mount --no-canonicalize --bind /proc/self/fd/3 "$h" &&
				mount -o remount,bind,ro "$h" &&
				mkdir -p "$b" && mount --no-canonicalize --bind /proc/self/fd/4 "$b" &&
				exec 3<&- 4<&- && mount -o remount,bind,ro / && exec "$@"' bash "$here" "$build" "$@" >>"$log" 2>&1
	else
		"$@" >>"$log" 2>&1
	fi
}

run_one() {
	local t=$1
	local bin="$build/fuzz/fuzz_$t"
	local work="$build/corpus/$t" art="$build/artifacts/$t/" log="$build/logs/$t.log"
	local tmp="$build/tmp/$t"
	if [ -n "$runs" ]; then
		work="$build/fixed-corpus/$t"
		rm -rf "$work"
	fi
	mkdir -p "$work" "$art" "$(dirname "$log")"
	rm -rf "$tmp"
	mkdir -p "$tmp"
	: >"$log"
	local dirs=("$work" "$here/corpus/$t")
	[ -d "$here/regressions/$t" ] && dirs+=("$here/regressions/$t")
	local inputs=()
	for f in "$here/corpus/$t"/* "$here/regressions/$t"/*; do
		[ -f "$f" ] && [ "${f##*/}" != README.md ] && inputs+=("$f")
	done
	# Absolute names throughout: the harnesses change the current directory.
	local env=(env "TMPDIR=$tmp" "QN_FUZZ_TMP=$tmp")
	local common=(-timeout=10 -rss_limit_mb=2048 -max_len=4096 "-artifact_prefix=$art")
	local budget=("-max_total_time=$seconds")
	# A fixed run must repeat exactly: no address randomisation, no reload
	# of the corpus directories, no mutations taken from the operands of
	# comparisons, which include addresses and inode numbers that differ
	# from run to run (seen with shellsplit and fullname), and lode's input
	# mode on one thread while it explores, since the workers' timing would
	# steer the coverage (the replay still runs the seeds both ways).
	local explore=()
	if [ -n "$runs" ]; then
		env=(setarch "$(uname -m)" -R "${env[@]}")
		budget=("-runs=${runs_of[$t]:-$runs}" "-seed=$seed" -reload=0 -use_cmp=0)
		explore=(QN_FUZZ_LODE_THREADS=1)
	fi
	local rc=0
	# The replay: each input once, as a file, so that a failure names it.
	echo "== replay of ${#inputs[@]} seeds and saved findings" >>"$log"
	sandboxed "$log" "${env[@]}" "$bin" "${common[@]}" "${inputs[@]}" || rc=$?
	if [ $rc = 0 ]; then
		echo "== fuzzing" >>"$log"
		sandboxed "$log" "${env[@]}" "${explore[@]}" "$bin" "${common[@]}" "${budget[@]}" -print_final_stats=1 "${dirs[@]}" || rc=$?
	fi
	rm -rf "$tmp"
	echo "$rc" >"$log.rc"
}

if [ -n "$runs" ]; then
	plan=()
	for t in "${targets[@]}"; do plan+=("$t=${runs_of[$t]:-$runs}"); done
	echo "== running with seed $seed, $parallel at a time, for a fixed number of executions: ${plan[*]}"
else
	echo "== running ${targets[*]} for ${seconds}s each, $parallel at a time"
fi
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
	execs=$(grep -a -o 'stat::number_of_executed_units: [0-9]*' "$log" | tail -1 | awk '{print $2}' || true)
	last=$(grep -a -E '^#[0-9]+' "$log" | grep -a 'cov:' | tail -1 || true)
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
		if ! grep -a -q '^== fuzzing' "$log"; then
			grep -a '^Running: ' "$log" | tail -1 | sed 's/^Running: /    in the replay of /'
		fi
		grep -a -E 'qn-fuzz:|ERROR:|SUMMARY:|Test unit written' "$log" | head -8 | sed 's/^/    /'
	fi
done
exit $failed
