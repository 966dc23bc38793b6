// Fuzz target: the enciphering stream. The input gives a key, a plain text and the cuts of the
// inner stream's runs and of the caller's reads and writes; enciphering with any cut of writes
// and deciphering with any cut of reads must give the plain text back, and the same cipher text
// as one whole write.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/streams.h"
#include "core/tea_cipher_stream.h"

namespace {

// Hands out at most `run` bytes per read (run taken from a cycle of cut bytes).
class CutSource : public ostak::IDataStream {
 public:
  CutSource(const std::string& data, const std::string& cuts) : data_(data), cuts_(cuts) {}
  ostak::HRESULT Read(void* dst, uint32_t length, uint32_t* count) override {
    *count = 0;
    if (pos_ >= data_.size()) return ostak::S_FALSE;
    uint32_t run = cuts_.empty() ? length : static_cast<uint8_t>(cuts_[turn_++ % cuts_.size()]) + 1u;
    uint32_t n = std::min<uint32_t>({length, run, static_cast<uint32_t>(data_.size() - pos_)});
    std::memcpy(dst, data_.data() + pos_, n);
    pos_ += n;
    *count = n;
    return ostak::S_OK;
  }
  ostak::HRESULT Write(const void*, uint32_t, uint32_t*) override { return ostak::E_NOTIMPL; }

 private:
  const std::string& data_;
  const std::string& cuts_;
  size_t pos_ = 0;
  size_t turn_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ostak;
  if (size < 17) return 0;
  TeaKey key;
  std::memcpy(key.data(), data, 16);
  const size_t cut_len = data[16] % 16;
  if (size < 17 + cut_len) return 0;
  const std::string cuts(reinterpret_cast<const char*>(data + 17), cut_len);
  const std::string plain(reinterpret_cast<const char*>(data + 17 + cut_len), size - 17 - cut_len);

  StringStream whole;
  {
    TeaCipherStream s(&whole, key, TeaCipherStream::Mode::kEncipher);
    uint32_t n = 0;
    if (s.Write(plain.data(), static_cast<uint32_t>(plain.size()), &n) != S_OK || s.Flush() != S_OK) std::abort();
  }
  StringStream pieces;
  {
    TeaCipherStream s(&pieces, key, TeaCipherStream::Mode::kEncipher);
    size_t pos = 0, turn = 0;
    while (pos < plain.size()) {
      size_t len = cuts.empty() ? plain.size() : static_cast<uint8_t>(cuts[turn++ % cuts.size()]) % 20u + 1;
      len = std::min(len, plain.size() - pos);
      uint32_t n = 0;
      if (s.Write(plain.data() + pos, static_cast<uint32_t>(len), &n) != S_OK || n != len) std::abort();
      pos += len;
    }
    if (s.Flush() != S_OK) std::abort();
  }
  if (whole.content() != pieces.content()) std::abort();

  CutSource src(whole.content(), cuts);
  TeaCipherStream d(&src, key, TeaCipherStream::Mode::kDecipher);
  std::string out;
  char buf[64];
  size_t turn = 0;
  for (;;) {
    uint32_t ask = cuts.empty() ? 64 : static_cast<uint8_t>(cuts[(turn++ + 3) % cuts.size()]) % 64u + 1;
    uint32_t n = 0;
    HRESULT hr = d.Read(buf, ask, &n);
    out.append(buf, n);
    if (hr != S_OK) break;
    if (out.size() > plain.size()) std::abort();
  }
  if (out != plain) std::abort();
  return 0;
}
