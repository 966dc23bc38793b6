// Lookups in the generated character-class tables (see char_class.h).
#include "core/char_class.h"

#include <algorithm>

#include "core/text.h"

namespace ostak {

// Answers character-class questions by binary search, which relies on both tables being sorted. As
// the ranges are disjoint, the one before the first range starting above the code point is the
// sole candidate.
bool IsLetterOrDigit(uint32_t code_point) {
  const CodePointRange* end = kLetterOrDigitRanges + kLetterOrDigitRangeCount;
  const CodePointRange* it = std::upper_bound(kLetterOrDigitRanges, end, code_point,
                                              [](uint32_t cp, const CodePointRange& r) { return cp < r.first; });
  // Without the first test, a code point below every range would read before the table.
  return it != kLetterOrDigitRanges && code_point <= (it - 1)->last;
}

void AppendUpperCase(std::string* out, uint32_t code_point) {
  const UpperCaseMapping* end = kUpperCaseMappings + kUpperCaseMappingCount;
  const UpperCaseMapping* it = std::lower_bound(
      kUpperCaseMappings, end, code_point, [](const UpperCaseMapping& m, uint32_t cp) { return m.code_point < cp; });
  if (it == end || it->code_point != code_point) {
    AppendUtf8(out, code_point);
    return;
  }
  for (uint32_t cp : it->upper) {
    // Zeros are padding in mappings shorter than three.
    if (cp != 0) AppendUtf8(out, cp);
  }
}

}  // namespace ostak
