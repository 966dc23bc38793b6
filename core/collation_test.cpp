// Tests of the name collation: the fold table, the comparators (including that they form a
// consistent order over random texts) and the name-shortening helpers.
#include "core/collation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace ostak {
namespace {

int Sign(int32_t v) { return (v > 0) - (v < 0); }

std::string Utf8(char32_t c) {
  std::string s;
  if (c < 0x80) {
    s += static_cast<char>(c);
  } else if (c < 0x800) {
    s += static_cast<char>(0xC0 | (c >> 6));
    s += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    s += static_cast<char>(0xE0 | (c >> 12));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    s += static_cast<char>(0xF0 | (c >> 18));
    s += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  }
  return s;
}

TEST(FoldTableTest, FoldsLettersDigitsAndMarks) {
  struct Case {
    char32_t from;
    char32_t to;
  };
  const Case cases[] = {
      {U'7', U'7'},     {U'a', U'a'},     {U'Q', U'q'}, {U'À', U'a'},     {U'Å', U'a'},     {U'å', U'a'},
      {U'Ā', U'a'},     {U'ą', U'a'},     {U'Ǎ', U'a'}, {U'Ǻ', U'a'},     {U'Ȁ', U'a'},     {U'ȃ', U'a'},
      {U'Ȧ', U'a'},     {U'Ç', U'c'},     {U'č', U'c'}, {U'Ñ', U'n'},     {U'Ø', U'o'},     {U'ø', U'o'},
      {U'Ł', U'l'},     {U'ſ', U's'},     {U'ÿ', U'y'}, {U'Æ', U'æ'},     {U'Ǣ', U'æ'},     {U'Ǽ', U'æ'},
      {U'Ð', U'ð'},     {U'Þ', U'þ'},     {U'Œ', U'œ'}, {U'Ĳ', U'ĳ'},     {U'Ŋ', U'ŋ'},     {U'ß', U'ß'},
      {U'Ά', U'α'},     {U'ΐ', U'ι'},     {U'ς', U'σ'}, {U'ϐ', U'β'},     {U'ϑ', U'θ'},     {U'ϕ', U'φ'},
      {U'ϖ', U'π'},     {U'ϰ', U'κ'},     {U'ϱ', U'ρ'}, {U'ϲ', U'σ'},     {U'Ё', U'е'},     {U'Й', U'и'},
      {U'ѝ', U'и'},     {U'Ї', U'і'},     {U'Ѓ', U'г'}, {U'Ќ', U'к'},     {U'Ў', U'у'},     {U'Ґ', U'г'},
      {0x0000, 0},      {U' ', 0},        {U'/', 0},    {U':', 0},        {U'~', 0},        {0x0085, 0},
      {U'©', 0},        {U'µ', 0},        {U'×', 0},    {U'÷', 0},        {0x02B0, 0},      {0x0301, 0},
      {0x0378, 0},      {U'—', 0},        {U'→', 0},    {U'中', U'中'},   {U'ア', U'ア'},   {0xFF10, U'0'},
      {0xFF21, U'a'},   {0xFF5A, U'z'},   {0xFF01, 0},  {0xFF61, 0x3002}, {0xFF71, 0x30A2}, {0xFF9E, 0x3099},
      {0xFF9F, 0x309A}, {0xFFFF, 0xFFFF},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FoldCodeUnit(static_cast<uint16_t>(c.from)), c.to) << std::hex << "U+" << static_cast<uint32_t>(c.from);
  }
}

TEST(FoldTableTest, FoldedValuesAreFixedPoints) {
  // The comparison folds a value it already holds; that must change nothing.
  for (uint32_t u = 0; u <= 0xFFFF; ++u) {
    const uint16_t f = FoldCodeUnit(static_cast<uint16_t>(u));
    ASSERT_EQ(FoldCodeUnit(f), f) << std::hex << u;
  }
}

TEST(FoldTableTest, CodePointsAreTakenAs16BitUnits) {
  EXPECT_EQ(FoldCodePoint(0x10041), static_cast<uint32_t>('a'));
  EXPECT_EQ(FoldCodePoint(0x1F600), 0xF600u);
  EXPECT_EQ(FoldCodePoint(0x12000), 0u);  // 0x2000: general punctuation
  EXPECT_EQ(FoldCodePoint(-1), 0xFFFFu);
  EXPECT_EQ(FoldCodePoint('E'), static_cast<uint32_t>('e'));
}

TEST(CompareFoldedTest, PunctuationAndCaseAreIgnored) {
  int32_t raw = 0;
  EXPECT_EQ(CompareFolded("Hello-World", "HelloWorld", &raw), 0);
  EXPECT_EQ(raw, '-' - 'W');
  EXPECT_EQ(CompareFolded("HelloWorld", "Hello World.", &raw), 0);
  EXPECT_EQ(raw, 'W' - ' ');
  EXPECT_EQ(CompareFolded("hello world", "hello world", &raw), 0);
  EXPECT_EQ(raw, 0);
  EXPECT_EQ(CompareFolded("", "...", &raw), 0);
  EXPECT_LT(raw, 0);
  EXPECT_LT(CompareFolded("abc", "abd", nullptr), 0);
  EXPECT_LT(CompareFolded("ab", "abc", nullptr), 0);
  EXPECT_GT(CompareFolded("b", "A", nullptr), 0);
  EXPECT_EQ(CompareFolded(nullptr, "", nullptr), 0);
  EXPECT_EQ(CompareFolded("ＡＢＣ", "abc", nullptr), 0);  // full-width letters
}

TEST(CompareFoldedTest, DefaultOrderBreaksTiesByRawThenBytes) {
  EXPECT_NE(CompareFoldedDefault("Éclair", "eclair"), 0);
  EXPECT_EQ(CompareFolded("Éclair", "eclair", nullptr), 0);
  EXPECT_LT(CompareFoldedDefault("Éclair", "ecole"), 0);
  EXPECT_LT(CompareFoldedDefault("eclair", "ecole"), 0);
  EXPECT_GT(CompareFoldedDefault("eclair", "Eclair"), 0);
  EXPECT_EQ(CompareFoldedDefault("same", "same"), 0);
  // Different malformed sequences decode alike (0xFFFF) but are different texts.
  EXPECT_NE(CompareFoldedDefault("x\xFF", "x\xFE"), 0);
  EXPECT_NE(CompareFoldedDefault("\xC0\x80", "\xE0\x80\x80"), 0);
  // A supplementary character counts as its low 16 bits: U+10041 folds as the letter A, and
  // U+1F600 (0xF600) sorts below U+FFFD.
  int32_t raw = 0;
  EXPECT_EQ(CompareFolded("\xF0\x90\x81\x81", "a", &raw), 0);
  EXPECT_EQ(raw, 'A' - 'a');
  EXPECT_LT(CompareFolded("\xF0\x9F\x98\x80", "\xEF\xBF\xBD", nullptr), 0);
  EXPECT_NE(CompareFoldedDefault("\xF0\x90\x81\x81", "a"), 0);
}

TEST(CompareTitlesTest, SkipsLeadingArticles) {
  EXPECT_LT(CompareTitles("The Beatles", "Blur"), 0);
  EXPECT_GT(CompareTitles("The Beatles", "Abba"), 0);
  EXPECT_LT(CompareTitles("Beatles", "The Beatles"), 0);  // index 0 before index 3
  EXPECT_GT(CompareTitles("the beatles", "Beatles"), 0);
  EXPECT_EQ(CompareTitles("L'Amour", "amour") > 0, true);
  EXPECT_LT(CompareTitles("Einen Tag", "Eine Zeit"), 0);  // "einen " skipped -> tag < zeit
  EXPECT_GT(CompareTitles("Theory", "The Ory"), 0);       // "theory" is not "the "
  // Same article, same folded rest: the raw difference decides.
  EXPECT_LT(CompareTitles("The Beatles", "The beatles"), 0);
  // "a " has index 0, like no article: such titles are equal when the rests are identical.
  EXPECT_EQ(CompareTitles("A Song", "Song"), 0);
}

// Random short texts from a mix of alphabets, with many near-equal forms so that ties in the
// folded order are common and the tie-breaks are exercised.
std::vector<std::string> RandomTexts(size_t count, uint32_t seed) {
  static const std::vector<std::string> pieces = [] {
    std::vector<std::string> p = {"a", "A", "b", "B", "e", "z", "0", "9", " ", "-", ".", "'", "the ", "The ", "l'",
                                  "eine ", "un ", "a ",
                                  // malformed and unusual bytes
                                  "\xFF", "\xFE", "\x80", "\xC3", "\xE2\x82", "\xC0\x80", "\xE0\x80\x80",
                                  "\xF8\x88\x80\x80\x80", "\xFD\xBF\xBF\xBF\xBF\xBF"};
    for (char32_t c : {U'é',  U'É', U'è',      U'ë',      U'Å',          U'ø',          U'ß',         U'æ', U'Æ',
                       U'ÿ',  U'×', U'©',      U'µ',      U'Ł',          U'ſ',          U'ǅ',         U'Ά', U'α',
                       U'ς',  U'σ', U'Ё',      U'е',      U'中',         U'文',         U'ア',        U'ｱ', U'Ａ',
                       U'ａ', U'—', U'\uFFFD', U'\uFFFF', U'\U00010041', U'\U0001F600', U'\U0010FFFF'}) {
      p.push_back(Utf8(c));
    }
    return p;
  }();
  std::mt19937 rng(seed);
  std::uniform_int_distribution<size_t> length(0, 5);
  std::uniform_int_distribution<size_t> pick(0, pieces.size() - 1);
  std::vector<std::string> texts;
  for (size_t i = 0; i < count; ++i) {
    std::string s;
    for (size_t n = length(rng); n > 0; --n) s += pieces[pick(rng)];
    texts.push_back(s);
  }
  return texts;
}

using Comparator = int32_t (*)(const char*, const char*);
int32_t FoldedOnly(const char* a, const char* b) { return CompareFolded(a, b, nullptr); }

void ExpectConsistentOrder(Comparator cmp, const char* name) {
  const std::vector<std::string> texts = RandomTexts(2000, 17);
  // Antisymmetry over every pair of a subset.
  for (size_t i = 0; i < 600; ++i) {
    for (size_t j = 0; j < 600; ++j) {
      const int ab = Sign(cmp(texts[i].c_str(), texts[j].c_str()));
      const int ba = Sign(cmp(texts[j].c_str(), texts[i].c_str()));
      ASSERT_EQ(ab, -ba) << name << ": '" << texts[i] << "' vs '" << texts[j] << "'";
    }
  }
  // Transitivity: after a (merge) sort every earlier text is not above any later one. For an
  // inconsistent comparator some pair of the sorted sequence is out of order.
  std::vector<std::string> sorted = texts;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [cmp](const std::string& a, const std::string& b) { return cmp(a.c_str(), b.c_str()) < 0; });
  for (size_t i = 0; i < sorted.size(); ++i) {
    for (size_t j = i + 1; j < sorted.size(); ++j) {
      ASSERT_LE(cmp(sorted[i].c_str(), sorted[j].c_str()), 0)
          << name << ": '" << sorted[i] << "' (" << i << ") vs '" << sorted[j] << "' (" << j << ")";
    }
  }
  // And directly over random triples: a <= b and b <= c imply a <= c; equality is transitive.
  std::mt19937 rng(99);
  std::uniform_int_distribution<size_t> pick(0, texts.size() - 1);
  for (int n = 0; n < 200000; ++n) {
    const char* a = texts[pick(rng)].c_str();
    const char* b = texts[pick(rng)].c_str();
    const char* c = texts[pick(rng)].c_str();
    const int ab = Sign(cmp(a, b));
    const int bc = Sign(cmp(b, c));
    if (ab <= 0 && bc <= 0) {
      const int ac = Sign(cmp(a, c));
      ASSERT_LE(ac, 0) << name;
      if (ab < 0 || bc < 0) {
        ASSERT_LT(ac, 0) << name;
      }
    }
  }
}

TEST(CollationOrderTest, ComparatorsAreConsistentOrders) {
  ExpectConsistentOrder(&CompareFoldedDefault, "CompareFoldedDefault");
  ExpectConsistentOrder(&CompareTitles, "CompareTitles");
  ExpectConsistentOrder(&FoldedOnly, "CompareFolded");
}

TEST(CollationOrderTest, DefaultOrderIsEqualOnlyForIdenticalTexts) {
  const std::vector<std::string> texts = RandomTexts(800, 5);
  for (const std::string& a : texts) {
    for (const std::string& b : texts) {
      ASSERT_EQ(CompareFoldedDefault(a.c_str(), b.c_str()) == 0, a == b) << "'" << a << "' vs '" << b << "'";
    }
  }
}

TEST(ShortenNameTest, CopyUtf8BoundedNeverSplitsACharacter) {
  char buffer[8];
  CopyUtf8Bounded(buffer, "abcdefghij", sizeof buffer);
  EXPECT_STREQ(buffer, "abcdefg");
  CopyUtf8Bounded(buffer, "abcdé", 6);  // é would need bytes 4 and 5
  EXPECT_STREQ(buffer, "abcd");
  CopyUtf8Bounded(buffer, "ab", sizeof buffer);
  EXPECT_STREQ(buffer, "ab");
  CopyUtf8Bounded(buffer, "ab", 1);
  EXPECT_STREQ(buffer, "");
  buffer[0] = 'x';
  CopyUtf8Bounded(buffer, "ab", 0);  // no room at all: nothing written
  EXPECT_EQ(buffer[0], 'x');
}

TEST(ShortenNameTest, KeepExtension) {
  char buffer[64];
  const std::string long_name = std::string(296, 'n') + ".mp3";
  ShortenNameKeepExtension(buffer, long_name.c_str(), sizeof buffer);
  EXPECT_EQ(std::string(buffer), std::string(59, 'n') + ".mp3");
  EXPECT_EQ(std::strlen(buffer), 63u);

  // A cut falling inside a two-byte character steps back before it.
  std::string accented;
  for (int i = 0; i < 40; ++i) accented += "é";
  accented += ".flac";
  ShortenNameKeepExtension(buffer, accented.c_str(), 15);  // head of 9 bytes: 4 characters
  EXPECT_STREQ(buffer, "éééé.flac");

  ShortenNameKeepExtension(buffer, "short.mp3", sizeof buffer);
  EXPECT_STREQ(buffer, "short.mp3");
  ShortenNameKeepExtension(buffer, "noextensionatall", 8);
  EXPECT_STREQ(buffer, "noexten");
  // An extension longer than the room is itself cut, on a character boundary.
  ShortenNameKeepExtension(buffer, "a.ééééé", 6);  // extension ".é", head "a."
  EXPECT_STREQ(buffer, "a..é");
  // In place.
  char same[32] = "a-rather-long-title-here.ogg";
  ShortenNameKeepExtension(same, same, 12);
  EXPECT_STREQ(same, "a-rathe.ogg");
}

TEST(ShortenNameTest, Bytes) {
  char buffer[32];
  ShortenNameBytes(buffer, "abcdefgh.txt", 8, '.');
  EXPECT_STREQ(buffer, "abc.txt");
  ShortenNameBytes(buffer, "abc.txt", 8, '.');
  EXPECT_STREQ(buffer, "abc.txt");
  ShortenNameBytes(buffer, "abcdefghijk", 8, '.');
  EXPECT_STREQ(buffer, "abcdefg");
  ShortenNameBytes(buffer, "a.verylongtail", 8, '.');  // tail cut to size - 2 bytes
  EXPECT_STREQ(buffer, "a.veryl");
  ShortenNameBytes(buffer, "éé.x", 4, '.');  // bytes, not characters
  EXPECT_STREQ(buffer, "\xC3.x");
}

}  // namespace
}  // namespace ostak
