// Tests of the codec table and of the encoding text's readers and writers.
#include "core/codec_table.h"

#include <gtest/gtest.h>

#include <string>

namespace ostak {
namespace {

// A failed lookup still returns a row: its names can be printed, and the null codec_id is what
// tells it from a known codec.
TEST(CodecTable, FindsRowsWithoutCaseAndEndsWithTheUnknownRow) {
  EXPECT_STREQ(FindCodec("MP3").codec_id, "mp3");
  EXPECT_STREQ(FindCodec("MP3").long_name, "MPEG Layer 3");
  EXPECT_STREQ(FindCodec("Wave-IMA-ADPCM").short_name, "WAV (IMA ADPCM)");
  EXPECT_EQ(FindCodec("aac").codec_id, nullptr);
  EXPECT_STREQ(FindCodec("aac").short_name, "Unknown");
  EXPECT_STREQ(FindCodec("").long_name, "Not recognised");
  EXPECT_EQ(GetCodecFileExtension("vorbis"), "ogg");
  EXPECT_EQ(GetCodecFileExtension("FLAC"), "flac");
  EXPECT_EQ(GetCodecFileExtension("wave-ima-adpcm"), "wav");
  EXPECT_EQ(GetCodecFileExtension("aac"), "");
  // Adding or removing a codec changes this count, so the test must be updated together with the
  // table.
  EXPECT_EQ(CodecRows().size(), 8u);
  EXPECT_STREQ(CodecRows().front().codec_id, "mp2");
}

TEST(AudioFormatCode, ReadsTheThreeParts) {
  struct Case {
    const char* text;
    HRESULT variable_result;
    bool variable;
    HRESULT channels_result;
    int32_t channels;
    HRESULT rate_result;
    uint32_t rate;
  };
  const HRESULT bad = E_CORRUPT_DATA;
  // Each part is judged separately: "xs128" fails only on its first letter and still yields 2
  // channels and 128000. Rates are in thousands and follow C prefixes, so 0x80 is 128 and 010 is
  // 8. The largest rate that fits is 4294967, as 4294968 * 1000 exceeds 4294967295.
  const Case cases[] = {
      {"fs128", S_OK, false, S_OK, 2, S_OK, 128000},
      {"VM64", S_OK, true, S_OK, 1, S_OK, 64000},
      {"fs0x80", S_OK, false, S_OK, 2, S_OK, 128000},
      {"f?010", S_OK, false, bad, 0, S_OK, 8000},  // octal
      {"fs", bad, false, bad, 0, bad, 0},
      {"fsx", S_OK, false, S_OK, 2, bad, 0},
      {"xs128", bad, false, S_OK, 2, S_OK, 128000},
      {"fs -5", S_OK, false, S_OK, 2, bad, 0},  // no sign
      {"fs-5", S_OK, false, S_OK, 2, bad, 0},
      {"fs4294967", S_OK, false, S_OK, 2, S_OK, 4294967000u},
      {"fs4294968", S_OK, false, S_OK, 2, bad, 0},      // overflows in bits per second
      {"fs99999999999", S_OK, false, S_OK, 2, bad, 0},  // overflows the parse
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    AudioFormatCode code(c.text);
    // These start values equal the ones the table lists beside a failed result, so a reader that
    // fails yet stores something else is caught.
    bool variable = false;
    int32_t channels = 0;
    uint32_t rate = 0;
    EXPECT_EQ(code.IsVariable(&variable), c.variable_result);
    EXPECT_EQ(variable, c.variable);
    EXPECT_EQ(code.GetChannels(&channels), c.channels_result);
    EXPECT_EQ(channels, c.channels);
    EXPECT_EQ(code.GetBitRate(&rate), c.rate_result);
    EXPECT_EQ(rate, c.rate);
  }
}

TEST(AudioFormatCode, WritesThePartsInPlace) {
  AudioFormatCode code;
  code.SetVariable(true);
  EXPECT_EQ(code.text(), "v");
  code.SetChannels(2);
  code.SetBitRate(192000);
  EXPECT_EQ(code.text(), "vs192");
  // Six channels have no letter of their own, so the position holds '?' and the rate behind it
  // stays in place.
  code.SetChannels(6);
  EXPECT_EQ(code.text(), "v?192");
  code.SetVariable(false);
  // The rate is cut to whole thousands, not rounded: 64999 gives 64.
  code.SetBitRate(64999);
  EXPECT_EQ(code.text(), "f?64");

  AudioFormatCode bare;
  // Setting a later part first fills the missing positions before it with '?', which keeps the
  // rate at the third character.
  bare.SetBitRate(8000);
  EXPECT_EQ(bare.text(), "??8");
  AudioFormatCode one("v");
  one.SetChannels(1);
  EXPECT_EQ(one.text(), "vm");
}

}  // namespace
}  // namespace ostak
