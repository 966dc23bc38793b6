// IChannel: the open session with one player, the one interface through which everything
// above the transports talks to every player generation. A channel is owned by whoever
// opened it (IDevice::OpenChannel) and deleted through its virtual destructor.
// Slots a class does not support answer E_NOTIMPL; Commit, MountStorage and Authenticate
// answer 0 where they have nothing to do.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/attribute_bag.h"
#include "core/callbacks.h"
#include "core/stream.h"

namespace ostak {

class DeviceFileWriter;   // device file writers
class IStorageAllocator;  // storage accounting (player/storage_allocator.h)
class IFidList;           // file-id lists (player/fid_list.h)

// The channel states of GetState.
enum ChannelState : int32_t {
  kChannelGone = 0,
  kChannelError = 1,
  kChannelBusy = 2,
  kChannelReady = 3,
};

// The caller's visitor of the enumeration slots. Visit (the first slot) receives one bag per
// storage or file and answers true to go on; playlist enumeration also uses the item,
// root-playlist and member slots.
class IChannelVisitor {
 public:
  virtual bool Visit(AttributeBagHolder& item) = 0;
  virtual bool VisitItem(uint16_t /*storage*/, AttributeBagHolder& /*item*/, uint32_t* /*item_id*/) { return true; }
  virtual bool VisitRootPlaylist(uint16_t /*storage*/, AttributeBagHolder& /*root*/, uint32_t* /*item_id*/) {
    return true;
  }
  virtual void VisitPlaylistMembers(uint32_t /*playlist_item_id*/, const std::vector<uint32_t>& /*members*/) {}
  virtual ~IChannelVisitor() = default;
};

// A visitor that hands each bag of the first slot to a function (answering whether to go on).
template <typename F>
class FunctionVisitor : public IChannelVisitor {
 public:
  explicit FunctionVisitor(F f) : f_(std::move(f)) {}
  bool Visit(AttributeBagHolder& item) override { return f_(item); }

 private:
  F f_;
};

class IChannel : public IObject {
 public:
  // 1: kChannelReady, kChannelBusy, kChannelError or kChannelGone.
  virtual int32_t GetState() = 0;
  virtual HRESULT EnumerateFiles(uint32_t /*storage*/, IChannelVisitor* /*visitor*/) { return E_NOTIMPL; }
  virtual HRESULT EnumeratePlaylists(IChannelVisitor* /*visitor*/) { return E_NOTIMPL; }
  virtual HRESULT EnumerateStorages(IChannelVisitor* /*visitor*/) { return E_NOTIMPL; }
  virtual HRESULT GetStorageInfo(uint32_t /*storage*/, AttributeBagHolder* /*info*/) { return E_NOTIMPL; }
  // 6: "name", "firmware_version", "serial", "capabilities", ...
  virtual HRESULT GetDeviceInfo(AttributeBagHolder* /*info*/) { return E_NOTIMPL; }
  virtual HRESULT DeleteFile(uint32_t /*storage*/, AttributeBagHolder& /*file*/) { return E_NOTIMPL; }
  virtual HRESULT UpdateFileInfo(uint32_t /*storage*/, AttributeBagHolder& /*file*/) { return E_NOTIMPL; }
  virtual HRESULT CompareTags(AttributeBagHolder& /*a*/, AttributeBagHolder& /*b*/, uint8_t* /*differs*/) {
    return E_NOTIMPL;
  }
  virtual HRESULT SendFile(uint32_t /*storage*/, AttributeBagHolder& /*file*/, ISeekableStream* /*source*/,
                           IProgressSink* /*sink*/) {
    return E_NOTIMPL;
  }
  virtual HRESULT SendFileVariant(uint32_t /*storage*/, AttributeBagHolder& /*file*/, ISeekableStream* /*source*/,
                                  IProgressSink* /*sink*/) {
    return E_NOTIMPL;
  }
  virtual HRESULT ReceiveFile(uint32_t /*storage*/, AttributeBagHolder& /*file*/, IDataStream* /*sink*/,
                              IProgressSink* /*progress*/) {
    return E_NOTIMPL;
  }
  // 13
  virtual HRESULT Format(uint32_t /*storage*/, IProgressSink* /*sink*/) { return E_NOTIMPL; }
  // 14
  virtual HRESULT UpgradeFirmware(ISeekableStream* /*image*/, uint32_t /*flags*/, IProgressSink* /*sink*/) {
    return E_NOTIMPL;
  }
  virtual HRESULT GetOwnerInfo(AttributeBagHolder* /*info*/) { return E_NOTIMPL; }
  virtual HRESULT SetOwnerInfo(AttributeBagHolder& /*info*/) { return E_NOTIMPL; }
  // 17: local time = t - timezone offset (+3600 in daylight saving), then SetClock(local, t).
  virtual HRESULT SetClockFromLocalTime(int64_t /*utc_seconds*/) { return E_NOTIMPL; }
  virtual HRESULT SetClock(int64_t /*local_time*/, int64_t /*utc_time*/) { return E_NOTIMPL; }
  // 19
  virtual HRESULT GetProductId(int32_t* /*product_id*/) { return E_NOTIMPL; }
  virtual HRESULT CreateFileWriter(uint32_t /*storage*/, DeviceFileWriter** /*writer*/) { return E_NOTIMPL; }
  // 21: a new allocator of the channel's fid scheme, owned by the caller, who binds it to the
  // storage with IStorageAllocator::Init.
  virtual HRESULT CreateStorageAllocator(uint32_t /*storage*/, std::unique_ptr<IStorageAllocator>* /*allocator*/) {
    return E_NOTIMPL;
  }
  // 22: a new empty list of the channel's kind.
  virtual HRESULT CreateFidList(RefPtr<IFidList>* /*list*/) { return E_NOTIMPL; }
  virtual HRESULT Commit(uint32_t /*word*/) { return S_OK; }
  virtual HRESULT MountStorage(uint32_t /*flag*/) { return S_OK; }
  virtual HRESULT GetButtonInfo(AttributeBagHolder* /*info*/) { return E_NOTIMPL; }
  virtual HRESULT Reserved26(uint32_t /*word*/) { return E_NOTIMPL; }
  virtual HRESULT VendorCommand119(uint16_t /*value*/, uint8_t /*byte*/) { return E_NOTIMPL; }
  virtual HRESULT GetWordList(std::vector<uint32_t>* /*words*/) { return E_NOTIMPL; }
  virtual HRESULT RunMemoryTest(uint32_t /*a*/, uint32_t /*b*/) { return E_NOTIMPL; }
  virtual HRESULT GetDiskInfo(AttributeBagHolder* /*info*/) { return E_NOTIMPL; }
  virtual HRESULT GetBatteryInfo(AttributeBagHolder* /*info*/) { return E_NOTIMPL; }
  virtual HRESULT VendorCommand117(uint32_t /*a*/, uint32_t /*count*/, uint32_t /*c*/) { return E_NOTIMPL; }
  virtual HRESULT SendText(const std::string& /*text*/, uint32_t /*value*/) { return E_NOTIMPL; }
  virtual HRESULT GetCounterMinutes(int32_t* /*minutes*/) { return E_NOTIMPL; }
  virtual HRESULT VendorCommand145(uint32_t /*word*/) { return E_NOTIMPL; }
  virtual HRESULT ResetSettings() { return E_NOTIMPL; }
  virtual HRESULT FileRecordToBag(AttributeBagHolder& /*file*/, const uint8_t* /*record2048*/) { return E_NOTIMPL; }
  virtual HRESULT Claim(uint32_t /*flag*/) { return E_NOTIMPL; }
  virtual HRESULT Authenticate(const std::string& /*password*/) { return S_OK; }
  virtual HRESULT ExportDatabase(IDataStream* /*sink*/) { return E_NOTIMPL; }
  virtual HRESULT VendorCommand146(uint32_t /*a*/, uint32_t /*b*/) { return E_NOTIMPL; }
};

// Walks every storage of the channel and then every file of each storage: each storage bag
// goes to the visitor's Visit (until it first answers false), each file bag to its VisitItem
// with the storage index. The first negative result ends the walk and is answered, else the
// last result.
HRESULT ReportStoragesAndItems(IChannel* channel, IChannelVisitor* visitor);

// Compares "artist", "genre", "source", "title", "tracknr" and "year" (fields of the same type
// in both bags; others are skipped). At the first difference *changed is set and those fields
// are copied from `second` into `first`; the copy's result is answered. Else 0, *changed false.
HRESULT CompareTrackTags(AttributeBagHolder& first, AttributeBagHolder& second, bool* changed);

// The local-time value of SetClockFromLocalTime for a UTC time: t plus the host time zone's
// standard offset, plus 3600 while daylight saving is in force at t.
int64_t LocalClockValue(int64_t utc_seconds);

}  // namespace ostak
