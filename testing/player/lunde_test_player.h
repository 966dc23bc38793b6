// Test support for the OMFS-disk player channel: a player whose controller answers from fields
// the test sets and whose disk is two in-memory volumes ("system" and "omfs"), handed to the
// channel through its disk seam. Sectors written raw go over the real USB block I/O to the disk
// image of a virtual OMFS-disk player. The player's database starts as an empty table of the player's columns.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/streams.h"
#include "db/column_table.h"
#include "player/omfs/device_volume.h"
#include "player/omfs/kel_channel_lunde.h"
#include "testing/player/memory_volume.h"
#include "transport/pipe/usb_pipe_virtual.h"
#include "virtual/virtual_fx2_player.h"

namespace ostak::lunde_test {

// The player's database with no rows: its columns as the player makes them.
inline std::string EmptyPlayerDatabase() {
  ColumnTable table(8, 3);
  table.AddColumn("fid", kColumnInt32, kColumnSorted);
  table.AddColumn("fid_generation", kColumnInt32, 0);
  table.AddColumn("type", kColumnString, 0);
  table.AddColumn("title", kColumnString, 0);
  table.AddColumn("artist", kColumnString, 0);
  table.AddColumn("source", kColumnString, 0);
  table.AddColumn("genre", kColumnString, 0);
  table.AddColumn("codec", kColumnString, 0);
  table.AddColumn("length", kColumnInt32, 0);
  table.AddColumn("tracknr", kColumnInt32, 0);
  table.AddColumn("year", kColumnInt32, 0);
  table.AddColumn("options", kColumnInt32, 0);
  table.AddColumn("playlist", kColumnBlob, 0);
  table.AddColumn("profile", kColumnBlob, 0);
  return table.SaveToString();
}

// Lays a fresh disk out as the player does: the whole disk formatted, the music volume made by
// the channel's Format and the player's empty database written (its controller's part). The file
// system stays mounted.
inline HRESULT PreparePlayerDisk(KelChannelLunde* lunde) {
  HRESULT r = lunde->TakeDisk();
  if (Succeeded(r)) r = FormatDevice(lunde->block_io(), kFormatWholeDisk);
  if (Succeeded(r)) r = lunde->Format(0, nullptr);
  if (Succeeded(r)) r = lunde->OpenFileSystem();
  std::unique_ptr<ISeekableStream> db;
  if (Succeeded(r)) r = OpenVolumeFile(lunde->volume(), "var/smalldb", 0x26, &db);
  const std::string empty = EmptyPlayerDatabase();
  if (Succeeded(r)) r = WriteFully(db.get(), empty.data(), static_cast<uint32_t>(empty.size()));
  return r;
}

// A volume object over a MemoryVolume the player keeps, so the channel can delete its volume
// while the disk's contents stay.
class VolumeView : public IVolume {
 public:
  explicit VolumeView(MemoryVolume* volume) : v_(volume) {}
  HRESULT Close() override { return v_->Close(); }
  HRESULT GetStorageInfo(VolumeStorageInfo* info) override { return v_->GetStorageInfo(info); }
  HRESULT Rename(const std::string& n, const std::string& o) override { return v_->Rename(n, o); }
  HRESULT OpenEntry(const std::string& p, RefPtr<IVolumeEntry>* out) override { return v_->OpenEntry(p, out); }
  HRESULT OpenFile(const std::string& p, uint32_t m, RefPtr<IVolumeFile>* out) override {
    return v_->OpenFile(p, m, out);
  }
  HRESULT OpenDirectory(const std::string& p, uint32_t m, RefPtr<IVolumeDirectory>* out) override {
    return v_->OpenDirectory(p, m, out);
  }
  HRESULT Remove(const std::string& p) override { return v_->Remove(p); }
  HRESULT Check(IProgressSink* sink) override { return v_->Check(sink); }
  platform::RBlockDevice* GetDevice() override { return nullptr; }

 private:
  MemoryVolume* v_;
};

struct FakePlayer {
  FakePlayer() {
    VolumeStorageInfo space;
    space.block_size = 8192;
    space.total_blocks = 100000;
    space.free_blocks_by_cluster = space.free_blocks = 90000;
    system->SetStorageInfo(space);
    omfs->SetStorageInfo(space);
    omfs->AddFile("var/smalldb", EmptyPlayerDatabase());
  }

  // Controller answers.
  std::string device_text = "name=Disk player\nserial=0012AB\ncapabilities=;playlists;\nrecovery=0\n";
  HRESULT device_result = S_OK;
  std::string storage_text;  // empty: no block size, the volume's figures count
  HRESULT storage_result = S_OK;
  std::string battery_text = "level=80\ncharging=1\n";
  HRESULT state_result = S_OK;
  HRESULT claim_result = S_OK;
  HRESULT release_result = S_OK;
  bool rebuild_makes_database = true;

  // The disk.
  std::unique_ptr<MemoryVolume> system = std::make_unique<MemoryVolume>();
  std::unique_ptr<MemoryVolume> omfs = std::make_unique<MemoryVolume>();
  HRESULT mount_result = S_OK;
  std::map<uint32_t, HRESULT> format_results;  // by mode; 0 when missing
  std::map<uint32_t, uint32_t> state_words;

  // What happened.
  int claims = 0, releases = 0, finishes = 0, rebuilds = 0, mounts = 0;
  std::vector<uint32_t> formats;
  std::vector<uint32_t> mounted_selectors;
  uint32_t clock_local = 0, clock_utc = 0;
  std::string shown_text;
  std::shared_ptr<host::VirtualFx2Player> disk;  // the raw sectors
};

class FakeBlockIo : public UsbBlockIo {
 public:
  FakeBlockIo(IUsbPipe* pipe, FakePlayer* player)
      : UsbBlockIo(pipe, std::make_unique<Fx2CommandLink>(pipe)), p_(player) {}
  HRESULT GetDeviceInfoText(std::string* text) override {
    *text = p_->device_text;
    return p_->device_result;
  }
  HRESULT GetStorageInfoText(std::string* text) override {
    *text = p_->storage_text;
    return p_->storage_result;
  }
  HRESULT GetBatteryText(std::string* text) override {
    *text = p_->battery_text;
    return S_OK;
  }
  HRESULT ClaimBus() override {
    ++p_->claims;
    return p_->claim_result;
  }
  HRESULT ReleaseBus(uint32_t) override {
    ++p_->releases;
    return p_->release_result;
  }
  HRESULT FinishFirmware() override {
    ++p_->finishes;
    return S_OK;
  }
  HRESULT GetButtons(uint32_t* a, uint32_t* b, uint32_t* c) override {
    *a = 5, *b = 6, *c = 7;
    return S_OK;
  }
  HRESULT SetClock(uint32_t a, uint32_t b) override {
    p_->clock_local = a, p_->clock_utc = b;
    return S_OK;
  }
  HRESULT ShowText(uint8_t, const std::string& text) override {
    p_->shown_text = text;
    return S_OK;
  }
  HRESULT RebuildDatabase() override {
    ++p_->rebuilds;
    if (p_->rebuild_makes_database) p_->omfs->AddFile("var/smalldb", EmptyPlayerDatabase());
    return S_OK;
  }
  HRESULT GetState() override { return p_->state_result; }

 private:
  FakePlayer* p_;
};

class FakeDisk : public LundeDisk {
 public:
  explicit FakeDisk(FakePlayer* player) : p_(player) {}
  HRESULT CreateBlockIo(IUsbPipe* pipe, std::unique_ptr<UsbBlockIo>* out) override {
    *out = std::make_unique<FakeBlockIo>(pipe, p_);
    return S_OK;
  }
  HRESULT Mount(UsbBlockIo*, uint32_t selector, std::unique_ptr<IVolume>* out) override {
    ++p_->mounts;
    p_->mounted_selectors.push_back(selector);
    if (Failed(p_->mount_result)) return p_->mount_result;
    *out = std::make_unique<VolumeView>(selector == kPartitionSystem ? p_->system.get() : p_->omfs.get());
    return S_OK;
  }
  HRESULT Format(UsbBlockIo*, uint32_t mode) override {
    p_->formats.push_back(mode);
    const HRESULT r = p_->format_results.count(mode) ? p_->format_results[mode] : S_OK;
    if (Failed(r)) return r;
    auto fresh = [](std::unique_ptr<MemoryVolume>& v) {
      VolumeStorageInfo space;
      v->GetStorageInfo(&space);
      v = std::make_unique<MemoryVolume>();
      v->SetStorageInfo(space);
    };
    if (mode != kFormatOmfs) fresh(p_->system);
    if (mode != kFormatSystem) fresh(p_->omfs);
    return S_OK;
  }
  HRESULT GetStateWord(UsbBlockIo*, uint32_t index, uint32_t* value) override {
    *value = p_->state_words[index];
    return S_OK;
  }
  HRESULT SetStateWord(UsbBlockIo*, uint32_t index, uint32_t value) override {
    p_->state_words[index] = value;
    return S_OK;
  }

 private:
  FakePlayer* p_;
};

// A channel over the fake player; a virtual player's disk image takes the raw sectors.
inline std::unique_ptr<KelChannelLunde> OpenChannel(FakePlayer* player, uint64_t sectors = 40000) {
  host::VirtualFx2Config config;
  config.name = "lunde";
  config.disk_sectors = sectors;
  player->disk = std::make_shared<host::VirtualFx2Player>(config);
  auto pipe = std::make_unique<UsbPipeVirtual>(player->disk);
  pipe->Open();
  return std::make_unique<KelChannelLunde>(std::move(pipe), kLundeProductId, std::make_unique<FakeDisk>(player));
}

// Every sector write the channel sent through the pipe.
inline size_t SectorWrites(const FakePlayer& player) {
  size_t n = 0;
  for (const auto& c : player.disk->sector_commands()) n += c.op == 0x2A;
  return n;
}

}  // namespace ostak::lunde_test
