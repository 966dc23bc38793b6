// Tests of the UTF-8 primitives, the encoding conversions, formatting and the string helpers.
#include "core/text.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <string>
#include <thread>

namespace ostak {
namespace {

using namespace std::string_literals;

TEST(DecodeUtf8Char, AnswersAndAdvancesAsSpecifiedWithinTheBuffer) {
  // `advance` is checked as well as `value`, because -1 alone does not tell an overlong form
  // (moved past whole) from a broken one (one byte). The five- and six-byte entries are the
  // smallest values of their length, so they also fix that the decoder's `least` is inclusive.
  struct Case {
    std::string bytes;
    int32_t value;
    size_t advance;
  } cases[] = {
      {"A", 'A', 1},
      {"\xC3\xA9", 0xE9, 2},
      {"\xE2\x82\xAC", 0x20AC, 3},
      {"\xF0\x9F\x98\x80", 0x1F600, 4},
      {"\xF8\x88\x80\x80\x80", 0x200000, 5},
      {"\xFC\x84\x80\x80\x80\x80", 0x4000000, 6},
      {"\xC0\x80", -1, 2},      // overlong, moved past
      {"\xE0\x80\x80", -1, 3},  // overlong three-byte form
      {"\xE2\x82", -1, 1},      // missing third byte
      {"\xE2\x82X", -1, 1},     // not a continuation byte
      {"\x80", -1, 1},          // stray continuation byte
      {"\xFE", -1, 1},
      {"\xFF\x80", -1, 1},
      {"\xF0\x9F\x98", -1, 1},  // cut off by the end of the buffer
  };
  for (const auto& c : cases) {
    // Copy into an exactly sized heap block so that a read past the end shows under ASan.
    auto buf = std::make_unique<char[]>(c.bytes.size());
    std::copy(c.bytes.begin(), c.bytes.end(), buf.get());
    const char* cursor = buf.get();
    EXPECT_EQ(DecodeUtf8Char(&cursor, buf.get() + c.bytes.size()), c.value) << testing::PrintToString(c.bytes);
    EXPECT_EQ(static_cast<size_t>(cursor - buf.get()), c.advance) << testing::PrintToString(c.bytes);
  }
}

TEST(DecodeUtf8Char, StopsAtTheEndAndAtATerminator) {
  const char text[] = "\xE2\x82";  // cut sequence, then the terminator
  const char* cursor = text;
  // The lead fails at the terminator and moves one byte; the 0x82 left over is then a stray
  // continuation byte and gives the second -1.
  EXPECT_EQ(DecodeUtf8Char(&cursor), -1);
  EXPECT_EQ(cursor, text + 1);
  EXPECT_EQ(DecodeUtf8Char(&cursor), -1);
  EXPECT_EQ(cursor, text + 2);
  EXPECT_EQ(DecodeUtf8Char(&cursor), 0);
  EXPECT_EQ(cursor, text + 2);  // does not move past the zero

  const char* at_end = text;
  // The cursor equals `end` although a byte follows in memory: the bound decides, not the content.
  EXPECT_EQ(DecodeUtf8Char(&at_end, text), 0);
  EXPECT_EQ(at_end, text);
  // An embedded zero inside a bounded buffer is a character like any other.
  const char zero[] = {'\0', 'a'};
  const char* z = zero;
  // The value is 0 as at the end of a buffer; the moved cursor is what sets the two cases apart.
  EXPECT_EQ(DecodeUtf8Char(&z, zero + 2), 0);
  EXPECT_EQ(z, zero + 1);
}

TEST(AppendUtf8, EveryFormDecodesBackToItsCodePoint) {
  // The values sit on both sides of the length limits, such as 0x1FFFFF with four bytes and
  // 0x200000 with five. 0x7FFFFFFF is the largest that the signed result can return.
  const struct {
    uint32_t cp;
    size_t bytes;
  } cases[] = {{0x41, 1},     {0x7FF, 2},    {0x20AC, 3},    {0xFFFF, 3},    {0x1F600, 4},   {0x10FFFF, 4},
               {0x1FFFFF, 4}, {0x200000, 5}, {0x3FFFFFF, 5}, {0x4000000, 6}, {0x7FFFFFFF, 6}};
  for (const auto& c : cases) {
    std::string out;
    AppendUtf8(&out, c.cp);
    ASSERT_EQ(out.size(), c.bytes) << std::hex << c.cp;
    const char* cursor = out.data();
    EXPECT_EQ(DecodeUtf8Char(&cursor, out.data() + out.size()), static_cast<int32_t>(c.cp)) << std::hex << c.cp;
    EXPECT_EQ(cursor, out.data() + out.size());
  }
}

TEST(Utf8Boundary, NeverEndsInsideACharacter) {
  const std::string text = "a\xC3\xA9\xE2\x82\xAC";  // a é €
  // Indexed by n. A limit of 2 falls inside the two-byte character and goes back to 1, limits 4
  // and 5 fall inside the three-byte one and go back to 3, and 7 and 8 lie past the six bytes of
  // the text.
  const size_t expected[] = {0, 1, 1, 3, 3, 3, 6, 6, 6};
  for (size_t n = 0; n < std::size(expected); ++n) EXPECT_EQ(Utf8Boundary(text, n), expected[n]) << n;
  EXPECT_EQ(Utf8Boundary("\x80\x80\x80", 2), 0u);  // only continuation bytes: steps back to 0
}

TEST(ClassifyText, FirstOfWideOrMalformedDecides) {
  // The euro sign ends the scan before the stray 0x80 after it, so that case is 2. In the last
  // case the 1 from the first character does not end the scan, and the overlong form makes it 3.
  const std::pair<std::string, int32_t> cases[] = {
      {"", 0},
      {"plain", 0},
      {"caf\xC3\xA9", 1},
      {"\xE2\x82\xAC", 2},
      {"\x80", 3},
      {"\xE2\x82\xAC\x80", 2},
      {"\x80\xE2\x82\xAC", 3},
      {"\xC3\xA9\xC0\x80", 3},
  };
  for (const auto& [text, kind] : cases) EXPECT_EQ(ClassifyText(text), kind) << testing::PrintToString(text);
}

TEST(Utf8ToWide, PairsAboveTheBmpAndReplacesTheRest) {
  EXPECT_EQ(Utf8ToWide("\xF0\x9F\x98\x80"), u"\xD83D\xDE00");
  // The overlong pair is consumed as a whole and gives one replacement character; the cut sequence
  // two lines below is consumed byte by byte and gives two.
  EXPECT_EQ(Utf8ToWide("a\xC0\x80z"), u"a\xFFFDz");
  EXPECT_EQ(Utf8ToWide("\xF4\x90\x80\x80"), u"\xFFFD");  // 0x110000
  EXPECT_EQ(Utf8ToWide("\xE2\x82"), u"\xFFFD\xFFFD");
  // The explicit length carries the zero byte into the conversion; a plain literal would choose
  // the pointer overload and end at it.
  EXPECT_EQ(Utf8ToWide(std::string_view("a\0b", 3)), std::u16string(u"a\0b", 3));
  EXPECT_EQ(Utf8ToWide(static_cast<const char*>(nullptr)), u"");
}

TEST(WideToUtf8, HonoursByteOrderMarksAndSurrogates) {
  // In the third case 0x3DD8 and 0x00DE become a surrogate pair only after the swap, so swapping
  // has to come before pairing.
  const std::pair<std::u16string, std::string> cases[] = {
      {u"\xD83D\xDE00", "\xF0\x9F\x98\x80"},
      {u"\xFFFE\x4100\x4200", "AB"},
      {u"\xFFFE\x3DD8\x00DE", "\xF0\x9F\x98\x80"},
      {u"\xFEFF\x0041", "A"},
      {u"\xD800x", "\xED\xA0\x80x"},         // unpaired high surrogate
      {u"\xDC00", "\xED\xB0\x80"},           // lone low surrogate
      {u"\xD800", "\xED\xA0\x80"},           // high surrogate at the very end
      {std::u16string(u"ab\0cd", 5), "ab"},  // stops at the first zero unit
      {u"\x00E9\x07FF\x0800", "\xC3\xA9\xDF\xBF\xE0\xA0\x80"},
  };
  for (const auto& [wide, utf8] : cases) EXPECT_EQ(WideToUtf8(wide), utf8) << testing::PrintToString(utf8);
  // The bare literal chooses the pointer overload, the other call the view; both have to join the
  // pair.
  EXPECT_EQ(WideToUtf8(u"\xD83D\xDE00"), WideToUtf8(std::u16string_view(u"\xD83D\xDE00")));
}

TEST(Latin1, ReplacesWhatDoesNotFitAndExpands) {
  EXPECT_EQ(Utf8ToLatin1("\xE2\x82\xAC"), "\xBF");
  // The accented letter fits in one byte and stays, while the stray 0x80 after it turns into 0xBF.
  EXPECT_EQ(Utf8ToLatin1("caf\xC3\xA9\x80"), "caf\xE9\xBF");
  EXPECT_EQ(Latin1ToUtf8("\xE9"), "\xC3\xA9");
  EXPECT_EQ(Latin1ToUtf8("a\xFF"), "a\xC3\xBF");
  // Utf8ToAnsi (UTF-8 code page) keeps well-formed text and replaces malformed sequences.
  EXPECT_EQ(Utf8ToAnsi("Mot\xC3\xB6rhead"), "Mot\xC3\xB6rhead");
  // 0xFF cannot start a sequence, so it becomes U+FFFD, which is EF BF BD in UTF-8.
  EXPECT_EQ(AnsiToUtf8("a\xFF"), "a\xEF\xBF\xBD");
}

TEST(Utf16LowBytesToWide, StopsAtCountZeroOrEndOfBuffer) {
  // The s suffix keeps the embedded zero bytes. The literal is split because the C would otherwise
  // be read as another hex digit of \x01.
  const std::string bytes(
      "A\0\xE9\x01"
      "C\0\0\0D\0"s);
  // The count allows all five units, but the fourth has a zero low byte, so D is not reached. The
  // second unit is 0x01E9 and loses its high byte.
  EXPECT_EQ(Utf16LowBytesToWide(bytes, 10),
            u"A\xE9"
            u"C");
  EXPECT_EQ(Utf16LowBytesToWide(bytes, 2), u"A\xE9");
  EXPECT_EQ(Utf16LowBytesToWide("A\0B"s, 5), u"A");  // half a unit at the end is not read
  EXPECT_EQ(Utf16LowBytesToWide(bytes, 200000), u"");
}

TEST(WithByteOrderMark, AddsOnlyWhenAbsent) {
  EXPECT_EQ(WithByteOrderMark(u"a"),
            u"\xFEFF"
            u"a");
  // A mark in the swapped order is a mark too, and no second one is put in front of it.
  EXPECT_EQ(WithByteOrderMark(u"\xFFFE"
                              u"a"),
            u"\xFFFE"
            u"a");
  EXPECT_EQ(WithByteOrderMark(u""), u"\xFEFF");
}

TEST(FormatString, GrowsPastTheSmallBufferAndCutsAt65535) {
  EXPECT_EQ(FormatString("%d-%s", 7, "x"), "7-x");
  // 127 is the last length that fits the small buffer and 128 the first that needs the heap; 256
  // no longer fits the first heap buffer because of the terminator, and 65535 just fills the
  // largest.
  for (size_t len : {127u, 128u, 200u, 256u, 40000u, 65535u}) {
    EXPECT_EQ(FormatString("%s", std::string(len, 'q').c_str()).size(), len);
  }
  EXPECT_EQ(FormatString("%s", std::string(70000, 'q').c_str()).size(), 65535u);
  EXPECT_EQ(FormatString("%" PRId64, int64_t{-5000000000}), "-5000000000");
  EXPECT_EQ(FormatVnsVersion(1, 2, 3, 4), "801020304");
  EXPECT_EQ(FormatVnsVersion(8, 1, 23, 0), "808012300");
}

TEST(StringHelpers, BoundsAndSplits) {
  EXPECT_TRUE(StringEquals("abc", "abc"));
  // The lengths are compared too, so a trailing zero byte makes the strings differ.
  EXPECT_TRUE(StringDiffers(std::string_view("ab\0", 3), "ab"));
  EXPECT_TRUE(StartsWithNoCase("HTTP://x", "http:"));
  EXPECT_TRUE(StartsWithNoCase("x", ""));
  EXPECT_FALSE(StartsWithNoCase("ht", "http"));
  EXPECT_EQ(ToLowerAscii("MiXeD \xC3\x89"), "mixed \xC3\x89");

  std::string s;
  AssignBounded(&s, "abcdef", 3);
  EXPECT_EQ(s, "abc");
  AssignBounded(&s, "ab", 30);
  EXPECT_EQ(s, "ab");
  AssignUtf8Bounded(&s, "a\xC3\xA9z", 3);  // room for 2 bytes: é would be cut
  EXPECT_EQ(s, "a");
  // A size of 4 leaves three bytes for text, just enough for the letter and the two-byte
  // character.
  AssignUtf8Bounded(&s, "a\xC3\xA9z", 4);
  EXPECT_EQ(s, "a\xC3\xA9");
  AssignUtf8Bounded(&s, "abc", 0);
  EXPECT_EQ(s, "");

  std::vector<std::string> pieces;
  SplitString("a b  c ", ' ', &pieces);
  // Four separators make five pieces: the double space gives the empty one in the middle, the
  // trailing space the one at the end.
  EXPECT_EQ(pieces, (std::vector<std::string>{"a", "b", "", "c", ""}));
}

TEST(LibraryStrings, SevenEntriesWhateverTheCount) {
  const char* words[] = {"Playlists", "All tracks", "Various Artists", "bytes", "KB", "MB", "GB"};
  SetLibraryStrings(words, 7);
  EXPECT_EQ(GetLibraryString(kLibraryVariousArtists), "Various Artists");
  EXPECT_EQ(GetLibraryString(kLibraryGb), "GB");
  EXPECT_EQ(GetLibraryString(7), "");
  EXPECT_EQ(GetLibraryString(-1), "");
  const char* two[] = {"Listes", nullptr};
  SetLibraryStrings(two, 2);  // nothing past the count is read
  EXPECT_EQ(GetLibraryString(kLibraryPlaylists), "Listes");
  EXPECT_EQ(GetLibraryString(kLibraryAllTracks), "");
  // This entry held "GB" from the first call, so a shorter second list replaces the table and does
  // not merge into it.
  EXPECT_EQ(GetLibraryString(kLibraryGb), "");
  FreeLibraryStrings();
  EXPECT_EQ(GetLibraryString(kLibraryPlaylists), "");
}

TEST(LegacyText, WellFormedUtf8StaysElseWindows1252) {
  // `utf8` is what LegacyTextToUtf8 returns: the same bytes for a well-formed text, otherwise one
  // character per input byte. C0 AF thus becomes U+00C0 and U+00AF.
  const struct {
    std::string bytes;
    bool well_formed;
    std::string utf8;
  } cases[] = {
      {"plain", true, "plain"},
      {"Art\xc3\xafst", true, "Art\xc3\xafst"},
      {"Art\xefst", false, "Art\xc3\xafst"},                                    // cp1252 0xEF
      {"\x80\x81\x9f", false, "\xe2\x82\xac\xc2\x81\xc5\xb8"},                  // euro, undefined 0x81, Y diaeresis
      {"\xc0\xaf", false, "\xc3\x80\xc2\xaf"},                                  // an overlong form is no UTF-8
      {"\xed\xa0\x80", false, "\xc3\xad\xc2\xa0\xe2\x82\xac"},                  // nor a surrogate
      {"\xf4\x90\x80\x80", false, "\xc3\xb4\xc2\x90\xe2\x82\xac\xe2\x82\xac"},  // nor above U+10FFFF
      {"\xf0\x9f\x8e\xb5", true, "\xf0\x9f\x8e\xb5"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsWellFormedUtf8(c.bytes), c.well_formed) << c.bytes;
    EXPECT_EQ(LegacyTextToUtf8(c.bytes), c.utf8) << c.bytes;
  }
  // Every byte survives the round trip through Windows-1252.
  std::string all;
  for (int b = 1; b < 256; ++b) all.push_back(static_cast<char>(b));
  // This holds because the five undefined bytes have table entries of their own value; as '?' they
  // could not be told apart on the way back.
  EXPECT_EQ(Utf8ToCp1252(Cp1252ToUtf8(all)), all);
  // The omega takes two bytes but is one character, so it gives a single '?'.
  EXPECT_EQ(Utf8ToCp1252("\xe2\x82\xac \xce\xa9"), "\x80 ?");
}

}  // namespace
}  // namespace ostak
