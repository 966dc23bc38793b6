// Tests of the "playlist" column's two stored forms and their decoder.
#include "media/playlist_blob.h"

#include <gtest/gtest.h>

#include <vector>

#include "core/attribute_bag.h"

namespace ostak {
namespace {

// Checks the decoder against hand-written bytes, the encoder against an exact byte string, and
// then both through a real attribute record. The decode cases form a table run in one loop, each
// row giving the stored bytes and the entries they must yield.
struct DecodeCase {
  const char* name;
  std::vector<uint8_t> bytes;
  std::vector<PlaylistEntry> expected;
};

TEST(PlaylistBlob, DecodesBothFormsAndRefusesBadLengths) {
  const std::vector<DecodeCase> cases = {
      {"new form, 12 bytes", {0xFF, 0x02, 0, 0, 0x20, 0x01, 0, 0, 0x05, 0, 0, 0}, {{288, 5}}},
      {"old form, 8 bytes", {0x20, 0x01, 0, 0, 0x30, 0x01, 0, 0}, {{288, 0}, {304, 0}}},
      {"6 bytes", {0xFF, 0x02, 0, 0, 0x20, 0x01}, {}},
      {"empty", {}, {}},
      {"marker alone", {0xFF, 0x02, 0, 0}, {}},
      // A new-form blob with a trailing half pair: the whole pairs only.
      {"new form, 16 bytes", {0xFF, 0x02, 0, 0, 0x20, 0x01, 0, 0, 7, 0, 0, 0, 0x30, 0x01, 0, 0}, {{288, 7}}},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<PlaylistEntry> got = {{1, 1}};  // cleared by the decoder
    EXPECT_EQ(PlaylistBlob::Decode(c.bytes.data(), c.bytes.size(), &got), c.expected.size());
    EXPECT_EQ(got, c.expected);
    // Without an output list the decoder must still answer the same count.
    EXPECT_EQ(PlaylistBlob::Decode(c.bytes.data(), c.bytes.size(), nullptr), c.expected.size());
  }
  // Null data reads as empty even though the length given is not 0.
  EXPECT_EQ(PlaylistBlob::Decode(nullptr, 8, nullptr), 0u);
}

TEST(PlaylistBlob, EncodesMarkerAndPairsAndRoundTrips) {
  EXPECT_EQ(PlaylistBlob::Encode({}), "");
  const std::vector<PlaylistEntry> entries = {{288, 5}, {0x12345670, 0xA1B2C3D4}};
  const std::string bytes = PlaylistBlob::Encode(entries);
  // The explicit length of 20 (marker 4, two pairs of 8) is needed because the text holds zero
  // bytes, at which a plain literal would end. The second pair has four different bytes in each
  // number, so a wrong byte order would show.
  const std::string expected("\xFF\x02\x00\x00\x20\x01\x00\x00\x05\x00\x00\x00\x70\x56\x34\x12\xD4\xC3\xB2\xA1", 20);
  EXPECT_EQ(bytes, expected);
  std::vector<PlaylistEntry> back;
  EXPECT_EQ(PlaylistBlob::Decode(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &back), 2u);
  EXPECT_EQ(back, entries);
}

TEST(PlaylistBlob, StoresAndDecodesThroughARecord) {
  RefPtr<IAttributeSet> bag;
  ASSERT_EQ(AttributeBag::Create(&bag), S_OK);
  bag->Clear();
  EXPECT_EQ(DecodePlaylistEntries(bag.get(), nullptr), 0u);  // no field at all
  ASSERT_EQ(StorePlaylistAttribute(bag.get(), {{288, 1}, {304, 2}}), S_OK);
  std::vector<PlaylistEntry> got;
  EXPECT_EQ(DecodePlaylistEntries(bag.get(), &got), 2u);
  EXPECT_EQ(got, (std::vector<PlaylistEntry>{{288, 1}, {304, 2}}));
  ASSERT_EQ(StorePlaylistAttribute(bag.get(), {}), S_OK);
  // Starts at -1, so that the 0 below proves the call set it.
  int32_t length = -1;
  bag->GetBinary(std::string("playlist"), &length);
  EXPECT_EQ(length, 0);
  // The list still holds two entries from the earlier decode and must come back empty.
  EXPECT_EQ(DecodePlaylistEntries(bag.get(), &got), 0u);
  EXPECT_TRUE(got.empty());
}

}  // namespace
}  // namespace ostak
