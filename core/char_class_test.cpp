// Tests of the generated character classes: letters and digits of several scripts and planes,
// the full upper-case mapping, and agreement with the collation's fold table, which is made from
// the same Unicode data.
#include "core/char_class.h"

#include <gtest/gtest.h>

#include "core/collation.h"

namespace ostak {
namespace {

TEST(CharClass, LettersAndDigitsOfEveryScriptAndPlane) {
  for (uint32_t cp : {0x41u, 0x7Au, 0x30u, 0xDFu, 0x3A9u, 0x44Fu, 0x5D0u, 0x663u, 0x65E5u, 0xAC00u, 0xD7A3u, 0xFF21u,
                      0x1D400u, 0x20000u, 0x2B0u})
    EXPECT_TRUE(IsLetterOrDigit(cp)) << std::hex << cp;
  for (uint32_t cp : {0x20u, 0x21u, 0x2Fu, 0x3Au, 0xABu, 0xBFu, 0x300u, 0x2026u, 0x30FBu, 0x3000u, 0xFF01u, 0x1F600u,
                      0x110000u, 0xFFFFFFFFu})
    EXPECT_FALSE(IsLetterOrDigit(cp)) << std::hex << cp;
}

TEST(CharClass, FullUpperCaseMapping) {
  struct Case {
    uint32_t cp;
    const char* upper;
  } cases[] = {
      {'a', "A"},   {'A', "A"},    {'7', "7"},     {0xDF, "SS"},   {0x3C9, "Ω"},   {0x44F, "Я"},
      {0x451, "Ё"}, {0x149, "ʼN"}, {0xFB01, "FI"}, {0x1F80, "ἈΙ"}, {0x10428, "𐐀"}, {0x65E5, "日"},
  };
  for (const Case& c : cases) {
    std::string out;
    AppendUpperCase(&out, c.cp);
    EXPECT_EQ(out, c.upper) << std::hex << c.cp;
  }
}

// What the collation keeps as a letter or digit is one by the class table too.
TEST(CharClass, AgreesWithTheFoldTable) {
  for (uint32_t u = kFoldMainFirst; u <= kFoldMainLast; ++u) {
    if (FoldCodeUnit(static_cast<uint16_t>(u)) != 0) {
      EXPECT_TRUE(IsLetterOrDigit(u)) << std::hex << u;
    }
  }
}

}  // namespace
}  // namespace ostak
