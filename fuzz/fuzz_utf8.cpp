// Fuzz target: every UTF-8 decoder and encoding converter over arbitrary bytes, with the
// invariants they promise (bounded reads, round trips, well-formed output).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "core/text.h"
#include "fuzz/fuzz_input.h"

using ostak::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ostak;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  // Bounded decoding moves forward on every character and never passes the end.
  const char* cursor = bytes.data();
  const char* end = bytes.data() + size;
  while (cursor < end) {
    const char* before = cursor;
    const int32_t c = DecodeUtf8Char(&cursor, end);
    Check(cursor > before && cursor <= end);
    Check(c >= -1);
  }
  Check(DecodeUtf8Char(&cursor, end) == 0 && cursor == end);

  // The zero-terminated form stops at the terminator of an exactly sized copy.
  std::vector<char> terminated(bytes.begin(), bytes.end());
  terminated.push_back('\0');
  const char* z = terminated.data();
  const char* z_end = terminated.data() + terminated.size() - 1;
  while (*z != '\0' || z < z_end) {
    if (*z == '\0') {
      ++z;  // an embedded zero: DecodeUtf8Char stays on it
      continue;
    }
    DecodeUtf8Char(&z);
    Check(z <= z_end);
  }

  for (size_t n : {size_t{0}, size / 2, size > 0 ? size - 1 : 0, size, size + 3}) {
    const size_t b = Utf8Boundary(bytes, n);
    Check(b <= size && (n >= size ? b == size : b <= n));
    if (b < size && b > 0) Check((static_cast<unsigned char>(bytes[b]) & 0xC0) != 0x80);
    std::string s;
    AssignUtf8Bounded(&s, bytes, n);
    AssignBounded(&s, bytes, n);
  }
  const int32_t kind = ClassifyText(bytes);
  Check(kind >= 0 && kind <= 3);

  // Latin-1 survives a trip through UTF-8 byte for byte.
  Check(Utf8ToLatin1(Latin1ToUtf8(bytes)) == bytes);
  // Whatever UTF-8 comes in, the converters give well-formed results.
  const std::u16string wide = Utf8ToWide(bytes);
  Check(ClassifyText(WideToUtf8(wide)) != 3);
  Check(ClassifyText(Utf8ToAnsi(bytes)) != 3);
  Check(ClassifyText(AnsiToUtf8(terminated.data())) != 3);
  (void)Utf8ToLatin1(terminated.data());
  (void)AnsiToWide(bytes);

  // Arbitrary 16-bit units: UTF-8 and back gives the same units up to the first zero, when no
  // byte-order mark leads.
  std::u16string units(size / 2, u'\0');
  if (!units.empty()) std::memcpy(units.data(), data, units.size() * 2);
  const std::string utf8 = WideToUtf8(units);
  Check(ClassifyText(utf8) != 3);
  if (!units.empty() && units[0] != 0xFEFF && units[0] != 0xFFFE) {
    std::u16string until_zero = units.substr(0, units.find(u'\0'));
    Check(Utf8ToWide(utf8) == until_zero);
  }
  (void)WideToAnsi(units);
  (void)WithByteOrderMark(units);
  const uint32_t count = size >= 4 ? (static_cast<uint32_t>(data[0]) | (static_cast<uint32_t>(data[1]) << 8) |
                                      (static_cast<uint32_t>(data[2]) << 16))
                                   : static_cast<uint32_t>(size);
  Check(Utf16LowBytesToWide(bytes, count).size() <= size / 2);

  std::vector<std::string> pieces;
  SplitString(bytes, ' ', &pieces);
  Check(!pieces.empty());
  Check(FormatString("%s", terminated.data()) == std::string(terminated.data()).substr(0, 65535));
  (void)StartsWithNoCase(bytes, bytes.substr(0, size / 2));
  (void)ToLowerAscii(bytes);
  return 0;
}
