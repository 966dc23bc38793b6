// Tests of the mass-storage device: the content database opened once on the first OpenChannel
// and shared by later channels (with the retry of a failed open), the busy answer of a drive
// held elsewhere, the cache file names built from what the player reports, and the drive-letter
// file that moves stored paths to the drives' new letters.
#include "player/msc/kel_device_msc.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "core/paths.h"
#include "db/database.h"
#include "host/trace_sink.h"
#include "media/file_source.h"
#include "player/msc/kel_channel_msc.h"
#include "testing/scoped_virtual_players.h"
#include "virtual/virtual_players.h"

namespace ostak {
namespace {

namespace fs = std::filesystem;

// A content database that records what the device asks of it.
struct RecordingDatabase : MscContentDatabase {
  bool IsOpen() const override { return true; }
  HRESULT RewriteDriveLetters(const std::map<char, char>& map) override {
    rewrites.push_back(map);
    return S_OK;
  }
  std::vector<std::map<char, char>> rewrites;
};

// The same two-drive player after a replug that swapped its drives' letters (the main drive
// keeps the first drive, now at the second letter).
MscDeviceDescription WithDriveLettersSwapped(const MscDeviceDescription& d) {
  MscDeviceDescription moved = d;
  const char first = d.GetDrives()[0].GetLetter();
  const char second = d.GetDrives()[1].GetLetter();
  moved.MutableDrives()[0].SetLetter(second);
  moved.MutableDrives()[1].SetLetter(first);
  moved.SetMainLetter(second);
  return moved;
}

class MscDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host::SetTraceToStderr(false);
    SetMscContentDatabaseOpener(
        [this](const MscDeviceDescription&, const std::string& path, std::unique_ptr<MscContentDatabase>* out) {
          paths_.push_back(path);
          if (failures_left_ > 0) {
            --failures_left_;
            std::string host_path;
            if (!path.empty() && HostPathOf(path, &host_path)) std::ofstream(host_path) << "half-written";
            return E_DATABASE_READ;
          }
          auto db = std::make_unique<RecordingDatabase>();
          last_ = db.get();
          *out = std::move(db);
          return S_OK;
        });
  }
  void TearDown() override {
    SetMscContentDatabaseOpener({});
    SetMscCacheFolder("");
    players_.Uninstall();
    host::SetTraceToStderr(true);
  }
  static void SetMscContentDatabaseOpener(MscContentDatabaseOpener opener) {
    SetMscContentDatabaseOpenerForTesting(std::move(opener));
  }
  MscDeviceDescription Player(const std::string& keys) {
    set_ = players_.Install("[p]\nidentity=0000000100000002\n" + keys);
    auto player = set_->Find("p");
    MscDeviceDescription d;
    d.SetMainLetter(player->letters().at(0));
    for (uint32_t i = 0; i < player->letters().size(); ++i)
      d.AddDrive(MscDriveRecord(player->letters()[i], player->DriveSerial(i)));
    d.SetVendor("VEND");
    d.SetProduct("PLAYER");
    d.SetProductId(0x7100);
    d.SetIdentity(0x0000000100000002ull);
    return d;
  }

  // The cache folder in library form ("C:" is the host's root).
  std::string CacheFolder() const { return "C:" + players_.dir().string() + "/cache"; }

  test_support::ScopedVirtualPlayers players_{"device"};
  std::shared_ptr<host::VirtualPlayerSet> set_;
  std::vector<std::string> paths_;
  int failures_left_ = 0;
  RecordingDatabase* last_ = nullptr;
};

TEST_F(MscDeviceTest, DatabaseOpenedOnceAndShared) {
  RefPtr<IDevice> device;
  ASSERT_EQ(CreateKelDeviceMsc(Player(""), &device), S_OK);
  auto* msc = static_cast<KelDeviceMsc*>(device.get());
  EXPECT_FALSE(msc->content_database());
  IChannel* first = nullptr;
  IChannel* second = nullptr;
  ASSERT_EQ(device->OpenChannel(&first), S_OK);
  ASSERT_EQ(device->OpenChannel(&second), S_OK);
  EXPECT_EQ(paths_, std::vector<std::string>{""});  // once, without a cache file
  EXPECT_EQ(static_cast<KelChannelMsc*>(first)->content_database().get(), last_);
  EXPECT_EQ(static_cast<KelChannelMsc*>(second)->content_database().get(), last_);
  delete first;
  // A channel that outlives its device keeps the database it shares.
  device = nullptr;
  EXPECT_EQ(static_cast<KelChannelMsc*>(second)->content_database().get(), last_);
  delete second;
}

TEST_F(MscDeviceTest, FailedOpenIsRetriedOnceFromAnEmptyFile) {
  SetMscCacheFolder(CacheFolder());
  const MscDeviceDescription description = Player("");
  for (int failures : {1, 2}) {
    SCOPED_TRACE(failures);
    failures_left_ = failures;
    paths_.clear();
    RefPtr<IDevice> device;
    ASSERT_EQ(CreateKelDeviceMsc(description, &device), S_OK);
    IChannel* channel = nullptr;
    const HRESULT r = device->OpenChannel(&channel);
    ASSERT_EQ(paths_.size(), 2u);
    EXPECT_EQ(paths_[0], paths_[1]);
    EXPECT_EQ(GetFileName(paths_[0]), "VEND_PLAYER_7100_0000000100000002.db");
    if (failures == 1) {
      EXPECT_EQ(r, S_OK);
      EXPECT_NE(channel, nullptr);
    } else {
      EXPECT_EQ(r, E_DATABASE_READ);
      EXPECT_EQ(channel, nullptr);
      EXPECT_FALSE(FileExists(paths_[0])) << "a failed database file is not kept";
    }
    delete channel;
  }
}

TEST_F(MscDeviceTest, CacheNamesFromThePlayersTexts) {
  MscDeviceDescription d = Player("");
  KelDeviceMsc plain(d);
  std::string path;
  EXPECT_FALSE(plain.GetCacheFileName(&path));  // no cache folder: never used

  SetMscCacheFolder(CacheFolder());
  KelDeviceMsc named(d);
  ASSERT_TRUE(named.GetCacheFileName(&path));
  EXPECT_EQ(GetFileName(path), "VEND_PLAYER_7100_0000000100000002");
  EXPECT_TRUE(fs::is_directory(players_.dir() / "cache"));
  EXPECT_EQ(GetDirectory(path), CacheFolder());

  // Texts from the device cannot lead the file elsewhere.
  d.SetVendor("..\\..\\evil");
  d.SetProduct("a/b:c*");
  KelDeviceMsc hostile(d);
  ASSERT_TRUE(hostile.GetCacheFileName(&path));
  EXPECT_EQ(GetDirectory(path), CacheFolder());
  EXPECT_EQ(GetFileName(path), "evil_abc_7100_0000000100000002");
}

TEST_F(MscDeviceTest, DriveLetterFileMovesStoredPaths) {
  SetMscCacheFolder(CacheFolder());
  MscDeviceDescription d = Player("drives=2\n");
  const char e = d.GetDrives()[0].GetLetter();
  const char f = d.GetDrives()[1].GetLetter();
  { KelDeviceMsc device(d); }  // written at destruction
  std::string lsa;
  {
    KelDeviceMsc device(d);
    ASSERT_TRUE(device.GetCacheFileName(&lsa));
  }
  lsa += ".lsa";
  std::string host_lsa;
  ASSERT_TRUE(HostPathOf(lsa, &host_lsa));
  std::ifstream in(host_lsa);
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "[DriveInfo]\n" + d.GetDrives()[0].HexEncode() + "=" + std::to_string(e) + "\n" +
                      d.GetDrives()[1].HexEncode() + "=" + std::to_string(f) + "\n");

  // The drives come back with their letters swapped.
  const MscDeviceDescription moved = WithDriveLettersSwapped(d);
  RefPtr<IDevice> device;
  ASSERT_EQ(CreateKelDeviceMsc(moved, &device), S_OK);
  IChannel* channel = nullptr;
  ASSERT_EQ(device->OpenChannel(&channel), S_OK);
  ASSERT_NE(last_, nullptr);
  ASSERT_EQ(last_->rewrites.size(), 1u);
  EXPECT_EQ(last_->rewrites[0], (std::map<char, char>{{e, f}, {f, e}}));
  delete channel;

  // A damaged file moves nothing.
  std::ofstream(host_lsa) << "[DriveInfo]\n" << d.GetDrives()[0].HexEncode() << "=6\n";
  KelDeviceMsc again(moved);
  EXPECT_TRUE(again.ReadDriveLetterChanges().empty());
}

TEST_F(MscDeviceTest, BusyDriveAnswersBusyAndGoneDriveIsUnusable) {
  RefPtr<IDevice> device;
  ASSERT_EQ(CreateKelDeviceMsc(Player("busy_opens=2\n"), &device), S_OK);
  EXPECT_EQ(device->GetState(), kDeviceBusy);
  IChannel* channel = nullptr;
  EXPECT_EQ(device->OpenChannel(&channel), E_BUSY);
  EXPECT_EQ(channel, nullptr);
  ASSERT_EQ(device->OpenChannel(&channel), S_OK);
  EXPECT_EQ(device->GetState(), kDeviceReady);
  delete channel;
  set_->Find("p")->Vanish();
  EXPECT_EQ(device->GetState(), kDeviceUnusable);
}

// The real music library behind the device: a temporary database without a cache folder, a
// cache file with one, and stored paths that follow the drives to their new letters.
TEST_F(MscDeviceTest, MusicLibraryDatabaseFollowsTheDrives) {
  SetMscContentDatabaseOpener({});  // the built-in FileSource
  MscDeviceDescription d = Player("drives=2\n");
  const char first = d.GetDrives()[0].GetLetter();
  const char second = d.GetDrives()[1].GetLetter();
  {
    RefPtr<IDevice> device;
    ASSERT_EQ(CreateKelDeviceMsc(d, &device), S_OK);
    IChannel* channel = nullptr;
    ASSERT_EQ(device->OpenChannel(&channel), S_OK);
    const auto& db = static_cast<KelDeviceMsc*>(device.get())->content_database();
    ASSERT_TRUE(db && db->IsOpen());
    ASSERT_NE(db->GetFileSource(), nullptr);
    EXPECT_TRUE(db->GetFileSource()->database_path().empty());  // temporary: no cache file
    delete channel;
  }

  SetMscCacheFolder(CacheFolder());
  const std::string song = std::string(1, first) + ":\\Music\\a.mp3";
  const std::string other = std::string(1, second) + ":\\b.mp3";
  {
    RefPtr<IDevice> device;
    ASSERT_EQ(CreateKelDeviceMsc(d, &device), S_OK);
    IChannel* channel = nullptr;
    ASSERT_EQ(device->OpenChannel(&channel), S_OK);
    FileSource* source = static_cast<KelDeviceMsc*>(device.get())->content_database()->GetFileSource();
    ASSERT_NE(source, nullptr);
    EXPECT_FALSE(source->database_path().empty());
    source->Lock();  // stored only, not written to the files
    for (const std::string& path : {song, other}) {
      RefPtr<IAttributeSet> record;
      ASSERT_EQ(source->GetDatabase()->CreateRecord(&record), S_OK);
      record->Clear();
      record->SetString("path", path);
      record->SetString("type", "file");
      ASSERT_EQ(record->Commit(), S_OK);
    }
    source->Unlock();
    delete channel;
  }  // the drive-letter file is written here

  RefPtr<IDevice> device;
  ASSERT_EQ(CreateKelDeviceMsc(WithDriveLettersSwapped(d), &device), S_OK);
  IChannel* channel = nullptr;
  ASSERT_EQ(device->OpenChannel(&channel), S_OK);
  FileSource* source = static_cast<KelDeviceMsc*>(device.get())->content_database()->GetFileSource();
  ASSERT_NE(source, nullptr);
  RefPtr<IQuery> query;
  ASSERT_EQ(source->GetDatabase()->CreateQuery(&query), S_OK);
  RefPtr<IAttributeSet> records;
  ASSERT_EQ(query->Execute(&records), S_OK);
  std::vector<std::string> paths;
  for (; !records->IsAtEnd(); records->MoveNext()) {
    const std::string path = records->GetString("path");
    if (!path.empty() && path.find(".mp3") != std::string::npos) paths.push_back(path);
  }
  std::sort(paths.begin(), paths.end());
  std::vector<std::string> expected = {std::string(1, second) + ":\\Music\\a.mp3", std::string(1, first) + ":\\b.mp3"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(paths, expected);
  delete channel;
}

}  // namespace
}  // namespace ostak
