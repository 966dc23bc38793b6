// Fuzz target: the 32-bit-long number parsers over arbitrary text, checked against the C
// library's 64-bit strtoll: a 32-bit strtol is strtoll clamped to 32 bits, with the same end.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>

#include "core/number_parse.h"
#include "fuzz/fuzz_input.h"

namespace {

using ostak::fuzz::Check;

int32_t Clamp32(long long v) {
  if (v > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (v < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(v);
}

// strtoul with a 32-bit unsigned long, from the 64-bit strtoull: the magnitude clamps, and
// a '-' negates it modulo 2^32.
uint32_t Strtoul32Reference(const std::string& text, int base) {
  errno = 0;
  const unsigned long long r = std::strtoull(text.c_str(), nullptr, base);
  if (errno == ERANGE) return std::numeric_limits<uint32_t>::max();
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  const bool negative = i < text.size() && text[i] == '-';
  const unsigned long long magnitude = negative ? 0ull - r : r;
  if (magnitude > std::numeric_limits<uint32_t>::max()) return std::numeric_limits<uint32_t>::max();
  const uint32_t m = static_cast<uint32_t>(magnitude);
  return negative ? 0u - m : m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // The C library reads up to the first zero byte; so do ours (a zero is no digit).
  const std::string terminated(text.substr(0, text.find('\0')));
  for (int base : {0, 2, 8, 10, 16, 36}) {
    char* end = nullptr;
    errno = 0;
    const long long reference = std::strtoll(terminated.c_str(), &end, base);
    const size_t reference_used = static_cast<size_t>(end - terminated.c_str());

    size_t used = 0;
    Check(ostak::Strtol32(text, base, &used) == Clamp32(reference));
    Check(used == reference_used);
    Check(ostak::Strtoll64(text, base, &used) == reference);
    Check(used == reference_used);
    Check(ostak::Strtoul32(text, base, &used) == Strtoul32Reference(terminated, base));
    Check(used == reference_used);
  }
  Check(ostak::ParseInt64(text) == std::strtoll(terminated.c_str(), nullptr, 10));
  (void)ostak::ParseIntAuto(text);
  return 0;
}
