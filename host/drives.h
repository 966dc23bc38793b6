// Drive letters of the players' disks and the device services around them: GetLogicalDrives
// and GetDriveType, the volume label, the format of a volume, the removal of a USB device and
// the raw-I/O rights test. They all go to one installed drive back-end: the Linux one (SCSI
// disks seen in sysfs) unless the virtual players (OSTAK_VIRTUAL_PLAYERS) installed theirs.
// Every failure sets the thread's last error.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "host/volume.h"

namespace ostak::host {

// GetLogicalDrives: brings the drive map up to date from the installed back-end (the system's
// disks or the virtual players), then answers its mask (bit 0 = A:, bit 2 = C:, ...).
uint32_t GetLogicalDrives();

// GetDriveType on "X:\" (DRIVE_REMOVABLE, DRIVE_FIXED, ..., DRIVE_NO_ROOT_DIR when unmapped).
uint32_t GetDriveType(char letter);

// GetVolumeInformation's label of the drive's volume; false (last error set) when it cannot be
// read. A volume without a label answers true and an empty text.
bool GetVolumeLabel(char letter, std::string* label);

// Progress of a format, in percent (0 .. 100), called on the formatting thread.
using FormatProgress = std::function<void(uint32_t percent)>;

// A full FAT32 format of the drive's volume with the given label: every sector is read back
// first (progress), then the file system is written. false with the last error set when the
// volume is in use (ERROR_SHARING_VIOLATION), cannot be read (ERROR_IO_DEVICE), or the file
// system could not be written.
bool FormatVolume(char letter, std::string_view label, const FormatProgress& progress);

// Removes every present USB device whose instance id ("USB\VID_045A&PID_7100\<serial>")
// contains the pattern (plain substring). Answers the number of devices removed; a device
// whose removal is refused (a busy volume) stays.
uint32_t EjectUsbDevices(std::string_view instance_id_pattern);

// A USB device's instance id, as EjectUsbDevices matches it: "USB\VID_%04X&PID_%04X\" and the
// device's serial text.
std::string UsbInstanceId(uint32_t vendor_id, uint32_t product_id, std::string_view serial);
// The USB serial text of a family player: its 64-bit identity as "%08X%08X" (high half first).
std::string UsbSerialOfIdentity(uint64_t identity);

// True when the process may send raw SCSI commands (effective uid 0 or CAP_SYS_RAWIO).
bool HasRawIoRights();
// Tests: force the answer of HasRawIoRights, and go back to the real test.
void SetRawIoRightsForTesting(bool allowed);
void ClearRawIoRightsForTesting();

// What one source of drives (the system, or the virtual players) provides.
class DriveBackend {
 public:
  virtual ~DriveBackend() = default;
  // Brings the process-wide drive map up to date (DriveMap::SetDrive / RemoveDrive).
  virtual void RefreshDrives() = 0;
  virtual std::unique_ptr<VolumeHandle> OpenVolume(char letter) = 0;
  virtual bool GetVolumeLabel(char letter, std::string* label) = 0;
  virtual bool FormatVolume(char letter, std::string_view label, const FormatProgress& progress) = 0;
  virtual uint32_t EjectUsbDevices(std::string_view instance_id_pattern) = 0;
};

// Installs the back-end for the whole process; nullptr brings back the system's. The drive map
// keeps what the previous back-end put there until the next RefreshDrives, so an installer
// should reset the map (DriveMap::ResetForTesting in tests) when it swaps back-ends.
void InstallDriveBackend(std::shared_ptr<DriveBackend> backend);
// The back-end in force (the system's when none was installed).
std::shared_ptr<DriveBackend> CurrentDriveBackend();

// Hands out drive letters "D:" onward for disks identified by a 64-bit key (the disk's sequence
// number), stable for the life of the allocator: a key keeps its letter while it is present,
// a new key gets a letter never handed out before while one is left, and only when all 23 were
// used does a new key take the letter that was freed the longest time ago. Not locked.
class DriveLetterAllocator {
 public:
  // The key's letter, handing out a new one when the key is new; 0 when every letter is taken.
  char Acquire(uint64_t key);
  // The key's letter or 0.
  char Find(uint64_t key) const;
  // The key is gone: its letter may later be handed out again (after every unused one).
  void Release(uint64_t key);

 private:
  struct Slot {
    uint64_t key = 0;
    bool used_ever = false;
    bool present = false;
    uint64_t freed_at = 0;  // release counter when it was freed
  };
  Slot slots_['Z' - 'D' + 1];
  uint64_t release_count_ = 0;
};

}  // namespace ostak::host
