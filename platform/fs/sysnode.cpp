// The sysnode driver: its tree, lookups that enter mounted volumes, directory listing, the
// volume rename under "root" and the node identity.
#include "platform/fs/sysnode.h"

#include <strings.h>

#include <cstring>

#include "platform/fs/file_system.h"

namespace ostak::platform {

// Serves a path tree held only in memory, in which every node is a directory and a node with a
// mount is a doorway into another volume. Mount builds the root and its two fixed children, and
// AddChild and RemoveChild then change the tree. Lookup goes from the handle's node through Find
// to a child, and ends either in OpenNode or in OpenRoot of the mounted volume's driver. Handles
// reach their node through driver_data, so a node has to outlive the handles on it. The recursive
// tree mutex guards the child lists and lets a holder call these methods again.
SysnodeDriver::SysnodeDriver() : FsDriver("sysnode") {}
SysnodeDriver::~SysnodeDriver() = default;

SysNode* SysnodeDriver::AddChild(SysNode* parent, const std::string& name, FsMount* mount) {
  std::lock_guard<std::recursive_mutex> l(tree_mutex_);
  auto n = std::make_unique<SysNode>();
  n->name = name;
  n->parent = parent;
  n->mount = mount;
  SysNode* raw = n.get();
  parent->children.push_back(std::move(n));
  return raw;
}

// Erasing the owning pointer destroys the node and its whole subtree. Null is accepted, and the
// root is left alone because it is its own parent but not among its own children.
void SysnodeDriver::RemoveChild(SysNode* child) {
  if (!child || !child->parent) return;
  std::lock_guard<std::recursive_mutex> l(tree_mutex_);
  auto& siblings = child->parent->children;
  for (auto it = siblings.begin(); it != siblings.end(); ++it) {
    if (it->get() == child) {
      siblings.erase(it);
      return;
    }
  }
}

SysNode* SysnodeDriver::Find(SysNode* dir, const char* name, size_t length, bool exact_case) {
  std::lock_guard<std::recursive_mutex> l(tree_mutex_);
  SysNode* loose = nullptr;
  for (auto& c : dir->children) {
    // The name comes with a length and need not end in a zero, so lengths are compared before
    // bytes.
    if (c->name.size() != length) continue;
    if (std::memcmp(c->name.data(), name, length) == 0) return c.get();
    // The loop goes on after a loose match because a later exact one wins: "Disk" among "DISK" and
    // "Disk" gives the second.
    if (!exact_case && strncasecmp(c->name.c_str(), name, length) == 0) loose = c.get();
  }
  return loose;
}

PResult SysnodeDriver::OpenNode(FsOperation* op, FsHandle** out, SysNode* node, uint32_t mode) {
  // A node that is already open is shared, so one tree node does not get a second FsNode.
  if (FsHandle* h = FsReuseNode(
          volume_, [&](FsNode* n) { return n->driver_data == node; }, mode)) {
    *out = h;
    return kOk;
  }
  return FsOpenNode(op, out, volume_, kNodeDirectory, node, mode);
}

PResult SysnodeDriver::OpenRoot(FsOperation* op, FsHandle** out, FsMount*, uint32_t mode) {
  return OpenNode(op, out, root_.get(), mode);
}

PResult SysnodeDriver::Lookup(FsOperation* op, FsHandle** out, const char* name, size_t length, FsHandle* dir,
                              uint32_t mode) {
  auto* node = static_cast<SysNode*>(dir->node->driver_data);
  // At the root this opens the root again, as its parent is itself.
  if (length == 2 && name[0] == '.' && name[1] == '.') return OpenNode(op, out, node->parent, mode);
  SysNode* child = Find(node, name, length, (mode & kModeExactCase) != 0);
  if (!child) return kFsNotFound;
  if (child->mount) {
    // Entering the volume: the operation moves to it before its driver is asked.
    FsMount* vol = child->mount;
    fs()->scheduler()->SetVolumeKey(op, vol);
    return vol->driver->OpenRoot(op, out, vol, mode);
  }
  return OpenNode(op, out, child, mode);
}

PResult SysnodeDriver::CloneNode(FsOperation* op, FsHandle** out, FsHandle* h, uint32_t mode) {
  return OpenNode(op, out, static_cast<SysNode*>(h->node->driver_data), mode);
}

PResult SysnodeDriver::Rename(FsOperation* op, const char* new_name, size_t new_length, FsHandle* new_dir,
                              const char* old_name, size_t old_length, FsHandle* old_dir) {
  // Both directories must be "root" itself, so nothing moves between directories and "dev" entries
  // keep their names.
  if (new_dir->node->driver_data != mounts_ || old_dir->node->driver_data != mounts_) return kFsNotSupported;
  SysNode* entry = Find(mounts_, old_name, old_length, false);
  if (!entry) return kFsNotFound;
  FsMount* vol = entry->mount;
  if (!vol) return kFsNotSupported;
  // The volume is renamed first; if its driver refuses, the entry keeps the old name and the two
  // still agree.
  const PResult r = vol->driver->SetVolumeName(op, vol, new_name, new_length);
  if (r != kOk) return r;
  std::lock_guard<std::recursive_mutex> l(tree_mutex_);
  entry->name.assign(new_name, new_length);
  return kOk;
}

PResult SysnodeDriver::ReadDir(FsOperation*, FsHandle* h, char* name, size_t size) {
  auto* node = static_cast<SysNode*>(h->node->driver_data);
  std::lock_guard<std::recursive_mutex> l(tree_mutex_);
  if (h->position >= node->children.size()) return kFsEnd;
  const std::string& n = node->children[h->position]->name;
  if (size > 0) {
    // A long name is cut to fit with its end zero: "root" in a buffer of 4 reads "roo". The
    // position advances all the same.
    const size_t k = std::min(n.size(), size - 1);
    std::memcpy(name, n.data(), k);
    name[k] = 0;
  }
  ++h->position;
  return kOk;
}

PResult SysnodeDriver::RewindDir(FsOperation*, FsHandle* h) {
  h->position = 0;
  return kOk;
}

PResult SysnodeDriver::Attr(FsOperation*, FsHandle* h, uint32_t number, const void* in, size_t, void* out,
                            size_t out_size) {
  if (number != kAttrIdentity) return kFsNotSupported;
  if (in) return kFsReadOnlyAttr;
  if (!out || out_size < 16) return kFsBufferTooSmall;
  uint8_t id[16] = {};
  // The identity is built from addresses: bytes 0 to 3 from the volume, 4 to 7 from the node, the
  // rest zero. It therefore holds only while both objects live.
  const uint32_t vol = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(volume_) >> 4);
  const uint32_t node = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(h->node->driver_data) >> 4);
  std::memcpy(id, &vol, 4);
  std::memcpy(id + 4, &node, 4);
  std::memcpy(out, id, 16);
  return kOk;
}

PResult SysnodeDriver::Mount(FsOperation*, RBlockDevice* device, uint64_t, uint64_t, uint32_t, const void*, size_t) {
  // This tree has no storage, so a real device is left for the other drivers.
  if (device) return kFsNotMine;
  std::lock_guard<std::recursive_mutex> l(tree_mutex_);
  root_ = std::make_unique<SysNode>();
  root_->name = "/";
  root_->parent = root_.get();
  dev_ = AddChild(root_.get(), "dev", nullptr);
  mounts_ = AddChild(root_.get(), "root", nullptr);
  return fs()->FsCreateMount(&volume_, nullptr, this, nullptr, nullptr, 0, 0, 0, nullptr, 0, nullptr, 0);
}

PResult SysnodeDriver::FreeVolume(FsOperation*, FsMount*) {
  // The child pointers are cleared with the root that owned them, so dev() and mounts() answer
  // null afterwards.
  std::lock_guard<std::recursive_mutex> l(tree_mutex_);
  root_.reset();
  dev_ = mounts_ = nullptr;
  volume_ = nullptr;
  return kOk;
}

}  // namespace ostak::platform
