// KelChannelLunde: the channel of the players that keep their content on an OMFS-formatted hard
// disk (product id 0x5210). The host reaches the disk's sectors and the player's controller
// through the USB block I/O over the player's vendor pipe, mounts the disk's partitions as
// volumes, and keeps the player's music index ("var/smalldb", a column table) in memory while it
// works on it. Device-level slots live in kel_channel_lunde.cpp: sessions (pipe, bus, mounted
// volume), device, storage and battery information, format, settings reset and the firmware
// upgrade. The database and the file slots live in kel_channel_lunde_content.cpp.
//
// Sessions: OpenFileSystem claims the bus and mounts the main volume; UnmountFileSystem commits
// a changed database, drops it and unmounts; CloseFileSystem also releases the bus and drops
// the block I/O. A raw firmware write and Format need the disk unmounted and the bus claimed
// (TakeDisk).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/streams.h"
#include "db/column_table.h"
#include "player/channel.h"
#include "player/omfs/volume.h"
#include "transport/fx2/usb_block_io.h"
#include "transport/pipe/usb_pipe.h"

namespace ostak {

constexpr uint32_t kLundeProductId = 0x5210;

// How the channel reaches its disk: the block I/O over the pipe, mounting and formatting the
// disk's partitions and its state sector. The default goes to the USB block I/O and the device
// volumes; tests hand in volumes of their own.
class LundeDisk {
 public:
  virtual ~LundeDisk() = default;
  virtual HRESULT CreateBlockIo(IUsbPipe* pipe, std::unique_ptr<UsbBlockIo>* out);
  virtual HRESULT Mount(UsbBlockIo* io, uint32_t selector, std::unique_ptr<IVolume>* out);
  virtual HRESULT Format(UsbBlockIo* io, uint32_t mode);
  virtual HRESULT GetStateWord(UsbBlockIo* io, uint32_t index, uint32_t* value);
  // Stores the word and writes the state sector back.
  virtual HRESULT SetStateWord(UsbBlockIo* io, uint32_t index, uint32_t value);
};

class KelChannelLunde : public IChannel {
 public:
  // Space kept free on the main volume (10 MiB), and the database size above which no new file
  // is taken.
  static constexpr uint64_t kSpaceReserve = 0xA00000;
  static constexpr uint32_t kMaxDatabaseData = 0x300000;

  // The channel owns the pipe (closed and deleted with the channel). A null disk selects the
  // default.
  KelChannelLunde(std::unique_ptr<IUsbPipe> pipe, uint32_t product_id, std::unique_ptr<LundeDisk> disk = nullptr);
  ~KelChannelLunde() override;
  KelChannelLunde(const KelChannelLunde&) = delete;
  KelChannelLunde& operator=(const KelChannelLunde&) = delete;

  // kChannelReady when the controller answers its state, kChannelGone when the player is gone,
  // else kChannelError.
  int32_t GetState() override;
  HRESULT EnumerateStorages(IChannelVisitor* visitor) override;
  // Storage 0 only (0xC004000A otherwise): the controller's storage text, or, when it gives no
  // block size, the main volume's figures with 10 MiB kept back.
  HRESULT GetStorageInfo(uint32_t storage, AttributeBagHolder* info) override;
  // The controller's device text; "firmware" among the capabilities in recovery mode; the
  // database's time as "device_generation" when the player gives none.
  HRESULT GetDeviceInfo(AttributeBagHolder* info) override;
  HRESULT CompareTags(AttributeBagHolder& a, AttributeBagHolder& b, uint8_t* differs) override;
  // Re-creates the main volume, keeping the settings files "/var/config.ini", "/var/state",
  // "/var/dynamic1" and "/var/dynamic3". Storage 0 only (E_FAIL otherwise).
  HRESULT Format(uint32_t storage, IProgressSink* sink) override;
  // Installs an enciphered firmware package: the player must be able to take firmware
  // (0xC004902D); the deciphered package must be a tar archive (E_BAD_FILE_TYPE) with its
  // "system" tree and boot image (E_CORRUPT_DATA), checked before the disk is touched; then
  // the system partition is re-created and filled, and the boot image written raw. Flags bit
  // 0: check the main volume after the raw write.
  HRESULT UpgradeFirmware(ISeekableStream* image, uint32_t flags, IProgressSink* sink) override;
  HRESULT GetOwnerInfo(AttributeBagHolder*) override { return E_NOTIMPL; }
  HRESULT SetOwnerInfo(AttributeBagHolder&) override { return E_NOTIMPL; }
  HRESULT SetClockFromLocalTime(int64_t utc_seconds) override;
  HRESULT SetClock(int64_t local_time, int64_t utc_time) override;
  HRESULT GetProductId(int32_t* product_id) override;
  // true: OpenFileSystem; false: CloseFileSystem.
  HRESULT MountStorage(uint32_t flag) override;
  HRESULT GetButtonInfo(AttributeBagHolder* info) override;
  HRESULT VendorCommand119(uint16_t value, uint8_t byte) override;
  HRESULT GetBatteryInfo(AttributeBagHolder* info) override;
  HRESULT VendorCommand117(uint32_t a, uint32_t count, uint32_t c) override;
  HRESULT SendText(const std::string& text, uint32_t value) override;
  // State word 0 of the disk's state sector: 0 with the word, 1 when it cannot be had.
  HRESULT GetCounterMinutes(int32_t* minutes) override;
  // Removes the settings files and clears state word 0. A settings file that was not there
  // makes the answer 1.
  HRESULT ResetSettings() override;
  // Release: CloseFileSystem, then the pipe's Close; claim: the pipe's Open, tried 15 times
  // 200 ms apart while it answers busy.
  HRESULT Claim(uint32_t flag) override;
  HRESULT Authenticate(const std::string&) override { return S_OK; }

  // Content slots (kel_channel_lunde_content.cpp).
  HRESULT EnumerateFiles(uint32_t storage, IChannelVisitor* visitor) override;
  HRESULT EnumeratePlaylists(IChannelVisitor* visitor) override;
  // Removes the row, the file and its profile.
  HRESULT DeleteFile(uint32_t storage, AttributeBagHolder& file) override;
  // Rewrites the row and the profile from the bag; a playlist keeps its members unless the bag
  // carries new ones.
  HRESULT UpdateFileInfo(uint32_t storage, AttributeBagHolder& file) override;
  // A new file at the bag's fid (0xC0049022 when the fid has a row).
  HRESULT SendFile(uint32_t storage, AttributeBagHolder& file, ISeekableStream* source,
                   IProgressSink* progress) override;
  // Replaces the file at the bag's fid (0xC0049023 when it has no row); the old file stays
  // until the new one is whole.
  HRESULT SendFileVariant(uint32_t storage, AttributeBagHolder& file, ISeekableStream* source,
                          IProgressSink* progress) override;
  HRESULT ReceiveFile(uint32_t storage, AttributeBagHolder& file, IDataStream* sink, IProgressSink* progress) override;
  HRESULT CreateFileWriter(uint32_t storage, DeviceFileWriter** writer) override;
  HRESULT CreateStorageAllocator(uint32_t storage, std::unique_ptr<IStorageAllocator>* allocator) override;
  HRESULT CreateFidList(RefPtr<IFidList>* list) override;
  // Writes a changed database to the player; keep = 0 also closes the file system.
  HRESULT Commit(uint32_t keep) override;

  // CloseFileSystem, then the controller rebuilds its database from the files on the disk.
  HRESULT RebuildDatabase();

  // Sessions.
  HRESULT OpenFileSystem();
  HRESULT CloseFileSystem();
  HRESULT UnmountFileSystem();
  // The host owns the disk with nothing mounted.
  HRESULT TakeDisk();

  // Writes a boot image raw from sector 2 (at most 0xFFFE00 bytes, 0xC004000A otherwise, before
  // the disk is touched), then has the controller finish the firmware.
  HRESULT WriteRawFirmware(ISeekableStream* image, uint32_t flags, IProgressSink* sink);

  // The database and the files (kel_channel_lunde_content.cpp).
  HRESULT EnsureDatabase();
  // The path of the file with that fid, "/fids0/_%05x/%03x" of (fid >> 12, fid & 0xFFF).
  static std::string FidPath(uint32_t fid);
  // Creates "/fids0" and the fid's group folder "/fids0/_%05x" when missing.
  HRESULT MakeFidDirectory(uint32_t fid);
  // Enters the file bag in the database and writes its profile. `new_file`: the fid must have
  // no row yet (0xC0049022); otherwise it must have one (0xC0049023; fid 256 excepted).
  // `playlist` is the playlist content; `keep_members` keeps the row's content when the bag
  // brings none.
  HRESULT UpdateDatabase(AttributeBagHolder& file, const std::string& playlist, bool new_file, bool keep_members);
  // Drops the row of a fid (after a failed upload); 0 when there is none.
  HRESULT RemoveRow(uint32_t fid);

  IVolume* volume() const { return volume_.get(); }
  ColumnTable* database() const { return database_.get(); }
  bool dirty() const { return dirty_; }
  bool bus_claimed() const { return bus_claimed_; }
  UsbBlockIo* block_io() const { return io_.get(); }

 private:
  HRESULT EnsureBlockIo();
  HRESULT ClaimBus();
  HRESULT CheckFirmwareMode();
  HRESULT FormatSystemPartition(std::unique_ptr<IVolume>* system);
  HRESULT InstallFirmwarePackage(IVolume* package, uint32_t flags, IProgressSink* sink);
  HRESULT ReadDatabase();
  HRESULT WalkDatabase(class PlaylistReconciler* reconciler);
  HRESULT SendFileCore(uint32_t storage, AttributeBagHolder& file, ISeekableStream* source, IProgressSink* progress,
                       bool new_file);
  HRESULT FindRow(uint32_t fid, RefPtr<IAttributeSet>* row);
  // After the database is read: rows, files and profiles that an uncommitted session left out
  // of step are brought back in step (see kel_channel_lunde_content.cpp).
  void AccountForFiles();
  // A row for the file from its profile (and, for a playlist, the file's members).
  HRESULT RestoreRow(uint32_t fid);
  HRESULT FreeBlocks(uint64_t* free_blocks, uint32_t* block_size);
  void DropDatabase();

  uint32_t product_id_;
  std::unique_ptr<IUsbPipe> pipe_;
  std::unique_ptr<LundeDisk> disk_;
  std::unique_ptr<IVolume> volume_;
  bool dirty_ = false;
  bool bus_claimed_ = false;
  std::unique_ptr<UsbBlockIo> io_;
  StreamCopier copier_;
  std::unique_ptr<ColumnTable> database_;
  std::string local_database_path_;

  friend class LundeFileWriter;
};

// The free blocks of a volume above the 10 MiB reserve: whole-cluster free blocks less
// 0xA00000 / block size, at least 0.
uint64_t LundeFreeBlocks(const VolumeStorageInfo& info);

}  // namespace ostak
