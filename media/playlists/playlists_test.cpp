// Tests of the M3U, PLS and ASX readers and writers: entry resolution, the formats' texts as
// players read them, the line and markup injections they must refuse, and the file
// replacement through a temporary file. ASX output is also parsed by Python's XML parser.
#include "media/playlists/playlists.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include "media/playlists/xml_reader.h"
#include "testing/temp_dir.h"
#include "testing/unprivileged.h"

namespace ostak {
namespace {

using test_support::ReadFileBytes;
using test_support::TempDir;
using test_support::WriteFileBytes;
using ::testing::ElementsAre;

// Checks the playlist readers, writers and factory against real files in a temporary folder, and
// drives the markup reader directly through its feed call. Reader tests write a small list, read
// it into a recording sink and compare the absolute library paths that come out. Writer tests add
// entries, call Write and compare the file's bytes, and several read the result back. The sink
// stores what it is handed before it decides its answer, so an entry it fails on is still
// recorded. Two tests let Python parse the ASX text, because the project's own reader does not
// check well-formedness.
class RecordingSink : public IPlaylistSink {
 public:
  void SetTitle(const std::string& title) override { titles.push_back(title); }
  HRESULT AddEntry(const std::string& path) override {
    entries.push_back(path);
    // fail_at counts from 1: with 2, the second entry is recorded and answered with E_FAIL. The
    // default 0 never matches, since at least one entry has been stored by now.
    return entries.size() == fail_at ? E_FAIL : S_OK;
  }
  std::vector<std::string> titles;
  std::vector<std::string> entries;
  size_t fail_at = 0;
};

// A host path in the library's form ("C:\tmp\x"), as the music library hands paths over.
std::string Lib(const std::filesystem::path& host) {
  std::string out = "C:" + host.string();
  for (char& c : out) {
    if (c == '/') c = '\\';
  }
  return out;
}

class PlaylistTest : public ::testing::Test {
 protected:
  std::string Write(const std::string& name, const std::string& text) {
    // EXPECT does not end the test, so a failed write is reported here and the code that reads the
    // file still runs.
    EXPECT_TRUE(WriteFileBytes(dir_.path() / name, text));
    return Lib(dir_.path() / name);
  }
  // Builds the path without creating anything. A subfolder in the name has to be written with '\'
  // to equal what the readers hand over.
  std::string In(const std::string& name) { return Lib(dir_.path()) + "\\" + name; }

  TempDir dir_{"playlists"};
};

TEST_F(PlaylistTest, M3uReaderResolvesLinesAndSkipsComments) {
  // Mixes CRLF and LF line ends and leaves the last line without one. "sub/../c.mp3" must fold to
  // c.mp3 in the list's folder, and "\abs\d.mp3" has a root but no drive, so it takes the C: of
  // the playlist's path.
  const std::string list =
      Write("list.m3u", "#EXTM3U\r\n#EXTINF:3,x - y\r\na.mp3\r\nsub\\b.mp3\nsub/../c.mp3\n\\abs\\d.mp3");
  RecordingSink sink;
  ASSERT_EQ(M3uPlaylistReader(list).Read(&sink), S_OK);
  EXPECT_THAT(sink.entries, ElementsAre(In("a.mp3"), In("sub\\b.mp3"), In("c.mp3"), "C:\\abs\\d.mp3"));
  // The #EXTINF text describes a track, so it must not arrive as the playlist's title.
  EXPECT_TRUE(sink.titles.empty());
}

TEST_F(PlaylistTest, M3uReaderStopsOnSinkFailureAndReportsMissingFile) {
  const std::string list = Write("list.m3u", "a.mp3\nb.mp3\nc.mp3\n");
  RecordingSink sink;
  // The second of three entries fails: the reader must pass on that very result and not offer the
  // third.
  sink.fail_at = 2;
  EXPECT_EQ(M3uPlaylistReader(list).Read(&sink), E_FAIL);
  EXPECT_EQ(sink.entries.size(), 2u);
  RecordingSink none;
  EXPECT_EQ(M3uPlaylistReader(In("missing.m3u")).Read(&none), HResultFromErrno(ENOENT));
}

TEST_F(PlaylistTest, PlsReaderCountsVersionsAndBoundsTheDeclaredCount) {
  RecordingSink sink;
  sink.fail_at = 1;  // ignored by the PLS reader
  // The section name is matched without regard to case, and Version may follow the entries. The
  // declared count of 2, not the number of File keys, decides how many entries are reported.
  ASSERT_EQ(PlsPlaylistReader(Write("a.pls", "[Playlist]\nNumberOfEntries=2\nFile1=x.mp3\nVersion=2\n")).Read(&sink),
            S_OK);
  // The missing File2 resolves to the playlist's own folder.
  EXPECT_THAT(sink.entries, ElementsAre(In("x.mp3"), Lib(dir_.path()) + "\\"));

  RecordingSink refused;
  // The version is judged before an entry is handed over, so a refused list leaves the sink empty.
  EXPECT_EQ(PlsPlaylistReader(Write("b.pls", "[playlist]\nVersion=3\nNumberOfEntries=1\nFile1=x.mp3\n")).Read(&refused),
            E_FAIL);
  EXPECT_TRUE(refused.entries.empty());

  RecordingSink bounded;
  ASSERT_EQ(PlsPlaylistReader(Write("c.pls", "[playlist]\nnumberofentries=2000000000\nFile1=x.mp3\n")).Read(&bounded),
            S_OK);
  // The file has three lines, so a count of two thousand million must not yield more than three
  // entries.
  EXPECT_LE(bounded.entries.size(), 3u);
}

TEST_F(PlaylistTest, AsxReaderReportsTitleAtDepthTwoAndEveryRef) {
  // The outer title is at depth 2 (asx, title) and is reported; the inner one is at depth 3 (asx,
  // entry, title) and is not. Refs count at either depth, names match in mixed case, and the ref
  // whose attribute has no value adds no entry.
  const std::string list = Write("a.asx",
                                 "<ASX version=\"3.0\"><Title>Mix &amp; Match</Title>\n"
                                 "<Entry><title>inner</title><Ref HREF=\"one &amp; two.wma\"/></Entry>\n"
                                 "<ref href=\"sub/three.mp3\"></ref><ref nohref/></asx>");
  RecordingSink sink;
  ASSERT_EQ(AsxPlaylistReader(list).Read(&sink), S_OK);
  EXPECT_THAT(sink.titles, ElementsAre("Mix & Match"));
  EXPECT_THAT(sink.entries, ElementsAre(In("one & two.wma"), In("sub\\three.mp3")));

  RecordingSink declared;
  // XmlReader finds no name character at '?', so the declaration starts an element with an empty
  // name that nothing ends. The title therefore sits one level deeper than in the list above.
  ASSERT_EQ(AsxPlaylistReader(Write("b.asx", "<?xml version=\"1.0\"?><asx><title>Mix</title></asx>")).Read(&declared),
            S_OK);
  EXPECT_TRUE(declared.titles.empty());  // the declaration counts as an element: depth 3

  RecordingSink stopped;
  stopped.fail_at = 1;
  EXPECT_EQ(AsxPlaylistReader(Write("c.asx", "<asx><ref href=\"a\"/><ref href=\"b\"/></asx>")).Read(&stopped), E_FAIL);
  EXPECT_EQ(stopped.entries.size(), 1u);
}

TEST(XmlReaderTest, ValuesSplitAcrossReadsAreWhole) {
  struct Names : XmlHandler {
    HRESULT Text(std::string_view) override { return S_OK; }
    HRESULT DefaultStart(std::string_view name) override {
      seen.emplace_back(name);
      return S_OK;
    }
    HRESULT DefaultEnd(std::string_view) override { return S_OK; }
    std::vector<std::string> seen;
  } names;
  // The element table is empty, so each tag falls through to DefaultStart and DefaultEnd.
  XmlReader reader(&names, {});
  const std::string text = "<alpha x=\"1\"><beta-gamma/>";
  // One byte per call cuts every name and value at every possible place; a reader that lost its
  // partial token between calls would report pieces such as "a" and "lpha".
  for (char c : text) ASSERT_EQ(reader.Feed(std::string_view(&c, 1), false), S_OK);
  EXPECT_EQ(reader.Feed({}, true), 1);
  EXPECT_THAT(names.seen, ElementsAre("alpha", "beta-gamma"));
  // An unknown entity and a zero code point stay as written instead of being dropped.
  EXPECT_EQ(XmlDecode("&lt;a&gt; &#65;&#x42; &bogus; &#0;"), "<a> AB &bogus; &#0;");
  EXPECT_EQ(XmlEscape("\"a&b<c>\"\t\n\r"), "&quot;a&amp;b&lt;c&gt;&quot;&#9;&#10;&#13;");
}

TEST_F(PlaylistTest, M3uWriterFormIsFixedByTheFirstEntry) {
  M3uPlaylistWriter plain(In("plain.m3u"));
  // An entry without title, artist or duration selects the plain form, so the tags of the second
  // entry are left out. Its name begins with '#', which a reader would skip as a comment, hence
  // the "./" in front.
  ASSERT_EQ(plain.AddEntry(In("a.mp3"), "", "", 0), S_OK);
  ASSERT_EQ(plain.AddEntry(In("#1.mp3"), "Title", "Artist", 5000), S_OK);
  ASSERT_EQ(plain.Write(), S_OK);
  EXPECT_EQ(ReadFileBytes(dir_.path() / "plain.m3u"), "a.mp3\n./#1.mp3\n");

  M3uPlaylistWriter extended(In("ext.m3u"));
  ASSERT_EQ(extended.AddEntry(In("sub\\a.mp3"), "T", "A", 3723004), S_OK);
  // Once the form is extended, even an entry without tags gets its #EXTINF line, with 0 and empty
  // names. The 3723004 ms of the first entry are cut to 3723 whole seconds.
  ASSERT_EQ(extended.AddEntry(In("b.mp3"), "", "", 0), S_OK);
  const std::string expected = "#EXTM3U\n#EXTINF:3723,T - A\nsub/a.mp3\n#EXTINF:0, - \nb.mp3\n";
  EXPECT_EQ(extended.GetOutputSize(), expected.size());
  ASSERT_EQ(extended.Write(), S_OK);
  EXPECT_EQ(ReadFileBytes(dir_.path() / "ext.m3u"), expected);
}

TEST_F(PlaylistTest, LineBreaksCannotAddLines) {
  M3uPlaylistWriter m3u(In("x.m3u"));
  // In a title or artist each CR and LF becomes one blank, so "\r\n" gives two and the forged
  // #EXTINF stays inside the line.
  ASSERT_EQ(m3u.AddEntry(In("a.mp3"), "t\r\n#EXTINF:1,evil", "a\nb", 1000), S_OK);
  // A path cannot be mended in the same way, because the changed text would name another file; the
  // entry is refused and the writer stays usable.
  EXPECT_EQ(m3u.AddEntry(In("b\n.mp3"), "", "", 0), E_INVALIDARG);
  ASSERT_EQ(m3u.Write(), S_OK);
  EXPECT_EQ(ReadFileBytes(dir_.path() / "x.m3u"), "#EXTM3U\n#EXTINF:1,t  #EXTINF:1,evil - a b\na.mp3\n");

  PlsPlaylistWriter pls(In("x.pls"));
  ASSERT_EQ(pls.AddEntry(In("a.mp3"), "t\nFile2=evil.mp3", "", 0), S_OK);
  EXPECT_EQ(pls.AddEntry(In("b\r.mp3"), "", "", 0), E_INVALIDARG);
  ASSERT_EQ(pls.Write(), S_OK);
  // Reading the list back proves that the "File2=" in the title was not taken for a key.
  RecordingSink sink;
  ASSERT_EQ(PlsPlaylistReader(In("x.pls")).Read(&sink), S_OK);
  EXPECT_THAT(sink.entries, ElementsAre(In("a.mp3")));
}

TEST_F(PlaylistTest, PlsWriterTextAndRoundTrip) {
  PlsPlaylistWriter writer(In("list.pls"));
  // Without a title the file name less its extension stands in, and 61500 ms become 61 seconds.
  // PLS puts the artist first ("Band - Name"), where the M3U form puts the title first.
  ASSERT_EQ(writer.AddEntry(In("sub\\song.mp3"), "", "", 61500), S_OK);
  ASSERT_EQ(writer.AddEntry(In("two.mp3"), "Name", "Band", 3723004), S_OK);
  ASSERT_EQ(writer.Write(), S_OK);
  EXPECT_EQ(ReadFileBytes(dir_.path() / "list.pls"),
            "[playlist]\nVersion=2\nNumberOfEntries=2\n"
            "File1=sub/song.mp3\nTitle1=song\nLength1=61\n"
            "File2=two.mp3\nTitle2=Band - Name\nLength2=3723\n");
  RecordingSink sink;
  ASSERT_EQ(PlsPlaylistReader(In("list.pls")).Read(&sink), S_OK);
  EXPECT_THAT(sink.entries, ElementsAre(In("sub\\song.mp3"), In("two.mp3")));
}

TEST_F(PlaylistTest, AsxWriterEscapesAndPythonParsesIt) {
  AsxPlaylistWriter writer(In("list.asx"));
  // 3723004 ms are 1 h, 2 min, 3 s and 4 ms, written "01:02:3.004" with the seconds not padded to
  // two digits. The second entry shows that an empty title, an empty author and a zero duration
  // leave their elements out.
  ASSERT_EQ(writer.AddEntry(In("R&B \"best\" <1>.wma"), "A<b>", "C&D", 3723004), S_OK);
  ASSERT_EQ(writer.AddEntry(In("sub\\plain.mp3"), "", "", 0), S_OK);
  ASSERT_EQ(writer.Write(), S_OK);
  EXPECT_EQ(ReadFileBytes(dir_.path() / "list.asx"),
            "<asx version=\"3.0\">\n<entry>\n <title>A&lt;b&gt;</title>\n <author>C&amp;D</author>\n"
            " <duration value=\"01:02:3.004\"/>\n <ref href=\"R&amp;B &quot;best&quot; &lt;1&gt;.wma\"/>\n</entry>\n"
            "<entry>\n <ref href=\"sub/plain.mp3\"/>\n</entry>\n</asx>\n");
  std::string out;
  const std::string file = (dir_.path() / "list.asx").string();
  ASSERT_EQ(test_support::RunCapturingOutput(
                "/usr/bin/python3 -c \"import sys, xml.etree.ElementTree as E; r = E.parse(sys.argv[1]).getroot(); "
                "print('|'.join(x.get('href') for x in r.iter('ref')))\" '" +
                    file + "'",
                &out),
            0)
      << out;
  EXPECT_EQ(out, "R&B \"best\" <1>.wma|sub/plain.mp3\n");
  RecordingSink sink;
  ASSERT_EQ(AsxPlaylistReader(In("list.asx")).Read(&sink), S_OK);
  EXPECT_THAT(sink.entries, ElementsAre(In("R&B \"best\" <1>.wma"), In("sub\\plain.mp3")));
}

TEST(PlaylistFactoryTest, ExtensionsPickTheirHandlers) {
  // Extensions match in either case, and wax and wmx share the ASX handlers.
  for (const char* path : {"a.m3u", "a.PLS", "a.asx", "a.wax", "a.WMX"}) {
    std::unique_ptr<IPlaylistReader> reader;
    std::unique_ptr<IPlaylistWriter> writer;
    ASSERT_EQ(CreatePlaylistReader(path, &reader), S_OK) << path;
    ASSERT_EQ(CreatePlaylistWriter(path, &writer), S_OK) << path;
    EXPECT_EQ(reader->path(), path);
  }
  std::unique_ptr<IPlaylistReader> reader;
  ASSERT_EQ(CreatePlaylistReader("x.wmx", &reader), S_OK);
  EXPECT_NE(dynamic_cast<AsxPlaylistReader*>(reader.get()), nullptr);
}

TEST_F(PlaylistTest, WriteViaTempReplacesWholeAndNeverFollowsALink) {
  const std::string target = Write("list.m3u", "old\n");
  ASSERT_TRUE(WriteFileBytes(dir_.path() / "victim", "keep"));
  // A link already stands under the temporary name. Writing through it would overwrite "victim",
  // so it has to be replaced, not opened.
  std::filesystem::create_symlink(dir_.path() / "victim", dir_.path() / "list.m3u.tmp");
  ASSERT_EQ(WriteFileViaTemp(target, "new\n"), S_OK);
  EXPECT_EQ(ReadFileBytes(dir_.path() / "list.m3u"), "new\n");
  EXPECT_EQ(ReadFileBytes(dir_.path() / "victim"), "keep");
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "list.m3u.tmp"));

  // A temporary name that cannot be made (a folder stands there): the old file stays whole.
  std::filesystem::create_directory(dir_.path() / "list.m3u.tmp");
  // The failure must come before the old list is touched.
  EXPECT_TRUE(Failed(WriteFileViaTemp(target, "newer\n")));
  EXPECT_EQ(ReadFileBytes(dir_.path() / "list.m3u"), "new\n");
}

TEST_F(PlaylistTest, AsxHrefsWithLineBreaksAndTabsReadBackTheSame) {
  const std::vector<std::string> names = {"cr\rname.mp3", "lf\nname.mp3", "tab\tname.mp3", "crlf\r\nname.mp3",
                                          "plain.mp3"};
  AsxPlaylistWriter writer(In("breaks.asx"));
  for (const std::string& name : names) ASSERT_EQ(writer.AddEntry(In(name), "T", "", 0), S_OK);
  ASSERT_EQ(writer.Write(), S_OK);
  const std::string file = (dir_.path() / "breaks.asx").string();
  // Only CR and tab are looked for, since the writer ends its own lines with LF.
  EXPECT_EQ(ReadFileBytes(file).find_first_of("\r\t"), std::string::npos);
  std::string out;
  ASSERT_EQ(test_support::RunCapturingOutput(
                "/usr/bin/python3 -c \"import sys, xml.etree.ElementTree as E; r = E.parse(sys.argv[1]).getroot(); "
                "print(repr([x.get('href') for x in r.iter('ref')]))\" '" +
                    file + "'",
                &out),
            0)
      << out;
  // Python's repr shows the control characters as escapes, which proves that they came through
  // attribute normalisation unchanged.
  EXPECT_EQ(out, "['cr\\rname.mp3', 'lf\\nname.mp3', 'tab\\tname.mp3', 'crlf\\r\\nname.mp3', 'plain.mp3']\n");
  RecordingSink sink;
  ASSERT_EQ(AsxPlaylistReader(In("breaks.asx")).Read(&sink), S_OK);
  std::vector<std::string> expected;
  for (const std::string& name : names) expected.push_back(In(name));
  EXPECT_EQ(sink.entries, expected);
}

TEST_F(PlaylistTest, AnOverlongValueIsDroppedAndTheRestRead) {
  // One byte over the limit is the shortest value that is dropped. The ref then has no href and
  // adds no entry, and the reader must find its place again for "b.mp3".
  const std::string huge(XmlReader::kMaxToken + 1, 'x');
  Write("long.asx", "<asx><entry><ref href=\"" + huge + "\"/></entry><title>" + huge +
                        "</title><entry><ref href=\"b.mp3\"/></entry></asx>");
  RecordingSink sink;
  ASSERT_EQ(AsxPlaylistReader(In("long.asx")).Read(&sink), S_OK);
  EXPECT_THAT(sink.entries, ElementsAre(In("b.mp3")));
}

// Every playlist writer replaces a file as the tag writers do: the mode stays, a link stays and
// the file it names changes, and a user who may not write the file is refused.
TEST_F(PlaylistTest, WritersKeepModesAndLinksAndRefuseUnwritableFiles) {
  const auto write = [](const std::string& path) -> HRESULT {
    std::unique_ptr<IPlaylistWriter> writer;
    if (HRESULT hr = CreatePlaylistWriter(path, &writer); Failed(hr)) return hr;
    if (HRESULT hr = writer->AddEntry(path + ".mp3", "T", "A", 1000); Failed(hr)) return hr;
    return writer->Write();
  };
  // The folder is open to everyone, so the refusal further down can come only from the file's own
  // mode and not from a temporary file that could not be created.
  std::filesystem::permissions(dir_.path(), std::filesystem::perms::all);
  for (const char* extension : {"m3u", "pls", "asx"}) {
    SCOPED_TRACE(extension);
    const std::string name = std::string("kept.") + extension;
    const std::string host = (dir_.path() / name).string();
    ASSERT_TRUE(WriteFileBytes(host, "old"));
    // 0640 differs from the 0644 that a new file gets under the common umask 022, so a mode that
    // was not carried over shows.
    ASSERT_EQ(chmod(host.c_str(), 0640), 0);
    ASSERT_EQ(write(Lib(host)), S_OK);
    EXPECT_NE(ReadFileBytes(host), "old");
    EXPECT_EQ(std::filesystem::status(host).permissions(), static_cast<std::filesystem::perms>(0640));

    const std::string link = (dir_.path() / (std::string("link.") + extension)).string();
    // The link's target is a bare name, which resolves against the link's own folder.
    std::filesystem::create_symlink(name, link);
    ASSERT_TRUE(WriteFileBytes(host, "old"));
    ASSERT_EQ(write(Lib(link)), S_OK);
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_NE(ReadFileBytes(host), "old");

    ASSERT_TRUE(WriteFileBytes(host, "old"));
    ASSERT_EQ(chmod(host.c_str(), 0444), 0);
    bool ran = false;
    // Root may write a file whatever its mode, so the attempt runs as another user. The answer 1
    // tells an unreadable file apart from the expected refusal.
    const uint32_t answer = test_support::RunUnprivileged(
        [&]() -> uint32_t { return access(host.c_str(), R_OK) != 0 ? 1 : static_cast<uint32_t>(write(Lib(host))); },
        &ran);
    ASSERT_TRUE(ran);
    EXPECT_EQ(static_cast<HRESULT>(answer), HResultFromErrno(EACCES));
    EXPECT_EQ(ReadFileBytes(host), "old");
    EXPECT_FALSE(std::filesystem::exists(host + ".tmp"));
  }
}

}  // namespace
}  // namespace ostak
