// Test support: virtual players installed for the length of a test.
#include "testing/scoped_virtual_players.h"

#include <stdlib.h>

namespace ostak::test_support {

namespace {
constexpr const char* kVariable = "OSTAK_VIRTUAL_PLAYERS";
}  // namespace

ScopedVirtualPlayers::ScopedVirtualPlayers(std::string_view tag) : dir_(tag) {}

ScopedVirtualPlayers::~ScopedVirtualPlayers() {
  // The players go before their folder does.
  Uninstall();
  // Without a successful Declare the variable was never changed here and is left alone.
  if (declared_) {
    if (had_variable_) {
      setenv(kVariable, old_variable_.c_str(), 1);
    } else {
      unsetenv(kVariable);
    }
  }
}

std::shared_ptr<host::VirtualPlayerSet> ScopedVirtualPlayers::Install(std::string_view ini_text) {
  set_ = host::InstallVirtualPlayers(ini_text, dir_.path().string());
  return set_;
}

std::string ScopedVirtualPlayers::Declare(std::string_view ini_text) {
  if (dir_.path().empty()) return {};
  const std::string file = dir_.File("players.ini");
  if (!WriteFileBytes(file, ini_text)) return {};
  // Only the first Declare saves the old value; a second would save the path written by the first
  // and restore that at the end. The separate flag tells a variable set to empty text from one
  // that was not set.
  if (!declared_) {
    const char* old = std::getenv(kVariable);
    had_variable_ = old != nullptr;
    old_variable_ = old ? old : "";
  }
  if (setenv(kVariable, file.c_str(), 1) != 0) return {};
  declared_ = true;
  return file;
}

void ScopedVirtualPlayers::Uninstall() {
  host::UninstallVirtualPlayers();
  set_.reset();
}

std::shared_ptr<host::VirtualPlayerSet> ScopedVirtualPlayers::set() const {
  // Declare leaves set_ empty because the library installs those players itself, so they are
  // looked up where it keeps them.
  return set_ ? set_ : host::InstalledVirtualPlayers();
}

}  // namespace ostak::test_support
