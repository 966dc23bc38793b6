// Tests of the 32-bit-long number parsers.
#include "core/number_parse.h"

#include <gtest/gtest.h>

namespace ostak {
namespace {

struct Case {
  const char* text;
  int base;
  int32_t value;
  size_t consumed;
};

TEST(Strtol32, BehavesLikeStrtolWithA32BitLong) {
  // The consumed count includes skipped blanks and the sign: "  -17x" uses two blanks, '-' and two
  // digits, so 5. Bare "0x" uses 1, because without a hex digit after it only the '0' is read.
  const Case cases[] = {
      {"", 10, 0, 0},
      {"abc", 10, 0, 0},
      {"  -17x", 10, -17, 5},
      {"+5", 10, 5, 2},
      {"2147483647", 10, INT32_MAX, 10},
      {"2147483648", 10, INT32_MAX, 10},
      {"-2147483648", 10, INT32_MIN, 11},
      {"-99999999999999999999", 10, INT32_MIN, 21},
      {"0x1F", 16, 31, 4},
      {"0x", 16, 0, 1},
      {"0x1F", 0, 31, 4},
      {"017", 0, 15, 3},
      {"12", 99, 0, 0},
      {"-", 10, 0, 0},
  };
  for (const auto& c : cases) {
    // Starts at a value no case expects, so a parser that leaves the count unwritten when it finds
    // no digit fails the test.
    size_t used = 77;
    EXPECT_EQ(Strtol32(c.text, c.base, &used), c.value) << c.text;
    EXPECT_EQ(used, c.consumed) << c.text;
  }
}

TEST(Strtoul32, NegatesModuloAndClamps) {
  EXPECT_EQ(Strtoul32("-1", 10), 0xFFFFFFFFu);
  EXPECT_EQ(Strtoul32("4294967295", 10), 0xFFFFFFFFu);
  // This text is 2^32, one past the largest value, so it must clamp instead of wrapping to 0.
  EXPECT_EQ(Strtoul32("4294967296", 10), 0xFFFFFFFFu);
  EXPECT_EQ(Strtoul32("ffff", 16), 0xFFFFu);
}

TEST(ParseIntAuto, HexOnlyWithLeadingPrefix) {
  EXPECT_EQ(ParseIntAuto("0X1f"), 31);
  EXPECT_EQ(ParseIntAuto(" 0x1f"), 0);  // blank before the prefix: base 10
  EXPECT_EQ(ParseIntAuto("0x7100"), 0x7100);
  EXPECT_EQ(ParseInt64("-5000000000"), -5000000000LL);
  // Decimal scanning reads the '0' and stops at 'x'.
  EXPECT_EQ(ParseInt64("0x10"), 0);
}

}  // namespace
}  // namespace ostak
