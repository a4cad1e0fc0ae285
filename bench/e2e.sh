#!/usr/bin/env bash
# End-to-end figures: brimlet against the bare apt-cache run it wraps, on a
# hermetic apt cache of generated packages (and on the machine's own cache
# where it has one), timed with hyperfine; peak memory with GNU time.
#
#   bench/e2e.sh [--quick] [--brimlet PATH] [--out DIR] [--rounds N] [--runs N]
#                [--packages N] [--no-system] [--system-only] [--keep] [--setup-only]
#
# --keep leaves the work folder (fixture, program copy, logs) in place;
# --setup-only builds the fixture, prints APT_CONFIG for it and stops.
#
# Rounds alternate the order of the two commands (A B, then B A, ...), each
# round one hyperfine invocation, so slow drift of the machine falls on both
# sides alike; medians are taken over the runs of all rounds.
# The summary (markdown) goes to OUT/summary.md; the exit status is 1 when a
# memory budget or a correctness check fails, and also when a time budget
# fails unless --quick is given (a short run cannot resolve 2 %).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
. "$here/hermetic_apt.sh"
root=$(cd "$here/.." && pwd)

quick=0
brimlet="$root/build/bench/src/brimlet"
out=""
rounds=6
runs=5
packages=3000
system=1
keep=0
setup_only=0
fixture=1
while (($#)); do
  case "$1" in
    --quick) quick=1 ;;
    --brimlet) brimlet=$2; shift ;;
    --out) out=$2; shift ;;
    --rounds) rounds=$2; shift ;;
    --runs) runs=$2; shift ;;
    --packages) packages=$2; shift ;;
    --no-system) system=0 ;;
    --keep) keep=1 ;;
    --setup-only) setup_only=1 keep=1 ;;
    --system-only) fixture=0 ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
  shift
done
if ((quick)); then
  rounds=2 runs=2 packages=300 system=0
fi
sizes=(1 100 2000)
((quick)) && sizes=(1 100)

for tool in hyperfine /usr/bin/time apt-get apt-cache python3; do
  command -v "$tool" >/dev/null || { echo "e2e: $tool is missing" >&2; exit 2; }
done
[[ -x "$brimlet" ]] || { echo "e2e: no program at $brimlet (build the bench preset)" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/brimlet-e2e.XXXXXX")
if ((keep)); then echo "e2e: keeping $work" >&2; else trap 'rm -rf "$work"' EXIT; fi
[[ -n "$out" ]] || out="$work/out"
mkdir -p "$out/json"
out=$(cd "$out" && pwd)

# The program runs from a folder of its own, so its log lands there.
mkdir -p "$work/bin"
cp "$brimlet" "$work/bin/brimlet"
brim="$work/bin/brimlet"
export LC_ALL=C

# --- The fixture -----------------------------------------------------------
# A flat repository without Release file; every apt path points inside R.
R="$work/R"
hermetic_apt_root "$R"

# Record paragraphs like a real archive's, with long descriptions; a few
# packages with very long ones give outputs of tens of MB for the memory
# figures.
big=$((quick ? 4 : 24))
awk -v n="$packages" -v big="$big" 'BEGIN {
  srand(7)
  split("library runtime support the for files package contains shared utility system data module tools development headers with and network protocol server client documentation", w, " ")
  for (i = 0; i < n + big; i++) {
    name = (i < n) ? sprintf("bench-pkg-%05d", i) : sprintf("bench-big-%02d", i - n)
    printf "Package: %s\nVersion: %d:%d.%d-%d\nInstalled-Size: %d\n", name, i % 3, i % 17, i % 101, 1 + i % 7, 100 + i
    printf "Maintainer: Bench Maintainers <bench@example.org>\nArchitecture: amd64\n"
    printf "Depends: libc6 (>= 2.36), bench-pkg-%05d (>= 1.0)\n", (i * 7) % n
    printf "Description: generated package %d for timing\n", i
    lines = (i < n) ? 8 + i % 30 : 15000
    for (l = 0; l < lines; l++) {
      if (l % 9 == 8) { print " ."; continue }
      s = ""
      while (length(s) < 66) s = s " " w[1 + int(rand() * 24)]
      print s
    }
    printf "Section: utils\nPriority: optional\nFilename: pool/main/%s_1.0_amd64.deb\nSize: %d\n", name, 1000 + i
    printf "SHA256: %064d\n\n", i
  }
}' >"$R/repo/Packages"
export APT_CONFIG="$R/apt.conf"
apt-get update -o Debug::NoLocking=1 >"$work/update.txt" 2>&1 || { cat "$work/update.txt" >&2; exit 1; }
if ((setup_only)); then
  echo "APT_CONFIG=$APT_CONFIG"
  exit 0
fi

fails=0
fail() { echo "FAIL: $*" | tee -a "$out/failures.txt" >&2; fails=$((fails + 1)); }
summary="$out/summary.md"
{
  echo "# brimlet end-to-end figures"
  echo
  echo "- date: $(date -u '+%Y-%m-%d %H:%M UTC')"
  echo "- machine: $(nproc) CPUs, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')"
  echo "- hyperfine $(hyperfine --version | cut -d' ' -f2), $rounds rounds x $runs runs per command, order alternating"
  echo
} >"$summary"

# names CACHE N: the first N package names of a cache, one line.
names_fixture() { seq -f 'bench-pkg-%05g' 0 $(($2 - 1)) | paste -sd' '; }
names_system() (
  # Names of records in the machine's package lists, so apt prints a record
  # for each and brimlet runs no resolver pipeline: both sides do the same
  # apt work. head ends the pipe early, which is no failure here.
  set +o pipefail
  apt-cache dumpavail 2>/dev/null | awk '/^Package: /{print $2}' | LC_ALL=C sort -u |
    head -n "$2" | paste -sd' '
)

# timed LABEL OUTPUT CMD_A CMD_B: alternating hyperfine rounds; appends one
# table row. OUTPUT is hyperfine's --output: "pipe" hands each command's
# output to a reader, as a script that calls apt-cache consumes it, and so
# the bare run pays for the same pipe the program reads; "null" discards it.
timed() {
  local label=$1 output=$2 a=$3 b=$4 r
  for ((r = 0; r < rounds; r++)); do
    local first=$a second=$b
    if ((r % 2)); then first=$b second=$a; fi
    hyperfine -N --output="$output" --warmup 1 --runs "$runs" --export-json "$out/json/$label.$r.json" \
      "$first" "$second" >/dev/null 2>"$work/hyperfine.err" || { cat "$work/hyperfine.err" >&2; return 1; }
  done
  python3 "$here/e2e_stats.py" "$label" "$out"/json/"$label".*.json >>"$out/rows.txt"
}

# peak CMD...: maximum resident set in KiB of the biggest process of CMD.
peak() { /usr/bin/time -f '%M' -o "$work/time.txt" "$@" >/dev/null 2>&1; tail -1 "$work/time.txt"; }

mib() { awk -v b="$1" 'BEGIN { printf "%.1f", b / 1048576 }'; }

# memcheck LABEL KIB LIMIT_BYTES: one memory row, failing over the limit.
memcheck() {
  local label=$1 kib=$2 limit=$3 verdict=ok
  ((kib * 1024 < limit)) || { verdict=MISSED; fail "$label peaks at $kib KiB, budget $((limit / 1024)) KiB"; }
  echo "| $label | $(mib $((kib * 1024))) | $(mib "$limit") | $verdict |" >>"$out/mem.txt"
}

run_cache() {
  local cache=$1
  local -a ns=("${sizes[@]}")
  for n in "${ns[@]}"; do
    local names
    names=$("names_$cache" "$cache" "$n")
    local count
    count=$(wc -w <<<"$names")
    local apt="apt-cache --quiet=0 --no-all-versions show $names"
    local label="$cache-N$count"

    # Correctness first: the same line live, recorded and replayed.
    "$brim" normalized-list $names >"$work/live.txt"
    "$brim" -debug normalized-list $names >"$work/debug.txt"
    cp "$work/bin/brimlet.log" "$work/replay.log"
    "$brim" -replayfile "$work/replay.log" normalized-list $names >"$work/replayed.txt"
    cmp -s "$work/live.txt" "$work/debug.txt" || fail "$label: -debug changed the output"
    cmp -s "$work/live.txt" "$work/replayed.txt" || fail "$label: the replay changed the output"
    [[ $(wc -w <"$work/live.txt") == "$count" ]] || fail "$label: expected $count items"

    timed "$label" pipe "$brim normalized-list $names" "$apt"
    timed "$label-debug" pipe "$brim -debug normalized-list $names" "$apt"
    local L
    L=$(stat -c %s "$work/replay.log")
    timed "$label-replay" null "$brim -replayfile $work/replay.log normalized-list $names" "cat $work/replay.log"

    # Peak memory. GNU time reports the biggest process of the tree, so the
    # program's own figure comes from a run where apt-cache is a tiny shim
    # that prints the saved output.
    apt-cache --quiet=0 --no-all-versions show $names >"$work/apt-out.txt" 2>&1
    local S
    S=$(stat -c %s "$work/apt-out.txt")
    memshim "$label" "$S" $names
    memcheck "$label replay (L=$((L / 1024)) KiB)" "$(peak "$brim" -replayfile "$work/replay.log" normalized-list $names)" $((2 * L + (16 << 20)))
    echo "| $label bare apt-cache, for reference | $(mib $(($(peak apt-cache --quiet=0 --no-all-versions show $names) * 1024))) | | |" >>"$out/mem.txt"
  done
}

# memshim LABEL S NAMES...: the program's own peak with and without -debug.
memshim() {
  local label=$1 S=$2
  shift 2
  mkdir -p "$work/shim"
  printf '#!/bin/sh\nexec cat %s\n' "$work/apt-out.txt" >"$work/shim/apt-cache"
  chmod +x "$work/shim/apt-cache"
  memcheck "$label (S=$((S / 1024)) KiB)" "$(PATH="$work/shim:$PATH" peak "$brim" normalized-list "$@")" $((2 * S + (16 << 20)))
  memcheck "$label -debug (S=$((S / 1024)) KiB)" "$(PATH="$work/shim:$PATH" peak "$brim" -debug normalized-list "$@")" $((3 * S + (16 << 20)))
}

if ((fixture)); then
  run_cache fixture

  # Outputs of tens of MB: memory only.
  bignames=$(seq -f 'bench-big-%02g' 0 $((big - 1)) | paste -sd' ')
  apt-cache --quiet=0 --no-all-versions show $bignames >"$work/apt-out.txt" 2>&1
  memshim "fixture-big-N$big" "$(stat -c %s "$work/apt-out.txt")" $bignames

  # A replay file of hundreds of MB holding many records, the asked one last.
  "$brim" -debug normalized-list bench-pkg-00000 >/dev/null
  python3 "$here/e2e_biglog.py" "$work/bin/brimlet.log" "$work/big.log" $((quick ? 8 : 256))
  L=$(stat -c %s "$work/big.log")
  memcheck "replay of a large log (L=$((L >> 20)) MiB)" "$(peak "$brim" -replayfile "$work/big.log" normalized-list bench-pkg-00000)" $((2 * L + (16 << 20)))
  timed "biglog-replay" null "$brim -replayfile $work/big.log normalized-list bench-pkg-00000" "cat $work/big.log"
fi

if ((system)); then
  unset APT_CONFIG
  if [[ -n $(names_system system 1) ]]; then
    # apt-cache takes about a second here; fewer, longer runs suffice.
    rounds=$(((rounds + 1) / 2 * 2 > 4 ? 4 : (rounds + 1) / 2 * 2)) runs=$((runs > 3 ? 3 : runs))
    run_cache system
  else
    echo "e2e: the machine has no package lists; system cache skipped" >&2
  fi
fi

{
  echo "## Wall time (medians over all runs)"
  echo
  echo "| case | brimlet (ms) | reference (ms) | ratio | own CPU (ms) | p25-p75 brimlet / reference (ms) | runs | budget |"
  echo "|---|---|---|---|---|---|---|---|"
  cat "$out/rows.txt"
  echo
  echo "Reference: the bare apt-cache run with its output read through a pipe,"
  echo "or for replays \`cat LOG > /dev/null\`; the 1.02 budget holds for the live"
  echo "and -debug rows. Peak memory: the program's own, with apt-cache replaced by"
  echo "a shim that prints the saved output (GNU time reports the biggest process)."
  echo "Own CPU: user + system time of the program's process tree less the"
  echo "reference's, means over all runs; far steadier than wall time on a busy machine."
  echo
  echo "## Peak memory (maximum resident set)"
  echo
  echo "| case | peak (MiB) | budget (MiB) | verdict |"
  echo "|---|---|---|---|"
  cat "$out/mem.txt"
} >>"$summary"
cat "$summary"

# Time budgets: live and -debug rows at most 1.02 x apt-cache.
if grep -q 'MISSED' "$out/rows.txt"; then
  if ((quick)); then
    echo "e2e: time budget missed in a quick run (not enforced)" >&2
  else
    fails=$((fails + 1))
    echo "FAIL: a time budget was missed" >&2
  fi
fi
((fails == 0))
