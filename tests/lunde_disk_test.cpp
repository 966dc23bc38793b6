// End to end through the library: a virtual OMFS-disk player found by the device finder, its
// channel opened, its disk laid out and formatted to the player's layout, files and a playlist
// sent, listed, received back byte for byte and deleted, and a firmware package installed; a
// package that is refused changes nothing on the disk.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/attribute_bag.h"
#include "core/streams.h"
#include "host/trace_sink.h"
#include "player/device_finder.h"
#include "player/fid_list.h"
#include "player/omfs/device_volume.h"
#include "player/omfs/kel_channel_lunde.h"
#include "player/playlist_reconciler.h"
#include "testing/player/lunde_test_player.h"
#include "testing/scoped_virtual_players.h"
#include "testing/temp_dir.h"

namespace ostak {
namespace {

class Listener : public IDeviceListener {
 public:
  HRESULT DeviceFound(RefPtr<IDevice> device) override {
    devices.push_back(std::move(device));
    return S_OK;
  }
  std::vector<RefPtr<IDevice>> devices;
};

struct Collect : IChannelVisitor {
  bool Visit(AttributeBagHolder& item) override {
    if (item->FindField("fid") >= 0) files[static_cast<uint32_t>(item.GetInt("fid"))] = item;
    return true;
  }
  bool VisitItem(uint16_t, AttributeBagHolder& item, uint32_t* id) override {
    *id = static_cast<uint32_t>(item.GetInt("fid"));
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

AttributeBagHolder Track(uint32_t fid, size_t length, const char* title) {
  AttributeBagHolder bag;
  bag.SetInt("fid", static_cast<int32_t>(fid));
  bag.SetInt("fid_generation", static_cast<int32_t>(fid + 7));
  bag.SetString("type", "tune");
  bag.SetString("title", title);
  bag->SetInt64("length", static_cast<int64_t>(length));
  return bag;
}

std::string Package(const char* name) {
  return test_support::ReadFileBytes(std::string(OSTAK_TEST_DATA_DIR) + "/lunde/" + name);
}

size_t SectorWrites(const host::VirtualFx2Player& player) {
  const auto commands = player.sector_commands();
  return static_cast<size_t>(std::count_if(commands.begin(), commands.end(), [](auto& c) { return c.op == 0x2A; }));
}

TEST(LundeDisk, FoundFormattedFilledAndUpgraded) {
  host::SetTraceToStderr(false);
  test_support::ScopedVirtualPlayers players("lunde-e2e");
  auto set = players.Install("[disk]\ntransport=fx2\ndisk_mib=128\n");
  host::VirtualFx2Player& player = *set->fx2_players().at(0);

  Listener listener;
  std::unique_ptr<IDeviceFinder> finder(CreateDeviceFinder(&listener, nullptr));
  ASSERT_EQ(finder->FindByProductId(0x5210), S_OK);
  ASSERT_EQ(listener.devices.size(), 1u);
  IChannel* opened = nullptr;
  ASSERT_EQ(listener.devices[0]->OpenChannel(&opened), S_OK);
  std::unique_ptr<IChannel> channel(opened);
  auto* lunde = dynamic_cast<KelChannelLunde*>(opened);
  ASSERT_NE(lunde, nullptr);

  // The player's layout, then the channel's format of its music volume; the player's controller
  // makes its empty database, and here the test plays that part.
  ASSERT_EQ(lunde_test::PreparePlayerDisk(lunde), S_OK);
  AttributeBagHolder storage;
  ASSERT_EQ(channel->GetStorageInfo(0, &storage), S_OK);
  EXPECT_GT(storage->GetInt64("free_in_bytes"), 30 << 20);

  // Two tracks and a playlist of them.
  const std::string one = test_support::NonZeroImage(1 << 20), two = test_support::NonZeroImage(3 << 20 | 123);
  AttributeBagHolder a = Track(0x200, one.size(), "One"), b = Track(0x1010, two.size(), "Two");
  StringStream source_a(one), source_b(two);
  ASSERT_EQ(channel->SendFile(0, a, &source_a, nullptr), S_OK);
  ASSERT_EQ(channel->SendFile(0, b, &source_b, nullptr), S_OK);
  RefPtr<IFidList> list;
  ASSERT_EQ(channel->CreateFidList(&list), S_OK);
  list->AddFromAttributes(b);
  list->AddFromAttributes(a);
  std::unique_ptr<ISeekableStream> members;
  ASSERT_EQ(list->Serialize(&members), S_OK);
  AttributeBagHolder mix;
  mix.SetInt("fid", 0x220);
  mix.SetString("type", "playlist");
  mix.SetString("title", "Mix");
  mix->SetInt64("length", static_cast<int64_t>(list->ByteSize()));
  ASSERT_EQ(channel->SendFile(0, mix, members.get(), nullptr), S_OK);
  // Written to the disk and closed: everything below is read back from the player's disk.
  ASSERT_EQ(channel->Commit(0), S_OK);

  Collect files;
  ASSERT_EQ(channel->EnumerateFiles(0, &files), S_OK);
  EXPECT_EQ(files.files.size(), 3u);
  EXPECT_EQ(files.files[0x1010].GetString("title"), "Two");
  Collect playlists;
  ASSERT_EQ(channel->EnumeratePlaylists(&playlists), S_OK);
  EXPECT_EQ(playlists.members[0x220], (std::vector<uint32_t>{0x1010, 0x200}));
  for (auto [fid, content] : {std::pair<uint32_t, const std::string*>{0x200, &one}, {0x1010, &two}}) {
    AttributeBagHolder which;
    which.SetInt("fid", static_cast<int32_t>(fid));
    StringStream back;
    ASSERT_EQ(channel->ReceiveFile(0, which, &back, nullptr), S_FALSE);
    EXPECT_EQ(back.content() == *content, true) << fid;
  }
  ASSERT_EQ(channel->DeleteFile(0, a), S_OK);
  ASSERT_EQ(channel->MountStorage(0), S_OK);
  Collect after;
  ASSERT_EQ(channel->EnumerateFiles(0, &after), S_OK);
  EXPECT_EQ(after.files.count(0x200), 0u);
  EXPECT_EQ(after.files.size(), 2u);
  ASSERT_EQ(channel->MountStorage(0), S_OK);

  // A refused package writes no sector.
  player.ClearRecords();
  for (const char* bad : {"not_tar.pkg", "truncated.pkg"}) {
    StringStream image(Package(bad));
    EXPECT_LT(channel->UpgradeFirmware(&image, 0, nullptr), 0) << bad;
  }
  EXPECT_EQ(SectorWrites(player), 0u);

  // The good package: its system tree on the system volume, its boot image from sector 2.
  StringStream image(Package("good.pkg"));
  ASSERT_EQ(channel->UpgradeFirmware(&image, 1, nullptr), S_OK);
  const std::string boot = Package("good_firmware.lok");
  const std::vector<uint8_t> sectors = player.ReadImage(2, 64);
  EXPECT_EQ(std::string(sectors.begin(), sectors.begin() + boot.size()), boot);
  EXPECT_FALSE(player.bus_claimed());
  {
    ASSERT_EQ(lunde->TakeDisk(), S_OK);
    std::unique_ptr<IVolume> system;
    ASSERT_EQ(MountDeviceVolume(lunde->block_io(), kPartitionSystem, &system), S_OK);
    std::unique_ptr<ISeekableStream> version;
    ASSERT_EQ(OpenVolumeFile(system.get(), "etc/version", kOpenVolumeRead, &version), S_OK);
    StringStream text;
    ASSERT_EQ(CopyStream(version.get(), &text, 4096), S_OK);
    EXPECT_EQ(text.content(), "ostak test system 1.0\n");
    version.reset();
    system->Close();
  }
  // The music stayed.
  Collect kept;
  ASSERT_EQ(channel->EnumerateFiles(0, &kept), S_OK);
  EXPECT_EQ(kept.files.size(), 2u);
  channel.reset();
  host::SetTraceToStderr(true);
}

}  // namespace
}  // namespace ostak
