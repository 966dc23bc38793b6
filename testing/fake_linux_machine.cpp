// Test support: the fake Linux machine's sysfs, proc and dev trees.
#include "testing/fake_linux_machine.h"

#include "host/drive_map.h"
#include "host/drives.h"

namespace ostak::test_support {

namespace fs = std::filesystem;

// Builds a machine with one fixed disk, sda, whose partition sda1 (8:1) is mounted at a "root"
// folder inside the temporary directory. The "block" folder has to exist before AddDisk puts its
// link there.
FakeLinuxMachine::FakeLinuxMachine(std::string_view tag) : dir_(tag) {
  paths_.sys = (dir_.path() / "sys").string();
  paths_.proc = (dir_.path() / "proc").string();
  paths_.dev = (dir_.path() / "dev").string();
  fs::create_directories(sys() / "block");
  fs::create_directories(sys() / "bus/usb/devices");
  fs::create_directories(dir_.path() / "dev");
  AddDisk("sda", 8, 0, 1, false, "ata1/host0/target0:0:0/0:0:0:0");
  AddPartition("sda", "sda1", 8, 1, 1);
  AddMount(8, 1, (dir_.path() / "root").string());
}

// The backend and the drive map are process-wide, so they are put back only if InstallBackend ran.
// This happens before dir_ is destroyed, while the trees the backend reads still exist.
FakeLinuxMachine::~FakeLinuxMachine() {
  if (!installed_) return;
  host::InstallDriveBackend(nullptr);
  host::DriveMap::Instance().ResetForTesting();
}

void FakeLinuxMachine::InstallBackend() {
  host::DriveMap::Instance().ResetForTesting();
  host::InstallDriveBackend(host::CreateLinuxDriveBackend(paths_));
  installed_ = true;
}

// Lays out the USB device first, then hangs the disk below it as LUN 0 through AddDisk. A port
// must be unplugged before it is used again, because create_symlink throws when the link exists.
// The result is the real device folder, not the link under bus/usb/devices.
fs::path FakeLinuxMachine::PlugPlayer(int port, const std::string& disk, uint32_t minor, uint64_t diskseq,
                                      const std::string& serial, int scsi_host) {
  const std::string usb = "usb1/1-" + std::to_string(port);
  const fs::path usb_dir = sys() / "devices/pci0000:00" / usb;
  fs::create_directories(usb_dir);
  fs::create_directories(sys() / "bus/usb");
  fs::create_symlink(sys() / "bus/usb", usb_dir / "subsystem");
  WriteFileBytes(usb_dir / "idVendor", "045a\n");
  WriteFileBytes(usb_dir / "idProduct", "7100\n");
  WriteFileBytes(usb_dir / "serial", serial + "\n");
  WriteFileBytes(usb_dir / "remove", "");
  fs::create_symlink(usb_dir, sys() / "bus/usb/devices" / ("1-" + std::to_string(port)));
  AddDisk(disk, 8, minor, diskseq, true, UsbScsiDevice(port, scsi_host, 0));
  return usb_dir;
}

// Port 2, host 5 and LUN 1 give "usb1/1-2/1-2:1.0/host5/target5:0:0/5:0:0:1".
std::string FakeLinuxMachine::UsbScsiDevice(int port, int scsi_host, int lun) {
  const std::string h = std::to_string(scsi_host);
  return "usb1/1-" + std::to_string(port) + "/1-" + std::to_string(port) + ":1.0/host" + h + "/target" + h + ":0:0/" +
         h + ":0:0:" + std::to_string(lun);
}

void FakeLinuxMachine::AddScsiGeneric(const std::string& name, const std::string& device) {
  const fs::path scsi_dev = sys() / "devices/pci0000:00" / device;
  const fs::path dir = scsi_dev / "scsi_generic" / name;
  fs::create_directories(dir);
  fs::create_directories(sys() / "class/scsi_generic");
  // Leads back to the SCSI device folder, the same one AddDisk uses when given the same path, so a
  // generic node and a disk can be matched.
  fs::create_symlink(scsi_dev, dir / "device");
  fs::create_symlink(dir, sys() / "class/scsi_generic" / name);
  WriteFileBytes(dir_.path() / "dev" / name, "");
}

void FakeLinuxMachine::Unplug(int port, const std::string& disk) {
  // Removes the link alone; the disk's real folder goes with the USB device's tree below. The file
  // under dev and the mountinfo lines stay.
  fs::remove(sys() / "block" / disk);
  fs::remove(sys() / "bus/usb/devices" / ("1-" + std::to_string(port)));
  fs::remove_all(sys() / "devices/pci0000:00/usb1" / ("1-" + std::to_string(port)));
}

void FakeLinuxMachine::AddDisk(const std::string& name, uint32_t major, uint32_t minor, uint64_t diskseq,
                               bool removable, const std::string& parent) {
  const fs::path scsi_dev = sys() / "devices/pci0000:00" / parent;
  const fs::path dir = scsi_dev / "block" / name;
  WriteFileBytes(dir / "dev", std::to_string(major) + ":" + std::to_string(minor) + "\n");
  WriteFileBytes(dir / "diskseq", std::to_string(diskseq) + "\n");
  WriteFileBytes(dir / "removable", removable ? "1\n" : "0\n");
  WriteFileBytes(scsi_dev / "delete", "");
  fs::create_symlink(scsi_dev, dir / "device");
  fs::create_symlink(dir, sys() / "block" / name);
  WriteFileBytes(dir_.path() / "dev" / name, "");
}

void FakeLinuxMachine::AddPartition(const std::string& disk, const std::string& name, uint32_t major, uint32_t minor,
                                    int number) {
  // Resolves the link to the disk's real folder, so AddDisk must have run for this disk; canonical
  // throws otherwise. Being nested there, the partition disappears with the disk on Unplug.
  const fs::path dir = fs::canonical(sys() / "block" / disk) / name;
  WriteFileBytes(dir / "dev", std::to_string(major) + ":" + std::to_string(minor) + "\n");
  WriteFileBytes(dir / "partition", std::to_string(number) + "\n");
  WriteFileBytes(dir_.path() / "dev" / name, "");
}

void FakeLinuxMachine::AddMount(uint32_t major, uint32_t minor, const std::string& point) {
  std::string escaped;
  for (char c : point) {
    if (c == ' ') {
      // Fields in mountinfo are separated by spaces, so a space inside the path is written as an
      // octal escape: "/a b" becomes "/a\040b".
      escaped += "\\040";
    } else {
      escaped += c;
    }
  }
  fs::create_directories(point);
  // The major:minor pair ties the mount to the partition whose "dev" file holds the same numbers,
  // such as 8:1 for sda1.
  mountinfo_ += std::to_string(30 + mounts_++) + " 1 " + std::to_string(major) + ":" + std::to_string(minor) + " / " +
                escaped + " rw,relatime shared:1 - vfat /dev/x rw\n";
  // Rewrites the file from the accumulated text, which keeps the earlier mounts.
  WriteFileBytes(fs::path(paths_.proc) / "self/mountinfo", mountinfo_);
}

}  // namespace ostak::test_support
