// The platform object: the one IRPlatform of the process. It creates the kernel objects, hands
// out the platform's services by name ("IRFileSystem", "ISysLog", "IRTime", "IControlBits",
// "IRBlockDevice", "IRVirtualDisk", "IRPlatform"), serves any other name from a loadable module
// in its modules folder, keeps the name-space record of directory paths and answers a few
// platform facts by key. GetPlatform brings it up, ReleasePlatform tears it down.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/containers.h"
#include "platform/interface.h"
#include "platform/kernel_objects.h"
#include "platform/result.h"

namespace ostak::platform {

class IRTime;
class TimeService;
class IRBlockDevice;
class IRVirtualDisk;
class IControlBits;
class ISysLog;
class IRFileSystem;
class HostFolderDriver;
namespace omfs {
class OmfsDriver;
}

// The published name space: directory strings, each ending in "/" once normalised.
struct PlatformNameSpace {
  char system_dir[80];
  char modules_dir[80];
  char storage_dir[48];
  char mpeg_dir[48];
  char user_dir[48];
  uint8_t reserved1[16];
  char sixth_dir[80];
  uint32_t magic;  // 999999
  uint8_t reserved2[108];
};
static_assert(sizeof(PlatformNameSpace) == 512);

// How the platform of this process is made; set before GetPlatform (tests change these).
struct PlatformOptions {
  // Host folder the modules are loaded from (never the current directory); empty: the folder
  // "modules" beside the program.
  std::string modules_dir;
  // Whether the 50 ms tick thread runs; tests drive the clock by hand instead.
  bool tick_thread = true;
  // Host folder served by the WinFS driver.
  std::string host_folder_root = "r:/Targets/DiskImage/System";
  // Tests only: the bring-up step of this service name fails.
  std::string fail_service_for_testing;
};
void SetPlatformOptions(const PlatformOptions& options);
const PlatformOptions& CurrentPlatformOptions();

struct ModuleRecord {
  char name[48] = {};
  char pointer_key[20] = {};  // the interface pointer as "%lx"
  IRInterface* interface = nullptr;
  void* handle = nullptr;  // dlopen handle, or none
  uint32_t use_count = 0;
  uint8_t keep = 0;
  uint32_t mode = 0;  // 0 loaded module, 2 declared name without an interface
  ModuleArmageddon armageddon = nullptr;
};

class Platform : public IRInterface {
 public:
  ~Platform() override;

  // A built-in service, a module's interface (counted), or null.
  IRInterface* GetInterface(const char* name);
  // Drops one use of a module's interface; built-in services and null are ignored.
  void ReleaseInterface(IRInterface* interface);
  // GetInterface(name)'s OnPlatformReady(value) when there is one, else 0; nothing is released.
  uint32_t CallInterface(const char* name, Platform* value);

  ORMutex* CreateMutex();
  OREvent* CreateEvent();
  ORMessageQueue* CreateMessageQueue();
  ORThread* CreateThread();
  void DestroyObject(ORObject* object);
  ORThread* GetCurrentThread() { return ORThread::Current(); }

  PResult GetNameSpace(PlatformNameSpace* dst);
  // The name space cannot be changed: kPlatformNotSupported.
  PResult SetNameSpace(const PlatformNameSpace* src);
  // Stops in a debugger when one is attached; otherwise only traces.
  void Break();

  // "PlatformType" (4-byte 0), "PlatformName" ("Windows" with its NUL), "PlatformRev" (4-byte 1).
  PResult GetInfo(const char* key, void* buffer, size_t size, size_t* out_length);
  uint32_t GetInfoValue(const char* key);
  PResult GetInfoInt(const char* key, uint32_t* out);
  PResult GetInfoString(const char* key, char* buffer, size_t size);
  // "/name/system/sys1/" + name; kFsBufferTooSmall when size < strlen(name) + 19.
  PResult GetSystemPath(const char* name, char* buffer, size_t size);

  // The services (null when bring-up did not reach them).
  TimeService* time() { return time_.get(); }
  IRBlockDevice* block_devices() { return block_devices_.get(); }
  IRVirtualDisk* virtual_disks() { return virtual_disks_.get(); }
  IRFileSystem* file_system() { return file_system_.get(); }
  IControlBits* control_bits() { return control_bits_.get(); }
  ISysLog* syslog() { return syslog_.get(); }
  bool services_up() const { return services_up_; }

  // Tests: the record of a module name, or null.
  const ModuleRecord* ModuleForTesting(const char* name);

 private:
  friend Platform* GetPlatform();
  friend void ReleasePlatform();
  Platform();
  bool BringUp();
  void FinishBringUp();
  // The first failure of a volume's final write-back, or 0 (each failure is also logged).
  PResult TearDownServices();
  IRInterface* BuiltIn(size_t index);
  IRInterface* LoadModule(const std::string& name, uint32_t mode);
  void DropModule(ModuleRecord* record);

  std::recursive_mutex registry_lock_;
  std::mutex name_space_lock_;
  std::unique_ptr<RHashTable<std::string, ModuleRecord*>> modules_;
  bool proxy_lookup_ = false;
  PlatformNameSpace name_space_{};
  bool services_up_ = false;

  // The services, in bring-up order.
  std::unique_ptr<TimeService> time_;
  std::unique_ptr<IRBlockDevice> block_devices_;
  std::unique_ptr<IControlBits> control_bits_;
  std::unique_ptr<omfs::OmfsDriver> omfs_driver_;  // outlives the file system that calls it
  std::unique_ptr<IRFileSystem> file_system_;
  std::unique_ptr<HostFolderDriver> host_folder_driver_;
  std::unique_ptr<IRVirtualDisk> virtual_disks_;
  std::unique_ptr<ISysLog> syslog_;
};

// Creates and brings up the platform (a second one while one exists is a broken invariant).
Platform* GetPlatform();
// Tears the platform down; a later GetPlatform makes a new one.
void ReleasePlatform();
// The platform published for this process, or null (what kernel objects and log clients use).
Platform* PublishedPlatform();
// The entry of the volume layer: makes sure a platform with a working file system exists
// (an existing one is kept) and answers 0, or 1 when there is none.
int GetPlatformFileSystem();
// The file system GetPlatformFileSystem brought up, or null.
IRFileSystem* PlatformFileSystem();

}  // namespace ostak::platform
