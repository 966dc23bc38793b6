// Volume management of the front end: mounting a device range through the first driver that
// takes it, unmounting (flush, cache, driver, sysnode entries, then the device), enumeration,
// mounting every partition of the auto-mount devices, and format, format probe and resize.
#include <strings.h>

#include <cstring>

#include "platform/fs/file_system.h"
#include "platform/fs/sysnode.h"
#include "platform/syslog.h"

namespace ostak::platform {

bool IRFileSystem::Overlaps(RBlockDevice* device, uint64_t start, uint64_t length) {
  std::lock_guard<std::mutex> l(lists_mutex_);
  for (FsMount* m : mounts_) {
    if (m->device != device) continue;
    // Half-open ranges [start, start + length).
    if (start < m->start + m->length && m->start < start + length) return true;
  }
  return false;
}

PResult IRFileSystem::FsCreateMount(FsMount** out, const char* mount_name, FsDriver* driver, void* driver_data,
                                    RBlockDevice* device, uint64_t start, uint64_t length, uint32_t block_size,
                                    void* cache, uint32_t flags, const void* options, size_t options_length) {
  if (out) *out = nullptr;
  if (device && Overlaps(device, start, length)) return kFsBusy;
  auto* m = new (std::nothrow) FsMount();
  if (!m) return kOutOfMemory;
  m->start = start;
  m->length = length;
  m->driver = driver;
  m->driver_data = driver_data;
  m->device = device;
  m->cache = cache;
  m->block_size = block_size;
  m->flags = flags;
  if (options && options_length)
    m->options.assign(static_cast<const uint8_t*>(options), static_cast<const uint8_t*>(options) + options_length);
  if (mount_name && device && sysnode_->dev()) {
    char dev_name[64], entry[128];
    if (devices_->GetName(device, dev_name, sizeof dev_name) == kOk &&
        FormatMountName(entry, sizeof entry, dev_name, start, length) == kOk)
      m->dev_node = sysnode_->AddChild(sysnode_->dev(), entry, m);
    m->root_node = sysnode_->AddChild(sysnode_->mounts(), mount_name, m);
  }
  {
    std::lock_guard<std::mutex> l(lists_mutex_);
    mounts_.push_back(m);
    if (driver == sysnode_.get() && !sysnode_mount_) sysnode_mount_ = m;
  }
  if (out) *out = m;
  return kOk;
}

std::vector<FsDriver*> IRFileSystem::Drivers() {
  std::lock_guard<std::mutex> l(lists_mutex_);
  return drivers_;
}

PResult IRFileSystem::OnDevice(const char* device_name,
                               const std::function<PResult(FsOperation*, RBlockDevice*, bool*)>& body) {
  FsOperation op(&scheduler_, kOpMeta, nullptr, 0);
  op.Queue(nullptr);
  RBlockDevice* dev = nullptr;
  PResult r = devices_->Open(&dev, device_name);
  if (r != kOk) return r;
  bool keep = false;
  r = body(&op, dev, &keep);
  if (!keep) devices_->Close(dev);
  return r;
}

PResult IRFileSystem::Mount(const char* device_name, uint64_t start, uint64_t length, uint32_t mode,
                            const void* options, size_t options_length) {
  return OnDevice(device_name, [&](FsOperation* op, RBlockDevice* dev, bool* keep) {
    PResult answer = kFsNoDriver;
    for (FsDriver* d : Drivers()) {
      const PResult r = d->Mount(op, dev, start, length, mode, options_length ? options : nullptr, options_length);
      if (r == kOk) {
        *keep = true;  // the mount holds the device open
        return kOk;
      }
      if (r != kFsNotMine && r != kFsNotSupported) answer = r;
    }
    return answer;
  });
}

PResult IRFileSystem::FreeMount(FsOperation* op, FsMount* m) {
  const PResult flushed = m->driver->Flush(op, m);
  // The block cache belongs to the driver's volume data: FreeVolume writes it back and frees it,
  // before the device closes.
  const PResult freed = m->driver->FreeVolume(op, m);
  // A driver without a flush of its own answers kFsNotSupported: nothing was left to write.
  PResult r = PFailed(flushed) && flushed != kFsNotSupported ? flushed : freed;
  if (PFailed(r)) {
    // The volume goes (its device may be going away), but not silently: what it could not write
    // is lost, and the unmount answers why.
    char dev_name[64] = "?";
    if (m->device) devices_->GetName(m->device, dev_name, sizeof dev_name);
    SysLogPrint("fs", 1, 0, 3, 0x820030, "Unmount %s@%I64x,%I64x lost changes: err %lx", dev_name,
                static_cast<unsigned long long>(m->start), static_cast<unsigned long long>(m->length), r);
  } else {
    r = kOk;
  }
  sysnode_->RemoveChild(m->dev_node);
  sysnode_->RemoveChild(m->root_node);
  {
    std::lock_guard<std::mutex> l(lists_mutex_);
    std::erase(mounts_, m);
  }
  if (m->device) devices_->Close(m->device);
  delete m;
  return r;
}

PResult IRFileSystem::DoUnmount(FsOperation* op, RBlockDevice* device, uint64_t start, uint64_t length) {
  bool unmounted = false, busy = false;
  PResult lost = kOk;  // the first volume that could not write back what it held
  for (;;) {
    FsMount* match = nullptr;
    {
      std::lock_guard<std::mutex> l(lists_mutex_);
      for (FsMount* m : mounts_) {
        if (!m->device || (device && m->device != device)) continue;
        if (length != 0 ? (m->start != start || m->length != length) : (start != 0 && m->start != start)) continue;
        if (m->OpenNodeCount() != 0) {
          busy = true;
          continue;
        }
        match = m;
        break;
      }
    }
    if (!match) break;
    const PResult r = FreeMount(op, match);
    if (PFailed(r) && !PFailed(lost)) lost = r;
    unmounted = true;
  }
  if (PFailed(lost)) return lost;
  if (busy) return kFsBusy;
  return unmounted ? kOk : kFsNothingToUnmount;
}

PResult IRFileSystem::Unmount(const char* device_name, uint64_t start, uint64_t length) {
  FsOperation op(&scheduler_, kOpMeta, nullptr, 0);
  op.Queue(nullptr);
  RBlockDevice* dev = nullptr;
  if (device_name) {
    const PResult r = devices_->Open(&dev, device_name);
    if (r != kOk) return r;
  }
  const PResult r = DoUnmount(&op, dev, start, length);
  if (dev) devices_->Close(dev);
  return r;
}

PResult IRFileSystem::UnmountAll() {
  FsOperation op(&scheduler_, kOpMeta, nullptr, 0);
  op.Queue(nullptr);
  // Every volume that can go goes; one that is busy or could not write back is reported, not a
  // reason to stop. With every volume gone the answer is the end of the mount list.
  const PResult r = DoUnmount(&op, nullptr, 0, 0);
  return r == kOk || r == kFsNothingToUnmount ? kFsNotFound : r;
}

PResult IRFileSystem::MountAllPartitions() {
  char name[64] = {};
  while (devices_->NextName(name, sizeof name) == kOk) {
    RBlockDevice* dev = nullptr;
    if (devices_->Open(&dev, name) != kOk) continue;
    BlockDeviceInfo info;
    const bool take =
        devices_->Query(dev, kQueryInfo, &info, sizeof info) == kOk &&
        (info.flags & (kDevicePresent | kDeviceAutoMount | kDeviceMember)) == (kDevicePresent | kDeviceAutoMount);
    const uint64_t size = devices_->GetSize(dev);
    devices_->Close(dev);
    if (!take) continue;
    for (int32_t i = 0;; ++i) {
      PartitionInfo p;
      if (ReadPart(&p, name, i) != kOk) break;
      if (p.type == -1) continue;
      // An entry is checked before it is mounted: one over the table or past the device is not.
      if (CheckPartitionEntry(p, size) != kOk) continue;
      const uint32_t options[3] = {12, 0, 0};
      Mount(name, p.start, p.length, p.flags & 1, options, sizeof options);
    }
  }
  return kOk;
}

PResult IRFileSystem::GetMount(uintptr_t* iterator, char* device_name, size_t device_name_size, char* mount_name,
                               size_t mount_name_size, uint64_t* start, uint64_t* length, uint32_t* flags,
                               void* options, size_t options_size, size_t* options_length) {
  if (!iterator) return kFsBadParameter;
  if (*iterator == 1) return kFsEnd;
  FsOperation op(&scheduler_, kOpMeta, nullptr, 0);
  op.Queue(nullptr);
  std::lock_guard<std::mutex> l(lists_mutex_);
  size_t i = 0;
  if (*iterator == 0) {
    while (i < mounts_.size() && !mounts_[i]->device) ++i;
    if (i == mounts_.size()) {
      *iterator = 1;
      return kFsEnd;
    }
  } else {
    while (i < mounts_.size() && reinterpret_cast<uintptr_t>(mounts_[i]) != *iterator) ++i;
    if (i == mounts_.size()) return kFsNotFound;
  }
  FsMount* m = mounts_[i];
  if (device_name) {
    const PResult r = devices_->GetName(m->device, device_name, device_name_size);
    if (r != kOk) return r;
  }
  if (mount_name) {
    if (!m->root_node) return kFsNotFound;
    if (mount_name_size < m->root_node->name.size() + 1) return kFsBufferTooSmall;
    std::memcpy(mount_name, m->root_node->name.c_str(), m->root_node->name.size() + 1);
  }
  if (start) *start = m->start;
  if (length) *length = m->length;
  if (flags) *flags = m->flags;
  if (options) std::memcpy(options, m->options.data(), std::min(options_size, m->options.size()));
  if (options_length) *options_length = m->options.size();
  ++i;
  while (i < mounts_.size() && !mounts_[i]->device) ++i;
  *iterator = i < mounts_.size() ? reinterpret_cast<uintptr_t>(mounts_[i]) : 1;
  return kOk;
}

PResult IRFileSystem::Format(const char* device_name, const char* driver_name, uint64_t start, uint64_t length,
                             const FsFormatParams& params) {
  return OnDevice(device_name, [&](FsOperation* op, RBlockDevice* dev, bool*) {
    FsDriver* driver = nullptr;
    for (FsDriver* d : Drivers())
      if (driver_name && strcasecmp(d->name(), driver_name) == 0) driver = d;
    if (Overlaps(dev, start, length)) return kFsBusy;
    if (!driver) return kFsNoDriver;
    return driver->Format(op, dev, start, length, params);
  });
}

PResult IRFileSystem::ReadFormat(const char* device_name, char driver_name[16], const FsReadFormatParams& params) {
  return OnDevice(device_name, [&](FsOperation* op, RBlockDevice* dev, bool*) {
    PResult r = kFsNoDriver;
    for (FsDriver* d : Drivers()) {
      r = d->ReadFormat(op, dev, params);
      if (r == kOk) {
        // The first driver that recognises the range answers; no later one is asked.
        if (driver_name) std::memcpy(driver_name, d->name(), 16);
        break;
      }
    }
    return r;
  });
}

PResult IRFileSystem::Resize(const char* device_name, uint64_t start, uint64_t new_length) {
  return OnDevice(device_name, [&](FsOperation* op, RBlockDevice* dev, bool*) {
    if (Overlaps(dev, start, new_length ? new_length : 1)) return kFsBusy;
    PResult r = kFsNoDriver;
    for (FsDriver* d : Drivers()) {
      const PResult a = d->Resize(op, dev, start, new_length);
      if (a == kOk) return kOk;
      if (a != kFsNotMine && a != kFsNotSupported) r = a;
    }
    return r;
  });
}

}  // namespace ostak::platform
