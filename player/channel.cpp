// Helpers every channel class shares: the storage-and-file walk used by playlist enumeration,
// and the local-time value the players' clocks are set to.
#include "player/channel.h"

#include <time.h>

#include <set>

#include "core/attribute_set.h"
#include "media/attribute_copy.h"

namespace ostak {

namespace {

// Hands storage bags to the caller's Visit until the caller first declines, and counts them.
class StorageForwarder : public IChannelVisitor {
 public:
  explicit StorageForwarder(IChannelVisitor* caller) : caller_(caller) {}
  bool Visit(AttributeBagHolder& item) override {
    ++count_;
    if (forwarding_) forwarding_ = caller_->Visit(item);
    return true;
  }
  uint16_t count() const { return count_; }

 private:
  IChannelVisitor* caller_;
  bool forwarding_ = true;
  uint16_t count_ = 0;
};

// Hands each file bag of one storage to the caller's VisitItem and answers its answer.
class FileForwarder : public IChannelVisitor {
 public:
  FileForwarder(IChannelVisitor* caller, uint16_t storage) : caller_(caller), storage_(storage) {}
  bool Visit(AttributeBagHolder& item) override {
    uint32_t id = 0;
    return caller_->VisitItem(storage_, item, &id);
  }

 private:
  IChannelVisitor* caller_;
  uint16_t storage_;
};

}  // namespace

HRESULT CompareTrackTags(AttributeBagHolder& first, AttributeBagHolder& second, bool* changed) {
  static const std::set<std::string> kKeys = {"artist", "genre", "source", "title", "tracknr", "year"};
  *changed = false;
  IAttributeSet* a = first.get();
  IAttributeSet* b = second.get();
  if (a == nullptr || b == nullptr) return E_INVALIDARG;
  for (const std::string& key : kKeys) {
    int32_t ta = 0;
    int32_t tb = 0;
    if (Failed(a->GetFieldType(key, &ta)) || Failed(b->GetFieldType(key, &tb)) || ta != tb) continue;
    bool differs = false;
    if (ta == kFieldInt32) {
      differs = a->GetInt(key) != b->GetInt(key);
    } else if (ta == kFieldInt64) {
      differs = a->GetInt64(key) != b->GetInt64(key);
    } else if (ta == kFieldString) {
      differs = a->GetString(key) != b->GetString(key);
    }
    if (differs) {
      *changed = true;
      break;
    }
  }
  if (!*changed) return S_OK;
  RefPtr<IAttributeSet> target;
  RefPtr<IAttributeSet> source;
  first.GetBag(&target);
  second.GetBag(&source);
  return CopyAttributesOnly(target, source, kKeys);
}

HRESULT ReportStoragesAndItems(IChannel* channel, IChannelVisitor* visitor) {
  if (channel == nullptr || visitor == nullptr) return E_INVALIDARG;
  StorageForwarder storages(visitor);
  HRESULT result = channel->EnumerateStorages(&storages);
  if (Failed(result)) return result;
  for (uint16_t i = 0; i != storages.count(); ++i) {
    FileForwarder files(visitor, i);
    result = channel->EnumerateFiles(i, &files);
    if (Failed(result)) return result;
  }
  return result;
}

int64_t LocalClockValue(int64_t utc_seconds) {
  const time_t t = static_cast<time_t>(utc_seconds);
  struct tm local {};
  tzset();
  if (localtime_r(&t, &local) == nullptr) return utc_seconds;
  // Outside daylight saving tm_gmtoff is the zone's standard offset at t. Inside it the
  // player clock takes the standard offset (the C runtime's `timezone`, seconds west) and one
  // hour on top, whatever the zone's own daylight shift.
  if (local.tm_isdst > 0) return utc_seconds - static_cast<int64_t>(timezone) + 3600;
  return utc_seconds + static_cast<int64_t>(local.tm_gmtoff);
}

}  // namespace ostak
