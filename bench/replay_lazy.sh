#!/usr/bin/env bash
# Replay of a large recording whose outputs are dense with escapes, one
# command looked up: the build of a base commit against this tree's, in the
# same run. Wall time with hyperfine, peak memory with GNU time.
#
#   bench/replay_lazy.sh [--base COMMIT] [--mib N] [--records N] [--runs N] [--out DIR]
#
# The base is built in a temporary worktree (release preset) and removed
# afterwards; this tree is built with its release preset.
set -euo pipefail
cd "$(dirname "$0")/.."

base=097cf22 mib=200 records=256 runs=20 out=build/bench/replay-lazy
while (($#)); do
  case $1 in
    --base) base=$2; shift 2 ;;
    --mib) mib=$2; shift 2 ;;
    --records) records=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
done
for tool in hyperfine /usr/bin/time python3 git cmake; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done

mkdir -p "$out"
out=$(cd "$out" && pwd)
tmp=$(mktemp -d)
cleanup() {
  git worktree remove --force "$tmp/base" >/dev/null 2>&1 || true
  rm -rf "$tmp"
}
trap cleanup EXIT

echo "== build the base ($base) and this tree"
git worktree add --detach "$tmp/base" "$base" >/dev/null
(cd "$tmp/base" && cmake --preset release >/dev/null && cmake --build --preset release -j4 >/dev/null)
cmake --preset release >/dev/null && cmake --build --preset release -j4 >/dev/null
# Each program in its own folder, so each writes its own log beside it.
mkdir -p "$tmp/before" "$tmp/after"
cp "$tmp/base/build/release/src/brimlet" "$tmp/before/brimlet"
cp build/release/src/brimlet "$tmp/after/brimlet"

echo "== the recording: about $mib MiB in $records records"
log=$tmp/replay.log
python3 bench/replay_lazy_log.py "$log" "$mib" "$records" lazypkg
size=$(stat -c %s "$log")
echo "$size bytes"

for side in before after; do
  got=$("$tmp/$side/brimlet" -replayfile "$log" normalized-list lazypkg)
  [[ $got == "lazypkg=1.0-1" ]] || { echo "$side printed: $got" >&2; exit 1; }
done

echo "== wall time (hyperfine, $runs runs each, 3 warm-up runs)"
hyperfine -N --warmup 3 --runs "$runs" --export-json "$out/hyperfine.json" \
  -n before "$tmp/before/brimlet -replayfile $log normalized-list lazypkg" \
  -n after "$tmp/after/brimlet -replayfile $log normalized-list lazypkg"

echo "== peak memory (GNU time, maximum resident set, 5 runs each)"
{
  echo "file: $size bytes, $records records"
  for side in before after; do
    for _ in 1 2 3 4 5; do
      /usr/bin/time -f "$side %e s %M KiB" "$tmp/$side/brimlet" -replayfile "$log" normalized-list lazypkg \
        2>&1 >/dev/null | tail -1
    done
  done
} | tee "$out/memory.txt"

python3 - "$out/hyperfine.json" "$size" <<'PY'
import json, sys
runs = {r["command"]: r for r in json.load(open(sys.argv[1]))["results"]}
b, a = runs["before"], runs["after"]
print("median before %.1f ms, after %.1f ms: %.2f x" % (b["median"] * 1e3, a["median"] * 1e3, b["median"] / a["median"]))
print("min before %.1f ms, after %.1f ms: %.2f x" % (b["min"] * 1e3, a["min"] * 1e3, b["min"] / a["min"]))
PY
