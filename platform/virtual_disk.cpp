// Virtual disks: label decoding with its checks, joining members and the member walk that
// serves reads, writes and estimates.
#include "platform/virtual_disk.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace ostak::platform {

namespace {

// The top byte is widened before its shift because a byte of 0x80 or more shifted by 24 would not
// fit a signed int. The unsigned result also lets Le64 join two halves without sign extension.
uint32_t Le32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t{p[3]} << 24); }
uint64_t Le64(const uint8_t* p) { return Le32(p) | (uint64_t{Le32(p + 4)} << 32); }
void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void Put64(uint8_t* p, uint64_t v) {
  Put32(p, static_cast<uint32_t>(v));
  Put32(p + 4, static_cast<uint32_t>(v >> 32));
}

// Adds the whole piece and a separator, the last piece included, so a list ends in "; ". The
// cutting to field size happens at the end of Query.
void AppendCut(std::string& text, const char* piece) {
  text += piece;
  text += "; ";
}

}  // namespace

// Rounds 512 up to a whole number of blocks: 200 gives 3 * 200 = 600, and 4096 stays 4096. A block
// size of 0 counts as 512, which also keeps the division valid.
uint32_t LabelSize(uint32_t block_size) {
  if (block_size == 0) block_size = 512;
  return (512 + block_size - 1) / block_size * block_size;
}

// Needs 64 readable bytes and checks none of the values; Join decides whether the label is usable.
// Bytes 4 to 11 and 20 to 23 are not decoded.
VirtualDiskLabel DecodeLabel(const uint8_t* b) {
  VirtualDiskLabel l;
  l.magic = Le32(b);
  l.index = Le32(b + 12);
  l.count = Le32(b + 16);
  l.virtual_start = Le64(b + 24);
  l.device_start = Le64(b + 32);
  l.length = Le64(b + 40);
  std::memcpy(l.identity, b + 48, 16);
  return l;
}

void EncodeLabel(const VirtualDiskLabel& l, uint8_t* b) {
  // Clearing first leaves the bytes between the fields zero instead of whatever the buffer held.
  std::memset(b, 0, 64);
  Put32(b, l.magic);
  Put32(b + 12, l.index);
  Put32(b + 16, l.count);
  Put64(b + 24, l.virtual_start);
  Put64(b + 32, l.device_start);
  Put64(b + 40, l.length);
  std::memcpy(b + 48, l.identity, 16);
}

// ---- RVirtualDiskDevice ----

RVirtualDiskDevice::RVirtualDiskDevice(uint32_t index, const uint8_t identity[16], uint32_t member_count)
    : RBlockDevice("VDISK", index), member_count_(member_count > 4 ? 4 : member_count) {
  // The identity is copied because the label it comes from lives only as long as one step of the
  // scan.
  std::memcpy(identity_, identity, 16);
  set_flags(kDevicePresent | kDeviceAutoMount | kDeviceVirtual);
}

RVirtualDiskDevice::~RVirtualDiskDevice() {
  // Joining took a use of each member, so dropping it here balances.
  for (auto& m : members_) {
    // The device-gone hook empties the slot of a vanished member, so there is no flag or use left
    // to give back.
    if (!m.device) continue;
    m.device->set_flags(m.device->flags() & ~kDeviceMember);
    m.device->DropUse();
  }
}

// Splits a virtual range into one piece per member and hands op the device position, the bytes
// done so far and the piece length. Slots are taken in index order, so their extents must ascend.
// Pieces handled before a failure stay done. A length of 0 succeeds without looking at any member.
template <typename Op>
uint32_t RVirtualDiskDevice::Walk(uint64_t position, uint32_t length, Op op) {
  uint32_t done = 0;
  for (uint32_t i = 0; i < member_count_ && done < length; ++i) {
    const Member& m = members_[i];
    if (position < m.virtual_start) return kStatusRange;  // a gap between members
    // A slot that was never filled has length 0 and is passed over here. One whose device went
    // away keeps its extent, so it gets past this line and ends in the device error below.
    if (position - m.virtual_start >= m.length) continue;
    if (!m.device) return kStatusDeviceError;  // a member that has gone
    const uint64_t left_in_member = m.length - (position - m.virtual_start);
    // The minimum is taken in 64 bits, since a member may have more than 4 GB left; the result is
    // at most length, so narrowing loses nothing.
    const uint32_t piece = static_cast<uint32_t>(std::min<uint64_t>(length - done, left_in_member));
    const uint32_t s = op(m, m.device_start + (position - m.virtual_start), done, piece);
    if (s != kStatusDone) return s;
    position += piece;
    done += piece;
  }
  return done == length ? kStatusDone : kStatusRange;
}

uint32_t RVirtualDiskDevice::Read(uint64_t position, void* buffer, uint32_t length, uint32_t flags) {
  auto* out = static_cast<uint8_t*>(buffer);
  return Walk(position, length, [&](const Member& m, uint64_t at, uint32_t done, uint32_t piece) {
    return m.device->Read(at, out + done, piece, flags);
  });
}

uint32_t RVirtualDiskDevice::Write(uint64_t position, const void* buffer, uint32_t length, uint32_t flags) {
  auto* in = static_cast<const uint8_t*>(buffer);
  return Walk(position, length, [&](const Member& m, uint64_t at, uint32_t done, uint32_t piece) {
    return m.device->Write(at, in + done, piece, flags);
  });
}

// The op reports success for each piece and the walk's status is dropped, so a range that meets a
// gap or an empty slot returns the sum of the pieces before it.
uint64_t RVirtualDiskDevice::EstimateRead(uint64_t position, uint32_t length, uint32_t flags) {
  uint64_t sum = 0;
  Walk(position, length, [&](const Member& m, uint64_t at, uint32_t, uint32_t piece) {
    sum += m.device->EstimateRead(at, piece, flags);
    return kStatusDone;
  });
  return sum;
}

uint64_t RVirtualDiskDevice::EstimateWrite(uint64_t position, uint32_t length, uint32_t flags) {
  uint64_t sum = 0;
  Walk(position, length, [&](const Member& m, uint64_t at, uint32_t, uint32_t piece) {
    sum += m.device->EstimateWrite(at, piece, flags);
    return kStatusDone;
  });
  return sum;
}

uint64_t RVirtualDiskDevice::GetSize() {
  // The member lengths (the label's u64 at offset 40 read as a length, as the walk reads it).
  uint64_t size = 0;
  // Only filled slots count, so the size shrinks when a member goes away.
  for (uint32_t i = 0; i < member_count_; ++i)
    if (members_[i].device) size += members_[i].length;
  return size;
}

// The largest block size among the present members, or 0 when there are none.
uint32_t RVirtualDiskDevice::GetBlockSize() {
  uint32_t b = 0;
  for (auto& m : members_)
    if (m.device && m.device->GetBlockSize() > b) b = m.device->GetBlockSize();
  return b;
}

bool RVirtualDiskDevice::IsFree() {
  for (auto& m : members_)
    if (m.device && !m.device->IsFree()) return false;
  return true;
}

uint32_t RVirtualDiskDevice::Query(uint32_t code, void* buffer, uint32_t size) {
  // These codes go to each present member with the same buffer. A failure does not stop the round,
  // and the last failing status is the answer.
  if (code >= 1 && code <= 3) {
    uint32_t answer = kStatusDone;
    for (auto& m : members_) {
      if (!m.device) continue;
      const uint32_t s = m.device->Query(code, buffer, size);
      if (s != kStatusDone) answer = s;
    }
    return answer;
  }
  if (code != kQueryInfo) return kStatusQueryUnsupported;
  if (!buffer || size < sizeof(BlockDeviceInfo)) return kStatusBufferSmall;
  std::string model = "VDISK: ", serial = "VDISK: ", revision = "VDISK: ";
  for (auto& m : members_) {
    if (!m.device) continue;
    BlockDeviceInfo mi;
    const uint32_t s = m.device->Query(kQueryInfo, &mi, sizeof mi);
    if (s == kStatusDone) {
      // Terminators are forced because the appends below read these fields as C strings.
      mi.model[63] = mi.serial[63] = mi.revision[15] = 0;
      AppendCut(model, mi.model);
      AppendCut(serial, mi.serial);
      AppendCut(revision, mi.revision);
    } else {
      // A member that fails the query still takes its place in all three lists, as its status in
      // hex. The longest form, eight digits, needs 14 bytes.
      char err[24];
      std::snprintf(err, sizeof err, "ERR(%x)", s);
      AppendCut(model, err);
      AppendCut(serial, err);
      AppendCut(revision, err);
    }
  }
  BlockDeviceInfo info;
  info.flags = flags();
  // The precision keeps 63 characters plus the terminator, however long the joined list has grown.
  std::snprintf(info.model, sizeof info.model, "%.63s", model.c_str());
  std::snprintf(info.serial, sizeof info.serial, "%.63s", serial.c_str());
  std::snprintf(info.revision, sizeof info.revision, "%.15s", revision.c_str());
  return FillInfo(buffer, size, info);
}

// ---- IRVirtualDisk ----

IRVirtualDisk::IRVirtualDisk(IRBlockDevice* devices) : devices_(devices) {
  // A member device that goes away leaves an empty slot, which reads answer as a device error.
  gone_hook_ = AddDeviceGoneHook([this](RBlockDevice* gone) {
    // Only the pointer is cleared. The extent stays, which is how Walk tells a lost member from a
    // slot that was never filled.
    for (auto& d : disks_)
      for (uint32_t i = 0; i < 4; ++i)
        if (d->member(i).device == gone) d->member(i).device = nullptr;
  });
}

IRVirtualDisk::~IRVirtualDisk() {
  // The hook captures this and walks disks_, so it is removed before the table is torn down.
  RemoveDeviceGoneHook(gone_hook_);
  DestroyDisks();
}

void IRVirtualDisk::DestroyDisks() {
  // Out of the table first: each destructor runs the device-gone hooks, which walk the table.
  auto old = std::move(disks_);
  disks_.clear();
  old.clear();
}

void IRVirtualDisk::Join(RBlockDevice* device, const VirtualDiskLabel& label) {
  // Cleared before any check, so a device whose label is refused does not keep the mark of an
  // earlier membership.
  device->set_flags(device->flags() & ~kDeviceMember);
  if (device->flags() & kDeviceVirtual) return;
  if (label.magic != kVirtualDiskMagic) return;
  // Refuse labels that could not describe a member: an index beyond the members, an empty
  // extent, or sums that wrap.
  const uint32_t count = label.count > 4 ? 4 : label.count;
  if (label.index >= count || label.length == 0) return;
  if (label.virtual_start + label.length < label.virtual_start) return;
  if (label.device_start + label.length < label.device_start) return;
  // This sum can be trusted only because the line above has ruled out wrapping.
  if (label.device_start + label.length > device->GetSize()) return;
  RVirtualDiskDevice* disk = nullptr;
  // A disk matches when the identity is equal and the slot is still empty. A second device
  // claiming a filled slot therefore falls through to a new disk.
  for (auto& d : disks_) {
    if (std::memcmp(d->identity(), label.identity, 16) == 0 && label.index < d->member_count() &&
        !d->member(label.index).device) {
      disk = d.get();
      break;
    }
  }
  if (!disk) {
    if (disks_.size() >= 2) return;
    // The table size before the push becomes the disk's number, 0 and then 1. The first label to
    // arrive fixes the member count for the labels that follow.
    disks_.push_back(std::make_unique<RVirtualDiskDevice>(static_cast<uint32_t>(disks_.size()), label.identity, count));
    disk = disks_.back().get();
    if (label.index >= disk->member_count()) return;
  }
  auto& m = disk->member(label.index);
  m.device = device;
  m.virtual_start = label.virtual_start;
  m.device_start = label.device_start;
  m.length = label.length;
  // This use outlasts the Close in Rescan and is dropped by the disk's destructor.
  device->AddUse();
  device->set_flags(device->flags() | kDeviceMember);
}

PResult IRVirtualDisk::Rescan() {
  // The old disks go first, so their members lose the member flag and the use before being joined
  // afresh.
  DestroyDisks();
  char name[64] = {};
  PResult r;
  while ((r = devices_->NextName(name, sizeof name)) == kOk) {
    RBlockDevice* dev = nullptr;
    if (devices_->Open(&dev, name) != kOk) continue;
    // Virtual disks are devices too; skipping them keeps one from becoming a member of another.
    if (!(dev->flags() & kDeviceVirtual)) {
      const uint32_t l = LabelSize(dev->GetBlockSize());
      std::vector<uint8_t> buf(l);
      if (devices_->Read(dev, l, buf.data(), l, 0) == kOk) Join(dev, DecodeLabel(buf.data()));
    }
    devices_->Close(dev);
  }
  return r;
}

PResult IRVirtualDisk::ReadLabel(const char* device_name, void* buffer) {
  RBlockDevice* dev = nullptr;
  PResult r = devices_->Open(&dev, device_name);
  if (r != kOk) return r;
  const uint32_t l = LabelSize(dev->GetBlockSize());
  r = devices_->Read(dev, l, buffer, l, 0);
  devices_->Close(dev);
  return r;
}

// Writes all L bytes, so a caller changing one field should start from ReadLabel's buffer. The
// disks already joined stay as they are until the next Rescan.
PResult IRVirtualDisk::WriteLabel(const char* device_name, const void* buffer) {
  RBlockDevice* dev = nullptr;
  PResult r = devices_->Open(&dev, device_name);
  if (r != kOk) return r;
  const uint32_t l = LabelSize(dev->GetBlockSize());
  r = devices_->Write(dev, l, buffer, l, 0);
  devices_->Close(dev);
  return r;
}

}  // namespace ostak::platform
