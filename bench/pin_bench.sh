#!/usr/bin/env bash
# pin-dockerfile on a Dockerfile of 40 RUN instructions with 120 package
# operands (three each, in the one-line and the one-per-line layouts)
# against normalized-list given the same 120 names, timed with hyperfine in
# one run (alternating warm-ups, the two commands in turn) on the machine's
# own apt cache; then -closure alone (one apt-get
# --simulate per install, side by side). The names are every 300th of the
# cache's package names, so they are concrete packages of the machine.
#
#   bench/pin_bench.sh [--runs N] [--keep]
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
runs=10
keep=0
while (($#)); do
  case "$1" in
    --runs) runs=$2; shift ;;
    --keep) keep=1 ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
  shift
done
for tool in hyperfine apt-cache cmake; do
  command -v "$tool" >/dev/null || { echo "pin_bench: $tool is missing" >&2; exit 2; }
done
work=$(mktemp -d "${TMPDIR:-/tmp}/brimlet-pin.XXXXXX")
if ((keep)); then echo "pin_bench: keeping $work" >&2; else trap 'rm -rf "$work"' EXIT; fi
export LC_ALL=C

(cd "$root" && cmake --preset bench >/dev/null && cmake --build --preset bench -j4 --target brimlet >/dev/null)
cp "$root/build/bench/src/brimlet" "$work/brimlet"
cd "$work"

apt-cache pkgnames | sort | awk 'NR % 300 == 0' | head -120 >names
[[ $(wc -l <names) -eq 120 ]] || { echo "pin_bench: fewer than 120 names" >&2; exit 2; }
mapfile -t names <names

# 40 instructions: even ones on one line, odd ones one operand per line.
{
  echo "FROM debian:12"
  for ((i = 0; i < 40; i++)); do
    a=${names[3 * i]} b=${names[3 * i + 1]} c=${names[3 * i + 2]}
    if ((i % 2 == 0)); then
      echo "RUN apt-get update && apt-get install -y --no-install-recommends $a $b $c && rm -rf /var/lib/apt/lists/*"
    else
      printf 'RUN apt-get update \\\n && DEBIAN_FRONTEND=noninteractive apt-get install -y \\\n      %s \\\n      %s \\\n      %s\n' "$a" "$b" "$c"
    fi
  done
} >Dockerfile

# The same pins either way.
./brimlet pin-dockerfile Dockerfile >pinned
./brimlet normalized-list "${names[@]}" | tr ' ' '\n' >line-pins
grep -o '[a-z0-9][a-z0-9+.-]*=[^ \\]*' pinned | grep -v '^DEBIAN_FRONTEND=' | sort >file-pins
cmp -s <(sort line-pins) file-pins || { echo "pin_bench: the pins differ from normalized-list's" >&2; exit 1; }

echo "== pin-dockerfile (A) against normalized-list (B), $runs pairs"
hyperfine -N --warmup 1 --runs "$runs" "./brimlet pin-dockerfile Dockerfile" \
  "./brimlet normalized-list ${names[*]}"
echo "== pin-dockerfile -closure"
hyperfine -N --warmup 1 --runs 3 "./brimlet -closure pin-dockerfile Dockerfile"
