// Small system services around the transports: the administrator-rights test, the removal of a
// player's USB device after a firmware write, the full FAT32 format of a player's volume with
// progress, the system-version tests and the enumeration of the player family's USB device
// interfaces. On this host they go through host/ (raw-I/O rights, sysfs, mkfs.fat, libudev);
// with virtual players installed, eject and format act on the virtual players.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "core/callbacks.h"
#include "core/result.h"

namespace ostak {

// A class GUID as Windows lays it out.
struct Guid {
  uint32_t data1 = 0;
  uint16_t data2 = 0;
  uint16_t data3 = 0;
  uint8_t data4[8] = {};
  bool operator==(const Guid&) const = default;
  // "2683a321-6a0c-11d4-8a88-0000e82fdaa9" (braces allowed, either case).
  static bool Parse(std::string_view text, Guid* out);
  std::string ToString() const;  // lower case, no braces
};

// OSVERSIONINFOA: what the host reports as its system version. This host is never the
// Windows 9x family: it reports the NT platform (id 2), version 6.1.
struct OsVersionInfo {
  uint32_t size = 148;
  uint32_t major_version = 0;
  uint32_t minor_version = 0;
  uint32_t build_number = 0;
  uint32_t platform_id = 0;
  char service_pack[128] = {};
};
constexpr uint32_t kPlatformWin32Windows = 1;  // the 9x family
constexpr uint32_t kPlatformWin32Nt = 2;
void QueryOsVersion(OsVersionInfo* info);
bool IsWindows9x();
bool IsWindowsXpOrLater();

// 0 when the process may write firmware (it may send raw SCSI commands: effective uid 0 or
// CAP_SYS_RAWIO), E_NOT_ADMIN (0xC0004008) when not.
HRESULT CheckAdminRights();

// "USB\VID_%04X&PID_%04X\%08X%08X" with the vendor id, product id, identity high and low half.
std::string FormatUsbInstanceId(uint32_t vendor_id, uint32_t product_id, uint32_t identity_low, uint32_t identity_high);
// Removes every present device whose instance id contains that pattern: its volumes are
// unmounted, its disks deleted and the USB device removed. Reports nothing; a device that is
// not found, or whose volume is busy, stays.
void EjectUsbDevice(uint32_t vendor_id, uint32_t product_id, uint32_t identity_low, uint32_t identity_high);

// One format run: result (E_NOTIMPL when made), the drive root ("E:\"), the sink (not owned).
class DriveFormatJob {
 public:
  DriveFormatJob(std::string drive_root, IProgressSink* sink);
  virtual ~DriveFormatJob();
  DriveFormatJob(const DriveFormatJob&) = delete;
  DriveFormatJob& operator=(const DriveFormatJob&) = delete;

  // Reads the current label, then runs the full format keeping it; answers the result.
  HRESULT Run();
  HRESULT result() const { return result_; }
  const std::string& drive_root() const { return drive_root_; }

  // The format's call-backs: a progress percentage, and the end with its success flag.
  void OnProgress(uint32_t percent);
  void OnDone(bool success);

 private:
  HRESULT result_ = E_NOTIMPL;
  std::string drive_root_;
  IProgressSink* sink_ = nullptr;
  bool refused_ = false;
};

// Formats the volume of "X:\" as FAT32, keeping its label, reporting Progress(percent, 100).
// 0 on success; E_NOTIMPL when the host cannot format (no mkfs.fat); E_INVALIDARG for a root
// that is not "X:\"; E_FAIL when the format failed (the volume is in use, unreadable, or the
// file system could not be written); the sink's negative answer when it refused a progress
// call (the format still runs to its end).
HRESULT FormatDrive(std::string_view drive_root, IProgressSink* sink);

// Receives the path of each device interface found; a negative answer stops the walk.
class IDevicePathCallback {
 public:
  virtual HRESULT OnDevicePath(const std::string& path) = 0;

 protected:
  ~IDevicePathCallback() = default;
};

// Passes the path of every present device interface of the class to the callback: 0 after the
// last one, the callback's negative answer, E_NOTIMPL when the host cannot enumerate devices.
// The classes are the player family's USB driver interfaces; each serves one USB product of
// vendor 0x045A, and a device's path is its USB device node ("/dev/bus/usb/001/004"). A class
// the family does not have lists nothing (answer 0).
HRESULT EnumerateDeviceInterfaces(const Guid& class_guid, IDevicePathCallback* callback);

// One device-interface class the family's USB driver registers: the class GUID and the product
// id it serves.
struct UsbInterfaceClassRow {
  const char* guid;
  uint16_t product_id;
};
// The 21 classes in walking order.
std::span<const UsbInterfaceClassRow> UsbInterfaceClassTable();

// The product id the family's driver serves through an interface class; false when unknown.
bool ProductIdOfInterfaceClass(const Guid& class_guid, uint16_t* product_id);

// Where EnumerateDeviceInterfaces finds present devices: (vendor id, product id, visit) ->
// false when it cannot enumerate. The default is libudev; virtual USB devices and tests may
// install another (an empty function restores the default).
using UsbDeviceSource =
    std::function<bool(uint16_t vendor_id, uint16_t product_id, const std::function<bool(const std::string&)>& visit)>;
void SetUsbDeviceSource(UsbDeviceSource source);

}  // namespace ostak
