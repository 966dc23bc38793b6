// The four flash and flash-like channel classes of the older generation, chosen by product id:
//   KelChannelBraskenFlash     0x5001-0x5003, 0x5008: named storages, non-ASCII titles drawn
//                              as a bitmap in the record
//   KelChannelBraskenFidlst    0x5005-0x5007, 0x5009, 0x500C-0x5010, 0x501D-0x501F: FIDLST
//                              playlists, UTF-8 texts when the player can
//   KelChannelBraskenPartner   0x501C: as Fidlst, with the partner edition's default names
//   KelChannelBraskenDatabase  0x5202, 0x5801: the file list is the player's own database
#pragma once

#include <cstdint>
#include <memory>

#include "player/pipe/kel_channel_brasken.h"

namespace ostak {

// Offsets of the Flash/Fidlst/Partner file record past the common head.
namespace kel_fidlst_record {
constexpr uint32_t kRid = 72;
constexpr uint32_t kFidGeneration = 120;
constexpr uint32_t kDirectory = 128;
constexpr uint32_t kName = 192;
constexpr uint32_t kTitle = 256;
constexpr uint32_t kArtist = 320;
constexpr uint32_t kSource = 384;
constexpr uint32_t kMisc = 448;
constexpr uint32_t kTitleBitmap = 512;
constexpr uint32_t kTextWidth = 64;
}  // namespace kel_fidlst_record

// Records shared by the Flash, Fidlst and Partner classes.
class KelChannelBraskenRecords : public KelChannelBrasken {
 public:
  using KelChannelBrasken::KelChannelBrasken;

  HRESULT EnumerateFiles(uint32_t storage, IChannelVisitor* visitor) override;
  HRESULT CompareTags(AttributeBagHolder& a, AttributeBagHolder& b, uint8_t* differs) override;
  HRESULT RecordToBag(IAttributeSet* bag, const uint8_t* record) override;
  HRESULT RecordForFid(uint8_t* record, uint16_t storage, uint32_t fid) override;
  HRESULT FindRecordByFid(uint8_t* record, const AttributeBagHolder& file) override;
  HRESULT BagToRecord(uint8_t* record, const AttributeBagHolder& file) override;
};

class KelChannelBraskenFlash : public KelChannelBraskenRecords {
 public:
  using KelChannelBraskenRecords::KelChannelBraskenRecords;

  HRESULT EnumeratePlaylists(IChannelVisitor* visitor) override;
  HRESULT GetDeviceInfo(AttributeBagHolder* info) override;
  HRESULT CreateStorageAllocator(uint32_t storage, std::unique_ptr<IStorageAllocator>* allocator) override;
  HRESULT CreateFidList(RefPtr<IFidList>* list) override;
  HRESULT StorageRecordToBag(IAttributeSet* bag, const uint8_t* record, uint16_t storage) override;
  HRESULT RecordForFid(uint8_t* record, uint16_t storage, uint32_t fid) override;
  HRESULT FindRecordByFid(uint8_t* record, const AttributeBagHolder& file) override;
  HRESULT UsesUtf8(bool* utf8) override;
  HRESULT BagToRecord(uint8_t* record, const AttributeBagHolder& file) override;
};

class KelChannelBraskenFidlst : public KelChannelBraskenRecords {
 public:
  using KelChannelBraskenRecords::KelChannelBraskenRecords;

  HRESULT EnumeratePlaylists(IChannelVisitor* visitor) override;
  HRESULT CreateStorageAllocator(uint32_t storage, std::unique_ptr<IStorageAllocator>* allocator) override;
  HRESULT CreateFidList(RefPtr<IFidList>* list) override;
  // a at most 0xFFFF, b at most 4000 and c at most 3 (it travels in the top two bits of the
  // 16-bit index), else 0xC004000A.
  HRESULT VendorCommand117(uint32_t a, uint32_t b, uint32_t c) override;
  HRESULT VendorCommand145(uint32_t word) override;
  HRESULT ResetSettings() override;
  HRESULT StorageRecordToBag(IAttributeSet* bag, const uint8_t* record, uint16_t storage) override;
  HRESULT UsesUtf8(bool* utf8) override;
  // Command 99, or ";mp3;wma;" from a player that does not know it.
  HRESULT GetSupportedTypes(KelProtocol& protocol, std::string* list) override;
};

class KelChannelBraskenPartner : public KelChannelBraskenFidlst {
 public:
  using KelChannelBraskenFidlst::KelChannelBraskenFidlst;
  void GetDefaultNames(uint32_t product_id, IAttributeSet* bag) override;
};

class KelChannelBraskenDatabase : public KelChannelBrasken {
 public:
  using KelChannelBrasken::KelChannelBrasken;

  int32_t GetState() override;
  HRESULT EnumerateFiles(uint32_t storage, IChannelVisitor* visitor) override;
  HRESULT EnumeratePlaylists(IChannelVisitor* visitor) override;
  HRESULT GetDeviceInfo(AttributeBagHolder* info) override;
  HRESULT CreateStorageAllocator(uint32_t storage, std::unique_ptr<IStorageAllocator>* allocator) override;
  HRESULT CreateFidList(RefPtr<IFidList>* list) override;
  HRESULT StorageRecordToBag(IAttributeSet* bag, const uint8_t* record, uint16_t storage) override;
  HRESULT RecordToBag(IAttributeSet* bag, const uint8_t* record) override;
  HRESULT RecordForFid(uint8_t* record, uint16_t storage, uint32_t fid) override;
  HRESULT FindRecordByFid(uint8_t* record, const AttributeBagHolder& file) override;
  void AddClassCapabilities(std::string* tokens) override;
  HRESULT UsesUtf8(bool* utf8) override;
  HRESULT BagToRecord(uint8_t* record, const AttributeBagHolder& file) override;
  // Fids are the database's entry numbers, from 0: every fid is taken.
  bool TakesFid(uint16_t /*storage*/, uint32_t /*fid*/) const override { return true; }
  // One 256-byte entry of the player's database into a file bag.
  virtual HRESULT EntryToBag(IAttributeSet* bag, const uint8_t* entry);

  static constexpr uint32_t kEntryOffset = 512;
  static constexpr uint32_t kEntryFidOffset = kEntryOffset + 4;
};

// The entry's rid marks: bytes 24 and 43 are 0, bytes 25 and 26 are 29.
bool KelEntryHasRid(const uint8_t* entry);

// The channel class of a product id over an opened pipe (the channel owns it): 0, or
// 0xC004901C for an id this build has no channel for (the pipe is closed and deleted).
HRESULT CreateBraskenChannel(uint32_t product_id, std::unique_ptr<IUsbPipe> pipe, std::unique_ptr<IChannel>* out);

}  // namespace ostak
