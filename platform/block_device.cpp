// The block-device registry (keyed by name and unit), FileBlockDevice and IRBlockDevice.
#include "platform/block_device.h"

#include <strings.h>

#include <cstring>
#include <map>
#include <mutex>
#include <utility>

namespace ostak::platform {

namespace {

// The no-handle code sign-extended, for the answers that are 64-bit.
constexpr uint64_t kNoHandle64 = 0xFFFFFFFF00000000ull | kDevNoHandle;

// Sorting by unit before name sets the order of enumeration: "IDE:0", "USB:0", "IDE:1". Names
// differ by case here, while Open and NextName ignore case and take the first match in this order.
struct Key {
  uint32_t unit;
  std::string name;
  bool operator<(const Key& o) const { return unit != o.unit ? unit < o.unit : name < o.name; }
};

// The registry lives for the whole process; the lock keeps enumeration and registration from
// different threads apart.
struct Registry {
  // Recursive, because hooks and Notify can run while it is held and may call back into the
  // registry functions.
  std::recursive_mutex mutex;
  // The pointers are not owned; a device enters and removes itself.
  std::map<Key, RBlockDevice*> devices;
  std::map<int, std::function<void(RBlockDevice*)>> gone_hooks;
  int next_hook = 1;
};
// The registry is allocated once and never deleted, so a device with static lifetime can still
// unregister while the process exits.
Registry& Devices() {
  static Registry* r = new Registry();
  return *r;
}

}  // namespace

RBlockDevice::RBlockDevice(const char* name, uint32_t unit) : name_(name), unit_(unit) {
  std::lock_guard<std::recursive_mutex> l(Devices().mutex);
  // A second device with the same unit and name takes over the entry; the first stays usable
  // through its own pointer but can no longer be found.
  Devices().devices[Key{unit, name}] = this;
}

RBlockDevice::~RBlockDevice() {
  std::lock_guard<std::recursive_mutex> l(Devices().mutex);
  // Hooks run in the order of their ids, with the lock held and the device still listed. The
  // derived part is already destroyed, so a hook may use the address and the base's fields but no
  // derived behaviour. It must not remove itself, as that would break this loop.
  for (auto& [id, hook] : Devices().gone_hooks) hook(this);
  auto it = Devices().devices.find(Key{unit_, name_});
  // The pointer is compared because a later device may have taken over this key, and its entry
  // must stay.
  if (it != Devices().devices.end() && it->second == this) Devices().devices.erase(it);
}

// Takes no lock itself. When called from Open, Notify runs under the registry lock; from Close,
// DropUse runs it without.
void RBlockDevice::AddUse() {
  ++use_count_;
  Notify();
}
void RBlockDevice::DropUse() {
  // The count stops at 0, so a surplus Close cannot wrap it; Notify is called even then.
  if (use_count_ > 0) --use_count_;
  Notify();
}

int AddDeviceGoneHook(std::function<void(RBlockDevice*)> hook) {
  std::lock_guard<std::recursive_mutex> l(Devices().mutex);
  // Ids count up from 1 and are not handed out again after a removal, so an old id does not hit a
  // newer hook.
  const int id = Devices().next_hook++;
  Devices().gone_hooks[id] = std::move(hook);
  return id;
}

// An unknown id is ignored. Since hooks run under this lock, no other thread is still inside the
// hook once this returns.
void RemoveDeviceGoneHook(int id) {
  std::lock_guard<std::recursive_mutex> l(Devices().mutex);
  Devices().gone_hooks.erase(id);
}

size_t RegisteredDeviceCount() {
  std::lock_guard<std::recursive_mutex> l(Devices().mutex);
  return Devices().devices.size();
}

// The list may change between RegisteredDeviceCount and this call, so callers must expect null.
// The use count is not raised, and the lock no longer protects the device after the return.
RBlockDevice* RegisteredDevice(size_t index) {
  std::lock_guard<std::recursive_mutex> l(Devices().mutex);
  if (index >= Devices().devices.size()) return nullptr;
  auto it = Devices().devices.begin();
  std::advance(it, static_cast<ptrdiff_t>(index));
  return it->second;
}

uint32_t FillInfo(void* buffer, uint32_t size, const BlockDeviceInfo& info) {
  // The buffer must hold the whole 152-byte structure; a smaller one is left untouched rather than
  // filled in part.
  if (!buffer || size < sizeof(BlockDeviceInfo)) return kStatusBufferSmall;
  std::memcpy(buffer, &info, sizeof info);
  return kStatusDone;
}

// ---- FileBlockDevice ----

FileBlockDevice::FileBlockDevice(const char* name, uint32_t unit, uint32_t block_size, uint32_t flags)
    : RBlockDevice(name, unit), block_size_(block_size ? block_size : 512) {
  // The present flag is added only when Open succeeds.
  set_flags(flags);
}

bool FileBlockDevice::Open(const std::string& path, bool writable) {
  path_ = path;
  writable_ = writable;
  // Forgetting the previous file's size makes the first read check its range against the new file.
  known_size_.store(0, std::memory_order_relaxed);
  if (!file_.Open(path, writable)) return false;
  set_flags(flags() | kDevicePresent);
  return true;
}

// A closed file or a failed size query counts as size 0, which leaves nothing in range but an
// empty request at position 0.
uint64_t FileBlockDevice::GetSize() {
  uint64_t size = 0;
  return file_.is_open() && file_.Size(&size) ? size : 0;
}

bool FileBlockDevice::InRange(uint64_t position, uint32_t length) {
  const uint64_t size = GetSize();
  known_size_.store(size, std::memory_order_relaxed);
  // Subtracting avoids the overflow that position + length could have. With size 1000 and position
  // 900, length 100 passes and 101 does not. The first test must come first, or the subtraction
  // would wrap.
  return position <= size && length <= size - position;
}

uint32_t FileBlockDevice::Read(uint64_t position, void* buffer, uint32_t length, uint32_t) {
  if (!file_.is_open()) return kStatusDeviceError;
  // A read inside the size last seen needs no fresh look at the size: should the file have
  // shrunk since, the short read fails as a device error. Writes always look, so that none
  // grows the file.
  const uint64_t known = known_size_.load(std::memory_order_relaxed);
  const bool inside = position <= known && length <= known - position;
  if (!inside && !InRange(position, length)) return kStatusRange;
  return file_.ReadAt(position, buffer, length) ? kStatusDone : kStatusDeviceError;
}

uint32_t FileBlockDevice::Write(uint64_t position, const void* buffer, uint32_t length, uint32_t) {
  if (!file_.is_open() || !writable_) return kStatusDeviceError;
  if (!InRange(position, length)) return kStatusRange;
  return file_.WriteAt(position, buffer, length) ? kStatusDone : kStatusDeviceError;
}

uint32_t FileBlockDevice::Query(uint32_t code, void* buffer, uint32_t size) {
  if (code != kQueryInfo) return kStatusQueryUnsupported;
  BlockDeviceInfo info;
  info.flags = flags();
  std::snprintf(info.model, sizeof info.model, "file");
  // The path is cut to 63 bytes, leaving room for the NUL in the 64-byte field.
  std::snprintf(info.serial, sizeof info.serial, "%.63s", path_.c_str());
  std::snprintf(info.revision, sizeof info.revision, "1");
  return FillInfo(buffer, size, info);
}

// A plain model of a disk: a fixed cost per request plus a transfer rate of 100 MB/s.
uint64_t FileBlockDevice::EstimateRead(uint64_t, uint32_t length, uint32_t) { return 20000 + uint64_t{length} * 10; }
// A request of 4096 bytes costs 20000 + 40960 = 60960 ns. The length is widened before
// multiplying, so large requests do not overflow 32 bits.
uint64_t FileBlockDevice::EstimateWrite(uint64_t, uint32_t length, uint32_t) { return 20000 + uint64_t{length} * 10; }

// ---- IRBlockDevice ----

PResult IRBlockDevice::StatusToResult(uint32_t status) {
  switch (status) {
    case kStatusDone: return kOk;
    case kStatusRange: return kDevRange;
    case kStatusNoMemory: return kOutOfMemory;
    case kStatusBufferSmall: return kDevBufferTooSmall;
    case kStatusQueryUnsupported: return kDevQueryUnsupported;
    case kStatusDeviceError: return kDevIo;
    // Any status outside the known six, 0 included, becomes the general failure.
    default: return kDevFailure;
  }
}

PResult IRBlockDevice::Open(Handle* out, const char* name) {
  if (out) *out = nullptr;
  if (!out || !name) return kDevNoSuchName;
  std::lock_guard<std::recursive_mutex> l(Devices().mutex);
  // A scan rather than a map lookup, because the caller's name is one "name:unit" string compared
  // without case.
  for (auto& [key, dev] : Devices().devices) {
    if (strcasecmp(dev->FullName().c_str(), name) == 0) {
      // The count does not keep the device alive: its destructor does not look at it, so a handle
      // is valid only as long as the device exists.
      dev->AddUse();
      *out = dev;
      return kOk;
    }
  }
  return kDevNoSuchName;
}

PResult IRBlockDevice::Close(Handle h) {
  // Closing a null handle succeeds and does nothing.
  if (h) h->DropUse();
  return kOk;
}

PResult IRBlockDevice::Read(Handle h, uint64_t position, void* buffer, uint32_t length, uint32_t flags) {
  return h ? StatusToResult(h->Read(position, buffer, length, flags)) : kDevNoHandle;
}
PResult IRBlockDevice::Write(Handle h, uint64_t position, const void* buffer, uint32_t length, uint32_t flags) {
  return h ? StatusToResult(h->Write(position, buffer, length, flags)) : kDevNoHandle;
}
PResult IRBlockDevice::Query(Handle h, uint32_t code, void* buffer, uint32_t size) {
  return h ? StatusToResult(h->Query(code, buffer, size)) : kDevNoHandle;
}
uint64_t IRBlockDevice::EstimateRead(Handle h, uint64_t position, uint32_t length, uint32_t flags) {
  return h ? h->EstimateRead(position, length, flags) : kNoHandle64;
}
uint64_t IRBlockDevice::EstimateWrite(Handle h, uint64_t position, uint32_t length, uint32_t flags) {
  return h ? h->EstimateWrite(position, length, flags) : kNoHandle64;
}

PResult IRBlockDevice::GetName(Handle h, char* buffer, size_t size) {
  if (!h) return kDevNoHandle;
  const std::string full = h->FullName();
  // The size must include the NUL: "IDE:0" needs 6 bytes.
  if (!buffer || size < full.size() + 1) return kDevBufferTooSmall;
  std::memcpy(buffer, full.c_str(), full.size() + 1);
  return kOk;
}

// The buffer is both cursor and result, so no state is kept between calls. Start with an empty
// string and pass each answer back until kDevNoMore. If the named device has gone meanwhile, the
// answer is kDevNoSuchName and the walk must start again.
PResult IRBlockDevice::NextName(char* buffer, size_t size) {
  if (!buffer || size == 0) return kDevNoNameBuffer;
  std::lock_guard<std::recursive_mutex> l(Devices().mutex);
  auto& devices = Devices().devices;
  auto it = devices.begin();
  if (buffer[0] != 0) {
    for (; it != devices.end(); ++it)
      if (strcasecmp(it->second->FullName().c_str(), buffer) == 0) break;
    if (it == devices.end()) return kDevNoSuchName;
    ++it;
  }
  if (it == devices.end()) return kDevNoMore;
  const std::string full = it->second->FullName();
  // The buffer still holds the previous name here, so the caller can repeat the step with that
  // name in a larger buffer.
  if (size < full.size() + 1) return kDevBufferTooSmall;
  std::memcpy(buffer, full.c_str(), full.size() + 1);
  return kOk;
}

uint32_t IRBlockDevice::GetBlockSize(Handle h) { return h ? h->GetBlockSize() : kDevNoHandle; }
uint64_t IRBlockDevice::GetSize(Handle h) { return h ? h->GetSize() : kNoHandle64; }
// Without a handle the answer is true, unlike the neighbouring calls, which give the no-handle
// code.
bool IRBlockDevice::IsFree(Handle h) { return h ? h->IsFree() : true; }

}  // namespace ostak::platform
