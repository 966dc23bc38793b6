// ScsiAccessNt: the pass-through SCSI back-end. It finds the mass-storage players among the
// removable drives, identifies each drive by its SCSI pages, merges the drives of one player
// into one description, sends single commands through the volume's pass-through, and writes
// a firmware image with the player's volumes locked. Every command goes to the volume opened
// for "\\.\X:" (host::OpenVolume).
#pragma once

#include "transport/scsi/scsi_access.h"

namespace ostak {

class ScsiAccessNt : public ScsiAccess {
 public:
  ScsiAccessNt() = default;
  ~ScsiAccessNt() override = default;

  // Drives C: to Z: that are present and removable, identified, merged by identity and
  // answered in ascending order of identity.
  HRESULT EnumerateDevices(std::vector<MscDeviceDescription>* devices) override;
  // Flushes the drives, locks the main drive then the others in list order, sends the image in
  // 8192-byte WRITE BUFFER blocks to the main drive, and closes the drives (which releases the
  // locks): WriteFirmwareImage (firmware_write.h) with this back-end's target.
  HRESULT WriteFirmware(char letter, const std::vector<MscDriveRecord>& drives, uint32_t flags, ISeekableStream* image,
                        IProgressSink* sink) override;
  // Flushes every drive record's volume; a volume that does not open is skipped. Answers 0.
  HRESULT FlushDrives(char letter, const std::vector<MscDriveRecord>& drives) override;
  // The volume's pass-through; access denied becomes 0xC004902E.
  HRESULT Execute(host::VolumeHandle* drive, ScsiCommand& command) override;
  HRESULT Initialize() override { return S_OK; }
  HRESULT OpenDrive(char letter, ScsiDriveHandle* drive) override;
  HRESULT CloseDrive(ScsiDriveHandle* drive) override;
  // One drive letter into a description (its only drive record is this drive).
  virtual HRESULT IdentifyDrive(char letter, MscDeviceDescription* description);

  // FSCTL_LOCK_VOLUME on an open drive: 0, or 0xC004902F when refused; 0xC004902E when the
  // host refused it for lack of rights (ERROR_ACCESS_DENIED).
  static HRESULT LockVolume(host::VolumeHandle* drive);
  // true when the storage stack does not report the drive's disk as hot-pluggable.
  static bool GetHotplugInfo(host::VolumeHandle* drive);

 protected:
  // GetLogicalDrives and GetDriveType of "X:\" (tests stand in for the host here).
  virtual uint32_t QueryLogicalDrives();
  virtual uint32_t QueryDriveType(char letter);
};

}  // namespace ostak
