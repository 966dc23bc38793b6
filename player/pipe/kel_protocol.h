// KelProtocol: the command protocol of the older player generation over the vendor USB pipe.
// Every exchange is built from three primitives: a vendor control request carrying a command
// number and two 16-bit arguments, answered by three 32-bit words; 64-byte frames on the bulk
// pipes carrying ASCII tokens ("SKEL..." from the player, "CKEL..." from the host); and raw data
// blocks. A channel makes one on the stack per operation; its destructor closes every session
// still open, so no path leaves one behind.
//
// Also here: the record layouts, the file-type code table, the storage-record reader and the
// track-tag comparison shared by the channels.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "core/attribute_set.h"
#include "core/callbacks.h"
#include "core/result.h"
#include "transport/pipe/usb_pipe.h"

namespace ostak {

// Sizes on the wire.
constexpr uint32_t kKelFrameSize = 64;
constexpr uint32_t kKelDataBlockSize = 0x4000;
constexpr uint32_t kKelFirmwareBlockSize = 8192;
constexpr uint32_t kKelFileRecordSize = 2048;
constexpr uint32_t kKelOwnerRecordSize = 2048;
constexpr uint32_t kKelDeviceRecordSize = 256;
constexpr uint32_t kKelStorageRecordSize = 256;
constexpr uint32_t kKelDatabaseEntrySize = 256;

// The 8 bytes the players send in place of a status frame when they are full ("FULL").
constexpr std::array<uint8_t, 8> kKelFullMarker = {0xFF, 0x46, 0x55, 0x4C, 0x4C, 0x00, 0xA5, 0x5A};

// Command numbers.
enum KelCommand : uint8_t {
  kKelWaitReady = 96,
  kKelGetStatus = 97,
  kKelGetDeviceRecord = 98,
  kKelGetSupportedTypes = 99,
  kKelOpen = 101,
  kKelClose = 102,
  kKelGetStorageRecord = 104,
  kKelGetFileRecord = 105,
  kKelFormat = 106,
  kKelStartFirmware = 107,
  kKelStartUpload = 108,
  kKelStartDownload = 112,
  kKelVendor117 = 117,
  kKelGetButtonStatus = 118,
  kKelVendor119 = 119,
  kKelDeleteFile = 120,
  kKelWriteOwnerInfo = 121,
  kKelReadOwnerInfo = 122,
  kKelSetClock = 123,
  kKelReadWordList = 128,
  kKelGetDatabaseSize = 130,
  kKelGetBatteryLevel = 132,
  kKelStartRecordReplace = 133,
  kKelResetSettings = 134,
  kKelStartDatabaseWrite = 135,
  kKelStartUploadVariant = 136,
  kKelRunMemoryTest = 137,
  kKelGetIdentifyBlock = 138,
  kKelGetCounter = 140,
  kKelGetBatteryTelemetry = 141,
  kKelSendText = 142,
  kKelReadButtonFrame = 144,
  kKelVendor145 = 145,
};

// Common file-record fields (offsets into the 2048-byte record).
namespace kel_record {
constexpr uint32_t kFid = 0;
constexpr uint32_t kLength = 8;
constexpr uint32_t kDuration = 12;
constexpr uint32_t kCtime = 16;
constexpr uint32_t kFlags = 20;
constexpr uint32_t kType = 24;
constexpr uint32_t kChannels = 34;
constexpr uint32_t kSampleRate = 36;
constexpr uint32_t kByteRate = 40;
// Flag bits.
constexpr uint32_t kFlagAutosync = 0x800000;
constexpr uint32_t kFlagRecorded = 0x8000000;
constexpr uint32_t kFlagUtf8 = 0x1000000;
constexpr uint32_t kFlagTitleUtf8 = 0x400000;
constexpr uint32_t kFlagTrack = 0xA01;
constexpr uint32_t kFlagEvery = 0x110;
}  // namespace kel_record

// Status word bits (command 97).
constexpr uint32_t KelStatusMode(uint32_t status) { return (status >> 8) & 0xF; }
constexpr bool KelStatusRecovery(uint32_t status) { return KelStatusMode(status) == 0x7; }
constexpr bool KelStatusBusy(uint32_t status) { return KelStatusMode(status) == 0xF; }
constexpr uint32_t KelStatusFlavour(uint32_t status) { return (status >> 20) & 0xF; }

// Little-endian words in records.
uint32_t KelLe32(const uint8_t* p);
void KelPutLe32(uint8_t* p, uint32_t value);
uint16_t KelLe16(const uint8_t* p);
void KelPutLe16(uint8_t* p, uint16_t value);
// The text of a fixed-width field: up to its first NUL, at most `width` bytes, as stored.
std::string KelFieldText(const uint8_t* field, size_t width);

class KelProtocol {
 public:
  explicit KelProtocol(IUsbPipe* pipe) : pipe_(pipe) {}
  ~KelProtocol() { CloseAll(); }
  KelProtocol(const KelProtocol&) = delete;
  KelProtocol& operator=(const KelProtocol&) = delete;

  // Primitives.
  // The control request and its three reply words.
  HRESULT Control(uint8_t command, uint16_t value, uint16_t index, uint32_t words[3]);
  // Reply word 1 is success; 0 or 0xFFFFFFFF 0xC0049013; the request echoed 0xC004901E.
  HRESULT SendCommand(uint8_t command, uint16_t value, uint16_t index);
  // Polls command 96 every 100 ms for 5 s: 1 success, 0xFFFFFFFF 0xC0049013, time up
  // 0xC0049014; a transport failure is answered at once.
  HRESULT WaitReady();
  HRESULT GetStatus(uint32_t* status);
  HRESULT Open();
  HRESULT Close();
  // Closes every session this object opened, each close tried up to kCloseTries times; stops
  // at the first close that never went through and answers its failure.
  HRESULT CloseAll();
  // Ends an operation: CloseAll, then the operation's result, unless the operation succeeded
  // and a session could not be closed, which is then the answer (the player would otherwise
  // meet the next command busy while the caller was told all went well).
  HRESULT Finish(HRESULT result);
  int32_t open_count() const { return open_count_; }

  HRESULT ReadFrame(uint8_t frame[kKelFrameSize], uint32_t timeout_ms);
  // A zero-filled 64-byte frame beginning with the token; `size`, when given, at bytes 8-11.
  HRESULT WriteFrame(const char* token, const uint32_t* size = nullptr);
  // A status frame's four characters ("FULL" for the full marker); else 0xC0049017.
  HRESULT ReadStatus(std::string* status, uint32_t timeout_ms);
  HRESULT ExpectToken(const char* token, uint32_t timeout_ms);
  // "DATA" success, "CRCF" 0xC0049018, "FULL" 0xC0049002, other 0xC0049019.
  HRESULT CheckDataStatus();

  // Commands.
  HRESULT GetDeviceRecord(uint8_t record[kKelDeviceRecordSize]);
  HRESULT GetSupportedType(uint16_t index, uint32_t* code);
  // Version 0: 0xC004000C (no storage there); other than 1: 0xC0049016.
  HRESULT GetStorageRecord(uint16_t storage, uint8_t record[kKelStorageRecordSize]);
  // Past the last file: 0xC004000C.
  HRESULT GetFileRecord(uint16_t storage, uint16_t index, uint8_t record[kKelFileRecordSize]);
  HRESULT Format(uint16_t storage);
  HRESULT StartUpload(uint16_t storage);
  HRESULT StartUploadVariant(uint16_t storage);
  // "RDY." success, "NOFL" 0xC0040002, "NOAC" 0xC004901B, other 0xC0049019.
  HRESULT StartDownload(uint16_t storage, const uint8_t record[kKelFileRecordSize]);
  HRESULT VendorCommand117(uint16_t value, uint16_t index) { return SendCommand(kKelVendor117, value, index); }
  HRESULT GetButtonStatus(uint32_t* buttons);
  HRESULT VendorCommand119(uint16_t a, uint8_t b) { return SendCommand(kKelVendor119, a, b); }
  HRESULT DeleteFile(uint16_t storage, const uint8_t record[kKelFileRecordSize]);
  HRESULT WriteOwnerInfo(const uint8_t record[kKelOwnerRecordSize]);
  HRESULT ReadOwnerInfo(uint8_t record[kKelOwnerRecordSize]);
  HRESULT SetClock(uint32_t clock);
  // At most 32 words into a buffer of at least 128 bytes (else 0xC004000A, nothing sent).
  HRESULT ReadWordList(uint8_t* buffer, uint32_t size);
  HRESULT GetDatabaseSize(uint32_t* size);
  HRESULT GetBatteryLevel(uint32_t* level);
  HRESULT StartRecordReplace(uint16_t storage);
  HRESULT ResetSettings();
  // The size travels in a 16-bit field: a larger database is refused (0xC004000A), never cut.
  HRESULT StartDatabaseWrite(uint32_t size);
  HRESULT RunMemoryTest(uint16_t a, uint16_t b);
  HRESULT GetIdentifyBlock(uint8_t block[512]);
  HRESULT GetCounterMinutes(uint32_t* minutes);
  HRESULT GetBatteryTelemetry(uint8_t block[64]);
  HRESULT SendText(const std::string& text, uint16_t value);
  HRESULT ReadButtonFrame(uint8_t frame[64]);
  HRESULT VendorCommand145(uint16_t a) { return SendCommand(kKelVendor145, a, 0); }

  // Data transfers.
  // CheckDataStatus, then "CKELDATA" and one 0x4000-byte block. A "CRCF" status refers to the
  // block sent before: that block is sent again (at most kMaxResends times) before this one.
  // The caller keeps each block unchanged until the next one has been sent (the channel
  // alternates two buffers), so a resend needs no copy.
  HRESULT SendDataBlock(const uint8_t block[kKelDataBlockSize]);
  HRESULT SendSizedData(const uint8_t* data, uint32_t n);
  // A sized data frame of the disk players' uploads. As for data blocks, a "CRCF" status refers
  // to the piece sent before, which goes again (at most kMaxResends times) before this one; the
  // caller keeps that piece unchanged until the next one has been sent.
  HRESULT SendSizedPiece(const uint8_t* data, uint32_t n);
  // "DONE" then WaitReady; "FULL" 0xC0049002; "CRCF" 0xC0049018; other 0xC004902A.
  HRESULT SendFileInfo(const uint8_t record[kKelFileRecordSize]);
  // "DATA" then the block; "DONE" 0xC004000C; other 0xC0049017.
  HRESULT ReadDataBlock(uint8_t block[kKelDataBlockSize]);
  // "DONE" gives n = 0; "DATA" a block, n = 0x4000; other 0xC0049019.
  HRESULT ReadDatabaseBlock(uint8_t block[kKelDataBlockSize], uint32_t* n);
  HRESULT SendDatabaseBlock(const uint8_t* data, uint32_t n);
  HRESULT FinishDatabaseWrite();
  // "CKELABRT", WaitReady, then a new session (the abort ends the player's); success once the
  // player was ready.
  HRESULT AbortUpload();
  HRESULT Abort() { return AbortUpload(); }
  HRESULT AbortAfterStatus();
  HRESULT WaitFormatProgress(uint32_t* percent);
  // Firmware: command 107 and its phases; the code output is 0 to start with block 0.
  HRESULT StartFirmwareUpgrade(uint32_t size, int32_t* code, IProgressSink* sink);
  // One 8192-byte block; the player's code: 0 restart the image, 1 or 2 go on.
  HRESULT SendFirmwareBlock(const uint8_t block[kKelFirmwareBlockSize], int32_t* code);

  static constexpr uint32_t kReadyTimeoutMs = 5000;
  static constexpr uint32_t kReadyPollMs = 100;
  static constexpr uint32_t kMaxResends = 3;
  static constexpr uint32_t kCloseTries = 4;
  static constexpr uint32_t kMaxProgressFrames = 1000;
  static constexpr uint32_t kMaxFirmwareReplyReads = 10;

 private:
  HRESULT ReadExact(void* buffer, uint32_t length, uint32_t timeout_ms);
  HRESULT WriteExact(const void* data, uint32_t length, uint32_t timeout_ms);
  HRESULT ReadyCommand(uint8_t command, uint16_t value, uint16_t index);
  // CheckDataStatus, sending the previous block again while the player reports it damaged.
  HRESULT CheckDataStatusResending();
  HRESULT WriteDataBlock(const uint8_t* block);
  HRESULT ReadFirmwarePhase(char end, IProgressSink* sink);

  IUsbPipe* pipe_;
  int32_t open_count_ = 0;
  const uint8_t* last_block_ = nullptr;  // the last data block sent (the caller's), for a resend
  const uint8_t* last_piece_ = nullptr;  // the last sized piece sent (the caller's), for a resend
  uint32_t last_piece_size_ = 0;
};

// File type codes: the most significant byte is the first character.
constexpr uint32_t KelTypeCode(const char (&text)[5]) {
  return static_cast<uint32_t>(static_cast<uint8_t>(text[0])) << 24 |
         static_cast<uint32_t>(static_cast<uint8_t>(text[1])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(text[2])) << 8 | static_cast<uint8_t>(text[3]);
}
// The table; any other code E_FAIL.
HRESULT FileTypeFromCode(uint32_t code, std::string* type, std::string* codec);
// The table, then the byte-reversed code, then the code's characters as the type. Never fails.
void FileTypeFromCodeLoose(uint32_t code, std::string* type, std::string* codec);
// Case ignored; 0 when unknown.
uint32_t FileTypeToCode(const std::string& type, const std::string& codec);

// Fills a storage bag from a 256-byte storage record, converting the counts from the record's
// block size to the wanted one (64-bit byte counts).
HRESULT StorageRecordToAttributes(IAttributeSet* bag, const uint8_t record[kKelStorageRecordSize],
                                  uint32_t record_block_size, uint32_t wanted_block_size);

// Compares "artist", "genre", "source", "title", "tracknr", "year"; when one differs, copies
// them from the second bag into the first and sets *changed.
HRESULT CompareTrackTags(RefPtr<IAttributeSet> first, RefPtr<IAttributeSet> second, bool* changed);

// Lowercase hex of bytes, and its reverse (only whole digit pairs are taken; an odd last digit
// is dropped; bytes past the text stay as they are).
std::string KelBytesToHex(const uint8_t* bytes, size_t n);
void KelHexToBytes(const std::string& hex, uint8_t* bytes, size_t n);

}  // namespace ostak
