// MD5 digests (RFC 1321). The digest itself is nettle's; Md5 takes the bytes as they come
// (Update any number of times, then Final), so no caller ever copies its whole input, and
// Md5Digest is the one-call form that keeps the final state words A, B, C and D.
#pragma once

#include <nettle/md5.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ostak {

constexpr size_t kMd5Size = 16;
using Md5Bytes = std::array<uint8_t, kMd5Size>;

class Md5 {
 public:
  Md5() { Reset(); }
  void Reset() { md5_init(&ctx_); }
  void Update(const void* data, size_t length) { md5_update(&ctx_, length, static_cast<const uint8_t*>(data)); }
  void Update(std::string_view text) { Update(text.data(), text.size()); }
  // The digest of everything given since the last Reset; the object starts over afterwards.
  Md5Bytes Final() {
    Md5Bytes out;
    md5_digest(&ctx_, out.size(), out.data());
    return out;
  }

 private:
  md5_ctx ctx_;
};

// The digest as its four state words; the 16 digest bytes are A, B, C, D, each little-endian.
struct Md5Digest {
  uint32_t a = 0;
  uint32_t b = 0;
  uint32_t c = 0;
  uint32_t d = 0;

  // A negative length takes the data as a zero-terminated text.
  void Compute(const void* data, int64_t length);
  void Compute(std::string_view data) { Compute(data.data(), static_cast<int64_t>(data.size())); }
  Md5Bytes bytes() const;
  void SetBytes(const Md5Bytes& digest);
};

// 32 lowercase hexadecimal digits, first byte first.
std::string Md5Hex(const Md5Bytes& digest);

}  // namespace ostak
