// Test support: virtual players installed for the length of a test. The players live in a
// temporary folder of their own; on destruction they are uninstalled (the system's drive
// back-end comes back, the drive map is emptied to "C:"), OSTAK_VIRTUAL_PLAYERS is restored to
// what it was, and the folder is removed.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "testing/temp_dir.h"
#include "virtual/virtual_players.h"

namespace ostak::test_support {

class ScopedVirtualPlayers {
 public:
  explicit ScopedVirtualPlayers(std::string_view tag = "virtual");
  ~ScopedVirtualPlayers();
  ScopedVirtualPlayers(const ScopedVirtualPlayers&) = delete;
  ScopedVirtualPlayers& operator=(const ScopedVirtualPlayers&) = delete;

  // The players' folder (relative paths of the declarations are taken from it); empty when it
  // could not be made.
  const std::filesystem::path& dir() const { return dir_.path(); }

  // Installs the players of the declaration text, replacing any earlier set; answers the set.
  std::shared_ptr<host::VirtualPlayerSet> Install(std::string_view ini_text);
  // Writes the declaration text to "<dir>/players.ini" and names that file in
  // OSTAK_VIRTUAL_PLAYERS, for the library to install on first use (or the test through
  // InstallVirtualPlayersFromEnvironment). Answers the file's path; empty when the file or the
  // variable could not be written.
  std::string Declare(std::string_view ini_text);
  // Uninstalls now (the destructor does it anyway).
  void Uninstall();

  // The set of the last Install, or the one installed from the environment; nullptr when none.
  std::shared_ptr<host::VirtualPlayerSet> set() const;

 private:
  TempDir dir_;
  std::shared_ptr<host::VirtualPlayerSet> set_;
  bool declared_ = false;  // OSTAK_VIRTUAL_PLAYERS was set here
  bool had_variable_ = false;
  std::string old_variable_;
};

}  // namespace ostak::test_support
