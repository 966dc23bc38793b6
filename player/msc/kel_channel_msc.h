// KelChannelMsc: the channel of a mass-storage player. Its storages are the player's drives,
// its device operations SCSI commands through a back-end created and released per operation;
// it keeps a copy of the player's description and shares the device's content database.
// Device-level slots live here: device and storage information, format, firmware upgrade,
// clock, the vendor commands, reset, commit and claim. Content slots answer E_NOTIMPL for now.
#pragma once

#include <memory>
#include <string>

#include "player/channel.h"
#include "player/msc/msc_content_database.h"
#include "transport/scsi/msc_description.h"

namespace ostak {

// The token list of a capability word ("firmware" and "rewrite_metadata" always first), the
// codec list of a codec word and the image-format list of an image-format word.
std::string MscCapabilityTokens(uint32_t capability_word);
std::string MscCodecTokens(uint32_t codec_word);
std::string MscImageFormatTokens(uint32_t image_format_word);

class KelChannelMsc : public IChannel {
 public:
  KelChannelMsc(const MscDeviceDescription& description, std::shared_ptr<MscContentDatabase> database);
  ~KelChannelMsc() override;

  // kChannelReady when the probe of the main drive succeeds, kChannelBusy while the drive is
  // held elsewhere, else kChannelGone.
  int32_t GetState() override;
  HRESULT EnumerateStorages(IChannelVisitor* visitor) override;
  HRESULT GetStorageInfo(uint32_t storage, AttributeBagHolder* info) override;
  HRESULT GetDeviceInfo(AttributeBagHolder* info) override;
  HRESULT Format(uint32_t storage, IProgressSink* sink) override;
  // Sends the image in WRITE BUFFER blocks with Progress(done, total) after each; ejects the
  // player's USB device after a successful write unless the flags carry 0x08 or 0x20. The
  // write's own code is answered (0xC004902E no rights, 0xC004902F volumes in use, ...).
  HRESULT UpgradeFirmware(ISeekableStream* image, uint32_t flags, IProgressSink* sink) override;
  HRESULT SetClockFromLocalTime(int64_t utc_seconds) override;
  HRESULT SetClock(int64_t local_time, int64_t utc_time) override;
  HRESULT GetProductId(int32_t* product_id) override;
  // A new MscStorageAllocator after the storage index check.
  HRESULT CreateStorageAllocator(uint32_t storage, std::unique_ptr<IStorageAllocator>* allocator) override;
  // A new empty MscFidList.
  HRESULT CreateFidList(RefPtr<IFidList>* list) override;
  HRESULT Commit(uint32_t word) override;
  HRESULT MountStorage(uint32_t) override { return S_OK; }
  HRESULT GetButtonInfo(AttributeBagHolder* info) override;
  HRESULT VendorCommand119(uint16_t value, uint8_t byte) override;
  HRESULT GetWordList(std::vector<uint32_t>* words) override;
  HRESULT RunMemoryTest(uint32_t a, uint32_t b) override;
  HRESULT GetDiskInfo(AttributeBagHolder* info) override;
  HRESULT GetBatteryInfo(AttributeBagHolder* info) override;
  HRESULT VendorCommand117(uint32_t a, uint32_t count, uint32_t c) override;
  HRESULT SendText(const std::string& text, uint32_t value) override;
  HRESULT GetCounterMinutes(int32_t* minutes) override;
  HRESULT VendorCommand145(uint32_t word) override;
  // Command 134, then ".PLAYING" and ".SETTINGS" are removed from the first drive's root.
  HRESULT ResetSettings() override;
  HRESULT Claim(uint32_t) override { return S_OK; }
  HRESULT Authenticate(const std::string&) override { return S_OK; }
  HRESULT VendorCommand146(uint32_t a, uint32_t b) override;

  const MscDeviceDescription& description() const { return description_; }
  const std::shared_ptr<MscContentDatabase>& content_database() const { return database_; }

  // The failure mapping after a player operation: a failure other than 0xC0049026 becomes
  // 0xC0049026 when the player no longer answers the probe; a busy answer becomes E_BUSY.
  HRESULT MapFailure(HRESULT result);

 private:
  bool StorageInRange(uint32_t storage) const;
  std::string DriveRoot(uint32_t storage) const;

  MscDeviceDescription description_;
  std::shared_ptr<MscContentDatabase> database_;
};

}  // namespace ostak
