// The one-call MD5 form and the hexadecimal text of a digest.
#include "core/md5.h"

#include <cstring>

namespace ostak {
namespace {

// Computes a digest in one call through Md5 and converts between its 16 bytes and four state
// words, assembling each word by shifts so that the result does not depend on the host's byte
// order.
uint32_t LoadLe32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

void StoreLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

void Md5Digest::Compute(const void* data, int64_t length) {
  // A negative length measures the text with strlen; a null pointer then counts as empty, giving
  // the digest of no bytes.
  const size_t n = length < 0 ? (data ? std::strlen(static_cast<const char*>(data)) : 0) : static_cast<size_t>(length);
  Md5 md5;
  if (n > 0) md5.Update(data, n);
  SetBytes(md5.Final());
}

Md5Bytes Md5Digest::bytes() const {
  Md5Bytes out;
  StoreLe32(out.data(), a);
  StoreLe32(out.data() + 4, b);
  StoreLe32(out.data() + 8, c);
  StoreLe32(out.data() + 12, d);
  return out;
}

void Md5Digest::SetBytes(const Md5Bytes& digest) {
  a = LoadLe32(digest.data());
  b = LoadLe32(digest.data() + 4);
  c = LoadLe32(digest.data() + 8);
  d = LoadLe32(digest.data() + 12);
}

std::string Md5Hex(const Md5Bytes& digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * digest.size());
  for (uint8_t byte : digest) {
    // High half first: 0x9c becomes "9c".
    out.push_back(kHex[byte >> 4]);
    out.push_back(kHex[byte & 15]);
  }
  return out;
}

}  // namespace ostak
