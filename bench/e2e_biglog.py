#!/usr/bin/env python3
"""Writes a replay file of about MIB mebibytes: many debug records of other
commands, each with tens of KB of output, then the records of SOURCE_LOG,
so the command asked for is answered by the last record.

usage: e2e_biglog.py SOURCE_LOG OUT MIB
"""
import json
import random
import sys

WORDS = ("library runtime support the for files package contains shared utility "
         "system data module tools development headers with and network").split()


def record(cmd, out):
    # The layout the program writes: five lines, one space of indent.
    body = ",\n".join([
        "{\n \"Cmd\": " + json.dumps(cmd),
        " \"CombinedOut\": " + json.dumps(out),
        " \"ExitCode\": 0\n}",
    ])
    return "2026/01/01 00:00:00 EXECUTION-OBJ-START\n" + body + "\nEXECUTION-OBJ-END\n"


def main():
    source, target, mib = sys.argv[1], sys.argv[2], int(sys.argv[3])
    rng = random.Random(11)
    limit = mib << 20
    written = 0
    with open(target, "w") as f:
        i = 0
        while written < limit:
            lines = []
            for _ in range(rng.randrange(10, 600)):
                lines.append(" ".join(rng.choice(WORDS) for _ in range(9)))
            text = record(f"apt-cache --quiet=0 --no-all-versions show other-{i}",
                          "\n".join(lines) + "\n")
            f.write("2026/01/01 00:00:00 Skipping invalid line: other\n")
            f.write(text)
            written += len(text) + 50
            i += 1
        with open(source) as s:
            f.write(s.read())


if __name__ == "__main__":
    main()
