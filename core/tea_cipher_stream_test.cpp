// Tests of the TEA block cipher with key feedback and of the stream that applies it: the known
// TEA answer for the first block, round trips through the stream under any cut of the bytes,
// short reads and writes, key resets and inner failures.
#include "core/tea_cipher_stream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/streams.h"

namespace ostak {
namespace {

const TeaKey kKey = {0x01234567, 0x89ABCDEF, 0xFEDCBA98, 0x76543210};

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 37 + i / 7) & 0xFF);
  return s;
}

// Enciphers `plain` in one Write (plus Flush) into a string.
std::string Encipher(const std::string& plain, const TeaKey& key = kKey) {
  StringStream sink;
  TeaCipherStream s(&sink, key, TeaCipherStream::Mode::kEncipher);
  uint32_t n = 0;
  EXPECT_EQ(s.Write(plain.data(), static_cast<uint32_t>(plain.size()), &n), S_OK);
  EXPECT_EQ(n, plain.size());
  EXPECT_EQ(s.Flush(), S_OK);
  return sink.content();
}

// A source that hands out at most `run` bytes per Read and can fail once at a given call.
class RunSource : public IDataStream {
 public:
  RunSource(std::string data, uint32_t run) : data_(std::move(data)), run_(run) {}
  HRESULT Read(void* dst, uint32_t length, uint32_t* count) override {
    asked.push_back(length);
    *count = 0;
    if (fail_at >= 0 && calls_++ == fail_at) return E_FAIL;
    if (pos_ >= data_.size()) return S_FALSE;
    uint32_t n = std::min<uint32_t>({length, run_, static_cast<uint32_t>(data_.size() - pos_)});
    std::memcpy(dst, data_.data() + pos_, n);
    pos_ += n;
    *count = n;
    return S_OK;
  }
  HRESULT Write(const void*, uint32_t, uint32_t*) override { return E_NOTIMPL; }
  std::vector<uint32_t> asked;
  int fail_at = -1;

 private:
  std::string data_;
  uint32_t run_;
  size_t pos_ = 0;
  int calls_ = 0;
};

// Reads the deciphering stream to its end with reads of `chunk` bytes.
std::string ReadAll(TeaCipherStream& s, uint32_t chunk) {
  std::string out;
  std::vector<char> buf(chunk);
  for (int guard = 0; guard < 100000; ++guard) {
    uint32_t n = 0;
    HRESULT hr = s.Read(buf.data(), chunk, &n);
    out.append(buf.data(), n);
    if (hr != S_OK) {
      EXPECT_EQ(hr, S_FALSE);
      break;
    }
  }
  return out;
}

TEST(TeaCipherTest, FirstBlockIsPlainTea) {
  // The published TEA answer for an all-zero key and block: 41EA3A0A 94BAA940.
  TeaCipher c({0, 0, 0, 0});
  uint8_t block[8] = {};
  c.EncipherBlock(block);
  const uint8_t expected[8] = {0x0A, 0x3A, 0xEA, 0x41, 0x40, 0xA9, 0xBA, 0x94};
  EXPECT_EQ(0, std::memcmp(block, expected, 8));
  c.DecipherBlock(block);
  EXPECT_EQ(0, std::memcmp(block, std::string(8, '\0').data(), 8));
}

TEST(TeaCipherTest, ResetKeyResetsBothDirections) {
  TeaCipher c(kKey);
  uint8_t a[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  uint8_t b[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  c.EncipherBlock(a);
  c.DecipherBlock(b);
  EXPECT_NE(c.encipher_key(), kKey);
  EXPECT_NE(c.decipher_key(), kKey);
  c.ResetKey();
  EXPECT_EQ(c.encipher_key(), kKey);
  EXPECT_EQ(c.decipher_key(), kKey);
}

TEST(TeaCipherStreamTest, IdenticalBlocksDifferAndRoundTrip) {
  const std::string plain(16, 'A');
  const std::string cipher = Encipher(plain);
  ASSERT_EQ(cipher.size(), 16u);
  EXPECT_NE(cipher.substr(0, 8), cipher.substr(8, 8));
  EXPECT_NE(cipher, plain);

  MemoryDataSource src(cipher.data(), cipher.size());
  TeaCipherStream d(&src, kKey, TeaCipherStream::Mode::kDecipher);
  EXPECT_EQ(ReadAll(d, 64), plain);
}

TEST(TeaCipherStreamTest, ReadOf13AsksForOneBlock) {
  const std::string cipher = Encipher(Pattern(32));
  RunSource src(cipher, 1000);
  TeaCipherStream d(&src, kKey, TeaCipherStream::Mode::kDecipher);
  char buf[13];
  uint32_t n = 0;
  ASSERT_EQ(d.Read(buf, 13, &n), S_OK);
  EXPECT_EQ(n, 8u);
  ASSERT_EQ(src.asked.size(), 1u);
  EXPECT_EQ(src.asked[0], 8u);
  EXPECT_EQ(std::string(buf, 8), Pattern(32).substr(0, 8));
}

// However the inner stream cuts its runs and however the caller sizes its reads, the blocks
// stay aligned; a trailing part shorter than a block comes out as it was written.
TEST(TeaCipherStreamTest, AlignmentSurvivesAnyCut) {
  for (size_t size : {0u, 5u, 8u, 61u, 1000u}) {
    const std::string plain = Pattern(size);
    const std::string cipher = Encipher(plain);
    ASSERT_EQ(cipher.size(), size);
    if (size % 8) {
      EXPECT_EQ(cipher.substr(size & ~7u), plain.substr(size & ~7u));
    }
    for (uint32_t run : {1u, 3u, 8u, 13u, 4096u}) {
      for (uint32_t chunk : {1u, 3u, 8u, 20u, 4096u}) {
        RunSource src(cipher, run);
        TeaCipherStream d(&src, kKey, TeaCipherStream::Mode::kDecipher);
        EXPECT_EQ(ReadAll(d, chunk), plain) << "size " << size << " run " << run << " chunk " << chunk;
      }
    }
  }
}

TEST(TeaCipherStreamTest, ReadFullyWorksOverShortRuns) {
  const std::string plain = Pattern(100);
  const std::string cipher = Encipher(plain);
  RunSource src(cipher, 5);
  TeaCipherStream d(&src, kKey, TeaCipherStream::Mode::kDecipher);
  std::string out(100, '\0');
  EXPECT_EQ(ReadFully(&d, out.data(), 100), S_OK);
  EXPECT_EQ(out, plain);
}

TEST(TeaCipherStreamTest, ShortWritesMakeProgressAndKeepAlignment) {
  const std::string plain = Pattern(203);
  StringStream sink;
  TeaCipherStream s(&sink, kKey, TeaCipherStream::Mode::kEncipher);
  uint32_t n = 0;
  ASSERT_EQ(s.Write(plain.data(), 7, &n), S_OK);
  EXPECT_EQ(n, 7u);
  EXPECT_EQ(sink.content().size(), 0u);  // kept until its block is complete
  for (size_t pos = 7; pos < plain.size(); pos += 3) {
    uint32_t len = static_cast<uint32_t>(std::min<size_t>(3, plain.size() - pos));
    ASSERT_EQ(s.Write(plain.data() + pos, len, &n), S_OK);
    EXPECT_EQ(n, len);
  }
  ASSERT_EQ(s.Flush(), S_OK);
  EXPECT_EQ(sink.content(), Encipher(plain));
}

TEST(TeaCipherStreamTest, ResetKeyStartsTheStreamOver) {
  const std::string plain = Pattern(24);
  StringStream sink;
  TeaCipherStream s(&sink, kKey, TeaCipherStream::Mode::kEncipher);
  uint32_t n = 0;
  ASSERT_EQ(s.Write(plain.data(), 24, &n), S_OK);
  s.ResetKey();
  ASSERT_EQ(s.Write(plain.data(), 24, &n), S_OK);
  EXPECT_EQ(sink.content().substr(0, 24), sink.content().substr(24, 24));
}

// A sink that fails its first Write.
class FailOnceSink : public IDataStream {
 public:
  HRESULT Read(void*, uint32_t, uint32_t*) override { return E_NOTIMPL; }
  HRESULT Write(const void* src, uint32_t length, uint32_t* count) override {
    *count = 0;
    if (!failed_) {
      failed_ = true;
      return E_FAIL;
    }
    data.append(static_cast<const char*>(src), length);
    *count = length;
    return S_OK;
  }
  std::string data;

 private:
  bool failed_ = false;
};

TEST(TeaCipherStreamTest, FailedWriteTakesNothingAndCanBeRetried) {
  const std::string plain = Pattern(40);
  FailOnceSink sink;
  TeaCipherStream s(&sink, kKey, TeaCipherStream::Mode::kEncipher);
  uint32_t n = 99;
  EXPECT_EQ(s.Write(plain.data(), 40, &n), E_FAIL);
  EXPECT_EQ(n, 0u);
  ASSERT_EQ(s.Write(plain.data(), 40, &n), S_OK);
  EXPECT_EQ(sink.data, Encipher(plain));
}

TEST(TeaCipherStreamTest, FailedReadKeepsCarriedBytes) {
  const std::string plain = Pattern(16);
  const std::string cipher = Encipher(plain);
  RunSource src(cipher, 3);
  src.fail_at = 1;  // the second inner read fails, after 3 bytes were carried
  TeaCipherStream d(&src, kKey, TeaCipherStream::Mode::kDecipher);
  char buf[16];
  uint32_t n = 0;
  EXPECT_EQ(d.Read(buf, 16, &n), E_FAIL);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(ReadAll(d, 16), plain);
}

}  // namespace
}  // namespace ostak
