// The SCSI command kinds, their readers and the sense evaluation (see scsi_command.h).
#include "transport/scsi/scsi_command.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "core/text.h"
#include "host/msc_protocol.h"

namespace ostak {

namespace msc = host::msc;

// ---- ScsiCommand --------------------------------------------------------------------------

ScsiCommand::ScsiCommand(uint8_t cdb_length, uint32_t data_length, uint8_t direction)
    : cdb_length_(cdb_length), data_length_(std::min(data_length, kMaxDataLength)), direction_(direction) {
  // The three areas lie one after another: CDB at 0, sense at cdb_length_, data after both. A
  // firmware block command takes 10 + 18 + 8192 = 8220 bytes. Sense() and data_ rely on this
  // order.
  const size_t total = size_t{cdb_length_} + sense_length_ + data_length_;
  // A failed allocation leaves buffer_ null instead of throwing, and IsValid() reports it. The
  // trailing () zeroes the block, so the derived constructors set only the CDB bytes that differ
  // from 0.
  buffer_.reset(new (std::nothrow) uint8_t[total]());
  // data_ stays null for a command without data as well as after a failed allocation, which is why
  // the readers test data_ and not only IsValid().
  if (buffer_ && data_length_ > 0) data_ = buffer_.get() + cdb_length_ + sense_length_;
}

ScsiCommand::~ScsiCommand() = default;

// Each read goes in behind the bytes already taken. Only the paths that leave the loop normally or
// by break reach the zero padding; the two early returns leave the rest of the area as it was, so
// after a failure the block must not be sent.
HRESULT ScsiCommand::FillFromStream(IDataStream* stream, uint32_t* count) {
  constexpr uint32_t kMaxStalledReads = 16;
  uint32_t filled = 0;
  uint32_t stalls = 0;
  HRESULT last = S_OK;
  // Cleared before the argument check, so a rejected call also reports 0 bytes.
  if (count) *count = 0;
  if (!IsValid() || !stream) return E_INVALIDARG;
  while (filled < data_length_) {
    uint32_t got = 0;
    const uint32_t want = data_length_ - filled;
    const HRESULT r = stream->Read(data_ + filled, want, &got);
    if (Failed(r)) {
      if (count) *count = filled;
      return r;
    }
    // The clamp keeps filled at or below data_length_, so the subtraction for the next want cannot
    // wrap. A claim of 9000 for a want of 8192 counts as 8192.
    filled += std::min(got, want);  // a stream that claims more than it was asked for is not believed
    // Checked after the bytes are counted, because a stream may deliver its last run together with
    // the end answer: "abc" with S_OK, then "de" with S_FALSE gives 5 bytes and S_FALSE.
    if (r != S_OK) {
      last = r;
      break;
    }
    // A read that answers 0 but delivers nothing is tried again a few times; a stream that
    // keeps stalling fails the fill rather than leave a gap of zeros inside the data.
    if (got == 0) {
      if (++stalls >= kMaxStalledReads) {
        if (count) *count = filled;
        return E_FAIL;
      }
    } else {
      // Any delivered byte restarts the count, so only 16 empty reads in a row end the fill, not
      // 16 in total.
      stalls = 0;
    }
  }
  // A command object can be filled again for the next block, so the tail may still hold bytes of
  // the previous one.
  if (filled < data_length_) std::memset(data_ + filled, 0, data_length_ - filled);
  if (count) *count = filled;
  if (last != S_OK) return last;
  // With last still S_OK the loop ended because the area is full, so filled can be 0 here only for
  // a command without a data area. An empty stream gets its S_FALSE through last.
  return filled == 0 ? S_FALSE : S_OK;
}

// The caller must pass a readable area of the full sense length; neither null nor a shorter buffer
// is checked for.
HRESULT EvaluateSenseBytes(const uint8_t* sense) {
  bool all_zero = true;
  for (uint32_t i = 0; i < msc::kSenseLength; ++i) {
    if (sense[i] != 0) {
      all_zero = false;
      break;
    }
  }
  if (all_zero) return S_OK;
  // Only the low four bits of the byte are the key: 0xF5 gives 5 and so E_NOTIMPL. The flag bits
  // above them do not influence the result.
  switch (sense[msc::kSenseKeyOffset] & msc::kSenseKeyMask) {
    // Reached when some other sense byte is set, such as a response code of 0x70 in byte 0, while
    // the key itself reports nothing.
    case msc::kSenseKeyNoSense: return S_OK;
    case msc::kSenseKeyIllegalRequest: return E_NOTIMPL;
    default: return E_FAIL;
  }
}

// A null buffer is the only way to be invalid, hence the out-of-memory answer.
HRESULT ScsiCommand::EvaluateSense() const { return IsValid() ? EvaluateSenseBytes(Sense()) : E_OUTOFMEMORY; }

// A value that does not fit completely gives 0 as a whole, not a partial number: in a 96-byte page
// offset 92 is the last that works and 93 answers 0. Callers cannot tell this from a 0 sent by the
// device.
uint32_t ScsiCommand::DataBe32(size_t offset) const {
  if (!data_ || offset + 4 > data_length_) return 0;
  return msc::LoadBe32(data_ + offset);
}

uint16_t ScsiCommand::DataBe16(size_t offset) const {
  if (!data_ || offset + 2 > data_length_) return 0;
  return msc::LoadBe16(data_ + offset);
}

std::string ScsiCommand::DataBytes(size_t offset, size_t length) const {
  // This test must come before the subtraction below, which would wrap for an offset past the end.
  // NUL bytes inside the range are kept; cutting is left to the callers.
  if (!data_ || offset >= data_length_) return {};
  length = std::min(length, data_length_ - offset);
  return std::string(reinterpret_cast<const char*>(data_ + offset), length);
}

// ---- INQUIRY and the pages ----------------------------------------------------------------

namespace {

// Player texts are outside input: cut at the first NUL, malformed UTF-8 replaced.
std::string AnsiUpToNul(std::string_view text) {
  const size_t nul = text.find('\0');
  return Utf8ToAnsi(nul == std::string_view::npos ? text : text.substr(0, nul));
}

// Blanks are stripped from the whole field before the cut at the NUL, so blanks directly in front
// of a NUL survive: "AB \0CD  " becomes "AB ". A field of blanks only ends with begin == end and
// gives an empty text.
std::string TrimmedInquiryText(const std::string& field) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  size_t begin = 0;
  size_t end = field.size();
  while (begin < end && blank(field[begin])) ++begin;
  while (end > begin && blank(field[end - 1])) --end;
  return AnsiUpToNul(std::string_view(field).substr(begin, end - begin));
}

}  // namespace

ScsiInquiry::ScsiInquiry() : ScsiCommand(msc::kInquiryCdbLength, msc::kInquiryLength, kDirectionIn) {
  // Without a buffer Cdb() is null, so each derived constructor has to stop here before writing.
  if (!IsValid()) return;
  Cdb()[0] = msc::kOpInquiry;
  Cdb()[msc::kInquiryCdbAllocation] = static_cast<uint8_t>(msc::kInquiryLength);
}

std::string ScsiInquiry::GetVendorText() const {
  return TrimmedInquiryText(DataBytes(msc::kInquiryVendorOffset, msc::kInquiryVendorLength));
}

std::string ScsiInquiry::GetProductText() const {
  return TrimmedInquiryText(DataBytes(msc::kInquiryProductOffset, msc::kInquiryProductLength));
}

std::string ScsiInquiry::GetRevisionText() const {
  return TrimmedInquiryText(DataBytes(msc::kInquiryRevisionOffset, msc::kInquiryRevisionLength));
}

// Returned raw, with neither trimming nor conversion, since the field is checked as bytes and not
// shown as text.
std::string ScsiInquiry::GetIdentityField() const {
  return DataBytes(msc::kInquiryIdentityOffset, msc::kIdentityFieldLength);
}

// The same opcode and length as the standard INQUIRY; the EVPD bit and the page number make the
// difference. Page 0xC0 gives the CDB 12 01 C0 00 60 00.
ScsiVpdPage::ScsiVpdPage(uint8_t page)
    : ScsiCommand(msc::kInquiryCdbLength, msc::kInquiryLength, kDirectionIn), page_(page) {
  if (!IsValid()) return;
  Cdb()[0] = msc::kOpInquiry;
  Cdb()[msc::kInquiryCdbEvpd] = msc::kInquiryEvpdBit;
  Cdb()[msc::kInquiryCdbPage] = page;
  Cdb()[msc::kInquiryCdbAllocation] = static_cast<uint8_t>(msc::kInquiryLength);
}

std::string ScsiVpdPage::GetUnitSerial() const {
  // The length byte comes from the device, and DataBytes cuts it: a claim of 255 from offset 4
  // yields the 92 bytes left in the page.
  return DataBytes(msc::kUnitSerialOffset, DataByte(msc::kUnitSerialLengthOffset));
}

bool ScsiVpdPage::CheckPageSignature() const { return msc::CheckPageSignatureBytes(Data(), DataLength()); }

// None of these readers looks at page_. The caller has to ask only the object of the matching
// page, or unrelated bytes are read as numbers.
uint32_t ScsiVpdPage::GetProductId() const { return DataBe32(msc::kC0ProductIdOffset); }
uint32_t ScsiVpdPage::GetFirmwareVersion() const { return DataBe32(msc::kC0FirmwareVersionOffset); }
uint32_t ScsiVpdPage::GetBootVersion() const { return DataBe32(msc::kC0BootVersionOffset); }
uint32_t ScsiVpdPage::GetCapabilityWord() const { return DataBe32(msc::kC0CapabilityOffset); }
uint32_t ScsiVpdPage::GetCodecMask() const { return DataBe32(msc::kC0CodecMaskOffset); }
uint32_t ScsiVpdPage::GetPresenceMask() const { return DataBe32(msc::kC0PresenceMaskOffset); }
uint32_t ScsiVpdPage::GetUsbVendorId() const { return DataBe32(msc::kC0UsbVendorIdOffset); }
uint32_t ScsiVpdPage::GetHardwareRevision() const { return DataBe32(msc::kC0HardwareRevisionOffset); }
uint32_t ScsiVpdPage::GetNamingClass() const { return DataBe32(msc::kC0NamingClassOffset); }
uint32_t ScsiVpdPage::GetImageFormatMask() const { return DataBe32(msc::kC0ImageFormatMaskOffset); }
// The preferred sizes are 16-bit fields, unlike their neighbours, and are only widened on return.
uint32_t ScsiVpdPage::GetPreferredImageWidth() const { return DataBe16(msc::kC0PreferredWidthOffset); }
uint32_t ScsiVpdPage::GetPreferredImageHeight() const { return DataBe16(msc::kC0PreferredHeightOffset); }

// Cut at the NUL but left unconverted, unlike the storage name.
std::string ScsiVpdPage::GetNamingPrefix() const {
  std::string prefix = DataBytes(msc::kC0NamingPrefixOffset, msc::kC0NamingPrefixLength);
  const size_t nul = prefix.find('\0');
  if (nul != std::string::npos) prefix.resize(nul);
  return prefix;
}

uint32_t ScsiVpdPage::GetStorageType() const { return DataBe32(msc::kC1StorageTypeOffset); }

std::string ScsiVpdPage::GetStorageName() const {
  // The temporary string lives until the end of the full expression, so the view taken from it
  // stays valid during the call.
  return AnsiUpToNul(DataBytes(msc::kC1StorageNameOffset, msc::kC1StorageNameLength));
}

// ---- WRITE BUFFER and the vendor commands -------------------------------------------------

ScsiWriteBuffer::ScsiWriteBuffer(uint8_t buffer_id)
    : ScsiCommand(msc::kWriteBufferCdbLength, msc::kFirmwareBlockSize, kDirectionOut) {
  if (!IsValid()) return;
  Cdb()[0] = msc::kOpWriteBuffer;
  Cdb()[msc::kWriteBufferModeOffset] = msc::kWriteBufferModeDownloadSave;
  Cdb()[msc::kWriteBufferBufferIdOffset] = buffer_id;
  // Bytes 3-5 take the block index; 6-8 (parameter-list length) and 9 stay 0.
}

void ScsiWriteBuffer::SetBlockNumber(uint32_t index) {
  // An index above 24 bits wraps instead of failing: 0x7F012345 is stored as 01 23 45, and
  // 0x1000000 as block 0. The other CDB bytes are untouched, so one command can serve block after
  // block.
  if (IsValid()) msc::StoreBe24(Cdb() + msc::kWriteBufferBlockOffset, index & msc::kBlockIndexMask);
}

uint32_t ScsiWriteBuffer::BlockNumber() const {
  return IsValid() ? msc::LoadBe24(Cdb() + msc::kWriteBufferBlockOffset) : 0;
}

ScsiClockCommand::ScsiClockCommand(uint32_t first, uint32_t second)
    : ScsiCommand(msc::kClockCdbLength, 0, kDirectionOut) {
  if (!IsValid()) return;
  Cdb()[0] = msc::kOpClockCommand;
  msc::StoreBe32(Cdb() + msc::kClockFirstValueOffset, first);
  msc::StoreBe32(Cdb() + msc::kClockSecondValueOffset, second);
}

// The mask applies before the buffer is sized, so 0x160 becomes 0x60 and 256 becomes 0. The marker
// both selects the direction and travels in the CDB; data_length is not written there.
ScsiPlayerCommand::ScsiPlayerCommand(uint32_t command, uint32_t first, uint32_t second, uint8_t reply_marker,
                                     uint32_t data_length)
    : ScsiCommand(msc::kPlayerCommandCdbLength, data_length & 0xFF, reply_marker != 0 ? kDirectionIn : kDirectionOut) {
  if (!IsValid()) return;
  Cdb()[0] = msc::kOpPlayerCommand;
  Cdb()[msc::kPlayerReplyMarkerOffset] = reply_marker;
  msc::StoreBe32(Cdb() + msc::kPlayerCommandNumberOffset, command);
  msc::StoreBe32(Cdb() + msc::kPlayerFirstArgOffset, first);
  msc::StoreBe32(Cdb() + msc::kPlayerSecondArgOffset, second);
}

// The division drops the remainder: 3600 gives 60 and 59 gives 0.
uint32_t ScsiPlayerCommand::ReadCounterMinutes() const { return DataBe32(0) / 60u; }

// Words beyond a short data area are stored as 0, and values above 0x7FFFFFFF turn negative in the
// bag.
HRESULT ScsiPlayerCommand::ReadButtons(AttributeBagHolder* holder) const {
  if (!holder) return E_INVALIDARG;
  holder->SetInt("buttons", static_cast<int32_t>(DataBe32(0)));
  holder->SetInt("rotary_clockwise", static_cast<int32_t>(DataBe32(4)));
  holder->SetInt("rotary_anticlockwise", static_cast<int32_t>(DataBe32(8)));
  return S_OK;
}

// The holder is not reset, so a value whose presence bit is clear leaves an existing entry as it
// was. The cast restores signed readings: 0xFFFFFF06 is stored as -250.
HRESULT ScsiPlayerCommand::ReadBatteryTelemetry(AttributeBagHolder* holder) const {
  if (!holder) return E_INVALIDARG;
  const uint8_t present = DataByte(msc::kBatteryPresenceOffset);
  if (present & msc::kBatteryTemperature)
    holder->SetInt("temperature", static_cast<int32_t>(DataBe32(msc::kBatteryTemperatureOffset)));
  if (present & msc::kBatteryVoltage)
    holder->SetInt("voltage", static_cast<int32_t>(DataBe32(msc::kBatteryVoltageOffset)));
  if (present & msc::kBatteryCurrent)
    holder->SetInt("instantaneous_current", static_cast<int32_t>(DataBe32(msc::kBatteryCurrentOffset)));
  return S_OK;
}

HRESULT ScsiPlayerCommand::ReadWordList(std::vector<uint32_t>* words) const {
  if (!words) return E_INVALIDARG;
  // At most four words are taken. A data area shorter than 16 bytes ends the list too, because
  // DataBe32 answers 0 past its end.
  for (size_t offset = 0; offset < 16; offset += 4) {
    const uint32_t word = DataBe32(offset);
    if (word == 0) break;
    words->push_back(word);
  }
  return S_OK;
}

// The swap changes the data area itself, so call this once per reply; a second call would swap the
// text back into the wrong order.
HRESULT ScsiPlayerCommand::ParseIdentifyBlock(AttributeBagHolder* holder) {
  if (!holder) return E_INVALIDARG;
  uint8_t* block = Data();
  const size_t length = DataLength();
  const auto swap_words = [&](size_t first, size_t last) {
    // The bound admits only whole words inside the area, so a short reply is swapped as far as it
    // reaches.
    for (size_t w = first; w <= last && 2 * w + 1 < length; ++w) std::swap(block[2 * w], block[2 * w + 1]);
  };
  if (block) {
    swap_words(10, 19);
    swap_words(23, 26);
    swap_words(27, 46);
  }
  // On failure the method returns with the text words already swapped.
  const HRESULT reset = holder->Reset();
  if (Failed(reset)) return reset;
  IAttributeSet* set = holder->get();
  const auto field = [&](const char* key, size_t word, size_t bytes) {
    const std::string raw = DataBytes(2 * word, bytes);
    SetBagFieldText(set, key, raw.data(), raw.size(), false);
  };
  field("serial", msc::kIdentifySerialWord, msc::kIdentifySerialLength);
  field("model", msc::kIdentifyModelWord, msc::kIdentifyModelLength);
  field("firmware_version", msc::kIdentifyFirmwareWord, msc::kIdentifyFirmwareLength);
  uint32_t sectors = 0;
  if (block && msc::kIdentifySectorCountOffset + 4 <= length) {
    const uint8_t* p = block + msc::kIdentifySectorCountOffset;
    // The sector count is least significant byte first, unlike the big-endian replies: 78 56 34 12
    // gives 0x12345678. Widening each byte first keeps the shift by 24 out of signed int.
    sectors = uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
  }
  holder->SetInt("sector_count", static_cast<int32_t>(sectors));
  return S_OK;
}

// Null bytes count as an empty text, and the key is still set. Blanks are kept, and text marked as
// UTF-8 is stored without a check of its encoding.
HRESULT SetBagFieldText(IAttributeSet* set, const std::string& key, const void* bytes, size_t length,
                        bool already_utf8) {
  if (!set) return E_INVALIDARG;
  const char* p = static_cast<const char*>(bytes);
  size_t n = 0;
  if (p) {
    while (n < length && p[n] != '\0') ++n;
  }
  std::string text(p ? p : "", n);
  if (!already_utf8) text = Latin1ToUtf8(std::string_view(text));
  return set->SetString(key, text);
}

}  // namespace ostak
