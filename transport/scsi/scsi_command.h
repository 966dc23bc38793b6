// One SCSI command sent to a mass-storage player: the CDB, the 18-byte sense area and the
// data area in one zero-filled block, the command kinds the library builds (INQUIRY, the
// vital-product-data pages, WRITE BUFFER and the two vendor commands), the readers of their
// replies and the evaluation of the sense data. Every reader stays inside the data area: a
// length the device reports is clamped to it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/attribute_bag.h"
#include "core/result.h"
#include "core/stream.h"

namespace ostak {

class ScsiCommand {
 public:
  static constexpr uint8_t kDirectionIn = 0;   // data in (device to host)
  static constexpr uint8_t kDirectionOut = 1;  // data out, or no data
  static constexpr uint8_t kSenseLength = 18;
  static constexpr uint32_t kMaxDataLength = 8192;

  virtual ~ScsiCommand();
  ScsiCommand(const ScsiCommand&) = delete;
  ScsiCommand& operator=(const ScsiCommand&) = delete;

  // false when the buffer could not be allocated: such a command is never executed.
  bool IsValid() const { return buffer_ != nullptr; }

  uint8_t* Cdb() { return buffer_.get(); }
  const uint8_t* Cdb() const { return buffer_.get(); }
  uint8_t CdbLength() const { return cdb_length_; }
  uint8_t* Sense() { return buffer_ ? buffer_.get() + cdb_length_ : nullptr; }
  const uint8_t* Sense() const { return buffer_ ? buffer_.get() + cdb_length_ : nullptr; }
  uint8_t SenseLength() const { return sense_length_; }
  uint8_t* Data() { return data_; }
  const uint8_t* Data() const { return data_; }
  uint32_t DataLength() const { return data_length_; }
  uint8_t Direction() const { return direction_; }
  bool IsDataIn() const { return direction_ == kDirectionIn; }

  // Fills the data area from the stream: reads into the rest of the area until it is full or
  // a read answers non-zero; a part-filled area is padded with zeros. *count gets the bytes
  // read (never more than the area). Answers a negative read answer at once, else the last
  // non-zero read answer (1 at the stream's end), else 1 when no byte came, else 0. A stream
  // that answers 0 with no bytes 16 times in a row fails the fill (E_FAIL).
  HRESULT FillFromStream(IDataStream* stream, uint32_t* count);

  // The sense evaluation: all zero or sense key 0 is success, key 5 (ILLEGAL REQUEST)
  // E_NOTIMPL, any other key E_FAIL.
  HRESULT EvaluateSense() const;
  // True for a command whose CHECK CONDITION status means the device refused it whatever the
  // sense key says (a firmware block answered that way was not taken, even with NO SENSE).
  // Every other kind is judged by the sense evaluation alone.
  virtual bool CheckConditionIsRefusal() const { return false; }

  // Big-endian reads of the data area; bytes past the area read as 0.
  uint32_t DataBe32(size_t offset) const;
  uint16_t DataBe16(size_t offset) const;
  uint8_t DataByte(size_t offset) const { return offset < data_length_ && data_ ? data_[offset] : 0; }
  // Up to `length` raw bytes from `offset`, cut at the end of the area.
  std::string DataBytes(size_t offset, size_t length) const;

 protected:
  ScsiCommand(uint8_t cdb_length, uint32_t data_length, uint8_t direction);

 private:
  std::unique_ptr<uint8_t[]> buffer_;
  uint8_t cdb_length_;
  uint8_t sense_length_ = kSenseLength;
  uint32_t data_length_;
  uint8_t direction_;
  uint8_t* data_ = nullptr;
};

// The sense evaluation on a raw 18-byte sense area.
HRESULT EvaluateSenseBytes(const uint8_t* sense);

// Standard INQUIRY, 96 bytes.
class ScsiInquiry : public ScsiCommand {
 public:
  ScsiInquiry();
  // Bytes 8-15, 16-31 and 32-35: blanks and tabs stripped at both ends, then UTF-8 to ANSI
  // up to the first NUL.
  std::string GetVendorText() const;
  std::string GetProductText() const;
  std::string GetRevisionText() const;
  // The 20 raw bytes 36-55 (checked by CheckIdentityField).
  std::string GetIdentityField() const;
};

// A vital-product-data page (INQUIRY with EVPD), 96 bytes: 0x80, 0xC0 or 0xC1.
class ScsiVpdPage : public ScsiCommand {
 public:
  explicit ScsiVpdPage(uint8_t page);
  uint8_t Page() const { return page_; }

  // Page 0x80: byte 3 = n, then n raw bytes from byte 4 (n clamped to the page).
  std::string GetUnitSerial() const;

  // Pages 0xC0 and 0xC1: bytes 4-7 hold the family's page signature.
  bool CheckPageSignature() const;

  // Page 0xC0.
  uint32_t GetProductId() const;
  uint32_t GetFirmwareVersion() const;
  uint32_t GetBootVersion() const;
  uint32_t GetCapabilityWord() const;
  uint32_t GetCodecMask() const;
  uint32_t GetPresenceMask() const;
  uint32_t GetUsbVendorId() const;
  uint32_t GetHardwareRevision() const;
  std::string GetNamingPrefix() const;  // bytes 40-42, cut at a NUL
  uint32_t GetNamingClass() const;
  uint32_t GetImageFormatMask() const;
  uint32_t GetPreferredImageWidth() const;
  uint32_t GetPreferredImageHeight() const;

  // Page 0xC1.
  uint32_t GetStorageType() const;
  std::string GetStorageName() const;  // bytes 12-35 up to the first NUL, UTF-8 to ANSI, not trimmed

 private:
  uint8_t page_;
};

// WRITE BUFFER mode 5 (download microcode and save), one 8192-byte block out. The
// parameter-list length (CDB bytes 6-8) stays 0: the players take the block size as given.
class ScsiWriteBuffer : public ScsiCommand {
 public:
  explicit ScsiWriteBuffer(uint8_t buffer_id);
  bool CheckConditionIsRefusal() const override { return true; }
  // The low 24 bits of the block index into CDB bytes 3-5, most significant first.
  void SetBlockNumber(uint32_t index);
  // The block index of CDB bytes 3-5.
  uint32_t BlockNumber() const;
};

// Vendor clock command 0xD1: two 32-bit values, no data.
class ScsiClockCommand : public ScsiCommand {
 public:
  ScsiClockCommand(uint32_t first, uint32_t second);
};

// Vendor player command 0xD0: command number and two arguments; with a non-zero reply
// marker the data (the low 8 bits of data_length) comes back, with 0 it goes out.
class ScsiPlayerCommand : public ScsiCommand {
 public:
  ScsiPlayerCommand(uint32_t command, uint32_t first, uint32_t second, uint8_t reply_marker, uint32_t data_length);

  // Command 140: the BE32 at 0 divided by 60.
  uint32_t ReadCounterMinutes() const;
  // Command 144: "buttons", "rotary_clockwise", "rotary_anticlockwise".
  HRESULT ReadButtons(AttributeBagHolder* holder) const;
  // Command 147: the values whose presence bits (byte 3) are set.
  HRESULT ReadBatteryTelemetry(AttributeBagHolder* holder) const;
  // Command 128: the BE32 words at 0, 4, 8, 12 appended up to the first zero.
  HRESULT ReadWordList(std::vector<uint32_t>* words) const;
  // Command 138: swaps the bytes of the text words in place, resets the holder's bag and
  // fills "serial", "model", "firmware_version" and "sector_count".
  HRESULT ParseIdentifyBlock(AttributeBagHolder* holder);
};

// SetString(key, text) where text is at most `length` bytes, ending early at a NUL, and,
// unless already_utf8, converted from Latin-1 to UTF-8.
HRESULT SetBagFieldText(IAttributeSet* set, const std::string& key, const void* bytes, size_t length,
                        bool already_utf8);

}  // namespace ostak
