#!/usr/bin/env bash
# Builds the fuzz targets with the "fuzz" preset and runs each one for a
# bounded time, starting from its committed seeds. Any finding (crash,
# sanitizer report, failed property, leak, exit, hang) fails the run; the
# input that caused it is kept under build/fuzz/findings/.
#
#   fuzz/run.sh [TARGET...]     FUZZ_SECONDS=30 per target by default
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${FUZZ_SECONDS:-30}
build=build/fuzz
findings=$build/findings

# Target and the longest input worth trying for it.
declare -A max_len=(
  [json_record]=4096
  [json_record_deep]=40960  # the record reader from its nesting-limit seeds (35 KB)
  [replay_reader]=140000   # room for a line past 64 KiB
  [apt_reader]=4096
  [strings]=1024
  [flags]=512
  [install_reader]=4096
  [dockerfile_reader]=4096
  [stage_reader]=4096
  [archive_reader]=4096
  [unified_diff]=4096
)
# The nesting-limit seeds get a campaign of their own: each run of them takes
# milliseconds, and among the other seeds they would take most of the time.
declare -A program=([json_record_deep]=json_record)
targets=("$@")
[[ ${#targets[@]} -gt 0 ]] ||
  targets=(json_record json_record_deep replay_reader apt_reader strings flags install_reader dockerfile_reader
    stage_reader archive_reader unified_diff)

cmake --preset fuzz >/dev/null
cmake --build "$build" -j4

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$findings"

# A seed too large to commit: a record whose output line is longer than
# 65,535 bytes, which the replay reader must still read.
mkdir -p "$work/extra/replay_reader"
long=$(head -c 70000 /dev/zero | tr '\0' x)
printf 'EXECUTION-OBJ-START\n{"Cmd":"long","CombinedOut":"%s","ExitCode":0}\nEXECUTION-OBJ-END\n' "$long" \
  >"$work/extra/replay_reader/long-line"

failed=0
summary=()
for t in "${targets[@]}"; do
  [[ -n ${max_len[$t]:-} ]] || { echo "unknown fuzz target: $t" >&2; exit 2; }
  mkdir -p "$work/$t"
  dirs=("$work/$t" "fuzz/corpus/$t")
  [[ -d $work/extra/$t ]] && dirs+=("$work/extra/$t")
  log=$work/$t.log
  echo "==== fuzz_${program[$t]:-$t} ($t): ${seconds}s"
  status=0
  stamp=$work/$t.start
  touch "$stamp"
  # The outer timeout only guards against the fuzzer itself hanging.
  bin=${program[$t]:-$t}
  timeout $((seconds + 120)) "$build/fuzz/fuzz_$bin" \
    -max_total_time="$seconds" -max_len="${max_len[$t]}" -timeout=10 -rss_limit_mb=2048 \
    -dict="fuzz/$bin.dict" -print_final_stats=1 -artifact_prefix="$findings/$t-" \
    "${dirs[@]}" >"$log" 2>&1 || status=$?
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  if [[ $status -ne 0 ]]; then
    failed=1
    tail -n 40 "$log"
    # The input itself, so that a finding on a machine one cannot reach can
    # be read back from its log.
    while IFS= read -r -d '' f; do
      echo "---- $f ($(wc -c <"$f") bytes, as cat -v shows them):"
      head -c 4096 "$f" | cat -v
      echo
    done < <(find "$findings" -name "$t-*" -newer "$stamp" -type f -print0)
    summary+=("$(printf '%-14s %12s executions  FINDING (status %d), see %s' "$t" "${execs:-?}" "$status" "$findings")")
  else
    summary+=("$(printf '%-14s %12s executions  ok' "$t" "${execs:-?}")")
  fi
done

echo "==== fuzz summary"
printf '%s\n' "${summary[@]}"
exit "$failed"
