#!/usr/bin/env bash
# pin-dockerfile over a repository of Dockerfiles (dockerfile_repo.sh): the
# files pinned in one run against one file alone, and -closure of all the
# files against an older build, in alternating runs (A B A B ...), on the
# machine's own apt (the files' release is the machine's; -closure takes
# -installed-here so that no private root is made). Each figure is the
# median wall time of its runs; a line for all cores, then for two
# (taskset -c 0,1). Both builds must print the same diff (standard output;
# an older build may say less on standard error).
#
#   bench/batch_bench.sh NEW OLD [FILES] [PAIRS]
set -euo pipefail

new=${1:?usage: batch_bench.sh NEW OLD [FILES] [PAIRS]}
old=${2:?usage: batch_bench.sh NEW OLD [FILES] [PAIRS]}
count=${3:-20}
pairs=${4:-7}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/brimlet-batch.XXXXXX")
trap 'rm -rf "$work"' EXIT
export LC_ALL=C

bash "$here/dockerfile_repo.sh" "$work/repo" "$count"
files=("$work"/repo/app*/Dockerfile)
one=("${files[0]}")

# One run's wall seconds; status 0 or 3 (-check found pins to change).
timed() {
  local start=$EPOCHREALTIME status=0
  "$@" >/dev/null 2>&1 || status=$?
  ((status == 0 || status == 3)) || { echo "batch_bench: status $status: $*" >&2; exit 1; }
  awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.3f\n", b - a }'
}
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# Runs A and B in turn, pairs times, after one warm-up each; prints both
# medians, their ratio and every run's time.
pair() {
  local label=$1 a=$2 b=$3 ta=() tb=()
  eval "$a" >/dev/null 2>&1 || true
  eval "$b" >/dev/null 2>&1 || true
  for ((i = 0; i < pairs; i++)); do
    ta+=("$(eval "timed $a")")
    tb+=("$(eval "timed $b")")
  done
  local ma mb
  ma=$(printf '%s\n' "${ta[@]}" | median)
  mb=$(printf '%s\n' "${tb[@]}" | median)
  printf '%-44s A %7.3f s  B %7.3f s  A/B %.2f  (A: %s; B: %s)\n' "$label" "$ma" "$mb" \
    "$(awk -v a="$ma" -v b="$mb" 'BEGIN { print a / b }')" "${ta[*]}" "${tb[*]}"
}

# An older build without -installed-here pins -closure on the machine's apt already.
oldclosure="-check -closure -installed-here"
"$old" -no-such-flag 2>&1 | grep -q -- '^  -installed-here' || oldclosure="-check -closure"

# The same diff from both builds.
for flags in "-check" "-check -closure -installed-here"; do
  oldflags=$flags
  [[ $flags == *closure* ]] && oldflags=$oldclosure
  # shellcheck disable=SC2086
  "$new" $flags pin-dockerfile "${files[@]}" >"$work/new.out" 2>/dev/null || true
  # shellcheck disable=SC2086
  "$old" $oldflags pin-dockerfile "${files[@]}" >"$work/old.out" 2>/dev/null || true
  cmp -s "$work/new.out" "$work/old.out" ||
    { echo "batch_bench: the builds differ for $flags" >&2; exit 1; }
done

cd "$work"
for cpus in all 0,1; do
  run=""
  [[ $cpus == all ]] || run="taskset -c $cpus "
  echo "== cores: $cpus, $pairs pairs, $count files"
  pair "-check, $count files (A) vs 1 file (B)" \
    "$run\"$new\" -check pin-dockerfile ${files[*]}" "$run\"$new\" -check pin-dockerfile ${one[*]}"
  pair "-check -closure, $count files: new (A) vs old (B)" \
    "$run\"$new\" -check -closure -installed-here pin-dockerfile ${files[*]}" \
    "$run\"$old\" $oldclosure pin-dockerfile ${files[*]}"
done
