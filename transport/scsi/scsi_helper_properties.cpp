// The device objects' property table of the helper service (see scsi_helper_properties.h).
#include "transport/scsi/scsi_helper_properties.h"

#include <cerrno>
#include <cstring>
#include <functional>

#include "transport/scsi/scsi_helper_bus.h"

namespace ostak::scsi_helper_bus {

namespace {

// Byte texts travel as "ay", so they arrive exactly as the player gave them.
int AppendBytes(sd_bus_message* m, const std::string& text) {
  // The length is passed on its own, so zero bytes inside the text survive and an empty text
  // becomes an empty array.
  return sd_bus_message_append_array(m, 'y', text.data(), text.size());
}

// The read hands back a pointer into the message's own buffer, so the bytes are copied into `out`
// before the message can go away. On failure `out` keeps its old content; a return of 0, meaning
// there is nothing left to read, becomes -EBADMSG so that callers only need to test for a negative
// value.
int ReadBytes(sd_bus_message* m, std::string* out) {
  const void* data = nullptr;
  size_t size = 0;
  const int r = sd_bus_message_read_array(m, 'y', &data, &size);
  if (r < 0) return r;
  if (r == 0) return -EBADMSG;
  out->assign(static_cast<const char*>(data), size);
  return r;
}

// One basic value of type `type` ('u', 't' or 'y'); 0 (end of the message) is a failure.
template <typename T>
int ReadBasic(sd_bus_message* m, char type, T* value) {
  // sd-bus wants a zero-terminated type string, so the single type character gets its terminator
  // here.
  const char signature[2] = {type, 0};
  const int r = sd_bus_message_read(m, signature, value);
  return r == 0 ? -EBADMSG : r;
}

int ReadU(sd_bus_message* m, uint32_t* value) { return ReadBasic(m, 'u', value); }

// The result `r` is carried through the whole function: after the first negative value each later
// append is skipped and that error is returned. The order of the appends has to match both the
// signature "yayuayy" and the order of the reads in ReadDrives.
int AppendDrives(sd_bus_message* m, const MscDeviceDescription& d) {
  int r = sd_bus_message_open_container(m, 'a', "(yayuayy)");
  for (const MscDriveRecord& record : d.GetDrives()) {
    if (r >= 0) r = sd_bus_message_open_container(m, 'r', "yayuayy");
    if (r >= 0) r = sd_bus_message_append(m, "y", static_cast<uint8_t>(record.GetLetter()));
    if (r >= 0) r = AppendBytes(m, record.Serial());
    if (r >= 0) r = sd_bus_message_append(m, "u", record.GetStorageType());
    if (r >= 0) r = AppendBytes(m, record.GetSecondName());
    if (r >= 0) r = sd_bus_message_append(m, "y", record.GetFlag());
    if (r >= 0) r = sd_bus_message_close_container(m);
  }
  if (r >= 0) r = sd_bus_message_close_container(m);
  return r;
}

// Mirror of AppendDrives. Records that were read completely before an error stay in the
// description, so a failed read can leave part of the list behind.
int ReadDrives(sd_bus_message* m, MscDeviceDescription* d) {
  int q = sd_bus_message_enter_container(m, 'a', "(yayuayy)");
  if (q == 0) return -EBADMSG;
  // Entering a struct gives 1 for a further record, 0 at the end of the array and a negative value
  // for a wrong type. An empty array therefore ends the loop at once with q == 0, which is
  // success.
  while (q >= 0 && (q = sd_bus_message_enter_container(m, 'r', "yayuayy")) > 0) {
    uint8_t letter = 0, flag = 0;
    uint32_t type = 0;
    std::string serial, storage;
    if ((q = ReadBasic(m, 'y', &letter)) < 0) break;
    if ((q = ReadBytes(m, &serial)) < 0) break;
    if ((q = ReadU(m, &type)) < 0) break;
    if ((q = ReadBytes(m, &storage)) < 0) break;
    if ((q = ReadBasic(m, 'y', &flag)) < 0) break;
    if ((q = sd_bus_message_exit_container(m)) < 0) break;
    // The record is built only after its struct was left without error, so a half-read record is
    // not added.
    MscDriveRecord record(static_cast<char>(letter), std::move(serial));
    record.SetStorageType(type);
    record.SetSecondName(std::move(storage));
    record.SetFlag(flag);
    d->AddDrive(std::move(record));
  }
  // Leaving the array moves the read position past it; after an error this is skipped and the
  // error is returned unchanged.
  if (q >= 0) q = sd_bus_message_exit_container(m);
  return q;
}

using D = MscDeviceDescription;
using M = sd_bus_message;

// The preferred image size travels as two properties.
void SetPreferredWidth(D* d, uint32_t v) { d->SetPreferredImageSize(v, d->GetPreferredImageHeight()); }
// Both setters take the other dimension from the description, so the two properties can be read in
// either order without one wiping out the other.
void SetPreferredHeight(D* d, uint32_t v) { d->SetPreferredImageSize(d->GetPreferredImageWidth(), v); }

// A 32-bit number property from the description's getter and a setter (a member or a function
// of the description).
template <auto Get, auto Set>
constexpr DeviceProperty Number(const char* interface, const char* name) {
  // Getter and setter are template arguments, so the lambdas capture nothing and convert to the
  // plain function pointers that DeviceProperty holds.
  return {interface, name, "u", [](M* m, const D& d) { return sd_bus_message_append(m, "u", (d.*Get)()); },
          [](M* m, D* d) {
            uint32_t v = 0;
            const int r = ReadU(m, &v);
            // std::invoke accepts a member function as well as a free function taking the
            // description first, which lets SetPreferredWidth stand beside &D::SetProductId in the
            // table. A failed read leaves the description untouched.
            if (r >= 0) std::invoke(Set, d, v);
            return r;
          }};
}

// A byte-text property.
template <auto Get, auto Set>
constexpr DeviceProperty Text(const char* interface, const char* name) {
  return {interface, name, "ay", [](M* m, const D& d) { return AppendBytes(m, (d.*Get)()); },
          [](M* m, D* d) {
            std::string v;
            const int r = ReadBytes(m, &v);
            if (r >= 0) std::invoke(Set, d, std::move(v));
            return r;
          }};
}

// Each row's type string must agree with what its append writes and its read expects. Identity and
// MainLetter have their own lambdas because they travel as "t" and "y", which neither Number nor
// Text covers.
const DeviceProperty kProperties[] = {
    Text<&D::GetVendor, &D::SetVendor>(kDeviceInterface, "Vendor"),
    Text<&D::GetProduct, &D::SetProduct>(kDeviceInterface, "Product"),
    Text<&D::GetRevision, &D::SetRevision>(kDeviceInterface, "Revision"),
    {kDeviceInterface, "Identity", "t", [](M* m, const D& d) { return sd_bus_message_append(m, "t", d.GetIdentity()); },
     [](M* m, D* d) {
       uint64_t v = 0;
       const int r = ReadBasic(m, 't', &v);
       if (r >= 0) d->SetIdentity(v);
       return r;
     }},
    {kDeviceInterface, "MainLetter", "y",
     [](M* m, const D& d) { return sd_bus_message_append(m, "y", static_cast<uint8_t>(d.GetMainLetter())); },
     [](M* m, D* d) {
       uint8_t v = 0;
       const int r = ReadBasic(m, 'y', &v);
       if (r >= 0) d->SetMainLetter(static_cast<char>(v));
       return r;
     }},
    Number<&D::GetProductId, &D::SetProductId>(kDeviceInterface, "ProductId"),
    Number<&D::GetCapabilities, &D::SetCapabilities>(kDeviceInterface, "Capabilities"),
    Number<&D::GetCodecMask, &D::SetCodecMask>(kDeviceInterface, "CodecMask"),
    Number<&D::GetFirmwareVersion, &D::SetFirmwareVersion>(kDeviceInterface, "FirmwareVersion"),
    Number<&D::GetBootVersion, &D::SetBootVersion>(kDeviceInterface, "BootVersion"),
    {kDeviceInterface, "Drives", "a(yayuayy)", &AppendDrives, &ReadDrives},
    Number<&D::GetUsbVendorId, &D::SetUsbVendorId>(kDeviceDetailsInterface, "UsbVendorId"),
    Number<&D::GetHardwareRevision, &D::SetHardwareRevision>(kDeviceDetailsInterface, "HardwareRevision"),
    Text<&D::GetNamingPrefix, &D::SetNamingPrefix>(kDeviceDetailsInterface, "NamingPrefix"),
    Number<&D::GetNamingClass, &D::SetNamingClass>(kDeviceDetailsInterface, "NamingClass"),
    Number<&D::GetImageFormats, &D::SetImageFormats>(kDeviceDetailsInterface, "ImageFormats"),
    Number<&D::GetPreferredImageWidth, &SetPreferredWidth>(kDeviceDetailsInterface, "PreferredImageWidth"),
    Number<&D::GetPreferredImageHeight, &SetPreferredHeight>(kDeviceDetailsInterface, "PreferredImageHeight"),
};

}  // namespace

std::span<const DeviceProperty> DeviceProperties() { return kProperties; }

// The strings are compared by content, and both must match, since the table spans two interfaces.
// The returned pointer refers to the static table, so it stays valid and must not be freed.
const DeviceProperty* FindDeviceProperty(const char* interface, const char* name) {
  if (!interface || !name) return nullptr;
  for (const DeviceProperty& p : kProperties) {
    if (std::strcmp(p.interface, interface) == 0 && std::strcmp(p.name, name) == 0) return &p;
  }
  return nullptr;
}

// Paths are appended to whatever the vector already holds, and those read before an error remain
// in it. An empty list is a success that adds nothing.
int ReadDevicePaths(sd_bus_message* reply, std::vector<std::string>* paths) {
  int r = sd_bus_message_enter_container(reply, 'a', "o");
  if (r == 0) return -EBADMSG;
  // The string behind this pointer belongs to the message; emplace_back makes the copy that
  // outlives the reply.
  const char* path = nullptr;
  while (r >= 0 && (r = sd_bus_message_read(reply, "o", &path)) > 0) paths->emplace_back(path);
  if (r >= 0) r = sd_bus_message_exit_container(reply);
  return r;
}

}  // namespace ostak::scsi_helper_bus
