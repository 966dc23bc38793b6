// Tests of the platform-to-library result translation, including the codes out of running order.
#include "platform/result.h"

#include <gtest/gtest.h>

namespace ostak::platform {
namespace {

// Checks the translation against literal numbers instead of the named constants, so a changed
// constant shows up as well. The table holds both ends of each shifted run, the codes that
// interrupt the runs, the first code past the last run, and samples of other families that must
// fall back to 0x80004005.
TEST(PlatformResult, TranslatesEveryFamily) {
  struct Case {
    PResult in;
    uint32_t want;
  } cases[] = {
      {0, 0},
      {0x80000001, 0xC004000B},
      {0x80000002, 0x8007000E},
      {0x80000003, 0xC0004006},
      {0x80000004, 0xC0040002},
      {0x80000005, 0x80004001},
      {0x80000006, 0x80004005},
      {0x80820001, 0xC0004009},
      {0x80820002, 0xC004A001},
      {0x80820004, 0xC004000C},
      {0x80820006, 0xC004A023},
      {0x80820008, 0x80004001},
      {0x80820009, 0xC004A004},
      {0x8082000B, 0x80004005},
      {0x8082000C, 0xC004A005},
      {0x80820016, 0xC004A00F},
      {0x80820017, 0xC004000C},
      {0x80820018, 0xC004A010},
      {0x8082001C, 0xC004A014},
      {0x8082001D, 0xC004A022},
      {0x8082001E, 0xC004A015},
      {0x8082002A, 0xC004A021},
      {0x8082002B, 0x80004005},
      {0x806E0003, 0x80004005},
      {0x80DC0001, 0x80004005},
      {0x94640001, 0x80004005},
      {0x00000001, 0x80004005},
  };
  // The failing input is printed in hexadecimal, to be found in the table as written.
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<uint32_t>(PlatformResultToHResult(c.in)), c.want) << std::hex << c.in;
  }
}

}  // namespace
}  // namespace ostak::platform
