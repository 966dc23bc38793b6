#!/usr/bin/env python3
"""Generates core/fold_table.cpp, the character fold table behind the library's name collation.

The table folds each UTF-16 code unit of two ranges to the value it sorts as (0: ignored):

  * 0x0030 .. 0x0500: digits stay; letters become their lower-case base letter when they are a
    base letter with a mark (canonical decomposition, or a Unicode name of the form
    "<script> <case> LETTER <base> WITH ..."), otherwise their own case-folded form; everything
    that is not a letter or a digit (punctuation, symbols, controls, Latin-1 symbols
    0x80 .. 0xBF, modifier letters, combining marks, unassigned units) gives 0.
  * 0xFF01 .. 0xFF9F: full-width digits and letters give the ASCII digit or lower-case letter,
    full-width punctuation gives 0, half-width katakana and punctuation (0xFF61 .. 0xFF9F) give
    their full-width forms.

Folding is applied until it reaches a fixed point, so that folding a folded value changes
nothing (the comparison relies on that).

Input: Debian's unicode-data package (/usr/share/unicode/UnicodeData.txt and CaseFolding.txt).
Regenerate with:

    python3 tools/gen_fold_table.py > core/fold_table.cpp && clang-format -i core/fold_table.cpp

or pass another Unicode data folder as the first argument.
"""

import os
import re
import sys

MAIN_FIRST, MAIN_LAST = 0x0030, 0x0500
WIDE_FIRST, WIDE_LAST = 0xFF01, 0xFF9F

# Letters whose folding the Unicode data does not give as wanted here.
EXCEPTIONS = {
    0x017F: ord("s"),  # LATIN SMALL LETTER LONG S
    0x03F2: 0x03C3,  # GREEK LUNATE SIGMA SYMBOL -> sigma
}


def load(folder):
    chars = {}  # code point -> (name, category, decomposition)
    with open(os.path.join(folder, "UnicodeData.txt"), encoding="utf-8") as f:
        for line in f:
            fields = line.rstrip("\n").split(";")
            cp = int(fields[0], 16)
            if cp > 0xFFFF:
                break
            chars[cp] = (fields[1], fields[2], fields[5])
    folding = {}
    with open(os.path.join(folder, "CaseFolding.txt"), encoding="utf-8") as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            code, status, mapping = [x.strip() for x in line.split(";")[:3]]
            if status in ("C", "S"):
                folding[int(code, 16)] = int(mapping, 16)
    return chars, folding


def main():
    folder = sys.argv[1] if len(sys.argv) > 1 else "/usr/share/unicode"
    chars, folding = load(folder)
    by_name = {name: cp for cp, (name, _, _) in chars.items()}
    with_re = re.compile(r"^(LATIN|GREEK|CYRILLIC) (CAPITAL|SMALL) LETTER (.+?) WITH (.+)$")

    def step(cp):
        """One folding step of a letter or digit: the value it stands for, or itself."""
        if cp in EXCEPTIONS:
            return EXCEPTIONS[cp]
        name, _, decomposition = chars[cp]
        if decomposition and not decomposition.startswith("<"):
            return int(decomposition.split()[0], 16)  # base letter of a canonical composition
        m = with_re.match(name)
        if m and not m.group(4).startswith(("SMALL LETTER", "CAPITAL LETTER")):
            base = by_name.get("%s SMALL LETTER %s" % (m.group(1), m.group(3)))
            if base is not None:
                return base
        return folding.get(cp, cp)

    def fold_main(cp):
        for _ in range(16):
            if cp < MAIN_FIRST or cp > MAIN_LAST:
                return cp  # values beyond the main part stand for themselves
            if 0x80 <= cp <= 0xBF or cp not in chars:
                return 0
            category = chars[cp][1]
            if category == "Nd":
                return cp
            if not category.startswith("L") or category == "Lm":
                return 0
            nxt = step(cp)
            if nxt == cp:
                return cp
            cp = nxt
        raise RuntimeError("folding does not settle at U+%04X" % cp)

    def fold_wide(cp):
        if cp not in chars:
            return 0
        decomposition = chars[cp][2]
        target = int(decomposition.split()[1], 16) if decomposition.startswith(("<wide>", "<narrow>")) else cp
        if cp >= 0xFF61:
            return target  # half-width katakana and punctuation: their full-width forms
        if ord("0") <= target <= ord("9") or ord("a") <= target <= ord("z"):
            return target
        if ord("A") <= target <= ord("Z"):
            return target + 0x20
        return 0

    main_part = [fold_main(cp) for cp in range(MAIN_FIRST, MAIN_LAST + 1)]
    wide_part = [fold_wide(cp) for cp in range(WIDE_FIRST, WIDE_LAST + 1)]

    # Folded values must be fixed points of the main part (see the module text).
    for v in main_part + wide_part:
        if MAIN_FIRST <= v <= MAIN_LAST and main_part[v - MAIN_FIRST] != v:
            raise RuntimeError("U+%04X is not a fixed point" % v)

    out = sys.stdout
    out.write("// Character fold table of the name collation (core/collation.h).\n")
    out.write("// Generated by tools/gen_fold_table.py from the Unicode data files; do not edit by hand.\n")
    out.write("// Regenerate: python3 tools/gen_fold_table.py > core/fold_table.cpp && "
              "clang-format -i core/fold_table.cpp\n\n")
    out.write('#include "core/collation.h"\n\nnamespace ostak {\n\n')
    out.write("const FoldTable kFoldTable = {\n")
    for label, first, values in (("main", MAIN_FIRST, main_part), ("full_width", WIDE_FIRST, wide_part)):
        out.write("    // %s part, from U+%04X\n    {\n" % (label, first))
        for i in range(0, len(values), 8):
            row = ", ".join("0x%04X" % v for v in values[i:i + 8])
            out.write("        %s,  // U+%04X\n" % (row, first + i))
        out.write("    },\n")
    out.write("};\n\n}  // namespace ostak\n")


if __name__ == "__main__":
    main()
