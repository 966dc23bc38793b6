// The seam under the mass-storage transport: a handle on a player's volume ("\\.\X:"),
// through which SCSI commands pass, the volume is locked and flushed. The Linux back-end
// serves it with SG_IO on the disk; virtual players (OSTAK_VIRTUAL_PLAYERS) serve it in
// process with the same commands. Every failure sets the thread's last error.
#pragma once

#include <cstdint>
#include <memory>

namespace ostak::host {

// One SCSI command with its data and sense areas (the caller owns the buffers).
struct ScsiRequest {
  uint8_t cdb[16] = {};
  uint8_t cdb_length = 0;
  bool data_in = false;  // true: device to host
  void* data = nullptr;  // data_length bytes
  uint32_t data_length = 0;
  uint8_t sense[18] = {};  // filled by the device on CHECK CONDITION
  uint32_t timeout_seconds = 10;
  // Out:
  uint8_t scsi_status = 0;   // 0 GOOD, 2 CHECK CONDITION, ...
  uint32_t transferred = 0;  // data_length less the residual count
};

class VolumeHandle {
 public:
  virtual ~VolumeHandle() = default;  // closing releases a lock taken with Lock
  // Sends the command. false (last error set) when it did not complete as a SCSI command:
  // refused (ERROR_ACCESS_DENIED), device gone (ERROR_DEVICE_NOT_CONNECTED), time-out
  // (ERROR_TIMEOUT), transport failure or CHECK CONDITION without sense (ERROR_IO_DEVICE).
  // true with scsi_status and sense set otherwise; the caller evaluates the sense.
  virtual bool PassThrough(ScsiRequest& request) = 0;
  // FSCTL_LOCK_VOLUME: false (ERROR_SHARING_VIOLATION / ERROR_ACCESS_DENIED) when refused.
  virtual bool Lock() = 0;
  // FlushFileBuffers on the volume.
  virtual bool Flush() = 0;
  // IOCTL_STORAGE_GET_HOTPLUG_INFO: *device_hotplug true when the disk hangs off a hot-plug bus.
  virtual bool GetHotplugInfo(bool* device_hotplug) = 0;
};

// Opens "\\.\X:" for read and write, sharing read, write and delete. nullptr with the last
// error set when the drive does not exist or cannot be opened (a busy device: ERROR_BUSY).
std::unique_ptr<VolumeHandle> OpenVolume(char letter);

}  // namespace ostak::host
