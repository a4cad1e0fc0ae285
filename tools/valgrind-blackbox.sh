#!/usr/bin/env bash
# Runs the black-box tests with every start of the built program under
# valgrind memcheck: an invalid read or write, a use of an undefined value or
# a definite or indirect leak ends that run with status 99, which fails the
# test that made it.
#
# Usage: tools/valgrind-blackbox.sh [BUILD_DIR]
#   BUILD_DIR (default build/valgrind) gets a Debug build without sanitizers.
#   JOBS (default 4) bounds the build and the parallel tests.
# Needs the Debian packages valgrind, cmake, ninja-build, g++ and libgtest-dev
# (and what the black-box tests themselves run: apt, bash, grep, coreutils).
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build/valgrind}
jobs=${JOBS:-4}

step() { printf '\n== %s\n' "$*"; }

step "configure and build $build (Debug, no sanitizers)"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS= \
  -DCMAKE_EXE_LINKER_FLAGS= >/dev/null
# The program and the black-box test programs only (one per tests/*_test.cpp).
targets=(brimlet)
for f in tests/*_test.cpp; do
  name=${f##*/}
  targets+=("${name%.cpp}")
done
cmake --build "$build" -j "$jobs" --target "${targets[@]}"

export BRIMLET_TEST_WRAPPER="valgrind --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite,indirect --track-fds=no -q"

step "valgrind itself"
"${BRIMLET_TEST_WRAPPER%% *}" --version

# Only the tests of tests/ are in this directory; the unit tests do not start
# the program. Timing and peak-memory tests skip themselves under the wrapper.
step "black-box tests, the program under: $BRIMLET_TEST_WRAPPER"
# Left out: the reports of a child whose exec fails (no executable format, a
# missing interpreter, an argument list over the system's bound). posix_spawn
# learns of a failed exec through memory it shares with the child (CLONE_VM),
# which valgrind runs as a plain fork: only "exit status 127" can arrive, or
# valgrind gives up on the child with status 101.
exclude='^BinExecutor\.(ProgramThatCannotStart|ResolverCommandLineTooLongForTheSystem)$'
status=0
ctest --test-dir "$build/tests" -j "$jobs" --timeout 900 --output-on-failure -E "$exclude" || status=$?

# The full output of every test, passed ones included.
log=$build/tests/Testing/Temporary/LastTest.log
# A run whose argv[0] names no file that is the program (a missing directory,
# a bare name not on PATH) cannot keep it under the wrapper and runs bare.
echo "runs not wrapped: $(grep -c '^harness: run not wrapped' "$log" || true)"
echo "tests skipped: $(grep -c -E '^\[  SKIPPED \] .* \([0-9]+ ms\)$' "$log" || true)"
exit "$status"
