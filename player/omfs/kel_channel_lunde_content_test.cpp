// Tests of the OMFS-disk player channel's content side: files sent, listed, received, updated
// and deleted with the player's database and the profile files; playlists and their members;
// the space and database limits; what a failed upload or commit leaves; the file writer.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <map>

#include "core/attribute_bag.h"
#include "core/streams.h"
#include "host/trace_sink.h"
#include "player/device_file_writer.h"
#include "player/fid_list.h"
#include "player/omfs/kel_channel_lunde.h"
#include "player/playlist_reconciler.h"
#include "testing/player/lunde_test_player.h"
#include "testing/temp_dir.h"

namespace ostak {
namespace {

using lunde_test::FakePlayer;
using lunde_test::OpenChannel;

// Every bag Visit receives, by fid, and the playlists' members by the item ids handed out
// (item id = fid).
struct Collect : IChannelVisitor {
  bool Visit(AttributeBagHolder& item) override {
    if (item->FindField("fid") >= 0) files[static_cast<uint32_t>(item.GetInt("fid"))] = item;
    return true;
  }
  bool VisitItem(uint16_t, AttributeBagHolder& item, uint32_t* id) override {
    *id = static_cast<uint32_t>(item.GetInt("fid"));
    files[*id] = item;
    return true;
  }
  bool VisitRootPlaylist(uint16_t, AttributeBagHolder&, uint32_t* id) override {
    *id = kRootPlaylistFid;
    return true;
  }
  void VisitPlaylistMembers(uint32_t id, const std::vector<uint32_t>& m) override { members[id] = m; }
  std::map<uint32_t, AttributeBagHolder> files;
  std::map<uint32_t, std::vector<uint32_t>> members;
};

class KelChannelLundeContent : public testing::Test {
 protected:
  void SetUp() override {
    // The channel's transient database copies go to the temporary folder: this test's own.
    const char* old = getenv("TMPDIR");
    old_tmpdir_ = old ? old : "";
    setenv("TMPDIR", temp_.path().c_str(), 1);
    channel_ = OpenChannel(&player_);
  }
  void TearDown() override {
    channel_.reset();
    EXPECT_TRUE(std::filesystem::is_empty(temp_.path())) << "a local database copy was left";
    if (old_tmpdir_.empty()) {
      unsetenv("TMPDIR");
    } else {
      setenv("TMPDIR", old_tmpdir_.c_str(), 1);
    }
  }

  static AttributeBagHolder Track(uint32_t fid, const std::string& content, const std::string& title) {
    AttributeBagHolder bag;
    bag.SetInt("fid", static_cast<int32_t>(fid));
    bag.SetInt("fid_generation", static_cast<int32_t>(fid * 3));
    bag.SetString("type", "tune");
    bag.SetString("title", title);
    bag.SetString("artist", "The Band");
    bag.SetString("genre", "");
    bag->SetInt64("length", static_cast<int64_t>(content.size()));
    return bag;
  }
  HRESULT Send(AttributeBagHolder& bag, const std::string& content, bool variant = false) {
    StringStream source(content);
    return variant ? channel_->SendFileVariant(0, bag, &source, nullptr) : channel_->SendFile(0, bag, &source, nullptr);
  }
  std::string Receive(uint32_t fid) {
    AttributeBagHolder bag;
    bag.SetInt("fid", static_cast<int32_t>(fid));
    StringStream sink;
    EXPECT_EQ(channel_->ReceiveFile(0, bag, &sink, nullptr), S_FALSE);
    return sink.content();
  }
  std::string Disk(const std::string& path) {
    std::string bytes;
    return Succeeded(player_.omfs->ReadFile(path, &bytes)) ? bytes : "<missing>";
  }
  void ExpectNoUploadLeft() {
    EXPECT_FALSE(player_.omfs->Exists("fids0/newfid0"));
    EXPECT_FALSE(player_.omfs->Exists("fids0/newfid1"));
    EXPECT_FALSE(player_.omfs->Exists("fids0/newfid"));
  }
  // The database as the independent table reader prints it.
  std::string DumpDatabase() {
    test_support::TempDir dir("lunde-db");
    EXPECT_TRUE(test_support::WriteFileBytes(dir.File("smalldb"), Disk("var/smalldb")));
    const std::string tool = std::string(OSTAK_TEST_DATA_DIR) + "/column_table/column_table_file.py";
    std::string output;
    EXPECT_EQ(test_support::RunCapturingOutput("python3 '" + tool + "' dump '" + dir.File("smalldb") + "'", &output), 0)
        << output;
    return output;
  }

  test_support::TempDir temp_{"lunde-tmp"};
  std::string old_tmpdir_;
  FakePlayer player_;
  std::unique_ptr<KelChannelLunde> channel_;
};

TEST_F(KelChannelLundeContent, SendListReceiveCommitAndDelete) {
  const std::string song = test_support::NonZeroImage(300000);
  AttributeBagHolder bag = Track(0x1230, song, "First Song");
  ASSERT_EQ(Send(bag, song), S_OK);
  EXPECT_EQ(bag.GetString("title"), "First Song");  // the caller's bag is left as it was
  EXPECT_EQ(Disk("fids0/_00001/230"), song);
  const std::string profile = Disk("fids0/_00001/231");
  EXPECT_NE(profile.find("title=First Song\n"), std::string::npos) << profile;
  EXPECT_EQ(profile.find("genre="), std::string::npos) << profile;  // empty values left out
  ExpectNoUploadLeft();
  EXPECT_EQ(Receive(0x1230), song);

  Collect listed;
  ASSERT_EQ(channel_->EnumerateFiles(0, &listed), S_OK);
  ASSERT_EQ(listed.files.size(), 1u);
  EXPECT_EQ(listed.files[0x1230].GetString("artist"), "The Band");
  EXPECT_EQ(listed.files[0x1230].GetInt("length"), 300000);

  // Written to the player on Commit, and the table reads back with an independent reader.
  EXPECT_TRUE(channel_->dirty());
  ASSERT_EQ(channel_->Commit(1), S_OK);
  EXPECT_FALSE(player_.omfs->Exists("var/smalldbtemp"));
  const std::string dump = DumpDatabase();
  EXPECT_NE(dump.find("4656|"), std::string::npos) << dump;  // fid 0x1230
  EXPECT_NE(dump.find("|First Song|The Band|"), std::string::npos) << dump;

  // Deleting takes the row, the file and its profile.
  ASSERT_EQ(channel_->DeleteFile(0, bag), S_OK);
  EXPECT_FALSE(player_.omfs->Exists("fids0/_00001/230"));
  EXPECT_FALSE(player_.omfs->Exists("fids0/_00001/231"));
  Collect after;
  ASSERT_EQ(channel_->EnumerateFiles(0, &after), S_OK);
  EXPECT_TRUE(after.files.empty());
  EXPECT_EQ(channel_->DeleteFile(0, bag), E_FILE_INDEX_MISSING);
  // Closing writes the changed database.
  ASSERT_EQ(channel_->MountStorage(0), S_OK);
  EXPECT_EQ(DumpDatabase().find("4656|"), std::string::npos);
}

TEST_F(KelChannelLundeContent, SpaceAboveTheReserve) {
  // 10 whole blocks free above the 10 MiB reserve (1280 blocks of 8192).
  VolumeStorageInfo space;
  space.block_size = 8192;
  space.total_blocks = 5000;
  space.free_blocks_by_cluster = 1280 + 10;
  player_.omfs->SetStorageInfo(space);
  const std::string fits(10 * 8192, 'a');
  const std::string too_big(10 * 8192 + 1, 'b');
  AttributeBagHolder big = Track(0x300, too_big, "big");
  EXPECT_EQ(Send(big, too_big), E_PLAYER_FULL);
  AttributeBagHolder ok = Track(0x300, fits, "ok");
  EXPECT_EQ(Send(ok, fits), S_OK);
}

TEST_F(KelChannelLundeContent, RefusedUploadsLeaveNothingBehind) {
  AttributeBagHolder first = Track(0x400, "abc", "one");
  ASSERT_EQ(Send(first, "abc"), S_OK);
  struct Case {
    const char* what;
    uint32_t fid;
    int64_t length;
    bool variant;
    uint32_t storage;
    HRESULT result;
  };
  const Case cases[] = {
      {"fid has a row", 0x400, 3, false, 0, E_FILE_INDEX_EXISTS},
      {"no row to replace", 0x410, 3, true, 0, E_FILE_INDEX_MISSING},
      {"length differs", 0x420, 4, false, 0, E_LENGTH_MISMATCH},
      {"other storage", 0x430, 3, false, 1, E_OUT_OF_RANGE},
      {"profile fid", 0x441, 3, false, 0, E_BAD_PARAMETER},
  };
  host::SetTraceToStderr(false);
  for (const Case& c : cases) {
    AttributeBagHolder bag = Track(c.fid, "xyz", c.what);
    bag->SetInt64("length", c.length);
    StringStream source("xyz");
    const HRESULT r = c.variant ? channel_->SendFileVariant(c.storage, bag, &source, nullptr)
                                : channel_->SendFile(c.storage, bag, &source, nullptr);
    EXPECT_EQ(r, c.result) << c.what;
    ExpectNoUploadLeft();
  }
  host::SetTraceToStderr(true);
  EXPECT_EQ(Disk("fids0/_00000/400"), "abc");
}

TEST_F(KelChannelLundeContent, ReplacingKeepsTheOldFileUntilTheNewOneIsInPlace) {
  AttributeBagHolder bag = Track(0x500, "old content", "v1");
  ASSERT_EQ(Send(bag, "old content"), S_OK);
  // The rename into place fails: the old file is still there, whole.
  player_.omfs->SetFault(MemoryVolumeOp::kRename, "fids0/_00000/500", E_FAIL);
  AttributeBagHolder next = Track(0x500, "new content!", "v2");
  EXPECT_EQ(Send(next, "new content!", true), E_FAIL);
  EXPECT_EQ(Disk("fids0/_00000/500"), "old content");
  ExpectNoUploadLeft();
  player_.omfs->ClearFaults();
  ASSERT_EQ(Send(next, "new content!", true), S_OK);
  EXPECT_EQ(Disk("fids0/_00000/500"), "new content!");
  EXPECT_NE(Disk("fids0/_00000/501").find("title=v2"), std::string::npos);
}

TEST_F(KelChannelLundeContent, CommitThatFailsKeepsTheOldDatabase) {
  const std::string before = Disk("var/smalldb");
  AttributeBagHolder bag = Track(0x600, "abc", "t");
  ASSERT_EQ(Send(bag, "abc"), S_OK);
  player_.omfs->SetFault(MemoryVolumeOp::kRename, "var/smalldb", E_FAIL);
  EXPECT_EQ(channel_->Commit(1), E_FAIL);
  EXPECT_EQ(Disk("var/smalldb"), before);
  EXPECT_FALSE(player_.omfs->Exists("var/smalldbtemp"));
  EXPECT_TRUE(channel_->dirty());  // the next commit writes it
  player_.omfs->ClearFaults();
  ASSERT_EQ(channel_->Commit(1), S_OK);
  EXPECT_NE(Disk("var/smalldb"), before);
  // A clean database is not written again.
  player_.omfs->SetFault(MemoryVolumeOp::kOpen, "var/smalldbtemp", E_FAIL);
  EXPECT_EQ(channel_->Commit(1), S_OK);
}

TEST_F(KelChannelLundeContent, AutosyncFlagBecomesTheOptionsBit) {
  struct Case {
    const char* flags;
    int32_t options_in;
    int32_t options;
  };
  const Case cases[] = {{";autosync;", 0, 0x400}, {";other;", 0x401, 0x1}, {"", 0x400, 0}};
  uint32_t fid = 0x700;
  for (const Case& c : cases) {
    AttributeBagHolder bag = Track(fid, "x", "t");
    bag.SetString("flags", c.flags);
    bag.SetInt("options", c.options_in);
    ASSERT_EQ(Send(bag, "x"), S_OK);
    Collect listed;
    ASSERT_EQ(channel_->EnumerateFiles(0, &listed), S_OK);
    EXPECT_EQ(listed.files[fid].GetInt("options"), c.options) << c.flags;
    EXPECT_EQ(TokenListContains(listed.files[fid].GetString("flags"), "autosync"), (c.options & 0x400) != 0);
    fid += 16;
  }
}

TEST_F(KelChannelLundeContent, PlaylistMembersAndUpdatesThatKeepThem) {
  AttributeBagHolder a = Track(0x800, "aaa", "A"), b = Track(0x810, "bbb", "B");
  ASSERT_EQ(Send(a, "aaa"), S_OK);
  ASSERT_EQ(Send(b, "bbb"), S_OK);
  RefPtr<IFidList> list;
  ASSERT_EQ(channel_->CreateFidList(&list), S_OK);
  list->AddFromAttributes(b);
  list->AddFromAttributes(a);
  std::unique_ptr<ISeekableStream> members;
  ASSERT_EQ(list->Serialize(&members), S_OK);
  AttributeBagHolder playlist;
  playlist.SetInt("fid", 0x820);
  playlist.SetString("type", "playlist");
  playlist.SetString("title", "Mix");
  playlist->SetInt64("length", static_cast<int64_t>(list->ByteSize()));
  ASSERT_EQ(channel_->SendFile(0, playlist, members.get(), nullptr), S_OK);

  auto expect_members = [&](const char* when) {
    Collect seen;
    ASSERT_EQ(channel_->EnumeratePlaylists(&seen), S_OK);
    EXPECT_EQ(seen.members[0x820], (std::vector<uint32_t>{0x810, 0x800})) << when;
    EXPECT_EQ(seen.members[kRootPlaylistFid], std::vector<uint32_t>{0x820}) << when;
  };
  expect_members("sent");
  // New information without members keeps the playlist's members.
  AttributeBagHolder renamed;
  renamed.SetInt("fid", 0x820);
  renamed.SetString("type", "playlist");
  renamed.SetString("title", "Renamed Mix");
  ASSERT_EQ(channel_->UpdateFileInfo(0, renamed), S_OK);
  expect_members("updated");
  ASSERT_EQ(channel_->Commit(0), S_OK);  // written and closed: read again from the disk
  expect_members("reloaded");
  EXPECT_NE(Disk("fids0/_00000/821").find("title=Renamed Mix"), std::string::npos);
  AttributeBagHolder missing;
  missing.SetInt("fid", 0x990);
  EXPECT_EQ(channel_->UpdateFileInfo(0, missing), E_FILE_INDEX_MISSING);
  ExpectNoUploadLeft();
}

// A session that sent, deleted and uploaded without a commit leaves the disk out of step with
// "var/smalldb"; the next read of the database puts each kind right.
TEST_F(KelChannelLundeContent, AnUncommittedSessionLeavesNothingUnaccountedFor) {
  AttributeBagHolder a = Track(0x800, "aaa", "A"), b = Track(0x810, "bbb", "B");
  ASSERT_EQ(Send(a, "aaa"), S_OK);
  ASSERT_EQ(Send(b, "bbb"), S_OK);
  ASSERT_EQ(channel_->Commit(0), S_OK);  // the last commit: A and B

  // What the lost session left: files it sent with their profiles (a track and a playlist of
  // B), a file whose profile it never wrote, one whose profile names no type, a profile without
  // its file, A's file deleted, and unfinished uploads.
  const std::string b_fid("\x10\x08\x00\x00", 4);
  const struct {
    const char* path;
    std::string bytes;
  } planted[] = {
      {"fids0/_00000/820", "ccccc"},
      {"fids0/_00000/821", "fid=2080\ntype=tune\ntitle=\"Sent \\\"late\\\"\"\nartist=The Band\nlength=5\n"},
      {"fids0/_00000/830", b_fid},
      {"fids0/_00000/831", "fid=2096\ntype=playlist\ntitle=Lost list\nlength=4\noptions=1024\n"},
      {"fids0/_00000/840", "no profile"},
      {"fids0/_00000/851", "fid=2128\ntype=tune\n"},
      {"fids0/_00000/860", "its profile names no type"},
      {"fids0/_00000/861", "fid=2144\n"},
      {"fids0/newfid0", "half"},
      {"fids0/newfid1", "fid=2160\n"},
      {"fids0/newfid", "half"},
  };
  for (const auto& p : planted) ASSERT_EQ(player_.omfs->AddFile(p.path, p.bytes), S_OK) << p.path;
  ASSERT_EQ(player_.omfs->Remove("fids0/_00000/800"), S_OK);

  Collect listed;
  ASSERT_EQ(channel_->EnumerateFiles(0, &listed), S_OK);
  EXPECT_TRUE(channel_->dirty()) << "the repair is for the next commit to write";
  EXPECT_EQ(listed.files.count(0x800), 0u) << "a record whose file is gone";
  ASSERT_EQ(listed.files.count(0x810), 1u);
  ASSERT_EQ(listed.files.count(0x820), 1u);
  EXPECT_EQ(listed.files[0x820].GetString("title"), "Sent \"late\"");
  EXPECT_EQ(listed.files[0x820].GetString("length"), "5");
  ASSERT_EQ(listed.files.count(0x830), 1u);
  EXPECT_EQ(listed.files[0x830].GetString("flags"), ";autosync;");
  EXPECT_EQ(listed.files.size(), 3u);
  for (const char* gone : {"fids0/_00000/840", "fids0/_00000/851", "fids0/_00000/860", "fids0/_00000/861"}) {
    EXPECT_FALSE(player_.omfs->Exists(gone)) << gone;
  }
  ExpectNoUploadLeft();
  EXPECT_EQ(Receive(0x820), "ccccc");

  // Written by the next commit, with the playlist's members from its file.
  ASSERT_EQ(channel_->Commit(0), S_OK);
  Collect again;
  ASSERT_EQ(channel_->EnumeratePlaylists(&again), S_OK);
  EXPECT_EQ(again.members[0x830], std::vector<uint32_t>{0x810});
  const std::string dump = DumpDatabase();
  EXPECT_NE(dump.find("Lost list"), std::string::npos) << dump;
  EXPECT_EQ(dump.find("2048"), std::string::npos) << "A's record is gone: " << dump;
}

TEST_F(KelChannelLundeContent, MissingDatabaseIsRebuiltByThePlayer) {
  player_.omfs->Remove("var/smalldb");
  host::SetTraceToStderr(false);
  Collect listed;
  EXPECT_EQ(channel_->EnumerateFiles(0, &listed), S_OK);
  EXPECT_EQ(player_.rebuilds, 1);
  // A player that does not rebuild it: the failure is answered.
  FakePlayer stubborn;
  stubborn.omfs->Remove("var/smalldb");
  stubborn.rebuild_makes_database = false;
  auto other = OpenChannel(&stubborn);
  EXPECT_EQ(other->EnumerateFiles(0, &listed), E_NOT_FOUND);
  EXPECT_EQ(stubborn.rebuilds, 1);
  host::SetTraceToStderr(true);
}

TEST_F(KelChannelLundeContent, FileWriterCommitsAndAbandons) {
  const std::string song = test_support::NonZeroImage(0x100000 * 2 + 77);  // two whole buffers and a part
  DeviceFileWriter* raw = nullptr;
  ASSERT_EQ(channel_->CreateFileWriter(0, &raw), S_OK);
  std::unique_ptr<DeviceFileWriter> writer(raw);
  uint32_t taken = 0;
  ASSERT_EQ(writer->Write(song.data(), static_cast<uint32_t>(song.size()), &taken), S_OK);
  AttributeBagHolder bag = Track(0xA00, song, "Written");
  bag->SetInt64("length", 0);  // the writer's byte count stands
  ASSERT_EQ(writer->Flush(bag), S_OK);
  EXPECT_EQ(bag->GetInt64("length"), static_cast<int64_t>(song.size()));
  EXPECT_EQ(Disk("fids0/_00000/a00"), song);
  EXPECT_FALSE(player_.omfs->Exists("fids0/newfid"));
  Collect listed;
  ASSERT_EQ(channel_->EnumerateFiles(0, &listed), S_OK);
  EXPECT_EQ(listed.files[0xA00].GetString("title"), "Written");

  // Closed without Flush: the upload goes. A fid that has a file already is refused before
  // that file is touched.
  ASSERT_EQ(channel_->CreateFileWriter(0, &raw), S_OK);
  writer.reset(raw);
  ASSERT_EQ(writer->Write("partial", 7, &taken), S_OK);
  EXPECT_TRUE(player_.omfs->Exists("fids0/newfid"));
  writer.reset();
  EXPECT_FALSE(player_.omfs->Exists("fids0/newfid"));
  ASSERT_EQ(channel_->CreateFileWriter(0, &raw), S_OK);
  writer.reset(raw);
  ASSERT_EQ(writer->Write("other", 5, &taken), S_OK);
  AttributeBagHolder again = Track(0xA00, "other", "Again");
  EXPECT_EQ(writer->Flush(again), E_FILE_INDEX_EXISTS);
  writer.reset();
  EXPECT_EQ(Disk("fids0/_00000/a00"), song);
  ExpectNoUploadLeft();
}

TEST_F(KelChannelLundeContent, FileWriterStopsWhenTheDiskIsFull) {
  VolumeStorageInfo space;
  space.block_size = 8192;
  space.total_blocks = 5000;
  space.free_blocks_by_cluster = 1280 + 200;  // 200 blocks: 1.6 MB above the reserve
  player_.omfs->SetStorageInfo(space);
  DeviceFileWriter* raw = nullptr;
  ASSERT_EQ(channel_->CreateFileWriter(0, &raw), S_OK);
  std::unique_ptr<DeviceFileWriter> writer(raw);
  const std::string block(0x100000, 'z');
  uint32_t taken = 0;
  ASSERT_EQ(writer->Write(block.data(), 0x100000, &taken), S_OK);
  EXPECT_EQ(writer->Write(block.data(), 0x100000, &taken), E_PLAYER_FULL);
  EXPECT_EQ(writer->state(), DeviceFileWriter::kFailed);
  writer.reset();
  ExpectNoUploadLeft();
  EXPECT_EQ(channel_->CreateFileWriter(1, &raw), E_OUT_OF_RANGE);
}

}  // namespace
}  // namespace ostak
