#!/usr/bin/env bash
# Peak memory and time of the diff that pin-dockerfile -check writes, for
# two builds of src/base/unified_diff.cpp in the same run: the one at a base
# revision and the working tree's. Three pairs of files: a 329 KB
# Dockerfile with two lines changed 20,000 lines apart, 10,000 of 20,000
# lines changed (every other one), and 10,000 lines in a row changed.
# Each figure is /usr/bin/time -v's maximum resident set of the whole
# process. The run fails when the two builds write different diffs.
#
#   bench/diff_peak.sh [--base REV]     REV defaults to main
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
base=main
while (($#)); do
  case "$1" in
    --base) base=$2; shift ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
  shift
done
for tool in g++ python3 /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "diff_peak: $tool is missing" >&2; exit 2; }
done
work=$(mktemp -d "${TMPDIR:-/tmp}/brimlet-diff.XXXXXX")
trap 'rm -rf "$work"' EXIT
export LC_ALL=C

build() {  # build NAME UNIFIED_DIFF_CPP
  g++ -std=c++23 -O2 -I"$root/src/base" "$here/diff_peak.cpp" "$2" "$root/src/base/format.cpp" \
    "$root/src/base/text.cpp" "$root/src/base/text_tables.cpp" -o "$work/$1"
}
# The file stood directly in src/ before the sources were put in layers.
git -C "$root" show "$base:src/base/unified_diff.cpp" >"$work/base_unified_diff.cpp" 2>/dev/null ||
  git -C "$root" show "$base:src/unified_diff.cpp" >"$work/base_unified_diff.cpp"
build base "$work/base_unified_diff.cpp"
build tree "$root/src/base/unified_diff.cpp"

# One install, one package a line; a changed line gets its pin.
python3 - "$work" <<'PY'
import sys
work = sys.argv[1]
def write(name, n, changed):
    for side, pick in (("before", lambda k: False), ("after", changed)):
        with open(f"{work}/{name}.{side}", "w") as f:
            f.write("FROM debian:12\nRUN apt-get install -y \\\n")
            f.write("".join(f"    pkg-{k:06d}{'=1.0-1' if pick(k) else ''} \\\n" for k in range(1, n - 2)))
            f.write("    true\n")
write("far", 20010, lambda k: k in (5, 20005))
write("alternate", 20003, lambda k: k % 2 == 0)
write("block", 20003, lambda k: 5000 <= k < 15000)
PY

differ=0
echo "| files | before KB | build | peak MiB | wall s | diff bytes |"
echo "|---|---|---|---|---|---|"
for name in far alternate block; do
  size=$(($(stat -c %s "$work/$name.before") / 1024))
  for bin in base tree; do
    /usr/bin/time -f '%M %e' -o "$work/time" "$work/$bin" "$work/$name.before" "$work/$name.after" \
      >"$work/$name.$bin.diff"
    read -r kb secs <"$work/time"
    printf '| %s | %s | %s | %s | %s | %s |\n' "$name" "$size" "$bin" "$(python3 -c "print(f'{$kb/1024:.1f}')")" \
      "$secs" "$(stat -c %s "$work/$name.$bin.diff")"
  done
  cmp -s "$work/$name.base.diff" "$work/$name.tree.diff" || { echo "diff_peak: the two builds differ on $name" >&2; differ=1; }
done
exit "$differ"
