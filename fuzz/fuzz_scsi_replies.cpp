// Fuzz target: a mass-storage device that answers every SCSI command with arbitrary bytes. The
// pass-through back-end identifies and enumerates drives from those answers (INQUIRY, pages
// 0x80, 0xC0, 0xC1), the vendor-reply readers parse them, and the channel turns the resulting
// description into its device and storage bags. What a device reports is outside input: the
// readers must stay inside their data areas and the results keep the shapes they promise.
//
// Input: one record per command the device receives. A record starts with a control byte:
//   0x80  the pass-through fails (bit 0x01: access denied, else device gone);
//   0x40  CHECK CONDITION, the next 18 bytes are the sense data;
//   0x20  the family's identity constant and page signature are stamped on the reply, so that
//         the fuzzer reaches the paths behind the checks without guessing them;
// then, for a data-in command, the reply bytes (as many as the data area takes, or what is
// left of the input). An input that has run out answers GOOD with no data.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/attribute_bag.h"
#include "fuzz/fuzz_input.h"
#include "host/drive_map.h"
#include "host/last_error.h"
#include "host/msc_protocol.h"
#include "player/msc/kel_channel_msc.h"
#include "transport/scsi/scsi_access_nt.h"

namespace ostak {
namespace {

namespace msc = host::msc;

using fuzz::Check;
using fuzz::Input;

class FuzzVolume : public ostak::host::VolumeHandle {
 public:
  explicit FuzzVolume(Input* input) : input_(input) {}

  bool PassThrough(ostak::host::ScsiRequest& r) override {
    Check(r.cdb_length > 0 && r.cdb_length <= sizeof r.cdb);
    Check(r.data_length <= 8192 && (r.data_length == 0 || r.data != nullptr));
    const uint8_t control = input_->Byte();
    if (control & 0x80) {
      ostak::host::SetLastError((control & 0x01) ? ostak::host::ERROR_ACCESS_DENIED
                                                 : ostak::host::ERROR_DEVICE_NOT_CONNECTED);
      return false;
    }
    r.scsi_status = 0;
    std::memset(r.sense, 0, sizeof r.sense);
    if (control & 0x40) {
      r.scsi_status = 2;
      input_->Take(r.sense, sizeof r.sense);
    }
    r.transferred = 0;
    if (r.data_in && r.data_length) {
      auto* reply = static_cast<uint8_t*>(r.data);
      r.transferred = static_cast<uint32_t>(input_->Take(reply, r.data_length));
      if ((control & 0x20) && r.cdb[0] == msc::kOpInquiry) {
        const bool evpd = (r.cdb[1] & msc::kInquiryEvpdBit) != 0;
        if (!evpd && r.data_length >= msc::kInquiryIdentityOffset + msc::kIdentityFieldLength) {
          std::memcpy(reply + msc::kInquiryIdentityOffset + msc::kIdentityConstantOffset, msc::kIdentityConstant,
                      msc::kIdentityConstantLength);
        } else if (evpd && r.data_length >= 8) {
          msc::StorePageSignature(reply);
        }
      }
    }
    return true;
  }
  bool Lock() override { return true; }
  bool Flush() override { return true; }
  bool GetHotplugInfo(bool* device_hotplug) override {
    *device_hotplug = (input_->Byte() & 1) != 0;
    return true;
  }

 private:
  Input* input_;
};

// The pass-through back-end with its drives E: and F: (both removable) answering from the input.
class FuzzAccess : public ostak::ScsiAccessNt {
 public:
  explicit FuzzAccess(Input* input) : input_(input) {}
  HRESULT OpenDrive(char, ostak::ScsiDriveHandle* drive) override {
    *drive = std::make_unique<FuzzVolume>(input_);
    return S_OK;
  }

 protected:
  uint32_t QueryLogicalDrives() override { return (1u << ('E' - 'A')) | (1u << ('F' - 'A')); }
  uint32_t QueryDriveType(char) override { return ostak::host::DRIVE_REMOVABLE; }

 private:
  Input* input_;
};

bool StartsWith(const std::string& text, const std::string& head) { return text.compare(0, head.size(), head) == 0; }

void CheckDescription(const ostak::MscDeviceDescription& d) {
  Check(!d.GetDrives().empty());
  Check(d.GetDrives().front().GetLetter() == d.GetMainLetter());
  Check(d.FormatIdentity().size() == 16);
  for (const ostak::MscDriveRecord& drive : d.GetDrives()) {
    const std::string& serial = drive.Serial();
    Check(!serial.empty() && serial.size() <= msc::kInquiryLength - msc::kUnitSerialOffset);
    const std::string hex = drive.HexEncode();
    Check(hex == serial || hex.size() == 2 * serial.size());
    Check(drive.FormatDriveRoot().size() == 3);
  }
  Check(d.GetPreferredImageWidth() <= 0xFFFF && d.GetPreferredImageHeight() <= 0xFFFF);
  Check(d.GetNamingPrefix().size() <= 3);

  // The channel's bags of what the device reported.
  ostak::KelChannelMsc channel(d, nullptr);
  ostak::AttributeBagHolder info;
  Check(channel.GetDeviceInfo(&info) == S_OK);
  Check(StartsWith(info->GetString("capabilities"), ";firmware;rewrite_metadata;"));
  Check(info->GetString("serial") == d.FormatIdentity());
  for (uint32_t i = 0; i < d.GetDrives().size(); ++i) {
    ostak::AttributeBagHolder storage;
    Check(channel.GetStorageInfo(i, &storage) == S_OK);
  }
}

}  // namespace
}  // namespace ostak

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ostak;
  Input input{data, size};
  FuzzAccess access(&input);

  // One drive identified.
  MscDeviceDescription one;
  const HRESULT identified = access.IdentifyDrive('E', &one);
  if (identified == S_OK) {
    Check(one.GetDrives().size() == 1 && one.GetMainLetter() == 'E');
    CheckDescription(one);
  } else {
    Check(Failed(identified));
  }

  // The enumeration over two drives: players in identity order, drives in letter order.
  std::vector<MscDeviceDescription> devices;
  const HRESULT found = access.EnumerateDevices(&devices);
  // No player found answers S_FALSE, or the rights code when a drive was refused for lack of
  // rights.
  Check(devices.empty() ? (found == S_FALSE || found == E_SCSI_ACCESS_DENIED) : found == S_OK);
  size_t drives = 0;
  for (size_t i = 0; i < devices.size(); ++i) {
    if (i > 0) Check(devices[i - 1].GetIdentity() < devices[i].GetIdentity());
    const auto& list = devices[i].GetDrives();
    for (size_t k = 1; k < list.size(); ++k) Check(list[k - 1].GetLetter() < list[k].GetLetter());
    drives += list.size();
    CheckDescription(devices[i]);
  }
  Check(drives <= 2);

  // The vendor replies.
  AttributeBagHolder disk;
  const HRESULT disk_read = access.GetDiskInfo('E', &disk);
  if (disk_read == S_OK) Check(disk->FindField("sector_count") >= 0);
  AttributeBagHolder buttons;
  access.GetButtonInfo('E', &buttons);
  std::vector<uint32_t> words;
  if (access.ReadInfo128('E', &words) == S_OK) {
    Check(words.size() <= 4);
    for (uint32_t w : words) Check(w != 0);
  } else {
    Check(words.empty());
  }
  AttributeBagHolder battery;
  access.GetBatteryTelemetry('E', &battery);
  uint32_t minutes = 12345;
  if (access.GetCounterMinutes('E', &minutes) != S_OK) Check(minutes == 12345);
  const HRESULT probe = access.ProbeDrive('E');
  Check(probe == S_OK || Failed(probe));
  return 0;
}
