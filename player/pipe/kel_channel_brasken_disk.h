// KelChannelBraskenDisk: the channel of the older generation's hard-disk players (product ids
// 0x5220 and 0x5221). Their music index is one database image that the channel reads whole
// (command 130), changes in memory through PlayerDatabaseImage and writes back whole (command
// 135) after every change. Uploads go out as sized data frames whose size adapts to how long
// each piece takes; the channel also answers the disk's identify data, battery telemetry, the
// button frame and the memory test. File records use the file-id-list players' layout.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "player/pipe/kel_channel_brasken_variants.h"
#include "player/pipe/player_database_image.h"

namespace ostak {

class KelChannelBraskenDisk : public KelChannelBraskenFidlst {
 public:
  using KelChannelBraskenFidlst::KelChannelBraskenFidlst;
  // Drops the database image without writing it.
  ~KelChannelBraskenDisk() override;

  // Storage index 5 is the player's system storage: files sent there bypass the database.
  static constexpr uint32_t kSystemStorage = 5;
  static constexpr uint32_t kFirstChunk = 0x8000;
  static constexpr uint32_t kMaxChunk = 0x200000;
  static constexpr uint32_t kDatabaseBlock = 0x4000;
  // The largest database image: every position of its 3-byte words must stay below the
  // playlist flag of the file-id table.
  static constexpr uint64_t kMaxDatabaseBytes = uint64_t{kImageMaxWords} * 3;
  // UpgradeFirmware flag: send the image as the "I2C" file.
  static constexpr uint32_t kFirmwareAsFile = 0x08;

  HRESULT EnumerateFiles(uint32_t storage, IChannelVisitor* visitor) override;
  HRESULT DeleteFile(uint32_t storage, AttributeBagHolder& file) override;
  HRESULT UpdateFileInfo(uint32_t storage, AttributeBagHolder& file) override;
  HRESULT CompareTags(AttributeBagHolder& a, AttributeBagHolder& b, uint8_t* differs) override;
  HRESULT SendFile(uint32_t storage, AttributeBagHolder& file, ISeekableStream* source, IProgressSink* sink) override;
  HRESULT SendFileVariant(uint32_t storage, AttributeBagHolder& file, ISeekableStream* source,
                          IProgressSink* sink) override;
  HRESULT Format(uint32_t storage, IProgressSink* sink) override;
  HRESULT UpgradeFirmware(ISeekableStream* image, uint32_t flags, IProgressSink* sink) override;
  // The system storage's firmware file goes without a fid of the music storages' scheme.
  bool TakesFid(uint16_t storage, uint32_t fid) const override { return storage == kSystemStorage || fid != 0; }
  HRESULT CreateStorageAllocator(uint32_t storage, std::unique_ptr<IStorageAllocator>* allocator) override;
  // Writes the image back when it changed.
  HRESULT Commit(uint32_t word) override;
  HRESULT GetButtonInfo(AttributeBagHolder* info) override;
  HRESULT RunMemoryTest(uint32_t a, uint32_t b) override;
  HRESULT GetDiskInfo(AttributeBagHolder* info) override;
  HRESULT GetBatteryInfo(AttributeBagHolder* info) override;
  // Release (flag != 0) commits first; a failed commit keeps the pipe claimed.
  HRESULT Claim(uint32_t flag) override;
  HRESULT ExportDatabase(IDataStream* sink) override;
  // A BraskenDiskFileWriter (player/pipe/brasken_file_writer.cpp).
  HRESULT CreateFileWriter(uint32_t storage, DeviceFileWriter** writer) override;
  HRESULT UsesUtf8(bool* utf8) override;

  // The image, read from the player on first use (a player without one starts empty), with the
  // files it lacks that the player's record lists hold added back (AdoptFilesTheImageLacks).
  HRESULT LoadDatabase();
  // The whole image, held in memory as it arrives: never more than the whole blocks the
  // announced size needs (0xC0049017 past them) nor more than kMaxDatabaseBytes; an image that
  // ends before its announced size is refused with 0xC004000C.
  HRESULT ReadDatabase(std::vector<uint8_t>* bytes);
  // 0x4000-byte blocks; the first failing block fails the write (the finish is still sent).
  HRESULT WriteDatabase(const uint8_t* data, uint32_t size);
  // AddRecords with the bag, then Commit; a failure of AddRecords wins.
  HRESULT AddToDatabase(AttributeBagHolder& file);
  // The upload: sized pieces, the chunk adapted with a progress sink and kept between uploads.
  HRESULT WriteFileData(uint32_t storage, AttributeBagHolder& file, ISeekableStream* source, IProgressSink* sink,
                        bool variant);

  PlayerDatabaseImage* image() const { return image_.get(); }
  uint32_t chunk_size() const { return chunk_; }
  bool dirty() const { return dirty_; }

 private:
  // Adds to the image the files of the player's record lists (every storage but the system's)
  // that it lacks: a kill between a file's record and the image write leaves such a file, and
  // its fid must not be handed out again. Bounded by the records the player lists; a record
  // the image cannot take is left out and traced. Marks the image changed when one was added.
  HRESULT AdoptFilesTheImageLacks(PlayerDatabaseImage* image);
  // Appends one block, growing the buffer within `limit`.
  static HRESULT AppendBlock(std::vector<uint8_t>* buffer, const uint8_t* block, uint32_t n, uint64_t limit);

  std::unique_ptr<PlayerDatabaseImage> image_;
  bool dirty_ = false;
  uint32_t chunk_ = kFirstChunk;
};

}  // namespace ostak
