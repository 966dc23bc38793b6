// The host-folder driver over HostFolder: nodes by path relative to the folder, files on
// descriptors opened beneath it, folders listed from their own descriptors.
#include "platform/fs/host_folder_fs.h"

#include <fcntl.h>

#include <cstring>
#include <vector>

#include "platform/fs/file_system.h"

namespace ostak::platform {

namespace {
// Serves file-system calls from one machine folder, which Mount opens once per volume. A name is
// turned into a relative path by Child, and OpenPath either adds a handle to the node already open
// on that path or opens a new descriptor for it. Handles on the same path therefore share one
// Node, with its descriptor and its folder listing, while position and mode stay with each handle.
// The node's descriptor lives until FreeNode, and the Volume must outlive its nodes because the
// folder's own node borrows the volume's descriptor.
constexpr size_t kMaxHostPath = 1023;
}

// Hangs off FsNode::driver_data. OpenPath makes it and FreeNode deletes it.
struct HostFolderDriver::Node {
  std::string relative;  // "" for the folder itself
  bool directory = false;
  // Stays -1 until OpenPath has a descriptor. Reads and writes pass their own offset, so handles
  // can share it.
  int fd = -1;
  bool owns_fd = true;               // the folder itself uses the volume's descriptor
  std::vector<std::string> entries;  // a folder's names, read at the first ReadDir after a rewind
  // Cleared by RewindDir so that the next ReadDir fetches the names again.
  bool listed = false;
};

// Hangs off FsMount::driver_data from a successful Mount until FreeVolume.
struct HostFolderDriver::Volume {
  host::HostFolder folder;
};

// Answers the information query only; every other code is refused before the buffer is touched.
uint32_t HostFolderDevice::Query(uint32_t code, void* buffer, uint32_t size) {
  if (code != kQueryInfo) return kStatusQueryUnsupported;
  BlockDeviceInfo info;
  info.flags = flags();
  std::snprintf(info.model, sizeof info.model, "host folder");
  return FillInfo(buffer, size, info);
}

// Only stores the path. The folder is opened in Mount, so a missing one shows up there as
// kFsNotFound.
HostFolderDriver::HostFolderDriver(std::string root) : FsDriver("WinFS"), root_(std::move(root)) {}
HostFolderDriver::~HostFolderDriver() = default;

// Folds a path of any length into 16 bytes. Each byte updates a 32-bit running value that wraps on
// overflow, and bits 5 to 12 of that value are XORed into the output at the byte's index modulo
// 16. For the path "/", c becomes 783277 + 47 = 783324, which shifted right by 5 is 24478, so
// out[0] is 0x9E and the other bytes stay 0. The result depends on the spelling of the path, not
// on what lies there.
void HostFolderDriver::PathIdentity(const std::string& path, uint8_t out[16]) {
  std::memset(out, 0, 16);
  uint32_t c = 1;
  for (size_t i = 0; i < path.size(); ++i) {
    c = c * 783277u + static_cast<uint8_t>(path[i]);
    out[i % 16] ^= static_cast<uint8_t>((c >> 5) & 0xFF);
  }
}

PResult HostFolderDriver::Mount(FsOperation*, RBlockDevice* device, uint64_t start, uint64_t length, uint32_t mode,
                                const void*, size_t) {
  // kFsNotMine rather than an error of its own tells the front end that the range belongs to some
  // other driver.
  if (!device || device->FullName() != "WINFS:0") return kFsNotMine;
  auto v = std::make_unique<Volume>();
  if (!v->folder.Open(root_)) return kFsNotFound;
  std::string name = "winfs";
  // The name file is optional: if it cannot be opened, or its first line is empty, the volume is
  // called "winfs".
  const int fd = v->folder.OpenBeneath("winfs.name", O_RDONLY);
  if (fd >= 0) {
    char line[64] = {};
    size_t n = 0;
    // Reads at most 63 bytes, so a longer first line is cut there.
    host::ReadAt(fd, 0, line, 63, &n);
    host::CloseFd(fd);
    std::string text(line, n);
    // Without a line end find_first_of gives npos and substr keeps the whole text;
    // "music\r\nignored" gives "music".
    text = text.substr(0, text.find_first_of("\r\n"));
    if (!text.empty()) name = text;
  }
  FsMount* m = nullptr;
  const PResult r = fs()->FsCreateMount(&m, name.c_str(), this, v.get(), device, start, length, 512, nullptr,
                                        (mode & 1) ? kVolumeReadOnly : 0, nullptr, 0);
  // The mount now owns the Volume through driver_data. On failure v keeps it and frees it on
  // return.
  if (r == kOk) v.release();
  return r;
}

PResult HostFolderDriver::FreeVolume(FsOperation*, FsMount* vol) {
  delete static_cast<Volume*>(vol->driver_data);
  vol->driver_data = nullptr;
  return kOk;
}

// Closes the descriptor unless it is the volume's own, which the Volume still needs after the
// folder's node has gone.
void HostFolderDriver::FreeNode(FsOperation*, FsNode* node) {
  auto* n = static_cast<Node*>(node->driver_data);
  if (n->owns_fd) host::CloseFd(n->fd);
  delete n;
}

// The one place where nodes are made. With create set it makes a new file; otherwise it opens what
// is there, file or folder. An empty relative path means the mounted folder itself.
PResult HostFolderDriver::OpenPath(FsOperation* op, FsHandle** out, FsMount* vol, const std::string& relative,
                                   uint32_t mode, bool create) {
  // The 1 counts the slash between the two parts: with a root of 20 bytes, a relative path may
  // have up to 1002.
  if (relative.size() + root_.size() + 1 > kMaxHostPath) return kFsBadParameter;
  // Creation skips the reuse, since a path that is already open must fail as existing, not succeed
  // with a shared handle.
  if (!create) {
    if (FsHandle* h = FsReuseNode(
            vol, [&](FsNode* n) { return static_cast<Node*>(n->driver_data)->relative == relative; }, mode)) {
      *out = h;
      return kOk;
    }
  }
  auto* v = static_cast<Volume*>(vol->driver_data);
  auto node = std::make_unique<Node>();
  node->relative = relative;
  // One descriptor serves every handle on the node, so a file is opened for writing whenever the
  // volume allows it; the front end checks each handle's own mode. A folder cannot be opened
  // for writing, so it comes from the read-only attempt.
  const bool writable = !(vol->flags & kVolumeReadOnly);
  uint64_t size = 0;
  if (relative.empty()) {
    // Borrowed from the volume, hence owns_fd is false and FreeNode leaves it open.
    node->fd = v->folder.root_fd();
    node->owns_fd = false;
    node->directory = true;
  } else if (create) {
    // O_EXCL makes the test for existence and the creation one step, and it also fails on a link
    // of that name. Any failure is reported as kFsExists.
    node->fd = v->folder.OpenBeneath(relative, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
    if (node->fd < 0) return kFsExists;
  } else {
    // A descriptor opened for writing cannot be a folder, and a file's size is asked for only
    // when it is needed (NodeSize), so the common open costs a single call.
    node->fd = writable ? v->folder.OpenBeneath(relative, O_RDWR | O_NOFOLLOW) : -1;
    // Reached for folders, for files the host will not open for writing, for missing names, and
    // for everything on a read-only volume.
    if (node->fd < 0) {
      node->fd = v->folder.OpenBeneath(relative, O_RDONLY | O_NOFOLLOW);
      if (node->fd < 0) return kFsNotFound;
      // This descriptor may be a file or a folder, so its kind has to be asked for here. The node
      // does not own it yet, so the failure path closes it by hand.
      if (!host::DescribeFd(node->fd, &node->directory, &size)) {
        host::CloseFd(node->fd);
        return kFsHostIo;
      }
      if (node->directory) size = 0;
    }
  }
  const bool directory = node->directory;
  // Ownership passes to the FsNode before the call, because FreeNode deletes the Node even when
  // FsOpenNode fails. Keeping it in the unique_ptr would free it twice.
  Node* raw = node.release();
  const PResult r = FsOpenNode(op, out, vol, directory ? kNodeDirectory : kNodeFile, raw, mode);
  if (r != kOk) return r;  // FreeNode has run
  (*out)->node->size = size;
  return kOk;
}

// Asks the host each time, as OpenPath leaves the size at 0 for a file opened for writing. If the
// host cannot answer, the last known size is returned.
uint64_t HostFolderDriver::NodeSize(FsOperation*, FsNode* node) {
  auto* n = static_cast<Node*>(node->driver_data);
  uint64_t size = 0;
  if (!n->directory && host::FileSize(n->fd, &size)) node->size = size;
  return node->size;
}

// Works on the text of the path alone, without asking the host. From "sub/new", ".." gives "sub";
// from "sub" it gives "", the folder itself; from there it is kFsAboveRoot.
PResult HostFolderDriver::Child(FsHandle* dir, const char* name, size_t length, std::string* relative) {
  const std::string n(name, length);
  const std::string& base = static_cast<Node*>(dir->node->driver_data)->relative;
  if (n == "..") {
    if (base.empty()) return kFsAboveRoot;
    const size_t slash = base.rfind('/');
    *relative = slash == std::string::npos ? std::string() : base.substr(0, slash);
    return kOk;
  }
  // A name is one component: no separator, no "." or "..", nothing the host would read as a path.
  if (n.empty() || n == "." || n.find('/') != std::string::npos || n.find('\0') != std::string::npos)
    return kFsNotFound;
  *relative = base.empty() ? n : base + "/" + n;
  return kOk;
}

PResult HostFolderDriver::OpenRoot(FsOperation* op, FsHandle** out, FsMount* vol, uint32_t mode) {
  return OpenPath(op, out, vol, std::string(), mode, false);
}

// Passes kFsAboveRoot through unchanged, so the caller can carry on outside the volume.
PResult HostFolderDriver::Lookup(FsOperation* op, FsHandle** out, const char* name, size_t length, FsHandle* dir,
                                 uint32_t mode) {
  std::string relative;
  const PResult r = Child(dir, name, length, &relative);
  return r == kOk ? OpenPath(op, out, dir->node->volume, relative, mode, false) : r;
}

// Goes by path, so it normally ends in OpenPath's reuse branch: the same node, one more reference,
// and a new handle with its own mode.
PResult HostFolderDriver::CloneNode(FsOperation* op, FsHandle** out, FsHandle* h, uint32_t mode) {
  return OpenPath(op, out, h->node->volume, static_cast<Node*>(h->node->driver_data)->relative, mode, false);
}

PResult HostFolderDriver::CreateFile(FsOperation* op, FsHandle** out, const char* name, size_t length, FsHandle* dir,
                                     uint32_t mode) {
  std::string relative;
  const PResult r = Child(dir, name, length, &relative);
  // Above the root there is already something, so creating ".." there answers that the name
  // exists.
  if (r != kOk) return r == kFsAboveRoot ? kFsExists : r;
  return OpenPath(op, out, dir->node->volume, relative, mode, true);
}

PResult HostFolderDriver::CreateDir(FsOperation* op, FsHandle** out, const char* name, size_t length, FsHandle* dir,
                                    uint32_t mode) {
  std::string relative;
  const PResult r = Child(dir, name, length, &relative);
  if (r != kOk) return r == kFsAboveRoot ? kFsExists : r;
  // The folder is made first and then opened like any existing one, because the create branch of
  // OpenPath makes only files.
  if (!static_cast<Volume*>(dir->node->volume->driver_data)->folder.MakeDirectory(relative)) return kFsExists;
  return OpenPath(op, out, dir->node->volume, relative, mode, false);
}

PResult HostFolderDriver::Remove(FsOperation*, const char* name, size_t length, FsHandle* dir) {
  std::string relative;
  // An empty path is the mounted folder itself, reached by ".." from a folder directly in it; it
  // must not be removed.
  if (Child(dir, name, length, &relative) != kOk || relative.empty()) return kFsNotFound;
  auto& folder = static_cast<Volume*>(dir->node->volume->driver_data)->folder;
  // The host removes files and folders differently, so the kind is looked up first.
  return folder.RemoveEntry(relative, folder.IsDirectory(relative)) ? kOk : kFsNotFound;
}

// The new name comes first in the parameters, while the host call takes the old path first.
// Neither side may be the mounted folder itself.
PResult HostFolderDriver::Rename(FsOperation*, const char* new_name, size_t new_length, FsHandle* new_dir,
                                 const char* old_name, size_t old_length, FsHandle* old_dir) {
  std::string to, from;
  if (Child(new_dir, new_name, new_length, &to) != kOk || Child(old_dir, old_name, old_length, &from) != kOk ||
      to.empty() || from.empty())
    return kFsNotFound;
  return static_cast<Volume*>(old_dir->node->volume->driver_data)->folder.Rename(from, to) ? kOk : kFsNotFound;
}

PResult HostFolderDriver::Read(FsOperation*, FsHandle* h, void* buffer, uint32_t length, uint32_t* done) {
  auto* n = static_cast<Node*>(h->node->driver_data);
  if (n->directory) return kFsNotFile;
  size_t got = 0;
  if (!host::ReadAt(n->fd, h->position, buffer, length, &got)) return kFsHostIo;
  // Zero bytes mean the end only if some were asked for; a read of length 0 succeeds. A short read
  // is a success too, and the end is reported by the next call.
  if (got == 0 && length > 0) return kFsEndOfFile;
  h->position += got;
  *done = static_cast<uint32_t>(got);
  return kOk;
}

PResult HostFolderDriver::Write(FsOperation*, FsHandle* h, const void* buffer, uint32_t length, uint32_t* done) {
  auto* n = static_cast<Node*>(h->node->driver_data);
  if (n->directory) return kFsNotFile;
  // Writes at the handle's position; kModeAppend is not looked at here, so the position must
  // already be set for an append.
  if (!host::WriteAt(n->fd, h->position, buffer, length)) return kFsHostIo;
  h->position += length;
  // The size only grows: with a size of 5, two bytes written at 3 leave it at 5, and two written
  // at 5 make it 7.
  if (h->position > h->node->size) h->node->size = h->position;
  *done = length;
  return kOk;
}

PResult HostFolderDriver::RewindDir(FsOperation*, FsHandle* h) {
  auto* n = static_cast<Node*>(h->node->driver_data);
  if (!n->directory) return kFsNotDirectory;
  // Listing waits for the first ReadDir: a walk through a large folder does not read it.
  n->listed = false;
  h->position = 0;
  return kOk;
}

PResult HostFolderDriver::ReadDir(FsOperation*, FsHandle* h, char* name, size_t size) {
  auto* n = static_cast<Node*>(h->node->driver_data);
  if (!n->directory) return kFsNotDirectory;
  // An empty listing is read again at position 0, so a folder that has filled since then shows its
  // names without a rewind.
  if (!n->listed || (h->position == 0 && n->entries.empty())) {
    if (!host::ListFolder(n->fd, &n->entries)) return kFsHostIo;
    n->listed = true;
  }
  if (h->position >= n->entries.size()) return kFsEnd;
  // The position moves on before the copy, so a name that is cut short is not offered again.
  const std::string& e = n->entries[h->position++];
  if (size > 0) {
    // Leaves room for the closing zero: with a size of 4, "file.txt" comes out as "fil".
    const size_t k = std::min(e.size(), size - 1);
    std::memcpy(name, e.data(), k);
    name[k] = 0;
  }
  return kOk;
}

// A non-null in sets the attribute and a null one reads it.
PResult HostFolderDriver::Attr(FsOperation*, FsHandle* h, uint32_t number, const void* in, size_t in_size, void* out,
                               size_t out_size) {
  auto* n = static_cast<Node*>(h->node->driver_data);
  switch (number) {
    case kAttrSize: {
      // A read of the size leaves out alone; the driver reports sizes through NodeSize.
      if (!in) return kOk;
      if (n->directory) return kFsNotSupported;
      if (in_size < 8) return kFsBufferTooSmall;
      uint64_t size;
      // Copied bytewise, so the caller's buffer needs no alignment.
      std::memcpy(&size, in, 8);
      if (!host::SetFileSize(n->fd, size)) return kFsHostIo;
      // Keeps the shared node in step with the host; handle positions stay where they were.
      h->node->size = size;
      return kOk;
    }
    case kAttrIdentity: {
      if (in) return kFsReadOnlyAttr;
      if (!out || out_size < 16) return kFsBufferTooSmall;
      uint8_t id[16];
      // Hashes the full host path, without a trailing slash for the mounted folder itself.
      PathIdentity(root_ + (n->relative.empty() ? "" : "/" + n->relative), id);
      std::memcpy(out, id, 16);
      return kOk;
    }
    case kAttrModified: {
      if (n->directory) return kFsNotSupported;
      if (in) {
        if (in_size < 8) return kFsBufferTooSmall;
        uint64_t ms;
        std::memcpy(&ms, in, 8);
        return host::SetModifiedMs(n->fd, ms) ? kOk : kFsHostIo;
      }
      if (!out || out_size < 8) return kFsBufferTooSmall;
      uint64_t ms = 0;
      if (!host::GetModifiedMs(n->fd, &ms)) return kFsHostIo;
      std::memcpy(out, &ms, 8);
      return kOk;
    }
    default: return kFsNotSupported;
  }
}

PResult HostFolderDriver::SyncNode(FsOperation*, FsHandle* h) {
  auto* n = static_cast<Node*>(h->node->driver_data);
  // Nothing was written through a folder or a handle without write mode, so there is nothing to
  // sync.
  if (n->directory || !(h->mode & kModeWrite)) return kOk;
  return host::SyncFile(n->fd) ? kOk : kFsHostIo;
}

}  // namespace ostak::platform
