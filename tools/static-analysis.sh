#!/usr/bin/env bash
# Static analysis of the program and its tests: clang-tidy (checks in
# .clang-tidy) and cppcheck. Any finding of either makes the run fail.
#
# Usage: tools/static-analysis.sh [BUILD_DIR]
#   BUILD_DIR (default build/static-analysis) is configured only, not built,
#   to obtain compile_commands.json. JOBS (default 4) bounds parallel runs.
# Needs the Debian packages clang-tidy, cppcheck, cmake, ninja-build, g++ and
# libgtest-dev.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build/static-analysis}
jobs=${JOBS:-4}
root=$PWD

step() { printf '\n== %s\n' "$*"; }

step "configure $build (compile database)"
mkdir -p "$build"
# Configured for clang, whose flags clang-tidy reads (g++'s -std=c++23 is
# clang 14's -std=c++2b).
if ! cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >"$build/configure.log" 2>&1; then
  cat "$build/configure.log" >&2
  exit 1
fi

# The files to analyse are those the build compiles, so every one of them has
# its real compile command: the program's sources, then the unit tests beside
# them and the black-box tests with their harness.
mapfile -t compiled < <(sed -n 's/^  "file": "\(.*\)",\{0,1\}$/\1/p' "$build/compile_commands.json" | sort -u)
program=() tests=()
for f in "${compiled[@]}"; do
  rel=${f#"$root"/}
  case $rel in
    src/*_test.cpp | tests/*) tests+=("$rel") ;;
    src/*) program+=("$rel") ;;
  esac
done
if ((${#program[@]} == 0 || ${#tests[@]} == 0)); then
  echo "no sources found in $build/compile_commands.json" >&2
  exit 1
fi

status=0

# Runs clang-tidy over the named files in parallel; its per-file count of
# warnings on standard error is dropped, the findings themselves are kept.
# clang-tidy 14 crashes (readability-simplify-boolean-expr) on libstdc++ 12
# read as C++2b; the sources are read as C++20, where error.h takes its
# stand-in for std::expected, as clang 14 does anyway.
tidy() {
  local out rc=0
  out=$(printf '%s\n' "${@:2}" | xargs -P "$jobs" -n 1 \
    clang-tidy -p "$build" --quiet --warnings-as-errors='*' --extra-arg=-std=c++20 ${1:+"$1"} 2>&1) || rc=$?
  grep -v -E '^[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$' <<<"$out" || true
  return "$rc"
}

step "clang-tidy: ${#program[@]} program sources, checks of .clang-tidy"
tidy "" "${program[@]}" || status=1

# Tests get bugprone-* only: a bug there lets a test pass falsely, while the
# speed (performance-*) and hardening (cert-*) of test code do not matter.
# suspicious-missing-comma: case tables split long literals over lines.
step "clang-tidy: ${#tests[@]} test sources, bugprone-*"
tidy "--checks=-*,bugprone-*,-bugprone-easily-swappable-parameters,-bugprone-suspicious-missing-comma" \
  "${tests[@]}" || status=1

# cppcheck reads the source tree with the project's include path only; the
# system headers are described by its library files (std, posix, googletest).
cppcheck_common=(--std=c++23 --language=c++ -I src/base -I src/sys -I src/exec -I src/apt -I src/dockerfile -I src/cmd -I tests --library=posix
  --inline-suppr --error-exitcode=1 --quiet -j "$jobs"
  # Plain loops are this code's style; std::accumulate/any_of would not be clearer.
  --suppress=useStlAlgorithm
  # 2.10 misses member reads through std::optional and through pointers into tables.
  --suppress=unusedStructMember
)

step "cppcheck: program sources, warning,style,performance,portability"
cppcheck "${cppcheck_common[@]}" --enable=warning,style,performance,portability \
  `# FmtArg converts implicitly by design: it is the element type of printf-style argument lists.` \
  --suppress=noExplicitConstructor:src/base/format.h \
  `# Expected converts implicitly from a value or a failure, as std::expected does.` \
  --suppress=noExplicitConstructor:src/base/error.h \
  "${program[@]}" || status=1

# Style findings in test tables and helpers are left to review.
step "cppcheck: test sources, warning,performance,portability"
cppcheck "${cppcheck_common[@]}" --enable=warning,performance,portability --library=googletest \
  `# A failed ASSERT_* returns at once by design; a descriptor left open then is harmless.` \
  --suppress='resourceLeak:*_test.cpp' \
  "${tests[@]}" || status=1

if ((status != 0)); then
  step "static analysis: findings above"
  exit 1
fi
step "static analysis: no findings"
