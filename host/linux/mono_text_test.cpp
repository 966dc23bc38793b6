// Tests of the FreeType text rasteriser and the fontconfig lookup themselves: failures and
// their last errors, cell heights, advances and clipping at the canvas edge.
#include "host/linux/mono_text.h"

#include <gtest/gtest.h>

#include "host/last_error.h"

namespace ostak::host {
namespace {

constexpr const char* kDejaVuSans = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

TEST(MonoFont, RefusesMissingFilesAndFilesThatAreNoFont) {
  MonoFont font;
  int cell = 0, width = 0;
  EXPECT_FALSE(font.SetEmHeight(10, &cell));
  EXPECT_FALSE(font.MeasureText(U"x", &width));
  SetLastError(0);
  EXPECT_FALSE(font.Open("/nonexistent/x.ttf"));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(font.Open("/proc/self/status"));  // not a regular file of a font
  EXPECT_FALSE(font.Open("/etc/hostname"));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(MonoFont, CellsGrowWithTheSizeAndAdvancesAdd) {
  MonoFont font;
  ASSERT_TRUE(font.Open(kDejaVuSans));
  int last = 0;
  for (int em = 6; em <= 16; ++em) {
    int cell = 0;
    ASSERT_TRUE(font.SetEmHeight(em, &cell));
    EXPECT_GE(cell, last);
    EXPECT_GT(cell, em);  // ascent + descent of this face exceed its em
    last = cell;
  }
  int one = 0, two = 0, none = -1;
  ASSERT_TRUE(font.MeasureText(U"W", &one));
  ASSERT_TRUE(font.MeasureText(U"WW", &two));
  ASSERT_TRUE(font.MeasureText(U"", &none));
  EXPECT_GT(one, 0);
  EXPECT_EQ(two, 2 * one);
  EXPECT_EQ(none, 0);
}

TEST(MonoFont, DrawsInkInsideTheCanvasOnly) {
  MonoFont font;
  ASSERT_TRUE(font.Open(kDejaVuSans));
  int cell = 0;
  ASSERT_TRUE(font.SetEmHeight(10, &cell));
  MonoCanvas canvas(20, cell);
  ASSERT_TRUE(font.DrawText(U"WWWWWWWWWWWWWWWWWWWWWW\u00e9\u4e2d", &canvas));
  int ink = 0;
  for (int y = 0; y < canvas.height(); ++y) {
    for (int x = 0; x < canvas.width(); ++x) ink += canvas.Ink(x, y);
  }
  EXPECT_GT(ink, 20);
  EXPECT_FALSE(canvas.Ink(20, 0));
  EXPECT_FALSE(canvas.Ink(-1, 0));

  MonoCanvas blank(10, 10);
  ASSERT_TRUE(font.DrawText(U"   ", &blank));
  for (int y = 0; y < 10; ++y) {
    for (int x = 0; x < 10; ++x) EXPECT_FALSE(blank.Ink(x, y));
  }
}

TEST(FindFontFile, FindsAFontForAFamily) {
  std::string path;
  ASSERT_TRUE(FindFontFile("sans-serif", &path));
  EXPECT_FALSE(path.empty());
  MonoFont font;
  EXPECT_TRUE(font.Open(path));
}

}  // namespace
}  // namespace ostak::host
