// What the SCSI back-ends learn about a mass-storage player: one MscDriveRecord per drive
// letter (volume) and one MscDeviceDescription per player, filled from the INQUIRY data and
// the vital-product-data pages 0x80, 0xC0 and 0xC1, with the checks that tell a player of the
// family from any other removable drive. Both are plain values, copied freely.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace ostak {

class ScsiInquiry;
class ScsiVpdPage;

class MscDriveRecord {
 public:
  MscDriveRecord() = default;
  MscDriveRecord(char letter, std::string serial) : letter_(letter), serial_(std::move(serial)) {}
  explicit MscDriveRecord(std::string serial) : serial_(std::move(serial)) {}

  char GetLetter() const { return letter_; }
  // The raw unit serial of page 0x80 (a byte string).
  std::string GetName() const { return serial_; }
  const std::string& Serial() const { return serial_; }
  // Bytes 8-11 of page 0xC1; 0 when the page was not read.
  uint32_t GetStorageType() const { return storage_type_; }
  // Bytes 12-35 of page 0xC1; empty when the page was not read.
  std::string GetSecondName() const { return storage_name_; }
  // 1 unless the storage stack reports the disk as hot-pluggable (the flush option of copies).
  uint8_t GetFlag() const { return flag_; }

  void SetLetter(char letter) { letter_ = letter; }
  void SetStorageType(uint32_t type) { storage_type_ = type; }
  void SetSecondName(std::string name) { storage_name_ = std::move(name); }
  void SetFlag(uint8_t flag) { flag_ = flag; }

  // The printable serial: its text up to the first NUL when every byte is 0x20..0x7E, else two
  // uppercase hexadecimal digits per byte of the whole serial.
  std::string HexEncode() const;
  // "X:\" of the record's letter.
  std::string FormatDriveRoot() const;

  bool operator==(const MscDriveRecord&) const = default;

 private:
  char letter_ = 0;
  std::string serial_;
  uint32_t storage_type_ = 0;
  std::string storage_name_;
  uint8_t flag_ = 1;
};

// The identity check of the INQUIRY identity field (bytes 36-55): valid when the field is 20
// bytes long and ends with the family constant; the identity is then bytes 0-7 big-endian.
std::pair<bool, uint64_t> CheckIdentityField(const std::string& field);
// true when bytes 4-7 of page 0xC0 or 0xC1 hold the family's page signature.
bool CheckPageSignature(const ScsiVpdPage& page);

class MscDeviceDescription {
 public:
  char GetMainLetter() const { return main_letter_; }
  const std::vector<MscDriveRecord>& GetDrives() const { return drives_; }
  std::vector<MscDriveRecord>& MutableDrives() { return drives_; }
  const std::string& GetVendor() const { return vendor_; }
  const std::string& GetProduct() const { return product_; }
  const std::string& GetRevision() const { return revision_; }
  uint64_t GetIdentity() const { return identity_; }
  uint32_t GetIdentityHigh() const { return static_cast<uint32_t>(identity_ >> 32); }
  uint32_t GetIdentityLow() const { return static_cast<uint32_t>(identity_); }
  // "%08X%08X" of the identity, high half first (the channel's "serial").
  std::string FormatIdentity() const;
  uint32_t GetProductId() const { return product_id_; }
  // Bit 31: recovery mode; the channel reads it as a signed word.
  uint32_t GetCapabilities() const { return capabilities_; }
  bool IsRecoveryMode() const { return (capabilities_ & 0x80000000u) != 0; }
  uint32_t GetCodecMask() const { return codec_mask_; }
  uint32_t GetFirmwareVersion() const { return firmware_version_; }
  uint32_t GetBootVersion() const { return boot_version_; }
  uint32_t GetUsbVendorId() const { return usb_vendor_id_; }
  uint32_t GetHardwareRevision() const { return hardware_revision_; }
  const std::string& GetNamingPrefix() const { return naming_prefix_; }
  uint32_t GetNamingClass() const { return naming_class_; }
  uint32_t GetImageFormats() const { return image_formats_; }
  uint32_t GetPreferredImageWidth() const { return preferred_width_; }
  uint32_t GetPreferredImageHeight() const { return preferred_height_; }

  void SetMainLetter(char letter) { main_letter_ = letter; }
  void SetDrives(std::vector<MscDriveRecord> drives) { drives_ = std::move(drives); }
  void AddDrive(MscDriveRecord drive) { drives_.push_back(std::move(drive)); }
  void SetVendor(std::string text) { vendor_ = std::move(text); }
  void SetProduct(std::string text) { product_ = std::move(text); }
  void SetRevision(std::string text) { revision_ = std::move(text); }
  void SetIdentity(uint64_t identity) { identity_ = identity; }
  void SetProductId(uint32_t id) { product_id_ = id; }
  void SetCapabilities(uint32_t word) { capabilities_ = word; }
  void SetCodecMask(uint32_t mask) { codec_mask_ = mask; }
  void SetFirmwareVersion(uint32_t version) { firmware_version_ = version; }
  void SetBootVersion(uint32_t version) { boot_version_ = version; }
  void SetUsbVendorId(uint32_t id) { usb_vendor_id_ = id; }
  void SetHardwareRevision(uint32_t rev) { hardware_revision_ = rev; }
  void SetNamingPrefix(std::string prefix) { naming_prefix_ = std::move(prefix); }
  void SetNamingClass(uint32_t number) { naming_class_ = number; }
  void SetImageFormats(uint32_t mask) { image_formats_ = mask; }
  void SetPreferredImageSize(uint32_t width, uint32_t height) {
    preferred_width_ = width;
    preferred_height_ = height;
  }

  // Fills every field from an executed INQUIRY and page 0xC0: main letter, identity (from the
  // identity field), texts, the page 0xC0 numbers with the defaults of absent extended fields,
  // and the drive list holding `drive` alone.
  void Fill(char main_letter, uint64_t identity, const ScsiInquiry& inquiry, const ScsiVpdPage& player_page,
            MscDriveRecord drive);

  bool operator==(const MscDeviceDescription&) const = default;

 private:
  char main_letter_ = 0;
  std::vector<MscDriveRecord> drives_;
  std::string vendor_;
  std::string product_;
  std::string revision_;
  uint64_t identity_ = 0;
  uint32_t product_id_ = 0;
  uint32_t capabilities_ = 0;
  uint32_t codec_mask_ = 0;
  uint32_t firmware_version_ = 0;
  uint32_t boot_version_ = 0;
  uint32_t usb_vendor_id_ = 0;
  uint32_t hardware_revision_ = 0;
  std::string naming_prefix_;
  uint32_t naming_class_ = 0;
  uint32_t image_formats_ = 0;
  uint32_t preferred_width_ = 0;
  uint32_t preferred_height_ = 0;
};

}  // namespace ostak
