// UTF-8 primitives, encoding conversions, string formatting, string helpers and the library's
// localisable words.
#include "core/text.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace ostak {

namespace {

// Decodes one character from p, where at most `avail` bytes may be read. Continuation bytes are
// read one by one and only while the previous one was a continuation byte, so a zero
// terminator (not a continuation byte) also ends the read. *used receives the bytes consumed.
int32_t DecodeAt(const unsigned char* p, size_t avail, size_t* used) {
  const uint32_t lead = p[0];
  if (lead < 0x80) {
    *used = 1;
    return static_cast<int32_t>(lead);
  }
  // `extra` is the count of continuation bytes, `cp` starts with the payload bits of the lead and
  // `least` is the smallest value that needs this length. For C3 A9 the lead leaves 3, then (3 <<
  // 6) | 0x29 = 0xE9, which passes 0x80; C0 80 gives 0 and is refused as overlong.
  size_t extra;
  uint32_t cp;
  uint32_t least;
  if ((lead & 0xE0) == 0xC0) {
    extra = 1, cp = lead & 0x1F, least = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    extra = 2, cp = lead & 0x0F, least = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    extra = 3, cp = lead & 0x07, least = 0x10000;
  } else if ((lead & 0xFC) == 0xF8) {
    extra = 4, cp = lead & 0x03, least = 0x200000;
  } else if ((lead & 0xFE) == 0xFC) {
    extra = 5, cp = lead & 0x01, least = 0x4000000;
  } else {
    *used = 1;  // stray continuation byte, 0xFE or 0xFF
    return -1;
  }
  for (size_t i = 1; i <= extra; ++i) {
    // The bound is tested before p[i] is read. A failure consumes one byte, so decoding resumes
    // right after the lead: E2 82 'X' answers -1, -1 and then 'X'.
    if (i >= avail || (p[i] & 0xC0) != 0x80) {
      *used = 1;
      return -1;
    }
    cp = (cp << 6) | (p[i] & 0x3F);
  }
  *used = extra + 1;
  // An overlong form has already set *used to its full length, so it counts as one bad character.
  // The longest form carries 1 + 5 * 6 = 31 bits, so a valid result cannot turn negative and be
  // taken for -1.
  return cp < least ? -1 : static_cast<int32_t>(cp);
}

// Walks a byte range character by character.
template <typename Fn>
void ForEachChar(std::string_view text, Fn&& fn) {
  const char* cursor = text.data();
  const char* end = text.data() + text.size();
  // The walk ends on the cursor and not on a zero result, since an embedded zero byte also decodes
  // to 0. The callback returns false to stop early.
  while (cursor < end) {
    if (!fn(DecodeUtf8Char(&cursor, end))) return;
  }
}

// A string_view must not be built from a null pointer, so null becomes the empty view here for the
// pointer overloads below.
std::string_view ViewOf(const char* text) { return text ? std::string_view(text) : std::string_view(); }

std::u16string_view ViewOf(const char16_t* text) { return text ? std::u16string_view(text) : std::u16string_view(); }

char16_t Swap(char16_t u) { return static_cast<char16_t>(((u & 0xFF) << 8) | (u >> 8)); }

}  // namespace

// ---- UTF-8 primitives ------------------------------------------------------------------

void AppendUtf8(std::string* out, uint32_t cp) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
    return;
  }
  // The lead byte's marker and the count of continuation bytes for each range, up to the
  // six-byte form that DecodeUtf8Char also reads.
  int extra = cp < 0x800 ? 1 : cp < 0x10000 ? 2 : cp < 0x200000 ? 3 : cp < 0x4000000 ? 4 : 5;
  // Indexed by `extra`, which is at least 1 at this point; entry 0 just keeps index and count
  // equal.
  static constexpr uint8_t kLead[6] = {0, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC};
  // 0x3F >> extra leaves the bits the marker has free: five for a two-byte form, one for a
  // six-byte form. For 0x20AC, extra is 2 and cp >> 12 is 2, giving E2; the loop then adds 82 and
  // AC, highest group first.
  out->push_back(static_cast<char>(kLead[extra] | ((cp >> (6 * extra)) & (0x3Fu >> extra))));
  for (int shift = 6 * (extra - 1); shift >= 0; shift -= 6)
    out->push_back(static_cast<char>(0x80 | ((cp >> shift) & 0x3F)));
}

int32_t DecodeUtf8Char(const char** cursor, const char* end) {
  // The same 0 comes back for a zero byte inside the range, so a caller that loops has to compare
  // the cursor with `end`.
  if (*cursor >= end) return 0;
  size_t used = 1;
  int32_t c = DecodeAt(reinterpret_cast<const unsigned char*>(*cursor), static_cast<size_t>(end - *cursor), &used);
  *cursor += used;
  return c;
}

int32_t DecodeUtf8Char(const char** cursor) {
  if (**cursor == '\0') return 0;
  size_t used = 1;
  // No length is known here, so SIZE_MAX switches the bound off; the terminator fails the
  // continuation test and keeps DecodeAt inside the text.
  int32_t c = DecodeAt(reinterpret_cast<const unsigned char*>(*cursor), SIZE_MAX, &used);
  *cursor += used;
  return c;
}

size_t Utf8Boundary(std::string_view text, size_t n) {
  if (n >= text.size()) return text.size();
  // text[n] is the first byte left out. If it is a continuation byte, the cut falls inside a
  // character, and i moves back to that character's lead, which is then left out too. The check
  // above keeps text[n] in range.
  size_t i = n;
  while (i > 0 && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) --i;
  return i;
}

int32_t ClassifyText(std::string_view text) {
  int32_t result = 0;
  ForEachChar(text, [&](int32_t c) {
    if (c < 0) {
      result = 3;
      return false;
    }
    if (c >= 256) {
      result = 2;
      return false;
    }
    // Does not stop the walk: a later wide or malformed character must still be able to replace
    // the 1.
    if (c >= 128) result = 1;
    return true;
  });
  return result;
}

// ---- Conversions -----------------------------------------------------------------------

std::u16string Utf8ToWide(std::string_view text) {
  std::u16string out;
  // Enough for any input: a sequence gives at most as many units as it has bytes (four bytes give
  // two units, a bad byte gives one).
  out.reserve(text.size());
  ForEachChar(text, [&](int32_t c) {
    // The decoder also yields values above U+10FFFF from long forms; a surrogate pair cannot hold
    // them, so they are replaced like malformed input.
    if (c < 0 || c > 0x10FFFF) {
      out.push_back(u'\xFFFD');
    } else if (c <= 0xFFFF) {
      out.push_back(static_cast<char16_t>(c));
    } else {
      // 0x1F600 leaves 0xF600: the upper ten bits are 0x3D, giving D83D, and the lower ten are
      // 0x200, giving DE00.
      const uint32_t v = static_cast<uint32_t>(c) - 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (v >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
    }
    return true;
  });
  return out;
}
std::u16string Utf8ToWide(const char* text) { return Utf8ToWide(ViewOf(text)); }

std::string WideToUtf8(std::u16string_view text) {
  std::string out;
  size_t i = 0;
  bool swap = false;
  // A leading mark sets the byte order and is dropped from the result. 0xFFFE is the mark seen
  // with its bytes exchanged, so the units after it are swapped. Further on, 0xFEFF is an ordinary
  // character.
  if (!text.empty() && text[0] == 0xFEFF) {
    i = 1;
  } else if (!text.empty() && text[0] == 0xFFFE) {
    i = 1;
    swap = true;
  }
  // Units are fetched through this lambda so that the surrogate tests see swapped values: 0x3DD8
  // has to become 0xD83D before it is recognised.
  auto unit = [&](size_t k) { return swap ? Swap(text[k]) : text[k]; };
  out.reserve(text.size());
  for (; i < text.size(); ++i) {
    const char16_t u = unit(i);
    if (u == 0) break;
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < text.size()) {
      // The low unit is only looked at here. If it does not complete a pair, the next turn of the
      // loop handles it as a character of its own.
      const char16_t low = unit(i + 1);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        AppendUtf8(&out, 0x10000 + ((static_cast<uint32_t>(u) - 0xD800) << 10) + (low - 0xDC00));
        ++i;
        continue;
      }
    }
    AppendUtf8(&out, u);  // an unpaired surrogate is written as its own three-byte form
  }
  return out;
}
std::string WideToUtf8(const char16_t* text) { return WideToUtf8(ViewOf(text)); }

std::string Utf8ToLatin1(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  ForEachChar(text, [&](int32_t c) {
    // One byte comes out per decoded character, so a cut sequence gives one 0xBF for each of its
    // bytes, an overlong one a single 0xBF.
    out.push_back(c < 0 || c > 0xFF ? '\xBF' : static_cast<char>(c));
    return true;
  });
  return out;
}
std::string Utf8ToLatin1(const char* text) { return Utf8ToLatin1(ViewOf(text)); }

std::string Latin1ToUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 2);
  // The cast matters where char is signed: 0xE9 would otherwise widen to 0xFFFFFFE9 and be written
  // as a six-byte form.
  for (char ch : text) AppendUtf8(&out, static_cast<unsigned char>(ch));
  return out;
}
std::string Latin1ToUtf8(const char* text) { return Latin1ToUtf8(ViewOf(text)); }

namespace {
// Windows-1252 0x80-0x9F.
constexpr char16_t kCp1252High[32] = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                      0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
                                      0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                      0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
}  // namespace

std::string Cp1252ToUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 2);
  for (char ch : text) {
    const auto b = static_cast<unsigned char>(ch);
    AppendUtf8(&out, b >= 0x80 && b < 0xA0 ? kCp1252High[b - 0x80] : b);
  }
  return out;
}

std::string Utf8ToCp1252(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const char* cursor = text.data();
  const char* end = text.data() + text.size();
  while (cursor < end) {
    const int32_t cp = DecodeUtf8Char(&cursor, end);
    // U+0080 to U+009F is left out of the direct copy because those byte values mean other
    // characters in this code page. The table decides: U+0081 maps to itself, U+0080 has no entry
    // and becomes '?'.
    if (cp >= 0 && (cp < 0x80 || (cp >= 0xA0 && cp < 0x100))) {
      out.push_back(static_cast<char>(cp));
      continue;
    }
    char mapped = '?';
    for (int i = 0; i < 32; ++i) {
      // The 0xFFFF limit matters because the cast cuts to 16 bits: U+120AC would otherwise match
      // the euro's 0x20AC.
      if (cp >= 0 && kCp1252High[i] == static_cast<char16_t>(cp) && cp <= 0xFFFF) mapped = static_cast<char>(0x80 + i);
    }
    out.push_back(mapped);
  }
  return out;
}

bool IsWellFormedUtf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    const unsigned char b = p[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    size_t length;
    unsigned char low = 0x80, high = 0xBF;  // bounds of the second byte
    // C0 and C1 are no valid leads, as they could only spell values below 0x80. This check is
    // stricter than DecodeUtf8Char, which accepts surrogates and five- and six-byte forms.
    if (b >= 0xC2 && b <= 0xDF) {
      length = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      length = 3;
      if (b == 0xE0) low = 0xA0;   // no overlong form
      if (b == 0xED) high = 0x9F;  // no surrogate
    } else if (b >= 0xF0 && b <= 0xF4) {
      length = 4;
      if (b == 0xF0) low = 0x90;
      if (b == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    } else {
      return false;
    }
    // The length test comes first, so the bytes read after it lie inside the text. The narrowed
    // bounds apply to the second byte alone; later bytes may use the full 80 to BF.
    if (n - i < length || p[i + 1] < low || p[i + 1] > high) return false;
    for (size_t k = 2; k < length; ++k) {
      if (p[i + k] < 0x80 || p[i + k] > 0xBF) return false;
    }
    i += length;
  }
  return true;
}

std::string LegacyTextToUtf8(std::string_view text) {
  // The decision covers the whole text: one bad byte makes all of it Windows-1252, and a valid C3
  // A9 elsewhere in it then becomes two characters.
  return IsWellFormedUtf8(text) ? std::string(text) : Cp1252ToUtf8(text);
}

std::u16string AnsiToWide(std::string_view text) { return Utf8ToWide(text); }
std::u16string AnsiToWide(const char* text) { return Utf8ToWide(ViewOf(text)); }
std::string WideToAnsi(std::u16string_view text) { return WideToUtf8(text); }
std::string WideToAnsi(const char16_t* text) { return WideToUtf8(ViewOf(text)); }
namespace {
// ASCII text comes through both conversions unchanged up to its first NUL, where they stop:
// it skips the round trip through UTF-16.
bool IsAsciiText(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}
std::string UpToNul(std::string_view text) { return std::string(text.substr(0, text.find('\0'))); }
}  // namespace

std::string Utf8ToAnsi(std::string_view text) {
  // Beyond ASCII, the trip through UTF-16 turns malformed sequences into U+FFFD, and WideToUtf8
  // drops a leading byte order mark (EF BB BF).
  return IsAsciiText(text) ? UpToNul(text) : WideToAnsi(Utf8ToWide(text));
}
std::string Utf8ToAnsi(const char* text) { return Utf8ToAnsi(ViewOf(text)); }
std::string AnsiToUtf8(std::string_view text) {
  return IsAsciiText(text) ? UpToNul(text) : WideToUtf8(AnsiToWide(text));
}
std::string AnsiToUtf8(const char* text) { return AnsiToUtf8(ViewOf(text)); }

std::u16string Utf16LowBytesToWide(std::string_view bytes, uint32_t count) {
  std::u16string out;
  if (count >= 200000) return out;
  // Halving rounds down, so an odd last byte is ignored, and a `count` larger than the buffer is
  // cut to what is there.
  const size_t units = std::min<size_t>(count, bytes.size() / 2);
  for (size_t i = 0; i < units; ++i) {
    const unsigned char low = static_cast<unsigned char>(bytes[2 * i]);
    if (low == 0) break;
    out.push_back(low);
  }
  return out;
}

std::u16string PrependCodeUnit(std::u16string_view text, char16_t unit) {
  std::u16string out;
  out.reserve(text.size() + 1);
  out.push_back(unit);
  out.append(text);
  return out;
}

std::u16string WithByteOrderMark(std::u16string_view text) {
  // Either order counts as a mark. With another one put before 0xFFFE, WideToUtf8 would no longer
  // swap the units that follow.
  if (!text.empty() && (text[0] == 0xFEFF || text[0] == 0xFFFE)) return std::u16string(text);
  return PrependCodeUnit(text, u'\xFEFF');
}

// ---- Formatting ------------------------------------------------------------------------

std::string FormatStringV(const char* format, va_list args) {
  if (!format) return {};
  char small[128];
  va_list copy;
  // vsnprintf uses up the list it is given and a long text needs a second pass, so each pass works
  // on its own copy of `args`.
  va_copy(copy, args);
  const int n = vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (n < 0) return {};
  // n leaves out the terminator, so 127 characters still fit the small buffer and 128 do not.
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
  // Heap buffers of 256 .. 32768 characters, then a last one of 65536 where the text is cut.
  size_t size = 256;
  while (size <= 32768 && static_cast<size_t>(n) >= size) size *= 2;
  if (size > 32768) size = 65536;
  std::string out(size, '\0');
  va_copy(copy, args);
  vsnprintf(out.data(), size, format, copy);
  va_end(copy);
  // The last byte of the buffer holds the terminator. A text of 70000 characters gets 65536 bytes
  // and comes out with 65535.
  out.resize(std::min(static_cast<size_t>(n), size - 1));
  return out;
}

std::string FormatString(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string out = FormatStringV(format, args);
  va_end(args);
  return out;
}

std::string FormatVnsVersion(int32_t device_class, int32_t a, int32_t b, int32_t c) {
  // %02d sets a least width, not a greatest: 8, 1, 23, 0 gives "808012300", but a value of 100
  // makes the text longer.
  return FormatString("8%02d%02d%02d%02d", device_class, a, b, c);
}

// ---- String helpers --------------------------------------------------------------------

bool StringEquals(std::string_view string, const char* text) { return string == ViewOf(text); }
bool StringDiffers(std::string_view string, const char* text) { return string != ViewOf(text); }

namespace {
// Bytes of 0x80 and above pass unchanged, so multi-byte UTF-8 characters stay intact whatever the
// locale.
char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (prefix.size() > text.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (LowerAscii(text[i]) != LowerAscii(prefix[i])) return false;
  }
  return true;
}

std::string ToLowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = LowerAscii(c);
  return out;
}

void AssignBounded(std::string* string, std::string_view text, size_t n) {
  string->assign(text.substr(0, std::min(n, text.size())));
}

void AssignUtf8Bounded(std::string* string, std::string_view text, size_t n) {
  // Without this case n - 1 would wrap to the largest size_t and the whole text would be copied.
  if (n == 0) {
    string->clear();
    return;
  }
  string->assign(text.substr(0, Utf8Boundary(text, n - 1)));
}

void SplitString(std::string_view text, char separator, std::vector<std::string>* pieces) {
  size_t start = 0;
  for (;;) {
    const size_t at = text.find(separator, start);
    if (at == std::string_view::npos) {
      // After a trailing separator `start` equals text.size(), which substr still accepts, giving
      // the empty last piece. An empty text gives one empty piece.
      pieces->emplace_back(text.substr(start));
      return;
    }
    pieces->emplace_back(text.substr(start, at - start));
    start = at + 1;
  }
}

// ---- Library words ---------------------------------------------------------------------

namespace {
std::mutex g_words_mutex;
std::array<std::string, kLibraryStringCount> g_words;
}  // namespace

void SetLibraryStrings(const char* const* texts, size_t count) {
  std::lock_guard<std::mutex> lock(g_words_mutex);
  // Walks the whole table and not just `count` entries, so words from an earlier call do not
  // linger. `i < count` is tested before texts[i] is read.
  for (size_t i = 0; i < g_words.size(); ++i) {
    const char* text = (texts && i < count) ? texts[i] : nullptr;
    g_words[i] = text ? text : "";
  }
}

std::string GetLibraryString(int32_t index) {
  if (index < 0 || index >= kLibraryStringCount) return {};
  std::lock_guard<std::mutex> lock(g_words_mutex);
  // The returned copy is made while the lock is still held, so a concurrent SetLibraryStrings
  // cannot change the text halfway.
  return g_words[static_cast<size_t>(index)];
}

void FreeLibraryStrings() {
  std::lock_guard<std::mutex> lock(g_words_mutex);
  // Swapping with a temporary gives the memory back, where clear() may keep the capacity. The
  // entries stay valid empty strings, so the table can be read or filled again.
  for (auto& w : g_words) std::string().swap(w);
}

}  // namespace ostak
