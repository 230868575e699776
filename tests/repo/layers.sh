#!/bin/sh
# The rules of the build's layers, checked on a source tree:
#   - every dependency is found in the top CMakeLists.txt (or the cmake/
#     files it includes), never again in a directory's CMake files;
#   - no CMake file gives a target another source directory as an include
#     directory: a header is reached by linking its library;
#   - no source includes a header by a path out of its own directory
#     (#include "../...");
#   - each directory of tests/ makes at most one test executable (qn_test).
# Prints every breach and exits 1 when there is one, else 0.
#
#   tests/repo/layers.sh check SOURCE_DIR
#   tests/repo/layers.sh selftest SOURCE_DIR   SOURCE_DIR passes, and a scratch
#                                             tree with each breach fails
set -eu

# The tree's files, relative to $1: git's list (tracked and new, without
# what .gitignore leaves out, such as build directories) when $1 is the top
# of a checkout, else every file outside build directories.
files() {
	top=$(git -C "$1" rev-parse --show-toplevel 2>/dev/null || true)
	if [ -n "$top" ] && [ "$(cd "$top" && pwd -P)" = "$(cd "$1" && pwd -P)" ]; then
		git -C "$1" ls-files -co --exclude-standard
	else
		# Build directories (a CMakeCache.txt at their top) left out.
		(cd "$1" && find . -type d -exec test -e '{}/CMakeCache.txt' ';' -prune -o -type f -print | sed 's|^\./||')
	fi
}

check() {
	src=$1
	list=$(mktemp)
	out=$(mktemp)
	files "$src" >"$list"
	cd "$src"
	# Every directory's CMake files; the top CMakeLists.txt and cmake/,
	# which it includes, are where the dependencies are found.
	grep -E '/(CMakeLists\.txt|[^/]+\.cmake)$' "$list" | grep -v '^cmake/' | while read -r f; do
		grep -n -E '^[[:space:]]*find_(package|library|path|program|file)[[:space:]]*\(' "$f" |
			sed "s|^|$f:|; s|\$|  (dependencies are found in the top CMakeLists.txt)|"
		# A call may run over several lines: its text up to the closing
		# parenthesis, judged whole.
		awk -v f="$f" '
			!inside && /include_directories[ \t]*\(/ { inside = 1; start = NR; text = ""; depth = 0 }
			inside {
				text = text $0 "\n"
				depth += gsub(/\(/, "(") - gsub(/\)/, ")")
				if (depth <= 0) {
					if (text ~ /CMAKE_SOURCE_DIR|PROJECT_SOURCE_DIR|\.\.\//)
						print f ":" start ": include directory of another source directory  (link the library that owns the header)"
					inside = 0
				}
			}' "$f"
	done >"$out"
	grep -E '\.(c|cc|cpp|h|hpp)$' "$list" | while read -r f; do
		grep -n -E '^[[:space:]]*#[[:space:]]*include[[:space:]]*"\.\./' "$f" |
			sed "s|^|$f:|; s|\$|  (link the library that owns the header)|"
	done >>"$out"
	grep -E '^tests/[^/]+/CMakeLists\.txt$' "$list" | while read -r f; do
		n=$(grep -c -E '^[[:space:]]*qn_test[[:space:]]*\(' "$f" || true)
		[ "$n" -le 1 ] || echo "$f: $n test executables  (one per directory of tests/)"
	done >>"$out"
	rm -f "$list"
	if [ -s "$out" ]; then
		cat "$out"
		rm -f "$out"
		return 1
	fi
	rm -f "$out"
	return 0
}

# A scratch tree that keeps the rules: its path.
scratch() {
	t=$(mktemp -d)
	mkdir -p "$t/lib" "$t/app" "$t/tests/lib"
	printf 'find_package(ZLIB REQUIRED)\nadd_subdirectory(lib)\n' >"$t/CMakeLists.txt"
	printf 'add_library(l STATIC l.cpp)\ntarget_include_directories(l PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})\n' \
		>"$t/lib/CMakeLists.txt"
	printf '#include "l.h"\n' >"$t/lib/l.cpp"
	printf '#include "l.h"\n' >"$t/app/a.cpp"
	printf 'qn_test(tests_lib SOURCES l_test.cpp)\n' >"$t/tests/lib/CMakeLists.txt"
	echo "$t"
}

# The scratch tree with one breach, made by the command $1: check must fail
# on it and name the file $2.
breach() {
	t=$(scratch)
	(cd "$t" && eval "$1")
	if msg=$(check "$t"); then
		echo "layers.sh: a tree with a breach passed: $1" >&2
		rm -rf "$t"
		exit 1
	fi
	rm -rf "$t"
	case $msg in
	*"$2:"*) ;;
	*) echo "layers.sh: the breach ($1) was not named: $msg" >&2; exit 1 ;;
	esac
}

case ${1:-} in
check) check "$2" ;;
selftest)
	check "$2"
	t=$(scratch)
	check "$t" || { echo "layers.sh: a scratch tree that keeps the rules failed" >&2; exit 1; }
	rm -rf "$t"
	breach 'echo "find_library(X NAMES libx.a)" >>lib/CMakeLists.txt' lib/CMakeLists.txt
	breach 'echo "  find_package(Threads REQUIRED)" >>lib/CMakeLists.txt' lib/CMakeLists.txt
	breach 'echo "target_include_directories(l PRIVATE \${CMAKE_SOURCE_DIR}/app)" >>lib/CMakeLists.txt' \
		lib/CMakeLists.txt
	breach 'printf "target_include_directories(l PRIVATE\n  \${CMAKE_SOURCE_DIR}/app)\n" >>lib/CMakeLists.txt' \
		lib/CMakeLists.txt
	breach 'echo "#include \"../lib/l.h\"" >>app/a.cpp' app/a.cpp
	breach 'echo "qn_test(tests_more SOURCES m_test.cpp)" >>tests/lib/CMakeLists.txt' tests/lib/CMakeLists.txt
	;;
*) echo "usage: $0 check|selftest SOURCE_DIR" >&2; exit 2 ;;
esac
