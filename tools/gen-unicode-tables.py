#!/usr/bin/env python3
"""Writes src/base/text_tables.cpp: the ranges of printable code points (general
categories L, M, N, P, S, plus U+0020) behind IsPrint (text.h), which message
quoting keeps as they are.

Input: UnicodeData.txt (Debian package unicode-data:
/usr/share/unicode/UnicodeData.txt); the Unicode version is read from the
DerivedAge.txt beside it unless --unicode-version gives it.
Run from the top of the source tree:

    tools/gen-unicode-tables.py [--unicode-version X.Y.Z] [-o OUT] [FILE]

OUT defaults to src/base/text_tables.cpp; "-" writes to standard output. The
output's first lines name the Unicode version and this command as it was run.
"""
import argparse
import os
import re
import sys

DEFAULT_INPUT = "/usr/share/unicode/UnicodeData.txt"
DEFAULT_OUTPUT = "src/base/text_tables.cpp"


def unicode_version(data_path):
    """The version in the header of the DerivedAge.txt beside data_path."""
    age = os.path.join(os.path.dirname(data_path), "DerivedAge.txt")
    try:
        with open(age, encoding="utf-8") as f:
            m = re.match(r"# DerivedAge-(\d+\.\d+\.\d+)\.txt", f.readline())
    except OSError:
        m = None
    if not m:
        sys.exit(f"cannot read the Unicode version from {age}; give --unicode-version")
    return m.group(1)


def printable_ranges(data_path):
    printable = set()
    first = None
    with open(data_path, encoding="utf-8") as f:
        for line in f:
            fields = line.split(";")
            cp = int(fields[0], 16)
            name, cat = fields[1], fields[2]
            ok = cat[0] in "LMNPS" or cp == 0x20
            if name.endswith(", First>"):
                first = cp
                continue
            if name.endswith(", Last>"):
                if ok:
                    printable.update(range(first, cp + 1))
                first = None
                continue
            if ok:
                printable.add(cp)
    ranges = []
    for cp in sorted(printable):
        if ranges and ranges[-1][1] == cp - 1:
            ranges[-1][1] = cp
        else:
            ranges.append([cp, cp])
    return ranges


def write_table(out, ranges, version, command):
    out.write(f"// Generated from UnicodeData.txt of Unicode {version} by\n")
    out.write(f"//   {command}\n")
    out.write("// Do not edit. Printable code points: general categories L, M, N, P, S and U+0020.\n\n")
    out.write("#include <algorithm>\n#include <iterator>\n\n#include \"text.h\"\n\n")
    out.write("namespace brimlet {\n\nnamespace {\n\nstruct Range {\n  char32_t lo, hi;\n};\n\n")
    out.write("constexpr Range kPrintable[] = {\n")
    for lo, hi in ranges:
        out.write("    {0x%04X, 0x%04X},\n" % (lo, hi))
    out.write("};\n\n}  // namespace\n\n")
    out.write("""bool IsPrint(char32_t r) {
  const Range* end = std::end(kPrintable);
  const Range* it = std::upper_bound(std::begin(kPrintable), end, r,
                                     [](char32_t v, const Range& g) { return v < g.lo; });
  return it != std::begin(kPrintable) && r <= (it - 1)->hi;
}

}  // namespace brimlet
""")


def main():
    parser = argparse.ArgumentParser(description="Writes the printable-character table of text.h.")
    parser.add_argument("file", nargs="?", default=DEFAULT_INPUT, help="UnicodeData.txt")
    parser.add_argument("-o", "--output", default=DEFAULT_OUTPUT, help="the file to write, or -")
    parser.add_argument("--unicode-version", help="the version of FILE, when no DerivedAge.txt is beside it")
    args = parser.parse_args()
    version = args.unicode_version or unicode_version(args.file)
    command = " ".join(["tools/gen-unicode-tables.py"] + sys.argv[1:])
    ranges = printable_ranges(args.file)
    if args.output == "-":
        write_table(sys.stdout, ranges, version, command)
    else:
        with open(args.output, "w", encoding="utf-8") as out:
            write_table(out, ranges, version, command)


if __name__ == "__main__":
    main()
