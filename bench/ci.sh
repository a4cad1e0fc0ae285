#!/usr/bin/env bash
# A brief pass over the benchmarks and the end-to-end script, so neither
# rots: builds the bench preset, runs every benchmark once on small inputs,
# checks that every benchmark group reports (throughput and growth are shown,
# not enforced: CI machines and short runs vary too much), and runs a quick
# end-to-end pass and a small run of debug_stream.sh, whose correctness and
# memory checks are enforced.
# Needs the Debian packages libbenchmark-dev, hyperfine, time and python3.
set -euo pipefail
cd "$(dirname "$0")/.."

cmake --preset bench
cmake --build --preset bench -j4

out=build/bench/ci
mkdir -p "$out"
BRIMLET_BENCH_QUICK=1 build/bench/bench/brimlet_bench --benchmark_min_time=0.01 \
  --benchmark_out="$out/bench.json" --benchmark_out_format=json >/dev/null
python3 bench/check_budgets.py --report-only "$out/bench.json"

bash bench/e2e.sh --quick --out "$out/e2e"

# The -debug memory figure over a small answer, the bench program against itself.
bash bench/debug_stream.sh --before build/bench/src/brimlet --after build/bench/src/brimlet \
  --bytes 4000000 --runs 2 --out "$out/debug-stream"

# One apt cache per run, on a small hermetic root like the container images':
# the two builds must agree byte for byte (the bench program against itself).
bash bench/apt_cache_bench.sh --base-bin build/bench/src/brimlet --new-bin build/bench/src/brimlet \
  --packages 300 --runs 1 --out "$out/apt-cache"

# The diff of -check on large rewrites: the working tree against itself.
bash bench/diff_peak.sh --base HEAD
