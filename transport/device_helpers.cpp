// The device helpers over the host layer: rights test, USB device removal, FAT32 format with
// progress, system version and the family's USB interface classes.
#include "transport/device_helpers.h"

#include <cstdio>
#include <cstring>
#include <iterator>
#include <mutex>

#include "core/trace.h"
#include "host/drives.h"
#include "host/last_error.h"
#include "host/linux/udev_devices.h"
#include "virtual/virtual_players.h"

namespace ostak {

namespace {

// The family's USB vendor id (the default of page 0xC0's vendor field).
constexpr uint16_t kFamilyVendorId = 0x045A;

// The device-interface classes the family's USB driver registers, each for one product.
constexpr UsbInterfaceClassRow kInterfaceClasses[] = {
    {"2683a321-6a0c-11d4-8a88-0000e82fdaa9", 0x5003}, {"60641432-cebf-11d3-a27b-0080c8fd7f34", 0x5001},
    {"a074a4a1-8f0e-11d4-8a88-0000e82fdaa9", 0x5002}, {"d0c3d5c9-8a3d-4e53-b98d-041ba2f36cc6", 0x5008},
    {"be0c869e-3544-4418-968c-536c192c8b30", 0x5202}, {"54413cef-ac05-4ff9-a009-9678eb4ec541", 0x5005},
    {"181c93f6-b643-4279-a483-fdcf306ce42d", 0x5010}, {"d90410c4-bc73-4543-b6f6-0172b477ccbb", 0x5009},
    {"5906da6d-df99-4038-b99f-f2309ea7db94", 0x5007}, {"dc15545f-a470-429b-b1aa-8d45f4168091", 0x5006},
    {"8c2ba792-75d1-4df0-9db6-9470fca65a5b", 0x5220}, {"ef332fa4-f411-4e54-9dbb-5cf1dbaeb8a3", 0x5221},
    {"71e63f77-539f-42ca-8b72-3e5b0fc5138f", 0x5210}, {"9867f082-657a-46b1-9abd-a002147d8ab4", 0x500C},
    {"c9f738be-1a95-442b-8dc8-9488e15e08a3", 0x500D}, {"4ccd5aaa-0fbb-4fe0-b70e-b4e3cb8d1d3b", 0x500E},
    {"431c56a3-acf5-46be-9f5a-864c5591c3d1", 0x500F}, {"3ebde985-1ed4-45f1-a93c-58d47ac94a69", 0x501C},
    {"5faf3c5f-8867-447e-9692-db77c7992bed", 0x501D}, {"7312eb18-bfc7-427f-9326-a088aa0b45ac", 0x501E},
    {"03a4fe77-0421-4c02-a8f0-2dd83f3a8646", 0x501F},
};
// The header promises 21 classes; a row added or dropped stops the build until the number is
// changed too.
static_assert(std::size(kInterfaceClasses) == 21);

std::mutex g_source_mutex;
UsbDeviceSource g_source;  // guarded by g_source_mutex; empty: libudev

// Answers -1 for anything that is not a hex digit, which Parse tests for with a sign check on both
// halves of a byte.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// ---- Guid --------------------------------------------------------------------------------------

bool Guid::Parse(std::string_view text, Guid* out) {
  // 38 characters are the 36 of the plain form plus two braces. A brace on one side only is not
  // stripped and then fails the length test below.
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
  if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-') return false;
  uint8_t bytes[16];
  size_t n = 0;
  for (size_t i = 0; i < text.size();) {
    if (text[i] == '-') {
      ++i;
      continue;
    }
    const int hi = HexDigit(text[i]), lo = HexDigit(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    // Two digits make one byte, the first being the high half: '2' and '6' give 2 << 4 | 6 = 0x26.
    bytes[n++] = static_cast<uint8_t>(hi << 4 | lo);
    i += 2;
  }
  Guid g;
  // The first three fields are built as numbers, most significant byte first, so "2683a321"
  // becomes 0x2683a321 on a host of either byte order. The last eight bytes stay in text order.
  g.data1 = uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8 | bytes[3];
  g.data2 = static_cast<uint16_t>(bytes[4] << 8 | bytes[5]);
  g.data3 = static_cast<uint16_t>(bytes[6] << 8 | bytes[7]);
  std::memcpy(g.data4, bytes + 8, 8);
  *out = g;
  return true;
}

std::string Guid::ToString() const {
  // The text takes 36 characters and a terminator, which fit in the 40.
  char text[40];
  std::snprintf(text, sizeof text, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", data1, data2, data3, data4[0],
                data4[1], data4[2], data4[3], data4[4], data4[5], data4[6], data4[7]);
  return text;
}

// ---- system version ----------------------------------------------------------------------------

void QueryOsVersion(OsVersionInfo* info) {
  if (info == nullptr) return;
  *info = OsVersionInfo{};
  // With these fixed values IsWindows9x answers false and IsWindowsXpOrLater true, so
  // CheckAdminRights goes on to the raw-I/O test.
  info->major_version = 6;
  info->minor_version = 1;
  info->build_number = 7601;
  info->platform_id = kPlatformWin32Nt;
}

bool IsWindows9x() {
  OsVersionInfo info;
  QueryOsVersion(&info);
  return info.platform_id == kPlatformWin32Windows;
}

bool IsWindowsXpOrLater() {
  OsVersionInfo info;
  QueryOsVersion(&info);
  // Version 5.0 is left out and 5.1 passes; any major version above 5 passes whatever its minor
  // version, so 6.0 does too.
  return info.platform_id == kPlatformWin32Nt &&
         (info.major_version > 5 || (info.major_version == 5 && info.minor_version != 0));
}

// ---- rights ------------------------------------------------------------------------------------

HRESULT CheckAdminRights() {
  if (IsWindows9x()) return S_OK;
  return host::HasRawIoRights() ? S_OK : E_NOT_ADMIN;
}

// ---- eject -------------------------------------------------------------------------------------

std::string FormatUsbInstanceId(uint32_t vendor_id, uint32_t product_id, uint32_t identity_low,
                                uint32_t identity_high) {
  // The high half is widened to 64 bits before the shift, since shifting a 32-bit value by 32 is
  // undefined. High 1 and low 2 give 0x0000000100000002.
  return host::UsbInstanceId(vendor_id, product_id,
                             host::UsbSerialOfIdentity(uint64_t{identity_high} << 32 | identity_low));
}

void EjectUsbDevice(uint32_t vendor_id, uint32_t product_id, uint32_t identity_low, uint32_t identity_high) {
  const std::string pattern = FormatUsbInstanceId(vendor_id, product_id, identity_low, identity_high);
  const uint32_t removed = host::EjectUsbDevices(pattern);
  OSTAK_TRACE("EjectUsbDevice %s: %u device(s) removed\n", pattern.c_str(), removed);
}

// ---- format ------------------------------------------------------------------------------------

DriveFormatJob::DriveFormatJob(std::string drive_root, IProgressSink* sink)
    : drive_root_(std::move(drive_root)), sink_(sink) {}

DriveFormatJob::~DriveFormatJob() = default;

// The sink is still called after a refusal, because nothing here stops the format; a second
// negative answer replaces the first as the result.
void DriveFormatJob::OnProgress(uint32_t percent) {
  if (sink_ == nullptr) return;
  const HRESULT answer = sink_->Progress(percent, 100);
  if (Failed(answer)) {
    result_ = answer;
    refused_ = true;  // kept: a later progress call does not turn a refusal into success
  } else if (!refused_) {
    result_ = S_OK;
  }
}

// A failed format outranks a refusal: E_FAIL replaces the sink's answer. After a successful format
// an earlier refusal stays the result.
void DriveFormatJob::OnDone(bool success) {
  if (!success) {
    result_ = E_FAIL;
  } else if (!refused_) {
    result_ = S_OK;  // also without a sink: a finished format is a success
  }
}

HRESULT DriveFormatJob::Run() {
  const std::string& root = drive_root_;
  // The length is tested first, so the indexing that follows stays within the string. "E:\" and
  // "e:/" pass; "E:" and "E:\x" do not.
  const bool well_formed = root.size() == 3 && root[1] == ':' && (root[2] == '\\' || root[2] == '/') &&
                           ((root[0] >= 'A' && root[0] <= 'Z') || (root[0] >= 'a' && root[0] <= 'z'));
  if (!well_formed) {
    result_ = E_INVALIDARG;
    return result_;
  }
  const char letter = static_cast<char>(root[0] >= 'a' ? root[0] - 'a' + 'A' : root[0]);
  std::string label;
  // The label is read before the format, which would erase it; a volume whose label cannot be read
  // is formatted with an empty one.
  if (!host::GetVolumeLabel(letter, &label)) label.clear();
  // A starting value only: progress calls may overwrite it while the format runs, and OnDone
  // settles it afterwards.
  result_ = E_FAIL;
  const bool ok = host::FormatVolume(letter, label, [this](uint32_t percent) { OnProgress(percent); });
  // Returns before OnDone, which would turn E_NOTIMPL into E_FAIL and hide that the host has no
  // formatter.
  if (!ok && host::GetLastError() == host::ERROR_NOT_SUPPORTED) {
    result_ = E_NOTIMPL;  // the host has no formatter
    return result_;
  }
  if (!ok) OSTAK_TRACE("FormatDrive %s failed (error %u)\n", root.c_str(), host::GetLastError());
  OnDone(ok);
  return result_;
}

HRESULT FormatDrive(std::string_view drive_root, IProgressSink* sink) {
  DriveFormatJob job{std::string(drive_root), sink};
  return job.Run();
}

// ---- device interfaces -------------------------------------------------------------------------

std::span<const UsbInterfaceClassRow> UsbInterfaceClassTable() { return kInterfaceClasses; }

// Each row's text is parsed and compared as a value, so letter case and braces play no part. On a
// miss product_id is left untouched.
bool ProductIdOfInterfaceClass(const Guid& class_guid, uint16_t* product_id) {
  for (const auto& row : kInterfaceClasses) {
    Guid g;
    if (Guid::Parse(row.guid, &g) && g == class_guid) {
      *product_id = row.product_id;
      return true;
    }
  }
  return false;
}

// Replaces the source for later enumerations; one already running works on its own copy.
void SetUsbDeviceSource(UsbDeviceSource source) {
  std::lock_guard<std::mutex> lock(g_source_mutex);
  g_source = std::move(source);
}

HRESULT EnumerateDeviceInterfaces(const Guid& class_guid, IDevicePathCallback* callback) {
  if (callback == nullptr) return E_INVALIDARG;
  uint16_t product_id = 0;
  // An unknown class ends here as an empty list, before any source is looked up or called.
  if (!ProductIdOfInterfaceClass(class_guid, &product_id)) return S_OK;
  UsbDeviceSource source;
  {
    // The lock covers only the copy. The source and the callback run without it, so a callback may
    // itself call SetUsbDeviceSource without a deadlock on this non-recursive mutex.
    std::lock_guard<std::mutex> lock(g_source_mutex);
    source = g_source;
  }
  // An installed source comes first, then virtual players, then libudev; the later two are tried
  // only while the one before has given nothing.
  if (!source) {
    host::InstallVirtualPlayersFromEnvironment();
    if (auto set = host::InstalledVirtualPlayers()) {
      // Virtual players stand in for the machine's USB devices: those reached through the
      // vendor pipe (older-generation and OMFS-disk players) are listed.
      source = [set](uint16_t, uint16_t product, const std::function<bool(const std::string&)>& visit) {
        for (const auto& p : set->usb_devices()) {
          // The order of the tests matters: visit runs only for a present player of the wanted
          // product, and its false ends the walk.
          if (p->ProductId() == product && p->present() && !visit(p->DevicePath())) break;
        }
        // True even when the visitor stopped the walk, since false would mean that devices cannot
        // be enumerated.
        return true;
      };
    }
  }
  if (!source) source = host::EnumerateUsbDevices;
  HRESULT answer = S_OK;
  const bool ok = source(kFamilyVendorId, product_id, [&](const std::string& path) {
    if (path.empty()) return true;
    const HRESULT r = callback->OnDevicePath(path);
    // Only a negative answer stops the walk; S_FALSE counts as success and the next path follows.
    if (Failed(r)) {
      answer = r;
      return false;
    }
    return true;
  });
  // A refusal by the callback goes before the source's own failure, so a source that returns false
  // because it was stopped does not turn that answer into E_NOTIMPL.
  if (!ok && answer == S_OK) return E_NOTIMPL;
  return answer;
}

}  // namespace ostak
