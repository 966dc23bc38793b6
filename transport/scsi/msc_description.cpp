// Mass-storage player description and drive records (see msc_description.h).
#include "transport/scsi/msc_description.h"

#include <cstdio>

#include "core/text.h"
#include "host/msc_protocol.h"
#include "transport/scsi/scsi_command.h"

namespace ostak {

namespace msc = host::msc;

std::string MscDriveRecord::HexEncode() const {
  // An empty serial never enters the loop, so it counts as printable and comes back as empty text.
  bool printable = true;
  for (char c : serial_) {
    const auto b = static_cast<uint8_t>(c);
    if (b < 0x20 || b > 0x7E) {
      printable = false;
      break;
    }
  }
  if (printable) return Utf8ToAnsi(serial_);
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string hex;
  hex.reserve(serial_.size() * 2);
  for (char c : serial_) {
    // The unsigned copy keeps b >> 4 within 0..15; a signed char holding 0xFF would index in front
    // of the table. The bytes 0x41 0x00 0xFF become "4100FF".
    const auto b = static_cast<uint8_t>(c);
    hex.push_back(kDigits[b >> 4]);
    hex.push_back(kDigits[b & 0x0F]);
  }
  return Utf8ToAnsi(hex);
}

std::string MscDriveRecord::FormatDriveRoot() const { return std::string{letter_, ':', '\\'}; }

std::pair<bool, uint64_t> CheckIdentityField(const std::string& field) {
  // Starts at 0 so that a check which fails without writing it still answers {false, 0}.
  uint64_t identity = 0;
  const bool ok = msc::CheckIdentityBytes(reinterpret_cast<const uint8_t*>(field.data()), field.size(), &identity);
  return {ok, identity};
}

bool CheckPageSignature(const ScsiVpdPage& page) { return page.CheckPageSignature(); }

std::string MscDeviceDescription::FormatIdentity() const {
  // Two halves of eight digits plus the NUL. Each half is zero-padded, so 0x0000000102030405
  // prints as 00000001 then 02030405 and the text is always 16 characters.
  char text[17];
  std::snprintf(text, sizeof text, "%08X%08X", GetIdentityHigh(), GetIdentityLow());
  return text;
}

void MscDeviceDescription::Fill(char main_letter, uint64_t identity, const ScsiInquiry& inquiry,
                                const ScsiVpdPage& page, MscDriveRecord drive) {
  main_letter_ = main_letter;
  // Filling a description again must not keep the drives of the previous fill.
  drives_.clear();
  drives_.push_back(std::move(drive));
  vendor_ = inquiry.GetVendorText();
  product_ = inquiry.GetProductText();
  revision_ = inquiry.GetRevisionText();
  identity_ = identity;
  product_id_ = page.GetProductId();
  firmware_version_ = page.GetFirmwareVersion();
  boot_version_ = page.GetBootVersion();
  // Has to be stored before the presence mask is worked out below, which reads the member and not
  // the page.
  capabilities_ = page.GetCapabilityWord();
  codec_mask_ = page.GetCodecMask();

  // The extended fields count only when the page says they are valid and each is present.
  const uint32_t presence = (capabilities_ & msc::kCapabilityExtendedValid) ? page.GetPresenceMask() : 0;
  // An absent vendor id falls back to a default id, while the other absent fields become 0 or
  // empty. Capabilities 0x00000011 with presence 0x3F give a mask of 0, so even present fields
  // take their defaults.
  usb_vendor_id_ = (presence & msc::kPresenceUsbVendorId) ? page.GetUsbVendorId() : msc::kDefaultUsbVendorId;
  hardware_revision_ = (presence & msc::kPresenceHardwareRevision) ? page.GetHardwareRevision() : 0;
  naming_prefix_ = (presence & msc::kPresenceNamingPrefix) ? page.GetNamingPrefix() : std::string();
  naming_class_ = (presence & msc::kPresenceNamingClass) ? page.GetNamingClass() : 0;
  image_formats_ = (presence & msc::kPresenceImageFormats) ? page.GetImageFormatMask() : 0;
  // One presence bit covers both dimensions, so they are set or zeroed as a pair.
  if (presence & msc::kPresencePreferredImageSize) {
    preferred_width_ = page.GetPreferredImageWidth();
    preferred_height_ = page.GetPreferredImageHeight();
  } else {
    preferred_width_ = 0;
    preferred_height_ = 0;
  }
}

}  // namespace ostak
