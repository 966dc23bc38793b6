// "sysnode", the in-memory root of the path name space: "/" with "dev" (one entry per named
// mount, named by FormatMountName) and "root" (one entry per named mount, by its mount name).
// Looking up an entry enters its volume; renaming an entry of "root" renames the volume.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/fs/fs_types.h"

namespace ostak::platform {

struct SysNode {
  std::string name;
  SysNode* parent = nullptr;  // the root is its own parent
  FsMount* mount = nullptr;   // the volume it stands for
  std::vector<std::unique_ptr<SysNode>> children;
};

class SysnodeDriver : public FsDriver {
 public:
  SysnodeDriver();
  ~SysnodeDriver() override;

  PResult OpenRoot(FsOperation* op, FsHandle** out, FsMount* vol, uint32_t mode) override;
  PResult Lookup(FsOperation* op, FsHandle** out, const char* name, size_t length, FsHandle* dir,
                 uint32_t mode) override;
  PResult CloneNode(FsOperation* op, FsHandle** out, FsHandle* h, uint32_t mode) override;
  PResult Rename(FsOperation* op, const char* new_name, size_t new_length, FsHandle* new_dir, const char* old_name,
                 size_t old_length, FsHandle* old_dir) override;
  PResult ReadDir(FsOperation* op, FsHandle* h, char* name, size_t size) override;
  PResult RewindDir(FsOperation* op, FsHandle* h) override;
  PResult Attr(FsOperation* op, FsHandle* h, uint32_t number, const void* in, size_t in_size, void* out,
               size_t out_size) override;
  PResult Mount(FsOperation* op, RBlockDevice* device, uint64_t start, uint64_t length, uint32_t mode,
                const void* options, size_t options_length) override;
  PResult FreeVolume(FsOperation* op, FsMount* vol) override;

  // The tree, for the front end.
  SysNode* root() { return root_.get(); }
  SysNode* dev() { return dev_; }
  SysNode* mounts() { return mounts_; }
  // Opens a handle on a tree node of the sysnode volume.
  PResult OpenNode(FsOperation* op, FsHandle** out, SysNode* node, uint32_t mode);
  SysNode* AddChild(SysNode* parent, const std::string& name, FsMount* mount);
  void RemoveChild(SysNode* child);
  // The child of a tree node by name: exact first, else (without exact-case) the last match
  // without regard to case.
  SysNode* Find(SysNode* dir, const char* name, size_t length, bool exact_case);
  // Guards the tree against changes while other threads read it for cost estimates.
  std::recursive_mutex& tree_mutex() { return tree_mutex_; }

 private:
  std::recursive_mutex tree_mutex_;
  std::unique_ptr<SysNode> root_;
  SysNode* dev_ = nullptr;
  SysNode* mounts_ = nullptr;
  FsMount* volume_ = nullptr;
};

}  // namespace ostak::platform
