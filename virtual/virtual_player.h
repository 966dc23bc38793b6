// The virtual x17: an in-process stand-in for a mass-storage player that answers the real SCSI
// commands (INQUIRY, the vital-product-data pages 0x80, 0xC0 and 0xC1, the vendor commands 0xD0
// and 0xD1, WRITE BUFFER mode 5) in the byte layouts of host/msc_protocol.h. Its drives stand
// for volumes through folders on the host; the firmware image it receives is written to a file.
// It can be told to misbehave (faults) so that the library's error paths run in tests.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "host/volume.h"

namespace ostak {
class IniDocument;
}

namespace ostak::host {

// One player as declared in an INI section (keys in brackets in the comments: their defaults).
struct VirtualPlayerConfig {
  std::string name;               // the section
  uint32_t product_id = 0x7100;   // product_id
  uint64_t identity = 0;          // identity (hexadecimal, with or without "0x")
  std::string vendor = "OSTAK";   // vendor (INQUIRY bytes 8-15)
  std::string product = "x17";    // product (INQUIRY bytes 16-31)
  std::string revision = "0110";  // revision (INQUIRY bytes 32-35)
  uint32_t firmware_version = 0x0110;
  uint32_t boot_version = 0x0100;
  uint32_t capabilities = 0;               // the page 0xC0 capability word
  uint32_t codecs = 0;                     // codec mask
  bool recovery = false;                   // sets bit 31 of the capability word
  uint32_t usb_vendor_id = 0x045A;         // usb_vendor_id: reported in the extended page 0xC0 fields
  bool usb_vendor_id_given = false;        // ... only when the key is present
  uint32_t drives = 1;                     // number of drives (LUNs), 1 .. 8
  std::string serial;                      // serial: unit serial prefix [identity as 16 hex digits]; drive N adds "-N"
  uint32_t storage_type = 1;               // page 0xC1 storage type
  std::string storage_name;                // storage_name [Drive N]; storage_name_N for one drive
  std::vector<std::string> storage_names;  // resolved per drive
  std::string storage_dir;                 // drive N's files are in storage_dir/N [<ini folder>/<section>]
  std::string received_firmware;           // [storage_dir/received_firmware.bin]
  std::string label;                       // volume label [empty]
  uint32_t buffer_id = 0;                  // the WRITE BUFFER buffer id accepted
  bool trim_firmware = true;               // trim_firmware: drop the last block's zero padding on eject
  uint32_t counter_seconds = 3600;         // vendor command 140
  uint32_t sector_count = 0x00100000;      // vendor command 138
  // Faults.
  bool in_use = false;           // in_use: the volume lock is refused
  bool unprivileged = false;     // unprivileged: the pass-through is refused with access denied
  int64_t fail_at_block = -1;    // fail_at_block: WRITE BUFFER of this block answers CHECK CONDITION
  uint8_t fail_sense = 0x03;     // fail_sense: ... with this sense key [MEDIUM ERROR]
  int64_t vanish_at_block = -1;  // vanish_at_block: the device disappears at this block
  uint32_t busy_opens = 0;       // busy_opens: the first N opens answer ERROR_BUSY

  // Reads one section. Relative paths are taken from `base_dir`; `index` (the section's place)
  // makes the default identity distinct. Unknown keys are ignored; bad numbers keep defaults.
  static VirtualPlayerConfig FromIni(const IniDocument& ini, const std::string& section, const std::string& base_dir,
                                     uint32_t index);
};

class VirtualPlayer {
 public:
  explicit VirtualPlayer(VirtualPlayerConfig config);
  ~VirtualPlayer();  // trims and closes the received image
  VirtualPlayer(const VirtualPlayer&) = delete;
  VirtualPlayer& operator=(const VirtualPlayer&) = delete;

  // The player's answer to one command on drive `lun`, with the contract of
  // VolumeHandle::PassThrough: true with scsi_status, sense and transferred set (CHECK CONDITION
  // with ILLEGAL REQUEST for what it does not take), false with ERROR_DEVICE_NOT_CONNECTED once
  // it has vanished or was ejected. A WRITE BUFFER block costs no allocation: it is written to
  // the open image file with pwrite.
  bool HandleCommand(ScsiRequest& request, uint32_t lun = 0);

  const VirtualPlayerConfig& config() const { return config_; }
  // "USB\VID_045A&PID_7100\0000000102030405": what an eject pattern is matched against.
  std::string InstanceId() const;
  // The unit serial of a drive.
  std::string DriveSerial(uint32_t lun) const;
  std::string DriveRoot(uint32_t lun) const;

  bool present() const;
  // present(), setting ERROR_DEVICE_NOT_CONNECTED when the device is gone.
  bool CheckPresent() const;
  // The device disappears (as with vanish_at_block): commands fail, its drives leave the map.
  void Vanish();
  // The device is removed by the host: gone like Vanish, and the received image is trimmed.
  void Eject();

  // Firmware reception: the blocks written in order since the last block 0.
  uint32_t blocks_received() const;
  // Closes the received image, first dropping the zero padding of its last block unless
  // trim_firmware=0 (the player cannot tell padding from trailing zero bytes of the image; see
  // the .cpp). Eject and the destructor call it.
  void FinishFirmware();

  // What the host said through the vendor commands (for tests).
  struct VendorCall {
    uint32_t command = 0;
    uint32_t first = 0;
    uint32_t second = 0;
    std::vector<uint8_t> data;  // data sent with the command
  };
  std::vector<VendorCall> vendor_calls() const;
  uint32_t clock_first() const;
  uint32_t clock_second() const;

  // Volume-level behaviour used by the virtual volume handle.
  bool TakeOpen();               // false (ERROR_BUSY) while busy_opens lasts
  bool LockDrive(uint32_t lun);  // false with ERROR_SHARING_VIOLATION
  void UnlockDrive(uint32_t lun);
  // The drive letters the set gave this player (removed from the map when it vanishes).
  void SetLetters(std::vector<char> letters);
  std::vector<char> letters() const;
  std::string label() const;
  void set_label(std::string label);

 private:
  bool Answer(ScsiRequest& request, uint32_t lun);
  bool Inquiry(ScsiRequest& request, uint32_t lun);
  bool WriteBuffer(ScsiRequest& request);
  bool PlayerCommand(ScsiRequest& request);
  void RecordCall(VendorCall call);
  void FinishFirmwareLocked();
  void GoneLocked();
  bool PresentLocked() const;  // CheckPresent with the lock held

  VirtualPlayerConfig config_;
  mutable std::mutex mutex_;
  bool present_ = true;
  int image_fd_ = -1;
  uint32_t next_block_ = 0;
  uint32_t blocks_ = 0;
  uint32_t opens_refused_ = 0;
  std::vector<bool> locked_;
  std::vector<char> letters_;
  std::vector<VendorCall> vendor_calls_;
  uint32_t clock_first_ = 0;
  uint32_t clock_second_ = 0;
};

}  // namespace ostak::host
