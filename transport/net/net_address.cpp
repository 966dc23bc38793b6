// The dotted form and the address texts of NetAddress (see net_address.h).
#include "transport/net/net_address.h"

#include <cstdio>

namespace ostak {

namespace {

// Reads 1 to 5 decimal digits at `pos` into *value; false when none are there or the value is
// above `max`.
bool ReadNumber(std::string_view text, size_t* pos, uint32_t max, uint32_t* value) {
  // Works on a copy of the position, so a failed read leaves both *pos and *value untouched.
  size_t p = *pos;
  uint32_t v = 0;
  size_t digits = 0;
  while (p < text.size() && text[p] >= '0' && text[p] <= '9') {
    // Five digits keep v at 99999 or less, far from 32-bit overflow. Leading zeros count too:
    // "00010" reads as 10, "000010" is refused.
    if (++digits > 5) return false;
    v = v * 10 + static_cast<uint32_t>(text[p] - '0');
    ++p;
  }
  if (digits == 0 || v > max) return false;
  *pos = p;
  *value = v;
  return true;
}

// Steps over one required character; on a mismatch or at the end of the text the position stays.
bool Expect(std::string_view text, size_t* pos, char c) {
  if (*pos >= text.size() || text[*pos] != c) return false;
  ++*pos;
  return true;
}

}  // namespace

std::string NetAddress::ToDottedString() const {
  char text[16];
  std::snprintf(text, sizeof(text), "%u.%u.%u.%u", address & 0xFF, (address >> 8) & 0xFF, (address >> 16) & 0xFF,
                (address >> 24) & 0xFF);
  return text;
}

bool ParseHttpAddress(std::string_view text, NetAddress* address) {
  *address = NetAddress{};
  constexpr std::string_view kScheme = "http://";
  // substr clamps to the text's length, so a text shorter than the scheme just compares unequal.
  if (text.substr(0, kScheme.size()) != kScheme) return false;
  size_t pos = kScheme.size();
  uint32_t octets[4];
  for (int i = 0; i < 4; ++i) {
    if (i > 0 && !Expect(text, &pos, '.')) return false;
    if (!ReadNumber(text, &pos, 255, &octets[i])) return false;
  }
  uint32_t port = 0;
  // The three steps run left to right and stop at the first failure, each starting where the one
  // before left the position.
  if (!Expect(text, &pos, ':') || !ReadNumber(text, &pos, 65535, &port) || !Expect(text, &pos, '/')) return false;
  *address = NetAddress::FromOctets(static_cast<uint8_t>(octets[0]), static_cast<uint8_t>(octets[1]),
                                    static_cast<uint8_t>(octets[2]), static_cast<uint8_t>(octets[3]),
                                    static_cast<uint16_t>(port));
  return true;
}

std::string FormatHttpUrl(const NetAddress& address) {
  return "http://" + address.ToDottedString() + ":" + std::to_string(address.port) + "/";
}

}  // namespace ostak
