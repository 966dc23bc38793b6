// Tests of track-name patterns, unique playlist titles, the index-key normalisers and the
// attribute copy helpers.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "core/attribute_bag.h"
#include "media/attribute_copy.h"
#include "media/key_normalizers.h"
#include "media/track_naming.h"

namespace ostak {
namespace {

RefPtr<IAttributeSet> Bag(const std::vector<std::pair<std::string, std::string>>& fields) {
  RefPtr<IAttributeSet> bag;
  AttributeBag::Create(&bag);
  bag->Clear();
  for (const auto& [k, v] : fields) bag->SetString(k, v);
  return bag;
}

TEST(ExpandTrackFileName, ExpandsEveryCode) {
  RefPtr<IAttributeSet> full =
      Bag({{"tracknr", "7"}, {"artist", "AC/DC"}, {"title", "Back: In Black?"}, {"source", "Album"}});
  RefPtr<IAttributeSet> bare = Bag({{"tracknr", "0"}, {"title", "Song"}});
  struct Case {
    const char* pattern;
    IAttributeSet* record;
    const char* expected;
  } cases[] = {
      {"Music\\%T\\%-%N", full.get(), "Music\\Album\\07 - Back In Black"},
      {"Music\\%T\\%-%N", bare.get(), "Music\\Song"},  // empty album: the doubled '\' collapses
      {"%#|% |%_", full.get(), "07|07 |07_"},
      {"%#|% |%_", bare.get(), "||"},
      {"%a%t%R", full.get(), "ACDC - Album - ACDC_"},
      {"%a%t%R", bare.get(), ""},
      {"%A-%%-%x-%", full.get(), "ACDC-%--"},
      {"a%\xC3\xA9"
       "b%\xE2\x82\xAC"
       "c%\xF0\x9F\x8E\xB5",
       bare.get(), "abc"},                                             // unknown non-ASCII codes: whole characters
      {"%\xC3x", bare.get(), "x"},                                     // a cut-off character drops its lead byte only
      {"\\\\srv\\\\share\\\\%N", bare.get(), "\\\\srv\\share\\Song"},  // the UNC prefix stays
      {"ab\\\\\\\\c", bare.get(), "ab\\c"},                            // collapsed repeatedly
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_EQ(ExpandTrackFileName(c.pattern, c.record), c.expected);
  }
}

TEST(MakeUniqueTitle, NumbersShortensAndEndsAtEveryLimit) {
  const std::set<std::string> mix = {"Mix", "Mix 2"};
  struct Case {
    std::set<std::string> taken;
    const char* title;
    uint32_t limit;
    HRESULT result;
    const char* expected;
  } cases[] = {
      {mix, "Mix", 5, S_OK, "Mix 3"},
      {mix, "Mix", 4, S_OK, "Mi 2"},
      {mix, "Mix", 0, S_OK, "Mix 3"},
      {{}, "Mixtape", 3, S_OK, "Mix"},
      {{"Mix", "Mi 2"}, "Mix", 4, S_OK, "Mi 3"},
      {{"M"}, "M", 2, S_OK, " 2"},
      {{"M"}, "M", 1, E_OUT_OF_RANGE, ""},  // not even " 2" fits: ends with a code
      {{"Mi"}, "Mix", 2, S_OK, " 2"},
      // Characters, not bytes: "Ä" is two bytes and is never split.
      {{"ÄÖÜ"}, "ÄÖÜ", 4, S_OK, "ÄÖ 2"},
      {{"ÄÖÜ", "Ä 2"}, "ÄÖÜ", 3, S_OK, "Ä 3"},
      {{}, "ÄÖÜ", 2, S_OK, "ÄÖ"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.title) + " limit " + std::to_string(c.limit));
    std::string out;
    EXPECT_EQ(MakeUniqueTitle(c.taken, c.title, c.limit, &out), c.result);
    if (c.result == S_OK) {
      EXPECT_EQ(out, c.expected);
    }
  }
  // Every number that fits the limit taken: the search still ends, with a code.
  std::set<std::string> many = {"A"};
  for (int n = 2; n <= 9; ++n) many.insert(" " + std::to_string(n));
  std::string out;
  EXPECT_EQ(MakeUniqueTitle(many, "A", 2, &out), E_OUT_OF_RANGE);
  EXPECT_EQ(MakeUniqueTitle(many, "A", 3, &out), S_OK);
  EXPECT_EQ(out, "A 2");
}

class RecordingEmitter : public IKeyEmitter {
 public:
  HRESULT EmitFolded(const std::string& text) override {
    parts.push_back("F:" + text);
    return S_OK;
  }
  HRESULT EmitRaw(const std::string& text) override {
    parts.push_back("R:" + text);
    return S_OK;
  }
  std::vector<std::string> parts;
};

std::vector<std::string> Key(IKeyNormalizer& n, const std::string& text) {
  RecordingEmitter e;
  EXPECT_EQ(n.MakeKey(text, &e), S_OK);
  return e.parts;
}

TEST(KeyNormalizers, FoldArticlesPathsAndWideCharacters) {
  ArticleFoldKey artist;
  FoldKey fold;
  PathSeparatorKey path;
  using V = std::vector<std::string>;
  EXPECT_EQ(Key(artist, "The Beatles"), Key(artist, "beatles"));
  EXPECT_EQ(Key(artist, "The Beatles"), V{"F:beatles"});
  EXPECT_EQ(Key(artist, "L'Orchestre"), V{"F:orchestre"});
  EXPECT_EQ(Key(artist, "Theodorakis"), V{"F:theodorakis"});  // "the" without its space is no article
  EXPECT_EQ(Key(artist, ""), V{"F:"});
  EXPECT_EQ(Key(fold, "The Beatles"), V{"F:thebeatles"});  // punctuation and blanks fold to nothing
  EXPECT_EQ(Key(fold, ""), V{});
  EXPECT_EQ(Key(fold, "Ärger"), V{"F:arger"});
  // A character beyond U+FFFF is taken as its low 16 bits, as stored keys are made: U+1F600
  // becomes U+F600, U+10042 the letter b.
  EXPECT_EQ(Key(fold, "A\xF0\x9F\x98\x80"), V{"F:a\xEF\x98\x80"});
  EXPECT_EQ(Key(fold, "A\xF0\x90\x81\x82"), V{"F:ab"});
  EXPECT_EQ(Key(fold,
                "Ab\xF0\x90\x80\x80"
                "cd"),
            V{"F:ab"});  // U+10000 is 16-bit 0: the end
  EXPECT_EQ(Key(path, "D:\\Music\\A.mp3"), V{"R:D:/Music/A.mp3"});
}

TEST(CopyAttributes, CopiesAllExceptOrOnlyTheNamedFields) {
  RefPtr<IAttributeSet> source = Bag({{"title", "T"}, {"artist", "A"}, {"state", "changed"}});
  RefPtr<IAttributeSet> all = Bag({});
  ASSERT_EQ(CopyAttributes(all, source), S_OK);
  EXPECT_EQ(all->GetString(std::string("title")), "T");
  EXPECT_EQ(all->GetString(std::string("state")), "changed");

  RefPtr<IAttributeSet> except = Bag({});
  ASSERT_EQ(CopyAttributesExcept(except, source, {"state"}), S_OK);
  EXPECT_EQ(except->FindField("state"), -1);
  EXPECT_EQ(except->GetString(std::string("artist")), "A");

  RefPtr<IAttributeSet> only = Bag({});
  ASSERT_EQ(CopyAttributesOnly(only, source, {"title", "Artist"}), S_OK);  // exact names
  EXPECT_EQ(only->GetString(std::string("title")), "T");
  EXPECT_EQ(only->FindField("artist"), -1);
  EXPECT_EQ(CopyAttributes(only, nullptr), E_INVALIDARG);
}

}  // namespace
}  // namespace ostak
