// The OMFS driver's directory work: finding a name in its hash chain, lookup with "..",
// creating, removing and renaming entries, and listing a directory chain by chain. Every walk of
// a chain or of parents is bounded by the number of entries the volume can hold, so a damaged
// volume whose links loop answers kFsNotMine instead of hanging.
#include <cstring>
#include <string>

#include "platform/omfs/file_data.h"
#include "platform/omfs/omfs_driver.h"
#include "platform/omfs/omfs_log.h"

namespace ostak::platform::omfs {

namespace {

// 0 equal, 1 equal ignoring ASCII case, 2 different.
int CompareNames(std::string_view stored, std::string_view wanted) {
  if (stored == wanted) return 0;
  if (stored.size() != wanted.size()) return 2;
  for (size_t i = 0; i < stored.size(); ++i) {
    auto fold = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    if (fold(stored[i]) != fold(wanted[i])) return 2;
  }
  return 1;
}

std::string_view Cut(const char* name, size_t length) {
  return std::string_view(name ? name : "", name ? std::min(length, kMaxName) : 0);
}

bool BadName(std::string_view name) {
  return name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
         name.find('\0') != std::string_view::npos;
}

uint8_t* ChainHead(uint8_t* dir, uint32_t chain) { return dir + kChainsOffset + 8 * size_t{chain}; }

// Whether a file entry holds any run or continuation block.
bool HasData(uint8_t* entry, uint32_t meta_size) {
  ExtentTable t(entry, meta_size, false);
  return t.next() != kNone || t.count() != 1 || t.at(0).start != kNone;
}

void Close(OmfsDriver* d, FsOperation* op, FsHandle* h) {
  d->CloseNode(op, h);
  FsReleaseHandle(op, h);
}

}  // namespace

PResult OmfsDriver::Search(FsOperation* op, OmfsVolume* vol, const uint8_t* dir, std::string_view name, uint32_t mode,
                           Found* found) {
  const uint32_t chain = NameHash(name, ChainCount(vol->meta_size));
  uint64_t location = GetU64(dir + kChainsOffset + 8 * size_t{chain});
  uint64_t previous = kNone;
  Found loose;
  bool have_loose = false;
  for (uint64_t steps = 0; location != kNone; ++steps) {
    if (steps >= MaxEntries(vol)) return kFsNotMine;
    CacheEntry* e = nullptr;
    const PResult r = ReadMeta(op, vol, location, kTypeEntry, location, &e);
    if (r != kOk) return r;
    const EntryFields f = DecodeEntry(e->data);
    vol->cache->Release(e);
    const int c = CompareNames(f.name, name);
    if (c == 0) {
      *found = Found{location, previous, chain};
      return kOk;
    }
    // A later entry that differs only in case replaces an earlier one.
    if (c == 1 && !(mode & kModeExactCase)) {
      loose = Found{location, previous, chain};
      have_loose = true;
    }
    previous = location;
    location = f.next;
  }
  if (!have_loose) return kFsNotFound;
  *found = loose;
  return kOk;
}

PResult OmfsDriver::Lookup(FsOperation* op, FsHandle** out, const char* name, size_t length, FsHandle* dir,
                           uint32_t mode) {
  *out = nullptr;
  OmfsNode* d = NodeOf(dir->node);
  OmfsVolume* vol = VolumeOf(dir->node);
  if (d->kind != kKindDirectory) return kFsNotDirectory;
  const std::string_view n = Cut(name, length);
  if (n == "..") {
    const uint64_t parent = GetU64(d->entry->data + kParentOffset);
    if (parent == kNone) return kFsAboveRoot;
    return OpenEntry(op, out, dir->node->volume, parent, mode);
  }
  Found f;
  const PResult r = Search(op, vol, d->entry->data, n, mode, &f);
  if (r != kOk) return r;
  return OpenEntry(op, out, dir->node->volume, f.location, mode);
}

PResult OmfsDriver::CreateFile(FsOperation* op, FsHandle** out, const char* name, size_t length, FsHandle* dir,
                               uint32_t mode) {
  return Create(op, out, Cut(name, length), dir, mode, kKindFile);
}

PResult OmfsDriver::CreateDir(FsOperation* op, FsHandle** out, const char* name, size_t length, FsHandle* dir,
                              uint32_t mode) {
  return Create(op, out, Cut(name, length), dir, mode, kKindDirectory);
}

PResult OmfsDriver::Create(FsOperation* op, FsHandle** out, std::string_view name, FsHandle* dir, uint32_t mode,
                           uint32_t kind) {
  *out = nullptr;
  FsMount* m = dir->node->volume;
  OmfsVolume* vol = VolumeOf(m);
  OmfsNode* d = NodeOf(dir->node);
  if (d->kind != kKindDirectory) return kFsNotDirectory;
  if (m->flags & kVolumeReadOnly) return kFsAccessDenied;
  if (BadName(name)) return kFsBadParameter;

  // The entry's blocks are allocated and linked as one change.
  VolumeChangeLock change(op, vol->cache);
  uint64_t first = 0, count = 0;
  PResult r = vol->bitmap->Allocate(vol->mirrors, 0, 0, &first, &count);
  if (r != kOk) return r;
  CacheEntry* e = nullptr;
  r = vol->cache->Get(op, vol->device, first * vol->block_size, true, first, &e);
  if (r != kOk) {
    vol->bitmap->SetRun(first, vol->mirrors, false);
    return r;
  }
  const uint32_t chain = NameHash(name, ChainCount(vol->meta_size));
  uint8_t* head = ChainHead(d->entry->data, chain);
  std::memset(e->data, 0, vol->meta_size);
  e->user_flags = 0;
  InitEntry(e->data, vol->meta_size,
            EntryFields{d->location, GetU64(head), FsNowMilliseconds(), kind, std::string(name)});
  // Until the directory links it, a failure gives the entry's blocks back.
  auto undo = [&](PResult why) {
    vol->cache->Invalidate(e);
    vol->cache->Release(e);
    vol->bitmap->SetRun(first, vol->mirrors, false);
    vol->bitmap->Flush(op);
    return why;
  };
  r = vol->bitmap->Flush(op);
  if (r != kOk) return undo(r);
  r = WriteMeta(op, vol, e, kTypeEntry);
  if (r != kOk) return undo(r);
  const uint64_t old_head = GetU64(head);
  PutU64(head, first);
  r = WriteMeta(op, vol, d->entry, kTypeEntry);
  if (r != kOk) {
    // The directory is put back as it was; the entry stays allocated, since a copy of the
    // directory that was written may link it (the check frees it when none does).
    PutU64(head, old_head);
    WriteMeta(op, vol, d->entry, kTypeEntry);
    vol->cache->Release(e);
    return r;
  }
  return OpenEntry(op, out, m, first, mode, e);
}

PResult OmfsDriver::Unlink(FsOperation* op, OmfsVolume* vol, OmfsNode* dir, const Found& found, uint64_t next) {
  CacheEntry* holder = dir->entry;
  uint8_t* link = ChainHead(dir->entry->data, found.chain);
  if (found.previous != kNone) {
    const PResult r = ReadMeta(op, vol, found.previous, kTypeEntry, found.previous, &holder);
    if (r != kOk) return r;
    link = holder->data + kNextOffset;
  }
  const uint64_t old = GetU64(link);
  PutU64(link, next);
  PResult r = WriteMeta(op, vol, holder, kTypeEntry);
  if (r != kOk) {
    // The link is put back: the entry stays where it was, and every copy is written again.
    PutU64(link, old);
    WriteMeta(op, vol, holder, kTypeEntry);
  }
  if (holder != dir->entry) vol->cache->Release(holder);
  return r;
}

PResult OmfsDriver::Remove(FsOperation* op, const char* name, size_t length, FsHandle* dir) {
  FsMount* m = dir->node->volume;
  OmfsVolume* vol = VolumeOf(m);
  OmfsNode* d = NodeOf(dir->node);
  if (d->kind != kKindDirectory) return kFsNotDirectory;
  if (m->flags & kVolumeReadOnly) return kFsAccessDenied;
  const std::string_view n = Cut(name, length);
  if (BadName(n)) return kFsBadParameter;
  VolumeChangeLock change(op, vol->cache);
  Found f;
  PResult r = Search(op, vol, d->entry->data, n, 0, &f);
  if (r != kOk) return r;
  if (IsOpen(m, f.location)) return kFsNodeInUse;
  FsHandle* h = nullptr;
  r = OpenEntry(op, &h, m, f.location, 0);
  if (r != kOk) return r;
  OmfsNode* node = NodeOf(h->node);
  uint8_t* entry = node->entry->data;
  if (GetU64(entry + kParentOffset) == kNone) r = kFsNotSupported;
  if (r == kOk && node->kind == kKindDirectory && FirstInDirectory(entry, vol->meta_size, 0) != kNone)
    r = kFsDirNotEmpty;
  if (r == kOk) r = Unlink(op, vol, d, f, GetU64(entry + kNextOffset));
  if (r != kOk) {
    Close(this, op, h);
    return r;
  }
  // The entry has left its directory. Data the truncation could not give back stays allocated
  // (a leak the check frees), never free while an extent still names it.
  if (node->kind == kKindFile && HasData(entry, vol->meta_size)) r = TruncateFile(op, h->node);
  node->removed = true;
  vol->bitmap->SetRun(f.location, vol->mirrors, false);
  Close(this, op, h);
  const PResult b = vol->bitmap->Flush(op);
  return r != kOk ? r : b;
}

PResult OmfsDriver::Rename(FsOperation* op, const char* new_name, size_t new_length, FsHandle* new_dir,
                           const char* old_name, size_t old_length, FsHandle* old_dir) {
  FsMount* m = old_dir->node->volume;
  if (new_dir->node->volume != m) return kFsCrossVolume;
  OmfsVolume* vol = VolumeOf(m);
  OmfsNode* from = NodeOf(old_dir->node);
  OmfsNode* to = NodeOf(new_dir->node);
  if (from->kind != kKindDirectory || to->kind != kKindDirectory) return kFsNotDirectory;
  if (m->flags & kVolumeReadOnly) return kFsAccessDenied;
  const std::string_view nn = Cut(new_name, new_length), on = Cut(old_name, old_length);
  if (BadName(nn) || BadName(on)) return kFsBadParameter;

  // Between the unlink and the new link the entry is in no directory.
  VolumeChangeLock change(op, vol->cache);
  Found f;
  PResult r = Search(op, vol, from->entry->data, on, 0, &f);
  if (r != kOk) return r;
  CacheEntry* e = nullptr;
  r = ReadMeta(op, vol, f.location, kTypeEntry, f.location, &e);
  if (r != kOk) return r;
  auto done = [&](PResult why) {
    vol->cache->Release(e);
    return why;
  };
  if (GetU64(e->data + kParentOffset) == kNone) return done(kFsNotSupported);
  // An entry of the new name is never replaced: the rename is refused and nothing changes.
  Found existing;
  r = Search(op, vol, to->entry->data, nn, kModeExactCase, &existing);
  if (r == kOk && existing.location != f.location) return done(kFsExists);
  if (r != kOk && r != kFsNotFound) return done(r);
  // A directory cannot move into its own subtree: the target's parents up to the root must not
  // include it.
  if (GetU32(e->data + kKindOffset) == kKindDirectory) {
    uint64_t at = to->location;
    for (uint64_t steps = 0; at != kNone; ++steps) {
      if (at == f.location) return done(kFsBadParameter);
      if (steps >= MaxEntries(vol)) return done(kFsNotMine);
      CacheEntry* p = nullptr;
      r = ReadMeta(op, vol, at, kTypeEntry, at, &p);
      if (r != kOk) return done(r);
      at = GetU64(p->data + kParentOffset);
      vol->cache->Release(p);
    }
  }

  r = Unlink(op, vol, from, f, GetU64(e->data + kNextOffset));
  if (r != kOk) return done(r);
  // From here on the entry is linked into the target whatever a write answers: a copy that
  // could not be written stays dirty and is written again, and the first failure is reported.
  uint8_t* head = ChainHead(to->entry->data, NameHash(nn, ChainCount(vol->meta_size)));
  PutU64(e->data + kNextOffset, GetU64(head));
  PutU64(e->data + kParentOffset, to->location);
  SetEntryName(e->data, nn);
  r = WriteMeta(op, vol, e, kTypeEntry);
  PutU64(head, f.location);
  const PResult t = WriteMeta(op, vol, to->entry, kTypeEntry);
  return done(r != kOk ? r : t);
}

PResult OmfsDriver::ReadDir(FsOperation* op, FsHandle* h, char* name, size_t size) {
  OmfsNode* d = NodeOf(h->node);
  OmfsVolume* vol = VolumeOf(h->node);
  if (d->kind != kKindDirectory) return kFsNotDirectory;
  if (h->position == kNone) return kFsEnd;
  uint64_t& steps = d->read_steps[h];
  if (steps >= MaxEntries(vol)) return kFsNotMine;
  CacheEntry* e = nullptr;
  const PResult r = ReadMeta(op, vol, h->position, kTypeEntry, h->position, &e);
  if (r != kOk) return r;
  const EntryFields f = DecodeEntry(e->data);
  vol->cache->Release(e);
  if (!name || f.name.size() + 1 > size) return kFsBufferTooSmall;
  std::memcpy(name, f.name.c_str(), f.name.size() + 1);
  ++steps;
  h->position = f.next != kNone ? f.next
                                : FirstInDirectory(d->entry->data, vol->meta_size,
                                                   NameHash(f.name, ChainCount(vol->meta_size)) + 1);
  return kOk;
}

PResult OmfsDriver::RewindDir(FsOperation*, FsHandle* h) {
  OmfsNode* d = NodeOf(h->node);
  if (d->kind != kKindDirectory) return kFsNotDirectory;
  h->position = FirstInDirectory(d->entry->data, VolumeOf(h->node)->meta_size, 0);
  d->read_steps.erase(h);
  return kOk;
}

}  // namespace ostak::platform::omfs
