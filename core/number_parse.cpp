// 32-bit-long number parsing (see number_parse.h).
#include "core/number_parse.h"

#include <limits>

namespace ostak {

namespace {

// Parses integers with fixed 32-bit or 64-bit results, whatever the width of the platform's long.
// ScanNumber does the shared work of skipping spaces, reading the sign and prefix and gathering
// digits, and each public function then clamps the magnitude to its own range. Out-of-range input
// therefore saturates, and text without digits gives 0 with 0 consumed.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  // Larger than the highest base, 36, so any other character ends the digits.
  return 99;
}

// Shared scanner: magnitude saturated at `limit`, sign, and whether any digit was read.
struct Scan {
  bool negative = false;
  bool overflow = false;
  uint64_t magnitude = 0;
  size_t end = 0;  // 0 when no digits
};

Scan ScanNumber(std::string_view t, int base, uint64_t limit) {
  Scan s;
  if (base != 0 && (base < 2 || base > 36)) return s;
  size_t i = 0;
  while (i < t.size() && IsSpace(t[i])) ++i;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) {
    s.negative = t[i] == '-';
    ++i;
  }
  // The prefix counts only if a hex digit follows. In "0xg" just the "0" is read, and one
  // character is consumed.
  auto has_hex_prefix = [&](size_t at) {
    return at + 1 < t.size() && t[at] == '0' && (t[at + 1] == 'x' || t[at + 1] == 'X') && at + 2 < t.size() &&
           DigitValue(t[at + 2]) < 16;
  };
  if (base == 0) {
    if (has_hex_prefix(i)) {
      base = 16;
      i += 2;
    } else if (i < t.size() && t[i] == '0') {
      // The zero stays in place as a digit, so a lone "0" still counts as a number.
      base = 8;
    } else {
      base = 10;
    }
  } else if (base == 16 && has_hex_prefix(i)) {
    i += 2;
  }
  size_t start = i;
  for (; i < t.size(); ++i) {
    int d = DigitValue(t[i]);
    if (d >= base) break;
    if (!s.overflow) {
      // Tested before multiplying, so nothing wraps. With limit 4294967296 and base 10, 429496729
      // may still take a 6 but not a 7. Later digits are skipped but still counted in end.
      if (s.magnitude > (limit - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) {
        s.overflow = true;
        s.magnitude = limit;
      } else {
        s.magnitude = s.magnitude * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
      }
    }
  }
  s.end = i > start ? i : 0;
  return s;
}

}  // namespace

int32_t Strtol32(std::string_view text, int base, size_t* consumed) {
  Scan s = ScanNumber(text, base, uint64_t{1} << 32);
  if (consumed) *consumed = s.end;
  if (s.end == 0) return 0;
  if (s.negative) {
    // 2147483648 has no positive int32_t form, so the minimum is returned without negating.
    if (s.magnitude >= (uint64_t{1} << 31)) return std::numeric_limits<int32_t>::min();
    return -static_cast<int32_t>(s.magnitude);
  }
  if (s.magnitude > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()))
    return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(s.magnitude);
}

uint32_t Strtoul32(std::string_view text, int base, size_t* consumed) {
  Scan s = ScanNumber(text, base, uint64_t{1} << 33);
  if (consumed) *consumed = s.end;
  if (s.end == 0) return 0;
  if (s.magnitude > 0xFFFFFFFFull) return 0xFFFFFFFFu;
  uint32_t v = static_cast<uint32_t>(s.magnitude);
  // A minus sign wraps modulo 2^32: "-1" gives 4294967295.
  return s.negative ? static_cast<uint32_t>(0u - v) : v;
}

int64_t Strtoll64(std::string_view text, int base, size_t* consumed) {
  Scan s = ScanNumber(text, base, uint64_t{1} << 63);
  if (consumed) *consumed = s.end;
  if (s.end == 0) return 0;
  if (s.negative) {
    if (s.magnitude >= (uint64_t{1} << 63)) return std::numeric_limits<int64_t>::min();
    return -static_cast<int64_t>(s.magnitude);
  }
  if (s.magnitude > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
    return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(s.magnitude);
}

int32_t ParseIntAuto(std::string_view text) {
  // Only a prefix at the very start selects hex: "0x10" is 16, "010" is 10 and "-0x10" is 0.
  bool hex = text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  return Strtol32(text, hex ? 16 : 10);
}

int64_t ParseInt64(std::string_view text) { return Strtoll64(text, 10); }

}  // namespace ostak
