// The older generation's command protocol (see kel_protocol.h).
#include "player/pipe/kel_protocol.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "core/trace.h"
#include "host/clock.h"
#include "media/attribute_copy.h"

namespace ostak {

namespace {

// Drives a player by pairing control requests with 64-byte token frames and raw blocks on the bulk
// pipe. Commands that exchange bulk data run as chains in which a step is taken only while the
// result so far is a success, so the first failure decides the answer. In an upload, the status
// read before a block judges the previous one, which is why last_block_ and last_piece_ remember
// what may have to go again. open_count_ records accepted sessions for CloseAll and the
// destructor. The free functions at the end translate type codes, storage records and track tags.
constexpr uint32_t kIoTimeoutMs = 5000;
// Used where one step can take longer: writing a sized piece, whose length the caller chooses, and
// waiting for the memory test's verdict.
constexpr uint32_t kLongIoTimeoutMs = 10000;
constexpr uint32_t kFirmwareTimeoutMs = 60000;
constexpr uint32_t kFormatTimeoutMs = 60000;

struct TypeRow {
  uint32_t code;
  const char* type;
  const char* codec;
};
// FileTypeFromCode answers the first row that matches. Code 0 has a row of its own, so a record
// without a type still reads as a tune, with codec "unknown"; types other than tunes carry an
// empty codec.
constexpr TypeRow kTypes[] = {
    {0, "tune", "unknown"},
    {KelTypeCode("AAC "), "tune", "aac"},
    {KelTypeCode("ACLP"), "tune", "aclp"},
    {KelTypeCode("BIN "), "binary", ""},
    {KelTypeCode("IMA "), "tune", "wave"},
    {KelTypeCode("MPG3"), "tune", "mp3"},
    {KelTypeCode("PLS "), "playlist", ""},
    {KelTypeCode("PREF"), "preferences", ""},
    {KelTypeCode("PAKO"), "pako", ""},
    {KelTypeCode("WAVE"), "tune", "wave"},
    {KelTypeCode("WMA "), "tune", "wma"},
};

// Reverses the four bytes: 0x11223344 becomes 0x44332211. FileTypeFromCodeLoose uses it for codes
// stored in the opposite order.
uint32_t ByteSwap(uint32_t v) { return v >> 24 | (v >> 8 & 0xFF00) | (v << 8 & 0xFF0000) | v << 24; }

bool EqualsNoCase(const std::string& a, const char* b) {
  // Lengths are compared first, so a prefix such as "mp" does not match "mp3" and the loop stays
  // inside both strings.
  const size_t n = std::strlen(b);
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

}  // namespace

// Bytes 78 56 34 12 give 0x12345678. The top byte is widened to unsigned before the shift, since a
// value of 0x80 or more would otherwise be shifted into the sign bit of an int.
uint32_t KelLe32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
void KelPutLe32(uint8_t* p, uint32_t value) {
  p[0] = static_cast<uint8_t>(value);
  p[1] = static_cast<uint8_t>(value >> 8);
  p[2] = static_cast<uint8_t>(value >> 16);
  p[3] = static_cast<uint8_t>(value >> 24);
}
uint16_t KelLe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
void KelPutLe16(uint8_t* p, uint16_t value) {
  p[0] = static_cast<uint8_t>(value);
  p[1] = static_cast<uint8_t>(value >> 8);
}
std::string KelFieldText(const uint8_t* field, size_t width) {
  // memchr is bounded by the width, so a field filled to its last byte without a NUL is taken
  // whole and nothing after it is read.
  const void* nul = std::memchr(field, 0, width);
  const size_t n = nul ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - field) : width;
  return std::string(reinterpret_cast<const char*>(field), n);
}

std::string KelBytesToHex(const uint8_t* bytes, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) {
    // High digit first: byte 0x1F becomes "1f".
    hex += kDigits[bytes[i] >> 4];
    hex += kDigits[bytes[i] & 15];
  }
  return hex;
}

void KelHexToBytes(const std::string& hex, uint8_t* bytes, size_t n) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // The bound 2 * i + 1 demands a complete pair. With "1f2" and n = 4, only bytes[0] is written,
  // as 0x1F.
  for (size_t i = 0; i < n && 2 * i + 1 < hex.size(); ++i) {
    const int hi = digit(hex[2 * i]), lo = digit(hex[2 * i + 1]);
    // The first pair with a non-hex character ends the conversion; bytes already written stay, and
    // so do the caller's values after them.
    if (hi < 0 || lo < 0) break;
    bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
}

// ---- primitives --------------------------------------------------------------------------------

HRESULT KelProtocol::Control(uint8_t command, uint16_t value, uint16_t index, uint32_t words[3]) {
  // Zeroed so that the three words have defined values even when the request fails without filling
  // the reply.
  uint8_t reply[12] = {};
  const HRESULT r = pipe_->ControlRequest(command, value, index, reply);
  for (int i = 0; i < 3; ++i) words[i] = KelLe32(reply + 4 * i);
  return r;
}

HRESULT KelProtocol::SendCommand(uint8_t command, uint16_t value, uint16_t index) {
  uint32_t words[3];
  const HRESULT r = Control(command, value, index, words);
  if (Failed(r)) return r;
  if (words[0] == 1) return S_OK;
  // An ignored command comes back as its own request: the low byte is 0xC0 and the next is the
  // command number. For kKelOpen (101, 0x65) the low 16 bits of the word are 0x65C0. It gets its
  // own error, so callers can tell it from a refusal.
  if ((words[0] & 0xFF) == 0xC0 && ((words[0] >> 8) & 0xFF) == command) return E_COMMAND_IGNORED;
  return E_KEL_COMMAND;
}

HRESULT KelProtocol::WaitReady() {
  // The limit is measured on the clock and not by counting polls, so time spent inside slow
  // control requests counts too. With quick replies, 5000 ms at 100 ms each allows about 50 polls.
  // The first request goes out before any limit is checked.
  const uint64_t start = host::MonotonicMs();
  for (;;) {
    uint32_t words[3];
    const HRESULT r = Control(kKelWaitReady, 0, 0, words);
    if (Failed(r)) return r;  // the player is gone or the pipe failed: not "no answer yet"
    if (words[0] == 1) return S_OK;
    if (words[0] == 0xFFFFFFFF) return E_KEL_COMMAND;
    host::Sleep(kReadyPollMs);
    if (host::MonotonicMs() - start >= kReadyTimeoutMs) return E_KEL_NOT_READY;
  }
}

HRESULT KelProtocol::GetStatus(uint32_t* status) {
  uint32_t words[3];
  const HRESULT r = Control(kKelGetStatus, 0, 0, words);
  if (Succeeded(r)) *status = words[0];
  return r;
}

HRESULT KelProtocol::Open() {
  const HRESULT r = SendCommand(kKelOpen, 0, 0);
  // Only a session the player accepted is counted, which keeps the closes sent by CloseAll matched
  // to real opens.
  if (Succeeded(r)) ++open_count_;
  return r;
}

HRESULT KelProtocol::Close() {
  const HRESULT r = SendCommand(kKelClose, 0, 0);
  if (Succeeded(r) && open_count_ > 0) --open_count_;  // never below zero, so CloseAll ends
  return r;
}

HRESULT KelProtocol::CloseAll() {
  while (open_count_ > 0) {
    // A close that timed out or was refused is sent again a few times: a session left open
    // makes the player answer busy to whatever comes next.
    HRESULT r = S_OK;
    for (uint32_t tries = 0; tries < kCloseTries; ++tries) {
      r = SendCommand(kKelClose, 0, 0);
      // A player that is gone ends the retries at once; any other failure uses up the kCloseTries
      // attempts.
      if (Succeeded(r) || r == E_PLAYER_GONE) break;
    }
    if (Failed(r)) {
      open_count_ = 0;  // the player cannot be reached: nothing more to close
      return r;
    }
    --open_count_;
  }
  return S_OK;
}

HRESULT KelProtocol::Finish(HRESULT result) {
  const HRESULT closed = CloseAll();
  // The operation's own failure outranks a failed close because it came first and explains more. A
  // success is returned unchanged when the sessions closed.
  if (Failed(result) || Succeeded(closed)) return result;
  OSTAK_TRACE("player did not close its session (0x%08x)\n", static_cast<uint32_t>(closed));
  return closed;
}

HRESULT KelProtocol::ReadExact(void* buffer, uint32_t length, uint32_t timeout_ms) {
  return pipe_->ReadFully(buffer, length, timeout_ms);
}

HRESULT KelProtocol::WriteExact(const void* data, uint32_t length, uint32_t timeout_ms) {
  return pipe_->WriteFully(data, length, timeout_ms);
}

HRESULT KelProtocol::ReadFrame(uint8_t frame[kKelFrameSize], uint32_t timeout_ms) {
  const HRESULT r = ReadExact(frame, kKelFrameSize, timeout_ms);
  // Folds any other success code from the pipe into S_OK, so callers of ReadFrame see either a
  // failure or plain S_OK.
  return Failed(r) ? r : S_OK;
}

HRESULT KelProtocol::WriteFrame(const char* token, const uint32_t* size) {
  uint8_t frame[kKelFrameSize] = {};
  // The token goes out without its NUL, and the zeroed frame pads the rest. The data token
  // "CKELDATA" fills bytes 0-7, so a size at byte 8 follows it directly.
  std::memcpy(frame, token, std::min<size_t>(std::strlen(token), kKelFrameSize));
  if (size != nullptr) KelPutLe32(frame + 8, *size);
  return WriteExact(frame, kKelFrameSize, kIoTimeoutMs);
}

HRESULT KelProtocol::ReadStatus(std::string* status, uint32_t timeout_ms) {
  uint8_t frame[kKelFrameSize];
  const HRESULT r = ReadFrame(frame, timeout_ms);
  if (Failed(r)) return r;
  // Tested before the "SKEL" prefix because the marker begins with 0xFF and would otherwise be
  // turned down as a bad response.
  if (std::memcmp(frame, kKelFullMarker.data(), kKelFullMarker.size()) == 0) {
    *status = "FULL";
    return S_OK;
  }
  if (std::memcmp(frame, "SKEL", 4) != 0) return E_BAD_RESPONSE;
  // Copies exactly four bytes, NULs included: "SKELDATA" gives "DATA". Every success therefore
  // leaves a status of four characters, which WaitFormatProgress relies on when it indexes them.
  status->assign(reinterpret_cast<const char*>(frame + 4), 4);
  return S_OK;
}

HRESULT KelProtocol::ExpectToken(const char* token, uint32_t timeout_ms) {
  uint8_t frame[kKelFrameSize];
  const HRESULT r = ReadFrame(frame, timeout_ms);
  if (Failed(r)) return r;
  // Only the token's own length is compared, so whatever follows it in the frame is ignored. A
  // shorter token accepts more: "SKELRDY" also matches a frame starting with "SKELRDY.".
  const size_t n = std::min<size_t>(std::strlen(token), kKelFrameSize);
  return std::memcmp(frame, token, n) == 0 ? S_OK : E_BAD_RESPONSE;
}

// Takes one status frame off the bulk pipe. Each call consumes the frame, so the data senders must
// call it once per block to stay in step with the player.
HRESULT KelProtocol::CheckDataStatus() {
  std::string status;
  const HRESULT r = ReadStatus(&status, kIoTimeoutMs);
  if (Failed(r)) return r;
  if (status == "DATA") return S_OK;
  if (status == "CRCF") return E_CRC;
  if (status == "FULL") return E_PLAYER_FULL;
  return E_DATA_BLOCK;
}

// Waits for the player before sending, since a command that arrives too early may be refused.
// Success means only that the command was accepted; bulk data that belongs to it is still to be
// exchanged by the caller.
HRESULT KelProtocol::ReadyCommand(uint8_t command, uint16_t value, uint16_t index) {
  const HRESULT r = WaitReady();
  if (Failed(r)) return r;
  return SendCommand(command, value, index);
}

// ---- commands ----------------------------------------------------------------------------------

HRESULT KelProtocol::GetDeviceRecord(uint8_t record[kKelDeviceRecordSize]) {
  HRESULT r = ReadyCommand(kKelGetDeviceRecord, 0, 0);
  if (Succeeded(r)) r = ReadExact(record, kKelDeviceRecordSize, kIoTimeoutMs);
  return r;
}

HRESULT KelProtocol::GetSupportedType(uint16_t index, uint32_t* code) {
  HRESULT r = ReadyCommand(kKelGetSupportedTypes, index, 0);
  // The reply is taken whole at 128 bytes although only its first word, the type code, is used.
  uint8_t reply[128];
  if (Succeeded(r)) r = ReadExact(reply, sizeof reply, kIoTimeoutMs);
  if (Succeeded(r)) *code = KelLe32(reply);
  return r;
}

HRESULT KelProtocol::GetStorageRecord(uint16_t storage, uint8_t record[kKelStorageRecordSize]) {
  HRESULT r = ReadyCommand(kKelGetStorageRecord, storage, 0);
  if (Succeeded(r)) r = ReadExact(record, kKelStorageRecordSize, kIoTimeoutMs);
  if (Failed(r)) return r;
  // The version is judged after the read, so the caller's buffer already holds the received bytes
  // even when the answer is an error.
  const uint32_t version = KelLe32(record);
  if (version == 0) return E_END_OF_FILE;
  if (version != 1) return E_STORAGE_VERSION;
  return S_OK;
}

HRESULT KelProtocol::GetFileRecord(uint16_t storage, uint16_t index, uint8_t record[kKelFileRecordSize]) {
  HRESULT r = ReadyCommand(kKelGetFileRecord, storage, index);
  if (Succeeded(r)) r = ReadExact(record, kKelFileRecordSize, kIoTimeoutMs);
  if (Failed(r)) return r;
  const uint32_t fid = KelLe32(record);
  // Both an id of 0 and one of all ones mark an empty slot, so a caller can count the index
  // upwards until E_END_OF_FILE.
  if (fid == 0 || fid == 0xFFFFFFFF) return E_END_OF_FILE;
  return S_OK;
}

// Success says only that the command was accepted. How far the format has got is read afterwards,
// one frame at a time, with WaitFormatProgress.
HRESULT KelProtocol::Format(uint16_t storage) { return SendCommand(kKelFormat, storage, 0); }

HRESULT KelProtocol::StartUpload(uint16_t storage) {
  HRESULT r = ReadyCommand(kKelStartUpload, storage, 0);
  // This token only opens the transfer. The first block sent afterwards still waits for a "DATA"
  // status frame of its own.
  if (Succeeded(r)) r = ExpectToken("SKELRDY.", kIoTimeoutMs);
  return r;
}

HRESULT KelProtocol::StartUploadVariant(uint16_t storage) {
  HRESULT r = ReadyCommand(kKelStartUploadVariant, storage, 0);
  if (Succeeded(r)) r = ExpectToken("SKELRDY.", kIoTimeoutMs);
  return r;
}

HRESULT KelProtocol::StartDownload(uint16_t storage, const uint8_t record[kKelFileRecordSize]) {
  HRESULT r = ReadyCommand(kKelStartDownload, storage, 0);
  // The player asks for the record with this token before it is written, and its verdict on the
  // file follows as a status frame. After "RDY." the content is fetched with ReadDataBlock.
  if (Succeeded(r)) r = ExpectToken("SKELUPLD", kIoTimeoutMs);
  if (Succeeded(r)) r = WriteExact(record, kKelFileRecordSize, kIoTimeoutMs);
  std::string status;
  if (Succeeded(r)) r = ReadStatus(&status, kIoTimeoutMs);
  if (Failed(r)) return r;
  if (status == "RDY.") return S_OK;
  if (status == "NOFL") return E_NOT_FOUND;
  if (status == "NOAC") return E_TRANSFER_NOT_ALLOWED;
  return E_DATA_BLOCK;
}

HRESULT KelProtocol::GetButtonStatus(uint32_t* buttons) {
  uint32_t words[3];
  // Uses Control and not SendCommand because the first word is the answer itself: a button value
  // other than 1 would be taken for a refused command. Only 0xFFFFFFFF means failure.
  // GetBatteryLevel and GetCounterMinutes follow the same rule.
  const HRESULT r = Control(kKelGetButtonStatus, 0, 0, words);
  if (Failed(r)) return r;
  if (words[0] == 0xFFFFFFFF) return E_KEL_COMMAND;
  *buttons = words[0];
  return S_OK;
}

HRESULT KelProtocol::DeleteFile(uint16_t storage, const uint8_t record[kKelFileRecordSize]) {
  HRESULT r = ReadyCommand(kKelDeleteFile, storage, 0);
  // Two tokens frame the deletion: "SKELDELS" invites the record that names the file, and
  // "SKELDELD" confirms the file is deleted. Until the second arrives, the outcome is not known to
  // be a success.
  if (Succeeded(r)) r = ExpectToken("SKELDELS", kIoTimeoutMs);
  if (Succeeded(r)) r = WriteExact(record, kKelFileRecordSize, kIoTimeoutMs);
  if (Succeeded(r)) r = ExpectToken("SKELDELD", kIoTimeoutMs);
  return r;
}

HRESULT KelProtocol::WriteOwnerInfo(const uint8_t record[kKelOwnerRecordSize]) {
  HRESULT r = ReadyCommand(kKelWriteOwnerInfo, 0, 0);
  if (Succeeded(r)) r = ExpectToken("SKELPRFS", kIoTimeoutMs);
  if (Succeeded(r)) r = WriteExact(record, kKelOwnerRecordSize, kIoTimeoutMs);
  if (Succeeded(r)) r = ExpectToken("SKELPRFD", kIoTimeoutMs);
  return r;
}

HRESULT KelProtocol::ReadOwnerInfo(uint8_t record[kKelOwnerRecordSize]) {
  HRESULT r = ReadyCommand(kKelReadOwnerInfo, 0, 0);
  if (Succeeded(r)) r = ReadExact(record, kKelOwnerRecordSize, kIoTimeoutMs);
  return r;
}

HRESULT KelProtocol::SetClock(uint32_t clock) {
  // The 32 bits are split over the two 16-bit arguments, high half first: 0x12345678 travels as
  // value 0x1234 and index 0x5678.
  return SendCommand(kKelSetClock, static_cast<uint16_t>(clock >> 16), static_cast<uint16_t>(clock));
}

HRESULT KelProtocol::ReadWordList(uint8_t* buffer, uint32_t size) {
  if (buffer == nullptr || size < 128) return E_OUT_OF_RANGE;
  HRESULT r = SendCommand(kKelReadWordList, 0, 0);
  // Reads 128 bytes whatever the buffer's size, so a larger buffer keeps its old content past that
  // point.
  if (Succeeded(r)) r = ReadExact(buffer, 128, kIoTimeoutMs);
  return r;
}

HRESULT KelProtocol::GetDatabaseSize(uint32_t* size) {
  HRESULT r = ReadyCommand(kKelGetDatabaseSize, 0, 0);
  uint8_t frame[kKelFrameSize];
  // Reads the raw frame because ReadStatus would drop everything after the status characters, and
  // the size sits in bytes 8-11.
  if (Succeeded(r)) r = ReadFrame(frame, kIoTimeoutMs);
  if (Failed(r)) return r;
  if (std::memcmp(frame, "SKELNODB", 8) == 0) return E_DATABASE_MISSING;
  if (std::memcmp(frame, "SKELDBSE", 8) != 0) return E_BAD_RESPONSE;
  *size = KelLe32(frame + 8);
  return S_OK;
}

HRESULT KelProtocol::GetBatteryLevel(uint32_t* level) {
  uint32_t words[3];
  const HRESULT r = Control(kKelGetBatteryLevel, 0, 0, words);
  if (Failed(r)) return r;
  if (words[0] == 0xFFFFFFFF) return E_KEL_COMMAND;
  *level = words[0];
  return S_OK;
}

HRESULT KelProtocol::StartRecordReplace(uint16_t storage) {
  HRESULT r = ReadyCommand(kKelStartRecordReplace, storage, 0);
  if (Succeeded(r)) r = ExpectToken("SKELRDY.", kIoTimeoutMs);
  return r;
}

HRESULT KelProtocol::ResetSettings() { return ReadyCommand(kKelResetSettings, 0, 0); }

HRESULT KelProtocol::StartDatabaseWrite(uint32_t size) {
  // The check must come before the cast below: 0x10000 would be cut to 0 and announce an empty
  // database. The largest size accepted is 65535.
  if (size > 0xFFFF) {
    OSTAK_TRACE("database image of %u bytes does not fit the 16-bit size of command 135\n", size);
    return E_OUT_OF_RANGE;
  }
  HRESULT r = ReadyCommand(kKelStartDatabaseWrite, static_cast<uint16_t>(size), 0);
  if (Succeeded(r)) r = ExpectToken("SKELRDY.", kIoTimeoutMs);
  return r;
}

HRESULT KelProtocol::RunMemoryTest(uint16_t a, uint16_t b) {
  HRESULT r = SendCommand(kKelRunMemoryTest, a, b);
  if (Failed(r)) return r;
  std::string status;
  // Any failure to read the verdict, a timeout included, is reported as a bad response, so the
  // caller cannot tell a lost player from an odd reply here.
  if (Failed(ReadStatus(&status, kLongIoTimeoutMs))) return E_BAD_RESPONSE;
  if (status == "DONE") return S_OK;
  if (status == "EROR") return E_MEMORY_TEST;
  return E_BAD_RESPONSE;
}

HRESULT KelProtocol::GetIdentifyBlock(uint8_t block[512]) {
  HRESULT r = ReadyCommand(kKelGetIdentifyBlock, 0, 0);
  if (Succeeded(r)) r = ReadExact(block, 512, kIoTimeoutMs);
  return r;
}

HRESULT KelProtocol::GetCounterMinutes(uint32_t* minutes) {
  uint32_t words[3];
  const HRESULT r = Control(kKelGetCounter, 0, 0, words);
  if (Failed(r)) return r;
  if (words[0] == 0xFFFFFFFF) return E_KEL_COMMAND;
  *minutes = words[0] / 60;
  return S_OK;
}

HRESULT KelProtocol::GetBatteryTelemetry(uint8_t block[64]) {
  HRESULT r = ReadyCommand(kKelGetBatteryTelemetry, 0, 0);
  if (Succeeded(r)) r = ReadExact(block, 64, kIoTimeoutMs);
  return r;
}

HRESULT KelProtocol::SendText(const std::string& text, uint16_t value) {
  // The length sent includes the terminating NUL and must fit 16 bits, so the longest text is
  // 65534 bytes.
  if (text.size() + 1 > 0xFFFF) return E_OUT_OF_RANGE;
  // The length takes the command's value argument, and the caller's value moves to the index
  // argument.
  HRESULT r = ReadyCommand(kKelSendText, static_cast<uint16_t>(text.size() + 1), value);
  if (Succeeded(r)) r = ExpectToken("SKELRDY", kIoTimeoutMs);
  if (Succeeded(r)) r = WriteExact(text.c_str(), static_cast<uint32_t>(text.size() + 1), kIoTimeoutMs);
  // The same token arrives twice: once to invite the text and once more to acknowledge it. Both
  // must be read, or the second would be taken as the reply to a later command.
  if (Succeeded(r)) r = ExpectToken("SKELRDY", kIoTimeoutMs);
  return r;
}

HRESULT KelProtocol::ReadButtonFrame(uint8_t frame[64]) {
  HRESULT r = ReadyCommand(kKelReadButtonFrame, 0, 0);
  if (Succeeded(r)) r = ReadExact(frame, 64, kIoTimeoutMs);
  return r;
}

// ---- data transfers ----------------------------------------------------------------------------

HRESULT KelProtocol::WriteDataBlock(const uint8_t* block) {
  // Carries no size, because a block sent this way is always kKelDataBlockSize bytes; shorter data
  // must be padded by the caller or sent with SendSizedPiece.
  HRESULT r = WriteFrame("CKELDATA");
  if (Succeeded(r)) r = WriteExact(block, kKelDataBlockSize, kIoTimeoutMs);
  return r;
}

HRESULT KelProtocol::CheckDataStatusResending() {
  // Each resend is followed by a new status read. With kMaxResends at 3, a block rejected every
  // time is resent after the first, second and third "CRCF", and the fourth is returned as E_CRC.
  // Without a remembered block the first one is returned directly.
  for (uint32_t resends = 0;; ++resends) {
    const HRESULT r = CheckDataStatus();
    // The player checks a block's CRC after taking it and says so before the next one: a
    // "CRCF" here rejects the block sent last, which goes again.
    if (r != E_CRC || (last_block_ == nullptr && last_piece_ == nullptr) || resends == kMaxResends) return r;
    OSTAK_TRACE("player rejected the last block (CRC); sending it again\n");
    HRESULT w;
    if (last_block_ != nullptr) {
      w = WriteDataBlock(last_block_);
    } else {
      w = WriteFrame("CKELDATA", &last_piece_size_);
      if (Succeeded(w)) w = WriteExact(last_piece_, last_piece_size_, kLongIoTimeoutMs);
    }
    if (Failed(w)) return w;
  }
}

HRESULT KelProtocol::SendDataBlock(const uint8_t block[kKelDataBlockSize]) {
  HRESULT r = CheckDataStatusResending();
  if (Failed(r)) return r;
  r = WriteDataBlock(block);
  if (Failed(r)) return r;
  // Remembered only once the block is fully written. Clearing last_piece_ keeps at most one of the
  // two pointers set, so a resend repeats the right kind of frame.
  last_block_ = block;
  last_piece_ = nullptr;
  return S_OK;
}

HRESULT KelProtocol::SendSizedPiece(const uint8_t* data, uint32_t n) {
  HRESULT r = CheckDataStatusResending();
  if (Succeeded(r)) r = WriteFrame("CKELDATA", &n);
  if (Succeeded(r)) r = WriteExact(data, n, kLongIoTimeoutMs);
  if (Failed(r)) return r;
  last_block_ = nullptr;
  last_piece_ = data;
  // The length is kept with the pointer because pieces vary in size, and a resend must announce
  // the same count in its frame.
  last_piece_size_ = n;
  return S_OK;
}

HRESULT KelProtocol::SendSizedData(const uint8_t* data, uint32_t n) {
  // Uses the plain check, so a "CRCF" is answered as E_CRC and nothing is sent again. The
  // remembered block and piece are left untouched.
  HRESULT r = CheckDataStatus();
  if (Succeeded(r)) r = WriteFrame("CKELDATA", &n);
  if (Succeeded(r)) r = WriteExact(data, n, kLongIoTimeoutMs);
  return r;
}

HRESULT KelProtocol::SendFileInfo(const uint8_t record[kKelFileRecordSize]) {
  // This status belongs to the last data block, which can still be resent here. The file record
  // itself gets no second try: a "CRCF" after it becomes E_CRC.
  HRESULT r = CheckDataStatusResending();
  if (Succeeded(r)) r = WriteFrame("CKELINFO");
  if (Succeeded(r)) r = WriteExact(record, kKelFileRecordSize, kIoTimeoutMs);
  std::string status;
  if (Succeeded(r)) r = ReadStatus(&status, kIoTimeoutMs);
  if (Failed(r)) return r;
  // Once the player has answered the record, the upload's buffers are no longer needed and the
  // caller may free them. Forgetting them also stops a later transfer from resending old data.
  last_block_ = nullptr;
  last_piece_ = nullptr;
  // "DONE" alone is not yet success; the player must also report ready, so the next command does
  // not meet it still busy.
  if (status == "DONE") return WaitReady();
  if (status == "FULL") return E_PLAYER_FULL;
  if (status == "CRCF") return E_CRC;
  return E_STATE_DISAGREES;
}

HRESULT KelProtocol::ReadDataBlock(uint8_t block[kKelDataBlockSize]) {
  // The host asks for every block with its own frame, and the player answers with a block or with
  // the end. Blocks are read at the full 0x4000 bytes, the last one included.
  HRESULT r = WriteFrame("CKELDATA");
  std::string status;
  if (Succeeded(r)) r = ReadStatus(&status, kIoTimeoutMs);
  if (Failed(r)) return r;
  if (status == "DATA") return ReadExact(block, kKelDataBlockSize, kIoTimeoutMs);
  if (status == "DONE") return E_END_OF_FILE;
  return E_BAD_RESPONSE;
}

HRESULT KelProtocol::ReadDatabaseBlock(uint8_t block[kKelDataBlockSize], uint32_t* n) {
  *n = 0;
  HRESULT r = WriteFrame("CKELDATA");
  std::string status;
  if (Succeeded(r)) r = ReadStatus(&status, kIoTimeoutMs);
  if (Failed(r)) return r;
  // Here the end is a success with *n at 0, unlike ReadDataBlock, which answers E_END_OF_FILE. A
  // caller looping on the result alone would not stop.
  if (status == "DONE") return S_OK;
  if (status != "DATA") return E_DATA_BLOCK;
  r = ReadExact(block, kKelDataBlockSize, kIoTimeoutMs);
  if (Succeeded(r)) *n = kKelDataBlockSize;
  return r;
}

HRESULT KelProtocol::SendDatabaseBlock(const uint8_t* data, uint32_t n) {
  HRESULT r = CheckDataStatus();
  // No size is sent with the frame even though n may vary; the player learns only the total, from
  // StartDatabaseWrite.
  if (Succeeded(r)) r = WriteFrame("CKELDATA");
  if (Succeeded(r)) r = WriteExact(data, n, kIoTimeoutMs);
  return r;
}

HRESULT KelProtocol::FinishDatabaseWrite() {
  // Collects the verdict on the last database block before announcing the end. Unlike
  // SendFileInfo, no record follows the "CKELINFO" frame.
  HRESULT r = CheckDataStatus();
  if (Succeeded(r)) r = WriteFrame("CKELINFO");
  if (Succeeded(r)) r = ExpectToken("SKELDONE", kIoTimeoutMs);
  if (Succeeded(r)) r = WaitReady();
  return r;
}

HRESULT KelProtocol::AbortUpload() {
  // The caller may drop its buffers after an abort, so the pointers are cleared before anything
  // can fail.
  last_block_ = nullptr;
  last_piece_ = nullptr;
  HRESULT r = WriteFrame("CKELABRT");
  if (Succeeded(r)) r = WaitReady();
  if (Failed(r)) return r;
  // The abort closed the player's session; open it again so that the caller's Close matches.
  open_count_ = 0;
  // The count restarts from 0 whatever it was before, so two open sessions become one. A failed
  // reopen leaves it at 0, and CloseAll then has nothing to send; the abort itself still counts as
  // done.
  if (Succeeded(SendCommand(kKelOpen, 0, 0))) ++open_count_;
  return S_OK;
}

HRESULT KelProtocol::AbortAfterStatus() {
  // Takes the status frame still due for the last block off the pipe, so it is not read as the
  // answer to the abort. If that status is not "DATA", its error is returned and no abort is sent.
  const HRESULT r = CheckDataStatus();
  if (Failed(r)) return r;
  return AbortUpload();
}

// Reads one frame per call; the caller repeats it until the value is 100. "PR45" gives 45, and
// since two digits end at 99, only "FMTD" can give 100.
HRESULT KelProtocol::WaitFormatProgress(uint32_t* percent) {
  std::string status;
  const HRESULT r = ReadStatus(&status, kFormatTimeoutMs);
  if (Failed(r)) return r;
  if (status == "FMTD") {
    *percent = 100;
    return S_OK;
  }
  if (status.compare(0, 2, "PR") == 0 && std::isdigit(static_cast<unsigned char>(status[2])) &&
      std::isdigit(static_cast<unsigned char>(status[3]))) {
    *percent = static_cast<uint32_t>((status[2] - '0') * 10 + (status[3] - '0'));
    return S_OK;
  }
  return E_BAD_RESPONSE;
}

HRESULT KelProtocol::ReadFirmwarePhase(char end, IProgressSink* sink) {
  // Bounded by frames as well as by the timeout of each read, so a player that keeps reporting
  // progress cannot hold the caller forever.
  for (uint32_t frames = 0; frames < kMaxProgressFrames; ++frames) {
    uint8_t frame[kKelFrameSize];
    const HRESULT r = ReadFrame(frame, kFirmwareTimeoutMs);
    if (Failed(r)) return r;
    // The closing frame starts with the awaited character. After '$' the next byte must be 0, a
    // clean start, while after '%' it is not looked at.
    if (frame[0] == static_cast<uint8_t>(end)) return frame[1] == 0 || end == '%' ? S_OK : E_BAD_RESPONSE;
    if (frame[0] != 'P') return E_BAD_RESPONSE;
    // A frame "P42" reports 42 of 100. One without two digits is skipped but still counts towards
    // the frame limit.
    if (sink != nullptr && std::isdigit(frame[1]) && std::isdigit(frame[2]))
      sink->Progress(static_cast<uint32_t>((frame[1] - '0') * 10 + (frame[2] - '0')), 100);
  }
  return E_BAD_RESPONSE;  // a player that only ever reports progress
}

HRESULT KelProtocol::StartFirmwareUpgrade(uint32_t size, int32_t* code, IProgressSink* sink) {
  HRESULT r = WaitReady();
  if (Failed(r)) return r;
  for (int attempt = 0; attempt < 5; ++attempt) {
    uint32_t words[3];
    r = Control(kKelStartFirmware, 1, 0, words);
    if (Failed(r)) return r;
    const int32_t second = static_cast<int32_t>(words[1]);
    // Must be tested before the sign check below: 0x80000101 has its top bit set and would
    // otherwise count as a failure.
    if (words[1] == 0x80000101) break;
    if (second < 0) return E_FIRMWARE_START;
    // A non-negative answer means try again. Five attempts have four pauses between them, 1200 ms
    // in all; after the fifth, the phase read that follows decides.
    if (attempt < 4) host::Sleep(300);
  }
  r = ReadFirmwarePhase('%', sink);
  if (Failed(r)) return r;
  host::Sleep(4);
  uint8_t frame[kKelFrameSize] = {};
  // The image size goes at the start of this frame, not at byte 8 as in the token frames, because
  // there is no token.
  KelPutLe32(frame, size);
  r = WriteExact(frame, kKelFrameSize, kIoTimeoutMs);
  if (Failed(r)) return r;
  r = ReadFirmwarePhase('$', sink);
  if (Failed(r)) return r;
  *code = 0;
  return S_OK;
}

HRESULT KelProtocol::SendFirmwareBlock(const uint8_t block[kKelFirmwareBlockSize], int32_t* code) {
  host::Sleep(4);
  HRESULT r = WriteExact(block, kKelFirmwareBlockSize, kIoTimeoutMs);
  if (Failed(r)) return r;
  uint8_t frame[kKelFrameSize];
  for (uint32_t reads = 0;; ++reads) {
    // Only a timeout is tried again, so ten reads of 5 seconds allow the player about 50 seconds
    // per block. Other failures leave the loop at once.
    if (reads == kMaxFirmwareReplyReads) return E_TIMEOUT;
    r = ReadFrame(frame, kIoTimeoutMs);
    if (r != E_TIMEOUT) break;
  }
  if (Failed(r)) return r;
  if (frame[0] != '$') return E_BAD_RESPONSE;
  // The byte is read as signed, so 0xFF becomes -1 and fails the range check instead of passing as
  // 255.
  const int32_t value = static_cast<int8_t>(frame[1]);
  if (value < 0 || value > 2) {
    OSTAK_TRACE("Got error %d when continuing firmware upgrade.\n", value);
    return E_BAD_RESPONSE;
  }
  *code = value;
  return S_OK;
}

// ---- file types and records --------------------------------------------------------------------

HRESULT FileTypeFromCode(uint32_t code, std::string* type, std::string* codec) {
  for (const TypeRow& row : kTypes) {
    if (row.code == code) {
      *type = row.type;
      *codec = row.codec;
      return S_OK;
    }
  }
  return E_FAIL;
}

void FileTypeFromCodeLoose(uint32_t code, std::string* type, std::string* codec) {
  if (Succeeded(FileTypeFromCode(code, type, codec))) return;
  // Second try for codes stored in the other byte order: 0x3347504D is unknown, but reversed it is
  // 0x4D504733, the code of "MPG3".
  if (Succeeded(FileTypeFromCode(ByteSwap(code), type, codec))) return;
  type->clear();
  // Spells an unknown code from its top byte down and stops at the first zero byte, so 0x41420000
  // gives "AB".
  for (int shift = 24; shift >= 0; shift -= 8) {
    const char c = static_cast<char>(code >> shift);
    if (c == '\0') break;
    *type += c;
  }
  codec->clear();
}

// Not an exact reverse of kTypes: "i2c" yields a code the table lacks, while wave tunes and
// preferences give 0.
uint32_t FileTypeToCode(const std::string& type, const std::string& codec) {
  if (EqualsNoCase(type, "tune")) {
    if (EqualsNoCase(codec, "mp3")) return KelTypeCode("MPG3");
    if (EqualsNoCase(codec, "wma")) return KelTypeCode("WMA ");
    if (EqualsNoCase(codec, "aac")) return KelTypeCode("AAC ");
    if (EqualsNoCase(codec, "aclp")) return KelTypeCode("ACLP");
    return 0;
  }
  if (EqualsNoCase(type, "i2c")) return KelTypeCode("KELX");
  if (EqualsNoCase(type, "binary")) return KelTypeCode("BIN ");
  if (EqualsNoCase(type, "playlist")) return KelTypeCode("PLS ");
  if (EqualsNoCase(type, "pako")) return KelTypeCode("PAKO");
  return 0;
}

HRESULT StorageRecordToAttributes(IAttributeSet* bag, const uint8_t record[kKelStorageRecordSize],
                                  uint32_t record_block_size, uint32_t wanted_block_size) {
  if (bag == nullptr || record_block_size == 0 || wanted_block_size == 0) return E_INVALIDARG;
  const uint32_t type = KelLe32(record + 4);
  // Only types 1 to 3 pass through; any other number is stored as 0.
  bag->SetInt("storage_type", type >= 1 && type <= 3 ? static_cast<int32_t>(type) : 0);
  bag->SetString("name", KelFieldText(record + 64, 64));
  bag->SetString("serial", KelBytesToHex(record + 128, 16));
  // Keeps all 32 bytes, while the hex text above covers only the first 16.
  bag->SetBinary("serial_raw", record + 128, 32);
  // The sums are taken in 64 bits: counts near 2^32 must not wrap into a small "fits" answer.
  uint64_t size = KelLe32(record + 16), used = KelLe32(record + 20), free_blocks = KelLe32(record + 24),
           bad = KelLe32(record + 28);
  // Makes the counts add up when the record claims more than its size. With size 100, used 70, bad
  // 10 and free 40, free is cut to 20. With size 60 instead, used and bad alone exceed it, so size
  // is raised to 80 and free becomes 0. Used and bad are always believed.
  if (used + bad + free_blocks > size) {
    if (size < used + bad) {
      size = used + bad;
      free_blocks = 0;
    } else {
      free_blocks = size - bad - used;
    }
  }
  if (wanted_block_size < record_block_size) {
    // Smaller wanted blocks multiply the counts: from 2048 to 512 the factor is 4, and 10 blocks
    // become 40. The factor is a whole-number division, so the conversion is exact only when one
    // size is a multiple of the other.
    const uint64_t f = record_block_size / wanted_block_size;
    size *= f, used *= f, free_blocks *= f, bad *= f;
  } else if (wanted_block_size > record_block_size) {
    const uint64_t f = wanted_block_size / record_block_size;
    // Each count is rounded down on its own: from 512 to 4096 the factor is 8, and 20 blocks
    // become 2. The parts may then add up to less than the size.
    size /= f, used /= f, free_blocks /= f, bad /= f;
  }
  bag->SetInt("block_size", static_cast<int32_t>(wanted_block_size));
  bag->SetInt64("used_in_blocks", static_cast<int64_t>(used));
  bag->SetInt64("free_in_blocks", static_cast<int64_t>(free_blocks));
  bag->SetInt64("bad_in_blocks", static_cast<int64_t>(bad));
  bag->SetInt64("size_in_blocks", static_cast<int64_t>(size));
  // Byte counts come from the converted block counts, so they carry the same rounding.
  bag->SetInt64("used_in_bytes", static_cast<int64_t>(used * wanted_block_size));
  bag->SetInt64("free_in_bytes", static_cast<int64_t>(free_blocks * wanted_block_size));
  bag->SetInt64("bad_in_bytes", static_cast<int64_t>(bad * wanted_block_size));
  bag->SetInt64("size_in_bytes", static_cast<int64_t>(size * wanted_block_size));
  return S_OK;
}

HRESULT CompareTrackTags(RefPtr<IAttributeSet> first, RefPtr<IAttributeSet> second, bool* changed) {
  static const char* const kKeys[] = {"artist", "genre", "source", "title", "tracknr", "year"};
  *changed = false;
  for (const char* key : kKeys) {
    int32_t a = 0, b = 0;
    // A tag missing from either bag, or held with different types, is not compared, so a tag that
    // only the second bag has does not count as a change.
    if (Failed(first->GetFieldType(key, &a)) || Failed(second->GetFieldType(key, &b)) || a != b) continue;
    bool differs = false;
    if (a == kFieldInt32) {
      differs = first->GetInt(key) != second->GetInt(key);
    } else if (a == kFieldInt64) {
      differs = first->GetInt64(key) != second->GetInt64(key);
    } else if (a == kFieldString) {
      differs = first->GetString(key) != second->GetString(key);
    }
    if (differs) {
      *changed = true;
      // One difference is enough, because the copy below covers the whole key list and not just
      // the tag that differed.
      break;
    }
  }
  if (!*changed) return S_OK;
  return CopyAttributesOnly(first, second, {std::begin(kKeys), std::end(kKeys)});
}

}  // namespace ostak
