// Name collation: character folding, the folded comparators used by database indexes and title
// columns, and the helpers that cut names to a byte limit on UTF-8 character boundaries.
#include "core/collation.h"

#include <cstring>
#include <string_view>

#include "core/text.h"

namespace ostak {
namespace {

// The largest count <= n that does not end inside a UTF-8 character of text (length bytes).
size_t Boundary(const char* text, size_t length, size_t n) { return Utf8Boundary(std::string_view(text, length), n); }

// The raw value a decoded character compares with: the code point taken as a 16-bit unit, as
// every writer of these index keys takes it (U+1F600 counts as 0xF600, U+10041 as 'A'); a
// malformed sequence counts as 0xFFFF.
uint32_t RawValue(int32_t code_point) { return code_point < 0 ? 0xFFFFu : static_cast<uint32_t>(code_point) & 0xFFFFu; }

uint32_t FoldRaw(uint32_t raw) { return FoldCodeUnit(static_cast<uint16_t>(raw)); }

// Unsigned bytewise order of two zero-terminated texts, as -1, 0 or 1.
int32_t CompareBytes(const char* a, const char* b) {
  const int r = std::strcmp(a, b);
  return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

// Skips the first article of TitleArticles that text starts with; *index is its position, 0
// when there is none.
const char* SkipArticle(const char* text, int32_t* index) {
  const std::string_view view(text);
  for (size_t i = 0; i < kTitleArticleCount; ++i) {
    if (StartsWithNoCase(view, TitleArticles[i])) {  // ASCII case only: no locale in the order
      *index = static_cast<int32_t>(i);
      return text + std::strlen(TitleArticles[i]);
    }
  }
  *index = 0;
  return text;
}

}  // namespace

uint16_t FoldCodeUnit(uint16_t unit) {
  if (unit >= kFoldFullWidthFirst && unit <= kFoldFullWidthLast)
    return kFoldTable.full_width[unit - kFoldFullWidthFirst];
  if (unit >= 0x2000 && unit <= 0x27FF) return 0;
  if (unit > kFoldMainLast) return unit;
  if (unit >= kFoldMainFirst) return kFoldTable.main[unit - kFoldMainFirst];
  return 0;
}

uint32_t FoldCodePoint(int32_t code_point) { return FoldRaw(RawValue(code_point)); }

// Folded values and raw values lie in 0 .. 0xFFFF, so their differences fit a signed result.
int32_t CompareFolded(const char* a, const char* b, int32_t* raw_difference) {
  const char* pa = a ? a : "";
  const char* pb = b ? b : "";
  uint32_t va = 0;  // current folded value of each side; 0: take the next character
  uint32_t vb = 0;
  int32_t raw = 0;
  for (;;) {
    // Take characters until each side holds a value that counts or has reached its end. While
    // raw is still 0 both sides have read the same characters, so they decode in step and raw
    // becomes the first difference between the decoded texts.
    for (;;) {
      const bool take_a = va == 0;
      const bool take_b = vb == 0;
      const uint32_t ca = take_a ? RawValue(DecodeUtf8Char(&pa)) : va;
      const uint32_t cb = take_b ? RawValue(DecodeUtf8Char(&pb)) : vb;
      if (raw == 0) raw = static_cast<int32_t>(ca) - static_cast<int32_t>(cb);
      if (take_a) va = FoldRaw(ca);
      if (take_b) vb = FoldRaw(cb);
      if (!((va == 0 && *pa != '\0') || (vb == 0 && *pb != '\0'))) break;
    }
    if (va == 0 || vb == 0 || va != vb) break;  // a side ran out, or the folded values differ
    va = vb = 0;
  }
  if (raw_difference) *raw_difference = raw;
  return static_cast<int32_t>(va) - static_cast<int32_t>(vb);
}

int32_t CompareFoldedDefault(const char* a, const char* b) {
  int32_t raw = 0;
  const int32_t result = CompareFolded(a, b, &raw);
  if (result != 0) return result;
  if (raw != 0) return raw;
  // Texts that decode alike may still differ in their bytes (different malformed sequences,
  // overlong forms): order those bytewise so that only identical texts compare equal.
  return CompareBytes(a ? a : "", b ? b : "");
}

int32_t CompareTitles(const char* a, const char* b) {
  int32_t index_a = 0;
  int32_t index_b = 0;
  const char* rest_a = SkipArticle(a ? a : "", &index_a);
  const char* rest_b = SkipArticle(b ? b : "", &index_b);
  int32_t raw = 0;
  const int32_t result = CompareFolded(rest_a, rest_b, &raw);
  if (result != 0) return result;
  if (index_a != index_b) return index_a - index_b;
  if (raw != 0) return raw;
  return CompareBytes(rest_a, rest_b);  // rests that decode alike but differ in bytes
}

void CopyUtf8Bounded(char* buffer, const char* text, size_t size) {
  if (size == 0) return;
  if (!text) text = "";
  const size_t n = Boundary(text, std::strlen(text), size - 1);
  std::memmove(buffer, text, n);
  buffer[n] = '\0';
}

void ShortenNameKeepExtension(char* buffer, const char* name, size_t size) {
  if (size == 0) return;
  if (!name) name = "";
  const size_t length = std::strlen(name);
  const char* dot = std::strrchr(name, '.');
  if (length < size || dot == nullptr || size < 2) {
    CopyUtf8Bounded(buffer, name, size);
    return;
  }
  size_t extension_length = length - static_cast<size_t>(dot - name);
  if (extension_length > size - 2) extension_length = Boundary(dot, extension_length, size - 2);
  const size_t head = Boundary(name, length, size - extension_length - 1);
  // The extension lies inside name, behind the head: move it after the head before the
  // head is written, in case buffer and name are the same storage.
  std::memmove(buffer + head, dot, extension_length);
  std::memmove(buffer, name, head);
  buffer[head + extension_length] = '\0';
}

void ShortenNameBytes(char* buffer, const char* name, size_t size, char separator) {
  if (size == 0) return;
  if (!name) name = "";
  const size_t length = std::strlen(name);
  const char* last = separator != '\0' ? std::strrchr(name, separator) : nullptr;
  if (length < size || last == nullptr || size < 2) {
    const size_t n = length < size - 1 ? length : size - 1;
    std::memmove(buffer, name, n);
    buffer[n] = '\0';
    return;
  }
  size_t tail = length - static_cast<size_t>(last - name);
  if (tail > size - 2) tail = size - 2;
  const size_t head = size - 1 - tail;
  std::memmove(buffer + head, last, tail);
  std::memmove(buffer, name, head);
  buffer[head + tail] = '\0';
}

}  // namespace ostak
