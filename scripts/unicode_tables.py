#!/usr/bin/env python3
"""Prints the code point tables of internal/chat/visible.cc.

kFormat: the format characters (general category Cf), which a terminal may
obey without showing anything: direction overrides and isolates, zero-width
characters, tag characters. The tag block U+E0000 to U+E007F and the format
block U+2060 to U+206F are kept whole, their unassigned code points
included. Python's unicodedata may be older than the Unicode in use: the
format characters added since Unicode 14.0 are listed here by hand.

kMarks: the combining marks (general categories Mn, Mc, Me) of Python's
unicodedata, whose version the first line of the output names.

Paste the output but its first line over the two tables in visible.cc, and
name the version in the comment above kMarks."""

import sys
import unicodedata

# Format characters that Unicode added after 14.0: the Egyptian hieroglyph
# format controls of Unicode 15.0.
LATER_FORMAT = [(0x13439, 0x1343F)]
WHOLE_BLOCKS = [(0x2060, 0x206F), (0xE0000, 0xE007F)]


def ranges(points):
    out = []
    for cp in sorted(points):
        if out and out[-1][1] == cp - 1:
            out[-1][1] = cp
        else:
            out.append([cp, cp])
    return out


def category_points(categories):
    return {cp for cp in range(0x110000) if unicodedata.category(chr(cp)) in categories}


def table(name, points, per_line=4):
    rs = ranges(points)
    print(f"constexpr mu::RuneRange {name}[] = {{")
    for i in range(0, len(rs), per_line):
        print("    " + " ".join(f"{{0x{a:04x}, 0x{b:04x}}}," for a, b in rs[i:i + per_line]))
    print("};")


def main():
    print(f"// Unicode {unicodedata.unidata_version}")
    fmt = category_points({"Cf"})
    for a, b in LATER_FORMAT + WHOLE_BLOCKS:
        fmt |= set(range(a, b + 1))
    table("kFormat", fmt)
    print()
    table("kMarks", category_points({"Mn", "Mc", "Me"}))


if __name__ == "__main__":
    sys.exit(main())
