// Tests of the shared channel pieces: the default slot bodies and the storage-and-file walk
// used by playlist enumeration (visitor answers, counts and the first failure).
#include "player/channel.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ostak {
namespace {

// Two storages with files 2 and 1; storage `fail_storage` answers `failure` for its files.
class FakeChannel : public IChannel {
 public:
  int32_t GetState() override { return kChannelReady; }
  HRESULT EnumerateStorages(IChannelVisitor* visitor) override {
    for (int i = 0; i < 2; ++i) {
      AttributeBagHolder bag;
      bag.SetInt("storage_index", i);
      visitor->Visit(bag);
    }
    return S_OK;
  }
  HRESULT EnumerateFiles(uint32_t storage, IChannelVisitor* visitor) override {
    if (static_cast<int>(storage) == fail_storage) return failure;
    const int files = storage == 0 ? 2 : 1;
    bool go_on = true;
    for (int i = 0; i < files && go_on; ++i) {
      AttributeBagHolder bag;
      bag.SetString("name", std::to_string(storage) + "/" + std::to_string(i));
      go_on = visitor->Visit(bag);
    }
    return go_on ? S_OK : S_FALSE;
  }
  int fail_storage = -1;
  HRESULT failure = S_OK;
};

class RecordingVisitor : public IChannelVisitor {
 public:
  bool Visit(AttributeBagHolder& item) override {
    storages.push_back(item.GetInt("storage_index"));
    return storages.size() < stop_storages_after;
  }
  bool VisitItem(uint16_t storage, AttributeBagHolder& item, uint32_t*) override {
    files.push_back(std::to_string(storage) + ":" + item.GetString("name"));
    return files.size() < stop_files_after;
  }
  std::vector<int> storages;
  std::vector<std::string> files;
  size_t stop_storages_after = 100;
  size_t stop_files_after = 100;
};

TEST(ReportStoragesAndItems, StoragesThenFilesOfEach) {
  FakeChannel channel;
  RecordingVisitor all;
  EXPECT_EQ(ReportStoragesAndItems(&channel, &all), S_OK);
  EXPECT_EQ(all.storages, (std::vector<int>{0, 1}));
  EXPECT_EQ(all.files, (std::vector<std::string>{"0:0/0", "0:0/1", "1:1/0"}));

  // A declined storage stops the storage bags, not the files; a declined file ends that
  // storage's walk and its answer is the result when it is the last.
  RecordingVisitor picky;
  picky.stop_storages_after = 1;
  picky.stop_files_after = 3;
  EXPECT_EQ(ReportStoragesAndItems(&channel, &picky), S_FALSE);
  EXPECT_EQ(picky.storages, (std::vector<int>{0}));
  EXPECT_EQ(picky.files.size(), 3u);

  channel.fail_storage = 0;
  channel.failure = E_PLAYER_GONE;
  RecordingVisitor cut;
  EXPECT_EQ(ReportStoragesAndItems(&channel, &cut), E_PLAYER_GONE);
  EXPECT_TRUE(cut.files.empty());
}

TEST(ChannelDefaults, SharedBodies) {
  FakeChannel channel;
  AttributeBagHolder bag;
  EXPECT_EQ(channel.Reserved26(0), E_NOTIMPL);
  EXPECT_EQ(channel.GetDeviceInfo(&bag), E_NOTIMPL);
  EXPECT_EQ(channel.UpgradeFirmware(nullptr, 3, nullptr), E_NOTIMPL);
  EXPECT_EQ(channel.Commit(0), S_OK);
  EXPECT_EQ(channel.MountStorage(1), S_OK);
  EXPECT_EQ(channel.Authenticate("pw"), S_OK);
  EXPECT_EQ(channel.ExportDatabase(nullptr), E_NOTIMPL);
}

}  // namespace
}  // namespace ostak
