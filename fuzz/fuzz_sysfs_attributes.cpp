// Fuzz target: sysfs attribute texts as the Linux drive back-end reads them ("dev" as
// major:minor, "partition" and "diskseq" in decimal, "idVendor" and "idProduct" in hex). A text
// that parses must be the number's own digits (with leading zeros) between blanks: the value
// written back in canonical form parses to the same value, and stays within its bound.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "fuzz/fuzz_input.h"
#include "host/linux/linux_disks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ostak::host;
  using ostak::fuzz::Check;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  uint32_t major = 0, minor = 0;
  if (ParseSysfsDevNumber(text, &major, &minor)) {
    uint32_t a = 0, b = 0;
    Check(ParseSysfsDevNumber(std::to_string(major) + ":" + std::to_string(minor) + "\n", &a, &b));
    Check(a == major && b == minor);
    Check(text.find(':') != std::string_view::npos);
  }
  struct Kind {
    int base;
    uint64_t max;
  } kinds[] = {{10, UINT32_MAX}, {10, UINT64_MAX}, {16, 0xFFFF}};
  for (const Kind& k : kinds) {
    uint64_t value = 0;
    if (!ParseSysfsNumber(text, k.base, k.max, &value)) continue;
    Check(value <= k.max);
    char canonical[32];
    std::snprintf(canonical, sizeof canonical, k.base == 16 ? "%llx\n" : "%llu\n",
                  static_cast<unsigned long long>(value));
    uint64_t again = 0;
    Check(ParseSysfsNumber(canonical, k.base, k.max, &again) && again == value);
    // Nothing but blanks and digits of the base made it through.
    for (char c : text) {
      const bool digit = (c >= '0' && c <= '9') || (k.base == 16 && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
      Check(digit || c == ' ' || c == '\t' || c == '\n');
    }
  }
  return 0;
}
