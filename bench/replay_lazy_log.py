#!/usr/bin/env python3
"""Writes a replay file of about MIB mebibytes in COUNT debug records whose
outputs are dense with characters that need escapes in JSON; the last one
answers `apt-cache show NAME` with a paragraph for NAME.

usage: replay_lazy_log.py OUT MIB COUNT NAME
"""
import json
import random
import sys

# One character in four or five is special: quotes, backslashes, control
# bytes, HTML characters, multi-byte characters, line separators, and
# U+FFFD written as an escape, as the program writes an invalid byte.
SPECIAL = ['"', '\\', '\x01', '\x1b', '\t', '\n', '\r', '\b', '\f', '<', '>', '&', '\x7f',
           '\u00e9', '\u20ac', '\U0001f600', '\u2028', '\u2029', '\ufffe']
LETTERS = "abcdefghijklmnopqrstuvwxyz"


def pool(rng, chars):
    out = []
    n = 0
    while n < chars:
        k = rng.randrange(8)
        out.append("".join(rng.choice(LETTERS) for _ in range(k)))
        out.append(rng.choice(SPECIAL))
        n += k + 1
    return "".join(out)


def quote(text):
    # The escapes the program's writer makes: json's, plus <, >, & and the
    # line separators as \u escapes; U+FFFE stands in for an invalid byte.
    s = json.dumps(text, ensure_ascii=False)
    for raw, esc in (("<", "\\u003c"), (">", "\\u003e"), ("&", "\\u0026"), ("\u2028", "\\u2028"),
                     ("\u2029", "\\u2029"), ("\ufffe", "\\ufffd")):
        s = s.replace(raw, esc)
    return s


def record(cmd, out):
    return ("2026/01/01 00:00:00 EXECUTION-OBJ-START\n{\n \"Cmd\": " + quote(cmd) + ",\n \"CombinedOut\": " +
            quote(out) + ",\n \"ExitCode\": 0\n}\nEXECUTION-OBJ-END\n")


def main():
    target, mib, count, name = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
    rng = random.Random(7)
    text = pool(rng, 1 << 21)
    # Each record's escaped text is about 1.6 times its length.
    per = (mib << 20) // count * 10 // 16
    with open(target, "w", encoding="utf-8") as f:
        for i in range(count):
            at = rng.randrange(len(text) - per)
            body = text[at:at + per]
            if i == count - 1:
                lines = body.replace("\n", " ").replace("\r", " ")
                desc = "\n".join(" " + lines[j:j + 70] for j in range(0, len(lines), 70))
                out = ("Package: " + name + "\nVersion: 1.0-1\nArchitecture: amd64\nDescription: lazy\n" +
                       desc + "\n\n")
                cmd = "apt-cache --quiet=0 --no-all-versions show " + name
            else:
                out = body
                cmd = "apt-cache --quiet=0 --no-all-versions show other-%d" % i
            f.write("2026/01/01 00:00:00 Skipping invalid line: other\n")
            f.write(record(cmd, out))


if __name__ == "__main__":
    main()
