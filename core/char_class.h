// Character classes by the Unicode data: whether a code point is a letter or a digit (general
// categories L* and Nd) and its full upper-case mapping (special casing included, so that
// U+00DF becomes "SS"). The tables are generated into core/char_class_table.cpp by
// tools/gen_char_class_table.py from the same Unicode data files as the collation's fold table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace ostak {

struct CodePointRange {
  uint32_t first;
  uint32_t last;
};
struct UpperCaseMapping {
  uint32_t code_point;
  uint32_t upper[3];  // unused trailing places are 0
};
// Sorted and disjoint; generated.
extern const CodePointRange kLetterOrDigitRanges[];
extern const size_t kLetterOrDigitRangeCount;
// Sorted by code point; only code points whose upper case differs; generated.
extern const UpperCaseMapping kUpperCaseMappings[];
extern const size_t kUpperCaseMappingCount;

// True for letters (Lu, Ll, Lt, Lm, Lo) and decimal digits (Nd).
bool IsLetterOrDigit(uint32_t code_point);
// Appends the full upper-case form of the code point as UTF-8 (the code point itself when it
// has none).
void AppendUpperCase(std::string* out, uint32_t code_point);

}  // namespace ostak
