// FreeType rendering of one-bit text and fontconfig font lookup.
#include "host/linux/mono_text.h"

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H

#include <sys/stat.h>

#include "host/last_error.h"

namespace ostak::host {
namespace {

FT_Face Face(void* face) { return static_cast<FT_Face>(face); }

// Loads and renders one glyph as a one-bit bitmap; nullptr when FreeType refuses it.
FT_GlyphSlot LoadMono(FT_Face face, char32_t c, bool render) {
  // A character the font does not map gives index 0, the missing-glyph shape, so it is measured
  // and drawn like any other instead of failing.
  const FT_UInt index = FT_Get_Char_Index(face, static_cast<FT_ULong>(c));
  // Measuring uses the same one-bit hinting target as drawing, so both see the same advances.
  FT_Int32 flags = FT_LOAD_TARGET_MONO;
  if (render) flags |= FT_LOAD_RENDER;
  if (FT_Load_Glyph(face, index, flags) != 0) return nullptr;
  if (render && face->glyph->bitmap.pixel_mode != FT_PIXEL_MODE_MONO) {
    if (FT_Render_Glyph(face->glyph, FT_RENDER_MODE_MONO) != 0) return nullptr;
  }
  // The slot belongs to the face and the next load overwrites it, so callers must finish with it
  // before loading another glyph.
  return face->glyph;
}

}  // namespace

bool FindFontFile(const std::string& pattern, std::string* path) {
  FcConfig* config = FcInitLoadConfigAndFonts();
  if (!config) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return false;
  }
  bool found = false;
  FcPattern* pat = FcNameParse(reinterpret_cast<const FcChar8*>(pattern.c_str()));
  if (pat) {
    // Both substitutions have to run before FcFontMatch, which expects a completed pattern. The
    // match is the nearest font, so an unknown family can still yield a file.
    FcConfigSubstitute(config, pat, FcMatchPattern);
    FcDefaultSubstitute(pat);
    FcResult result = FcResultNoMatch;
    FcPattern* match = FcFontMatch(config, pat, &result);
    if (match) {
      FcChar8* file = nullptr;
      if (FcPatternGetString(match, FC_FILE, 0, &file) == FcResultMatch && file) {
        *path = reinterpret_cast<const char*>(file);
        found = true;
      }
      FcPatternDestroy(match);
    }
    FcPatternDestroy(pat);
  }
  FcConfigDestroy(config);
  if (!found) SetLastError(ERROR_FILE_NOT_FOUND);
  return found;
}

bool MonoFont::Open(const std::string& file) {
  Close();
  struct stat st;
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return false;
  }
  FT_Library library = nullptr;
  if (FT_Init_FreeType(&library) != 0) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
  FT_Face face = nullptr;
  if (FT_New_Face(library, file.c_str(), 0, &face) != 0) {
    // The members are not set yet, so Close could not release this library.
    FT_Done_FreeType(library);
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  library_ = library;
  face_ = face;
  return true;
}

bool MonoFont::SetEmHeight(int pixels, int* cell_height) {
  if (!face_ || pixels <= 0) return false;
  FT_Face face = Face(face_);
  if (FT_Set_Pixel_Sizes(face, 0, static_cast<FT_UInt>(pixels)) != 0) return false;
  // Scalable faces round the ascender up and the descender down to whole pixels.
  ascent_ = static_cast<int>((face->size->metrics.ascender + 63) >> 6);
  // Metrics count 1/64 pixels and the descender is negative below the baseline: -200 gives (200 +
  // 63) >> 6 = 4 rows for 3.125 pixels.
  const int descent = static_cast<int>((-face->size->metrics.descender + 63) >> 6);
  *cell_height = ascent_ + descent;
  return true;
}

bool MonoFont::MeasureText(std::u32string_view text, int* width) {
  if (!face_ || !Face(face_)->size) return false;
  long pen = 0;
  for (char32_t c : text) {
    FT_GlyphSlot slot = LoadMono(Face(face_), c, false);
    if (!slot) return false;
    // Each advance is rounded to whole pixels by itself, 416 / 64 = 6.5 becoming 7. DrawText moves
    // its pen the same way, so the two must change together.
    pen += (slot->advance.x + 32) >> 6;
  }
  *width = static_cast<int>(pen);
  return true;
}

bool MonoFont::DrawText(std::u32string_view text, MonoCanvas* canvas) {
  if (!face_ || !Face(face_)->size) return false;
  long pen = 0;
  for (char32_t c : text) {
    if (pen >= canvas->width()) break;  // the rest is clipped
    FT_GlyphSlot slot = LoadMono(Face(face_), c, true);
    if (!slot) return false;
    const FT_Bitmap& bitmap = slot->bitmap;
    for (unsigned row = 0; row < bitmap.rows; ++row) {
      // The pitch may be negative for bitmaps stored bottom up, so the row is made signed before
      // multiplying.
      const unsigned char* line = bitmap.buffer + static_cast<long>(row) * bitmap.pitch;
      for (unsigned col = 0; col < bitmap.width; ++col) {
        // The leftmost pixel is the highest bit: column 10 is byte 1, mask 0x20.
        if (line[col / 8] & (0x80 >> (col % 8))) {
          // ascent_ is the baseline's row and bitmap_top the glyph's height above it: 13 and 9
          // start the glyph at row 4. SetEmHeight must therefore run first.
          canvas->SetInk(static_cast<int>(pen + slot->bitmap_left + static_cast<long>(col)),
                         ascent_ - slot->bitmap_top + static_cast<int>(row));
        }
      }
    }
    pen += (slot->advance.x + 32) >> 6;
  }
  return true;
}

void MonoFont::Close() {
  // The face goes first, because FT_Done_FreeType also destroys the library's remaining faces and
  // would leave face_ dangling.
  if (face_) FT_Done_Face(Face(face_));
  if (library_) FT_Done_FreeType(static_cast<FT_Library>(library_));
  face_ = nullptr;
  library_ = nullptr;
  ascent_ = 0;
}

}  // namespace ostak::host
