// TeaCipherStream: a byte stream wrapped around another stream that passes every whole 8-byte
// block through the TEA block cipher (32 rounds) with a key that changes after every block (the
// key is fed back with the plain words). The OMFS-disk players' firmware package is read through
// it in deciphering mode. Blocks keep their alignment however the inner stream or the caller cut
// the bytes: short runs are carried over until a whole block is there.
#pragma once

#include <array>
#include <cstdint>

#include "core/stream.h"

namespace ostak {

using TeaKey = std::array<uint32_t, 4>;

// The block cipher with its two working keys (one per direction), both derived from one
// initial key.
class TeaCipher {
 public:
  static constexpr uint32_t kDelta = 0x9E3779B9;

  explicit TeaCipher(const TeaKey& initial) : initial_(initial) { ResetKey(); }

  // Both working keys go back to the initial key.
  void ResetKey() {
    decipher_key_ = initial_;
    encipher_key_ = initial_;
  }
  // Transform one 8-byte block in place (two little-endian words) and feed the plain words
  // back into that direction's key.
  void DecipherBlock(uint8_t block[8]);
  void EncipherBlock(uint8_t block[8]);

  const TeaKey& decipher_key() const { return decipher_key_; }
  const TeaKey& encipher_key() const { return encipher_key_; }

 private:
  TeaKey initial_;
  TeaKey decipher_key_{};
  TeaKey encipher_key_{};
};

class TeaCipherStream : public IDataStream {
 public:
  enum class Mode : uint8_t { kEncipher = 0, kDecipher = 1 };

  // The inner stream stays the caller's; it must outlive this stream.
  TeaCipherStream(IDataStream* inner, const TeaKey& key, Mode mode) : cipher_(key), inner_(inner), mode_(mode) {}

  // Delivers transformed bytes. Bytes of a block not yet complete are kept back (not handed
  // out) until the rest of the block arrives; at the end of the inner stream a last run
  // shorter than 8 bytes is handed out as it stands. A caller asking for fewer than 8 bytes is
  // served from a whole block kept here. Answers as the inner stream does: 0, or 1 at its end
  // (possibly with a last run), or its failure.
  HRESULT Read(void* dst, uint32_t length, uint32_t* count) override;
  // Takes every byte: whole blocks are transformed and written to the inner stream, a trailing
  // part shorter than 8 bytes is kept until the next Write completes its block. The count is
  // the whole length on success; on an inner failure nothing of this call counts as taken.
  HRESULT Write(const void* src, uint32_t length, uint32_t* count) override;
  // Writes a kept partial block as it stands (the end of the enciphered run, the same way a
  // reader leaves a short last run alone), then flushes the inner stream.
  HRESULT Flush() override;

  // Both keys back to the initial key; bytes kept back are dropped.
  void ResetKey();
  TeaCipher& cipher() { return cipher_; }

 private:
  void Transform(uint8_t* block);
  HRESULT FillBlocks(uint8_t* dst, uint32_t want, uint32_t* count);

  TeaCipher cipher_;
  IDataStream* inner_;
  Mode mode_;
  // Read side: raw bytes of an incomplete block, and transformed bytes not yet handed out.
  uint8_t read_raw_[8] = {};
  uint32_t read_raw_len_ = 0;
  uint8_t ready_[8] = {};
  uint32_t ready_pos_ = 0;
  uint32_t ready_len_ = 0;
  bool inner_ended_ = false;
  // Write side: plain bytes of an incomplete block.
  uint8_t write_tail_[8] = {};
  uint32_t write_tail_len_ = 0;
};

}  // namespace ostak
