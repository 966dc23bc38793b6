// The key=value text codec (see key_value_text.h).
#include "transport/net/key_value_text.h"

#include <cstdio>

namespace ostak {

namespace {

// Gives 0 to 15, or -1 for any other character, so UnescapeKeyValue can check both digits before
// it consumes them.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string EscapeKeyValue(std::string_view value) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (char ch : value) {
    // Without the unsigned cast, a byte such as 0xE9 would be negative where char is signed, and
    // would pass the test for control bytes below.
    const auto b = static_cast<unsigned char>(ch);
    if (b == '\n') {
      out += "\\n";
    } else if (b == '\\') {
      out += "\\\\";
    } else if (b < 0x20 || b == 0x22 || b == 0x7F) {
      out += "\\x";
      // The high half goes first: 0x1F gives digits 1 and 15, written "\x1F".
      out += kHex[b >> 4];
      out += kHex[b & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

std::string UnescapeKeyValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (c != '\\') {
      out += c;
      continue;
    }
    if (i + 1 >= value.size()) break;  // a lone backslash at the end is dropped
    const char next = value[++i];
    if (next == 'n') {
      out += '\n';
    } else if (next == 'x' && i + 2 < value.size() && HexDigit(value[i + 1]) >= 0 && HexDigit(value[i + 2]) >= 0) {
      // Both digits are known to exist here; a cut-off "\x4" takes the last branch instead and
      // reads as "x4".
      out += static_cast<char>(HexDigit(value[i + 1]) * 16 + HexDigit(value[i + 2]));
      i += 2;
    } else {
      out += next;  // "\\" gives one backslash; anything else keeps the next character
    }
  }
  return out;
}

std::string WriteKeyValueText(const KeyValueMap& map) {
  std::string out;
  for (const auto& [key, value] : map) {
    // Keys are written unescaped, so only a key without "=" or a line feed reads back as the same
    // key.
    out += key;
    out += '=';
    out += EscapeKeyValue(value);
    out += '\n';
  }
  return out;
}

void ParseKeyValueText(std::string_view text, KeyValueMap* map) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    // On a last line without a line feed this lands one past the end, which ends the loop.
    start = end + 1;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos || eq == 0 || eq + 1 >= line.size()) continue;
    std::string value = UnescapeKeyValue(line.substr(eq + 1));
    if (value.empty()) continue;  // a lone backslash: nothing is left of it
    map->emplace(std::string(line.substr(0, eq)), std::move(value));
  }
}

}  // namespace ostak
