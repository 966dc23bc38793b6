// The platform object: bring-up and teardown of the services, the interface registry with its
// module loading, the name space and the platform facts.
#include "platform/platform.h"

#include <dlfcn.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "core/trace.h"
#include "platform/block_device.h"
#include "platform/control_bits.h"
#include "platform/fs/file_system.h"
#include "platform/fs/host_folder_fs.h"
#include "platform/omfs/omfs_driver.h"
#include "platform/syslog.h"
#include "platform/time_service.h"
#include "platform/virtual_disk.h"

namespace ostak::platform {

namespace {

// Built on first use, so options can be set before a platform exists. Nothing here locks; set them
// before other threads read them.
PlatformOptions& Options() {
  static PlatformOptions options;
  return options;
}

std::unique_ptr<Platform> g_platform;
// The published address of the platform (the shared pointer slot of the system); cleared at
// release so that nothing finds a platform that is gone.
std::atomic<Platform*> g_published{nullptr};
// Set only by GetPlatformFileSystem. After a direct GetPlatform it stays false, and
// PlatformFileSystem answers null even with the services up.
bool g_file_system_ready = false;

void CopyDir(char* field, size_t size, const char* text) { std::snprintf(field, size, "%s", text); }

// Appends "/" to a non-empty directory shorter than its field's limit.
void NormaliseDir(char* field, size_t size) {
  const size_t n = std::strlen(field);
  // The bound leaves room for the slash and the NUL. In a 48-byte field, 46 characters still gain
  // a slash at index 46 and the NUL at 47; 47 characters stay as they are. An empty field stays
  // empty.
  if (n > 0 && n < size - 1 && field[n - 1] != '/') {
    field[n] = '/';
    field[n + 1] = 0;
  }
}

// A module name comes from the modules folder only: no folder parts, no "." or "..".
bool ModuleNameAllowed(const std::string& name) {
  // The name becomes part of a file path and of two symbol names. ".." is refused anywhere, so
  // "a..b" fails too.
  if (name.empty() || name == "." || name.find('/') != std::string::npos || name.find("..") != std::string::npos)
    return false;
  // The cast matters where char is signed: without it, bytes from 0x80 up would count as negative
  // and be refused.
  for (char c : name)
    if (static_cast<unsigned char>(c) < 0x20) return false;
  return true;
}

std::string ModulesFolder() {
  if (!Options().modules_dir.empty()) return Options().modules_dir;
  char exe[4096];
  // readlink writes no NUL, so the string below is built from the returned length.
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return {};
  std::string path(exe, static_cast<size_t>(n));
  const size_t slash = path.rfind('/');
  // "/opt/app/player" gives "/opt/app/modules". An empty result makes LoadModule answer null.
  return slash == std::string::npos ? std::string() : path.substr(0, slash) + "/modules";
}

bool DebuggerAttached() {
  std::ifstream status("/proc/self/status");
  std::string line;
  // "TracerPid:" is 10 characters long, and atoi skips the blanks after it. A status file that
  // cannot be opened counts as no debugger.
  while (std::getline(status, line))
    if (line.rfind("TracerPid:", 0) == 0) return std::atoi(line.c_str() + 10) != 0;
  return false;
}

// The order is tied to the case numbers in BuiltIn: a new name needs its case at the same index.
// GetInterface never looks for a module under these names.
const char* const kBuiltIns[] = {"IRFileSystem", "ISysLog",       "IRTime",        "IControlBits",
                                 "IRDebug",      "IRBlockDevice", "IRVirtualDisk", "IRPlatform"};

}  // namespace

// Bring-up reads most options once, but modules_dir is read again at each module load, so changing
// it affects a platform that already exists.
void SetPlatformOptions(const PlatformOptions& options) { Options() = options; }
const PlatformOptions& CurrentPlatformOptions() { return Options(); }

Platform::Platform() {
  CopyDir(name_space_.system_dir, sizeof name_space_.system_dir, "/name/system/sys1/");
  CopyDir(name_space_.modules_dir, sizeof name_space_.modules_dir, "/name/system/sys1/Modules/");
  CopyDir(name_space_.storage_dir, sizeof name_space_.storage_dir, "/name/storage/");
  CopyDir(name_space_.mpeg_dir, sizeof name_space_.mpeg_dir, "/name/mpeg/");
  CopyDir(name_space_.user_dir, sizeof name_space_.user_dir, "/name/system/user/");
  name_space_.magic = 999999;
}

// Defined here because the header only forward-declares the service types, and unique_ptr needs
// them complete to destroy them.
Platform::~Platform() = default;

IRInterface* Platform::BuiltIn(size_t index) {
  switch (index) {
    case 0: return file_system_.get();
    case 1: return syslog_.get();
    case 2: return time_.get();
    case 3: return control_bits_.get();
    case 5: return block_devices_.get();
    case 6: return virtual_disks_.get();
    case 7: return this;
    default: return nullptr;  // "IRDebug" is never created
  }
}

// Each service is made after those whose pointers it takes: time and block devices before the file
// system, control bits before the log. On false, whatever was made stays in place for
// TearDownServices.
bool Platform::BringUp() {
  const std::string& fail = Options().fail_service_for_testing;
  modules_ = std::make_unique<RHashTable<std::string, ModuleRecord*>>();
  if (fail == "IRTime") return false;
  time_ = std::make_unique<TimeService>();
  if (time_->Start(Options().tick_thread) < 0) return false;
  if (fail == "IRBlockDevice") return false;
  block_devices_ = std::make_unique<IRBlockDevice>();
  if (fail == "IControlBits") return false;
  control_bits_ = std::make_unique<IControlBits>();
  if (fail == "IRFileSystem") return false;
  file_system_ = std::make_unique<IRFileSystem>(time_.get(), block_devices_.get());
  omfs_driver_ = std::make_unique<omfs::OmfsDriver>();
  file_system_->AddMod(omfs_driver_.get());
  if (fail == "IRVirtualDisk") return false;
  virtual_disks_ = std::make_unique<IRVirtualDisk>(block_devices_.get());
  if (fail == "ISysLog") return false;
  syslog_ = std::make_unique<ISysLog>(time_.get(), control_bits_.get());
  // Virtual disks are scanned before mounting because volumes may stand on them.
  virtual_disks_->Rescan();
  file_system_->MountAllPartitions();
  host_folder_driver_ = std::make_unique<HostFolderDriver>(Options().host_folder_root);
  file_system_->AddMod(host_folder_driver_.get());
  return true;
}

// Runs only after BringUp succeeded, so the services are used without null checks.
void Platform::FinishBringUp() {
  // A user folder that cannot be opened gives way to "/name/user" when that one can.
  FsHandle* h = nullptr;
  // The folder is opened only to see whether it can be; the handle is closed at once. If neither
  // folder opens, the first path stays.
  if (file_system_->Open(&h, name_space_.user_dir, nullptr, kModeRead) == kOk) {
    file_system_->Close(h);
  } else if (file_system_->Open(&h, "/name/user", nullptr, kModeRead) == kOk) {
    file_system_->Close(h);
    CopyDir(name_space_.user_dir, sizeof name_space_.user_dir, "/name/user");
    std::printf("new userDir: %s\n", name_space_.user_dir);
  }
  // Held to the end of the function, so also across OnPlatformReady and SetTimeChangeHook. The
  // mutex is not recursive: GetNameSpace called from there on this thread would block.
  std::lock_guard<std::mutex> lock(name_space_lock_);
  NormaliseDir(name_space_.system_dir, sizeof name_space_.system_dir);
  NormaliseDir(name_space_.modules_dir, sizeof name_space_.modules_dir);
  NormaliseDir(name_space_.storage_dir, sizeof name_space_.storage_dir);
  NormaliseDir(name_space_.mpeg_dir, sizeof name_space_.mpeg_dir);
  NormaliseDir(name_space_.user_dir, sizeof name_space_.user_dir);
  NormaliseDir(name_space_.sixth_dir, sizeof name_space_.sixth_dir);
  file_system_->OnPlatformReady(this);
  // A change of the wall clock goes into the log.
  ISysLog* log = syslog_.get();
  // The hook keeps a bare log pointer, so it must be cleared before the log is destroyed. Each
  // time is split into seconds and milliseconds: a wall value of 1500000000 prints as 1.500.
  time_->SetTimeChangeHook([log](uint64_t wall, uint64_t tick) {
    log->Log(nullptr, 0, kLogToBuffer, 0x00640001, "%ld.%ld.%ld.%ld", static_cast<long>(wall / 1000000000u),
             static_cast<long>(wall / 1000000u % 1000u), static_cast<long>(tick / 1000000000u),
             static_cast<long>(tick / 1000000u % 1000u));
  });
}

// Also cleans up after a failed BringUp, so any service may be null here. A second call finds
// nothing left to do and answers kOk.
PResult Platform::TearDownServices() {
  PResult first = kOk;
  if (modules_) {
    std::vector<ModuleRecord*> records;
    modules_->ForEach([&](const std::string& key, ModuleRecord*& r) {
      // A loaded module sits in the table under its name and its pointer key. Taking it only under
      // its name keeps it from being deleted twice.
      if (key == r->name) records.push_back(r);
    });
    // Records are deleted after the walk, since the walk reads r->name through both keys. Modules
    // are shut down whatever their use count, while the services still exist.
    for (ModuleRecord* r : records) {
      if (r->mode == 0 && r->armageddon) r->armageddon();
      delete r;
    }
    modules_.reset();
  }
  // Devices registered by others are theirs to destroy; the platform destroys only the virtual
  // disks it made.
  // The file system goes before the virtual disks its volumes may stand on, and before the
  // drivers it calls while it lets its volumes go.
  if (file_system_) {
    // UnmountAll's end-of-list answer is no failure; volumes with open nodes go in Shutdown.
    const PResult u = file_system_->UnmountAll();
    if (u != kFsNotFound && u != kFsBusy) first = u;
    const PResult s = file_system_->Shutdown();
    if (PFailed(s) && !PFailed(first)) first = s;
  }
  file_system_.reset();
  omfs_driver_.reset();
  host_folder_driver_.reset();
  virtual_disks_.reset();
  // The hook logs through the bare syslog_ pointer, so it goes before the log does.
  if (time_) time_->SetTimeChangeHook(nullptr);
  syslog_.reset();
  control_bits_.reset();
  block_devices_.reset();
  time_.reset();  // stops and joins the tick thread first
  services_up_ = false;
  return first;
}

Platform* GetPlatform() {
  OSTAK_ASSERT(!g_platform);
  g_platform.reset(new Platform());
  // Published before bring-up, so code called during it can already find the platform. The pointer
  // is returned even when bring-up fails; services_up() tells the two apart.
  g_published.store(g_platform.get());
  Platform* p = g_platform.get();
  if (!p->BringUp()) {
    p->TearDownServices();
  } else {
    // Set before FinishBringUp because GetInterface answers null for built-in names until then,
    // and OnPlatformReady receives this platform.
    p->services_up_ = true;
    p->FinishBringUp();
  }
  return p;
}

void ReleasePlatform() {
  if (!g_platform) return;
  g_platform->TearDownServices();
  // Threads are joined while the object is still published and alive, as they may still reach it;
  // only then is it unpublished and destroyed.
  ThreadTable::Get().JoinAll();
  g_published.store(nullptr);
  g_file_system_ready = false;
  g_platform.reset();
}

Platform* PublishedPlatform() { return g_published.load(); }

IRFileSystem* PlatformFileSystem() { return g_platform && g_file_system_ready ? g_platform->file_system() : nullptr; }

int GetPlatformFileSystem() {
  // Idempotent: a platform whose file system is up is kept, never torn down under its users.
  if (g_platform && g_file_system_ready) return 0;
  // GetPlatform asserts that no platform exists, so one that failed, or was made without this
  // function, is released first.
  if (g_platform) ReleasePlatform();
  Platform* p = GetPlatform();
  if (!p) return 1;
  g_file_system_ready = p->GetInterface("IRFileSystem") != nullptr;
  return g_file_system_ready ? 0 : 1;
}

IRInterface* Platform::GetInterface(const char* name) {
  if (!name) return nullptr;
  for (size_t i = 0; i < std::size(kBuiltIns); ++i)
    if (std::strcmp(name, kBuiltIns[i]) == 0) return services_up_ ? BuiltIn(i) : nullptr;
  std::lock_guard<std::recursive_mutex> lock(registry_lock_);
  if (!modules_) return nullptr;
  // Cut to 47 characters to fit ModuleRecord::name with its NUL. Longer names that agree in the
  // first 47 share one record.
  std::string key(name, strnlen(name, 47));
  if (ModuleRecord** r = modules_->Find(key)) {
    ++(*r)->use_count;
    return (*r)->interface;
  }
  uint32_t mode = 0;
  // The flag stops the nested call from looking for "X_Proxy_Proxy" in turn, and the recursive
  // lock lets that call in. The limit of 41 leaves room for the 6 characters of "_Proxy" within
  // 47.
  if (!proxy_lookup_ && key.size() <= 41) {
    proxy_lookup_ = true;
    IRInterface* proxy = GetInterface((key + "_Proxy").c_str());
    proxy_lookup_ = false;
    if (proxy) {
      auto* p = dynamic_cast<IRModuleProxy*>(proxy);
      mode = p ? p->Mode() : 0;
      ReleaseInterface(proxy);
    }
  }
  if (mode == 0) return LoadModule(key, mode);
  // The record makes later lookups of this name answer null from the table, without asking the
  // proxy again. Other non-zero modes record nothing, so they are asked each time.
  if (mode == 2) {
    auto* r = new (std::nothrow) ModuleRecord();
    if (!r) return nullptr;
    std::snprintf(r->name, sizeof r->name, "%s", key.c_str());
    r->keep = 1;
    r->mode = 2;
    r->use_count = 1;
    modules_->Insert(key, r);
  }
  return nullptr;
}

IRInterface* Platform::LoadModule(const std::string& name, uint32_t) {
  if (!ModuleNameAllowed(name)) return nullptr;
  const std::string folder = ModulesFolder();
  // A relative folder is refused, as it would depend on the current directory.
  if (folder.empty() || folder[0] != '/') return nullptr;
  const std::string file = folder + "/" + name + ".so";
  void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) return nullptr;
  // For a module "Foo" the symbol is "PVX_Foo_Module_Genesis". Genesis is required; a missing
  // Armageddon is accepted, and callers test it for null.
  auto genesis = reinterpret_cast<ModuleGenesis>(dlsym(handle, ("PVX_" + name + "_Module_Genesis").c_str()));
  auto armageddon = reinterpret_cast<ModuleArmageddon>(dlsym(handle, ("PVX_" + name + "_Module_Armageddon").c_str()));
  uint32_t keep = 0;
  IRInterface* itf = genesis ? genesis(this, &keep) : nullptr;
  if (!itf) {
    dlclose(handle);
    return nullptr;
  }
  auto* r = new (std::nothrow) ModuleRecord();
  if (!r) {
    if (armageddon) armageddon();
    return nullptr;
  }
  std::snprintf(r->name, sizeof r->name, "%s", name.c_str());
  // ReleaseInterface has only the pointer to go by and must format it the same way to find the
  // record.
  std::snprintf(r->pointer_key, sizeof r->pointer_key, "%lx", reinterpret_cast<unsigned long>(itf));
  r->interface = itf;
  r->handle = handle;  // once loaded, a module stays loaded for the process
  r->use_count = 1;
  r->keep = keep != 0;
  r->mode = 0;
  r->armageddon = armageddon;
  modules_->Insert(r->name, r);
  modules_->Insert(r->pointer_key, r);
  return itf;
}

void Platform::ReleaseInterface(IRInterface* interface) {
  if (!interface) return;
  // The built-in services (the platform among them) are singletons that are not counted.
  for (size_t i = 0; i < std::size(kBuiltIns); ++i)
    if (interface == BuiltIn(i)) return;
  std::lock_guard<std::recursive_mutex> lock(registry_lock_);
  OSTAK_ASSERT(modules_);
  char key[20];
  std::snprintf(key, sizeof key, "%lx", reinterpret_cast<unsigned long>(interface));
  ModuleRecord** by_pointer = modules_->Find(key);
  OSTAK_ASSERT(by_pointer);
  ModuleRecord** by_name = modules_->Find((*by_pointer)->name);
  OSTAK_ASSERT(by_name && *by_name == *by_pointer);
  ModuleRecord* r = *by_pointer;
  OSTAK_ASSERT(r->use_count != 0);
  --r->use_count;
  // A kept module gets its use back, so its count never reaches 0 here: 1 goes to 0 and back to 1.
  if (r->keep) ++r->use_count;
  if (r->use_count == 0) {
    // The library itself stays loaded, so a later GetInterface runs genesis again on the same
    // image, with its static data as it was left.
    if (r->armageddon) r->armageddon();
    modules_->Remove(r->pointer_key);
    modules_->Remove(r->name);
    delete r;
  }
}

uint32_t Platform::CallInterface(const char* name, Platform* value) {
  IRInterface* itf = GetInterface(name);
  // A module found this way gains a use that this call does not give back.
  return itf ? itf->OnPlatformReady(value) : 0;
}

const ModuleRecord* Platform::ModuleForTesting(const char* name) {
  std::lock_guard<std::recursive_mutex> lock(registry_lock_);
  if (!modules_) return nullptr;
  ModuleRecord** r = modules_->Find(name);
  return r ? *r : nullptr;
}

ORMutex* Platform::CreateMutex() { return new (std::nothrow) ORMutex(); }
OREvent* Platform::CreateEvent() { return new (std::nothrow) OREvent(); }
ORMessageQueue* Platform::CreateMessageQueue() { return new (std::nothrow) ORMessageQueue(); }
ORThread* Platform::CreateThread() { return ORThread::Create(); }
void Platform::DestroyObject(ORObject* object) {
  if (object) object->Release();
}

PResult Platform::GetNameSpace(PlatformNameSpace* dst) {
  std::lock_guard<std::mutex> lock(name_space_lock_);
  std::memcpy(dst, &name_space_, sizeof name_space_);
  return kOk;
}

PResult Platform::SetNameSpace(const PlatformNameSpace*) {
  std::lock_guard<std::mutex> lock(name_space_lock_);
  return kPlatformNotSupported;
}

void Platform::Break() {
  if (DebuggerAttached())
    raise(SIGTRAP);
  else
    OSTAK_TRACE("platform break\n");
}

PResult Platform::GetInfo(const char* key, void* buffer, size_t size, size_t* out_length) {
  if (!key) return kPlatformBadKey;
  uint32_t word = 0;
  const void* value = nullptr;
  size_t length = 0;
  if (std::strcmp(key, "PlatformType") == 0) {
    word = 0;
    value = &word;
    length = 4;
  } else if (std::strcmp(key, "PlatformName") == 0) {
    value = "Windows";
    // Seven letters and the NUL, which GetInfoString requires.
    length = 8;
  } else if (std::strcmp(key, "PlatformRev") == 0) {
    word = 1;
    value = &word;
    length = 4;
  } else {
    return kPlatformBadKey;
  }
  // A buffer that is too small gives the same answer as an unknown key, and out_length is left
  // untouched.
  if (!buffer || size < length) return kPlatformBadKey;
  std::memcpy(buffer, value, length);
  if (out_length) *out_length = length;
  return kOk;
}

PResult Platform::GetInfoInt(const char* key, uint32_t* out) {
  size_t n = 0;
  uint32_t v = 0;
  // With 4 bytes of room, "PlatformName" needs 8 and already fails here with kPlatformBadKey.
  const PResult r = GetInfo(key, &v, sizeof v, &n);
  if (r != kOk) return r;
  if (n != 4) return kPlatformBadValue;
  *out = v;
  return kOk;
}

uint32_t Platform::GetInfoValue(const char* key) {
  uint32_t v = 0;
  // A failure and a true 0, as for "PlatformType", look the same; GetInfoInt tells them apart.
  return GetInfoInt(key, &v) == kOk ? v : 0;
}

PResult Platform::GetInfoString(const char* key, char* buffer, size_t size) {
  size_t n = 0;
  const PResult r = GetInfo(key, buffer, size, &n);
  if (r != kOk) return r;
  // The only NUL must be the last byte. "PlatformType" is four zero bytes, so memchr finds one
  // early and the value is refused, though the buffer has been written.
  if (n == 0 || buffer[n - 1] != 0 || std::memchr(buffer, 0, n - 1) != nullptr) return kPlatformBadValue;
  return kOk;
}

PResult Platform::GetSystemPath(const char* name, char* buffer, size_t size) {
  // The prefix has 18 characters and the NUL makes 19, so "boot" needs 23 bytes.
  if (!name || !buffer || size < std::strlen(name) + 19) return kFsBufferTooSmall;
  std::snprintf(buffer, size, "/name/system/sys1/%s", name);
  return kOk;
}

}  // namespace ostak::platform
