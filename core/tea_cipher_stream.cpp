// TEA with per-block key feedback, and the stream that applies it to whole 8-byte blocks of an
// inner stream while keeping the block alignment across short runs.
#include "core/tea_cipher_stream.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/streams.h"

namespace ostak {
namespace {

uint32_t LoadLe(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

void StoreLe(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

// The key after a block: every word mixed with the plain words, all from the old key.
void FeedBack(TeaKey& k, uint32_t y, uint32_t z) {
  TeaKey old = k;
  k[0] = old[1] ^ y;
  k[1] = old[2] ^ z;
  k[2] = old[3] ^ z;
  k[3] = old[0] ^ y;
}

// Bytes moved per inner Write; bounds the temporary buffer of a long Write.
constexpr uint32_t kWriteChunk = 0x10000;

}  // namespace

void TeaCipher::DecipherBlock(uint8_t block[8]) {
  uint32_t y = LoadLe(block);
  uint32_t z = LoadLe(block + 4);
  const TeaKey& k = decipher_key_;
  uint32_t sum = kDelta * 32;  // 0xC6EF3720
  for (int i = 0; i < 32; ++i) {
    z -= ((y << 4) + k[2]) ^ (y + sum) ^ ((y >> 5) + k[3]);
    y -= ((z << 4) + k[0]) ^ (z + sum) ^ ((z >> 5) + k[1]);
    sum -= kDelta;
  }
  StoreLe(block, y);
  StoreLe(block + 4, z);
  FeedBack(decipher_key_, y, z);
}

void TeaCipher::EncipherBlock(uint8_t block[8]) {
  const uint32_t py = LoadLe(block);
  const uint32_t pz = LoadLe(block + 4);
  uint32_t y = py;
  uint32_t z = pz;
  const TeaKey& k = encipher_key_;
  uint32_t sum = 0;
  for (int i = 0; i < 32; ++i) {
    sum += kDelta;
    y += ((z << 4) + k[0]) ^ (z + sum) ^ ((z >> 5) + k[1]);
    z += ((y << 4) + k[2]) ^ (y + sum) ^ ((y >> 5) + k[3]);
  }
  StoreLe(block, y);
  StoreLe(block + 4, z);
  FeedBack(encipher_key_, py, pz);
}

void TeaCipherStream::Transform(uint8_t* block) {
  if (mode_ == Mode::kDecipher) {
    cipher_.DecipherBlock(block);
  } else {
    cipher_.EncipherBlock(block);
  }
}

void TeaCipherStream::ResetKey() {
  cipher_.ResetKey();
  read_raw_len_ = 0;
  ready_pos_ = ready_len_ = 0;
  inner_ended_ = false;
  write_tail_len_ = 0;
}

// Reads into dst (want >= 8, a multiple of 8) the carried raw bytes plus what the inner stream
// gives, until at least one whole block is there, the inner stream ends, or it gives nothing.
HRESULT TeaCipherStream::FillBlocks(uint8_t* dst, uint32_t want, uint32_t* count) {
  uint32_t total = read_raw_len_;
  std::memcpy(dst, read_raw_, total);
  read_raw_len_ = 0;
  while (!inner_ended_) {
    uint32_t got = 0;
    HRESULT hr = inner_->Read(dst + total, want - total, &got);
    if (Failed(hr)) {
      // Keep what was carried so that a retry does not lose the block's first bytes.
      std::memcpy(read_raw_, dst, total);
      read_raw_len_ = total;
      return hr;
    }
    got = std::min(got, want - total);
    total += got;
    if (hr != S_OK) inner_ended_ = true;
    if (total >= 8 || got == 0) break;
  }
  const uint32_t whole = total & ~7u;
  for (uint32_t off = 0; off < whole; off += 8) Transform(dst + off);
  if (inner_ended_) {
    // The last run shorter than a block stays as it is.
    *count = total;
    return total > 0 ? S_OK : S_FALSE;
  }
  read_raw_len_ = total - whole;
  std::memcpy(read_raw_, dst + whole, read_raw_len_);
  *count = whole;
  return S_OK;
}

HRESULT TeaCipherStream::Read(void* dst, uint32_t length, uint32_t* count) {
  *count = 0;
  if (length == 0) return S_OK;
  auto* out = static_cast<uint8_t*>(dst);
  if (ready_pos_ < ready_len_) {
    const uint32_t n = std::min(length, ready_len_ - ready_pos_);
    std::memcpy(out, ready_ + ready_pos_, n);
    ready_pos_ += n;
    *count = n;
    return S_OK;
  }
  if (inner_ended_ && read_raw_len_ == 0) return S_FALSE;
  if (length >= 8) return FillBlocks(out, length & ~7u, count);

  // Fewer than 8 bytes asked: make one whole block here and hand out its start.
  uint32_t got = 0;
  HRESULT hr = FillBlocks(ready_, 8, &got);
  if (Failed(hr)) return hr;
  ready_pos_ = 0;
  ready_len_ = got;
  if (got == 0) return hr;
  const uint32_t n = std::min(length, got);
  std::memcpy(out, ready_, n);
  ready_pos_ = n;
  *count = n;
  return S_OK;
}

HRESULT TeaCipherStream::Write(const void* src, uint32_t length, uint32_t* count) {
  *count = 0;
  if (length == 0) return S_OK;
  const auto* in = static_cast<const uint8_t*>(src);
  uint32_t taken = 0;
  std::vector<uint8_t> buffer;
  while (taken < length) {
    const uint32_t tail = write_tail_len_;
    const uint32_t avail = length - taken;
    if (tail + avail < 8) {
      std::memcpy(write_tail_ + tail, in + taken, avail);
      write_tail_len_ += avail;
      taken = length;
      break;
    }
    // One chunk of whole blocks: the kept tail first, then fresh bytes.
    const uint32_t chunk = std::min<uint64_t>(uint64_t{tail} + avail, kWriteChunk) & ~7u;
    const uint32_t fresh = chunk - tail;
    buffer.resize(chunk);
    std::memcpy(buffer.data(), write_tail_, tail);
    std::memcpy(buffer.data() + tail, in + taken, fresh);
    const TeaCipher before = cipher_;
    for (uint32_t off = 0; off < chunk; off += 8) Transform(buffer.data() + off);
    HRESULT hr = WriteFully(inner_, buffer.data(), chunk);
    if (Failed(hr)) {
      // The failed chunk is not taken: the key goes back to where it stood before it.
      cipher_ = before;
      *count = taken;
      return hr;
    }
    write_tail_len_ = 0;
    taken += fresh;
  }
  *count = taken;
  return S_OK;
}

HRESULT TeaCipherStream::Flush() {
  if (write_tail_len_ > 0) {
    HRESULT hr = WriteFully(inner_, write_tail_, write_tail_len_);
    if (Failed(hr)) return hr;
    write_tail_len_ = 0;
  }
  return inner_->Flush();
}

}  // namespace ostak
