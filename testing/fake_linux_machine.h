// Test support: a fake Linux machine for the host's Linux drive back-end: sysfs, proc and dev
// trees in a temporary folder (unprivileged, no devices). It has sda on an ATA controller (fixed,
// its partition mounted as the "system"), and USB players can be plugged and unplugged. Mount
// points lie inside the temporary folder; the dev nodes are plain files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "host/linux/linux_disks.h"
#include "testing/temp_dir.h"

namespace ostak::test_support {

class FakeLinuxMachine {
 public:
  explicit FakeLinuxMachine(std::string_view tag = "linux");
  // Uninstalls the back-end when InstallBackend installed it, before the trees go.
  ~FakeLinuxMachine();
  FakeLinuxMachine(const FakeLinuxMachine&) = delete;
  FakeLinuxMachine& operator=(const FakeLinuxMachine&) = delete;

  const host::LinuxPaths& paths() const { return paths_; }
  std::filesystem::path sys() const { return paths_.sys; }
  std::filesystem::path root() const { return dir_.path(); }

  // Installs the Linux back-end over these trees as the process's drive back-end, the drive
  // map emptied first.
  void InstallBackend();

  // A USB player "1-<port>" (vendor 045a, product 7100) with one removable SCSI disk; answers
  // the USB device's folder.
  // Its SCSI device is "<scsi_host>:0:0:0" below "<usb>/1-<port>:1.0/host<scsi_host>".
  std::filesystem::path PlugPlayer(int port, const std::string& disk, uint32_t minor, uint64_t diskseq,
                                   const std::string& serial, int scsi_host = 6);
  // The SCSI device folder of a USB player's LUN: "<usb>/1-<port>:1.0/hostH/targetH:0:0/H:0:0:L".
  static std::string UsbScsiDevice(int port, int scsi_host, int lun);
  // A generic SCSI node (/sys/class/scsi_generic/<name>, its device link and its dev node) for the
  // SCSI device below "<sys>/devices/pci0000:00/<device>" (made when missing: a LUN without a
  // disk); the folder's last part is the address "H:C:T:L".
  void AddScsiGeneric(const std::string& name, const std::string& device);
  void Unplug(int port, const std::string& disk);
  // A SCSI disk below "<sys>/devices/pci0000:00/<parent>", with its dev node.
  void AddDisk(const std::string& name, uint32_t major, uint32_t minor, uint64_t diskseq, bool removable,
               const std::string& parent);
  void AddPartition(const std::string& disk, const std::string& name, uint32_t major, uint32_t minor, int number);
  // A line of mountinfo (with its escapes) for the device number; the mount point is made.
  void AddMount(uint32_t major, uint32_t minor, const std::string& point);

 private:
  TempDir dir_;
  host::LinuxPaths paths_;
  std::string mountinfo_;
  int mounts_ = 0;
  bool installed_ = false;
};

}  // namespace ostak::test_support
