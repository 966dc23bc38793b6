// Monochrome text rendering with FreeType and font lookup with fontconfig: the Linux stand-in
// for the GDI calls that draw a title into a one-bit bitmap (a font of a given character
// height, its text metrics, the text extent and TextOut at the top-left corner).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ostak::host {

// A one-bit picture, row-major, one byte per pixel. Polarity is explicit: 1 is ink (a pixel of
// the text), 0 the background; a fresh canvas is all background.
class MonoCanvas {
 public:
  MonoCanvas(int width, int height)
      : width_(width), height_(height), ink_(static_cast<size_t>(width) * static_cast<size_t>(height), 0) {}

  int width() const { return width_; }
  int height() const { return height_; }
  bool Ink(int x, int y) const {
    return x >= 0 && y >= 0 && x < width_ && y < height_ && ink_[static_cast<size_t>(y) * width_ + x] != 0;
  }
  // Pixels outside the canvas are clipped.
  void SetInk(int x, int y) {
    if (x >= 0 && y >= 0 && x < width_ && y < height_) ink_[static_cast<size_t>(y) * width_ + x] = 1;
  }

 private:
  int width_;
  int height_;
  std::vector<uint8_t> ink_;
};

// The file of the font fontconfig picks for a pattern ("sans-serif", "DejaVu Sans"); false
// with the last error ERROR_FILE_NOT_FOUND when it finds none, ERROR_NOT_SUPPORTED when
// fontconfig cannot start.
bool FindFontFile(const std::string& pattern, std::string* path);

// One font face at one pixel size, drawn without anti-aliasing and with hinting, as the
// one-bit device contexts draw. Glyphs are placed at their hinted advances, without kerning.
class MonoFont {
 public:
  MonoFont() = default;
  ~MonoFont() { Close(); }
  MonoFont(const MonoFont&) = delete;
  MonoFont& operator=(const MonoFont&) = delete;

  // Opens the face of a font file; false with the last error set (ERROR_FILE_NOT_FOUND,
  // ERROR_INVALID_PARAMETER for a file FreeType does not read).
  bool Open(const std::string& file);
  // Sets the character (em) height in pixels; the cell height (ascent + descent in pixels)
  // into *cell_height. false when no face is open or FreeType refuses the size.
  bool SetEmHeight(int pixels, int* cell_height);
  // The width of the text in pixels: the sum of the glyphs' advances.
  bool MeasureText(std::u32string_view text, int* width);
  // Draws the text with the top of its cell at row 0 and its first advance at column 0.
  bool DrawText(std::u32string_view text, MonoCanvas* canvas);
  // Releases the face and the FreeType instance.
  void Close();

 private:
  void* library_ = nullptr;  // FT_Library
  void* face_ = nullptr;     // FT_Face
  int ascent_ = 0;
};

}  // namespace ostak::host
