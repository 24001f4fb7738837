"""Writes the command's table of characters that repr() escapes.

repr() keeps a character as it is when str.isprintable() accepts it and
escapes it otherwise, and which characters are printable follows the
interpreter's Unicode database: 14.0 in the 3.11 series, 15.0 in 3.12, 15.1
in 3.13.  Run this once with each of those interpreters; each run writes
command/unprintable_<major>_<minor>.inc for its own database:

    python3.12 command/gen_unprintable.py
"""

import os
import sys
import unicodedata

WIDTH = 120


def unprintable_ranges():
    ranges = []
    for cp in range(sys.maxunicode + 1):
        if chr(cp).isprintable():
            continue
        if ranges and ranges[-1][1] == cp - 1:
            ranges[-1][1] = cp
        else:
            ranges.append([cp, cp])
    return ranges


def main():
    major, minor = unicodedata.unidata_version.split(".")[:2]
    series = f"{sys.version_info.major}.{sys.version_info.minor}"
    lines = [
        f"// Ranges of code points that str.isprintable() refuses (Unicode {major}.{minor}, the",
        f"// interpreter's {series} database): repr() escapes them.  Written by",
        "// command/gen_unprintable.py; one {first, last} pair per range.",
    ]
    row = "   "
    for first, last in unprintable_ranges():
        pair = f" {{{first:#x}, {last:#x}}},"
        if len(row) + len(pair) > WIDTH:
            lines.append(row)
            row = "   "
        row += pair
    lines.append(row)
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), f"unprintable_{major}_{minor}.inc")
    with open(path, "w", encoding="ascii", newline="\n") as f:
        f.write("\n".join(lines) + "\n")
    print(path)


if __name__ == "__main__":
    main()
