// Drawing and packing of the older flash players' title pictures.
#include "player/title_bitmap.h"

#include <cstdlib>
#include <mutex>

#include "core/text.h"

namespace ostak {
namespace {

// Turns a title into a packed one-bit picture and copies it into a file record. Render picks a
// font file, finds a size that fits, draws on a canvas and hands that to Pack, which fills packed_
// and columns_; Store later reads both, so it has to follow one of them. The font paths are shared
// by all bitmaps and guarded by this mutex.
std::mutex g_font_mutex;
std::string g_font_file;
std::string g_found_font_file;  // fontconfig's answer, looked up once

void PutLe16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v & 0xFF);
  p[1] = static_cast<uint8_t>((v >> 8) & 0xFF);
}

// A negative decode result becomes '?', so bad bytes stay visible. The loop ends only because
// DecodeUtf8Char moves the cursor on.
std::u32string CodePoints(std::string_view text) {
  std::u32string out;
  const char* cursor = text.data();
  const char* end = text.data() + text.size();
  while (cursor < end) {
    const int32_t c = DecodeUtf8Char(&cursor, end);
    out.push_back(c < 0 ? U'?' : static_cast<char32_t>(c));
  }
  return out;
}

}  // namespace

void SetTitleFontFile(std::string path) {
  std::lock_guard<std::mutex> lock(g_font_mutex);
  g_font_file = std::move(path);
}

std::string TitleFontFile() {
  {
    std::lock_guard<std::mutex> lock(g_font_mutex);
    if (!g_font_file.empty()) return g_font_file;
  }
  if (const char* env = std::getenv("OSTAK_TITLE_FONT"); env && *env) return env;
  std::lock_guard<std::mutex> lock(g_font_mutex);
  // An empty answer is not remembered, so the next call searches again. The search runs with the
  // mutex held.
  if (g_found_font_file.empty()) host::FindFontFile("sans-serif", &g_found_font_file);
  return g_found_font_file;
}

bool TitleBitmap::Render(std::string_view text) {
  packed_.fill(0);
  columns_ = 0;
  const std::string file = TitleFontFile();
  if (file.empty() || !font_.Open(file)) return false;
  // The largest character height whose cell stays under the canvas height.
  bool fits = false;
  // The font keeps the last height set, so the loop stops on the size used for drawing. If none
  // fits, the text is neither measured nor drawn.
  for (int em = 16; em >= 6 && !fits; --em) {
    int cell = 0;
    if (!font_.SetEmHeight(em, &cell)) {
      font_.Close();
      return false;
    }
    fits = cell < kTitleCanvasHeight;
  }
  const std::u32string code_points = CodePoints(text);
  host::MonoCanvas canvas(kTitleCanvasWidth, kTitleCanvasHeight);
  int width = 0;
  const bool drawn = fits && font_.MeasureText(code_points, &width) && font_.DrawText(code_points, &canvas);
  // Closed before the result is tested, so success and failure both release the font.
  font_.Close();
  if (!drawn) return false;
  Pack(canvas, width);
  return true;
}

void TitleBitmap::Pack(const host::MonoCanvas& canvas, int text_width) {
  packed_.fill(0);
  // Both limits keep the picture within the 512 bytes of packed_: 42 * 12 = 504 and 32 * 16 = 512.
  const uint32_t limit = product_id_ == 0x5001 ? 42 : 32;
  const uint32_t wanted = text_width > 0 ? (static_cast<uint32_t>(text_width) + 7) / 8 : 0;
  columns_ = wanted < limit ? wanted : limit;
  uint8_t* out = packed_.data();
  for (uint32_t c = 0; c < columns_; ++c) {
    const int x0 = static_cast<int>(c * 8);
    if (product_id_ == 0x5001) {
      // Canvas rows 12 and 13 are dropped in this layout.
      for (int row = 0; row < 12; ++row) {
        uint8_t byte = 0;
        for (int bit = 0; bit < 8; ++bit) {
          if (canvas.Ink(x0 + bit, row)) byte |= static_cast<uint8_t>(0x80 >> bit);
        }
        *out++ = byte;
      }
    } else {
      for (int px = 0; px < 8; ++px) {
        uint32_t word = 0;
        for (int row = 0; row < kTitleCanvasHeight; ++row) {
          if (canvas.Ink(x0 + px, row)) word |= 1u << row;
        }
        PutLe16(out, word);
        out += 2;
      }
    }
  }
}

int TitleBitmap::Store(std::span<uint8_t, kTitleRecordSize> record) const {
  if (product_id_ != 0x5001 && product_id_ != 0x5002 && product_id_ != 0x5008) return 1;
  record[22] |= 0x40;  // bit 0x400000 of the little-endian flags word at 20
  PutLe16(&record[52], columns_);
  PutLe16(&record[54], 12);
  record[56] = 0;
  record[57] = product_id_ == 0x5001 ? 0 : 1;
  const size_t n = packed_bytes();
  // Only the bytes in use are copied; the record keeps its old contents after them.
  for (size_t i = 0; i < n; ++i) record[512 + i] = packed_[i];
  return 0;
}

}  // namespace ostak
