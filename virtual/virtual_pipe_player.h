// A virtual player of the older generation: an in-process stand-in that answers the vendor
// protocol of the USB pipe (vendor control requests with three-word replies, 64-byte "SKEL"
// status and token frames, 0x4000-byte data blocks and 8192-byte firmware blocks) at the
// pipe's seam. Its storages are folders on the host, one file pair per stored file (the
// 2048-byte record and the content); a player in database mode also answers its file list as
// a database of 256-byte entries. Faults make the library's error paths run in tests.
//
// Declared in the OSTAK_VIRTUAL_PLAYERS file by a section with transport=pipe.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "virtual/virtual_usb_device.h"

namespace ostak {
class IniDocument;
}

namespace ostak::host {

// The 8-byte value the players send in place of a status frame when they are full.
constexpr uint8_t kPipeFullMarker[8] = {0xFF, 0x46, 0x55, 0x4C, 0x4C, 0x00, 0xA5, 0x5A};

struct VirtualPipeConfig {
  std::string name;                         // the section
  uint32_t product_id = 0x5005;             // product_id
  uint32_t firmware_version = 0x0123;       // firmware_version (BCD)
  uint32_t device_id = 0;                   // device_id [the product id]
  uint32_t boot_version = 0x0102;           // boot_version
  uint32_t flags = 0x3F800;                 // flags: the device record's capability word
  uint32_t generation = 1;                  // generation
  std::string player_name = "Virtual Kel";  // player_name
  std::string manufacturer = "Kel";         // manufacturer
  std::string serial;                       // serial: 32 hex digits [from the section number]
  uint32_t storages = 1;                    // storages, 1 .. 4
  uint32_t storage_blocks = 64u << 20;      // storage_blocks: size of each storage in record blocks
  std::vector<std::string> storage_names;   // storage_name_N [Storage N]
  std::string types = "MPG3,WMA ,WAVE";     // types: the answers of command 99, comma-separated
  bool types_echo = false;                  // types_echo: command 99 is answered with the request echo
  bool database = false;                    // database: the file list is a database (command 130)
  // disk [product ids 0x5220, 0x5221]: a hard-disk player that keeps its database image itself
  // (read with command 130, written with 135; none until the first write), answers ATA identify
  // data (138), battery telemetry (141) and a button frame (144).
  bool disk = false;
  int64_t announce_database_size = -1;  // announce_database_size: command 130 tells this size (disk, database)
  bool recovery = false;                // recovery: status bits 8-11 = 7
  uint32_t buttons = 0x20;              // buttons: command 118
  uint32_t battery = 80;                // battery: command 132
  uint32_t counter_seconds = 7200;      // counter_seconds: command 140
  std::string storage_dir;              // storage_dir [<ini folder>/<section>]
  std::string received_firmware;        // received_firmware [storage_dir/received_firmware.bin]
  // Faults. Blocks count from 0 within each data or firmware transfer.
  uint32_t busy_opens = 0;                 // busy_opens: the first N opens answer busy
  bool busy_status = false;                // busy_status: status bits 8-11 all set
  uint32_t not_ready_polls = 0;            // not_ready_polls: the first N ready polls answer 0
  uint32_t fail_command = 0;               // fail_command: this command number answers 0
  uint32_t close_timeouts = 0;             // close_timeouts: the first N closes (102) time out, session kept
  int64_t stall_at_block = -1;             // stall_at_block: the pipe stalls on this block
  int64_t short_frame_at_block = -1;       // short_frame_at_block: the status after it is cut short
  int64_t crc_fail_at_block = -1;          // crc_fail_at_block: this block is rejected once ("CRCF")
  int64_t timeout_at_block = -1;           // timeout_at_block: no answer after this block
  int64_t unplug_at_block = -1;            // unplug_at_block: the player goes away at this block
  int64_t firmware_restart_at_block = -1;  // firmware_restart_at_block: answers code 0 once

  static VirtualPipeConfig FromIni(const IniDocument& ini, const std::string& section, const std::string& base_dir,
                                   uint32_t index);
};

// Answers follow the host layer's contract of VirtualUsbDevice.
class VirtualPipePlayer : public VirtualUsbDevice {
 public:
  explicit VirtualPipePlayer(VirtualPipeConfig config);
  ~VirtualPipePlayer() override;
  VirtualPipePlayer(const VirtualPipePlayer&) = delete;
  VirtualPipePlayer& operator=(const VirtualPipePlayer&) = delete;

  const VirtualPipeConfig& config() const { return config_; }
  // "virtual-pipe:<section>".
  std::string DevicePath() const override;
  uint32_t ProductId() const override { return config_.product_id; }

  bool Open() override;
  void Close() override;
  bool Control(uint8_t request, uint16_t value, uint16_t index, uint8_t reply[12]) override;
  bool BulkWrite(const uint8_t* data, uint32_t length, uint32_t* written) override;
  bool BulkRead(uint8_t* buffer, uint32_t length, uint32_t* got) override;

  bool present() const override;
  void Unplug();
  // The next n closes (command 102) time out and leave the session open (tests).
  void TimeOutNextCloses(uint32_t n);

  // For tests: stored files of a storage (fid -> content), the firmware image received so far,
  // the owner record, the vendor calls seen (command, value, index) and the open count.
  std::map<uint32_t, std::vector<uint8_t>> Files(uint32_t storage) const;
  std::vector<uint8_t> Record(uint32_t storage, uint32_t fid) const;
  std::vector<uint8_t> ReceivedFirmware() const;
  // The disk player's database image as last written (empty: none).
  std::vector<uint8_t> DiskDatabase() const;
  void SetDiskDatabase(std::vector<uint8_t> image);
  // The sizes of the sized data frames received, in order.
  std::vector<uint32_t> sized_pieces() const;
  struct Call {
    uint8_t command;
    uint16_t value;
    uint16_t index;
  };
  std::vector<Call> calls() const;
  int32_t sessions() const;
  std::string last_text() const;

  // The frame handler without the pipe around it: the bytes of one bulk write, with the
  // replies it queued discarded (benchmarks).
  void HandleWriteForBenchmark(const uint8_t* data, uint32_t length);

 private:
  enum class Expect {
    kCommandFrame,    // a "CKEL" frame
    kUploadBlock,     // a 0x4000-byte block after "CKELDATA"
    kSizedData,       // the payload of a sized data frame
    kUploadInfo,      // the 2048-byte record after "CKELINFO"
    kDownloadRecord,  // the request record after "SKELUPLD"
    kDeleteRecord,    // after "SKELDELS"
    kOwnerRecord,     // after "SKELPRFS"
    kText,            // after "SKELRDY" of command 142
    kFirmwareSize,    // the size frame
    kFirmwareBlock,   // 8192-byte blocks
  };
  enum class Transfer { kNone, kUpload, kReplace, kDownload, kDatabaseRead, kDatabaseWrite };
  struct File {
    std::vector<uint8_t> record;
    std::vector<uint8_t> content;
  };

  uint32_t Command(uint8_t request, uint16_t value, uint16_t index, uint32_t* second);
  bool Write(const uint8_t* data, uint32_t length);
  void OnFrame(const uint8_t* frame, uint32_t length);
  void OnUploadBlock(const uint8_t* data, uint32_t length);
  void OnUploadInfo(const uint8_t* record);
  void OnDownloadRecord(const uint8_t* record);
  void OnFirmwareBlock(const uint8_t* data, uint32_t length);
  void QueueToken(const char* token);
  void QueueStatus(const char* status);
  void QueueBytes(std::vector<uint8_t> bytes);
  void QueueNextUploadStatus();
  bool Gone();
  std::vector<uint8_t> DeviceRecord() const;
  std::vector<uint8_t> StorageRecord(uint32_t storage) const;
  std::vector<uint8_t> DatabaseImage() const;
  const File* FileAt(uint32_t storage, uint32_t index) const;
  uint32_t FidOfRequest(const uint8_t* record) const;
  uint64_t UsedBytes(uint32_t storage) const;
  void Load();
  void Save(uint32_t storage, uint32_t fid) const;
  void Remove(uint32_t storage, uint32_t fid) const;
  std::string StoragePath(uint32_t storage) const;

  VirtualPipeConfig config_;
  mutable std::mutex mutex_;
  bool present_ = true;
  bool open_ = false;
  uint32_t opens_refused_ = 0;
  uint32_t ready_polls_ = 0;
  uint32_t closes_timed_out_ = 0;
  int32_t sessions_ = 0;
  std::deque<std::vector<uint8_t>> replies_;
  Expect expect_ = Expect::kCommandFrame;
  Transfer transfer_ = Transfer::kNone;
  uint32_t storage_ = 0;
  int64_t block_ = 0;  // blocks of the current transfer
  bool crc_failed_ = false;
  bool firmware_restarted_ = false;
  uint32_t sized_left_ = 0;
  File pending_;
  uint32_t download_fid_ = 0;
  uint64_t download_at_ = 0;
  std::vector<uint8_t> database_;
  std::vector<uint8_t> disk_database_;
  uint32_t database_write_size_ = 0;
  size_t sized_start_ = 0;  // where the current sized piece began in the content
  std::vector<uint32_t> sized_pieces_;
  uint64_t database_at_ = 0;
  std::vector<std::map<uint32_t, File>> files_;
  std::vector<uint8_t> owner_;
  std::vector<uint8_t> firmware_;
  uint32_t firmware_size_ = 0;
  std::vector<Call> calls_;
  std::string text_;
};

}  // namespace ostak::host
