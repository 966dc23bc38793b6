// The x17's files and playlists through the library, against a virtual player with one drive
// and with two: find it, open its channel, send three tagged MP3 files and a playlist, list
// them with their attributes, receive them back byte for byte, change a title (the tag in the
// player's file changes), delete one, and see a file copied onto a drive by hand at the next
// listing. Also the content slots' guards: an index past the last drive, an unknown fid, a
// read-only file, a failed replacement, and a path off the player for ReceiveFile.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/attribute_bag.h"
#include "core/paths.h"
#include "core/streams.h"
#include "host/trace_sink.h"
#include "media/file_source.h"
#include "media/handler_factory.h"
#include "player/device.h"
#include "player/fid_list.h"
#include "player/msc/kel_channel_msc.h"
#include "player/msc/msc_content_database.h"
#include "player/msc/msc_file_writer.h"
#include "testing/audio_tags.h"
#include "testing/player_fixtures.h"
#include "testing/scoped_virtual_players.h"
#include "testing/temp_dir.h"
#include "virtual/virtual_players.h"

namespace ostak {
namespace {

namespace fs = std::filesystem;
using test_support::ReadFileBytes;

constexpr int32_t kX17 = 0x7100;

using Listener = test_support::CollectingListener;

class Files : public IChannelVisitor {
 public:
  bool Visit(AttributeBagHolder& item) override {
    by_name[item.GetString("name")] = item;
    return true;
  }
  std::map<std::string, AttributeBagHolder> by_name;
};

class Playlists : public IChannelVisitor {
 public:
  bool Visit(AttributeBagHolder&) override {
    ++storages;
    return true;
  }
  bool VisitItem(uint16_t, AttributeBagHolder& item, uint32_t* id) override {
    *id = next_id++;
    names[*id] = item.GetString("name");
    return true;
  }
  void VisitPlaylistMembers(uint32_t playlist, const std::vector<uint32_t>& members) override {
    std::vector<std::string> m;
    for (uint32_t id : members) m.push_back(names[id]);
    lists[names[playlist]] = m;
  }
  int storages = 0;
  uint32_t next_id = 1;
  std::map<uint32_t, std::string> names;
  std::map<std::string, std::vector<std::string>> lists;
};

class Tags : public ITagSink {
 public:
  void SetInt(const std::string&, int32_t) override {}
  void SetString(const std::string& name, const std::string& value) override { values[name] = value; }
  std::map<std::string, std::string> values;
};

std::map<std::string, std::string> ReadTags(const std::string& path) {
  std::unique_ptr<ITagReader> reader;
  Tags tags;
  EXPECT_EQ(CreateTagReader(path, {}, &reader), S_OK);
  if (reader) {
    EXPECT_EQ(reader->ReadTags(path, &tags), S_OK);
  }
  return tags.values;
}

class MscContentTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    host::SetTraceToStderr(false);
    const std::string ini =
        "[x17]\nidentity=0000000100000002\ncapabilities=0x00024000\ndrives=" + std::to_string(GetParam()) + "\n";
    players_.Install(ini);
    Listener listener;
    std::unique_ptr<IDeviceFinder> finder(CreateDeviceFinder(&listener, nullptr));
    ASSERT_TRUE(finder);
    ASSERT_EQ(finder->FindByProductId(kX17), S_OK);
    ASSERT_EQ(listener.devices.size(), 1u);
    device_ = listener.devices[0];
    IChannel* channel = nullptr;
    ASSERT_EQ(device_->OpenChannel(&channel), S_OK);
    channel_.reset(channel);
  }
  void TearDown() override { host::SetTraceToStderr(true); }

  fs::path DriveFolder(int n) { return players_.dir() / "x17" / std::to_string(n); }

  AttributeBagHolder SendTrack(uint32_t storage, const std::string& sample, const std::string& title) {
    AttributeBagHolder bag;
    bag.SetString("type", "tune");
    bag.SetString("codec", "mp3");
    bag.SetString("title", title);
    bag.SetString("artist", "Band");
    bag.SetString("flags", ";autosync;");
    const std::string bytes = ReadFileBytes(sample);
    MemoryDataSource source(bytes.data(), bytes.size());
    EXPECT_EQ(channel_->SendFile(storage, bag, &source, nullptr), S_OK) << title;
    return bag;
  }

  Files List(uint32_t storage) {
    Files files;
    EXPECT_EQ(channel_->EnumerateFiles(storage, &files), S_OK);
    return files;
  }

  test_support::ScopedVirtualPlayers players_{"content"};
  RefPtr<IDevice> device_;
  std::unique_ptr<IChannel> channel_;
};

std::string Sample(const char* name) { return std::string(OSTAK_TEST_DATA_DIR) + "/mp3/" + name; }

TEST_P(MscContentTest, SendListReceiveUpdateDeleteAndHandCopiedFiles) {
  const uint32_t last = static_cast<uint32_t>(GetParam() - 1);
  AttributeBagHolder one = SendTrack(0, Sample("v23_full.mp3"), "One");
  AttributeBagHolder two = SendTrack(0, Sample("v24_utf8.mp3"), "Two");
  AttributeBagHolder three = SendTrack(last, Sample("xing_vbr.mp3"), "Three");
  for (AttributeBagHolder* b : {&one, &two, &three}) {
    EXPECT_GE(b->GetInt("fid"), 288);
    EXPECT_NE(b->GetInt("fid_generation"), 0);
    EXPECT_THAT(b->GetString("name"), ::testing::MatchesRegex("^[A-Z]:\\\\Music\\\\.*\\.mp3$"));
  }

  // The playlist: an MSC fid list of the first two tracks.
  RefPtr<IFidList> list;
  ASSERT_EQ(channel_->CreateFidList(&list), S_OK);
  ASSERT_EQ(list->AddFromAttributes(one), S_OK);
  ASSERT_EQ(list->AddFromAttributes(two), S_OK);
  std::unique_ptr<ISeekableStream> serialized;
  ASSERT_EQ(list->Serialize(&serialized), S_OK);
  AttributeBagHolder playlist;
  playlist.SetString("type", "playlist");
  playlist.SetString("title", "Road");
  ASSERT_EQ(channel_->SendFile(0, playlist, serialized.get(), nullptr), S_OK);
  EXPECT_THAT(playlist.GetString("name"), ::testing::EndsWith("\\Music\\Road.m3u"));

  // Listing with attributes, and every file received byte for byte.
  std::map<std::string, AttributeBagHolder> all;
  for (uint32_t s = 0; s <= last; ++s) {
    for (auto& [name, bag] : List(s).by_name) all[name] = bag;
  }
  ASSERT_EQ(all.count(one.GetString("name")), 1u);
  ASSERT_EQ(all.count(three.GetString("name")), 1u);
  EXPECT_EQ(all.count(playlist.GetString("name")), 0u);  // playlists are listed by EnumeratePlaylists
  const AttributeBagHolder& listed = all[one.GetString("name")];
  EXPECT_EQ(listed.GetInt("fid"), one.GetInt("fid"));
  EXPECT_EQ(listed.GetString("type"), "tune");
  EXPECT_EQ(listed.GetString("codec"), "mp3");
  EXPECT_EQ(listed.GetString("flags"), ";autosync;");
  EXPECT_FALSE(listed.GetString("title").empty());
  EXPECT_EQ(listed.GetInt("length"), static_cast<int32_t>(fs::file_size(Sample("v23_full.mp3"))));
  for (auto [bag, sample] : {std::pair{&one, "v23_full.mp3"}, {&two, "v24_utf8.mp3"}, {&three, "xing_vbr.mp3"}}) {
    StringStream sink;
    const uint32_t storage = bag == &three ? last : 0;
    ASSERT_EQ(channel_->ReceiveFile(storage, *bag, &sink, nullptr), S_OK);
    EXPECT_TRUE(sink.content() == ReadFileBytes(Sample(sample))) << sample;
  }

  Playlists playlists;
  ASSERT_EQ(channel_->EnumeratePlaylists(&playlists), S_OK);
  EXPECT_EQ(playlists.storages, GetParam());
  EXPECT_THAT(playlists.lists[playlist.GetString("name")],
              ::testing::ElementsAre(one.GetString("name"), two.GetString("name")));

  // A new title: the tag inside the player's file changes.
  AttributeBagHolder change;
  change.SetInt("fid", one.GetInt("fid"));
  change.SetString("title", "Renamed");
  ASSERT_EQ(channel_->UpdateFileInfo(0, change), S_OK);
  EXPECT_EQ(ReadTags(one.GetString("name"))["title"], "Renamed");
  EXPECT_GT(change.GetInt("length"), 0);

  // Deleted: the file, its record, and the folder it emptied; the drive's root stays.
  AttributeBagHolder gone;
  gone.SetInt("fid", three.GetInt("fid"));
  ASSERT_EQ(channel_->DeleteFile(last, gone), S_OK);
  EXPECT_FALSE(FileExists(three.GetString("name")));
  EXPECT_EQ(List(last).by_name.count(three.GetString("name")), 0u);
  EXPECT_TRUE(fs::is_directory(DriveFolder(static_cast<int>(last))));

  // A file copied onto the last drive by hand appears at the next listing.
  fs::create_directories(DriveFolder(static_cast<int>(last)) / "Music" / "Hand");
  fs::copy_file(Sample("v22.mp3"), DriveFolder(static_cast<int>(last)) / "Music" / "Hand" / "hand.mp3");
  bool found = false;
  for (auto& [name, bag] : List(last).by_name) found = found || name.ends_with("\\Music\\Hand\\hand.mp3");
  EXPECT_TRUE(found);
}

TEST_P(MscContentTest, GuardsKeepTheFilesSafe) {
  const uint32_t past = static_cast<uint32_t>(GetParam());
  Files files;
  AttributeBagHolder bag;
  EXPECT_EQ(channel_->EnumerateFiles(past, &files), E_OUT_OF_RANGE);
  EXPECT_EQ(channel_->DeleteFile(past, bag), E_OUT_OF_RANGE);
  EXPECT_EQ(List(0).by_name.size(), 0u);  // a drive without music lists nothing

  AttributeBagHolder track = SendTrack(0, Sample("v23_full.mp3"), "Kept");
  const std::string original = ReadFileBytes(Sample("v23_full.mp3"));

  // Unknown fid: nothing changes.
  AttributeBagHolder unknown;
  unknown.SetInt("fid", 4096);
  MemoryDataSource nothing(original.data(), 0);
  EXPECT_EQ(channel_->SendFileVariant(0, unknown, &nothing, nullptr), S_OK);

  // A replacement whose source fails part way keeps the original file and record.
  class Failing : public MemoryDataSource {
   public:
    using MemoryDataSource::MemoryDataSource;
    HRESULT Read(void*, uint32_t, uint32_t*) override { return E_FAIL; }
  } failing(original.data(), original.size());
  AttributeBagHolder replace;
  replace.SetInt("fid", track.GetInt("fid"));
  EXPECT_TRUE(Failed(channel_->SendFileVariant(0, replace, &failing, nullptr)));
  std::string host;
  ASSERT_TRUE(HostPathOf(track.GetString("name"), &host));
  EXPECT_TRUE(ReadFileBytes(host) == original);
  EXPECT_EQ(List(0).by_name.count(track.GetString("name")), 1u);

  // ReceiveFile reads only the player's files.
  AttributeBagHolder off;
  off.SetString("name", Sample("v23_full.mp3"));
  StringStream sink;
  EXPECT_EQ(channel_->ReceiveFile(0, off, &sink, nullptr), E_ACCESSDENIED);
  EXPECT_TRUE(sink.content().empty());

  // A read-only file is not deleted and keeps its record.
  fs::permissions(host, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);
  AttributeBagHolder del;
  del.SetInt("fid", track.GetInt("fid"));
  EXPECT_EQ(channel_->DeleteFile(0, del), E_READ_ONLY);
  EXPECT_TRUE(fs::exists(host));

  // CompareTags: a differing title is reported and copied over.
  AttributeBagHolder a, b;
  a.SetString("title", "x");
  b.SetString("title", "y");
  b.SetString("artist", "z");
  uint8_t differs = 0;
  EXPECT_EQ(channel_->CompareTags(a, b, &differs), S_OK);
  EXPECT_EQ(differs, 1);
  EXPECT_EQ(a.GetString("title"), "y");
  EXPECT_EQ(channel_->CompareTags(a, b, &differs), S_OK);
  EXPECT_EQ(differs, 0);
}

// An MscFileWriter whose second block fails.
class SecondBlockFails : public MscFileWriter {
 public:
  using MscFileWriter::MscFileWriter;

 protected:
  HRESULT WriteRaw(const uint8_t* block, uint32_t length) override {
    return ++calls_ > 1 ? E_FAIL : MscFileWriter::WriteRaw(block, length);
  }
  int calls_ = 0;
};

TEST_P(MscContentTest, FileWriterCommitsWithRecordAndLeavesNothingOnFailure) {
  auto files_on_drive = [&] {
    std::vector<std::string> found;
    for (const auto& e : fs::recursive_directory_iterator(players_.dir())) {
      if (e.is_regular_file()) found.push_back(e.path().string());
    }
    std::sort(found.begin(), found.end());
    return found;
  };
  const std::string bytes = ReadFileBytes(Sample("v23_full.mp3"));
  DeviceFileWriter* raw = nullptr;
  ASSERT_EQ(channel_->CreateFileWriter(0, &raw), S_OK);
  std::unique_ptr<DeviceFileWriter> writer(raw);
  ASSERT_EQ(writer->Write(bytes.data(), static_cast<uint32_t>(bytes.size()), nullptr), S_OK);
  AttributeBagHolder bag;
  bag.SetString("type", "tune");
  bag.SetString("codec", "mp3");
  bag.SetString("title", "Written");
  bag.SetString("artist", "Band");
  ASSERT_EQ(writer->Flush(bag), S_OK);
  writer.reset();
  const std::string name = bag.GetString("name");
  EXPECT_THAT(name, ::testing::MatchesRegex("^[A-Z]:\\\\Music\\\\.*\\.mp3$"));
  EXPECT_GE(bag.GetInt("fid"), 288);
  Files listed = List(0);
  ASSERT_EQ(listed.by_name.count(name), 1u);
  EXPECT_EQ(listed.by_name[name].GetInt("fid"), bag.GetInt("fid"));
  EXPECT_EQ(listed.by_name[name].GetString("title"), "Written");
  StringStream sink;
  ASSERT_EQ(channel_->ReceiveFile(0, bag, &sink, nullptr), S_OK);
  std::string host_path;
  ASSERT_TRUE(HostPathOf(name, &host_path));
  // The record's tags are written back into the stored file, so it is compared with the drive.
  EXPECT_TRUE(sink.content() == ReadFileBytes(host_path));

  const std::vector<std::string> before = files_on_drive();
  const size_t listed_before = List(0).by_name.size();
  // A failed block: Flush fails, nothing is committed, no temporary file stays.
  {
    SecondBlockFails failing(dynamic_cast<KelChannelMsc*>(channel_.get()), name.substr(0, 3));
    ASSERT_EQ(failing.OpenFile(), S_OK);
    const std::string big(MscFileWriter::kBufferSize + 100, 'x');
    ASSERT_EQ(failing.Write(big.data(), static_cast<uint32_t>(big.size()), nullptr), S_OK);
    AttributeBagHolder other;
    other.SetString("type", "tune");
    other.SetString("codec", "mp3");
    other.SetString("title", "Broken");
    EXPECT_TRUE(Failed(failing.Flush(other)));
    EXPECT_EQ(failing.Close(), S_OK);
    EXPECT_EQ(files_on_drive(), before);
  }
  // Close without Flush leaves nothing.
  ASSERT_EQ(channel_->CreateFileWriter(0, &raw), S_OK);
  writer.reset(raw);
  ASSERT_EQ(writer->Write(bytes.data(), 100, nullptr), S_OK);
  EXPECT_EQ(writer->Close(), S_OK);
  EXPECT_EQ(files_on_drive(), before);
  writer.reset();
  EXPECT_EQ(files_on_drive(), before);
  EXPECT_EQ(List(0).by_name.size(), listed_before);
}

// Dies (SIGKILL) when the content database is about to write a playlist's file: after its name
// is chosen, before its content is written.
class KillAtPlaylistWrite : public IMediaSourceListener {
 public:
  void OnRecordChanged(uint32_t) override {}
  void OnRecordDeleted(uint32_t) override {}
  void OnRecordAdded(uint32_t) override {}
  void OnPlaylistChanged(uint32_t) override { raise(SIGKILL); }
};

// A send killed between the choice of a playlist's name and its content leaves no empty playlist
// under the name: the name is free for the next send, and nothing but the files sent is there.
TEST_P(MscContentTest, AKilledPlaylistSendLeavesNoEmptyPlaylist) {
  AttributeBagHolder one = SendTrack(0, Sample("v23_full.mp3"), "One");
  auto send_playlist = [&](AttributeBagHolder* playlist) {
    RefPtr<IFidList> list;
    EXPECT_EQ(channel_->CreateFidList(&list), S_OK);
    EXPECT_EQ(list->AddFromAttributes(one), S_OK);
    std::unique_ptr<ISeekableStream> serialized;
    EXPECT_EQ(list->Serialize(&serialized), S_OK);
    playlist->SetString("type", "playlist");
    playlist->SetString("title", "Road");
    return channel_->SendFile(0, *playlist, serialized.get(), nullptr);
  };
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto* msc = dynamic_cast<KelChannelMsc*>(channel_.get());
    if (!msc || !msc->content_database() || !msc->content_database()->GetFileSource()) _exit(1);
    KillAtPlaylistWrite killer;
    msc->content_database()->GetFileSource()->AddListener(&killer);
    AttributeBagHolder playlist;
    send_playlist(&playlist);
    _exit(2);  // not reached: the listener kills the send
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  std::vector<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(DriveFolder(0)))
    if (entry.is_regular_file()) names.push_back(entry.path().filename().string());
  EXPECT_EQ(std::count_if(names.begin(), names.end(), [](const std::string& n) { return n.ends_with(".m3u"); }), 0)
      << "an empty playlist under the chosen name";
  AttributeBagHolder playlist;
  ASSERT_EQ(send_playlist(&playlist), S_OK);
  EXPECT_THAT(playlist.GetString("name"), ::testing::EndsWith("\\Music\\Road.m3u")) << "the name is free again";
  EXPECT_THAT(ReadFileBytes(DriveFolder(0) / "Music" / "Road.m3u"), ::testing::HasSubstr("One.mp3"));
}

INSTANTIATE_TEST_SUITE_P(Drives, MscContentTest, ::testing::Values(1, 2));

}  // namespace
}  // namespace ostak
