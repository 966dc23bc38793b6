// The file-system front end: the life of an operation, path walks with their volume changes,
// and the file, directory, attribute and name operations.
#include "platform/fs/file_system.h"

#include <strings.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "core/time_value.h"
#include "platform/fs/sysnode.h"
#include "platform/time_service.h"

namespace ostak::platform {

// ---- records and driver calls ----

FsDriver::FsDriver(const char* name) { std::snprintf(name_, sizeof name_, "%s", name); }

// Counts nodes, not handles: several handles that share a node through FsReuseNode count once.
size_t FsMount::OpenNodeCount() {
  std::lock_guard<std::mutex> l(nodes_mutex);
  return open_nodes.size();
}

// Makes a node with one reference and its first handle, and lists the node on the volume so that
// FsReuseNode can find it. The caller gets the handle and gives it back through FsReleaseHandle.
PResult FsOpenNode(FsOperation* op, FsHandle** out, FsMount* vol, uint32_t type, void* driver_data, uint32_t mode) {
  auto* node = new (std::nothrow) FsNode{vol, type, 0, driver_data, 1};
  auto* h = node ? new (std::nothrow) FsHandle{node, mode, 0} : nullptr;
  if (!h) {
    // The node was never listed, so nobody else can hold it; the driver frees its own data before
    // the node goes.
    if (node) vol->driver->FreeNode(op, node);
    delete node;
    return kOutOfMemory;
  }
  {
    std::lock_guard<std::mutex> l(vol->nodes_mutex);
    vol->open_nodes.push_back(node);
  }
  *out = h;
  return kOk;
}

// Gives a second handle on a node that is already open, with its own mode and position. Null means
// either no match or no memory. match runs with nodes_mutex held, so it must not call anything
// that takes that lock, such as FsReleaseHandle or OpenNodeCount.
FsHandle* FsReuseNode(FsMount* vol, const std::function<bool(FsNode*)>& match, uint32_t mode) {
  std::lock_guard<std::mutex> l(vol->nodes_mutex);
  for (FsNode* n : vol->open_nodes) {
    if (match(n)) {
      auto* h = new (std::nothrow) FsHandle{n, mode, 0};
      // Counted only once the handle exists; otherwise no release would ever match the reference
      // and the node would stay listed.
      if (h) ++n->refs;
      return h;
    }
  }
  return nullptr;
}

void FsReleaseHandle(FsOperation* op, FsHandle* h) {
  if (!h) return;
  // Read before the handle is deleted, as the volume is below before the node can go.
  FsNode* node = h->node;
  delete h;
  FsMount* vol = node->volume;
  {
    std::lock_guard<std::mutex> l(vol->nodes_mutex);
    // The last reference is dropped and the node unlisted under one lock. Were they separate
    // steps, FsReuseNode could hand out a node that is about to be deleted.
    if (--node->refs > 0) return;
    std::erase(vol->open_nodes, node);
  }
  // Called outside the lock; the node is unlisted by now, so no other thread can reach it through
  // the volume.
  vol->driver->FreeNode(op, node);
  delete node;
}

uint64_t FsNowMilliseconds() {
  const TimeValue t = GetTimeNow();
  // 12 s and 345678 us give 12000 + 345 = 12345; the rest of a millisecond is dropped.
  return static_cast<uint64_t>(t.seconds) * 1000u + static_cast<uint64_t>(t.microseconds) / 1000u;
}

// ---- the front end ----

IRFileSystem::IRFileSystem(TimeService* time, IRBlockDevice* devices)
    : time_(time), devices_(devices), scheduler_(time, devices), sysnode_(std::make_unique<SysnodeDriver>()) {
  // Sets the driver's fs_ before it mounts. AddMod queues an operation of its own, which has ended
  // before the next one is queued.
  AddMod(sysnode_.get());
  FsOperation op(&scheduler_, kOpMeta, nullptr, 0);
  op.Queue(nullptr);
  sysnode_->Mount(&op, nullptr, 0, 0, 0, nullptr, 0);
}

IRFileSystem::~IRFileSystem() { Shutdown(); }

PResult IRFileSystem::Shutdown() {
  FsOperation op(&scheduler_, kOpMeta, nullptr, 0);
  op.Queue(nullptr);
  std::vector<FsMount*> mounts;
  {
    std::lock_guard<std::mutex> l(lists_mutex_);
    // Works on a copy, so lists_mutex_ is not held while the drivers run.
    mounts = mounts_;
  }
  // Every volume is flushed and then let go, even one whose nodes are still open, so that no
  // written data stays behind in a driver; handles still held by callers end with it.
  PResult first = kOk;
  for (FsMount* m : mounts) {
    // The sysnode volume carries the tree the other volumes are mounted in, so it goes last,
    // below.
    if (m == sysnode_mount_) continue;
    std::vector<FsNode*> nodes;
    {
      std::lock_guard<std::mutex> l(m->nodes_mutex);
      // Taking the whole list empties the volume's own, so the nodes can be freed without holding
      // the lock during driver calls.
      nodes.swap(m->open_nodes);
    }
    for (FsNode* n : nodes) {
      m->driver->FreeNode(&op, n);
      delete n;
    }
    const PResult r = FreeMount(&op, m);
    // Keeps the first failure but goes on, so one bad volume does not keep the others from being
    // let go.
    if (PFailed(r) && !PFailed(first)) first = r;
  }
  if (sysnode_mount_) {
    sysnode_->FreeVolume(&op, sysnode_mount_);
    std::lock_guard<std::mutex> l(lists_mutex_);
    std::erase(mounts_, sysnode_mount_);
    delete sysnode_mount_;
    // Lets Shutdown run again, as the destructor does after an explicit call, without freeing this
    // mount twice.
    sysnode_mount_ = nullptr;
  }
  return first;
}

// Stores the pointer, not a copy, so the driver must live as long as it is listed.
PResult IRFileSystem::AddMod(FsDriver* driver) {
  FsOperation op(&scheduler_, kOpMeta, nullptr, 0);
  op.Queue(nullptr);
  driver->fs_ = this;
  std::lock_guard<std::mutex> l(lists_mutex_);
  drivers_.push_back(driver);
  return kOk;
}

size_t IRFileSystem::MountCountForTesting() {
  std::lock_guard<std::mutex> l(lists_mutex_);
  // The sysnode volume is in the list too and counts as one.
  return mounts_.size();
}

namespace {

// Splits a path into its components (separated by one or more "/").
std::vector<std::string> Components(const char* path) {
  // "/a//b/" gives "a" and "b"; "/" and the empty path give nothing. "." and ".." are kept as
  // ordinary components for the walk to interpret.
  std::vector<std::string> out;
  const char* p = path;
  while (*p) {
    while (*p == '/') ++p;
    const char* s = p;
    while (*p && *p != '/') ++p;
    // Trailing slashes end in an empty run, which is no component.
    if (p > s) out.emplace_back(s, static_cast<size_t>(p - s));
  }
  return out;
}

}  // namespace

// Estimates a walk before its operation is queued, so it opens no handles and only follows the
// sysnode tree in memory, under that tree's mutex. The components behind the first mount point are
// charged to the mounted volume's driver. With a volume mounted at "/a/b", the path "/a/b/c/d"
// costs two components, c and d.
uint64_t IRFileSystem::PathCost(const char* path, FsHandle* base) {
  // A null path costs nothing here and is reported later by WalkToParent.
  if (!path) return 0;
  const std::vector<std::string> parts = Components(path);
  std::lock_guard<std::recursive_mutex> l(sysnode_->tree_mutex());
  size_t i = 0;
  FsMount* vol = nullptr;
  if (path[0] == '/' || !base || base->node->volume == sysnode_mount_) {
    SysNode* at = (path[0] == '/' || !base) ? sysnode_->root() : static_cast<SysNode*>(base->node->driver_data);
    for (; i < parts.size() && at; ++i) {
      if (parts[i] == "..") {
        at = at->parent;
        continue;
      }
      at = sysnode_->Find(at, parts[i].data(), parts[i].size(), false);
      if (at && at->mount) {
        // From here on the names belong to the mounted volume; the index steps past the mount
        // point itself, which is not charged.
        vol = at->mount;
        ++i;
        break;
      }
    }
  } else {
    // A base on a mounted volume has every component charged to that volume, ".." included.
    vol = base->node->volume;
  }
  // The path stays inside the sysnode tree or does not resolve there, so there is no driver to
  // charge.
  if (!vol) return 0;
  uint64_t cost = 0;
  for (; i < parts.size(); ++i) cost += vol->driver->CostPath(vol, 1);
  return cost;
}

// Closes a handle that a walk opened, within the operation already running, where Close would
// queue another. Results are dropped, because these handles serve only the walk. Null is accepted.
void IRFileSystem::CloseOwn(FsOperation* op, FsHandle* h) {
  if (!h) return;
  // Fetched first, since the release may delete the node that leads to it.
  FsDriver* d = h->node->volume->driver;
  d->SyncNode(op, h);
  d->CloseNode(op, h);
  FsReleaseHandle(op, h);
}

// Takes one step of a walk from an open directory. "." gives a fresh handle on the same directory,
// "..." the root of its volume, and other names go to the driver. On success the caller owns the
// new handle; dir stays open and remains the caller's in either case.
PResult IRFileSystem::LookupIn(FsOperation* op, FsHandle* dir, const std::string& name, uint32_t mode, FsHandle** out) {
  *out = nullptr;
  if (dir->node->type != kNodeDirectory) return kFsNotDirectory;
  FsMount* vol = dir->node->volume;
  PResult r;
  if (name == ".") {
    r = vol->driver->CloneNode(op, out, dir, mode);
  } else if (name == "...") {
    r = vol->driver->OpenRoot(op, out, vol, mode);
  } else {
    r = vol->driver->Lookup(op, out, name.data(), name.size(), dir, mode);
    // ".." stays on its volume or leaves it upwards to the sysnode node "root": a driver that
    // answers a node of some other volume is not followed.
    if (r == kOk && name == ".." && (*out)->node->volume != vol && vol != sysnode_mount_) {
      CloseOwn(op, *out);
      *out = nullptr;
      r = kFsAboveRoot;
    }
  }
  // Going up from a volume's root continues in the sysnode tree. The operation is moved to the
  // sysnode volume's key before that volume is touched.
  if (r == kFsAboveRoot) {
    scheduler_.SetVolumeKey(op, sysnode_mount_);
    r = sysnode_->OpenNode(op, out, sysnode_->mounts(), mode);
  }
  if (r != kOk) {
    *out = nullptr;
    return r;
  }
  FsMount* entered = (*out)->node->volume;
  // The step may have crossed into another volume, so the operation takes that volume's key before
  // its driver is called again.
  if (entered != vol && op->volume_key() != entered) scheduler_.SetVolumeKey(op, entered);
  // A directory is handed out at its first entry, whatever state the driver opened or cloned it
  // in.
  if ((*out)->node->type == kNodeDirectory) entered->driver->RewindDir(op, *out);
  return kOk;
}

// Walks up to the last component and leaves that name to the caller, which may want to open,
// create or remove it. For "/a/b/c" it returns a handle on b and "c" in last. On kOk the caller
// must close *dir with CloseOwn; on failure *dir is null and nothing stays open.
PResult IRFileSystem::WalkToParent(FsOperation* op, const char* path, FsHandle* base, FsHandle** dir,
                                   std::string* last) {
  *dir = nullptr;
  if (!path) return kFsBadParameter;
  FsHandle* at = nullptr;
  PResult r;
  if (path[0] == '/' || !base) {
    // An exclusive operation keeps its key; one bound to a volume must move to the sysnode volume
    // before starting at the root.
    if (op->volume_key() != kExclusiveKey && op->volume_key() != sysnode_mount_)
      scheduler_.SetVolumeKey(op, sysnode_mount_);
    r = sysnode_->OpenNode(op, &at, sysnode_->root(), kModeRead);
  } else {
    if (base->node->type != kNodeDirectory) return kFsNotDirectory;
    // A clone, so the walk can close its starting point like any other step without touching the
    // caller's base.
    r = base->node->volume->driver->CloneNode(op, &at, base, kModeRead);
  }
  if (r != kOk) return r;
  const std::vector<std::string> parts = Components(path);
  // "/" or an empty path names the starting directory itself. Returning "." as the last name lets
  // LookupIn clone it, so opening "/" needs no special case.
  if (parts.empty()) {
    *dir = at;
    last->assign(1, '.');
    return kOk;
  }
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    FsHandle* next = nullptr;
    r = LookupIn(op, at, parts[i], kModeRead, &next);
    // Closed before the result is examined, so a failed step leaves no handle behind and a walk
    // holds at most two at once.
    CloseOwn(op, at);
    if (r != kOk) return r;
    at = next;
  }
  *dir = at;
  *last = parts.back();
  return kOk;
}

// The cost is added before queuing, so that it is known when the scheduler takes the operation.
void IRFileSystem::QueueForPath(FsOperation* op, const char* path, FsHandle* base) {
  op->AddCost(PathCost(path, base));
  op->Queue(VolumeOf(base));
}

PResult IRFileSystem::Open(FsHandle** out, const char* path, FsHandle* base, uint32_t mode,
                           const FsDeadline* deadline) {
  // Cleared first, so the caller sees null on every failure.
  if (out) *out = nullptr;
  if (!out) return kFsBadParameter;
  FsOperation op(&scheduler_, kOpMeta, deadline, 0);
  QueueForPath(&op, path, base);
  FsHandle* dir = nullptr;
  std::string last;
  PResult r = WalkToParent(&op, path, base, &dir, &last);
  if (r != kOk) return r;
  FsHandle* h = nullptr;
  // Only the last component is opened with the caller's mode; the directories on the way were
  // opened for reading.
  r = LookupIn(&op, dir, last, mode, &h);
  CloseOwn(&op, dir);
  if (r == kOk) *out = h;
  return r;
}

// The handle is invalid afterwards whatever is returned, so a failure must not be answered with a
// second Close.
PResult IRFileSystem::Close(FsHandle* h, const FsDeadline* deadline) {
  if (!h) return kFsBadParameter;
  FsOperation op(&scheduler_, kOpMeta, deadline, 0);
  FsDriver* d = h->node->volume->driver;
  // The driver prices the close from the handle and its node, so this has to come before either is
  // released.
  op.AddCost(d->CostClose(h) + d->CostSync(h) + d->CostCloseNode(h->node));
  op.Queue(h->node->volume);
  // A write the sync could not complete is reported; the handle is closed in any case.
  PResult r = d->SyncNode(&op, h);
  // A driver with nothing to sync is no failure of the close.
  if (r == kFsNotSupported) r = kOk;
  d->CloseNode(&op, h);
  FsReleaseHandle(&op, h);
  return r;
}

// The walk shared by operations that change a directory. The volume is known only after the walk,
// so the cost of the change is added here, through the caller's function, and read-only volumes
// are refused here too. On kOk the caller owns *dir.
PResult IRFileSystem::WalkToChange(FsOperation* op, const char* path, FsHandle* base,
                                   const std::function<uint64_t(FsMount*)>& cost, FsHandle** dir, std::string* last) {
  PResult r = WalkToParent(op, path, base, dir, last);
  if (r != kOk) return r;
  FsMount* vol = (*dir)->node->volume;
  op->AddCost(vol->driver->CostPath(vol, 512) + cost(vol));
  if (vol->flags & kVolumeReadOnly) {
    CloseOwn(op, *dir);
    *dir = nullptr;
    return kFsAccessDenied;
  }
  return kOk;
}

// Shared by CreateFile and CreateDir, which differ only in the driver call and in the rewind of a
// new directory.
PResult IRFileSystem::CreateNode(bool directory, FsHandle** out, const char* path, FsHandle* base, uint32_t mode,
                                 const FsDeadline* deadline) {
  if (out) *out = nullptr;
  if (!out) return kFsBadParameter;
  FsOperation op(&scheduler_, kOpMeta, deadline, 0);
  QueueForPath(&op, path, base);
  FsHandle* dir = nullptr;
  std::string last;
  PResult r = WalkToChange(
      &op, path, base, [&](FsMount* v) { return v->driver->CostCreate(v, mode); }, &dir, &last);
  if (r != kOk) return r;
  FsMount* vol = dir->node->volume;
  FsHandle* existing = nullptr;
  // Any failed lookup, not just a missing name, lets the creation go on, and the driver then has
  // the last word. Creating "/" ends here: its last name is ".", which is found, so the answer is
  // kFsExists.
  if (LookupIn(&op, dir, last, kModeExactCase, &existing) == kOk) {
    CloseOwn(&op, existing);
    CloseOwn(&op, dir);
    return kFsExists;
  }
  FsHandle* h = nullptr;
  r = directory ? vol->driver->CreateDir(&op, &h, last.data(), last.size(), dir, mode)
                : vol->driver->CreateFile(&op, &h, last.data(), last.size(), dir, mode);
  // The parent is needed only for the driver call and is closed whether that worked or not.
  CloseOwn(&op, dir);
  if (r != kOk) return r;
  if (directory) vol->driver->RewindDir(&op, h);
  *out = h;
  return kOk;
}

PResult IRFileSystem::CreateFile(FsHandle** out, const char* path, FsHandle* base, uint32_t mode,
                                 const FsDeadline* deadline) {
  return CreateNode(false, out, path, base, mode, deadline);
}

PResult IRFileSystem::CreateDir(FsHandle** out, const char* path, FsHandle* base, uint32_t mode,
                                const FsDeadline* deadline) {
  return CreateNode(true, out, path, base, mode, deadline);
}

// Removes a name only when no other handle holds its node. The target is opened just to read its
// reference count.
PResult IRFileSystem::Remove(const char* path, FsHandle* base, const FsDeadline* deadline) {
  FsOperation op(&scheduler_, kOpMeta, deadline, 0);
  QueueForPath(&op, path, base);
  FsHandle* dir = nullptr;
  std::string last;
  PResult r = WalkToChange(
      &op, path, base, [](FsMount* v) { return v->driver->CostRemove(v); }, &dir, &last);
  if (r != kOk) return r;
  FsMount* vol = dir->node->volume;
  FsHandle* target = nullptr;
  // Mode 0 asks for no access; the handle is only looked at.
  r = LookupIn(&op, dir, last, 0, &target);
  if (r == kOk) {
    uint32_t refs;
    {
      // The lock is that of the target's own volume, which can differ from the parent's when the
      // name is a mount point.
      std::lock_guard<std::mutex> l(target->node->volume->nodes_mutex);
      refs = target->node->refs;
    }
    // The handle opened above accounts for one reference, so 2 means that one other handle is
    // open.
    if (refs > 1) {
      r = kFsNodeInUse;
      CloseOwn(&op, target);
    } else {
      // The node is closed first so that the driver removes an entry nobody holds.
      CloseOwn(&op, target);
      r = vol->driver->Remove(&op, last.data(), last.size(), dir);
    }
  }
  CloseOwn(&op, dir);
  return r;
}

// The new name comes first in the arguments. The new parent is walked with WalkToChange and the
// old one only with WalkToParent: both must lie on the same volume, so one read-only check covers
// them.
PResult IRFileSystem::Rename(const char* new_path, FsHandle* new_base, const char* old_path, FsHandle* old_base,
                             const FsDeadline* deadline) {
  FsOperation op(&scheduler_, kOpMeta, deadline, 0);
  // Both walks are charged before the operation is queued.
  op.AddCost(PathCost(new_path, new_base) + PathCost(old_path, old_base));
  // Two paths: the operation runs alone unless both name handles on one volume.
  FsMount* key = (new_base && old_base && VolumeOf(new_base) == VolumeOf(old_base)) ? VolumeOf(new_base) : nullptr;
  op.Queue(key);
  FsHandle* new_dir = nullptr;
  std::string new_last;
  PResult r = WalkToChange(
      &op, new_path, new_base, [](FsMount* v) { return v->driver->CostRename(v); }, &new_dir, &new_last);
  if (r != kOk) return r;
  FsMount* vol = new_dir->node->volume;
  FsHandle* old_dir = nullptr;
  std::string old_last;
  r = WalkToParent(&op, old_path, old_base, &old_dir, &old_last);
  if (r != kOk) {
    // The new parent is already open and has to be closed on this path too.
    CloseOwn(&op, new_dir);
    return r;
  }
  if (old_dir->node->volume != vol) {
    r = kFsCrossVolume;
  } else {
    FsHandle* existing = nullptr;
    // An existing target is never replaced, so renaming an entry to its own name gives kFsExists.
    if (LookupIn(&op, new_dir, new_last, kModeExactCase, &existing) == kOk) {
      CloseOwn(&op, existing);
      r = kFsExists;
    } else {
      r = vol->driver->Rename(&op, new_last.data(), new_last.size(), new_dir, old_last.data(), old_last.size(),
                              old_dir);
    }
  }
  CloseOwn(&op, old_dir);
  CloseOwn(&op, new_dir);
  return r;
}

// Checks what can be told from the handle alone, before any operation is queued. Access comes
// before type, so writing to a directory opened without kModeWrite gives kFsAccessDenied, not
// kFsNotFile. A read-only volume refuses writes whatever the handle's mode.
PResult IRFileSystem::DataChecks(FsHandle* h, bool write) {
  if (!h) return kFsBadParameter;
  if (write) {
    if (!(h->mode & kModeWrite) || (h->node->volume->flags & kVolumeReadOnly)) return kFsAccessDenied;
  } else if (!(h->mode & kModeRead)) {
    return kFsAccessDenied;
  }
  if (h->node->type != kNodeFile) return kFsNotFile;
  return kOk;
}

// Carries out single and vectored transfers as one operation, element by element, and stops at the
// first one that fails. Each element handled gets its own byte count and result; those after a
// failure are left untouched.
PResult IRFileSystem::Transfer(FsHandle* h, FsIoVector* v, uint32_t count, uint32_t* elements_done,
                               const FsDeadline* deadline, bool write) {
  if (elements_done) *elements_done = 0;
  PResult r = DataChecks(h, write);
  if (r != kOk) return r;
  FsMount* vol = h->node->volume;
  uint64_t total = 0;
  // Summed in 64 bits: two elements of 3 GiB make 6 GiB, more than 32 bits can hold.
  for (uint32_t i = 0; i < count; ++i) total += v[i].length;
  FsOperation op(&scheduler_, kOpData, deadline, reinterpret_cast<uintptr_t>(vol->device));
  op.AddCost(write ? vol->driver->CostWrite(h, total) : vol->driver->CostRead(h, total));
  op.Queue(vol);
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t n = 0;
    if (write) {
      // Every element of an append starts at the current end of the file, so an earlier Seek has
      // no influence on where it lands.
      if (h->mode & kModeAppend) h->position = vol->driver->NodeSize(&op, h->node);
      r = vol->driver->Write(&op, h, v[i].buffer, v[i].length, &n);
    } else {
      r = vol->driver->Read(&op, h, v[i].buffer, v[i].length, &n);
    }
    v[i].done = n;
    v[i].result = r;
    // The failing element is counted as well: if the second of three fails, this is 2, and its
    // result field says why.
    if (elements_done) *elements_done = i + 1;
    if (r != kOk) return r;
  }
  return kOk;
}

PResult IRFileSystem::ReadFile(FsHandle* h, void* buffer, uint32_t length, uint32_t* done, const FsDeadline* deadline) {
  FsIoVector v{buffer, length, 0, 0};
  const PResult r = Transfer(h, &v, 1, nullptr, deadline, false);
  // The vector starts with 0 done, so a call refused by the checks reports 0 bytes.
  if (done) *done = v.done;
  return r;
}

PResult IRFileSystem::WriteFile(FsHandle* h, const void* buffer, uint32_t length, uint32_t* done,
                                const FsDeadline* deadline) {
  // The driver's Write takes the buffer as const; the vector's field is shared with reads.
  FsIoVector v{const_cast<void*>(buffer), length, 0, 0};
  const PResult r = Transfer(h, &v, 1, nullptr, deadline, true);
  // As for reads, 0 when the write never reached the driver.
  if (done) *done = v.done;
  return r;
}

PResult IRFileSystem::VReadFile(FsHandle* h, FsIoVector* v, uint32_t count, uint32_t* elements_done,
                                const FsDeadline* deadline) {
  return Transfer(h, v, count, elements_done, deadline, false);
}

PResult IRFileSystem::VWriteFile(FsHandle* h, FsIoVector* v, uint32_t count, uint32_t* elements_done,
                                 const FsDeadline* deadline) {
  return Transfer(h, v, count, elements_done, deadline, true);
}

namespace {
// The absolute position of an offset by whence; false for an unknown whence.
bool Absolute(FsOperation* op, FsHandle* h, int64_t offset, uint32_t whence, uint64_t* out) {
  switch (whence) {
    case 0: *out = static_cast<uint64_t>(offset); return true;
    // Unsigned addition wraps, which makes negative offsets work: position 100 and offset -30 give
    // 70.
    case 1: *out = h->position + static_cast<uint64_t>(offset); return true;
    // Asks the driver for the size, which is why an operation has to be passed in.
    case 2: *out = h->node->volume->driver->NodeSize(op, h->node) + static_cast<uint64_t>(offset); return true;
    default: return false;
  }
}
}  // namespace

// The new position is not compared with the file's size. An unknown whence leaves the position as
// it was.
PResult IRFileSystem::Seek(FsHandle* h, int64_t offset, uint32_t whence, uint64_t* position) {
  if (!h) return kFsBadParameter;
  FsOperation op(&scheduler_, kOpData, nullptr, 0);
  op.Queue(h->node->volume);
  if (h->node->type != kNodeFile) return kFsNotFile;
  uint64_t p;
  if (!Absolute(&op, h, offset, whence, &p)) return kFsBadParameter;
  h->position = p;
  if (position) *position = p;
  return kOk;
}

// Needs the same rights as a write. The position is worked out as in Seek, but goes to the driver
// and is not stored in the handle here.
PResult IRFileSystem::Pop(FsHandle* h, int64_t position, uint32_t whence, uint64_t first, uint64_t second,
                          uint32_t third, const FsDeadline* deadline) {
  PResult r = DataChecks(h, true);
  if (r != kOk) return r;
  FsOperation op(&scheduler_, kOpData, deadline, reinterpret_cast<uintptr_t>(h->node->volume->device));
  op.Queue(h->node->volume);
  uint64_t p;
  if (!Absolute(&op, h, position, whence, &p)) return kFsBadParameter;
  return h->node->volume->driver->Pop(&op, h, p, first, second, third);
}

PResult IRFileSystem::Pop(FsHandle* h, int64_t position, uint32_t whence, uint64_t first, const FsDeadline* deadline) {
  return Pop(h, position, whence, first, ~0ull, 0, deadline);
}

// The type is checked only after queuing, and the handle's mode is not examined here.
PResult IRFileSystem::ReadDir(FsHandle* h, char* name, size_t size) {
  if (!h) return kFsBadParameter;
  FsOperation op(&scheduler_, kOpMeta, nullptr, 0);
  op.AddCost(h->node->volume->driver->CostReadDir(h));
  op.Queue(h->node->volume);
  if (h->node->type != kNodeDirectory) return kFsNotDirectory;
  return h->node->volume->driver->ReadDir(&op, h, name, size);
}

PResult IRFileSystem::RewindDir(FsHandle* h, const FsDeadline* deadline) {
  if (!h) return kFsBadParameter;
  FsOperation op(&scheduler_, kOpMeta, deadline, 0);
  op.AddCost(h->node->volume->driver->CostRewindDir(h));
  op.Queue(h->node->volume);
  // Unlike ReadDir, this needs a handle opened for reading.
  if (!(h->mode & kModeRead)) return kFsAccessDenied;
  if (h->node->type != kNodeDirectory) return kFsNotDirectory;
  return h->node->volume->driver->RewindDir(&op, h);
}

// Reads and sets attributes: a null input means a read, which is how GetAttr uses it. Type, block
// sizes and the size of a file are answered here; everything else goes to the driver.
PResult IRFileSystem::SetAttr(FsHandle* h, uint32_t number, const void* input, size_t input_size, void* output,
                              size_t output_size, const FsDeadline* deadline) {
  if (!h) return kFsBadParameter;
  FsOperation op(&scheduler_, kOpMeta, deadline, 0);
  FsMount* vol = h->node->volume;
  // These are answered without the driver's Attr, so its cost is not charged. Setting the size is
  // not among them.
  const bool front = number == kAttrType || number == kAttrVolumeBlockSize || number == kAttrDeviceBlockSize ||
                     (number == kAttrSize && output);
  if (!front) op.AddCost(vol->driver->CostAttr(h, number));
  op.Queue(vol);
  auto put32 = [&](uint32_t v) {
    if (!output || output_size < 4) return kFsBufferTooSmall;
    // Copied bytewise, so the caller's buffer needs no alignment.
    std::memcpy(output, &v, 4);
    return kOk;
  };
  switch (number) {
    case kAttrType:
      if (input) return kFsReadOnlyAttr;
      return put32(h->node->type);
    case kAttrVolumeBlockSize:
      if (input) return kFsReadOnlyAttr;
      return put32(vol->block_size);
    case kAttrDeviceBlockSize:
      if (input) return kFsReadOnlyAttr;
      // A volume without a device reports a block size of 0.
      return put32(vol->device ? devices_->GetBlockSize(vol->device) : 0);
    case kAttrSize:
      if (h->node->type != kNodeFile) return kFsNotFile;
      // An output buffer makes this a read of the size, even if an input is given too.
      if (output) {
        if (output_size < 8) return kFsBufferTooSmall;
        const uint64_t size = vol->driver->NodeSize(&op, h->node);
        std::memcpy(output, &size, 8);
        return kOk;
      }
      // Setting the size changes the file, so it needs the same rights as a write before it goes
      // on to the driver.
      if (!(h->mode & kModeWrite) || (vol->flags & kVolumeReadOnly)) return kFsAccessDenied;
      break;
    default: break;
  }
  return vol->driver->Attr(&op, h, number, input, input_size, output, output_size);
}

PResult IRFileSystem::GetAttr(FsHandle* h, uint32_t number, void* output, size_t output_size,
                              const FsDeadline* deadline) {
  return SetAttr(h, number, nullptr, 0, output, output_size, deadline);
}

// With a handle it syncs that one node; with null it flushes the mounted volumes as a single
// operation.
PResult IRFileSystem::Flush(FsHandle* h, const FsDeadline* deadline) {
  FsOperation op(&scheduler_, kOpMeta, deadline, 0);
  if (h) {
    op.AddCost(h->node->volume->driver->CostSync(h));
    op.Queue(h->node->volume);
    return h->node->volume->driver->SyncNode(&op, h);
  }
  std::vector<FsMount*> mounts;
  {
    std::lock_guard<std::mutex> l(lists_mutex_);
    mounts = mounts_;
  }
  for (FsMount* m : mounts) op.AddCost(m->driver->CostFlush(m));
  // No key, because the operation touches several volumes.
  op.Queue(nullptr);
  PResult first = kOk;
  for (FsMount* m : mounts) {
    if (m == sysnode_mount_) continue;
    const PResult r = m->driver->Flush(&op, m);
    // Volumes that cannot flush do not count as failures. The first real failure is returned after
    // the remaining volumes have been flushed as well.
    if (r != kOk && r != kFsNotSupported && first == kOk) first = r;
  }
  return first;
}

PResult IRFileSystem::Debug(FsHandle* h, uint32_t command, uint64_t a, uint64_t b) {
  // Answered before the handle is checked, so it succeeds even with a null one.
  if (command == 1) return kOk;
  if (!h) return kFsBadParameter;
  FsOperation op(&scheduler_, kOpMeta, nullptr, 0);
  op.Queue(h->node->volume);
  return h->node->volume->driver->Debug(&op, h, command, a, b);
}

// ---- names ----

PResult IRFileSystem::FormatMountName(char* buffer, size_t size, const char* device_name, uint64_t start,
                                      uint64_t length) {
  if (!buffer || !device_name) return kFsBadParameter;
  // Start and length are in upper-case hex: "IDE:0", 0x1000 and 0xA00000 give "IDE:0@1000,A00000",
  // 17 characters that need 18 bytes.
  const int n = std::snprintf(buffer, size, "%s@%" PRIX64 ",%" PRIX64, device_name, start, length);
  // snprintf returns the length without the terminator, so a result equal to size already means
  // the text was cut. The buffer is then emptied, so no partial name is left in it.
  if (n < 0 || static_cast<size_t>(n) >= size) {
    if (size > 0) buffer[0] = 0;
    return kFsBufferTooSmall;
  }
  return kOk;
}

// Finds a directory's name from the outside: it opens the parent and looks for the entry with the
// same identity. It is built from public calls that each queue their own operation, so it must not
// be called from inside one. The cost grows with the number of entries in the parent.
PResult IRFileSystem::GetName(FsHandle* dir, char* buffer, size_t size) {
  if (!dir || !buffer) return kFsBadParameter;
  uint8_t id[16], parent_id[16];
  PResult r = GetAttr(dir, kAttrIdentity, id, sizeof id);
  if (r != kOk) return r;
  FsHandle* parent = nullptr;
  r = Open(&parent, "..", dir, kModeRead);
  if (r != kOk) return r;
  r = GetAttr(parent, kAttrIdentity, parent_id, sizeof parent_id);
  // A directory that is its own parent is the root, whose name is "/".
  if (r == kOk && std::memcmp(id, parent_id, 16) == 0) {
    Close(parent);
    if (size < 2) return kFsBufferTooSmall;
    std::strcpy(buffer, "/");
    return kOk;
  }
  char entry[256];
  bool found = false;
  RewindDir(parent);
  while (r == kOk && ReadDir(parent, entry, sizeof entry) == kOk) {
    FsHandle* child = nullptr;
    // An entry that cannot be opened is skipped, so it does not end the search.
    if (Open(&child, entry, parent, 0) != kOk) continue;
    uint8_t child_id[16];
    const bool same =
        GetAttr(child, kAttrIdentity, child_id, sizeof child_id) == kOk && std::memcmp(child_id, id, 16) == 0;
    Close(child);
    if (same) {
      found = true;
      break;
    }
  }
  // Closed before the outcome is sorted out, so the returns below leave nothing open.
  Close(parent);
  if (r != kOk) return r;
  // No entry of the parent has the directory's identity: there is no name to give.
  if (!found) return kFsNotFound;
  if (size < std::strlen(entry) + 1) return kFsBufferTooSmall;
  std::strcpy(buffer, entry);
  return kOk;
}

// Climbs from the directory to the root, collecting a name at each level, then joins them in
// reverse. The result ends in a slash: names c and b, innermost first, give "/b/c/", and the root
// gives "/".
PResult IRFileSystem::GetPath(FsHandle* dir, char* buffer, size_t size) {
  if (!dir || !buffer || size < 2) return kFsBufferTooSmall;
  std::vector<std::string> names;  // innermost first
  FsHandle* at = nullptr;
  // A handle of its own, so the climb can close each level without closing the caller's.
  PResult r = Open(&at, ".", dir, kModeRead);
  if (r != kOk) return r;
  // The bound ends the climb even if the parents never lead to a root.
  for (int depth = 0; depth < 256; ++depth) {
    char name[256];
    r = GetName(at, name, sizeof name);
    if (r != kOk) break;
    if (std::strcmp(name, "/") == 0) break;
    names.emplace_back(name);
    FsHandle* up = nullptr;
    r = Open(&up, "..", at, kModeRead);
    Close(at);
    // A failed open leaves null here, so the close after the loop does not close the old level a
    // second time.
    at = up;
    if (r != kOk) break;
  }
  if (at) Close(at);
  if (r != kOk) return r;
  std::string path = "/";
  for (auto it = names.rbegin(); it != names.rend(); ++it) path.append(*it).append("/");
  // The terminator counts: "/b/c/" needs 6 bytes. Nothing is written to the buffer before this
  // check passes.
  if (path.size() + 1 > size) return kFsBufferTooSmall;
  std::memcpy(buffer, path.c_str(), path.size() + 1);
  return kOk;
}

}  // namespace ostak::platform
