// A virtual OMFS-disk player: an in-process stand-in that answers, at the vendor USB pipe's
// seam, what the player's USB controller and disk answer. Its controller takes 40-byte "KELP"
// command and poll packets and answers each with a 512-byte ACK (0xF0, the result code and 505
// data bytes) or NAK (0x0F); it answers the device information, storage and battery texts,
// state, buttons, clock, text display, commands 117 and 119, the database rebuild, bus claim and
// release and the firmware finish. Its disk is a sparse image file reached by SCSI over the USB
// Bulk-Only transport (command block wrapper, data, command status wrapper), or, for product id
// 0x5202, by the packet protocol with 64-byte headers and trailers; consecutive sector writes
// are gathered and reach the image file together, as a disk's write cache would. Faults (bad status wrappers,
// stalls, unplugging at a block, NAKs, failing commands) make the library's error paths run.
//
// Declared in the OSTAK_VIRTUAL_PLAYERS file by a section with transport=fx2.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "virtual/virtual_usb_device.h"

namespace ostak {
class IniDocument;
}

namespace ostak::host {

// Fault switches; set from the declaration or by tests (SetFaults). Blocks are disk sectors.
struct VirtualFx2Faults {
  uint32_t busy_opens = 0;                                 // busy_opens: the first N opens answer busy
  bool nak_commands = false;                               // nak_commands: command packets are answered with NAK
  uint32_t nak_polls = 0;                                  // nak_polls: each command's first N polls answer NAK
  bool silent_polls = false;                               // silent_polls: polls get no answer at all
  uint32_t fail_command = 0;                               // fail_command: this controller code answers fail_result
  int32_t fail_result = static_cast<int32_t>(0x80004005);  // fail_result [E_FAIL]
  bool bad_csw = false;                                    // bad_csw: status wrappers carry a wrong signature
  bool bad_csw_tag = false;                                // bad_csw_tag: status wrappers carry a wrong tag
  uint8_t csw_status = 0;                                  // csw_status: every status wrapper reports this status
  bool skip_data_phase = false;     // skip_data_phase: data-in commands answer their status at once
  int64_t stall_at_block = -1;      // stall_at_block: a sector command reaching it stalls the pipe
  int64_t unplug_at_block = -1;     // unplug_at_block: a sector command reaching it unplugs the player
  uint32_t handshake_failures = 0;  // handshake_failures: 0x5202 probes answered with garbage first
  bool oversized_payload = false;   // oversized_payload: 0x5202 read replies carry a sector more
  int64_t announced_payload = -1;   // announced_payload: 0x5202 read replies claim this length (-1 off)
  bool bad_trailer = false;         // bad_trailer: 0x5202 reply trailers differ from the pattern
};

struct VirtualFx2Config {
  std::string name;                                          // the section
  uint32_t product_id = 0x5210;                              // product_id
  uint64_t disk_sectors = 128u << 11;                        // disk_mib [128] or disk_sectors
  std::string image;                                         // image [storage_dir/disk.img]; empty: an anonymous file
  std::string storage_dir;                                   // storage_dir [<ini folder>/<section>]
  std::string player_name = "Virtual Kel Disk";              // player_name
  std::string manufacturer = "Kel";                          // manufacturer
  std::string firmware_version = "1.00";                     // firmware_version
  std::string serial;                                        // serial [from the section number]
  std::string capabilities = ";firmware;format;playlists;";  // capabilities
  bool recovery = false;                                     // recovery
  int64_t device_generation = -1;                            // device_generation (reported only when given)
  std::string storage_name = "Hard disk";                    // storage_name
  uint32_t storage_block_size = 0;                           // storage_block_size: 0 = no sizes in the storage text
  uint32_t battery = 80;                                     // battery (percent)
  bool charging = false;                                     // charging
  uint32_t buttons = 0;                                      // buttons
  uint32_t rotary_clockwise = 0;                             // rotary_clockwise
  uint32_t rotary_anticlockwise = 0;                         // rotary_anticlockwise
  int32_t state = 0;                                         // state: the result of the state command
  uint32_t rebuild_naks = 0;                                 // rebuild_naks: polls answered NAK while rebuilding
  bool require_claim = false;  // require_claim: sector commands fail unless the bus is claimed
  // Texts that replace the generated ones ("\n" in the declaration stands for a line feed).
  std::string device_text;   // device_text
  std::string storage_text;  // storage_text
  std::string battery_text;  // battery_text
  std::string text14;        // text14: the answer of controller code 14
  VirtualFx2Faults faults;

  static VirtualFx2Config FromIni(const IniDocument& ini, const std::string& section, const std::string& base_dir,
                                  uint32_t index);
};

// The controller's command codes.
enum class Fx2Code : uint8_t {
  kClaimBus = 1,
  kReleaseBus = 2,
  kFinishFirmware = 3,
  kState = 4,
  kDeviceInfo = 5,
  kButtons = 6,
  kClock = 7,
  kBattery = 8,
  kShowText = 9,
  kCommand117 = 10,
  kCommand119 = 11,
  kRebuildDatabase = 12,
  kStorageInfo = 13,
  kText14 = 14,
};

class VirtualFx2Player : public VirtualUsbDevice {
 public:
  explicit VirtualFx2Player(VirtualFx2Config config);
  ~VirtualFx2Player() override;
  VirtualFx2Player(const VirtualFx2Player&) = delete;
  VirtualFx2Player& operator=(const VirtualFx2Player&) = delete;

  const VirtualFx2Config& config() const { return config_; }
  // False when the disk image could not be made (the player then answers as gone).
  bool ok() const { return fd_ >= 0; }

  std::string DevicePath() const override;
  uint32_t ProductId() const override { return config_.product_id; }
  bool present() const override;
  bool Open() override;
  void Close() override;
  // The controller answers no vendor control requests.
  bool Control(uint8_t request, uint16_t value, uint16_t index, uint8_t reply[12]) override;
  bool BulkWrite(const uint8_t* data, uint32_t length, uint32_t* written) override;
  bool BulkRead(uint8_t* buffer, uint32_t length, uint32_t* got) override;

  // Faults may change at any time.
  VirtualFx2Faults faults() const;
  void SetFaults(const VirtualFx2Faults& faults);
  // The next command's polls answer this (after `naks` NAKs) in place of the player's own reply.
  void QueueReply(uint32_t naks, int32_t result, std::string data);
  // Unplugged players come back (closed, faults kept).
  void Unplug();
  void Replug();

  // The disk: its size in sectors, direct reads and writes of the image (tests), and a new size
  // (a disk that grew keeps its sectors; the image stays sparse).
  uint64_t disk_sectors() const;
  std::vector<uint8_t> ReadImage(uint64_t first, uint32_t count) const;
  bool WriteImage(uint64_t first, const std::vector<uint8_t>& data);
  bool ResizeDisk(uint64_t sectors);

  // Records for tests: every KELP packet received, the controller commands answered (code and
  // payload), the sector commands (SCSI opcode, or packet operation for 0x5202) and the count of
  // bulk writes.
  struct Command {
    uint8_t code;
    uint16_t sequence;
    std::vector<uint8_t> payload;  // 32 bytes
  };
  struct SectorCommand {
    uint8_t op;
    uint32_t first;
    uint32_t count;
  };
  std::vector<std::vector<uint8_t>> kelp_packets() const;
  std::vector<Command> commands() const;
  std::vector<SectorCommand> sector_commands() const;
  size_t writes() const;
  void ClearRecords();
  bool bus_claimed() const;

  // The texts the controller answers.
  std::string DeviceInfoText() const;
  std::string StorageInfoText() const;
  std::string BatteryText() const;

 private:
  struct Reply {
    uint32_t naks = 0;
    int32_t result = 0;
    std::vector<uint8_t> data;
  };

  bool Gone();
  void OnKelp(const uint8_t* packet);
  Reply Answer(uint8_t code);
  void OnCbw(const uint8_t* cbw);
  void OnPacketHeader(const uint8_t* header);
  void QueueCsw(uint32_t tag, uint32_t residue, uint8_t status);
  void QueuePacketReply(uint32_t tag, uint32_t status, std::vector<uint8_t> payload);
  // How a sector command may go ahead: kGo, kRefuse (out of range or bus not claimed), kStall,
  // or kUnplug with `keep` sectors before the fatal block still reaching the disk.
  enum class Reach { kGo, kRefuse, kStall, kUnplug };
  Reach Check(uint32_t first, uint32_t count, uint32_t* keep) const;
  void StartWrite(uint32_t tag, uint32_t first, uint32_t count, uint32_t bytes, bool packet);
  // Ends the data-out phase with its `size` bytes; false (last error set) when the player went
  // away during the transfer.
  bool FinishWrite(const uint8_t* data, uint32_t size);
  // Disk reads and writes see every sector written before them, the run included.
  bool ReadSectors(uint64_t first, uint32_t count, std::vector<uint8_t>* out) const;
  bool WriteSectors(uint64_t first, uint32_t count, const uint8_t* data) const;
  // The disk's write-behind run: the sectors of consecutive write commands are gathered and
  // reach the image file together, before anything else the player does (a read, any other
  // command or packet, a close, unplugging, the image calls), and when the next write does
  // not follow on. A failed image write is answered by the next sector command.
  bool StageSectors(uint64_t first, uint32_t count, const uint8_t* data);
  void FlushRun() const;
  bool RunWritten() const;  // flushes; false once for an image write that failed since
  bool PutSectors(uint64_t first, uint32_t count, const uint8_t* data) const;
  std::string DeviceInfoTextLocked() const;
  std::string StorageInfoTextLocked() const;
  std::string BatteryTextLocked() const;

  VirtualFx2Config config_;
  mutable std::mutex mutex_;
  int fd_ = -1;
  uint64_t sectors_ = 0;
  bool present_ = true;
  bool open_ = false;
  bool stall_next_ = false;  // the next transfer on either pipe stalls
  uint32_t opens_refused_ = 0;
  bool bus_claimed_ = false;
  std::deque<std::vector<uint8_t>> replies_;
  std::deque<Reply> scripted_;
  bool pending_reply_ = false;  // a command awaits its polls
  Reply reply_;
  // A data-out phase under way: the sectors and where they go.
  uint32_t write_bytes_ = 0;
  std::vector<uint8_t> write_data_;
  uint32_t write_tag_ = 0, write_first_ = 0, write_count_ = 0;
  bool write_packet_ = false;
  bool write_refused_ = false;  // the data of a command the player does not know
  // A run of 256 KiB at most: larger image writes cost the host less, and the run stays in
  // the processor's cache.
  static constexpr size_t kRunBytes = 256u << 10;
  mutable std::vector<uint8_t> run_;
  mutable uint64_t run_first_ = 0;
  mutable bool run_failed_ = false;
  std::vector<std::vector<uint8_t>> kelp_packets_;
  std::vector<Command> commands_;
  std::vector<SectorCommand> sector_commands_;
  size_t writes_ = 0;
};

}  // namespace ostak::host
