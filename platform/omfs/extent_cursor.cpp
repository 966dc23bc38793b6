// The on-disk extent cursor of OMFS files, the whole-list read and the re-spread of a full list
// over new continuation blocks.
#include "platform/omfs/extent_cursor.h"

#include <algorithm>
#include <cstring>

#include "platform/omfs/extent_list.h"

namespace ostak::platform::omfs {

namespace {

PResult MetaWriteBack(FsOperation* op, CacheEntry* e, uint32_t type, uint32_t) {
  auto* vol = static_cast<OmfsVolume*>(e->cache->user());
  if (!vol) return e->cache->Write(op, e);
  return WriteMeta(op, vol, e, static_cast<uint8_t>(type));
}

// Reads a continuation block of the file and checks that it is the file's.
PResult ReadContinuation(FsOperation* op, OmfsVolume* vol, OmfsNode* node, uint64_t location, CacheEntry** out) {
  PResult r = ReadMeta(op, vol, location, kTypeContinuation, node->location, out);
  if (PFailed(r)) return r;
  if (GetU64((*out)->data + 24) != node->location) {  // another file's block: a damaged chain
    vol->cache->Release(*out);
    *out = nullptr;
    return kFsNotMine;
  }
  return kOk;
}

// Whether the table's count fits its block. A table read from disk was checked, but a block that
// a damaged list also names as file data can be overwritten in the cache afterwards.
bool Sound(const ExtentTable& t) { return t.count() <= t.capacity(); }

}  // namespace

void MarkMetaDirty(CacheEntry* entry, uint8_t type) {
  entry->user_flags |= kMetaRebuildHeader;
  entry->cache->MarkDirty(entry, MetaWriteBack, type, 0);
}

ExtentCursor::ExtentCursor(FsOperation* op, OmfsVolume* vol, OmfsNode* node) : op_(op), vol_(vol), node_(node) {}

void ExtentCursor::Reset() {
  if (cont_) vol_->cache->Release(cont_);
  cont_ = nullptr;
  positioned_ = false;
}

ExtentTable ExtentCursor::table() const {
  return ExtentTable(cont_ ? cont_->data : node_->entry->data, vol_->meta_size, cont_ != nullptr);
}

PResult ExtentCursor::StartOver() {
  Reset();
  if (!node_->entry) return kFsNoDevice;
  location_ = node_->location;
  previous_ = kNone;
  base_ = 0;
  walked_.clear();
  walked_.insert(location_);
  positioned_ = true;
  return kOk;
}

PResult ExtentCursor::NextTable() {
  uint64_t end = base_;
  const ExtentTable t = table();
  if (!Sound(t)) return kFsNotMine;
  for (uint32_t i = 0; i < t.count(); ++i) end += t.at(i).count;  // bounded by Seek's walk
  const uint64_t next = t.next();
  if (next == kNone) return kFsEndOfFile;
  // A table that links back to itself or to an earlier table of the chain would map the later
  // file blocks onto the same runs again.
  if (!walked_.insert(next).second) return kFsNotMine;
  CacheEntry* e = nullptr;
  PResult r = ReadContinuation(op_, vol_, node_, next, &e);
  if (PFailed(r)) {
    Reset();
    return r;
  }
  if (cont_) vol_->cache->Release(cont_);
  cont_ = e;
  previous_ = location_;
  location_ = next;
  base_ = end;
  return kOk;
}

PResult ExtentCursor::Seek(uint64_t block) {
  if (!positioned_ || block < base_) {
    PResult r = StartOver();
    if (PFailed(r)) return r;
  }
  for (;;) {
    const ExtentTable t = table();
    if (!Sound(t)) return kFsNotMine;
    uint64_t b = base_;
    for (uint32_t i = 0; i < t.count(); ++i) {
      const uint64_t c = t.at(i).count;
      if (block - b < c) {
        index_ = i;
        entry_base_ = b;
        offset_ = block - b;
        return kOk;
      }
      if (c > kNone - b) return kFsNotMine;  // counts past the file space
      b += c;
    }
    PResult r = NextTable();
    if (PFailed(r)) return r;
  }
}

bool ExtentCursor::GrowPreviousTable(uint64_t start, uint64_t n, PResult* result) {
  CacheEntry* prev = nullptr;
  bool own = false;
  if (previous_ == node_->location) {
    prev = node_->entry;
  } else {
    if (PFailed(ReadContinuation(op_, vol_, node_, previous_, &prev))) return false;
    own = true;
  }
  ExtentTable p(prev->data, vol_->meta_size, prev != node_->entry);
  bool grown = false;
  if (Sound(p) && p.count() > 0) {
    Extent last = p.at(p.count() - 1);
    if (last.start != kNone && last.start + last.count == start) {
      last.count += n;
      p.set(p.count() - 1, last);
      MarkMetaDirty(prev, prev == node_->entry ? kTypeEntry : kTypeContinuation);
      ExtentTable t = table();
      Extent hole = t.at(0);
      hole.count -= n;
      if (hole.count > 0) {
        t.set(0, hole);
      } else {
        for (uint32_t i = 1; i < t.count(); ++i) t.set(i - 1, t.at(i));
        t.set_count(t.count() - 1);
      }
      MarkMetaDirty(cont_, kTypeContinuation);
      base_ += n;
      positioned_ = false;  // the blocks now lie in the table before
      grown = true;
      *result = kOk;
    }
  }
  if (own) vol_->cache->Release(prev);
  return grown;
}

PResult ExtentCursor::Assign(uint64_t start, uint64_t n) {
  if (!positioned_) return kFsBadParameter;
  ExtentTable t = table();
  const Extent hole = t.at(index_);
  if (hole.start != kNone || n == 0 || n > hole.count - offset_) return kFsBadParameter;
  PResult grown = kOk;
  if (index_ == 0 && offset_ == 0 && cont_ && GrowPreviousTable(start, n, &grown)) return grown;

  const uint32_t count = t.count();
  const uint32_t w0 = index_ > 0 ? index_ - 1 : index_;
  const uint32_t w1 = index_ + 1 < count ? index_ + 1 : index_;
  std::vector<Extent> window;
  for (uint32_t k = w0; k <= w1; ++k) {
    if (k != index_) {
      window.push_back(t.at(k));
      continue;
    }
    window.push_back(Extent{kNone, offset_});
    window.push_back(Extent{start, n});
    window.push_back(Extent{kNone, hole.count - offset_ - n});
  }
  window = NormalizedExtents(window);
  const uint64_t new_count = uint64_t{count} - (w1 - w0 + 1) + window.size();
  if (new_count > t.capacity()) return kFsTableFull;
  std::vector<Extent> tail;
  for (uint32_t k = w1 + 1; k < count; ++k) tail.push_back(t.at(k));
  uint32_t at = w0;
  for (const Extent& e : window) t.set(at++, e);
  for (const Extent& e : tail) t.set(at++, e);
  t.set_count(static_cast<uint32_t>(new_count));
  MarkMetaDirty(cont_ ? cont_ : node_->entry, cont_ ? kTypeContinuation : kTypeEntry);
  return Seek(entry_base_ + offset_);
}

PResult ReadExtentList(FsOperation* op, OmfsVolume* vol, OmfsNode* node, std::vector<Extent>* entries,
                       std::vector<uint64_t>* continuations) {
  entries->clear();
  continuations->clear();
  if (!node->entry) return kFsNoDevice;
  ExtentTable t(node->entry->data, vol->meta_size, false);
  if (!Sound(t)) return kFsNotMine;
  for (uint32_t i = 0; i < t.count(); ++i) entries->push_back(t.at(i));
  uint64_t next = t.next();
  std::unordered_set<uint64_t> walked{node->location};
  while (next != kNone) {
    if (!walked.insert(next).second) return kFsNotMine;  // a loop
    CacheEntry* e = nullptr;
    PResult r = ReadContinuation(op, vol, node, next, &e);
    if (PFailed(r)) return r;
    continuations->push_back(next);
    ExtentTable c(e->data, vol->meta_size, true);
    if (!Sound(c)) {
      vol->cache->Release(e);
      return kFsNotMine;
    }
    for (uint32_t i = 0; i < c.count(); ++i) entries->push_back(c.at(i));
    next = c.next();
    vol->cache->Release(e);
  }
  return kOk;
}

PResult CheckExtentList(FsOperation* op, OmfsVolume* vol, OmfsNode* node, std::vector<Extent>* entries,
                        std::vector<uint64_t>* continuations) {
  PResult r = ReadExtentList(op, vol, node, entries, continuations);
  if (PFailed(r)) return r;
  std::vector<Extent> used;  // {first block, count}
  used.reserve(entries->size() + continuations->size() + 1);
  used.push_back(Extent{node->location, vol->mirrors});
  for (uint64_t c : *continuations) used.push_back(Extent{c, vol->mirrors});
  for (const Extent& e : *entries)
    if (e.start != kNone) used.push_back(e);
  for (const Extent& u : used)
    if (u.start >= vol->blocks || u.count > vol->blocks - u.start) return kFsNotMine;
  std::sort(used.begin(), used.end(), [](const Extent& a, const Extent& b) { return a.start < b.start; });
  for (size_t i = 1; i < used.size(); ++i)
    if (used[i - 1].start + used[i - 1].count > used[i].start) return kFsNotMine;
  return kOk;
}

PResult RespreadExtents(FsOperation* op, OmfsVolume* vol, OmfsNode* node, uint64_t block, uint64_t start, uint64_t n) {
  std::vector<Extent> entries;
  std::vector<uint64_t> old;
  std::vector<uint64_t> fresh;
  // Before the entry block takes the new list, a failure gives back the new blocks and the run.
  auto fail = [&](PResult r) {
    for (uint64_t loc : fresh) {
      vol->bitmap->SetRun(loc, vol->mirrors, false);
      vol->cache->Discard(vol->device, vol->start + loc * vol->block_size, uint64_t{vol->mirrors} * vol->block_size);
    }
    if (n > 0) vol->bitmap->SetRun(start, n, false);
    return r;
  };
  PResult r = ReadExtentList(op, vol, node, &entries, &old);
  if (PFailed(r)) return fail(r);
  ExtentList list(std::move(entries));
  if (!list.Valid()) return fail(kFsNotMine);
  if (n > 0 && PFailed(list.Assign(block, start, n))) return fail(kFsBadParameter);
  const std::vector<Extent>& all = list.entries();
  const uint32_t meta = vol->meta_size;
  const std::vector<uint32_t> counts = SpreadCounts(all.size(), EntryExtentCapacity(meta), ContExtentCapacity(meta));

  // New continuation blocks, M blocks each, searched from block 0.
  for (size_t k = 1; k < counts.size(); ++k) {
    uint64_t loc = 0, got = 0;
    r = vol->bitmap->Allocate(vol->mirrors, 0, 0, &loc, &got);
    if (PFailed(r)) return fail(r);
    fresh.push_back(loc);
  }
  size_t at = counts[0];
  for (size_t k = 1; k < counts.size(); ++k) {
    CacheEntry* e = nullptr;
    r = vol->cache->Get(op, vol->device, fresh[k - 1] * vol->block_size, true, node->location, &e);
    if (PFailed(r)) return fail(r);
    std::memset(e->data, 0, meta);
    InitContinuation(e->data, meta, node->location);
    ExtentTable c(e->data, meta, true);
    for (uint32_t i = 0; i < counts[k]; ++i) c.set(i, all[at++]);
    c.set_count(counts[k]);
    c.set_next(k + 1 < counts.size() ? fresh[k] : kNone);
    r = WriteMeta(op, vol, e, kTypeContinuation);
    vol->cache->Release(e);
    if (PFailed(r)) return fail(r);
  }
  // The bitmap holds the new blocks on disk before the entry block links them.
  r = vol->bitmap->Flush(op);
  if (PFailed(r)) return fail(r);
  ExtentTable t(node->entry->data, meta, false);
  for (uint32_t i = 0; i < counts[0]; ++i) t.set(i, all[i]);
  t.set_count(counts[0]);
  t.set_next(fresh.empty() ? kNone : fresh[0]);
  r = WriteMeta(op, vol, node->entry, kTypeEntry);
  // A failed entry write stays dirty with the new list and is written again later; the old
  // blocks are kept until the new list is on disk, so that no block is both free and in use.
  if (PFailed(r)) return r;
  for (uint64_t loc : old) {
    vol->bitmap->SetRun(loc, vol->mirrors, false);
    vol->cache->Discard(vol->device, vol->start + loc * vol->block_size, uint64_t{vol->mirrors} * vol->block_size);
  }
  return kOk;
}

}  // namespace ostak::platform::omfs
