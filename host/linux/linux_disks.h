// The Linux drive back-end: SCSI disks (/dev/sdX) found in sysfs become drive letters "D:"
// onward keyed by their sequence number (diskseq), their roots are their mount points from
// mountinfo, and their volumes are driven with SG_IO, umount2 + O_EXCL (the lock), syncfs +
// fsync (the flush). The sysfs, proc and dev roots are parameters so that tests run against
// small fake trees in a temporary folder.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/drives.h"
#include "host/volume.h"

struct sg_io_hdr;

namespace ostak::host {

struct LinuxPaths {
  std::string sys = "/sys";
  std::string proc = "/proc";
  std::string dev = "/dev";
};

// Sysfs attribute texts, as read from the file (blanks and the line feed around them are
// dropped): a number of the base, nothing but its digits, at most `max`; and the "<major>:<minor>"
// of a "dev" attribute (also the third field of a mountinfo line), each a decimal u32. False,
// with nothing stored, for any other text.
bool ParseSysfsNumber(std::string_view text, int base, uint64_t max, uint64_t* value);
bool ParseSysfsDevNumber(std::string_view text, uint32_t* major, uint32_t* minor);

// One line of <proc>/self/mountinfo.
struct MountEntry {
  uint32_t major = 0;
  uint32_t minor = 0;
  std::string root;         // the mounted directory of the file system ("/" for a whole volume)
  std::string mount_point;  // decoded
  std::string fstype;
  std::string source;  // decoded
};

// Undoes the octal escapes of mountinfo ("\040" blank, "\011" tab, "\012" LF, "\134" backslash).
std::string DecodeMountField(std::string_view field);
std::vector<MountEntry> ParseMountInfo(std::string_view text);
std::vector<MountEntry> ReadMountInfo(const LinuxPaths& paths);

struct BlockNode {
  std::string name;  // "sdb", "sdb1"
  uint32_t major = 0;
  uint32_t minor = 0;
  uint32_t partition = 0;  // partition number, 0 for the disk
};

struct ScsiDisk {
  BlockNode disk;
  uint64_t diskseq = 0;  // 0 when the kernel does not report one
  bool removable = false;
  std::vector<BlockNode> partitions;  // in partition-number order

  // What identifies the disk for the life of the process: its diskseq, or (older kernels)
  // the device number with the top bit set.
  uint64_t Key() const;
  // The block device holding the volume: the first partition, else the disk.
  const BlockNode& Volume() const { return partitions.empty() ? disk : partitions.front(); }
};

// The SCSI disks (sd*) under <sys>/block, in diskseq order (then name).
std::vector<ScsiDisk> ScanScsiDisks(const LinuxPaths& paths);
// The disk's drive root: its own mount point, or else its first mounted partition's; a mount of
// the whole file system ("/" root) is preferred over a bind mount. Empty when none is mounted.
std::string FindDriveRoot(const ScsiDisk& disk, const std::vector<MountEntry>& mounts);
// Every mount point of the node (or, for a disk, of the disk and its partitions).
std::vector<std::string> MountPointsOf(const ScsiDisk& disk, const std::vector<MountEntry>& mounts);
std::vector<std::string> MountPointsOf(const BlockNode& node, const std::vector<MountEntry>& mounts);
// True when the disk hangs off a USB, FireWire or PCMCIA device in sysfs.
bool HasHotplugAncestor(const LinuxPaths& paths, const std::string& disk_name);

// Unmounts every mount point (umount2 without forcing): false with ERROR_SHARING_VIOLATION when
// one is busy, ERROR_ACCESS_DENIED without the right. A point that is no longer mounted counts
// as done.
bool UnmountAll(const std::vector<std::string>& mount_points);

// A pass-through handle on a device node (the disk): SG_IO with the checks of the status,
// host status, driver status and residual count. OpenVolume uses it; tests open /dev/null.
// `expected_diskseq` non-zero: a disk with another sequence number is refused
// (ERROR_DEVICE_NOT_CONNECTED). nullptr with the last error set on failure (busy: ERROR_BUSY).
std::unique_ptr<VolumeHandle> OpenLinuxVolume(const LinuxPaths& paths, const std::string& disk_name,
                                              const std::string& device_path, uint64_t expected_diskseq);

// How a completed SG_IO call is judged (tests feed it made-up answers): false with
// ERROR_DEVICE_NOT_CONNECTED, ERROR_TIMEOUT, ERROR_BUSY or ERROR_IO_DEVICE for a lost device, a
// time-out, a busy device, a CHECK CONDITION without sense or a data-out command not taken whole.
bool EvaluateSgResultForTesting(const sg_io_hdr& io, ScsiRequest& request);

// One SCSI command through SG_IO: checks the request, fills the header (the whole CDB, 10 s when
// the request gives no time-out), hands it to `call` (the ioctl, or a stand-in) and judges the
// answer as above. A failed call maps EPERM/EACCES, ENOTTY and ENODEV/ENXIO to ERROR_ACCESS_DENIED,
// ERROR_NOT_SUPPORTED and ERROR_DEVICE_NOT_CONNECTED.
bool SgIoPassThrough(ScsiRequest& request, const std::function<int(sg_io_hdr*)>& call);

// The volume label in a FAT boot sector of the device or image (empty for "NO NAME"); false
// with the last error set when it cannot be read or holds no FAT boot sector.
bool ReadFatLabel(const std::string& device_path, std::string* label);
// The label as FAT keeps it: at most 11 characters, upper case, printable ASCII without the
// characters FAT forbids in labels (each replaced by '_'); trailing blanks dropped.
std::string SanitizeFatLabel(std::string_view label);
// The full format of a device or image file: a read pass over every byte (progress 0 .. 99),
// then mkfs.fat -F 32 [-n LABEL] run with posix_spawn and an argument vector (progress 100).
// The device must not be mounted (mkfs.fat refuses a mounted one).
bool FormatFat32Device(const std::string& device_path, std::string_view label, const FormatProgress& progress);

// The USB devices under <sys>/bus/usb/devices whose instance id "USB\VID_%04X&PID_%04X\SERIAL"
// contains the pattern are removed: their SCSI disks are unmounted, synced and deleted
// (device/delete), then the USB device itself (remove). Answers how many were removed.
uint32_t EjectUsbDevicesInSysfs(const LinuxPaths& paths, std::string_view instance_id_pattern);

// Effective uid 0 or CAP_SYS_RAWIO in the effective set.
bool LinuxHasRawIoRights();

// The back-end over the given roots.
std::shared_ptr<DriveBackend> CreateLinuxDriveBackend(const LinuxPaths& paths);

}  // namespace ostak::host
