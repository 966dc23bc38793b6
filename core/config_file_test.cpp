// Tests of the INI-style text models: line keeping and editing, entry documents, malformed input.
#include "core/config_file.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace ostak {
namespace {

using Kind = DynamicConfigFile::LineKind;

TEST(DynamicConfigFile, LoadClassifiesAndTrimsLines) {
  DynamicConfigFile f;
  // The last line has no LF and still counts, so this text gives seven lines.
  f.Load("  [playlist] \r\n# note\n; other\n\n\tFile1=a.mp3\t\r\ngarbage\nNumberOfEntries=2");
  std::vector<DynamicConfigFile::Line> want = {
      {Kind::kSection, "[playlist]"},
      {Kind::kOther, "# note"},
      {Kind::kOther, "; other"},
      {Kind::kOther, ""},
      {Kind::kKeyValue, "File1=a.mp3"},
      {Kind::kOther, "; ??? garbage"},
      {Kind::kKeyValue, "NumberOfEntries=2"},
  };
  EXPECT_EQ(f.Lines(), want);
  // Loading again replaces everything.
  f.Load("[x]\n");
  // The LF that ends the text starts no empty line after it, so one line remains, not two.
  EXPECT_EQ(f.Lines().size(), 1u);
}

TEST(DynamicConfigFile, CrLfReadsLikeLf) {
  DynamicConfigFile a, b;
  a.Load("[s]\nk=v\nn=0x10\n");
  b.Load("[s]\r\nk=v\r\nn=0x10\r\n");
  // Equal lines show that the CR is gone from the kept text itself, not just skipped during
  // lookup.
  EXPECT_EQ(a.Lines(), b.Lines());
  std::string v;
  int32_t n = 0;
  EXPECT_TRUE(b.GetString("s", "k", &v));
  EXPECT_EQ(v, "v");
  EXPECT_TRUE(b.GetInt("s", "n", &n));
  EXPECT_EQ(n, 16);
}

TEST(DynamicConfigFile, GetFindsKeysCaseInsensitivelyInEveryOccurrenceOfTheSection) {
  DynamicConfigFile f;
  // Finding "k" in "a" means passing [A], which lacks it, and the k=b of [B], then going on into
  // the second [a]. A search that stopped at the end of the first matching section would miss it.
  f.Load("k=outside\n[A]\nx=1\n[B]\nk=b\n[a]\nK=second=part\n");
  std::string v;
  EXPECT_TRUE(f.GetString("a", "k", &v));
  EXPECT_EQ(v, "second=part");  // value is everything after the first '='
  EXPECT_TRUE(f.GetString("b", "K", &v));
  EXPECT_EQ(v, "b");
  EXPECT_FALSE(f.GetString("", "k", &v));  // keys before any section belong to none
  EXPECT_FALSE(f.GetString("A", "kk", &v));
  // Names must match in full length: "AB" does not find [A].
  EXPECT_FALSE(f.GetString("AB", "x", &v));
}

TEST(DynamicConfigFile, GetIntReadsDecimalAndHex) {
  DynamicConfigFile f;
  // hex and HEX are the same key to a lookup, and both lines read 1*16 + 10 = 26, so the result
  // does not depend on which one is found. "12abc" reads up to the first non-digit.
  f.Load("[n]\nhex=0x1A\nHEX=0X1a\nneg=-12\nabc=abc\nempty=\npart=12abc\n");
  struct Case {
    const char* key;
    bool ok;
    int32_t value;
  } cases[] = {{"hex", true, 26},   {"neg", true, -12}, {"abc", false, 0},
               {"empty", false, 0}, {"part", true, 12}, {"missing", false, 0}};
  for (const Case& c : cases) {
    // 777 is the value of no case, so finding it afterwards proves that a failed GetInt left the
    // output alone.
    int32_t v = 777;
    EXPECT_EQ(f.GetInt("n", c.key, &v), c.ok) << c.key;
    EXPECT_EQ(v, c.ok ? c.value : 777) << c.key;  // written only on success
  }
}

TEST(DynamicConfigFile, SetStringReplacesInsertsOrAppends) {
  DynamicConfigFile f;
  f.Load("garbage\n[playlist]\nFile1=a.mp3\n[other]\nx=1\n");
  f.SetString("playlist", "file1", "b.mp3");  // existing key: replaced with the caller's spelling
  f.SetString("PLAYLIST", "Title1", "t");     // new key: right after the section line
  f.SetInt("newsec", "n", -5);                // new section: appended
  // Title1 stands above file1 because a new key goes directly under the section line, while the
  // replaced key keeps its place. The unreadable first line stays, in its comment form.
  EXPECT_EQ(f.Text(), "; ??? garbage\n[playlist]\nTitle1=t\nfile1=b.mp3\n[other]\nx=1\n[newsec]\nn=-5\n");
  int32_t n = 0;
  EXPECT_TRUE(f.GetInt("newsec", "n", &n));
  EXPECT_EQ(n, -5);
}

TEST(DynamicConfigFile, SharedBetweenThreads) {
  DynamicConfigFile f;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The file is shared by reference, but t is copied, since the loop changes it while the
    // threads run.
    threads.emplace_back([&f, t] {
      for (int i = 0; i < 200; ++i) {
        // Each thread writes only its own section, so the value read back must be i although set
        // and get are separate calls. Inserts by the other threads keep moving the lines, so
        // finding a line and editing it have to happen under one hold of the lock.
        f.SetInt("s" + std::to_string(t), "k" + std::to_string(i), i);
        int32_t v = -1;
        EXPECT_TRUE(f.GetInt("s" + std::to_string(t), "k" + std::to_string(i), &v));
        EXPECT_EQ(v, i);
      }
    });
  }
  for (auto& th : threads) th.join();
  // Four sections, each one header line plus 200 keys: 804 lines. A lost insert or a doubled
  // header would change the count.
  EXPECT_EQ(f.Lines().size(), 4u * 201u);
}

TEST(DynamicConfigFile, UsableThroughTheInterface) {
  std::unique_ptr<IConfigFile> f = std::make_unique<DynamicConfigFile>();
  f->SetInt("s", "k", 42);
  f->Flush();
  std::string v;
  EXPECT_TRUE(f->GetString("s", "k", &v));
  EXPECT_EQ(v, "42");
}

TEST(IniDocument, WriteStartsASectionWheneverItChanges) {
  IniDocument d;
  d.SetString("DriveInfo", "a", "1");
  d.SetString("DriveInfo", "b", "2");
  d.SetInt("Other", "c", 3);
  EXPECT_EQ(d.Write(), "[DriveInfo]\na=1\nb=2\n[Other]\nc=3\n");
  // Entries without a section come first without a header.
  IniDocument e;
  e.SetString("", "top", "x");
  e.SetString("S", "k", "v");
  // The old content must vanish, which shows that Write replaces the string instead of appending
  // to it.
  std::string out = "old";
  e.Write(&out);
  EXPECT_EQ(out, "top=x\n[S]\nk=v\n");
}

TEST(IniDocument, ParseWriteRoundTrip) {
  IniDocument d;
  // F splits at its first '=' and keeps "x=y". The comment and the noise line have no '=' and drop
  // out, and [Empty] goes too because only entries are stored. The '#' inside E's value starts no
  // comment.
  d.Parse("top=1\n[DriveInfo]\nE=\\\\?\\usb#1\nF=x=y\n; comment\nnoise\n[Empty]\n[Other]\nk=\n");
  EXPECT_EQ(d.Write(), "top=1\n[DriveInfo]\nE=\\\\?\\usb#1\nF=x=y\n[Other]\nk=\n");
  IniDocument again;
  again.Parse(d.Write());
  EXPECT_EQ(again.entries(), d.entries());
}

TEST(IniDocument, CrLfReadsLikeLf) {
  IniDocument lf, crlf;
  lf.Parse("[player1]\nkind=msc\nid=0x10\n");
  crlf.Parse("[player1]\r\nkind=msc\r\nid=0x10\r\n");
  EXPECT_EQ(crlf.entries(), lf.entries());
  EXPECT_EQ(crlf.GetStringOr("player1", "kind", ""), "msc");
  // Only the line end's CR goes; a CR inside a line stays.
  IniDocument mid;
  // The line ends in two CRs before the LF; one belongs to the line end, the other stays in the
  // value.
  mid.Parse("[s]\nk=a\rb\r\r\n");
  EXPECT_EQ(mid.GetStringOr("s", "k", ""), "a\rb\r");
}

TEST(IniDocument, NothingIsTrimmedAndNonAsciiNamesAreSkipped) {
  IniDocument d;
  d.Parse("[s]\n k = v \n[\xC3\xA9t\xC3\xA9]\nk=1\n[t]\n\xC3\xA9=2\nok=\xC3\xA9\n");
  EXPECT_EQ(d.GetStringOr("s", " k ", "-"), " v ");
  // The k=1 under the skipped section name must not land in [s], the section before it; the
  // fallback shows that it did not.
  EXPECT_EQ(d.GetStringOr("s", "k", "-"), "-");
  EXPECT_FALSE(d.HasSection("\xC3\xA9t\xC3\xA9"));
  EXPECT_EQ(d.KeysOf("t"), std::vector<std::string>{"ok"});
  EXPECT_EQ(d.GetStringOr("t", "ok", ""), "\xC3\xA9");  // values may be any text
}

TEST(IniDocument, LookupAndEnumeration) {
  IniDocument d;
  d.Parse("[Players]\ncount=2\n[p1]\nkind=msc\nfault=\n[P2]\nkind=usb\n[players]\nname=x\nCOUNT=3\n");
  EXPECT_EQ(d.SectionNames(), (std::vector<std::string>{"Players", "p1", "P2"}));
  // The two spellings form one section, and "count" keeps its first spelling although COUNT=3
  // overwrote its value.
  EXPECT_EQ(d.KeysOf("PLAYERS"), (std::vector<std::string>{"count", "name"}));
  EXPECT_EQ(d.KeysOf("none"), std::vector<std::string>{});
  EXPECT_EQ(d.GetIntOr("players", "count", 0), 3);  // the later line overwrote the value
  EXPECT_EQ(d.GetIntOr("p1", "missing", -1), -1);
  int32_t v = 9;
  EXPECT_TRUE(d.GetInt("p1", "fault", &v));  // exists, no digits: 0
  EXPECT_EQ(v, 0);
  EXPECT_TRUE(d.GetInt("p1", "kind", &v));
  EXPECT_EQ(v, 0);
  d.SetString("p2", "KIND", "net");
  EXPECT_EQ(d.GetStringOr("P2", "kind", ""), "net");
  // Six key lines were parsed, but COUNT only overwrote count, and setting KIND replaced kind, so
  // five entries remain.
  EXPECT_EQ(d.entries().size(), 5u);
  d.Clear();
  EXPECT_TRUE(d.empty());
  // Clear must empty the index along with the entries, or this lookup would follow an old index
  // into an empty list.
  EXPECT_FALSE(d.GetString("p1", "kind", nullptr));
}

// Malformed text: neither model may fail, and both keep what they can read.
TEST(ConfigText, MalformedInput) {
  std::string huge_value(1 << 20, 'v');
  std::string huge_name(100000, 'n');
  struct Case {
    // The texts with NUL bytes are built with an explicit length, 10 bytes each, because a plain
    // literal would end at the NUL.
    std::string text;
    std::string section, key;  // an entry expected afterwards ("" key: none)
    std::string value;
  } cases[] = {
      {"[open\nk=v\n", "", "k", "v"},                         // missing ']': not a section
      {"[s]\n=v\n", "s", "", "v"},                            // '=' without key
      {"[s]\n===\n", "s", "", "=="},                          //
      {"[]\nk=v\n", "", "k", "v"},                            // empty section name
      {"[s]\nk=" + huge_value + "\n", "s", "k", huge_value},  // huge line
      {"[" + huge_name + "]\nk=1", huge_name, "k", "1"},
      {std::string("[s]\nk=a\0b\n", 10), "s", "k", std::string("a\0b", 3)},  // NUL bytes
      {std::string("[s\0t]\nk=1\n", 10), std::string("s\0t", 3), "k", "1"},
      {"\n\n\r\n[", "", "", ""},
      {"]\n[\n=\n", "", "", ""},
      {std::string(5000, '['), "", "", ""},
      {std::string(5000, '\n'), "", "", ""},
  };
  for (const Case& c : cases) {
    IniDocument d;
    d.Parse(c.text);
    DynamicConfigFile f;
    f.Load(c.text);
    std::string v;
    // Cases with neither key nor value only have to get through Parse and Load. "=v" is still
    // checked, as its value is not empty.
    if (c.key.empty() && c.value.empty()) continue;
    EXPECT_TRUE(d.GetString(c.section, c.key, &v)) << c.text.substr(0, 40);
    EXPECT_EQ(v, c.value);
    // DynamicConfigFile finds no key that stands before the first section, so it is asked only
    // where a section is named.
    if (!c.section.empty()) {
      EXPECT_TRUE(f.GetString(c.section, c.key, &v)) << c.text.substr(0, 40);
      EXPECT_EQ(v, c.value);
    }
  }
}

TEST(ConfigText, ManyKeysParseQuickly) {
  std::string text = "[s]\n";
  // Comparing each new key with all earlier ones would take about 20 billion comparisons here; the
  // index avoids that.
  for (int i = 0; i < 200000; ++i) text += "k" + std::to_string(i) + "=" + std::to_string(i) + "\n";
  IniDocument d;
  d.Parse(text);
  EXPECT_EQ(d.entries().size(), 200000u);
  EXPECT_EQ(d.GetIntOr("S", "K199999", 0), 199999);
}

}  // namespace
}  // namespace ostak
