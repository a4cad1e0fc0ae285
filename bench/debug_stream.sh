#!/usr/bin/env bash
# Peak memory and wall time of `brimlet -debug normalized-list foo` when
# apt-cache answers with 54 MB of text dense with escapes, for two builds in
# the same run: by default the commit before the debug record was streamed
# (built in a temporary folder) against this worktree's release build. A fake
# apt-cache on PATH cats the saved answer; both logs are compared, dates
# masked, and must be byte for byte the same. Figures go to OUT/summary.md;
# the exit status is 1 when the logs differ or the second program peaks above
# 1.5 x the answer + 16 MiB.
#
#   bench/debug_stream.sh [--out DIR] [--before-rev REV] [--before BIN]
#                         [--after BIN] [--bytes N] [--runs N]
# defaults: build/debug-stream, 097cf22, built from REV, build/release, 54000000, 10
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$PWD

out=build/debug-stream
before_rev=097cf22
before_bin=
after_bin=
bytes=54000000
runs=10
while [[ $# -gt 0 ]]; do
  case $1 in
    --out) out=$2; shift 2 ;;
    --before-rev) before_rev=$2; shift 2 ;;
    --before) before_bin=$2; shift 2 ;;
    --after) after_bin=$2; shift 2 ;;
    --bytes) bytes=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    *) echo "usage: $0 [--out DIR] [--before-rev REV] [--before BIN] [--after BIN] [--bytes N] [--runs N]" >&2
       exit 2 ;;
  esac
done
mkdir -p "$out"
out=$(cd "$out" && pwd)

# The two programs, each alone in its own folder: the log is the program's
# path plus .log.
if [[ -z $before_bin ]]; then
  src=$out/src-before
  rm -rf "$src" && mkdir -p "$src"
  git -C "$source_dir" archive "$before_rev" | tar -x -C "$src"
  cmake --preset release -S "$src" -B "$src/build" >/dev/null
  cmake --build "$src/build" -j4 --target brimlet >/dev/null
  before_bin=$src/build/src/brimlet
fi
if [[ -z $after_bin ]]; then
  cmake --preset release >/dev/null
  cmake --build --preset release -j4 --target brimlet >/dev/null
  after_bin=$source_dir/build/release/src/brimlet
fi
for side in before after; do
  mkdir -p "$out/$side"
  bin_var=${side}_bin
  cp "${!bin_var}" "$out/$side/brimlet"
done

# apt-cache's answer: one record whose lines after the first two are fields
# full of escapes (quotes, backslashes, control bytes, <>&, multi-byte and
# invalid UTF-8, U+2028), so the reader skips no line and the run's log is
# the record. Deterministic: the same bytes every run.
answer=$out/answer.txt
python3 - "$answer" "$bytes" <<'EOF'
import random, sys
path, size = sys.argv[1], int(sys.argv[2])
special = [b'"', b'\\', b'\x01', b'\x1b', b'\t', b'\n', b'\r', b'\b', b'\f', b'<', b'>', b'&', b'\x7f',
           b'\xc3\xa9', b'\xe2\x82\xac', b'\xf0\x9f\x98\x80', b'\xe2\x80\xa8', b'\xe2\x80\xa9', b'\xff',
           b'\xc3', b'\xed\xa0\x80', b'\xc0\xaf']
rng = random.Random(0x94D049BB)
letters = b'abcdefghijklmnopqrstuvwxyz'
unit = bytearray()
while len(unit) < 1 << 20:
    # A letter every other special: denser than bench/corpus.cpp's EscapeText.
    unit += bytes(rng.choice(letters) for _ in range(rng.randrange(2)))
    s = rng.choice(special)
    # Every line is a field: no line without a colon, no blank line.
    unit += b'\n x: ' if s == b'\n' else s
head = b'Package: foo\nVersion: 1.0\nDescription: '
body = bytearray(head)
while len(body) < size:
    body += unit
del body[size - 1:]
body += b'\n'
with open(path, 'wb') as f:
    f.write(body)
EOF
mkdir -p "$out/bin"
printf '#!/bin/sh\nexec cat %q\n' "$answer" >"$out/bin/apt-cache"
chmod +x "$out/bin/apt-cache"
export PATH=$out/bin:$PATH

# Each program is started by its absolute path, so its log goes beside it.
run() { "$out/$1/brimlet" -debug normalized-list foo; }

# Same answer, same log.
for side in before after; do
  got=$(run "$side")
  [[ $got == "foo=1.0" ]] || { echo "$side printed: $got" >&2; exit 1; }
  # Dates masked, and the log's own path in its first entry.
  LC_ALL=C sed -E -e 's|^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} |DATE |' \
    -e "1s|^DATE Debug log created at $out/$side/|DATE Debug log created at DIR/|" "$out/$side/brimlet.log" \
    >"$out/$side.log.masked"
done
cmp "$out/before.log.masked" "$out/after.log.masked"
log_bytes=$(stat -c %s "$out/after/brimlet.log")
echo "logs identical: $log_bytes bytes"

# Peak memory: runs alternating, the median of each.
rss() { /usr/bin/time -f %M -o "$out/time.txt" "$out/$1/brimlet" -debug normalized-list foo >/dev/null
        cat "$out/time.txt"; }
: >"$out/rss.txt"
for ((i = 0; i < runs; i++)); do
  for side in before after; do echo "$side $(rss "$side")" >>"$out/rss.txt"; done
done
median() { sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }
before_kb=$(awk '$1=="before"{print $2}' "$out/rss.txt" | median)
after_kb=$(awk '$1=="after"{print $2}' "$out/rss.txt" | median)

# Wall time, in the same run.
hyperfine -N --warmup 2 --runs "$runs" --export-json "$out/hyperfine.json" \
  -n before "$out/before/brimlet -debug normalized-list foo" \
  -n after "$out/after/brimlet -debug normalized-list foo" >"$out/hyperfine.txt"

python3 - "$out" "$bytes" "$before_kb" "$after_kb" "$log_bytes" <<'EOF'
import json, sys
out, size, before_kb, after_kb, log_bytes = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4]), int(sys.argv[5])
MiB = 1 << 20
res = {r["command"]: r for r in json.load(open(f"{out}/hyperfine.json"))["results"]}
budget = 1.5 * size + 16 * MiB
lines = [
    f"answer {size:,} bytes, log {log_bytes:,} bytes (identical for both builds)",
    "",
    "| build | peak RSS (median) | x answer | wall median (ms) | mean ± σ (ms) |",
    "|---|---|---|---|---|",
]
for side, kb in (("before", before_kb), ("after", after_kb)):
    r = res[side]
    lines.append(f"| {side} | {kb / 1024:.1f} MiB | {kb * 1024 / size:.2f} | {r['median'] * 1e3:.1f} | "
                 f"{r['mean'] * 1e3:.1f} ± {r['stddev'] * 1e3:.1f} |")
lines.append("")
lines.append(f"memory budget 1.5 x answer + 16 MiB = {budget / MiB:.1f} MiB: "
             f"{'met' if after_kb * 1024 <= budget else 'missed'}; "
             f"time: after/before = {res['after']['median'] / res['before']['median']:.3f}")
open(f"{out}/summary.md", "w").write("\n".join(lines) + "\n")
print("\n".join(lines))
sys.exit(0 if after_kb * 1024 <= budget else 1)
EOF
