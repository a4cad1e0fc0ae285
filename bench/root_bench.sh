#!/usr/bin/env bash
# A run for another release or time (-release, -snapshot) against this
# machine's own apt. The archive is local: the machine's own bookworm lists,
# laid out as Debian's archive and its snapshot (file: URIs, [trusted=yes]
# through the BRIMLET_* base variables), so that the figures are apt's work
# and not the network's. Times, in alternating runs (A B, then B A, ...):
#
#   kept    -release bookworm -arch amd64 -snapshot STAMP, the lists kept from an earlier run (no update)
#   fetch   the same, with an empty cache directory each run (apt-get update fetches every list)
#   live    -release bookworm -arch amd64, kept lists (apt's conditional update runs)
#   machine no flag: this machine's own apt and lists
#
# on normalized-list curl mail-transport-agent x-terminal-emulator awk
# c-compiler, kept against fetch, kept against machine and live against
# machine. Before timing, every way must print the machine's line. Figures
# go to OUT/summary.md.
#
#   bench/root_bench.sh [--bin PROGRAM] [--runs N] [--out DIR] [--keep]
#
# Needs apt-get update to have run on a Debian bookworm amd64 machine, and
# python3; cmake unless --bin is given.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
bin=""
runs=10
out=""
keep=0
while (($#)); do
  case "$1" in
    --bin) bin=$2; shift ;;
    --runs) runs=$2; shift ;;
    --out) out=$2; shift ;;
    --keep) keep=1 ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
  shift
done
. "$here/machine_archive.sh"
machine_lists_or_exit root_bench

work=$(mktemp -d "${TMPDIR:-/tmp}/brimlet-rootbench.XXXXXX")
if ((keep)); then echo "root_bench: keeping $work" >&2; else trap 'rm -rf "$work"' EXIT; fi
[[ -n "$out" ]] || out="$work/out"
mkdir -p "$out"
out=$(cd "$out" && pwd)
if [[ -z "$bin" ]]; then
  (cd "$root" && cmake --preset release >/dev/null && cmake --build --preset release -j4 --target brimlet >/dev/null)
  bin="$root/build/release/src/brimlet"
fi
mkdir -p "$work/run"
cp "$bin" "$work/run/brimlet"

# --- The local archive: each suite's Packages as the machine has it.
stamp=20240101T000000Z
suite debian bookworm debian_dists_bookworm Debian
suite debian bookworm-updates debian_dists_bookworm-updates Debian
suite debian-security bookworm-security debian-security_dists_bookworm-security Debian
debian_mirrors "$stamp"

names="curl mail-transport-agent x-terminal-emulator awk c-compiler"
# way NAME: the command line of that way, as a shell word list; its cache
# directory is $work/cache-NAME.
declare -A ways=(
  [kept]="-release bookworm -arch amd64 -snapshot $stamp normalized-list $names"
  [fetch]="-release bookworm -arch amd64 -snapshot $stamp normalized-list $names"
  [live]="-release bookworm -arch amd64 normalized-list $names"
  [machine]="normalized-list $names"
)
cat >"$work/once.sh" <<EOF
#!/bin/sh
# once.sh WAY: one run of that way; the fetching way starts with no kept lists.
cd "$work/run"
[ "\$1" = fetch ] && rm -rf "$work/cache-fetch"
XDG_CACHE_HOME="$work/cache-\$1" exec ./brimlet \$2
EOF
chmod +x "$work/once.sh"

want=$("$work/once.sh" machine "${ways[machine]}")
for way in kept fetch live; do
  got=$("$work/once.sh" "$way" "${ways[$way]}")
  [[ "$got" == "$want" ]] || { echo "root_bench: $way printed '$got', the machine '$want'" >&2; exit 1; }
done

{
  echo "# -release and -snapshot against the machine's own apt"
  echo
  echo "- date: $(date -u '+%Y-%m-%d %H:%M UTC'); $(nproc) processors; a local archive of the machine's bookworm lists"
  echo "- normalized-list $names"
  echo "- $runs alternating pairs per comparison (A B, then B A, ...), after one warm-up run each; medians"
  echo
  echo "| A | B | A (s) | B (s) | ratio of medians B/A |"
  echo "|---|---|---|---|---|"
} >"$out/summary.md"
python3 - "$work/once.sh" "$runs" "${ways[kept]}" "${ways[live]}" "${ways[machine]}" >>"$out/summary.md" <<'EOF'
import statistics, subprocess, sys, time
once, runs = sys.argv[1], int(sys.argv[2])
args = {"kept": sys.argv[3], "fetch": sys.argv[3], "live": sys.argv[4], "machine": sys.argv[5]}
def run(way):
    start = time.monotonic()
    subprocess.run([once, way, args[way]], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.monotonic() - start
for a, b in (("kept", "fetch"), ("kept", "machine"), ("live", "machine")):
    run(a); run(b)
    times = {a: [], b: []}
    for i in range(runs):
        for w in ((a, b) if i % 2 == 0 else (b, a)):
            times[w].append(run(w))
    ma, mb = statistics.median(times[a]), statistics.median(times[b])
    print(f"| {a} | {b} | {ma:.3f} | {mb:.3f} | {mb / ma:.2f} |")
EOF
cat "$out/summary.md"
