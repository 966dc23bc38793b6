// ScsiAccessAspi: the SCSI back-end over the Linux generic SCSI driver (sg). A player is
// addressed by its host adapter number, the SCSI host of its /dev/sgN nodes: on this back-end
// the drive-letter argument of the per-drive operations, and the main letter of a description
// it makes, hold that number, while the drive records carry the real drive letters from the
// host drive map. The player's LUNs are the nodes host:channel:target:0..7 of its first
// channel and target; commands go whole (14-byte CDBs too) through SG_IO with a ten-second
// time-out, and the volume lock is the pass-through back-end's, on the disks of the address.
#pragma once

#include <map>
#include <vector>

#include "host/linux/scsi_generic.h"
#include "transport/scsi/scsi_access.h"
#include "transport/scsi/scsi_access_nt.h"

namespace ostak {

class ScsiAccessAspi : public ScsiAccess {
 public:
  // The system's sysfs and dev roots, and the real SG_IO call, unless given (tests).
  explicit ScsiAccessAspi(host::LinuxPaths paths = {}, host::SgIoCall call = nullptr);
  ~ScsiAccessAspi() override = default;

  // Every host adapter in ascending number: INQUIRY and page 0xC0 at LUN 0, then the LUN walk
  // (page 0x80, and page 0xC1 unless in recovery mode); merged by identity, drive letters
  // mapped, answered in ascending order of identity.
  HRESULT EnumerateDevices(std::vector<MscDeviceDescription>* devices) override;
  // Flags 0x10 skips the flush and the locks. Flushes, locks every drive record's letter in
  // list order, sends the 8192-byte WRITE BUFFER blocks to the adapter, unlocks in order. The
  // block loop and its checks are the shared ones of WriteFirmwareImage (firmware_write.h).
  HRESULT WriteFirmware(char adapter, const std::vector<MscDriveRecord>& drives, uint32_t flags, ISeekableStream* image,
                        IProgressSink* sink) override;
  // Flushes every drive record's volume; answers 0.
  HRESULT FlushDrives(char adapter, const std::vector<MscDriveRecord>& drives) override;
  // The checks of the pass-through back-end, on the sg node.
  HRESULT Execute(host::VolumeHandle* drive, ScsiCommand& command) override;
  // Scans the generic SCSI nodes: 0, or ERROR_FILE_NOT_FOUND as a failure when there is none.
  HRESULT Initialize() override;
  // Opens the node of the adapter at the current LUN.
  HRESULT OpenDrive(char adapter, ScsiDriveHandle* drive) override;
  HRESULT CloseDrive(ScsiDriveHandle* drive) override;

  // The pass-through back-end's lock on the drive's volume, held until UnlockVolume: 0, or
  // 0xC004902F when refused (0xC004902E for lack of rights).
  HRESULT LockVolume(char letter);
  HRESULT UnlockVolume(char letter);

  // The adapters found by Initialize, ascending.
  std::vector<uint32_t> Adapters() const;

 private:
  // The node of the adapter's first channel and target at that LUN, or nullptr.
  const host::ScsiGenericNode* FindNode(uint32_t adapter, uint32_t lun) const;
  // Each record gets the drive letter of the disk bound to its LUN; records without one are
  // dropped. True when one is left.
  bool MapDriveLetters(MscDeviceDescription* description, const std::vector<std::string>& disks) const;

  host::LinuxPaths paths_;
  host::SgIoCall call_;
  std::vector<host::ScsiGenericNode> nodes_;
  uint8_t lun_ = 0;
  std::map<char, ScsiDriveHandle> locks_;
  ScsiAccessNt pass_through_;  // its Execute judges every command
};

}  // namespace ostak
