#!/usr/bin/env python3
"""One table row from alternating hyperfine rounds of the program against a
reference command: the median wall time of each over the runs of all
rounds, their ratio, the program's own CPU time (user + system of its process
tree less that of the reference, means over all runs), and the quartiles
of both.

usage: e2e_stats.py LABEL ROUND.json...
"""
import json
import statistics
import sys

BUDGET = 1.02


def main():
    label, files = sys.argv[1], sys.argv[2:]
    wall = {}
    cpu = {}
    for path in files:
        with open(path) as f:
            for result in json.load(f)["results"]:
                cmd = result["command"]
                wall.setdefault(cmd, []).extend(result["times"])
                n = len(result["times"])
                cpu.setdefault(cmd, []).extend([result["user"] + result["system"]] * n)
    (prog,) = [c for c in wall if c.split()[0].endswith("/brimlet")]
    (ref,) = [c for c in wall if c != prog]
    a = statistics.median(wall[prog])
    b = statistics.median(wall[ref])
    ratio = a / b
    own = statistics.mean(cpu[prog]) - statistics.mean(cpu[ref])
    # Replays are measured against reading the log, with no budget.
    if label.endswith("-replay"):
        verdict = "-"
    else:
        verdict = "ok" if ratio <= BUDGET else "MISSED"
    # The spread shows how far a ratio can be trusted on a busy machine.
    qa = statistics.quantiles(wall[prog], n=4)
    qb = statistics.quantiles(wall[ref], n=4)
    print(f"| {label} | {a * 1000:.2f} | {b * 1000:.2f} | {ratio:.3f} | {own * 1000:+.2f} | "
          f"{qa[0] * 1000:.1f}-{qa[2] * 1000:.1f} / {qb[0] * 1000:.1f}-{qb[2] * 1000:.1f} | "
          f"{len(wall[prog])} | {verdict} |")


if __name__ == "__main__":
    main()
