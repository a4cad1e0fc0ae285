#!/usr/bin/env python3
"""One table row from alternating hyperfine rounds: median wall time of
each command over the runs of all rounds, and their ratio.

usage: e2e_stats.py LABEL CMD_A CMD_B ROUND.json...
"""
import json
import statistics
import sys

BUDGET = 1.02


def main():
    label, cmd_a, cmd_b, files = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]
    times = {cmd_a: [], cmd_b: []}
    for path in files:
        with open(path) as f:
            for result in json.load(f)["results"]:
                times[result["command"]].extend(result["times"])
    a = statistics.median(times[cmd_a])
    b = statistics.median(times[cmd_b])
    ratio = a / b
    # Replays are measured against reading the log, with no budget.
    if label.endswith("-replay"):
        verdict = "-"
    else:
        verdict = "ok" if ratio <= BUDGET else "MISSED"
    print(f"| {label} | {a * 1000:.2f} | {b * 1000:.2f} | {ratio:.3f} | {verdict} |")


if __name__ == "__main__":
    main()
