// Shared pieces of the fuzz targets that answer a device's commands from the fuzzer's input: a
// check that stops the run where a promised shape is broken, and a cursor over the input that
// hands out bytes until it runs dry (then zeros, or short copies).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace ostak::fuzz {

inline void Check(bool ok) {
  if (!ok) __builtin_trap();
}

struct Input {
  const uint8_t* data;
  size_t size;
  size_t pos = 0;
  bool Empty() const { return pos >= size; }
  uint8_t Byte() { return Empty() ? 0 : data[pos++]; }
  // Copies up to `want` bytes into `out`; answers how many there were.
  size_t Take(uint8_t* out, size_t want) {
    const size_t n = std::min(want, size - std::min(pos, size));
    if (n) std::memcpy(out, data + pos, n);
    pos += n;
    return n;
  }
};

}  // namespace ostak::fuzz
