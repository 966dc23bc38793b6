// Tests of the title pictures: titles drawn with DejaVu Sans against golden pictures made by an
// independent renderer (tests/data/title_bitmap), the packing of each model with explicit ink
// polarity, the column limits, the record fields and the font setting.
#include "player/title_bitmap.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "host/linux/mono_text.h"

namespace ostak {
namespace {

constexpr const char* kDejaVuSans = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

std::string FromHex(const std::string& hex) {
  std::string out;
  if (hex == "-") return out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

class TitleBitmapTest : public ::testing::Test {
 protected:
  void SetUp() override { SetTitleFontFile(kDejaVuSans); }
  void TearDown() override { SetTitleFontFile(""); }
};

TEST_F(TitleBitmapTest, DrawnTitlesMatchTheGoldenPictures) {
  std::ifstream golden(std::string(OSTAK_TEST_DATA_DIR) + "/title_bitmap/golden.txt");
  ASSERT_TRUE(golden.good());
  std::string line;
  int cases = 0;
  while (std::getline(golden, line)) {
    std::istringstream fields(line);
    std::string id_hex, packed_hex, text_hex;
    uint32_t columns = 0;
    fields >> id_hex >> columns >> packed_hex >> text_hex;
    const std::string text = FromHex(text_hex);
    SCOPED_TRACE(id_hex + " \"" + text + "\"");
    TitleBitmap bitmap(static_cast<uint16_t>(std::stoi(id_hex, nullptr, 16)));
    ASSERT_TRUE(bitmap.Render(text));
    EXPECT_EQ(bitmap.columns(), columns);
    const std::string packed(reinterpret_cast<const char*>(bitmap.packed().data()), bitmap.packed_bytes());
    EXPECT_EQ(packed, FromHex(packed_hex));
    ++cases;
  }
  EXPECT_EQ(cases, 5);
}

TEST(TitleBitmapPack, EachModelsLayoutWithInkAsSetBits) {
  // Ink on row 0 of pixel columns 0..16 (a text 17 pixels wide), on row 13 at column 1 and on
  // row 11 at column 9.
  host::MonoCanvas canvas(kTitleCanvasWidth, kTitleCanvasHeight);
  for (int x = 0; x < 17; ++x) canvas.SetInk(x, 0);
  canvas.SetInk(1, 13);
  canvas.SetInk(9, 11);

  TitleBitmap words(0x5008);
  words.Pack(canvas, 17);
  EXPECT_EQ(words.columns(), 3u);
  ASSERT_EQ(words.packed_bytes(), 48u);
  const auto& w = words.packed();
  for (int px = 0; px < 24; ++px) {
    SCOPED_TRACE(px);
    uint32_t word = w[2 * px] | (w[2 * px + 1] << 8);
    uint32_t expected = px < 17 ? 1u : 0u;  // the top row is bit 0
    if (px == 1) expected |= 1u << 13;
    if (px == 9) expected |= 1u << 11;
    EXPECT_EQ(word, expected);
  }

  TitleBitmap rows(0x5001);
  rows.Pack(canvas, 17);
  EXPECT_EQ(rows.columns(), 3u);
  ASSERT_EQ(rows.packed_bytes(), 36u);
  const auto& r = rows.packed();
  EXPECT_EQ(r[0], 0xFF);                                      // column 0, row 0: pixels 0..7, leftmost in bit 7
  EXPECT_EQ(r[12], 0xFF);                                     // column 1, row 0
  EXPECT_EQ(r[12 + 11], 0x40);                                // column 1, row 11: pixel 9
  EXPECT_EQ(r[24], 0x80);                                     // column 2, row 0: pixel 16 only
  for (int i : {1, 11, 13, 25, 35}) EXPECT_EQ(r[i], 0) << i;  // row 13 is not stored
}

TEST(TitleBitmapPack, ColumnsStopAtTheModelsLimit) {
  host::MonoCanvas canvas(kTitleCanvasWidth, kTitleCanvasHeight);
  for (int x = 0; x < kTitleCanvasWidth; ++x) canvas.SetInk(x, 5);
  TitleBitmap wide(0x5001), narrow(0x5002);
  wide.Pack(canvas, 400);
  narrow.Pack(canvas, 400);
  EXPECT_EQ(wide.columns(), 42u);
  EXPECT_EQ(wide.packed_bytes(), 504u);
  EXPECT_EQ(narrow.columns(), 32u);
  EXPECT_EQ(narrow.packed_bytes(), 512u);
  wide.Pack(canvas, 0);
  EXPECT_EQ(wide.columns(), 0u);
}

TEST_F(TitleBitmapTest, StoreWritesTheRecordFieldsOfKnownModelsOnly) {
  std::array<uint8_t, kTitleRecordSize> record;
  record.fill(0xEE);
  TitleBitmap empty(0x5001);
  ASSERT_TRUE(empty.Render(""));
  EXPECT_EQ(empty.columns(), 0u);
  EXPECT_EQ(empty.Store(record), 0);
  EXPECT_EQ(record[20], 0xEE);
  EXPECT_EQ(record[22], 0xEE | 0x40);  // flag bit 0x400000, the others kept
  EXPECT_EQ(record[52], 0);
  EXPECT_EQ(record[53], 0);
  EXPECT_EQ(record[54], 12);
  EXPECT_EQ(record[55], 0);
  EXPECT_EQ(record[56], 0);
  EXPECT_EQ(record[57], 0);
  EXPECT_EQ(record[512], 0xEE) << "no picture bytes";

  record.fill(0);
  TitleBitmap title(0x5002);
  ASSERT_TRUE(title.Render("Hello"));
  EXPECT_EQ(title.Store(record), 0);
  EXPECT_EQ(record[52], title.columns());
  EXPECT_EQ(record[57], 1);
  EXPECT_TRUE(std::equal(title.packed().begin(), title.packed().begin() + title.packed_bytes(), record.begin() + 512));
  EXPECT_EQ(record[512 + title.packed_bytes()], 0);

  const std::array<uint8_t, kTitleRecordSize> before = record;
  TitleBitmap other(0x5005);
  ASSERT_TRUE(other.Render("Hello"));
  EXPECT_EQ(other.Store(record), 1);
  EXPECT_EQ(record, before);
}

TEST_F(TitleBitmapTest, FontSettingAndLookup) {
  EXPECT_EQ(TitleFontFile(), kDejaVuSans);
  SetTitleFontFile("/nonexistent/font.ttf");
  TitleBitmap bitmap(0x5001);
  EXPECT_FALSE(bitmap.Render("Hello"));
  EXPECT_EQ(bitmap.columns(), 0u);
  // A file that is no font.
  SetTitleFontFile(std::string(OSTAK_TEST_DATA_DIR) + "/title_bitmap/golden.txt");
  EXPECT_FALSE(bitmap.Render("Hello"));
  // Without a setting: the environment's file, else fontconfig's pick, which draws.
  SetTitleFontFile("");
  ASSERT_EQ(setenv("OSTAK_TITLE_FONT", "/elsewhere/font.ttf", 1), 0);
  EXPECT_EQ(TitleFontFile(), "/elsewhere/font.ttf");
  ASSERT_EQ(unsetenv("OSTAK_TITLE_FONT"), 0);
  EXPECT_FALSE(TitleFontFile().empty());
  EXPECT_TRUE(bitmap.Render("Hello"));
  EXPECT_GT(bitmap.columns(), 0u);

  std::string path;
  ASSERT_TRUE(host::FindFontFile("DejaVu Sans", &path));
  EXPECT_NE(path.find("DejaVuSans"), std::string::npos);
}

}  // namespace
}  // namespace ostak
