// The set of virtual players declared in the INI file named by OSTAK_VIRTUAL_PLAYERS, installed
// as the host's drive back-end: the drive map then shows the virtual players' drives (folders on
// the host, "D:" onward, removable) instead of the real disks, OpenVolume reaches the players'
// command handlers, and eject and format act on the virtual players.
//
// One section per player; keys and defaults are those of VirtualPlayerConfig
// (virtual/virtual_player.h).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/drives.h"
#include "virtual/virtual_fx2_player.h"
#include "virtual/virtual_pipe_player.h"
#include "virtual/virtual_player.h"

namespace ostak::host {

class VirtualPlayerSet : public DriveBackend {
 public:
  // The players of the declaration text; relative paths are taken from `base_dir`.
  VirtualPlayerSet(std::string_view ini_text, const std::string& base_dir);
  ~VirtualPlayerSet() override;

  void RefreshDrives() override;
  std::unique_ptr<VolumeHandle> OpenVolume(char letter) override;
  bool GetVolumeLabel(char letter, std::string* label) override;
  // Empties the drive's folder (progress per entry), keeps or sets the label.
  bool FormatVolume(char letter, std::string_view label, const FormatProgress& progress) override;
  // Ejects the present players whose instance id contains the pattern.
  uint32_t EjectUsbDevices(std::string_view instance_id_pattern) override;

  const std::vector<std::shared_ptr<VirtualPlayer>>& players() const { return players_; }
  // The player with that section name, or nullptr.
  std::shared_ptr<VirtualPlayer> Find(std::string_view name) const;
  // The older-generation players (sections with transport=pipe), reached through their
  // device paths ("virtual-pipe:<section>") rather than drives.
  const std::vector<std::shared_ptr<VirtualPipePlayer>>& pipe_players() const { return pipe_players_; }
  std::shared_ptr<VirtualPipePlayer> FindPipe(std::string_view device_path) const;
  // The OMFS-disk players (sections with transport=fx2), reached the same way.
  const std::vector<std::shared_ptr<VirtualFx2Player>>& fx2_players() const { return fx2_players_; }
  // Every player reached through the vendor USB pipe, in declaration order, and the one with
  // that device path (nullptr when none).
  const std::vector<std::shared_ptr<VirtualUsbDevice>>& usb_devices() const { return usb_devices_; }
  std::shared_ptr<VirtualUsbDevice> FindUsbDevice(std::string_view device_path) const;

 private:
  struct Drive {
    std::shared_ptr<VirtualPlayer> player;
    uint32_t lun = 0;
    uint64_t key = 0;
    char letter = 0;
  };
  bool Lookup(char letter, Drive* drive);

  std::vector<std::shared_ptr<VirtualPlayer>> players_;
  std::vector<std::shared_ptr<VirtualPipePlayer>> pipe_players_;
  std::vector<std::shared_ptr<VirtualFx2Player>> fx2_players_;
  std::vector<std::shared_ptr<VirtualUsbDevice>> usb_devices_;
  std::mutex mutex_;
  std::vector<Drive> drives_;
  DriveLetterAllocator letters_;
};

// Reads OSTAK_VIRTUAL_PLAYERS; when it names a file, installs its players as the drive
// back-end (once per process: later calls change nothing) and answers true. False when the
// variable is unset or empty. A file that cannot be read is traced and gives no players, so
// the real disks are never used by mistake.
bool InstallVirtualPlayersFromEnvironment();

// Installs the players of a declaration text as the drive back-end (tests, tools), replacing
// any earlier set; the drive map is emptied down to "C:" first. Answers the set.
std::shared_ptr<VirtualPlayerSet> InstallVirtualPlayers(std::string_view ini_text, const std::string& base_dir);
// The installed set, or nullptr.
std::shared_ptr<VirtualPlayerSet> InstalledVirtualPlayers();
// Removes the installed set: the system's back-end comes back and the map is emptied to "C:";
// the next InstallVirtualPlayersFromEnvironment reads the variable again.
void UninstallVirtualPlayers();

}  // namespace ostak::host
