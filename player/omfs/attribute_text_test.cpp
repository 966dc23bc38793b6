// Tests of the OMFS-disk players' attribute text: quoted values across lines and escapes, lines
// that carry no key, the kept failure, and profile texts that read back as they were written.
#include "player/omfs/attribute_text.h"

#include <gtest/gtest.h>

#include "core/attribute_bag.h"

namespace ostak {
namespace {

std::string Pairs(IAttributeSet* bag) {
  std::string out;
  for (int32_t i = 0; !bag->GetFieldName(i).empty(); ++i) out += bag->GetFieldName(i) + "[" + bag->GetString(i) + "]";
  return out;
}

TEST(ParseAttributeText, Table) {
  struct Case {
    const char* text;
    const char* pairs;
  };
  const Case cases[] = {
      {"a=1\nb=two words\n", "a[1]b[two words]"},
      {"a=x=y\nnoequals\n=orphan\nlast=end", "a[x=y]last[end]"},
      {"q=\"line1\nline2\"\nnext=1\n", "q[line1\nline2]next[1]"},
      {"q=\"say \\\"hi\\\" \\\\ \\n\"\n", "q[say \"hi\" \\ n]"},
      {"q=\"open to the end", "q[open to the end]"},
      {"inner=a\"b\"\n", "inner[a\"b\"]"},
      {"", ""},
  };
  for (const Case& c : cases) {
    AttributeBagHolder bag;
    EXPECT_EQ(ParseAttributeText(c.text, '=', '\n', bag.get()), S_OK) << c.text;
    EXPECT_EQ(Pairs(bag.get()), c.pairs) << c.text;
  }
}

// A bag that refuses some keys: the first failure is kept, a kept "not found" gives way.
class PickyBag : public AttributeBag {
 public:
  using AttributeBag::SetString;
  HRESULT SetString(const std::string& key, const std::string& text) override {
    if (key == "missing") return E_NOT_FOUND;
    if (key == "bad") return E_FAIL;
    if (key == "worse") return E_OUTOFMEMORY;
    return AttributeBag::SetString(key, text);
  }
};

TEST(ParseAttributeText, KeepsTheFirstRealFailureAndReadsOn) {
  RefPtr<IAttributeSet> bag(new PickyBag);
  bag->Clear();
  EXPECT_EQ(ParseAttributeText("missing=1\nbad=2\nworse=3\nok=4\n", '=', '\n', bag.get()), E_FAIL);
  EXPECT_EQ(bag->GetString("ok"), "4");
  EXPECT_EQ(ParseAttributeText("missing=1\nok=5\n", '=', '\n', bag.get()), E_NOT_FOUND);
  EXPECT_EQ(ParseAttributeText("a=1", '=', '\n', nullptr), E_INVALIDARG);
}

TEST(FormatAttributeText, LeavesOutEmptyValuesAndReadsBackUnchanged) {
  AttributeBagHolder bag;
  bag.SetString("title", "Song");
  bag.SetString("empty", "");
  bag.SetString("lyrics", "one\ntwo \"quoted\" \\ end");
  bag.SetString("quote", "\"starts with a quote");
  bag.SetInt("length", 0);  // a text "0" in a text bag: kept
  const std::string text = FormatAttributeText(bag.get());
  EXPECT_EQ(text.find("empty"), std::string::npos);
  EXPECT_EQ(text.substr(0, 11), "title=Song\n");
  AttributeBagHolder back;
  ASSERT_EQ(ParseAttributeText(text, '=', '\n', back.get()), S_OK);
  for (const char* key : {"title", "lyrics", "quote", "length"})
    EXPECT_EQ(back.GetString(key), bag.GetString(key)) << key;
  EXPECT_EQ(back->FindField("empty"), -1);
}

}  // namespace
}  // namespace ostak
