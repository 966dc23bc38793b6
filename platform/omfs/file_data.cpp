// File data of OMFS files: the node lock, position mapping, Read, Write, Pop with block
// allocation, truncation and the count of blocks a file holds.
#include "platform/omfs/file_data.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/omfs/data_transfer.h"
#include "platform/omfs/extent_cursor.h"

namespace ostak::platform::omfs {

namespace {

PResult FileOf(FsNode* fs, OmfsVolume** vol, OmfsNode** node) {
  if (!fs || !fs->volume || !fs->driver_data) return kFsBadParameter;
  *vol = VolumeOf(fs);
  *node = NodeOf(fs);
  if (!*vol) return kFsNoDevice;
  if ((*node)->kind != kKindFile || !(*node)->entry) return kFsNotFile;
  if (!(*vol)->device || !(*vol)->cache || (*vol)->block_size == 0) return kFsNoDevice;
  return kOk;
}

// The node lock: shared for mapping, exclusive for changing the extent list.
PResult LockShared(FsOperation* op, OmfsNode* node, bool wait) {
  while (node->lock_mode == kNodeExclusive) {
    if (!wait) return kFsNodeInUse;
    op->scheduler()->BlockOnChannel(op, node->channel);
  }
  node->lock_mode = kNodeShared;
  ++node->shared;
  return kOk;
}

void UnlockShared(FsOperation* op, OmfsNode* node) {
  if (node->shared > 0) --node->shared;
  if (node->shared == 0) node->lock_mode = kNodeUnlocked;
  op->scheduler()->WakeChannel(op, node->channel);
}

void LockExclusive(FsOperation* op, OmfsNode* node) {
  while (node->lock_mode != kNodeUnlocked) op->scheduler()->BlockOnChannel(op, node->channel);
  node->lock_mode = kNodeExclusive;
}

// The exclusive lock is taken for changes of the extent list: a list that changed is checked
// again before it is next used.
void UnlockExclusive(FsOperation* op, OmfsNode* node, bool changed) {
  if (changed) node->extents_sound = false;
  node->lock_mode = kNodeUnlocked;
  op->scheduler()->WakeChannel(op, node->channel);
}

// Checks the whole extent list once after each change, under the node's lock, before any
// position of it is mapped or any block of it allocated or given back.
PResult EnsureSoundExtents(FsOperation* op, OmfsVolume* vol, OmfsNode* node) {
  if (node->extents_sound) return kOk;
  std::vector<Extent> entries;
  std::vector<uint64_t> continuations;
  const PResult r = CheckExtentList(op, vol, node, &entries, &continuations);
  if (!PFailed(r)) node->extents_sound = true;
  return r;
}

// Maps under the shared lock; see MapFilePosition.
PResult Map(FsOperation* op, OmfsVolume* vol, OmfsNode* node, uint64_t position, bool wait, uint64_t* address,
            uint64_t* left) {
  PResult r = LockShared(op, node, wait);
  if (PFailed(r)) return r;
  const uint64_t bs = vol->block_size;
  ExtentCursor cursor(op, vol, node);
  r = EnsureSoundExtents(op, vol, node);
  if (!PFailed(r)) r = cursor.Seek(position / bs);
  if (!PFailed(r)) {
    const Extent e = cursor.entry();
    const uint64_t in = position % bs;
    const uint64_t blocks = e.count - cursor.offset();
    *left = blocks > kNone / bs ? kNone : blocks * bs - in;
    if (e.start == kNone) {
      *address = 0;
    } else if (e.start >= vol->blocks || e.count > vol->blocks - e.start) {
      r = kFsOutsidePartition;  // a damaged run that leaves the volume
    } else {
      *address = vol->start + (e.start + cursor.offset()) * bs + in;
    }
  }
  cursor.Reset();
  UnlockShared(op, node);
  return r;
}

void StoreSize(FsNode* fs, OmfsNode* node, uint64_t size) {
  fs->size = size;
  PutU64(node->entry->data + kSizeOffset, size);
  MarkMetaDirty(node->entry, kTypeEntry);
}

// Zeros the allocated bytes of [from, to). Blocks that Pop allocated hold whatever the disk held
// before; what a write does not cover of them must read as the zeros the hole read as.
PResult ZeroAllocated(const DataIo& io, OmfsNode* node, uint64_t from, uint64_t to) {
  static const std::vector<uint8_t> zeros(64 * 1024);
  while (from < to) {
    uint64_t address = 0, left = 0;
    PResult r = Map(io.op, io.vol, node, from, true, &address, &left);
    if (PFailed(r)) return r;
    uint64_t n = std::min(left, to - from);
    if (address != 0) {
      n = std::min<uint64_t>(n, zeros.size());
      r = TransferData(io, address, const_cast<uint8_t*>(zeros.data()), n, true);
      if (PFailed(r)) return r;
    }
    from += n;
  }
  return kOk;
}

// The hint of a Pop that names none: the last block of the file's last run in file order, else
// the entry block.
PResult DefaultHint(FsOperation* op, OmfsVolume* vol, OmfsNode* node, uint64_t* hint) {
  std::vector<Extent> entries;
  std::vector<uint64_t> continuations;
  PResult r = ReadExtentList(op, vol, node, &entries, &continuations);
  if (PFailed(r)) return r;
  *hint = node->location;
  for (const Extent& e : entries)
    if (e.start != kNone) *hint = e.start + e.count - 1;
  return kOk;
}

// Assigns blocks to every hole of file blocks [first, end) under the exclusive lock; the file
// block ranges that got new blocks are added to *fresh when given.
PResult PopBlocks(FsOperation* op, OmfsVolume* vol, OmfsNode* node, uint64_t first, uint64_t end, uint64_t hint,
                  std::vector<Extent>* fresh, bool* changed) {
  ExtentCursor cursor(op, vol, node);
  for (uint64_t b = first; b < end;) {
    PResult r = cursor.Seek(b);
    if (PFailed(r)) return r;
    const Extent e = cursor.entry();
    const uint64_t piece = std::min(e.count - cursor.offset(), end - b);
    if (e.start != kNone) {
      b += piece;
      continue;
    }
    if (hint == kNone) {
      r = DefaultHint(op, vol, node, &hint);
      if (PFailed(r)) return r;
    }
    uint64_t start = 0, n = 0;
    r = vol->bitmap->Allocate(piece, hint, kRunAcceptShorter | kRunClusterAligned, &start, &n);
    if (PFailed(r)) return r;
    *changed = true;  // also when the change fails half way
    r = cursor.Assign(start, n);
    if (r == kFsTableFull) {
      cursor.Reset();
      r = RespreadExtents(op, vol, node, b, start, n);  // gives the run back when it fails
    } else if (PFailed(r)) {
      vol->bitmap->SetRun(start, n, false);
    }
    if (PFailed(r)) return r;
    if (fresh) fresh->push_back(Extent{b, n});
    b += n;
  }
  return kOk;
}

PResult PopRange(FsOperation* op, OmfsVolume* vol, OmfsNode* node, uint64_t position, uint64_t length, uint64_t hint,
                 bool rounding, std::vector<Extent>* fresh) {
  if (!vol->bitmap) return kFsNoDevice;
  if (length == 0) return kOk;
  if (length > kNone - position) return kFsBadParameter;
  const uint64_t bs = vol->block_size;
  const uint64_t cl = std::max<uint64_t>(vol->cluster_blocks, 1);
  uint64_t first, end;
  if (rounding) {  // every cluster the range touches
    first = position / bs / cl * cl;
    end = ((position + length - 1) / bs / cl + 1) * cl;
  } else {  // only the clusters wholly inside the range
    const uint64_t cluster_bytes = cl * bs;
    first = (position / cluster_bytes + (position % cluster_bytes != 0)) * cl;
    end = (position + length) / cluster_bytes * cl;
    if (end <= first) return kOk;
  }
  // No allocation is half done while the check walks the volume.
  VolumeChangeLock change(op, vol->cache);
  LockExclusive(op, node);
  bool changed = false;
  PResult r = EnsureSoundExtents(op, vol, node);
  if (!PFailed(r)) r = PopBlocks(op, vol, node, first, end, hint, fresh, &changed);
  UnlockExclusive(op, node, changed);
  return r;
}

}  // namespace

PResult MapFilePosition(FsOperation* op, FsNode* fs, uint64_t position, bool wait, uint64_t* address, uint64_t* left) {
  OmfsVolume* vol;
  OmfsNode* node;
  PResult r = FileOf(fs, &vol, &node);
  if (PFailed(r)) return r;
  return Map(op, vol, node, position, wait, address, left);
}

PResult ReadFile(FsOperation* op, FsHandle* handle, void* buffer, uint32_t length, uint32_t* done) {
  if (done) *done = 0;
  OmfsVolume* vol;
  OmfsNode* node;
  PResult r = FileOf(handle ? handle->node : nullptr, &vol, &node);
  if (PFailed(r)) return r;
  DataIo io{op, vol, node->location, handle->mode & kModeDirectFlag};
  r = PrepareDataIo(&io);
  if (PFailed(r)) return r;
  const uint64_t size = handle->node->size;
  uint64_t pos = handle->position;
  if (pos >= size) return kFsEndOfFile;
  auto* out = static_cast<uint8_t*>(buffer);
  uint32_t got = 0;
  while (got < length && pos < size) {
    uint64_t address = 0, left = 0;
    r = Map(op, vol, node, pos, true, &address, &left);
    if (PFailed(r)) break;
    const uint64_t take = std::min({uint64_t{length - got}, left, size - pos});
    if (address == 0)
      std::memset(out + got, 0, take);
    else
      r = TransferData(io, address, out + got, take, false);
    if (PFailed(r)) break;
    pos += take;
    got += static_cast<uint32_t>(take);
  }
  handle->position = pos;
  if (done) *done = got;
  return r;
}

PResult WriteFile(FsOperation* op, FsHandle* handle, const void* buffer, uint32_t length, uint32_t* done) {
  if (done) *done = 0;
  OmfsVolume* vol;
  OmfsNode* node;
  PResult r = FileOf(handle ? handle->node : nullptr, &vol, &node);
  if (PFailed(r)) return r;
  DataIo io{op, vol, node->location, handle->mode & kModeDirectFlag};
  r = PrepareDataIo(&io);
  if (PFailed(r)) return r;
  uint64_t pos = handle->position;
  if (length == 0) return kOk;  // allocates nothing
  if (length > kNone - pos) return kFsBadParameter;
  std::vector<Extent> fresh;  // file blocks that got new blocks: {first, count}
  if (!(handle->mode & kModeNoPop)) {
    r = PopRange(op, vol, node, pos, length, kNone, true, &fresh);
    if (PFailed(r)) return r;
  }
  // What the write leaves of new blocks inside the file, and of allocated blocks between the end
  // and the write, is zeroed first.
  FsNode* fs = handle->node;
  const uint64_t size = fs->size, bs = vol->block_size;
  for (const Extent& f : fresh) {
    const uint64_t from = f.start * bs, to = (f.start + f.count) * bs;
    r = ZeroAllocated(io, node, from, std::min({to, pos, size}));
    if (!PFailed(r)) r = ZeroAllocated(io, node, std::max(from, pos + length), std::min(to, size));
    if (PFailed(r)) return r;
  }
  if (pos > size) {
    r = ZeroAllocated(io, node, size, pos);
    if (PFailed(r)) return r;
  }
  const auto* in = static_cast<const uint8_t*>(buffer);
  uint32_t put = 0;
  while (put < length) {
    uint64_t address = 0, left = 0;
    r = Map(op, vol, node, pos, true, &address, &left);
    if (PFailed(r)) break;
    if (address == 0) {
      r = kFsNoBlocks;
      break;
    }
    const uint64_t take = std::min(uint64_t{length - put}, left);
    r = TransferData(io, address, const_cast<uint8_t*>(in + put), take, true);
    if (PFailed(r)) break;
    pos += take;
    put += static_cast<uint32_t>(take);
  }
  handle->position = pos;
  if (done) *done = put;
  if (put > 0 && pos > fs->size) StoreSize(fs, node, pos);  // written back with the entry later
  return r;
}

PResult PopFile(FsOperation* op, FsHandle* handle, uint64_t position, uint64_t length, uint64_t hint, bool rounding) {
  OmfsVolume* vol;
  OmfsNode* node;
  PResult r = FileOf(handle ? handle->node : nullptr, &vol, &node);
  if (PFailed(r)) return r;
  return PopRange(op, vol, node, position, length, hint, rounding, nullptr);
}

PResult ZeroFileRange(FsOperation* op, FsNode* fs, uint64_t from, uint64_t to) {
  OmfsVolume* vol;
  OmfsNode* node;
  PResult r = FileOf(fs, &vol, &node);
  if (PFailed(r)) return r;
  DataIo io{op, vol, node->location, 0};
  r = PrepareDataIo(&io);
  if (PFailed(r)) return r;
  return ZeroAllocated(io, node, from, to);
}

PResult TruncateFile(FsOperation* op, FsNode* fs) {
  OmfsVolume* vol;
  OmfsNode* node;
  PResult r = FileOf(fs, &vol, &node);
  if (PFailed(r)) return r;
  if (!vol->bitmap) return kFsNoDevice;
  LockExclusive(op, node);
  std::vector<Extent> entries;
  std::vector<uint64_t> continuations;
  r = CheckExtentList(op, vol, node, &entries, &continuations);
  if (r == kFsNotMine) {
    // A list that loops or names a block twice may name blocks that other files hold: nothing
    // is given back (the blocks it alone holds stay allocated until a check frees them).
    UnlockExclusive(op, node, false);
    return r;
  }
  // A chain that cannot be read to its end still gives back what it could be read of.
  const uint64_t bs = vol->block_size;
  auto give_back = [&](uint64_t first, uint64_t count) {
    if (first >= vol->blocks || count > vol->blocks - first) return;  // not this volume's blocks
    vol->bitmap->SetRun(first, count, false);
    vol->cache->Discard(vol->device, vol->start + first * bs, count * bs);
  };
  for (const Extent& e : entries)
    if (e.start != kNone) give_back(e.start, e.count);
  for (uint64_t c : continuations) give_back(c, vol->mirrors);
  ExtentTable t(node->entry->data, vol->meta_size, false);
  t.set_next(kNone);
  t.set(0, Extent{kNone, kNone});
  t.set_count(1);
  StoreSize(fs, node, 0);
  UnlockExclusive(op, node, true);
  return r;
}

PResult FileBlocksHeld(FsOperation* op, FsNode* fs, uint64_t* blocks) {
  if (fs && fs->driver_data && NodeOf(fs)->kind == kKindDirectory) {
    *blocks = 1;
    return kOk;
  }
  OmfsVolume* vol;
  OmfsNode* node;
  PResult r = FileOf(fs, &vol, &node);
  if (PFailed(r)) return r;
  r = LockShared(op, node, true);
  if (PFailed(r)) return r;
  std::vector<Extent> entries;
  std::vector<uint64_t> continuations;
  r = ReadExtentList(op, vol, node, &entries, &continuations);
  UnlockShared(op, node);
  if (PFailed(r)) return r;
  uint64_t n = 1 + continuations.size();
  for (const Extent& e : entries)
    if (e.start != kNone) n += e.count;
  *blocks = n;
  return kOk;
}

}  // namespace ostak::platform::omfs
