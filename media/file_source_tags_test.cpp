// Write-back of committed track records into real MPEG files through the tag handlers: the
// file's tags change, the record stores the new file size, and a type without a handler
// refuses the commit.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/attribute_set.h"
#include "core/text.h"
#include "host/drive_map.h"
#include "media/file_source.h"
#include "media/handler_factory.h"
#include "media/mpeg/mp3_tag_reader.h"
#include "testing/audio_tags.h"
#include "testing/temp_dir.h"

namespace ostak {
namespace {

namespace fs = std::filesystem;
using test_support::ReadFileBytes;
using test_support::WriteFileBytes;

// Keeps the last value reported for each name, with numbers turned into decimal text so that one
// map serves both kinds.
class MapSink : public ITagSink {
 public:
  void SetInt(const std::string& name, int32_t value) override { values[name] = std::to_string(value); }
  void SetString(const std::string& name, const std::string& utf8) override { values[name] = utf8; }
  std::map<std::string, std::string> values;
};

class FileSourceTagsTest : public test_support::MusicDriveTest {
 protected:
  FileSourceTagsTest() : MusicDriveTest("fstags") {}

  // A track record written with the write-back off, then opened for a change.
  RefPtr<IAttributeSet> AddTrack(FileSource* source, int32_t fid, const std::string& path) {
    // Lock keeps the first commit away from the file, so a record can be stored even for a type
    // that has no tag writer. The set handed back is opened anew, and the caller's commit on it,
    // made outside Lock, is the one that reaches the file.
    RefPtr<IAttributeSet> r;
    EXPECT_EQ(source->GetDatabase()->CreateRecord(&r), S_OK);
    r->Clear();
    r->SetInt(std::string("fid"), fid);
    r->SetString(std::string("type"), "tune");
    r->SetString(std::string("path"), path);
    r->SetString(std::string("title"), "Old");
    r->SetInt(std::string("tracknr"), 3);
    source->Lock();
    EXPECT_EQ(r->Commit(), S_OK);
    source->Unlock();
    RefPtr<IAttributeSet> open;
    EXPECT_EQ(source->GetDatabase()->OpenRecord(fid, &open), S_OK);
    return open;
  }
};

TEST_F(FileSourceTagsTest, ACommittedTrackRewritesTheFilesTagsAndStoresItsSize) {
  const std::string host = Host("Song.MP3");
  // The upper-case extension is deliberate test input: the commit below must find the MPEG handler
  // for ".MP3" too.
  ASSERT_TRUE(WriteFileBytes(host, ReadFileBytes(std::string(OSTAK_TEST_DATA_DIR) + "/mp3/mpeg2_mono_junk.mp3")));
  FileSource source("E:\\music", kFsoTemporary, "");
  ASSERT_EQ(source.Open(), S_OK);
  RefPtr<IAttributeSet> r = AddTrack(&source, 288, "E:\\music\\Song.MP3");
  r->SetString(std::string("title"), "Written Back");
  r->SetString(std::string("artist"), "Ünï");
  ASSERT_EQ(r->Commit(), S_OK);

  MapSink sink;
  Mp3TagReader reader(host);
  ASSERT_EQ(reader.ReadTags(host, &sink), S_OK);
  // A tag missing from the file also fails here, since operator[] then yields an empty string.
  EXPECT_EQ(sink.values["title"], "Written Back");
  EXPECT_EQ(sink.values["artist"], "Ünï");
  // The track number was set only in AddTrack, under Lock, and not touched since; it is expected
  // in the file beside the two changed fields.
  EXPECT_EQ(sink.values["tracknr"], "3");
  RefPtr<IAttributeSet> stored;
  ASSERT_EQ(source.GetDatabase()->OpenRecord(288, &stored), S_OK);
  // AddTrack stores no "length"; the commit has to fill in the size the file has after its tags
  // were rewritten.
  EXPECT_EQ(stored->GetInt(std::string("length")), static_cast<int32_t>(fs::file_size(host)));
  EXPECT_EQ(stored->GetString(std::string("title")), "Written Back");
}

TEST_F(FileSourceTagsTest, ATypeWithoutHandlerRefusesTheCommit) {
  const std::string host = Host("a.aac");
  ASSERT_TRUE(WriteFileBytes(host, "0123456789"));
  FileSource source("E:\\music", kFsoTemporary, "");
  ASSERT_EQ(source.Open(), S_OK);
  // This succeeds although ".aac" has no handler, because the commit inside runs under Lock.
  RefPtr<IAttributeSet> r = AddTrack(&source, 288, "E:\\music\\a.aac");
  r->SetString(std::string("title"), "New");
  // The path lies inside the root and the file exists, so the missing handler is what decides the
  // result, and the caller gets that error from Commit itself.
  EXPECT_EQ(r->Commit(), E_NO_MEDIA_HANDLER);
  // The refused commit must leave all ten bytes as they were.
  EXPECT_EQ(ReadFileBytes(host), "0123456789");
}

}  // namespace
}  // namespace ostak
