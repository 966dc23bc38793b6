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
  std::filesystem::path PlugPlayer(int port, const std::string& disk, uint32_t minor, uint64_t diskseq,
                                   const std::string& serial);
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
