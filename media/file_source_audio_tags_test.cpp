// Write-back of committed records through the Ogg Vorbis, FLAC, WAV and WMA tag writers and the
// M3U, PLS and ASX playlist writers: the files change, the readers find the new values, and
// the record stores the new file size.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "core/attribute_set.h"
#include "core/text.h"
#include "host/drive_map.h"
#include "media/file_source.h"
#include "media/handler_factory.h"
#include "media/playlist_blob.h"
#include "testing/audio_tags.h"
#include "testing/temp_dir.h"

namespace ostak {
namespace {

namespace fs = std::filesystem;
using test_support::AudioData;
using test_support::RecordingTagSink;
using ::testing::ElementsAre;

// Collects the entries of a playlist file in the order the reader hands them over. The title is
// dropped, since the tests compare entries only.
class EntrySink : public IPlaylistSink {
 public:
  void SetTitle(const std::string&) override {}
  HRESULT AddEntry(const std::string& path) override {
    entries.push_back(path);
    return S_OK;
  }
  std::vector<std::string> entries;
};

class FileSourceAudioTagsTest : public test_support::MusicDriveTest {
 protected:
  FileSourceAudioTagsTest() : MusicDriveTest("fsaudio") {}

  // A record committed with the write-back off, then opened for a change.
  RefPtr<IAttributeSet> Add(FileSource* source, int32_t fid, const std::string& type, const std::string& path) {
    // The first commit runs inside Lock, where this thread's commits are not written back, so the
    // file at `path` may be missing. The returned set is opened afresh by fid, and committing it
    // outside Lock is what triggers the write-back under test.
    RefPtr<IAttributeSet> r;
    EXPECT_EQ(source->GetDatabase()->CreateRecord(&r), S_OK);
    r->Clear();
    // Must be a multiple of 16 and at least 256, or OpenRecord below answers E_NOT_FOUND; the
    // tests use 288, 304, 320 and so on.
    r->SetInt(std::string("fid"), fid);
    r->SetString(std::string("type"), type);
    r->SetString(std::string("path"), path);
    r->SetString(std::string("title"), "Old " + std::to_string(fid));
    r->SetInt(std::string("tracknr"), 3);
    r->SetInt(std::string("duration"), 61000);
    source->Lock();
    EXPECT_EQ(r->Commit(), S_OK);
    source->Unlock();
    RefPtr<IAttributeSet> open;
    EXPECT_EQ(source->GetDatabase()->OpenRecord(fid, &open), S_OK);
    return open;
  }
};

TEST_F(FileSourceAudioTagsTest, CommittedTracksRewriteTheirFiles) {
  FileSource source("E:\\music", kFsoTemporary, "");
  ASSERT_EQ(source.Open(), S_OK);
  const char* files[] = {"tagged.ogg", "tagged.flac", "tagged.wav", "tagged.wma"};
  int32_t fid = 288;
  for (const char* name : files) {
    // The write-back rewrites the copy, so the shared test data stays unchanged.
    fs::copy_file(AudioData(name), Host(name));
    RefPtr<IAttributeSet> r = Add(&source, fid, "tune", std::string("E:\\music\\") + name);
    r->SetString(std::string("title"), "Written Back");
    // UTF-8 bytes of "Ünï", so text outside ASCII has to survive each tag format.
    r->SetString(std::string("artist"), "\xc3\x9cn\xc3\xaf");
    ASSERT_EQ(r->Commit(), S_OK) << name;

    // Reads the tags from the file itself; the record would show the new title even if the file
    // had not changed.
    std::unique_ptr<ITagReader> reader;
    ASSERT_EQ(CreateTagReader(Host(name), {}, &reader), S_OK);
    RecordingTagSink sink;
    ASSERT_EQ(reader->ReadTags(Host(name), &sink), S_OK) << name;
    EXPECT_EQ(sink.Str("title"), "Written Back") << name;
    EXPECT_EQ(sink.Str("artist"), "\xc3\x9cn\xc3\xaf") << name;
    // A reader may deliver the track number as a number or as text. When the name is present but
    // its text is empty, the number is taken, so both 3 and "3" compare as "3".
    const std::string track =
        sink.Has("tracknr") && sink.Str("tracknr").empty() ? std::to_string(sink.Int("tracknr")) : sink.Str("tracknr");
    EXPECT_EQ(track, "3") << name;
    RefPtr<IAttributeSet> stored;
    ASSERT_EQ(source.GetDatabase()->OpenRecord(fid, &stored), S_OK);
    // Add sets no "length", so this value comes from the commit that rewrote the file.
    EXPECT_EQ(stored->GetInt(std::string("length")), static_cast<int32_t>(fs::file_size(Host(name)))) << name;
    fid += 16;
  }
}

TEST_F(FileSourceAudioTagsTest, CommittedPlaylistsAreWrittenInTheirFormat) {
  FileSource source("E:\\music", kFsoTemporary, "");
  ASSERT_EQ(source.Open(), S_OK);
  // Only the records of the two tracks are needed; neither file is created. The second lies in a
  // subfolder, so its entry has to come back with the folder kept.
  Add(&source, 288, "tune", "E:\\music\\a.ogg");
  Add(&source, 304, "tune", "E:\\music\\sub\\b.flac");
  int32_t fid = 320;
  for (const char* name : {"list.m3u", "list.pls", "list.asx"}) {
    RefPtr<IAttributeSet> r = Add(&source, fid, "playlist", std::string("E:\\music\\") + name);
    // Each pair starts with the fid of a member; 288 before 304 gives the order expected from the
    // file.
    ASSERT_EQ(StorePlaylistAttribute(r.get(), {{288, 0}, {304, 0}}), S_OK);
    ASSERT_EQ(r->Commit(), S_OK) << name;
    // Add's commit under Lock wrote no playlist file, so the one found here comes from the commit
    // just above.
    ASSERT_TRUE(fs::exists(Host(name))) << name;
    std::unique_ptr<IPlaylistReader> reader;
    ASSERT_EQ(CreatePlaylistReader(std::string("E:\\music\\") + name, &reader), S_OK);
    EntrySink sink;
    ASSERT_EQ(reader->Read(&sink), S_OK) << name;
    EXPECT_THAT(sink.entries, ElementsAre("E:\\music\\a.ogg", "E:\\music\\sub\\b.flac")) << name;
    RefPtr<IAttributeSet> stored;
    ASSERT_EQ(source.GetDatabase()->OpenRecord(fid, &stored), S_OK);
    EXPECT_EQ(stored->GetInt(std::string("length")), static_cast<int32_t>(fs::file_size(Host(name)))) << name;
    fid += 16;
  }
}

}  // namespace
}  // namespace ostak
