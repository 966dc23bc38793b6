// KelChannelMsc: the channel of a mass-storage player. Its storages are the player's drives,
// its device operations SCSI commands through a back-end created and released per operation;
// it keeps a copy of the player's description and shares the device's content database.
// Device-level slots live here: device and storage information, format, firmware upgrade,
// clock, the vendor commands, reset, commit and claim. The content slots (kel_channel_msc_content)
// list, send, replace, receive, update and delete the files and playlists on the drives.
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

class FileSource;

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

  // Content slots. Every listing rescans the drives first (a rescan waits for one running).
  HRESULT EnumerateFiles(uint32_t storage, IChannelVisitor* visitor) override;
  HRESULT EnumeratePlaylists(IChannelVisitor* visitor) override;
  // Removes the file and its record; emptied folders above it go, never the drive's root.
  HRESULT DeleteFile(uint32_t storage, AttributeBagHolder& file) override;
  // Copies the caller's track attributes into the record and commits it: the file's tags change.
  HRESULT UpdateFileInfo(uint32_t storage, AttributeBagHolder& file) override;
  HRESULT CompareTags(AttributeBagHolder& a, AttributeBagHolder& b, uint8_t* differs) override;
  // Stores a track or an FID-list playlist; "fid", "fid_generation", "name" and "length" are
  // written back into the bag. A failure leaves no file and no record behind.
  HRESULT SendFile(uint32_t storage, AttributeBagHolder& file, ISeekableStream* source,
                   IProgressSink* progress) override;
  // Replaces the content of the file with the bag's fid. A track is written beside the file and
  // renamed over it, so a failure keeps the original; a playlist may be renamed by its title.
  HRESULT SendFileVariant(uint32_t storage, AttributeBagHolder& file, ISeekableStream* source,
                          IProgressSink* progress) override;
  // Copies the file named by the bag's "name" into the sink; only files on the player's drives.
  HRESULT ReceiveFile(uint32_t storage, AttributeBagHolder& file, IDataStream* sink, IProgressSink* progress) override;
  // Sends the image in WRITE BUFFER blocks with Progress(done, total) after each; ejects the
  // player's USB device after a successful write unless the flags carry 0x08 or 0x20. The
  // write's own code is answered (0xC004902E no rights, 0xC004902F volumes in use, ...).
  HRESULT UpgradeFirmware(ISeekableStream* image, uint32_t flags, IProgressSink* sink) override;
  HRESULT SetClockFromLocalTime(int64_t utc_seconds) override;
  HRESULT SetClock(int64_t local_time, int64_t utc_time) override;
  HRESULT GetProductId(int32_t* product_id) override;
  // A new MscStorageAllocator after the storage index check.
  HRESULT CreateStorageAllocator(uint32_t storage, std::unique_ptr<IStorageAllocator>* allocator) override;
  // An MscFileWriter whose temporary file lies in the storage's drive root.
  HRESULT CreateFileWriter(uint32_t storage, DeviceFileWriter** writer) override;
  // Records a file a writer has just put at `path`: the record is made from the file, then the
  // bag's track attributes are copied into it; "fid" and "fid_generation" go back into the bag.
  HRESULT RecordWrittenFile(const std::string& path, AttributeBagHolder& file);
  // Removes what interrupted sends left on every drive (RemoveMscLeftovers): temporary files no
  // writer holds. The device calls it when it opens the channel.
  void RemoveLeftovers();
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
  FileSource* Source() const;
  // S_OK with the record standing on it, S_FALSE when no record has the fid.
  HRESULT FindRecordByFid(uint32_t fid, RefPtr<IAttributeSet>* record);
  HRESULT DeleteDiskFile(const std::string& path);
  HRESULT DeleteFileByFid(uint32_t fid);
  HRESULT SetAutosync(uint32_t fid, bool on);
  HRESULT CopyStreamToFile(const std::string& path, uint32_t storage, ISeekableStream* source, IProgressSink* progress);
  // A new track: planned on the storage's drive (MscPlanItemPath), written to a locked
  // temporary file in its folder, renamed into place when whole (MscPlaceNewFile) and recorded.
  // On failure nothing of it stays; *path is the placed file once it is placed.
  HRESULT CopyStreamToNewFile(AttributeBagHolder& file, uint32_t storage, ISeekableStream* source,
                              IProgressSink* progress, std::string* path, uint32_t* fid, uint32_t* generation);
  std::string DriveRoot(uint32_t storage) const;

  MscDeviceDescription description_;
  std::shared_ptr<MscContentDatabase> database_;
};

}  // namespace ostak
