#!/usr/bin/env python3
"""Checks the throughput and growth budgets against the JSON that
brimlet_bench writes (--benchmark_format=json or --benchmark_out=FILE).

usage: check_budgets.py [--report-only] BENCH.json

Throughput: bytes per second of the named groups at every size.
Growth: within each group, the rate at the largest input may fall to no
less than a quarter of the rate at the smallest. Caches and page faults
cost up to that much as an input outgrows them; a path that grows faster
than its input costs far more (1/64 for a quadratic one between 1 MB and
64 MB, 1/100 between 1,000 and 100,000 problem lines).
With repetitions, the median of each benchmark is used.
Prints one line per check and a summary table; exits 1 on a miss unless
--report-only.
"""
import json
import re
import sys

MB = 1e6
THROUGHPUT = [
    # (group prefix, minimum bytes/s, what it stands for)
    ("GetAptPackages/records/", 1000 * MB, "apt output reading"),
    ("Serialize/plain/", 1000 * MB, "Serialize, plain text"),
    ("SerializePieces/plain/", 1000 * MB, "debug record in pieces, plain text"),
    ("ParseExecution/escapes/", 800 * MB, "record reader, text with escapes"),
    ("ReplayLoad/", 800 * MB, "replay file loading"),
]
GROWTH_FLOOR = 1 / 4
# Every group the benchmark program must report, so none silently vanishes.
EXPECTED = [
    "GetAptPackages/records", "GetAptPackages/oneparagraph", "GetAptPackages/problems",
    "Serialize/plain", "Serialize/escapes", "SerializePieces/plain", "SerializePieces/escapes",
    "ParseExecution/plain", "ParseExecution/escapes",
    "ReplayLoad", "Trim", "SplitFields", "SplitFields/apostrophes",
    "Baseline/memchr", "Baseline/memcpy",
]


def size_of(label):
    """Bytes (or lines) that a benchmark name's last part stands for."""
    m = re.fullmatch(r"(\d+)(KB|MB|lines)", label)
    if not m:
        return None
    n = int(m.group(1))
    return n * {"KB": 1 << 10, "MB": 1 << 20, "lines": 1}[m.group(2)]


def load(path):
    with open(path) as f:
        data = json.load(f)
    rates = {}
    medians = {}
    for b in data["benchmarks"]:
        if b.get("error_occurred"):
            rates[b["run_name"] if "run_name" in b else b["name"]] = None
            continue
        if b.get("run_type") == "aggregate":
            if b.get("aggregate_name") == "median":
                medians[b["run_name"]] = b.get("bytes_per_second")
            continue
        rates.setdefault(b.get("run_name", b["name"]), b.get("bytes_per_second"))
    rates.update(medians)
    return data.get("context", {}), rates


def fmt(rate):
    return "error" if rate is None else f"{rate / MB:,.0f} MB/s"


def main():
    args = sys.argv[1:]
    report_only = "--report-only" in args
    args = [a for a in args if a != "--report-only"]
    if len(args) != 1:
        print(__doc__, file=sys.stderr)
        return 2
    context, rates = load(args[0])
    misses = []
    lines = []

    for prefix in EXPECTED:
        if not any(name.startswith(prefix + "/") for name in rates):
            misses.append(f"missing benchmark group {prefix}")

    for prefix, floor, what in THROUGHPUT:
        for name, rate in sorted(rates.items()):
            if not name.startswith(prefix):
                continue
            ok = rate is not None and rate >= floor
            lines.append(f"{'ok  ' if ok else 'MISS'} {name}: {fmt(rate)} (budget {floor / MB:,.0f} MB/s, {what})")
            if not ok:
                misses.append(f"{name} below {floor / MB:,.0f} MB/s")

    groups = {}
    for name, rate in rates.items():
        group, _, last = name.rpartition("/")
        size = size_of(last)
        if size is None or name.startswith("Baseline/"):
            continue
        groups.setdefault(group, []).append((size, name, rate))
    for group, runs in sorted(groups.items()):
        if len(runs) < 2:
            continue
        runs.sort()
        (_, small_name, small), (_, large_name, large) = runs[0], runs[-1]
        if small is None or large is None:
            misses.append(f"{group}: a run failed")
            continue
        ratio = large / small
        ok = ratio >= GROWTH_FLOOR
        lines.append(f"{'ok  ' if ok else 'MISS'} growth {group}: {fmt(small)} -> {fmt(large)} "
                     f"({small_name.rpartition('/')[2]} -> {large_name.rpartition('/')[2]}, x{ratio:.2f})")
        if not ok:
            misses.append(f"{group} slows down x{ratio:.2f} as its input grows")

    print(f"# {context.get('date', '')} {context.get('host_name', '')} "
          f"{context.get('num_cpus', '')} CPUs at {context.get('mhz_per_cpu', '')} MHz")
    print("\n".join(lines))
    for m in misses:
        print(f"budget missed: {m}")
    if misses and not report_only:
        return 1
    print("all budgets met" if not misses else "budgets reported only")
    return 0


if __name__ == "__main__":
    sys.exit(main())
