// The virtual players as the host's drive back-end: their drive letters, their volume handles
// (pass-through into the player's command handler, lock, flush, hot-plug), their format and
// eject, and the installation from OSTAK_VIRTUAL_PLAYERS.
#include "virtual/virtual_players.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/config_file.h"
#include "host/drive_map.h"
#include "host/last_error.h"
#include "host/trace_sink.h"

namespace ostak::host {

namespace fs = std::filesystem;

namespace {

// An open handle on one drive of a virtual player. It shares ownership of the player, so the
// handle stays usable after the set that opened it is replaced or uninstalled, and it gives back a
// lock it took when it is destroyed.
class VirtualVolume : public VolumeHandle {
 public:
  VirtualVolume(std::shared_ptr<VirtualPlayer> player, uint32_t lun) : player_(std::move(player)), lun_(lun) {}
  ~VirtualVolume() override {
    if (locked_) player_->UnlockDrive(lun_);
  }

  bool PassThrough(ScsiRequest& request) override {
    // False means the command never reached the player's handler. A command the player itself
    // refuses normally comes back as true with a SCSI status and sense data, so callers must check
    // both.
    if (player_->config().unprivileged) {
      SetLastError(ERROR_ACCESS_DENIED);
      return false;
    }
    return player_->HandleCommand(request, lun_);
  }

  bool Lock() override {
    // Locking twice through the same handle succeeds without asking the player again. locked_
    // records only a lock taken by this handle, so the destructor cannot release one held by
    // another handle.
    if (locked_) return true;
    locked_ = player_->LockDrive(lun_);
    return locked_;
  }

  bool Flush() override { return player_->CheckPresent(); }

  bool GetHotplugInfo(bool* device_hotplug) override {
    if (device_hotplug == nullptr) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return false;
    }
    if (!player_->CheckPresent()) return false;
    *device_hotplug = true;  // a USB device
    return true;
  }

 private:
  std::shared_ptr<VirtualPlayer> player_;
  uint32_t lun_;
  bool locked_ = false;
};

std::mutex g_install_mutex;
std::shared_ptr<VirtualPlayerSet> g_installed;  // guarded by g_install_mutex
// Says whether the environment variable has been looked at; the flag below keeps the answer for
// later calls. Both are read and written under g_install_mutex.
bool g_environment_done = false;
bool g_environment_answer = false;

}  // namespace

VirtualPlayerSet::VirtualPlayerSet(std::string_view ini_text, const std::string& base_dir) {
  IniDocument ini;
  ini.Parse(ini_text);
  // The index advances for each named section whatever its transport, while the key advances once
  // per drive. Sections a (drives=2) and b (one drive) get indexes 0 and 1 and drive keys 1, 2 and
  // 3.
  uint32_t index = 0;
  uint64_t key = 1;
  for (const auto& section : ini.SectionNames()) {
    if (section.empty()) continue;
    const std::string transport = ini.GetStringOr(section, "transport", "");
    if (transport == "pipe") {
      pipe_players_.push_back(
          std::make_shared<VirtualPipePlayer>(VirtualPipeConfig::FromIni(ini, section, base_dir, index++)));
      // The same object is in both lists, so usb_devices_ keeps the declaration order across the
      // pipe and fx2 kinds.
      usb_devices_.push_back(pipe_players_.back());
      continue;
    }
    if (transport == "fx2") {
      fx2_players_.push_back(
          std::make_shared<VirtualFx2Player>(VirtualFx2Config::FromIni(ini, section, base_dir, index++)));
      // The failure is only traced: the player stays in both lists and can still be found by its
      // device path.
      if (!fx2_players_.back()->ok()) WriteTrace("virtual player " + section + ": its disk image cannot be made\n");
      usb_devices_.push_back(fx2_players_.back());
      continue;
    }
    auto player = std::make_shared<VirtualPlayer>(VirtualPlayerConfig::FromIni(ini, section, base_dir, index++));
    // Each drive holds its own reference to the player and starts with letter 0, which means not
    // mapped. Letters are given later, by RefreshDrives.
    for (uint32_t lun = 0; lun < player->config().drives; ++lun) drives_.push_back(Drive{player, lun, key++, 0});
    players_.push_back(std::move(player));
  }
}

VirtualPlayerSet::~VirtualPlayerSet() = default;

std::shared_ptr<VirtualPlayer> VirtualPlayerSet::Find(std::string_view name) const {
  for (const auto& p : players_) {
    if (p->config().name == name) return p;
  }
  return nullptr;
}

std::shared_ptr<VirtualPipePlayer> VirtualPlayerSet::FindPipe(std::string_view device_path) const {
  for (const auto& p : pipe_players_) {
    if (p->DevicePath() == device_path) return p;
  }
  return nullptr;
}

std::shared_ptr<VirtualUsbDevice> VirtualPlayerSet::FindUsbDevice(std::string_view device_path) const {
  for (const auto& p : usb_devices_) {
    if (p->DevicePath() == device_path) return p;
  }
  return nullptr;
}

// Brings the drive map in line with which players are present. It takes mutex_ itself, so a caller
// must not already hold it.
void VirtualPlayerSet::RefreshDrives() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& drive : drives_) {
    if (!drive.player->present()) {
      // Clearing the letter after releasing it means that a later refresh of a player still absent
      // does nothing here.
      if (drive.letter != 0) {
        DriveMap::Instance().RemoveDrive(drive.letter);
        letters_.Release(drive.key);
        drive.letter = 0;
      }
      continue;
    }
    // The drive's key identifies it to the allocator on each refresh, and is the same key that
    // Release gets when the player goes away.
    const char letter = letters_.Acquire(drive.key);
    if (letter == 0) continue;
    drive.letter = letter;
    DriveEntry entry;
    entry.letter = letter;
    entry.root = drive.player->DriveRoot(drive.lun);
    std::error_code ec;
    // The folder is made before the entry is published, so the map does not point at a folder
    // nobody has tried to create. One that already exists is no error.
    fs::create_directories(entry.root, ec);
    entry.type = DRIVE_REMOVABLE;
    entry.device = "virtual:" + drive.player->config().name + "/" + std::to_string(drive.lun);
    entry.sequence = drive.key;
    DriveMap::Instance().SetDrive(entry);
  }
  // Every player gets its complete list again, so one whose drives were just unmapped receives an
  // empty list.
  for (const auto& player : players_) {
    std::vector<char> letters;
    for (const auto& drive : drives_) {
      if (drive.player == player && drive.letter != 0) letters.push_back(drive.letter);
    }
    player->SetLetters(std::move(letters));
  }
}

// Finds the present drive with that letter, in either case, and copies it out. The copy holds a
// reference to the player, so callers can go on using it without mutex_.
bool VirtualPlayerSet::Lookup(char letter, Drive* out) {
  if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
  bool mapped = false;
  {
    // The check has its own scope because RefreshDrives locks mutex_ again, and a std::mutex
    // cannot be locked twice by one thread.
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& d : drives_) mapped = mapped || d.letter != 0;
  }
  if (!mapped) RefreshDrives();  // nothing was mapped yet: the first use maps the drives
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& d : drives_) {
      // A letter stays in drives_ until the next refresh, so a player that has left since then is
      // filtered out here.
      if (d.letter == letter && d.player->present()) {
        *out = d;
        return true;
      }
    }
  }
  SetLastError(ERROR_FILE_NOT_FOUND);
  return false;
}

std::unique_ptr<VolumeHandle> VirtualPlayerSet::OpenVolume(char letter) {
  Drive drive;
  if (!Lookup(letter, &drive)) return nullptr;
  // TakeOpen can still refuse a drive that was found: with busy_opens=2 the first two opens fail
  // with ERROR_BUSY and the third gets a handle.
  if (!drive.player->TakeOpen()) return nullptr;
  return std::make_unique<VirtualVolume>(drive.player, drive.lun);
}

bool VirtualPlayerSet::GetVolumeLabel(char letter, std::string* label) {
  Drive drive;
  if (!Lookup(letter, &drive)) return false;
  *label = drive.player->label();
  return true;
}

bool VirtualPlayerSet::FormatVolume(char letter, std::string_view label, const FormatProgress& progress) {
  Drive drive;
  if (!Lookup(letter, &drive)) return false;
  if (!drive.player->LockDrive(drive.lun)) return false;  // in use: refused, nothing removed
  const fs::path root = drive.player->DriveRoot(drive.lun);
  std::error_code ec;
  // The paths are collected before anything is deleted, because removing entries during a
  // directory iteration leaves it unspecified what the iterator still sees. It also gives the
  // total for the progress figures.
  std::vector<fs::path> entries;
  for (const auto& item : fs::directory_iterator(root, ec)) entries.push_back(item.path());
  bool ok = true;
  if (progress) progress(0);
  for (size_t i = 0; i < entries.size(); ++i) {
    std::error_code ec2;
    fs::remove_all(entries[i], ec2);
    // One failed removal does not stop the others; it only turns the final answer into a failure.
    if (ec2) ok = false;
    // Three entries report 33, 66 and 99. The value 100 is kept for success, after the label is
    // set, and an empty folder goes straight from 0 to 100.
    if (progress) progress(static_cast<uint32_t>((i + 1) * 99 / entries.size()));
  }
  drive.player->UnlockDrive(drive.lun);
  if (!ok) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  drive.player->set_label(std::string(label));
  if (progress) progress(100);
  return true;
}

uint32_t VirtualPlayerSet::EjectUsbDevices(std::string_view instance_id_pattern) {
  uint32_t removed = 0;
  for (const auto& player : players_) {
    // The pattern may match anywhere in the instance id, and an empty one matches every present
    // player in players_. Pipe and fx2 players are not looked at.
    if (!player->present() || player->InstanceId().find(instance_id_pattern) == std::string::npos) continue;
    player->Eject();
    ++removed;
  }
  // Ejecting does not itself touch drives_ here; this refresh takes the letters out of the map.
  if (removed) RefreshDrives();
  return removed;
}

// ---- installation ------------------------------------------------------------------------------

std::shared_ptr<VirtualPlayerSet> InstallVirtualPlayers(std::string_view ini_text, const std::string& base_dir) {
  // The declaration is parsed before the lock is taken, so the installed set is replaced only once
  // the new one is complete.
  auto set = std::make_shared<VirtualPlayerSet>(ini_text, base_dir);
  std::lock_guard<std::mutex> lock(g_install_mutex);
  // The map is emptied first so that drives of an earlier set do not remain beside the new ones,
  // which the refresh below adds.
  DriveMap::Instance().ResetForTesting();
  g_installed = set;
  InstallDriveBackend(set);
  set->RefreshDrives();
  return set;
}

std::shared_ptr<VirtualPlayerSet> InstalledVirtualPlayers() {
  std::lock_guard<std::mutex> lock(g_install_mutex);
  return g_installed;
}

void UninstallVirtualPlayers() {
  std::lock_guard<std::mutex> lock(g_install_mutex);
  // This drops only the global reference; callers still holding the set or one of its players keep
  // them alive.
  g_installed.reset();
  g_environment_done = false;  // a later call installs the declared players again
  InstallDriveBackend(nullptr);
  DriveMap::Instance().ResetForTesting();
}

bool InstallVirtualPlayersFromEnvironment() {
  {
    std::lock_guard<std::mutex> lock(g_install_mutex);
    if (g_environment_done) return g_environment_answer;
    // Set before the variable is read, so a negative answer is remembered too and later calls do
    // not look again.
    g_environment_done = true;
    const char* value = std::getenv("OSTAK_VIRTUAL_PLAYERS");
    g_environment_answer = value != nullptr && *value != '\0';
    // The block ends before the installation because InstallVirtualPlayers takes g_install_mutex
    // itself.
    if (!g_environment_answer) return false;
  }
  const std::string file = std::getenv("OSTAK_VIRTUAL_PLAYERS");
  std::ifstream in(file, std::ios::binary);
  std::string text;
  if (in) {
    std::ostringstream buffer;
    buffer << in.rdbuf();
    text = buffer.str();
  } else {
    // The text stays empty, and the installation goes ahead with a set that has no players.
    WriteTrace("OSTAK_VIRTUAL_PLAYERS: cannot read " + file + "; no virtual players\n");
  }
  std::error_code ec;
  fs::path base = fs::absolute(fs::path(file), ec).parent_path();
  InstallVirtualPlayers(text, base.string());
  return true;
}

}  // namespace ostak::host
