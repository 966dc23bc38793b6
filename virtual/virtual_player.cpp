// The virtual x17's command handler, its firmware reception and its declaration reader.
#include "virtual/virtual_player.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "core/config_file.h"
#include "host/drive_map.h"
#include "host/drives.h"
#include "host/last_error.h"
#include "host/msc_protocol.h"
#include "host/trace_sink.h"

namespace ostak::host {

namespace fs = std::filesystem;
using namespace msc;

namespace {

// Additional sense codes the player answers with.
constexpr uint8_t kAscInvalidOpcode = 0x20;
constexpr uint8_t kAscInvalidFieldInCdb = 0x24;
constexpr uint8_t kAscInvalidFieldInParameters = 0x26;
constexpr uint8_t kAscParameterLengthError = 0x1A;
constexpr uint8_t kAscSequenceError = 0x2C;  // command sequence error
constexpr uint8_t kAscWriteError = 0x0C;

// Returns true although the command failed: the transport worked, and the failure is reported
// through scsi_status and the sense bytes. False is kept for a device that is gone or a malformed
// request.
bool CheckCondition(ScsiRequest& request, uint8_t key, uint8_t asc, uint8_t ascq = 0) {
  std::memset(request.sense, 0, sizeof request.sense);
  request.sense[0] = kSenseResponseCurrent;
  request.sense[kSenseKeyOffset] = key & kSenseKeyMask;
  // The additional length counts the bytes after byte 7, so 10 declares 18 bytes of sense data.
  request.sense[kSenseAdditionalLengthOffset] = 10;
  request.sense[kSenseAscOffset] = asc;
  request.sense[kSenseAscqOffset] = ascq;
  request.scsi_status = 0x02;
  request.transferred = 0;
  return true;
}

// Clearing the sense bytes keeps an earlier command's error from being read as this one's.
bool Good(ScsiRequest& request, uint32_t transferred) {
  std::memset(request.sense, 0, sizeof request.sense);
  request.scsi_status = 0;
  request.transferred = transferred;
  return true;
}

// Copies a reply into the request's data area: at most the allocation the CDB allows.
bool Reply(ScsiRequest& request, const uint8_t* reply, uint32_t length, uint32_t allocation) {
  // A request without a data phase passes this test and ends as Good with 0 bytes. One that sends
  // data, or has no buffer, cannot take a reply.
  if (request.data_length != 0 && (!request.data_in || request.data == nullptr)) {
    return CheckCondition(request, kSenseKeyIllegalRequest, kAscInvalidFieldInCdb);
  }
  // The shortest of the three limits wins: an 8-byte reply with an allocation of 255 and a 6-byte
  // buffer copies 6 bytes, and 6 is reported as transferred.
  const uint32_t n = std::min({length, allocation, request.data_length});
  if (n) std::memcpy(request.data, reply, n);
  return Good(request, n);
}

// Fixed-width text in the SCSI manner: padded with spaces, cut at the width and not
// NUL-terminated. "x17" in a 16-byte field is followed by 13 spaces.
void PutText(uint8_t* field, size_t width, const std::string& text) {
  std::memset(field, ' ', width);
  std::memcpy(field, text.data(), std::min(width, text.size()));
}

// Numbers of the declaration: decimal, or hexadecimal with "0x".
bool ParseNumber(const std::string& text, uint64_t* value) {
  if (text.empty()) return false;
  // strtoull reports overflow through errno and does not reset it, so an old value would make a
  // good number look bad.
  errno = 0;
  char* end = nullptr;
  // Base 0 takes the base from the prefix: "0x10" gives 16, "10" gives 10, and "010" is read as
  // octal and gives 8.
  const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
  if (errno != 0 || end == text.c_str()) return false;
  while (*end == ' ' || *end == '\t' || *end == '\r') ++end;
  // Text left over after the number refuses the whole value, so "12abc" is not taken as 12; *value
  // is written only on success.
  if (*end != '\0') return false;
  *value = v;
  return true;
}

// The name page 0xC1 reports for a drive that has none of its own.
std::string DefaultStorageName(const VirtualPlayerConfig& c, uint32_t lun) {
  return c.storage_name.empty() ? "Drive " + std::to_string(lun) : c.storage_name;
}

// Empty and absolute paths come back unchanged. Others are joined and tidied as text without
// looking at the disk: base "/base" with "../x" gives "/x".
std::string Resolve(const std::string& base_dir, const std::string& path) {
  if (path.empty() || path.front() == '/') return path;
  return (fs::path(base_dir) / path).lexically_normal().string();
}

}  // namespace

// ---- declaration -------------------------------------------------------------------------------

VirtualPlayerConfig VirtualPlayerConfig::FromIni(const IniDocument& ini, const std::string& section,
                                                 const std::string& base_dir, uint32_t index) {
  // The order of the reads matters, because later defaults are built from earlier keys: identity
  // feeds the serial, drives and storage_name feed the per-drive names, and storage_dir feeds
  // received_firmware.
  VirtualPlayerConfig c;
  c.name = section;
  // The section at index 0 gets 0x0000170000000001, the next one ends in 2, so players declared
  // without an identity still differ.
  c.identity = 0x0000170000000000ull + index + 1;
  // Leaves *out alone when the key is missing, which is how the struct's defaults survive. A key
  // that is found replaces the default even if its text is empty after trimming.
  auto text = [&](const char* key, std::string* out) {
    std::string value;
    if (ini.GetString(section, key, &value)) {
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r')) value.pop_back();
      *out = value;
      return true;
    }
    return false;
  };
  // The result says whether a usable number was stored, not just whether the key exists; text that
  // does not parse or exceeds 32 bits leaves *out as it was.
  auto number32 = [&](const char* key, uint32_t* out) {
    std::string value;
    uint64_t v = 0;
    if (text(key, &value) && ParseNumber(value, &v) && v <= 0xFFFFFFFFull) {
      *out = static_cast<uint32_t>(v);
      return true;
    }
    return false;
  };
  auto flag = [&](const char* key, bool* out) {
    uint32_t v = 0;
    if (number32(key, &v)) *out = v != 0;
  };
  // "-1" in the file parses as 2^64-1 and fails the 32-bit limit, so the field keeps its default
  // of -1, which means the fault is off.
  auto block = [&](const char* key, int64_t* out) {
    uint32_t v = 0;
    if (number32(key, &v)) *out = v;
  };
  number32("product_id", &c.product_id);
  std::string value;
  // Read as hexadecimal whether or not "0x" is there, so "10" means 16; this is why number32 is
  // not used. A bad digit anywhere keeps the default made from the index.
  if (text("identity", &value)) {
    std::string hex = value;
    if (hex.size() > 2 && hex[0] == '0' && (hex[1] == 'x' || hex[1] == 'X')) hex = hex.substr(2);
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(hex.c_str(), &end, 16);
    if (!hex.empty() && errno == 0 && *end == '\0') c.identity = v;
  }
  text("vendor", &c.vendor);
  text("product", &c.product);
  text("revision", &c.revision);
  number32("firmware_version", &c.firmware_version);
  number32("boot_version", &c.boot_version);
  number32("capabilities", &c.capabilities);
  number32("codecs", &c.codecs);
  flag("recovery", &c.recovery);
  // True only if the number parsed; Inquiry then adds the extended fields to page 0xC0.
  c.usb_vendor_id_given = number32("usb_vendor_id", &c.usb_vendor_id);
  number32("drives", &c.drives);
  // 0 becomes 1 and 20 becomes 8. The bound also limits the name loop below and the size of the
  // lock table.
  c.drives = std::clamp<uint32_t>(c.drives, 1, 8);
  // 16 digits and the terminator fit in the 32 bytes. The serial key is read afterwards, so it
  // replaces this default.
  char serial[32];
  std::snprintf(serial, sizeof serial, "%016llX", static_cast<unsigned long long>(c.identity));
  c.serial = serial;
  text("serial", &c.serial);
  number32("storage_type", &c.storage_type);
  text("storage_name", &c.storage_name);
  // With drives=2, storage_name=Card and storage_name_1=Music the names are "Card" and "Music":
  // the common name fills in where a drive has no key of its own.
  for (uint32_t lun = 0; lun < c.drives; ++lun) {
    std::string name = DefaultStorageName(c, lun);
    text(("storage_name_" + std::to_string(lun)).c_str(), &name);
    c.storage_names.push_back(name);
  }
  c.storage_dir = Resolve(base_dir, section);
  if (text("storage_dir", &value)) c.storage_dir = Resolve(base_dir, value);
  // Built after storage_dir is final, so that moving the folder moves the image with it unless
  // received_firmware is given.
  c.received_firmware = (fs::path(c.storage_dir) / "received_firmware.bin").string();
  if (text("received_firmware", &value)) c.received_firmware = Resolve(base_dir, value);
  text("label", &c.label);
  number32("buffer_id", &c.buffer_id);
  flag("trim_firmware", &c.trim_firmware);
  number32("counter_seconds", &c.counter_seconds);
  number32("sector_count", &c.sector_count);
  flag("in_use", &c.in_use);
  flag("unprivileged", &c.unprivileged);
  block("fail_at_block", &c.fail_at_block);
  uint32_t sense = c.fail_sense;
  if (number32("fail_sense", &sense)) c.fail_sense = static_cast<uint8_t>(sense & kSenseKeyMask);
  block("vanish_at_block", &c.vanish_at_block);
  number32("busy_opens", &c.busy_opens);
  return c;
}

// ---- the player --------------------------------------------------------------------------------

VirtualPlayer::VirtualPlayer(VirtualPlayerConfig config) : config_(std::move(config)) {
  // A config filled in by hand may carry fewer names than drives. Page 0xC1 indexes storage_names
  // by LUN without a check, so the list is topped up here.
  for (uint32_t lun = static_cast<uint32_t>(config_.storage_names.size()); lun < config_.drives; ++lun) {
    config_.storage_names.push_back(DefaultStorageName(config_, lun));
  }
  locked_.assign(config_.drives, false);
}

VirtualPlayer::~VirtualPlayer() {
  std::lock_guard<std::mutex> lock(mutex_);
  FinishFirmwareLocked();
}

// Reads config_ without the mutex. That holds because, of config_, only the label changes after
// construction, and its accessors take the lock.
std::string VirtualPlayer::InstanceId() const {
  return UsbInstanceId(config_.usb_vendor_id & 0xFFFF, config_.product_id & 0xFFFF,
                       UsbSerialOfIdentity(config_.identity));
}

std::string VirtualPlayer::DriveSerial(uint32_t lun) const { return config_.serial + "-" + std::to_string(lun); }

std::string VirtualPlayer::DriveRoot(uint32_t lun) const {
  return (fs::path(config_.storage_dir) / std::to_string(lun)).string();
}

bool VirtualPlayer::present() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return present_;
}

// Helpers ending in Locked expect the caller to hold mutex_. It is not recursive, so they must not
// call the public methods that take it.
bool VirtualPlayer::PresentLocked() const {
  if (!present_) SetLastError(ERROR_DEVICE_NOT_CONNECTED);
  return present_;
}

bool VirtualPlayer::CheckPresent() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return PresentLocked();
}

// The early return makes the removal happen once: a second call does not take away a letter that
// has since been given out again. RemoveDrive runs with mutex_ held, so it must not call back into
// this player's locking methods. Nothing sets present_ to true again.
void VirtualPlayer::GoneLocked() {
  if (!present_) return;
  present_ = false;
  for (char letter : letters_) DriveMap::Instance().RemoveDrive(letter);
}

// Leaves the image file open and untrimmed; Eject, FinishFirmware or the destructor finishes it
// later.
void VirtualPlayer::Vanish() {
  std::lock_guard<std::mutex> lock(mutex_);
  GoneLocked();
}

// Both steps share one lock, so no block can arrive between them. The image is finished even if
// the player had already vanished.
void VirtualPlayer::Eject() {
  std::lock_guard<std::mutex> lock(mutex_);
  GoneLocked();
  FinishFirmwareLocked();
}

// The count outlives the closing of the image and starts again when block 0 opens a new one.
uint32_t VirtualPlayer::blocks_received() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return blocks_;
}

void VirtualPlayer::FinishFirmware() {
  std::lock_guard<std::mutex> lock(mutex_);
  FinishFirmwareLocked();
}

// The player cannot tell the zero padding of the last block from image bytes: the host sends
// whole blocks and no length. Every block sent carries at least one image byte (the host stops
// at the first empty read), so the image ends inside the last block; its trailing zero bytes are
// taken as padding and dropped, keeping at least one byte of that block. An image that itself
// ends in zero bytes therefore comes out shorter; trim_firmware=0 keeps the whole blocks.
void VirtualPlayer::FinishFirmwareLocked() {
  // Makes repeated calls harmless, for example Eject followed by the destructor.
  if (image_fd_ < 0) return;
  if (config_.trim_firmware && blocks_ > 0) {
    uint8_t last[kFirmwareBlockSize];
    // With 3 blocks of 8192 bytes the last one starts at 16384. If its last nonzero byte is at
    // index 99, keep is 100 and the file is cut to 16484 bytes.
    const off_t start = static_cast<off_t>(blocks_ - 1) * kFirmwareBlockSize;
    const ssize_t n = pread(image_fd_, last, sizeof last, start);
    // If the whole block cannot be read back, the file keeps its full length rather than being cut
    // on partial data.
    if (n == static_cast<ssize_t>(sizeof last)) {
      size_t keep = sizeof last;
      while (keep > 1 && last[keep - 1] == 0) --keep;
      if (ftruncate(image_fd_, start + static_cast<off_t>(keep)) != 0) {
        WriteTrace("virtual player " + config_.name + ": the received image could not be trimmed\n");
      }
    }
  }
  close(image_fd_);
  // With no open image, a block other than 0 is refused as a sequence error until block 0 starts a
  // new file.
  image_fd_ = -1;
}

// Returns a copy, so the caller can go through it while further commands are being recorded.
std::vector<VirtualPlayer::VendorCall> VirtualPlayer::vendor_calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return vendor_calls_;
}
uint32_t VirtualPlayer::clock_first() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return clock_first_;
}
uint32_t VirtualPlayer::clock_second() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return clock_second_;
}

// Counts refusals, not opens: with busy_opens=2 the first two calls fail and later ones pass for
// as long as the player is present. A call on a missing player does not use up a refusal.
bool VirtualPlayer::TakeOpen() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!PresentLocked()) return false;
  if (opens_refused_ < config_.busy_opens) {
    ++opens_refused_;
    SetLastError(ERROR_BUSY);
    return false;
  }
  return true;
}

// One holder per drive. A LUN beyond the table gets the same sharing violation as a drive that is
// already held.
bool VirtualPlayer::LockDrive(uint32_t lun) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!PresentLocked()) return false;
  if (config_.in_use || lun >= locked_.size() || locked_[lun]) {
    SetLastError(ERROR_SHARING_VIOLATION);
    return false;
  }
  locked_[lun] = true;
  return true;
}

// Does not ask whether the player is present, so a lock can still be released after it vanished.
void VirtualPlayer::UnlockDrive(uint32_t lun) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (lun < locked_.size()) locked_[lun] = false;
}

// Only remembers the letters for GoneLocked; the drive map is not touched, and letters replaced
// here are no longer removed from it.
void VirtualPlayer::SetLetters(std::vector<char> letters) {
  std::lock_guard<std::mutex> lock(mutex_);
  letters_ = std::move(letters);
}
std::vector<char> VirtualPlayer::letters() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return letters_;
}
std::string VirtualPlayer::label() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return config_.label;
}
void VirtualPlayer::set_label(std::string label) {
  std::lock_guard<std::mutex> lock(mutex_);
  config_.label = std::move(label);
}

// Takes the lock for the whole command, so the handlers behind Answer run with mutex_ held and
// commands are answered one at a time.
bool VirtualPlayer::HandleCommand(ScsiRequest& request, uint32_t lun) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!PresentLocked()) return false;
  request.scsi_status = 0;
  request.transferred = 0;
  // The handlers rely on these checks: they index per-drive tables by lun and read request.data
  // without testing it again.
  if (lun >= config_.drives || request.cdb_length == 0 || request.cdb_length > sizeof request.cdb ||
      (request.data_length != 0 && request.data == nullptr)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  return Answer(request, lun);
}

// An opcode it knows with a CDB too short for its fields breaks out of the switch and ends as an
// invalid CDB field; an unknown opcode gets its own sense code.
bool VirtualPlayer::Answer(ScsiRequest& request, uint32_t lun) {
  switch (request.cdb[0]) {
    case 0x00:  // TEST UNIT READY
      return Good(request, 0);
    case kOpInquiry:
      if (request.cdb_length < kInquiryCdbLength) break;
      return Inquiry(request, lun);
    case kOpWriteBuffer:
      if (request.cdb_length < kWriteBufferCdbLength) break;
      return WriteBuffer(request);
    case kOpPlayerCommand:
      if (request.cdb_length < kPlayerCommandCdbLength) break;
      return PlayerCommand(request);
    case kOpClockCommand:
      if (request.cdb_length < kClockCdbLength) break;
      clock_first_ = LoadBe32(request.cdb + kClockFirstValueOffset);
      clock_second_ = LoadBe32(request.cdb + kClockSecondValueOffset);
      return Good(request, 0);
    default: return CheckCondition(request, kSenseKeyIllegalRequest, kAscInvalidOpcode);
  }
  return CheckCondition(request, kSenseKeyIllegalRequest, kAscInvalidFieldInCdb);
}

bool VirtualPlayer::Inquiry(ScsiRequest& request, uint32_t lun) {
  const bool evpd = (request.cdb[kInquiryCdbEvpd] & kInquiryEvpdBit) != 0;
  const uint8_t page_code = request.cdb[kInquiryCdbPage];
  // A single CDB byte, so a reply is at most 255 bytes however large the buffer is.
  const uint32_t allocation = request.cdb[kInquiryCdbAllocation];
  // Zeroed first, so fields not set below read as 0 and the storage name ends in a NUL.
  uint8_t page[kInquiryLength] = {};
  if (!evpd) {
    if (page_code != 0) return CheckCondition(request, kSenseKeyIllegalRequest, kAscInvalidFieldInCdb);
    page[0] = 0x00;  // direct-access block device
    page[1] = 0x80;  // removable medium
    page[2] = 0x05;  // SPC-3
    page[3] = 0x02;  // response data format
    // The additional length counts the bytes that follow byte 4 itself, hence the 5.
    page[4] = kInquiryLength - 5;
    PutText(page + kInquiryVendorOffset, kInquiryVendorLength, config_.vendor);
    PutText(page + kInquiryProductOffset, kInquiryProductLength, config_.product);
    PutText(page + kInquiryRevisionOffset, kInquiryRevisionLength, config_.revision);
    BuildIdentityField(page + kInquiryIdentityOffset, config_.identity);
    return Reply(request, page, kInquiryLength, allocation);
  }
  page[kVpdPageCodeOffset] = page_code;
  switch (page_code) {
    case 0x00: {  // supported pages
      // Must list the same pages as the cases of this switch; a page added below has to be added
      // here for a host to discover it. The reply is 4 header bytes and 4 codes.
      const uint8_t pages[] = {0x00, kVpdUnitSerial, kVpdPlayerPage, kVpdStoragePage};
      page[kVpdPageLengthOffset] = sizeof pages;
      std::memcpy(page + 4, pages, sizeof pages);
      return Reply(request, page, 4 + sizeof pages, allocation);
    }
    case kVpdUnitSerial: {
      const std::string serial = DriveSerial(lun);
      // A long serial is cut to the room left in the page, and the length byte tells the cut size.
      // A default serial has 16 digits plus "-0", so n is 18.
      const size_t n = std::min<size_t>(serial.size(), kInquiryLength - kUnitSerialOffset);
      page[kUnitSerialLengthOffset] = static_cast<uint8_t>(n);
      std::memcpy(page + kUnitSerialOffset, serial.data(), n);
      return Reply(request, page, static_cast<uint32_t>(kUnitSerialOffset + n), allocation);
    }
    case kVpdPlayerPage: {
      page[kVpdPageLengthOffset] = kInquiryLength - 4;
      StorePageSignature(page);
      StoreBe32(page + kC0ProductIdOffset, config_.product_id);
      StoreBe32(page + kC0FirmwareVersionOffset, config_.firmware_version);
      StoreBe32(page + kC0BootVersionOffset, config_.boot_version);
      // Works on a copy: the recovery and extended bits are added to the declared word for this
      // reply without changing config_.
      uint32_t capabilities = config_.capabilities;
      if (config_.recovery) capabilities |= kCapabilityRecoveryMode;
      // The capability bit, the presence mask and the id go together. Without the key the mask and
      // the id stay 0.
      if (config_.usb_vendor_id_given) {
        capabilities |= kCapabilityExtendedValid;
        StoreBe32(page + kC0PresenceMaskOffset, kPresenceUsbVendorId);
        StoreBe32(page + kC0UsbVendorIdOffset, config_.usb_vendor_id);
      }
      StoreBe32(page + kC0CapabilityOffset, capabilities);
      StoreBe32(page + kC0CodecMaskOffset, config_.codecs);
      return Reply(request, page, kInquiryLength, allocation);
    }
    case kVpdStoragePage: {
      page[kVpdPageLengthOffset] = kInquiryLength - 4;
      StorePageSignature(page);
      StoreBe32(page + kC1StorageTypeOffset, config_.storage_type);
      const std::string& name = config_.storage_names[lun];
      // Copies at most one byte less than the field holds, so that the zero already in the page
      // terminates the name.
      std::memcpy(page + kC1StorageNameOffset, name.data(), std::min<size_t>(name.size(), kC1StorageNameLength - 1));
      return Reply(request, page, kInquiryLength, allocation);
    }
    default: return CheckCondition(request, kSenseKeyIllegalRequest, kAscInvalidFieldInCdb);
  }
}

// Checks the CDB and length, then applies the vanish fault, the block order and the failure fault,
// and writes last. The expected block number advances only after a complete write, so a host may
// resend a block that failed.
bool VirtualPlayer::WriteBuffer(ScsiRequest& request) {
  const uint8_t mode = request.cdb[kWriteBufferModeOffset] & 0x1F;
  if (mode != kWriteBufferModeDownloadSave || request.cdb[kWriteBufferBufferIdOffset] != config_.buffer_id) {
    return CheckCondition(request, kSenseKeyIllegalRequest, kAscInvalidFieldInCdb);
  }
  // The player takes every block as 8192 bytes: the parameter-list length (bytes 6-8) and the
  // control byte (9) stay 0, and a host that fills them in is not the host it knows.
  for (size_t i = kWriteBufferBlockOffset + 3; i < kWriteBufferCdbLength; ++i) {
    if (request.cdb[i] != 0) return CheckCondition(request, kSenseKeyIllegalRequest, kAscInvalidFieldInCdb);
  }
  if (request.data_in || request.data_length != kFirmwareBlockSize) {
    return CheckCondition(request, kSenseKeyIllegalRequest, kAscParameterLengthError);
  }
  const uint32_t block = LoadBe24(request.cdb + kWriteBufferBlockOffset);
  // Tested before the file is touched: the block is not stored, and with vanish_at_block=0 an
  // earlier image is not truncated. The host sees a lost device, not a SCSI error. A negative
  // setting turns the fault off.
  if (config_.vanish_at_block >= 0 && block == static_cast<uint64_t>(config_.vanish_at_block)) {
    GoneLocked();
    SetLastError(ERROR_DEVICE_NOT_CONNECTED);
    return false;
  }
  if (block == 0) {
    // A new image: the file starts again.
    if (image_fd_ >= 0) close(image_fd_);
    std::error_code ec;
    // The error code is not looked at, because a folder that could not be made shows up as a
    // failed open just below.
    fs::create_directories(fs::path(config_.received_firmware).parent_path(), ec);
    // Opened for reading too, since FinishFirmwareLocked reads the last block back to find its
    // padding.
    image_fd_ = open(config_.received_firmware.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (image_fd_ < 0) {
      WriteTrace("virtual player " + config_.name + ": cannot write " + config_.received_firmware + "\n");
      return CheckCondition(request, kSenseKeyHardwareError, kAscWriteError);
    }
    next_block_ = 0;
    blocks_ = 0;
  } else if (image_fd_ < 0 || block != next_block_) {
    // With block 3 expected, block 2 is a sequence error and block 5 an invalid parameter. Without
    // an open image both are sequence errors.
    return CheckCondition(request, kSenseKeyIllegalRequest,
                          block < next_block_ || image_fd_ < 0 ? kAscSequenceError : kAscInvalidFieldInParameters);
  }
  // Comes after the order check, so fail_at_block=0 still starts a new, empty file. Resending the
  // block fails again each time, which leaves the image stuck before it.
  if (config_.fail_at_block >= 0 && block == static_cast<uint64_t>(config_.fail_at_block)) {
    return CheckCondition(request, config_.fail_sense, kAscWriteError);
  }
  const off_t offset = static_cast<off_t>(block) * kFirmwareBlockSize;
  const uint8_t* data = static_cast<const uint8_t*>(request.data);
  size_t written = 0;
  // pwrite may store fewer bytes than asked or be interrupted by a signal, so the loop goes on
  // from where it stopped. The offset comes from the block number, so a resent block overwrites
  // its own partial data.
  while (written < kFirmwareBlockSize) {
    ssize_t n = pwrite(image_fd_, data + written, kFirmwareBlockSize - written, offset + static_cast<off_t>(written));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return CheckCondition(request, kSenseKeyMediumError, kAscWriteError);
    written += static_cast<size_t>(n);
  }
  next_block_ = block + 1;
  blocks_ = block + 1;
  return Good(request, kFirmwareBlockSize);
}

// The record of vendor calls keeps the latest 256.
void VirtualPlayer::RecordCall(VendorCall call) {
  // Calls are appended at the end, so the first element is the oldest one.
  if (vendor_calls_.size() >= 256) vendor_calls_.erase(vendor_calls_.begin());
  vendor_calls_.push_back(std::move(call));
}

// The marker byte splits the commands in two: nonzero asks for a reply and also gives its largest
// size, zero means the host sends data or nothing.
bool VirtualPlayer::PlayerCommand(ScsiRequest& request) {
  const uint8_t marker = request.cdb[kPlayerReplyMarkerOffset];
  const uint32_t command = LoadBe32(request.cdb + kPlayerCommandNumberOffset);
  const uint32_t first = LoadBe32(request.cdb + kPlayerFirstArgOffset);
  const uint32_t second = LoadBe32(request.cdb + kPlayerSecondArgOffset);
  if (marker != 0) {
    // Shared by the replies below, so none of their lengths may exceed kReplyDiskInfo.
    uint8_t reply[kReplyDiskInfo] = {};
    uint32_t length = 0;
    switch (command) {
      case kCmdReadInfo128:
        StoreBe32(reply, config_.product_id);
        StoreBe32(reply + 4, config_.firmware_version);
        length = kReplyReadInfo128;
        break;
      case kCmdGetDiskInfo: {
        // Offsets are given in 16-bit words, as in ATA IDENTIFY data. The swap comes after the
        // padding and so covers it: "x17 " is stored as "1x 7".
        auto put = [&](size_t word, size_t width, const std::string& text) {
          uint8_t* field = reply + word * 2;
          PutText(field, width, text);
          for (size_t i = 0; i + 1 < width; i += 2) std::swap(field[i], field[i + 1]);  // ATA byte order
        };
        put(kIdentifySerialWord, kIdentifySerialLength, config_.serial);
        put(kIdentifyFirmwareWord, kIdentifyFirmwareLength, config_.revision);
        put(kIdentifyModelWord, kIdentifyModelLength, config_.vendor + " " + config_.product);
        const uint32_t sectors = config_.sector_count;
        // Lowest byte first, unlike the big-endian StoreBe32 fields: 0x00100000 is stored as 00 00
        // 10 00.
        reply[kIdentifySectorCountOffset] = static_cast<uint8_t>(sectors);
        reply[kIdentifySectorCountOffset + 1] = static_cast<uint8_t>(sectors >> 8);
        reply[kIdentifySectorCountOffset + 2] = static_cast<uint8_t>(sectors >> 16);
        reply[kIdentifySectorCountOffset + 3] = static_cast<uint8_t>(sectors >> 24);
        length = kReplyDiskInfo;
        break;
      }
      case kCmdGetCounter:
        StoreBe32(reply, config_.counter_seconds);
        length = kReplyCounter;
        break;
      case kCmdGetButtonInfo:
        length = kReplyButtons;  // no button held, the wheel at rest
        break;
      case kCmdGetBatteryTelemetry:
        // The mask marks the three readings filled in below; they are fixed values, so repeated
        // queries agree.
        reply[kBatteryPresenceOffset] = kBatteryTemperature | kBatteryVoltage | kBatteryCurrent;
        StoreBe32(reply + kBatteryTemperatureOffset, 25);
        StoreBe32(reply + kBatteryVoltageOffset, 3900);
        StoreBe32(reply + kBatteryCurrentOffset, 120);
        length = kReplyBattery;
        break;
      default: return CheckCondition(request, kSenseKeyIllegalRequest, kAscInvalidFieldInCdb);
    }
    // Commands refused in the switch are not recorded, but one is recorded before Reply checks the
    // data direction and buffer.
    RecordCall(VendorCall{command, first, second, {}});
    // The marker acts as the allocation: a marker of 4 on kCmdReadInfo128 returns only the product
    // id, given a buffer of at least 4 bytes.
    return Reply(request, reply, length, marker);
  }
  // These commands have no effect beyond being recorded; others are refused, including the reply
  // commands when sent with a zero marker.
  switch (command) {
    case kCmdResetSettings:
    case kCmdRunMemoryTest:
    case kCmdSendText:
    case kCmdVendor145:
    case kCmdVendor146:
    case kCmdVendor117:
    case kCmdVendor119: break;
    default: return CheckCondition(request, kSenseKeyIllegalRequest, kAscInvalidFieldInCdb);
  }
  if (request.data_length != 0 && request.data_in) {
    return CheckCondition(request, kSenseKeyIllegalRequest, kAscInvalidFieldInCdb);
  }
  VendorCall call{command, first, second, {}};
  if (request.data_length) {
    const uint8_t* data = static_cast<const uint8_t*>(request.data);
    // The bytes are copied because the request's buffer belongs to the caller, while the record is
    // read later through vendor_calls.
    call.data.assign(data, data + request.data_length);
  }
  RecordCall(std::move(call));
  return Good(request, request.data_length);
}

}  // namespace ostak::host
