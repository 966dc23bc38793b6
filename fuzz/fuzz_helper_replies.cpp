// Fuzz target: the helper-service back-end's reading of the service's replies (the device
// paths of GetDevices and every property of a device object, transport/scsi/
// scsi_helper_properties.h). The service is another process: its replies are outside input.
// Either the input describes a player, whose properties the service's own getters append and
// the back-end's readers must give back equal, or it gives values of any types, which every
// reader must refuse or read without leaving the message.
//
// Input: byte 0 (bit 0x80: a described player); then the description's values, or the values.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_bus_message.h"
#include "fuzz/fuzz_input.h"
#include "transport/scsi/scsi_helper_properties.h"

namespace {

using ostak::MscDeviceDescription;
using ostak::MscDriveRecord;
using ostak::fuzz::Check;
using ostak::fuzz::Input;
namespace bus = ostak::scsi_helper_bus;

uint32_t Word(Input& in) {
  uint32_t v = 0;
  in.Take(reinterpret_cast<uint8_t*>(&v), sizeof v);
  return v;
}

std::string Bytes(Input& in, size_t limit) {
  std::string s(in.Byte() % (limit + 1), '\0');
  s.resize(in.Take(reinterpret_cast<uint8_t*>(s.data()), s.size()));
  return s;
}

MscDeviceDescription Described(Input& in) {
  MscDeviceDescription d;
  d.SetVendor(Bytes(in, 8));
  d.SetProduct(Bytes(in, 16));
  d.SetRevision(Bytes(in, 4));
  d.SetIdentity(uint64_t{Word(in)} << 32 | Word(in));
  d.SetMainLetter(static_cast<char>(in.Byte()));
  d.SetProductId(Word(in));
  d.SetCapabilities(Word(in));
  d.SetCodecMask(Word(in));
  d.SetFirmwareVersion(Word(in));
  d.SetBootVersion(Word(in));
  for (int n = in.Byte() % 5; n > 0; --n) {
    MscDriveRecord record(static_cast<char>(in.Byte()), Bytes(in, 40));
    record.SetStorageType(Word(in));
    record.SetSecondName(Bytes(in, 40));
    record.SetFlag(in.Byte());
    d.AddDrive(std::move(record));
  }
  d.SetUsbVendorId(Word(in));
  d.SetHardwareRevision(Word(in));
  d.SetNamingPrefix(Bytes(in, 16));
  d.SetNamingClass(Word(in));
  d.SetImageFormats(Word(in));
  d.SetPreferredImageSize(Word(in), Word(in));
  return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in{data, size};
  const bool described = (in.Byte() & 0x80) != 0;
  if (described) {
    // Through the service's getters and back: every value arrives as it was.
    const MscDeviceDescription sent = Described(in);
    MscDeviceDescription got;
    for (const bus::DeviceProperty& property : bus::DeviceProperties()) {
      sd_bus_message* m = ostak::fuzz::NewCall(property.interface, "Get");
      if (!m) return 0;
      Check(property.append(m, sent) >= 0);
      Check(ostak::fuzz::SealForReading(m));
      Check(property.read(m, &got) >= 0);
      sd_bus_message_unref(m);
    }
    Check(got == sent);
    return 0;
  }
  // Values of any types: each reader answers, and what it read stays bounded by the message.
  sd_bus_message* m = ostak::fuzz::NewCall("org.ostak.ScsiHelper1", "GetDevices");
  if (!m) return 0;
  ostak::fuzz::AppendPickedValues(m, in, 6);
  if (ostak::fuzz::SealForReading(m)) {
    std::vector<std::string> paths;
    if (bus::ReadDevicePaths(m, &paths) >= 0) Check(paths.size() <= size);
    for (const bus::DeviceProperty& property : bus::DeviceProperties()) {
      Check(sd_bus_message_rewind(m, 1) >= 0);
      MscDeviceDescription d;
      if (property.read(m, &d) >= 0) Check(d.GetDrives().size() <= size);
    }
  }
  sd_bus_message_unref(m);
  return 0;
}
