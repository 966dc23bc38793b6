// An in-memory file-system driver for the front end's tests and fuzz target: it mounts any
// range of a device whose name begins with "MEM" (the mount name is the options text, else
// "mem"), keeps files and folders in memory and can be told to fail its syncs and flushes.
#pragma once

#include <strings.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/fs/file_system.h"

namespace ostak::platform::memfs {

// Keeps each mounted volume as a tree of entries and answers the file-system calls by walking or
// changing that tree. Mount builds a volume and attaches it to the mount; each node opened later
// carries a pointer to its entry, which is how the other calls get from a handle back to the data.
// Opens of every kind end in one helper that shares a node already open on the same entry. The
// block device only decides whether a mount is accepted, since file contents live in the entries
// and never reach it. Failure flags and counters on the volume let a test steer and observe syncs
// and flushes.
struct MemEntry {
  std::string name;
  bool directory = false;
  std::string data;
  uint64_t modified = 0;
  // Not owning, and null for a volume's root. Rename has to update it, because looking up ".."
  // follows it.
  MemEntry* parent = nullptr;
  // Entries are held by pointer so that their addresses stay the same when the list grows; open
  // nodes and the identity attribute depend on that address.
  std::vector<std::unique_ptr<MemEntry>> children;
};

// The root is stored inside the volume and its children point back to it, so a volume must stay
// where it was allocated. The failure flags are read on each call and can be switched while
// mounted.
struct MemVolume {
  MemEntry root;
  bool fail_sync = false;
  bool fail_flush = false;
  int flushes = 0;
  int freed = 0;
};

// A block device in memory.
class MemBlockDevice : public RBlockDevice {
 public:
  MemBlockDevice(const char* name, uint32_t unit, size_t size, uint32_t flags = kDevicePresent)
      : RBlockDevice(name, unit), bytes(size) {
    set_flags(flags);
  }
  uint64_t GetSize() override { return bytes.size(); }
  uint32_t GetBlockSize() override { return 512; }
  uint32_t Read(uint64_t pos, void* buf, uint32_t len, uint32_t) override {
    // Comparing against the space left avoids overflow in pos + len. On a 1024-byte device at
    // 1000, 24 bytes pass and 25 are refused.
    if (pos > bytes.size() || len > bytes.size() - pos) return kStatusRange;
    std::memcpy(buf, bytes.data() + pos, len);
    return kStatusDone;
  }
  uint32_t Write(uint64_t pos, const void* buf, uint32_t len, uint32_t) override {
    if (pos > bytes.size() || len > bytes.size() - pos) return kStatusRange;
    std::memcpy(bytes.data() + pos, buf, len);
    return kStatusDone;
  }
  uint32_t Query(uint32_t code, void* buf, uint32_t size) override {
    if (code != kQueryInfo) return kStatusQueryUnsupported;
    BlockDeviceInfo info;
    info.flags = flags();
    return FillInfo(buf, size, info);
  }
  // The estimated cost is simply the length; position plays no part.
  uint64_t EstimateRead(uint64_t, uint32_t len, uint32_t) override { return len; }
  uint64_t EstimateWrite(uint64_t, uint32_t len, uint32_t) override { return len; }
  std::vector<uint8_t> bytes;
};

class MemFsDriver : public FsDriver {
 public:
  MemFsDriver() : FsDriver("MEMFS") {}

  std::vector<MemVolume*> volumes;  // every volume mounted so far (kept for the tests)
  // Owns the volumes until the driver is destroyed. FreeVolume only counts, so a test can still
  // inspect a volume after it is unmounted.
  std::vector<std::unique_ptr<MemVolume>> storage;

  static MemEntry* EntryOf(FsHandle* h) { return static_cast<MemEntry*>(h->node->driver_data); }
  static MemVolume* VolumeOf(FsMount* m) { return static_cast<MemVolume*>(m->driver_data); }

  // Finds an open node by entry address, so two opens of one file share a node and its size. Only
  // a new node has its size set here; Write and Attr keep it current afterwards.
  PResult Open(FsOperation* op, FsHandle** out, FsMount* vol, MemEntry* e, uint32_t mode) {
    if (FsHandle* h = FsReuseNode(
            vol, [&](FsNode* n) { return n->driver_data == e; }, mode)) {
      *out = h;
      return kOk;
    }
    PResult r = FsOpenNode(op, out, vol, e->directory ? kNodeDirectory : kNodeFile, e, mode);
    if (r == kOk) (*out)->node->size = e->data.size();
    return r;
  }
  // An exact match wins at once; otherwise the last match that ignores case is returned. With
  // "readme" and "README" present, "ReadMe" finds whichever comes later, while "readme" finds
  // itself.
  MemEntry* Child(MemEntry* dir, const char* name, size_t len, bool exact) {
    MemEntry* loose = nullptr;
    for (auto& c : dir->children) {
      // Comparing lengths first keeps the memcmp inside both names and means that name needs no
      // terminating NUL.
      if (c->name.size() != len) continue;
      if (std::memcmp(c->name.data(), name, len) == 0) return c.get();
      if (!exact && strncasecmp(c->name.c_str(), name, len) == 0) loose = c.get();
    }
    return loose;
  }

  PResult OpenRoot(FsOperation* op, FsHandle** out, FsMount* vol, uint32_t mode) override {
    return Open(op, out, vol, &VolumeOf(vol)->root, mode);
  }
  PResult Lookup(FsOperation* op, FsHandle** out, const char* name, size_t len, FsHandle* dir, uint32_t mode) override {
    MemEntry* d = EntryOf(dir);
    FsMount* vol = dir->node->volume;
    if (len == 2 && name[0] == '.' && name[1] == '.') {
      // The root must be caught before the parent is used, because its parent is null.
      if (d == &VolumeOf(vol)->root) return kFsAboveRoot;
      return Open(op, out, vol, d->parent, mode);
    }
    MemEntry* c = Child(d, name, len, (mode & kModeExactCase) != 0);
    return c ? Open(op, out, vol, c, mode) : kFsNotFound;
  }
  PResult CloneNode(FsOperation* op, FsHandle** out, FsHandle* h, uint32_t mode) override {
    return Open(op, out, h->node->volume, EntryOf(h), mode);
  }
  PResult Create(FsOperation* op, FsHandle** out, const char* name, size_t len, FsHandle* dir, uint32_t mode,
                 bool directory) {
    auto e = std::make_unique<MemEntry>();
    e->name.assign(name, len);
    e->directory = directory;
    e->parent = EntryOf(dir);
    // The plain pointer is taken before the move into the parent's list leaves e empty.
    MemEntry* raw = e.get();
    EntryOf(dir)->children.push_back(std::move(e));
    return Open(op, out, dir->node->volume, raw, mode);
  }
  PResult CreateFile(FsOperation* op, FsHandle** out, const char* name, size_t len, FsHandle* dir,
                     uint32_t mode) override {
    return Create(op, out, name, len, dir, mode, false);
  }
  PResult CreateDir(FsOperation* op, FsHandle** out, const char* name, size_t len, FsHandle* dir,
                    uint32_t mode) override {
    return Create(op, out, name, len, dir, mode, true);
  }
  PResult Remove(FsOperation*, const char* name, size_t len, FsHandle* dir) override {
    MemEntry* d = EntryOf(dir);
    for (auto it = d->children.begin(); it != d->children.end(); ++it) {
      if ((*it)->name.size() == len && std::memcmp((*it)->name.data(), name, len) == 0) {
        // Files have no children, so this stops only folders that still hold something. The name
        // match is case-sensitive here.
        if (!(*it)->children.empty()) return kFsNotEmpty;
        d->children.erase(it);
        return kOk;
      }
    }
    return kFsNotFound;
  }
  PResult Rename(FsOperation*, const char* new_name, size_t new_len, FsHandle* new_dir, const char* old_name,
                 size_t old_len, FsHandle* old_dir) override {
    MemEntry* from = EntryOf(old_dir);
    for (auto it = from->children.begin(); it != from->children.end(); ++it) {
      if ((*it)->name.size() == old_len && std::memcmp((*it)->name.data(), old_name, old_len) == 0) {
        // Ownership is moved out before the erase, so the entry survives at the same address and
        // handles open on it stay valid.
        std::unique_ptr<MemEntry> e = std::move(*it);
        from->children.erase(it);
        e->name.assign(new_name, new_len);
        e->parent = EntryOf(new_dir);
        // The entry goes to the end of the target's list, even for a rename within one folder,
        // which changes its place in ReadDir's order.
        EntryOf(new_dir)->children.push_back(std::move(e));
        return kOk;
      }
    }
    return kFsNotFound;
  }
  PResult Read(FsOperation*, FsHandle* h, void* buffer, uint32_t length, uint32_t* done) override {
    if (!buffer) return kFsBadParameter;
    const std::string& d = EntryOf(h)->data;
    // At or past the end this reports end of file, even for a zero length, and leaves done unset.
    if (h->position >= d.size()) return kFsEndOfFile;
    // A read that crosses the end is cut short: 10 bytes of data, position 8 and length 5 give 2
    // bytes.
    const size_t n = std::min<size_t>(length, d.size() - h->position);
    std::memcpy(buffer, d.data() + h->position, n);
    h->position += n;
    *done = static_cast<uint32_t>(n);
    return kOk;
  }
  PResult Write(FsOperation*, FsHandle* h, const void* buffer, uint32_t length, uint32_t* done) override {
    if (!buffer) return kFsBadParameter;
    std::string& d = EntryOf(h)->data;
    // Writing past the end fills the gap with zeros: 3 bytes of data, position 5 and length 2 give
    // 7 bytes, with the fourth and fifth zero.
    if (d.size() < h->position + length) d.resize(h->position + length);
    std::memcpy(d.data() + h->position, buffer, length);
    h->position += length;
    h->node->size = d.size();
    *done = length;
    return kOk;
  }
  PResult ReadDir(FsOperation*, FsHandle* h, char* name, size_t size) override {
    MemEntry* d = EntryOf(h);
    // For a folder the handle's position is an index into its children, so RewindDir only has to
    // set it to 0.
    if (h->position >= d->children.size()) return kFsEnd;
    std::snprintf(name, size, "%s", d->children[h->position]->name.c_str());
    ++h->position;
    return kOk;
  }
  PResult RewindDir(FsOperation*, FsHandle* h) override {
    h->position = 0;
    return kOk;
  }
  PResult Attr(FsOperation*, FsHandle* h, uint32_t number, const void* in, size_t in_size, void* out,
               size_t out_size) override {
    MemEntry* e = EntryOf(h);
    // The identity is the entry's address padded with zeros to 16 bytes, so it is the same through
    // every handle and survives a rename.
    if (number == kAttrIdentity) {
      if (in) return kFsReadOnlyAttr;
      if (out_size < 16) return kFsBufferTooSmall;
      std::memset(out, 0, 16);
      std::memcpy(out, &e, sizeof e);
      return kOk;
    }
    // Only setting the size is handled; growing adds zeros. Asking for the size falls through to
    // "not supported".
    if (number == kAttrSize && in && in_size >= 8) {
      uint64_t n;
      std::memcpy(&n, in, 8);
      e->data.resize(n);
      h->node->size = n;
      return kOk;
    }
    return kFsNotSupported;
  }
  PResult SyncNode(FsOperation*, FsHandle* h) override {
    return VolumeOf(h->node->volume)->fail_sync ? kFsHostIo : kOk;
  }
  PResult Flush(FsOperation*, FsMount* vol) override {
    // The flush is counted before the failure flag is looked at, so failed flushes count too.
    ++VolumeOf(vol)->flushes;
    return VolumeOf(vol)->fail_flush ? kFsHostIo : kOk;
  }
  PResult Mount(FsOperation*, RBlockDevice* device, uint64_t start, uint64_t length, uint32_t mode, const void* options,
                size_t options_length) override {
    if (!device || std::strncmp(device->name(), "MEM", 3) != 0) return kFsNotMine;
    std::string name = "mem";
    // Options serve as the mount name only if their first character is 'A' or higher; text
    // starting with a digit or a slash leaves "mem". The length is given, so no NUL is needed.
    if (options && options_length && static_cast<const char*>(options)[0] >= 'A')
      name.assign(static_cast<const char*>(options), options_length);
    auto v = std::make_unique<MemVolume>();
    v->root.directory = true;
    FsMount* m = nullptr;
    const PResult r = fs()->FsCreateMount(&m, name.c_str(), this, v.get(), device, start, length, 512, nullptr,
                                          (mode & 1) ? kVolumeReadOnly : 0, options, options_length);
    // On failure v still owns the volume and frees it; only a successful mount is recorded in the
    // two lists.
    if (r != kOk) return r;
    volumes.push_back(v.get());
    storage.push_back(std::move(v));
    return kOk;
  }
  PResult FreeVolume(FsOperation*, FsMount* vol) override {
    ++VolumeOf(vol)->freed;
    return kOk;
  }
  uint64_t CostPath(FsMount*, uint32_t n) override { return 1000u * n; }
};

}  // namespace ostak::platform::memfs
