// MD5 against the RFC 1321 test suite, the padding boundaries and incremental feeding.
#include "core/md5.h"

#include <gtest/gtest.h>

#include <string>

namespace ostak {
namespace {

// Checks the one-call and the piecewise digest against known values and against each other. HexOf
// passes the text through Compute, the state words and back to bytes, so an error in either
// conversion changes the result as well.
std::string HexOf(std::string_view data) {
  Md5Digest d;
  d.Compute(data);
  return Md5Hex(d.bytes());
}

TEST(Md5Test, Rfc1321Suite) {
  const struct {
    const char* text;
    const char* digest;
  } kCases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(HexOf(c.text), c.digest) << c.text;
    Md5Digest by_terminator;
    // Length -1 makes Compute look for the terminator, which must give the same digest as the
    // explicit length.
    by_terminator.Compute(c.text, -1);
    EXPECT_EQ(Md5Hex(by_terminator.bytes()), c.digest) << c.text;
  }
}

TEST(Md5Test, PaddingBoundaries) {
  // Digests of 55, 56 and 64 'a' bytes (standard values).
  EXPECT_EQ(HexOf(std::string(55, 'a')), "ef1772b6dff9a122358552954ad0df65");
  // Padding adds at least 9 bytes, a marker and an 8-byte length. 55 + 9 fills one 64-byte block
  // exactly, while 56 needs a second.
  EXPECT_EQ(HexOf(std::string(56, 'a')), "3b0c8ac703f828b04c6c197006d17218");
  EXPECT_EQ(HexOf(std::string(64, 'a')), "014842d480b571495a4a0363793f7367");
}

TEST(Md5Test, IncrementalEqualsWholeAndWordsAreLittleEndian) {
  std::string data;
  for (int i = 0; i < 1000; ++i) data.push_back(static_cast<char>(i * 7));
  Md5 md5;
  // Pieces that straddle the 64-byte blocks in every way.
  for (size_t at = 0, step = 1; at < data.size(); at += step, step = step % 67 + 1) {
    // Steps run from 1 to 67 and start again at 1; min cuts the last piece to what is left.
    md5.Update(data.data() + at, std::min(step, data.size() - at));
  }
  const Md5Bytes pieces = md5.Final();
  Md5Digest whole;
  whole.Compute(data);
  EXPECT_EQ(pieces, whole.bytes());
  // After Final the object starts over.
  EXPECT_EQ(Md5Hex(md5.Final()), "d41d8cd98f00b204e9800998ecf8427e");

  Md5Digest abc;
  abc.Compute("abc", 3);
  EXPECT_EQ(abc.a, 0x98500190u);  // bytes 90 01 50 98
}

}  // namespace
}  // namespace ostak
