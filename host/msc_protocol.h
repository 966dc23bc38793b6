// The SCSI dialect of the mass-storage players: the operation codes, page numbers, byte
// offsets and family constants that the library's SCSI transport sends and reads, and that
// the virtual players build their answers from. Both sides include this one header so that
// they cannot drift apart. Every multi-byte number on the wire is big-endian unless a name
// says otherwise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace ostak::host::msc {

// ---- Big-endian helpers shared by both sides ----------------------------------------------

constexpr uint32_t LoadBe32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}
constexpr uint16_t LoadBe16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
constexpr uint64_t LoadBe64(const uint8_t* p) { return (uint64_t{LoadBe32(p)} << 32) | LoadBe32(p + 4); }
constexpr void StoreBe32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}
constexpr void StoreBe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
constexpr void StoreBe64(uint8_t* p, uint64_t v) {
  StoreBe32(p, static_cast<uint32_t>(v >> 32));
  StoreBe32(p + 4, static_cast<uint32_t>(v));
}
// 24-bit big-endian (the WRITE BUFFER block index).
constexpr uint32_t LoadBe24(const uint8_t* p) { return (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2]; }
constexpr void StoreBe24(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 16);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v);
}

// ---- Operation codes and CDB lengths ------------------------------------------------------

constexpr uint8_t kOpInquiry = 0x12;
constexpr uint8_t kOpWriteBuffer = 0x3B;
constexpr uint8_t kOpPlayerCommand = 0xD0;  // vendor: a player command number with two arguments
constexpr uint8_t kOpClockCommand = 0xD1;   // vendor: two 32-bit clock values

constexpr uint8_t kInquiryCdbLength = 6;
constexpr uint8_t kWriteBufferCdbLength = 10;
constexpr uint8_t kClockCdbLength = 9;
constexpr uint8_t kPlayerCommandCdbLength = 14;

// INQUIRY CDB: byte 1 bit 0 = EVPD, byte 2 = page code, byte 4 = allocation length.
constexpr size_t kInquiryCdbEvpd = 1;
constexpr uint8_t kInquiryEvpdBit = 0x01;
constexpr size_t kInquiryCdbPage = 2;
constexpr size_t kInquiryCdbAllocation = 4;
// Every INQUIRY and VPD page the library asks for is 96 bytes long.
constexpr uint32_t kInquiryLength = 96;

// ---- Sense data ---------------------------------------------------------------------------

constexpr uint32_t kSenseLength = 18;
constexpr size_t kSenseKeyOffset = 2;  // low four bits
constexpr uint8_t kSenseKeyMask = 0x0F;
constexpr uint8_t kSenseResponseCurrent = 0x70;  // byte 0 of fixed-format sense
constexpr uint8_t kSenseKeyNoSense = 0x00;
constexpr uint8_t kSenseKeyNotReady = 0x02;
constexpr uint8_t kSenseKeyMediumError = 0x03;
constexpr uint8_t kSenseKeyHardwareError = 0x04;
constexpr uint8_t kSenseKeyIllegalRequest = 0x05;
constexpr size_t kSenseAdditionalLengthOffset = 7;
constexpr size_t kSenseAscOffset = 12;
constexpr size_t kSenseAscqOffset = 13;

// ---- Standard INQUIRY data ----------------------------------------------------------------

constexpr size_t kInquiryVendorOffset = 8;
constexpr size_t kInquiryVendorLength = 8;
constexpr size_t kInquiryProductOffset = 16;
constexpr size_t kInquiryProductLength = 16;
constexpr size_t kInquiryRevisionOffset = 32;
constexpr size_t kInquiryRevisionLength = 4;
// The vendor-specific identity field: bytes 0-7 the player's 64-bit identity (big-endian),
// bytes 8-19 the family constant.
constexpr size_t kInquiryIdentityOffset = 36;
constexpr size_t kIdentityFieldLength = 20;
constexpr size_t kIdentityValueOffset = 0;     // within the field
constexpr size_t kIdentityConstantOffset = 8;  // within the field
constexpr size_t kIdentityConstantLength = 12;
// The family's identity constant (bytes 8-19 of the identity field).
inline constexpr uint8_t kIdentityConstant[kIdentityConstantLength] = {'O', 'S', 'T',  'A',  'K',  'x',
                                                                       '1', '7', 0x4D, 0x53, 0x43, 0x01};

// true when the 20-byte field ends with the family constant; *identity then holds bytes 0-7
// read big-endian, else 0.
inline bool CheckIdentityBytes(const uint8_t* field, size_t length, uint64_t* identity) {
  const bool ok = field != nullptr && length == kIdentityFieldLength &&
                  std::memcmp(field + kIdentityConstantOffset, kIdentityConstant, kIdentityConstantLength) == 0;
  if (identity) *identity = ok ? LoadBe64(field + kIdentityValueOffset) : 0;
  return ok;
}
// Fills a 20-byte identity field (the player's side).
inline void BuildIdentityField(uint8_t* field, uint64_t identity) {
  StoreBe64(field + kIdentityValueOffset, identity);
  std::memcpy(field + kIdentityConstantOffset, kIdentityConstant, kIdentityConstantLength);
}

// ---- Vital product data pages -------------------------------------------------------------

constexpr uint8_t kVpdUnitSerial = 0x80;
constexpr uint8_t kVpdPlayerPage = 0xC0;
constexpr uint8_t kVpdStoragePage = 0xC1;

// Common page header: byte 0 peripheral, byte 1 page code, byte 2 reserved, byte 3 length.
constexpr size_t kVpdPageCodeOffset = 1;
constexpr size_t kVpdPageLengthOffset = 3;

// Page 0x80: byte 3 = serial length n, the n raw serial bytes from byte 4.
constexpr size_t kUnitSerialLengthOffset = 3;
constexpr size_t kUnitSerialOffset = 4;

// Pages 0xC0 and 0xC1 carry the family's page signature in bytes 4-7 (compared as stored).
constexpr size_t kPageSignatureOffset = 4;
constexpr size_t kPageSignatureLength = 4;
inline constexpr uint8_t kPageSignature[kPageSignatureLength] = {0x4B, 0x50, 0x47, 0x17};

inline bool CheckPageSignatureBytes(const uint8_t* page, size_t length) {
  return page != nullptr && length >= kPageSignatureOffset + kPageSignatureLength &&
         std::memcmp(page + kPageSignatureOffset, kPageSignature, kPageSignatureLength) == 0;
}
inline void StorePageSignature(uint8_t* page) {
  std::memcpy(page + kPageSignatureOffset, kPageSignature, kPageSignatureLength);
}

// Page 0xC0 (player page).
constexpr size_t kC0ProductIdOffset = 8;
constexpr size_t kC0FirmwareVersionOffset = 12;  // BCD major in bits 8-15, minor in bits 0-7
constexpr size_t kC0BootVersionOffset = 16;
constexpr size_t kC0CapabilityOffset = 20;
constexpr size_t kC0CodecMaskOffset = 24;
constexpr size_t kC0PresenceMaskOffset = 28;  // read only with kCapabilityExtendedValid
constexpr size_t kC0UsbVendorIdOffset = 32;
constexpr size_t kC0HardwareRevisionOffset = 36;
constexpr size_t kC0NamingPrefixOffset = 40;
constexpr size_t kC0NamingPrefixLength = 3;
constexpr size_t kC0NamingClassOffset = 44;
constexpr size_t kC0ImageFormatMaskOffset = 48;
constexpr size_t kC0PreferredWidthOffset = 52;   // BE16
constexpr size_t kC0PreferredHeightOffset = 54;  // BE16

// Capability word bits.
constexpr uint32_t kCapabilityRecoveryMode = 0x80000000u;   // page 0xC1 is not read
constexpr uint32_t kCapabilityExtendedValid = 0x40000000u;  // bytes 28-55 are valid
// Presence mask bits (bytes 28-31).
constexpr uint32_t kPresenceUsbVendorId = 0x01;
constexpr uint32_t kPresenceHardwareRevision = 0x02;
constexpr uint32_t kPresenceNamingPrefix = 0x04;
constexpr uint32_t kPresenceNamingClass = 0x08;
constexpr uint32_t kPresenceImageFormats = 0x10;
constexpr uint32_t kPresencePreferredImageSize = 0x20;
// Defaults of absent extended fields.
constexpr uint32_t kDefaultUsbVendorId = 0x045A;

// Page 0xC1 (storage page).
constexpr size_t kC1StorageTypeOffset = 8;
constexpr size_t kC1StorageNameOffset = 12;
constexpr size_t kC1StorageNameLength = 24;  // bytes 12-35, text up to the first NUL

// ---- WRITE BUFFER (firmware download) -----------------------------------------------------

// CDB: byte 1 mode, byte 2 buffer id, bytes 3-5 block index (24 bits), bytes 6-8 parameter
// list length (the library leaves them 0 although a full block goes out), byte 9 control.
constexpr uint8_t kWriteBufferModeDownloadSave = 0x05;
constexpr size_t kWriteBufferModeOffset = 1;
constexpr size_t kWriteBufferBufferIdOffset = 2;
constexpr size_t kWriteBufferBlockOffset = 3;
constexpr size_t kWriteBufferLengthOffset = 6;
constexpr uint32_t kFirmwareBlockSize = 8192;
constexpr uint32_t kBlockIndexMask = 0x00FFFFFF;

// ---- Vendor player command (0xD0) ---------------------------------------------------------

// CDB: byte 1 reply marker (the reply length; 0 = no reply, data if any goes out),
// bytes 2-5 command number, 6-9 first argument, 10-13 second argument.
constexpr size_t kPlayerReplyMarkerOffset = 1;
constexpr size_t kPlayerCommandNumberOffset = 2;
constexpr size_t kPlayerFirstArgOffset = 6;
constexpr size_t kPlayerSecondArgOffset = 10;

// Vendor clock command (0xD1): bytes 1-4 first value, 5-8 second value.
constexpr size_t kClockFirstValueOffset = 1;
constexpr size_t kClockSecondValueOffset = 5;

// Command numbers carried in the 0xD0 CDB, with their reply lengths.
constexpr uint32_t kCmdReadInfo128 = 128;          // reply 16: up to four BE32 words, zero ends
constexpr uint32_t kCmdResetSettings = 134;        // no data
constexpr uint32_t kCmdRunMemoryTest = 137;        // no data
constexpr uint32_t kCmdGetDiskInfo = 138;          // reply 124: ATA IDENTIFY-style words
constexpr uint32_t kCmdGetCounter = 140;           // reply 4: BE32 seconds
constexpr uint32_t kCmdSendText = 142;             // 96 bytes out
constexpr uint32_t kCmdGetButtonInfo = 144;        // reply 12: three BE32
constexpr uint32_t kCmdVendor145 = 145;            // no data
constexpr uint32_t kCmdVendor146 = 146;            // no data
constexpr uint32_t kCmdGetBatteryTelemetry = 147;  // reply 32
constexpr uint32_t kCmdVendor117 = 117;            // no data
constexpr uint32_t kCmdVendor119 = 119;            // no data

constexpr uint32_t kReplyReadInfo128 = 16;
constexpr uint32_t kReplyDiskInfo = 124;
constexpr uint32_t kReplyCounter = 4;
constexpr uint32_t kReplyButtons = 12;
constexpr uint32_t kReplyBattery = 32;
constexpr uint32_t kSendTextLength = 96;

// Battery telemetry reply: byte 3 presence bits; BE32 values at 4, 8, 12.
constexpr size_t kBatteryPresenceOffset = 3;
constexpr uint8_t kBatteryTemperature = 0x01;
constexpr uint8_t kBatteryVoltage = 0x02;
constexpr uint8_t kBatteryCurrent = 0x04;
constexpr size_t kBatteryTemperatureOffset = 4;
constexpr size_t kBatteryVoltageOffset = 8;
constexpr size_t kBatteryCurrentOffset = 12;

// Disk identify reply (16-bit words, each byte-swapped on the wire): serial words 10-19,
// firmware words 23-26, model words 27-46; sector count little-endian at bytes 120-123.
constexpr size_t kIdentifySerialWord = 10;
constexpr size_t kIdentifySerialLength = 20;
constexpr size_t kIdentifyFirmwareWord = 23;
constexpr size_t kIdentifyFirmwareLength = 8;
constexpr size_t kIdentifyModelWord = 27;
constexpr size_t kIdentifyModelLength = 40;
constexpr size_t kIdentifySectorCountOffset = 120;

}  // namespace ostak::host::msc
