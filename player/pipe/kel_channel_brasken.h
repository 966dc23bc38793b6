// KelChannelBrasken: the base of the channels of the older player generation, the players
// reached over the vendor USB pipe. It implements the IChannel slots on top of KelProtocol and
// adds its own operations, through which the subclasses change the record layouts, the
// capability list, the storage naming and the file listing. The channel owns its pipe (opened
// by the device before the channel is made) and closes it when it goes.
//
// Every operation that talks to the player makes a KelProtocol on the stack; its destructor
// closes every session the operation opened, on every path.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "player/channel.h"
#include "player/pipe/kel_protocol.h"
#include "transport/pipe/usb_pipe.h"

namespace ostak {

class KelChannelBrasken : public IChannel {
 public:
  KelChannelBrasken(std::unique_ptr<IUsbPipe> pipe, uint32_t product_id);
  ~KelChannelBrasken() override;

  int32_t GetState() override;
  HRESULT EnumerateStorages(IChannelVisitor* visitor) override;
  HRESULT GetStorageInfo(uint32_t storage, AttributeBagHolder* info) override;
  HRESULT GetDeviceInfo(AttributeBagHolder* info) override;
  HRESULT DeleteFile(uint32_t storage, AttributeBagHolder& file) override;
  HRESULT UpdateFileInfo(uint32_t storage, AttributeBagHolder& file) override;
  HRESULT CompareTags(AttributeBagHolder& a, AttributeBagHolder& b, uint8_t* differs) override;
  HRESULT SendFile(uint32_t storage, AttributeBagHolder& file, ISeekableStream* source, IProgressSink* sink) override;
  HRESULT SendFileVariant(uint32_t storage, AttributeBagHolder& file, ISeekableStream* source,
                          IProgressSink* sink) override;
  HRESULT ReceiveFile(uint32_t storage, AttributeBagHolder& file, IDataStream* sink, IProgressSink* progress) override;
  HRESULT Format(uint32_t storage, IProgressSink* sink) override;
  // Answers 1 after a complete image.
  HRESULT UpgradeFirmware(ISeekableStream* image, uint32_t flags, IProgressSink* sink) override;
  HRESULT GetOwnerInfo(AttributeBagHolder* info) override;
  HRESULT SetOwnerInfo(AttributeBagHolder& info) override;
  HRESULT SetClockFromLocalTime(int64_t utc_seconds) override;
  HRESULT SetClock(int64_t local_time, int64_t utc_time) override;
  HRESULT GetProductId(int32_t* product_id) override;
  HRESULT GetButtonInfo(AttributeBagHolder* info) override;
  HRESULT VendorCommand119(uint16_t value, uint8_t byte) override;
  HRESULT GetWordList(std::vector<uint32_t>* words) override;
  HRESULT GetBatteryInfo(AttributeBagHolder* info) override;
  HRESULT SendText(const std::string& text, uint32_t value) override;
  HRESULT GetCounterMinutes(int32_t* minutes) override;
  HRESULT FileRecordToBag(AttributeBagHolder& file, const uint8_t* record2048) override;
  // 0: opens the pipe (retried every 200 ms while busy, 15 tries); non-zero: closes it.
  HRESULT Claim(uint32_t flag) override;
  // A BraskenFileWriter on the storage (player/pipe/brasken_file_writer.cpp).
  HRESULT CreateFileWriter(uint32_t storage, DeviceFileWriter** writer) override;

  // Own operations.
  virtual HRESULT StorageRecordToBag(IAttributeSet* bag, const uint8_t* record, uint16_t storage) = 0;
  virtual HRESULT RecordToBag(IAttributeSet* bag, const uint8_t* record) = 0;
  virtual HRESULT RecordForFid(uint8_t* record, uint16_t storage, uint32_t fid) = 0;
  virtual HRESULT FindRecordByFid(uint8_t* record, const AttributeBagHolder& file) = 0;
  virtual HRESULT DeleteRecord(uint16_t storage, const uint8_t* record);
  // Adds "format", "firmware" and "device_prefs".
  virtual void AddClassCapabilities(std::string* tokens);
  virtual HRESULT UsesUtf8(bool* /*utf8*/) { return E_NOTIMPL; }
  // The "codecs" token list from command 99.
  virtual HRESULT GetSupportedTypes(KelProtocol& protocol, std::string* list);
  // Names of a player in recovery mode.
  virtual void GetDefaultNames(uint32_t product_id, IAttributeSet* bag);
  virtual HRESULT BagToRecord(uint8_t* record, const AttributeBagHolder& file) = 0;
  // Replaces a file's record on the player (needs "file_replace", else 0xC0049004).
  virtual HRESULT WriteRecordBack(uint16_t storage, const uint8_t* record);
  virtual HRESULT ReceiveFileData(uint16_t storage, const uint8_t* record, IDataStream* sink, IProgressSink* progress);
  // Whether the player takes a new file with this fid on the storage. Fid 0 ends the players'
  // record lists, so they refuse it at the file's record; the channel asks before any data goes.
  virtual bool TakesFid(uint16_t /*storage*/, uint32_t fid) const { return fid != 0; }
  // 0xC004000A when the record's fid is one the player refuses (TakesFid), else 0.
  HRESULT CheckUploadFid(uint16_t storage, const uint8_t* record) const;

  // The capability cache: read from the player by the first GetDeviceInfo.
  HRESULT HasCapability(const char* token, bool* has);
  // The token list of the device record's flag word, then AddClassCapabilities.
  std::string CapabilitiesFromFlags(uint32_t flags);

  IUsbPipe* pipe() const { return pipe_.get(); }
  uint32_t product_id() const { return product_id_; }

  // Record helpers shared by the subclasses.
  // The common head: fid, length, duration, ctime, flags, type code, channels, rates.
  static void BagToCommonRecord(uint8_t* record, const AttributeBagHolder& file);
  static void CommonRecordToBag(IAttributeSet* bag, const uint8_t* record);
  // Texts into fields: UTF-8 cut on a character boundary, or Latin-1 with the last byte NUL.
  static void CopyRecordText(uint8_t* field, size_t width, const std::string& text, bool utf8);
  static void CopyRecordFileName(uint8_t* field, size_t width, const std::string& name, bool utf8);
  // The field's text (up to its first NUL), converted from Latin-1 unless `utf8`.
  static void SetBagFieldText(IAttributeSet* bag, const char* key, const uint8_t* field, size_t width, bool utf8);

  static constexpr uint32_t kClaimTries = 15;
  static constexpr uint32_t kClaimPauseMs = 200;
  static constexpr uint32_t kMaxFirmwareRestarts = 3;

 protected:
  // Upload with start command 108 (or 136 for the variant).
  HRESULT SendFileCore(uint16_t storage, AttributeBagHolder& file, ISeekableStream* source, IProgressSink* sink,
                       bool variant);
  bool Utf8Texts();
  // The checks every upload starts with: a stream and a bag, the bag's record (BagToRecord)
  // into the 2048-byte *record, and the stream's size equal to the record's length (else
  // 0xC004902B), which *length receives.
  HRESULT PrepareUpload(AttributeBagHolder& file, ISeekableStream* source, std::vector<uint8_t>* record,
                        uint32_t* length);

 private:
  std::unique_ptr<IUsbPipe> pipe_;
  uint32_t product_id_;
  std::string capabilities_ = "NOT_CHECKED";
};

}  // namespace ostak
