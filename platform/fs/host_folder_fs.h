// "WinFS", the host-folder driver: maps one folder of the machine into the name space as a
// volume. It mounts only on the block device WINFS:0; the folder is a setting (the platform
// option host_folder_root). Every path is resolved beneath the folder, the process's working
// directory is never touched, and ".." at the folder itself leaves the volume upwards.
#pragma once

#include <memory>
#include <string>

#include "host/host_folder.h"
#include "platform/fs/fs_types.h"

namespace ostak::platform {

// The marker device a host folder mounts on (WINFS:0): it has no bytes of its own.
class HostFolderDevice : public RBlockDevice {
 public:
  HostFolderDevice() : RBlockDevice("WINFS", 0) { set_flags(kDevicePresent); }
  uint64_t GetSize() override { return 0; }
  uint32_t GetBlockSize() override { return 512; }
  uint32_t Read(uint64_t, void*, uint32_t, uint32_t) override { return kStatusRange; }
  uint32_t Write(uint64_t, const void*, uint32_t, uint32_t) override { return kStatusRange; }
  uint32_t Query(uint32_t code, void* buffer, uint32_t size) override;
  uint64_t EstimateRead(uint64_t, uint32_t, uint32_t) override { return 0; }
  uint64_t EstimateWrite(uint64_t, uint32_t, uint32_t) override { return 0; }
};

class HostFolderDriver : public FsDriver {
 public:
  explicit HostFolderDriver(std::string root);
  ~HostFolderDriver() override;

  PResult OpenRoot(FsOperation* op, FsHandle** out, FsMount* vol, uint32_t mode) override;
  PResult Lookup(FsOperation* op, FsHandle** out, const char* name, size_t length, FsHandle* dir,
                 uint32_t mode) override;
  PResult CloneNode(FsOperation* op, FsHandle** out, FsHandle* h, uint32_t mode) override;
  PResult CreateFile(FsOperation* op, FsHandle** out, const char* name, size_t length, FsHandle* dir,
                     uint32_t mode) override;
  PResult CreateDir(FsOperation* op, FsHandle** out, const char* name, size_t length, FsHandle* dir,
                    uint32_t mode) override;
  PResult Rename(FsOperation* op, const char* new_name, size_t new_length, FsHandle* new_dir, const char* old_name,
                 size_t old_length, FsHandle* old_dir) override;
  PResult Remove(FsOperation* op, const char* name, size_t length, FsHandle* dir) override;
  PResult Read(FsOperation* op, FsHandle* h, void* buffer, uint32_t length, uint32_t* done) override;
  PResult Write(FsOperation* op, FsHandle* h, const void* buffer, uint32_t length, uint32_t* done) override;
  PResult Pop(FsOperation*, FsHandle*, uint64_t, uint64_t, uint64_t, uint32_t) override { return kOk; }
  PResult ReadDir(FsOperation* op, FsHandle* h, char* name, size_t size) override;
  PResult RewindDir(FsOperation* op, FsHandle* h) override;
  PResult Attr(FsOperation* op, FsHandle* h, uint32_t number, const void* in, size_t in_size, void* out,
               size_t out_size) override;
  PResult SyncNode(FsOperation* op, FsHandle* h) override;
  PResult Flush(FsOperation*, FsMount*) override { return kOk; }
  PResult Mount(FsOperation* op, RBlockDevice* device, uint64_t start, uint64_t length, uint32_t mode,
                const void* options, size_t options_length) override;
  void FreeNode(FsOperation* op, FsNode* node) override;
  // The host file's size now (another handle or program may have changed it).
  uint64_t NodeSize(FsOperation* op, FsNode* node) override;
  PResult FreeVolume(FsOperation* op, FsMount* vol) override;

  // The 16-byte identity of a host path.
  static void PathIdentity(const std::string& path, uint8_t out[16]);

 private:
  struct Node;
  struct Volume;
  PResult OpenPath(FsOperation* op, FsHandle** out, FsMount* vol, const std::string& relative, uint32_t mode,
                   bool create);
  static PResult Child(FsHandle* dir, const char* name, size_t length, std::string* relative);
  std::string root_;
};

}  // namespace ostak::platform
