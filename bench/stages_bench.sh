#!/usr/bin/env bash
# pin-dockerfile of a file whose stages need three archives that are not
# the machine's: debian:trixie, ubuntu:24.04 and bookworm at a snapshot. The
# archives are local: the machine's own bookworm lists laid out under each
# suite's name (file: URIs, [trusted=yes] through the BRIMLET_* base
# variables), so that the figures are apt's work and not the network's.
# Two builds are timed in alternating runs (A B, then B A, ...), two ways:
#
#   fetch  an empty cache directory each run: three full updates, three minimal sets
#   kept   the lists kept from the warm-up run: the live archives' conditional
#          updates, no update for the snapshot
#
# Before timing, both builds must print the same pinned file. Figures go to
# OUT/summary.md.
#
#   bench/stages_bench.sh --base-bin OLD --new-bin NEW [--runs N] [--out DIR] [--keep]
#
# Needs apt-get update to have run on a Debian bookworm amd64 machine, and python3.
set -euo pipefail

base=""
new=""
runs=8
out=""
keep=0
while (($#)); do
  case "$1" in
    --base-bin) base=$2; shift ;;
    --new-bin) new=$2; shift ;;
    --runs) runs=$2; shift ;;
    --out) out=$2; shift ;;
    --keep) keep=1 ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
  shift
done
[[ -n "$base" && -n "$new" ]] || { echo "stages_bench: --base-bin and --new-bin are needed" >&2; exit 2; }
here=$(cd "$(dirname "$0")" && pwd)
. "$here/machine_archive.sh"
machine_lists_or_exit stages_bench

work=$(mktemp -d "${TMPDIR:-/tmp}/brimlet-stagesbench.XXXXXX")
if ((keep)); then echo "stages_bench: keeping $work" >&2; else trap 'rm -rf "$work"' EXIT; fi
[[ -n "$out" ]] || out="$work/out"
mkdir -p "$out"
out=$(cd "$out" && pwd)
mkdir -p "$work/run"
cp "$base" "$work/run/base"
cp "$new" "$work/run/new"

# --- The local archives: each suite's Packages as the machine has bookworm's.
stamp=20240101T000000Z
for release in bookworm trixie; do
  suite debian "$release" debian_dists_bookworm
  suite debian "$release-updates" debian_dists_bookworm-updates
  suite debian-security "$release-security" debian-security_dists_bookworm-security
done
for s in noble noble-updates noble-security; do suite ubuntu "$s" debian_dists_bookworm; done
debian_mirrors "$stamp"
export BRIMLET_UBUNTU_MIRROR="[trusted=yes] file:$work/archive/ubuntu"

cat >"$work/run/Dockerfile" <<EOF
FROM debian:trixie AS build
RUN apt-get update && apt-get install -y --no-install-recommends curl gcc make
FROM ubuntu:24.04 AS tools
RUN apt-get update && apt-get install -y --no-install-recommends curl git
FROM debian:bookworm-slim
ARG SNAPSHOT=$stamp
RUN apt-get -o APT::Snapshot=\$SNAPSHOT update && apt-get install -y --no-install-recommends curl ca-certificates
EOF
cat >"$work/once.sh" <<EOF
#!/bin/sh
# once.sh BUILD WAY: one run; the fetching way starts with no kept lists.
cd "$work/run"
[ "\$2" = fetch ] && rm -rf "$work/cache-\$1-fetch"
XDG_CACHE_HOME="$work/cache-\$1-\$2" exec ./\$1 pin-dockerfile Dockerfile
EOF
chmod +x "$work/once.sh"

want=$("$work/once.sh" base fetch)
got=$("$work/once.sh" new fetch)
[[ "$got" == "$want" ]] || { printf 'stages_bench: the builds differ:\n%s\n---\n%s\n' "$want" "$got" >&2; exit 1; }

{
  echo "# pin-dockerfile of three stages of three other archives"
  echo
  echo "- date: $(date -u '+%Y-%m-%d %H:%M UTC'); $(nproc) processors; local archives of the machine's bookworm lists"
  echo "- $runs alternating pairs per way (A B, then B A, ...), after one warm-up run each; medians of wall time"
  echo
  echo "| way | base (s) | new (s) | ratio of medians new/base |"
  echo "|---|---|---|---|"
} >"$out/summary.md"
python3 - "$work/once.sh" "$runs" >>"$out/summary.md" <<'EOF'
import statistics, subprocess, sys, time
once, runs = sys.argv[1], int(sys.argv[2])
def run(build, way):
    start = time.monotonic()
    subprocess.run([once, build, way], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.monotonic() - start
for way in ("fetch", "kept"):
    run("base", way); run("new", way)
    times = {"base": [], "new": []}
    for i in range(runs):
        for b in (("base", "new") if i % 2 == 0 else ("new", "base")):
            times[b].append(run(b, way))
    mb, mn = statistics.median(times["base"]), statistics.median(times["new"])
    print(f"| {way} | {mb:.3f} | {mn:.3f} | {mn / mb:.2f} |")
EOF
cat "$out/summary.md"
