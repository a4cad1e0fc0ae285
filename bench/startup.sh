#!/usr/bin/env bash
# Start-up cost of each hardening flag: builds the program once per flag set
# (the default preset's dynamic build and the release preset's static one),
# strips it as the package does, and times `brimlet -h` and a replay of a
# small recording with hyperfine -N. Figures go to OUT/startup.md.
#
#   bench/startup.sh [--out DIR] [--runs N]      defaults: build/startup, 2000
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$PWD

out=build/startup
runs=2000
while [[ $# -gt 0 ]]; do
  case $1 in
    --out) out=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    *) echo "usage: $0 [--out DIR] [--runs N]" >&2; exit 2 ;;
  esac
done
mkdir -p "$out"
out=$(cd "$out" && pwd)

# name|preset|hardening|extra compile flags|extra link flags
variants=(
  "dyn-nopie|default|OFF|-fno-pie|-no-pie"
  "dyn-base|default|OFF||"
  "dyn-fortify|default|OFF|-D_FORTIFY_SOURCE=2|"
  "dyn-ssp|default|OFF|-fstack-protector-strong|"
  "dyn-now|default|OFF||-Wl,-z,relro,-z,now"
  "dyn-hardened|default|ON||"
  "static-base|release|OFF||"
  "static-hardened|release|ON||"
)

bins=$out/bin
mkdir -p "$bins"
for v in "${variants[@]}"; do
  IFS='|' read -r name preset hardening cflags lflags <<<"$v"
  dir=$out/build-$name
  cmake --preset "$preset" -B "$dir" -DBRIMLET_TESTS=OFF -DBRIMLET_HARDENING="$hardening" \
    -DCMAKE_CXX_FLAGS="$cflags" -DCMAKE_EXE_LINKER_FLAGS="$lflags" >/dev/null
  cmake --build "$dir" -j4 --target brimlet >/dev/null
  mkdir -p "$bins/$name"
  strip -o "$bins/$name/brimlet" "$dir/src/brimlet"
done

# A recording of three names, made by the first program on this machine's cache.
rec=$out/recorded.log
(cd "$bins/dyn-base" && ./brimlet -debug normalized-list curl mail-transport-agent bash >/dev/null &&
  cp brimlet.log "$rec")

names=()
help_cmds=()
replay_cmds=()
for v in "${variants[@]}"; do
  name=${v%%|*}
  names+=("$name")
  help_cmds+=("$bins/$name/brimlet -h")
  replay_cmds+=("$bins/$name/brimlet -replayfile $rec normalized-list curl mail-transport-agent bash")
done
hyperfine -N --warmup 100 --runs "$runs" --export-json "$out/help.json" "${help_cmds[@]}" >/dev/null 2>&1
hyperfine -N --warmup 100 --runs "$runs" --export-json "$out/replay.json" "${replay_cmds[@]}" >/dev/null

python3 - "$out" "${names[@]}" <<'EOF'
import json, sys
out, names = sys.argv[1], sys.argv[2:]
rows = {}
for kind in ("help", "replay"):
    for name, r in zip(names, json.load(open(f"{out}/{kind}.json"))["results"]):
        rows.setdefault(name, {})[kind] = r
lines = ["| build | `-h` median (µs) | `-h` mean ± σ (µs) | replay median (µs) | replay mean ± σ (µs) |",
         "|---|---|---|---|---|"]
for name in names:
    cells = [name]
    for kind in ("help", "replay"):
        r = rows[name][kind]
        cells += [f"{r['median'] * 1e6:.0f}", f"{r['mean'] * 1e6:.0f} ± {r['stddev'] * 1e6:.0f}"]
    lines.append("| " + " | ".join(cells) + " |")
open(f"{out}/startup.md", "w").write("\n".join(lines) + "\n")
print("\n".join(lines))
EOF
