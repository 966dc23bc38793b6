// Fuzz target: the 32-bit-long number parsers over arbitrary text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/number_parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (int base : {0, 2, 8, 10, 16, 36}) {
    size_t used = 0;
    (void)ostak::Strtol32(text, base, &used);
    if (used > size) __builtin_trap();
    (void)ostak::Strtoul32(text, base, &used);
    if (used > size) __builtin_trap();
    (void)ostak::Strtoll64(text, base, &used);
    if (used > size) __builtin_trap();
  }
  (void)ostak::ParseIntAuto(text);
  (void)ostak::ParseInt64(text);
  return 0;
}
