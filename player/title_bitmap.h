// TitleBitmap: the title picture of the older flash players (product ids 0x5001, 0x5002 and
// 0x5008), which cannot draw text themselves and show a track's title from a small one-bit
// picture stored in the track's 2048-byte file record. The title is drawn into a 336 x 14
// canvas with the largest font size whose cell is under 14 pixels, then packed in the layout
// of the player model:
//   0x5001          per byte column, 12 bytes: rows 0..11, leftmost pixel in bit 7
//   0x5002, 0x5008  per pixel column, a 16-bit little-endian word: bit n is row n
// A set bit is a pixel of the text (ink); the background is 0.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "host/linux/mono_text.h"

namespace ostak {

constexpr int kTitleCanvasWidth = 336;
constexpr int kTitleCanvasHeight = 14;
constexpr size_t kTitleRecordSize = 2048;
constexpr size_t kTitlePackedSize = 512;

// The font file the titles are drawn with: the file set here when one is, else the file named
// by the environment variable OSTAK_TITLE_FONT, else the file fontconfig picks for
// "sans-serif" (looked up once). SetTitleFontFile("") goes back to the lookup.
void SetTitleFontFile(std::string path);
std::string TitleFontFile();

class TitleBitmap {
 public:
  explicit TitleBitmap(uint16_t product_id) : product_id_(product_id) {}

  // Draws the text ("ANSI", which is UTF-8 on this host) and packs it. false when no font can
  // be opened, none of the character heights 16 down to 6 gives a cell under 14 pixels, or
  // FreeType fails; the packed picture is then empty.
  bool Render(std::string_view text);
  // Packs a drawn canvas whose text is `text_width` pixels wide: columns = ceiling(width / 8),
  // at most 42 for 0x5001 and 32 for the others; text past the limit is cut.
  void Pack(const host::MonoCanvas& canvas, int text_width);
  // Writes the picture fields into a file record: bit 0x400000 of the flags at 20, the columns
  // at 52, 12 at 54, 0 at 56, the model byte at 57 (0 for 0x5001, 1 for 0x5002 and 0x5008)
  // and the packed bytes at 512. 0; 1 for any other product id (the record is left alone).
  int Store(std::span<uint8_t, kTitleRecordSize> record) const;
  // Releases the font.
  void Release() { font_.Close(); }

  uint16_t product_id() const { return product_id_; }
  uint32_t columns() const { return columns_; }
  // columns x 12 bytes (0x5001) or columns x 16 bytes (others) are in use.
  const std::array<uint8_t, kTitlePackedSize>& packed() const { return packed_; }
  size_t packed_bytes() const { return columns_ * (product_id_ == 0x5001 ? 12u : 16u); }

 private:
  uint16_t product_id_;
  std::array<uint8_t, kTitlePackedSize> packed_{};
  uint32_t columns_ = 0;
  host::MonoFont font_;
};

}  // namespace ostak
