// The Linux drive back-end: sysfs and mountinfo readers, the drive-letter refresh, the SG_IO
// volume handle with its lock and flush, the label reader, the FAT32 format through mkfs.fat
// and the USB device removal through sysfs.
#include "host/linux/linux_disks.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <scsi/sg.h>
#include <spawn.h>
#include <sys/capability.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>

#include "host/drive_map.h"
#include "host/last_error.h"
#include "host/trace_sink.h"

#ifndef BLKGETDISKSEQ
// Turns the sd disks that sysfs lists into lettered drives and carries out requests on them: SCSI
// commands, locking, flushing, label reading, formatting and ejecting. The back-end joins each
// disk to its mounts by device number and publishes a root per letter in DriveMap. A request looks
// its letter up in the cached scan under the mutex, copies the disk out and then works without the
// lock. Mounts are read afresh before an unmount, because they change behind the cache.
#define BLKGETDISKSEQ _IOR(0x12, 128, __u64)
#endif

// RunProgram hands this to posix_spawn, so the child inherits the process's environment unchanged.
extern char** environ;

namespace ostak::host {

namespace fs = std::filesystem;

namespace {

// Reads a small sysfs or proc file whole; false when it cannot be opened.
bool ReadSmallFile(const std::string& path, std::string* text) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  text->clear();
  char buf[4096];
  // Loops to the end of the file instead of asking for its size, since proc files report 0 and
  // mountinfo can be longer than one buffer. An interrupted read is repeated.
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text->append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return true;
}

std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\t')) text.pop_back();
  size_t start = 0;
  while (start < text.size() && (text[start] == ' ' || text[start] == '\t')) ++start;
  return text.substr(start);
}

bool ReadAttribute(const std::string& path, std::string* value) {
  if (!ReadSmallFile(path, value)) return false;
  *value = Trimmed(*value);
  return true;
}

// A number attribute, 0 when the file is missing or holds no number of the base.
uint64_t ReadNumberAttribute(const std::string& path, int base, uint64_t max) {
  std::string text;
  uint64_t value = 0;
  if (!ReadSmallFile(path, &text) || !ParseSysfsNumber(text, base, max, &value)) return 0;
  return value;
}

// Fills a node from its sysfs folder and fails without a valid dev file, which lets ScanScsiDisks
// pass over subfolders that are no block device.
bool ReadBlockNode(const std::string& dir, const std::string& name, BlockNode* node) {
  std::string dev;
  if (!ReadSmallFile(dir + "/dev", &dev)) return false;
  node->name = name;
  if (!ParseSysfsDevNumber(dev, &node->major, &node->minor)) return false;
  // A whole disk has no partition file and so gets 0 here; ScanScsiDisks uses that to tell
  // partitions from other nodes.
  node->partition = static_cast<uint32_t>(ReadNumberAttribute(dir + "/partition", 10, UINT32_MAX));
  return true;
}

bool WriteAttribute(const std::string& path, std::string_view value) {
  int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    SetLastErrorFromErrno(errno);
    return false;
  }
  // sysfs takes an attribute's value in one write, so a short write is not continued but reported
  // as EIO.
  ssize_t n = write(fd, value.data(), value.size());
  // Saved before close, which may change errno.
  const int err = errno;
  close(fd);
  if (n != static_cast<ssize_t>(value.size())) {
    SetLastErrorFromErrno(n < 0 ? err : EIO);
    return false;
  }
  return true;
}

void Trace(const std::string& text) {
  LastErrorPreserver keep;
  WriteTrace(text);
}

}  // namespace

// ---- sysfs attribute texts ---------------------------------------------------------------------

namespace {
// The attribute's text without the blanks and line feeds around it.
std::string_view TrimmedView(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  return text;
}
// Digits of the base only, the whole text, at most `max`.
bool ParseDigits(std::string_view text, int base, uint64_t max, uint64_t* value) {
  if (text.empty()) return false;
  uint64_t v = 0;
  // For an unsigned type from_chars accepts no sign, blank or 0x prefix and stops at the first
  // foreign character. Comparing end with the end of the text makes "12ab" a failure instead of
  // 12. The output is written only on success.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), v, base);
  if (error != std::errc() || end != text.data() + text.size() || v > max) return false;
  *value = v;
  return true;
}
}  // namespace

bool ParseSysfsNumber(std::string_view text, int base, uint64_t max, uint64_t* value) {
  return ParseDigits(TrimmedView(text), base, max, value);
}

// Splits "8:17" and its line feed into 8 and 17. Both outputs stay untouched unless both halves
// parse.
bool ParseSysfsDevNumber(std::string_view text, uint32_t* major, uint32_t* minor) {
  text = TrimmedView(text);
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  uint64_t ma = 0, mi = 0;
  if (!ParseDigits(text.substr(0, colon), 10, UINT32_MAX, &ma) ||
      !ParseDigits(text.substr(colon + 1), 10, UINT32_MAX, &mi))
    return false;
  *major = static_cast<uint32_t>(ma);
  *minor = static_cast<uint32_t>(mi);
  return true;
}

// ---- mountinfo ---------------------------------------------------------------------------------

std::string DecodeMountField(std::string_view field) {
  // mountinfo writes a blank inside a field as a backslash and three octal digits, so that fields
  // can be split at blanks. \040 becomes (0 << 6) | (4 << 3) | 0 = 32, the blank itself. Decoding
  // must therefore come after the split.
  std::string out;
  out.reserve(field.size());
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const char a = field[i + 1], b = field[i + 2], c = field[i + 3];
      // A first digit of at most 3 keeps the value within one byte (\377 is 255). A backslash
      // followed by anything else is copied as it stands.
      if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
        out.push_back(static_cast<char>(((a - '0') << 6) | ((b - '0') << 3) | (c - '0')));
        i += 3;
        continue;
      }
    }
    out.push_back(field[i]);
  }
  return out;
}

std::vector<MountEntry> ParseMountInfo(std::string_view text) {
  std::vector<MountEntry> result;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    // For a last line without a line feed, end is the text's size, so pos passes it and the loop
    // ends.
    pos = end + 1;
    // Fields separated by blanks: id parent major:minor root mount-point options [optional...] - fstype source super
    std::vector<std::string_view> fields;
    size_t p = 0;
    while (p < line.size()) {
      while (p < line.size() && line[p] == ' ') ++p;
      size_t q = p;
      while (q < line.size() && line[q] != ' ') ++q;
      if (q > p) fields.push_back(line.substr(p, q - p));
      p = q;
    }
    // Six fixed fields and the dash are the least a usable line holds. Lines that do not fit are
    // skipped, so one odd line does not lose the other mounts.
    if (fields.size() < 7) continue;
    // The number of optional fields varies, so the dash is searched from index 6, right after the
    // options. With one optional field the dash is at 7, the type at 8 and the source at 9.
    size_t dash = 6;
    while (dash < fields.size() && fields[dash] != "-") ++dash;
    if (dash + 2 >= fields.size()) continue;
    MountEntry entry;
    if (!ParseSysfsDevNumber(fields[2], &entry.major, &entry.minor)) continue;
    entry.root = DecodeMountField(fields[3]);
    entry.mount_point = DecodeMountField(fields[4]);
    entry.fstype = DecodeMountField(fields[dash + 1]);
    entry.source = DecodeMountField(fields[dash + 2]);
    result.push_back(std::move(entry));
  }
  return result;
}

std::vector<MountEntry> ReadMountInfo(const LinuxPaths& paths) {
  std::string text;
  // An unreadable mountinfo gives the same answer as a system without mounts.
  if (!ReadSmallFile(paths.proc + "/self/mountinfo", &text)) return {};
  return ParseMountInfo(text);
}

// ---- sysfs -------------------------------------------------------------------------------------

uint64_t ScsiDisk::Key() const {
  // The disk sequence number identifies one appearance of a disk, so a new disk under an old name
  // gets a new key. Without it the device number serves, with bit 63 set to keep the two kinds
  // apart: 8:16 gives 2^63 + 8 * 1048576 + 16.
  if (diskseq != 0) return diskseq;
  return (uint64_t{1} << 63) | (uint64_t{disk.major} << 20) | disk.minor;
}

std::vector<ScsiDisk> ScanScsiDisks(const LinuxPaths& paths) {
  std::vector<ScsiDisk> disks;
  std::error_code ec;
  const std::string block = paths.sys + "/block";
  // With the error_code overload a missing block folder gives an empty list instead of an
  // exception.
  for (const auto& item : fs::directory_iterator(block, ec)) {
    const std::string name = item.path().filename().string();
    // Takes names such as sda and passes over the other block devices, for example loop0 or sr0.
    if (name.size() < 3 || name.compare(0, 2, "sd") != 0) continue;
    const std::string dir = block + "/" + name;
    ScsiDisk disk;
    if (!ReadBlockNode(dir, name, &disk.disk)) continue;
    std::string value;
    disk.diskseq = ReadNumberAttribute(dir + "/diskseq", 10, UINT64_MAX);
    disk.removable = ReadAttribute(dir + "/removable", &value) && value == "1";
    std::error_code ec2;
    for (const auto& sub : fs::directory_iterator(dir, ec2)) {
      const std::string sub_name = sub.path().filename().string();
      // A partition's folder carries the disk's name and a suffix, as sda1 does inside sda; other
      // subfolders, such as queue, are dropped here.
      if (sub_name.compare(0, name.size(), name) != 0 || sub_name.size() == name.size()) continue;
      BlockNode part;
      if (ReadBlockNode(dir + "/" + sub_name, sub_name, &part) && part.partition != 0) disk.partitions.push_back(part);
    }
    std::sort(disk.partitions.begin(), disk.partitions.end(),
              [](const BlockNode& a, const BlockNode& b) { return a.partition < b.partition; });
    disks.push_back(std::move(disk));
  }
  // Folder order is not fixed, so the sort decides the order in which RefreshLocked asks for
  // letters: lower sequence numbers first. Disks without a number all have 0, come first and are
  // ordered by name.
  std::sort(disks.begin(), disks.end(), [](const ScsiDisk& a, const ScsiDisk& b) {
    if (a.diskseq != b.diskseq) return a.diskseq < b.diskseq;
    return a.disk.name < b.disk.name;
  });
  return disks;
}

// Matches by device number and not by the source text, which may name the same device in another
// way. A volume mounted in several places gives several points.
std::vector<std::string> MountPointsOf(const BlockNode& node, const std::vector<MountEntry>& mounts) {
  std::vector<std::string> points;
  for (const auto& m : mounts) {
    if (m.major == node.major && m.minor == node.minor) points.push_back(m.mount_point);
  }
  return points;
}

// The whole disk's mounts come first, then those of the partitions in ascending number, since a
// disk may carry a file system without a partition table.
std::vector<std::string> MountPointsOf(const ScsiDisk& disk, const std::vector<MountEntry>& mounts) {
  std::vector<std::string> points = MountPointsOf(disk.disk, mounts);
  for (const auto& part : disk.partitions) {
    auto more = MountPointsOf(part, mounts);
    points.insert(points.end(), more.begin(), more.end());
  }
  return points;
}

std::string FindDriveRoot(const ScsiDisk& disk, const std::vector<MountEntry>& mounts) {
  auto root_of = [&](const BlockNode& node) -> std::string {
    std::string any;
    for (const auto& m : mounts) {
      if (m.major != node.major || m.minor != node.minor) continue;
      // A mount of the file system's own root wins at once. A bind mount of a subfolder, with a
      // root such as "/music", shows only part of the volume and is kept as second choice.
      if (m.root == "/") return m.mount_point;
      if (any.empty()) any = m.mount_point;
    }
    return any;
  };
  // The first mounted node decides: the disk itself, then its partitions in order. An empty answer
  // means that nothing of the disk is mounted.
  if (std::string root = root_of(disk.disk); !root.empty()) return root;
  for (const auto& part : disk.partitions) {
    if (std::string root = root_of(part); !root.empty()) return root;
  }
  return {};
}

bool HasHotplugAncestor(const LinuxPaths& paths, const std::string& disk_name) {
  std::error_code ec;
  // The block entry is a link into the device tree. Only its resolved path runs through the buses
  // and controllers the disk hangs on, which is what the walk over the parents needs.
  fs::path device = fs::canonical(paths.sys + "/block/" + disk_name, ec);
  if (ec) return false;
  const fs::path sys_root = fs::canonical(paths.sys, ec);
  if (ec) return false;
  for (fs::path p = device; !p.empty() && p != sys_root && p != p.root_path(); p = p.parent_path()) {
    std::error_code ec2;
    fs::path subsystem = fs::read_symlink(p / "subsystem", ec2);
    // Not every folder on the way up has a subsystem link, so a missing one does not end the walk.
    if (ec2) continue;
    const std::string bus = subsystem.filename().string();
    if (bus == "usb" || bus == "firewire" || bus == "ieee1394" || bus == "pcmcia") return true;
  }
  return false;
}

bool UnmountAll(const std::vector<std::string>& mount_points) {
  // Deepest first, so that a volume mounted inside another comes off before its parent.
  std::vector<std::string> order = mount_points;
  // A mount point inside another has the longer path, as /media/a/b against /media/a, so ordering
  // by length is enough.
  std::sort(order.begin(), order.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const auto& point : order) {
    if (umount2(point.c_str(), UMOUNT_NOFOLLOW) == 0) continue;
    const int err = errno;
    if (err == EINVAL || err == ENOENT) continue;  // no longer mounted
    // A volume in use is reported as a sharing violation. The loop stops here, and volumes already
    // taken off stay off.
    SetLastError(err == EBUSY ? ERROR_SHARING_VIOLATION : Win32ErrorFromErrno(err));
    return false;
  }
  return true;
}

// ---- the volume handle -------------------------------------------------------------------------

namespace {

// Owns one descriptor on a disk node, which Lock replaces with an exclusive one. No mutex guards
// it, so calls on one handle must not overlap with Lock.
class LinuxVolume : public VolumeHandle {
 public:
  LinuxVolume(LinuxPaths paths, std::string disk_name, std::string device_path, int fd)
      : paths_(std::move(paths)), disk_name_(std::move(disk_name)), device_path_(std::move(device_path)), fd_(fd) {}
  ~LinuxVolume() override {
    if (fd_ >= 0) close(fd_);
  }

  bool PassThrough(ScsiRequest& request) override {
    // The lambda reads fd_ when it is called, so commands after Lock go through the exclusive
    // descriptor.
    return SgIoPassThrough(request, [this](sg_io_hdr_t* io) { return ioctl(fd_, SG_IO, io); });
  }

  // Exported for the unit test through the free function below.
  static bool EvaluateSgResult(const sg_io_hdr_t& io, ScsiRequest& request) {
    constexpr unsigned kDidNoConnect = 0x01, kDidBusBusy = 0x02, kDidTimeOut = 0x03, kDidBadTarget = 0x04;
    constexpr unsigned kDriverSense = 0x08, kDriverTimeout = 0x06;
    if (io.host_status != 0) {
      switch (io.host_status) {
        case kDidNoConnect:
        case kDidBadTarget: SetLastError(ERROR_DEVICE_NOT_CONNECTED); break;
        case kDidTimeOut: SetLastError(ERROR_TIMEOUT); break;
        case kDidBusBusy: SetLastError(ERROR_BUSY); break;
        default: SetLastError(ERROR_IO_DEVICE); break;
      }
      return false;
    }
    // The sense bit only says that sense data came along and is no failure: 0x08 becomes 0 and
    // goes on to the status check, while 0x06 stays 6 and is a timeout.
    const unsigned driver = io.driver_status & 0x0F & ~kDriverSense;
    if (driver != 0) {
      SetLastError(driver == kDriverTimeout ? ERROR_TIMEOUT : ERROR_IO_DEVICE);
      return false;
    }
    const uint8_t status = io.status & 0xFE;
    request.scsi_status = status;
    int resid = io.resid;
    // resid is the part of the data that was not moved: of 2048 bytes with a resid of 512, 1536
    // were transferred. Limiting it to 0 .. data_length keeps the unsigned subtraction from
    // wrapping.
    if (resid < 0) resid = 0;
    if (static_cast<uint32_t>(resid) > request.data_length) resid = static_cast<int>(request.data_length);
    request.transferred = request.data_length - static_cast<uint32_t>(resid);
    if (status == 0x02) {  // CHECK CONDITION: only with sense data is it an answer
      if (io.sb_len_wr == 0) {
        std::memset(request.sense, 0, sizeof request.sense);
        SetLastError(ERROR_IO_DEVICE);
        return false;
      }
      if (io.sb_len_wr < sizeof request.sense) {
        // Clears what lies behind the bytes the driver wrote, so a caller that reads the whole
        // sense array finds no leftovers.
        std::memset(request.sense + io.sb_len_wr, 0, sizeof request.sense - io.sb_len_wr);
      }
      return true;
    }
    std::memset(request.sense, 0, sizeof request.sense);
    if (status == 0x08 || status == 0x28) {  // BUSY, TASK SET FULL
      SetLastError(ERROR_BUSY);
      return false;
    }
    if (status != 0) {
      SetLastError(ERROR_IO_DEVICE);
      return false;
    }
    // A data-out command the device did not take whole did not complete.
    if (!request.data_in && request.transferred != request.data_length) {
      SetLastError(ERROR_IO_DEVICE);
      return false;
    }
    return true;
  }

  bool Lock() override {
    // A second Lock succeeds without unmounting or opening again.
    if (locked_) return true;
    ScsiDisk disk;
    if (!FindDisk(&disk)) return false;
    // Has to come before the exclusive open, which fails with EBUSY while a mounted file system
    // holds the device.
    if (!UnmountAll(MountPointsOf(disk, ReadMountInfo(paths_)))) return false;
    // Without O_CREAT, O_EXCL on a block device asks the kernel for exclusive use; while it is
    // held, the disk cannot be mounted.
    int fd = open(device_path_.c_str(), O_RDWR | O_EXCL | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      const int err = errno;
      SetLastError(err == EBUSY ? ERROR_SHARING_VIOLATION : Win32ErrorFromErrno(err));
      return false;
    }
    // The old descriptor goes only after the new one is open, so a failed Lock leaves the handle
    // usable as before.
    close(fd_);
    fd_ = fd;
    locked_ = true;
    return true;
  }

  // Works from the top down: syncfs writes each mounted volume's cached files to the device, then
  // fsync writes out what is buffered for the node itself.
  bool Flush() override {
    ScsiDisk disk;
    if (FindDisk(&disk)) {
      for (const auto& point : MountPointsOf(disk, ReadMountInfo(paths_))) {
        int dir = open(point.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir < 0) continue;
        const bool ok = syncfs(dir) == 0;
        // Saved before close, which may change errno.
        const int err = errno;
        close(dir);
        if (!ok) {
          SetLastErrorFromErrno(err);
          return false;
        }
      }
    }
    // EINVAL comes from a node that has nothing to sync, such as /dev/null, and EROFS from one
    // that takes no writes; both count as flushed.
    if (fsync(fd_) != 0 && errno != EINVAL && errno != EROFS) {
      SetLastErrorFromErrno(errno);
      return false;
    }
    return true;
  }

  bool GetHotplugInfo(bool* device_hotplug) override {
    if (device_hotplug == nullptr) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return false;
    }
    *device_hotplug = HasHotplugAncestor(paths_, disk_name_);
    return true;
  }

 private:
  bool FindDisk(ScsiDisk* out) {
    // Scans anew on each call instead of keeping the result, so partitions that appeared after the
    // handle was opened are included.
    for (auto& disk : ScanScsiDisks(paths_)) {
      if (disk.disk.name == disk_name_) {
        *out = std::move(disk);
        return true;
      }
    }
    // A handle on a node that is no SCSI disk of sysfs (tests: /dev/null) has no volumes.
    out->disk.name = disk_name_;
    // No mounted device has these numbers, so MountPointsOf finds nothing and Lock and Flush go
    // straight to the descriptor.
    out->disk.major = out->disk.minor = UINT32_MAX;
    return true;
  }

  LinuxPaths paths_;
  std::string disk_name_;
  // Kept because Lock opens the node a second time.
  std::string device_path_;
  int fd_ = -1;
  bool locked_ = false;
};

}  // namespace

// Opens the disk node for reading and writing; O_NONBLOCK lets the open succeed on a drive without
// a medium. The handle takes over the descriptor. A busy node gives ERROR_BUSY here, where Lock
// gives ERROR_SHARING_VIOLATION.
std::unique_ptr<VolumeHandle> OpenLinuxVolume(const LinuxPaths& paths, const std::string& disk_name,
                                              const std::string& device_path, uint64_t expected_diskseq) {
  int fd = open(device_path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    SetLastError(err == EBUSY ? ERROR_BUSY : Win32ErrorFromErrno(err));
    return nullptr;
  }
  // 0 stands for an unknown sequence number and skips the check. An ioctl that fails is let
  // through too, so kernels without this call can still open the volume.
  if (expected_diskseq != 0) {
    __u64 seq = 0;
    if (ioctl(fd, BLKGETDISKSEQ, &seq) == 0 && seq != expected_diskseq) {
      // The node now belongs to another disk: the player that had the letter is gone.
      close(fd);
      SetLastError(ERROR_DEVICE_NOT_CONNECTED);
      return nullptr;
    }
  }
  return std::make_unique<LinuxVolume>(paths, disk_name, device_path, fd);
}

// Tests reach the result evaluation without a device.
bool EvaluateSgResultForTesting(const sg_io_hdr_t& io, ScsiRequest& request) {
  return LinuxVolume::EvaluateSgResult(io, request);
}

// Builds the SG_IO header, runs it through call and maps the outcome to a last error. call stands
// for the ioctl and must keep its convention: 0 on success, otherwise errno set. Taking it as a
// parameter lets the whole path run without a device.
bool SgIoPassThrough(ScsiRequest& request, const std::function<int(sg_io_hdr_t*)>& call) {
  // The results are cleared before the first check, so a refused or failed request never shows
  // those of an earlier one.
  request.scsi_status = 0;
  request.transferred = 0;
  std::memset(request.sense, 0, sizeof request.sense);
  // The command must fit the cdb array and have at least one byte, and a data length needs a
  // buffer. A length of 0 may come with a null pointer.
  if (request.cdb_length == 0 || request.cdb_length > sizeof request.cdb ||
      (request.data_length != 0 && request.data == nullptr)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  sg_io_hdr_t io{};
  io.interface_id = 'S';
  io.dxfer_direction =
      request.data_length == 0 ? SG_DXFER_NONE : (request.data_in ? SG_DXFER_FROM_DEV : SG_DXFER_TO_DEV);
  io.cmd_len = request.cdb_length;
  io.cmdp = request.cdb;
  io.mx_sb_len = sizeof request.sense;
  io.sbp = request.sense;
  io.dxfer_len = request.data_length;
  io.dxferp = request.data;
  // The product is formed in 64 bits and then capped, since the header's field is 32 bits of
  // milliseconds: 4294968 seconds would be 4294968000, above the limit of 4294967295. A timeout of
  // 0 means 10 seconds.
  const uint64_t timeout_ms = uint64_t{request.timeout_seconds == 0 ? 10u : request.timeout_seconds} * 1000u;
  io.timeout = static_cast<unsigned int>(std::min<uint64_t>(timeout_ms, UINT_MAX));
  if (call(&io) != 0) {
    const int err = errno;
    switch (err) {
      case EPERM:
      case EACCES: SetLastError(ERROR_ACCESS_DENIED); break;
      case ENOTTY: SetLastError(ERROR_NOT_SUPPORTED); break;  // not a SCSI device
      case ENODEV:
      case ENXIO: SetLastError(ERROR_DEVICE_NOT_CONNECTED); break;
      default: SetLastErrorFromErrno(err); break;
    }
    return false;
  }
  return LinuxVolume::EvaluateSgResult(io, request);
}

// ---- labels and the format ---------------------------------------------------------------------

namespace {

// FAT numbers are little-endian and often unaligned, so they are put together from bytes: 0x00
// 0x02 gives 512.
uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t Le32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// The field is 11 bytes padded with blanks and has no terminator, so the length is given
// explicitly. "NO NAME" is what formatters write for a volume without a label and reads as an
// empty one.
std::string LabelText(const uint8_t* field) {
  std::string text(reinterpret_cast<const char*>(field), 11);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\0')) text.pop_back();
  if (text == "NO NAME") text.clear();
  return text;
}

}  // namespace

// The label lives in two places: the root directory's volume-label entry (what the system
// reports, and what a label tool changes) and a copy in the boot sector. The directory entry
// wins; the boot sector's copy answers when the root directory has none.
bool ReadFatLabel(const std::string& device_path, std::string* label) {
  int fd = open(device_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    SetLastErrorFromErrno(errno);
    return false;
  }
  uint8_t sector[512] = {};
  ssize_t n = pread(fd, sector, sizeof sector, 0);
  const int err = errno;
  if (n < 0) {
    close(fd);
    SetLastErrorFromErrno(err);
    return false;
  }
  // The sector must be complete and end in the boot signature before its fields are used.
  if (n != static_cast<ssize_t>(sizeof sector) || sector[510] != 0x55 || sector[511] != 0xAA) {
    close(fd);
    SetLastError(ERROR_NOT_SUPPORTED);
    return false;
  }
  const uint32_t bytes_per_sector = Le16(sector + 11);
  const uint32_t sectors_per_cluster = sector[13];
  const uint32_t reserved = Le16(sector + 14);
  const uint32_t fats = sector[16];
  const uint32_t root_entries = Le16(sector + 17);
  uint64_t root_offset = 0;
  uint32_t root_bytes = 0;
  std::string boot_label;
  // The signature 0x29 says that the label and type fields are present. FAT32 keeps them further
  // back than FAT12 and FAT16, hence the different offsets in the two branches.
  if (std::memcmp(sector + 82, "FAT32   ", 8) == 0 && sector[66] == 0x29) {
    boot_label = LabelText(sector + 71);
    const uint32_t fat_size = Le32(sector + 36);
    const uint32_t root_cluster = Le32(sector + 44);
    // Cluster numbers start at 2, so cluster 2 is the first after the FATs, and a smaller number
    // would wrap in the subtraction. With 32 reserved sectors, 2 FATs of 1000 sectors and root
    // cluster 2, the offset is (32 + 2000 + 0) * 512 = 1040384.
    if (root_cluster >= 2) {
      root_offset =
          (uint64_t{reserved} + uint64_t{fats} * fat_size + uint64_t{root_cluster - 2} * sectors_per_cluster) *
          bytes_per_sector;
      root_bytes = sectors_per_cluster * bytes_per_sector;
    }
  } else if (std::memcmp(sector + 54, "FAT", 3) == 0 && sector[38] == 0x29) {
    boot_label = LabelText(sector + 43);
    // Here the root directory has a fixed place right after the FATs: with 1 reserved sector and 2
    // FATs of 250 sectors, (1 + 500) * 512 = 256512. Its 512 entries of 32 bytes take 16384 bytes.
    root_offset = (uint64_t{reserved} + uint64_t{fats} * Le16(sector + 22)) * bytes_per_sector;
    root_bytes = root_entries * 32u;
  } else {
    close(fd);
    SetLastError(ERROR_NOT_SUPPORTED);
    return false;
  }
  *label = boot_label;
  // The sizes come from the medium, so the buffer is limited to 1 MiB. If the directory is out of
  // these bounds or cannot be read whole, the boot sector's label stands and the call still
  // succeeds.
  if (bytes_per_sector >= 512 && root_bytes != 0 && root_bytes <= (1u << 20)) {
    std::vector<uint8_t> dir(root_bytes);
    if (pread(fd, dir.data(), dir.size(), static_cast<off_t>(root_offset)) == static_cast<ssize_t>(dir.size())) {
      for (size_t i = 0; i + 32 <= dir.size(); i += 32) {
        const uint8_t* entry = dir.data() + i;
        // A first byte of 0 marks the end of the used entries.
        if (entry[0] == 0x00) break;
        // Passes over deleted entries (0xE5), the pieces of long names (attribute 0x0F, which
        // includes the label bit) and entries without the label bit 0x08. The long-name test is
        // needed because 0x0F & 0x08 is not 0.
        if (entry[0] == 0xE5 || entry[11] == 0x0F || (entry[11] & 0x08) == 0) continue;
        *label = LabelText(entry);
        break;
      }
    }
  }
  close(fd);
  return true;
}

// Makes a label fit the 11-byte field: letters go to capitals, and each forbidden or non-ASCII
// byte becomes an underscore, so "my.disk" gives "MY_DISK". A UTF-8 character of two bytes gives
// two underscores. The result may be empty.
std::string SanitizeFatLabel(std::string_view label) {
  static constexpr std::string_view kForbidden = "\"*+,./:;<=>?[\\]|";
  std::string out;
  for (char c : label) {
    if (out.size() == 11) break;
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u > 0x7E || kForbidden.find(c) != std::string_view::npos) {
      out.push_back('_');
    } else {
      out.push_back(static_cast<char>(u >= 'a' && u <= 'z' ? u - 'a' + 'A' : u));
    }
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

namespace {

// Runs a program (absolute path) with the argument vector, stdout and stderr collected.
// Answers the exit status, or -1 (last error set) when it could not be started.
int RunProgram(const std::string& program, const std::vector<std::string>& args, std::string* output) {
  int pipe_fds[2];
  // Both ends close on exec, so the child keeps only the copies that dup2 places on 1 and 2.
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
    SetLastErrorFromErrno(errno);
    return -1;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent has to drop its write end, or the read loop below would never see the end of the
  // output.
  close(pipe_fds[1]);
  if (rc != 0) {
    close(pipe_fds[0]);
    SetLastError(rc == ENOENT ? ERROR_NOT_SUPPORTED : Win32ErrorFromErrno(rc));
    return -1;
  }
  char buf[1024];
  for (;;) {
    ssize_t n = read(pipe_fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Beyond the limit the output is still read but thrown away; otherwise the child could block
    // on a full pipe and never exit.
    if (output->size() < 16384) output->append(buf, static_cast<size_t>(n));
  }
  close(pipe_fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      SetLastErrorFromErrno(errno);
      return -1;
    }
  }
  // A child killed by a signal is reported as a shell does it: signal 9 gives 137. The result is
  // thus never negative, which keeps -1 free for failures to run it.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

// The first existing file among the usual places of a system tool.
std::string FindTool(const char* name) {
  for (const char* dir : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
    std::string path = std::string(dir) + name;
    // Asks for execute permission, so a file that cannot be run does not hide a usable one further
    // on.
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  return {};
}

}  // namespace

bool FormatFat32Device(const std::string& device_path, std::string_view label, const FormatProgress& progress) {
  int fd = open(device_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    SetLastErrorFromErrno(errno);
    return false;
  }
  struct stat st {};
  uint64_t size = 0;
  // A block device reports its size through the ioctl, and fstat gives it for a plain image file.
  // Anything else keeps size 0 and is refused.
  if (fstat(fd, &st) == 0) {
    if (S_ISBLK(st.st_mode)) {
      if (ioctl(fd, BLKGETSIZE64, &size) != 0) size = 0;
    } else if (S_ISREG(st.st_mode)) {
      size = static_cast<uint64_t>(st.st_size);
    }
  }
  if (size == 0) {
    close(fd);
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  // The verify pass: every byte is read back, so a failing medium is found before the new file
  // system goes on it. Progress 0 .. 99.
  constexpr size_t kChunk = 1u << 20;
  std::vector<uint8_t> buffer(kChunk);
  // No percentage has this value, so the first round reports 0. After that progress is called only
  // when the number changes.
  uint32_t last_percent = UINT32_MAX;
  uint64_t done = 0;
  while (done < size) {
    // Halfway through, at 100 of 200 MiB, this gives 49. The factor 99 leaves 100 for the finished
    // format.
    const uint32_t percent = static_cast<uint32_t>(done * 99 / size);
    if (percent != last_percent && progress) progress(percent);
    last_percent = percent;
    const size_t want = static_cast<size_t>(std::min<uint64_t>(kChunk, size - done));
    ssize_t n = pread(fd, buffer.data(), want, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Reaching the end before the stated size counts as an I/O error, since the device holds
      // less than it claims.
      const int err = n < 0 ? errno : EIO;
      close(fd);
      SetLastErrorFromErrno(err);
      return false;
    }
    done += static_cast<uint64_t>(n);
  }
  close(fd);
  const std::string tool = FindTool("mkfs.fat");
  if (tool.empty()) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return false;
  }
  std::vector<std::string> args = {"mkfs.fat", "-F", "32"};
  const std::string clean = SanitizeFatLabel(label);
  if (!clean.empty()) {
    args.push_back("-n");
    args.push_back(clean);
  }
  // Ends the options, so the device path cannot be taken for one.
  args.push_back("--");
  args.push_back(device_path);
  std::string output;
  const int status = RunProgram(tool, args, &output);
  if (status < 0) return false;
  if (status != 0) {
    Trace("mkfs.fat failed on " + device_path + " (" + std::to_string(status) + "): " + output + "\n");
    SetLastError(ERROR_GEN_FAILURE);
    return false;
  }
  if (progress) progress(100);
  return true;
}

// ---- eject -------------------------------------------------------------------------------------

uint32_t EjectUsbDevicesInSysfs(const LinuxPaths& paths, std::string_view instance_id_pattern) {
  uint32_t removed = 0;
  std::error_code ec;
  const std::string usb_dir = paths.sys + "/bus/usb/devices";
  std::vector<fs::path> entries;
  for (const auto& item : fs::directory_iterator(usb_dir, ec)) entries.push_back(item.path());
  // The list is complete before anything is removed, because a removal changes the folder being
  // read. An entry that has vanished by its turn fails to read and is skipped.
  std::sort(entries.begin(), entries.end());
  for (const auto& entry : entries) {
    std::string vid, pid, serial;
    uint64_t vendor = 0, product = 0;
    if (!ReadSmallFile(entry.string() + "/idVendor", &vid) || !ReadSmallFile(entry.string() + "/idProduct", &pid)) {
      continue;  // an interface, not a device
    }
    if (!ParseSysfsNumber(vid, 16, 0xFFFF, &vendor) || !ParseSysfsNumber(pid, 16, 0xFFFF, &product)) continue;
    // The serial is optional; without the file it stays empty and the id is built all the same.
    ReadAttribute(entry.string() + "/serial", &serial);
    // The search below is case-sensitive, so the serial is brought to capitals first.
    for (char& c : serial) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    const std::string instance_id =
        UsbInstanceId(static_cast<uint32_t>(vendor), static_cast<uint32_t>(product), serial);
    if (instance_id.find(instance_id_pattern) == std::string::npos) continue;
    std::error_code ec2;
    const fs::path device = fs::canonical(entry, ec2);
    if (ec2) continue;
    // The slash at the end keeps a device whose path ends in 1-1 from claiming the disks of its
    // neighbour 1-10.
    const std::string prefix = device.string() + "/";
    // The device's SCSI disks.
    std::vector<ScsiDisk> disks;
    for (auto& disk : ScanScsiDisks(paths)) {
      std::error_code ec3;
      const fs::path where = fs::canonical(paths.sys + "/block/" + disk.disk.name, ec3);
      if (!ec3 && where.string().compare(0, prefix.size(), prefix) == 0) disks.push_back(std::move(disk));
    }
    const auto mounts = ReadMountInfo(paths);
    bool vetoed = false;
    for (const auto& disk : disks) {
      if (!UnmountAll(MountPointsOf(disk, mounts))) {
        // One volume in use keeps the whole device on the bus, and none of its disks is deleted.
        vetoed = true;
        break;
      }
    }
    if (vetoed) {
      Trace("USB device " + instance_id + " stays: a volume is in use\n");
      continue;
    }
    // Buffered data has to reach the media before the disks are deleted.
    sync();
    for (const auto& disk : disks) WriteAttribute(paths.sys + "/block/" + disk.disk.name + "/device/delete", "1");
    // The device leaves the bus; a kernel without "remove" de-authorizes it instead.
    if (WriteAttribute(device.string() + "/remove", "1") || WriteAttribute(device.string() + "/authorized", "0")) {
      ++removed;
    }
  }
  return removed;
}

// ---- rights ------------------------------------------------------------------------------------

bool LinuxHasRawIoRights() {
  if (geteuid() == 0) return true;
  cap_t caps = cap_get_proc();
  if (caps == nullptr) return false;
  cap_flag_value_t value = CAP_CLEAR;
  // The effective set is what the kernel checks, so a capability that is merely permitted does not
  // count.
  const bool ok = cap_get_flag(caps, CAP_SYS_RAWIO, CAP_EFFECTIVE, &value) == 0 && value == CAP_SET;
  cap_free(caps);
  return ok;
}

// ---- the back-end ------------------------------------------------------------------------------

namespace {

class LinuxDriveBackend : public DriveBackend {
 public:
  explicit LinuxDriveBackend(LinuxPaths paths) : paths_(std::move(paths)) {}

  void RefreshDrives() override {
    std::lock_guard<std::mutex> lock(mutex_);
    RefreshLocked();
  }

  // Opens the whole-disk node and passes the cached sequence number along, so a node that
  // meanwhile belongs to another disk is refused.
  std::unique_ptr<VolumeHandle> OpenVolume(char letter) override {
    ScsiDisk disk;
    if (!Lookup(letter, &disk)) return nullptr;
    return OpenLinuxVolume(paths_, disk.disk.name, paths_.dev + "/" + disk.disk.name, disk.diskseq);
  }

  bool GetVolumeLabel(char letter, std::string* label) override {
    ScsiDisk disk;
    if (!Lookup(letter, &disk)) return false;
    return ReadFatLabel(paths_.dev + "/" + disk.Volume().name, label);
  }

  // Unmounts the volume, formats it, mounts it again at its first mount point and refreshes the
  // map. The mutex is not held during this long run, so other requests can go on.
  bool FormatVolume(char letter, std::string_view label, const FormatProgress& progress) override {
    ScsiDisk disk;
    if (!Lookup(letter, &disk)) return false;
    const auto mounts = ReadMountInfo(paths_);
    const BlockNode& volume = disk.Volume();
    std::vector<std::string> points = MountPointsOf(volume, mounts);
    std::string fstype;
    for (const auto& m : mounts) {
      if (m.major == volume.major && m.minor == volume.minor) fstype = m.fstype;
    }
    if (!UnmountAll(points)) return false;
    const std::string device = paths_.dev + "/" + volume.name;
    const bool ok = FormatFat32Device(device, label, progress);
    // Saved because the mount and the refresh may change it before the caller reads it.
    const uint32_t error = GetLastError();
    // Put the volume back where it was, as the system would after a format.
    if (!points.empty()) {
      if (mount(device.c_str(), points.front().c_str(), "vfat", 0, nullptr) != 0) {
        Trace("the formatted volume " + device + " could not be mounted again on " + points.front() + "\n");
      }
    }
    // Takes the mutex itself, which is not recursive, so it must not be called with the lock held.
    RefreshDrives();
    SetLastError(error);
    return ok;
  }

  uint32_t EjectUsbDevices(std::string_view instance_id_pattern) override {
    const uint32_t removed = EjectUsbDevicesInSysfs(paths_, instance_id_pattern);
    RefreshDrives();
    return removed;
  }

 private:
  // Needs mutex_ held. Disks that left are released before the others ask for letters, so a freed
  // letter can be used again in the same pass.
  void RefreshLocked() {
    const auto disks = ScanScsiDisks(paths_);
    const auto mounts = ReadMountInfo(paths_);
    std::set<uint64_t> present;
    for (const auto& disk : disks) present.insert(disk.Key());
    // Disks that left: their letters leave the map.
    for (auto it = by_letter_.begin(); it != by_letter_.end();) {
      if (!present.count(it->second.Key())) {
        letters_.Release(it->second.Key());
        DriveMap::Instance().RemoveDrive(it->first);
        it = by_letter_.erase(it);
      } else {
        ++it;
      }
    }
    for (const auto& disk : disks) {
      // Also runs for disks that already have a letter, to renew their root and details; it relies
      // on Acquire giving a known key its old letter.
      const char letter = letters_.Acquire(disk.Key());
      if (letter == 0) continue;  // every letter is taken
      DriveEntry entry;
      entry.letter = letter;
      entry.root = FindDriveRoot(disk, mounts);
      entry.type = disk.removable ? DRIVE_REMOVABLE : DRIVE_FIXED;
      entry.device = paths_.dev + "/" + disk.disk.name;
      entry.sequence = disk.diskseq;
      DriveMap::Instance().SetDrive(entry);
      by_letter_[letter] = disk;
    }
    scanned_ = true;
  }

  bool Lookup(char letter, ScsiDisk* disk) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The first request scans by itself. Later ones use the cached state until RefreshDrives runs.
    if (!scanned_) RefreshLocked();
    if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
    auto it = by_letter_.find(letter);
    if (it == by_letter_.end()) {
      SetLastError(ERROR_FILE_NOT_FOUND);
      return false;
    }
    *disk = it->second;
    return true;
  }

  LinuxPaths paths_;
  // Guards letters_, by_letter_ and scanned_.
  std::mutex mutex_;
  DriveLetterAllocator letters_;
  // Keyed by capital letters, which is why Lookup converts a small letter first.
  std::map<char, ScsiDisk> by_letter_;
  bool scanned_ = false;
};

}  // namespace

std::shared_ptr<DriveBackend> CreateLinuxDriveBackend(const LinuxPaths& paths) {
  return std::make_shared<LinuxDriveBackend>(paths);
}

}  // namespace ostak::host
