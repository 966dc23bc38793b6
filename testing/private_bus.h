// Test support: a private D-Bus daemon in a temporary folder (never the system or session bus),
// the processes a test runs on it (a service under test, a mock polkit), and waiting for a bus
// name to appear. Everything started here is stopped, by its process id, when the object goes.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "testing/temp_dir.h"

namespace ostak::test_support {

class PrivateBus {
 public:
  PrivateBus();
  // Stops every process started here (SIGTERM, then SIGKILL after two seconds), the daemon last.
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  // Starts the daemon and waits for its socket: false when it did not come up within 5 s.
  bool Start();
  // "unix:path=<folder>/bus".
  const std::string& address() const { return address_; }
  const std::filesystem::path& dir() const { return dir_.path(); }

  // Runs a program (argv[0] a path) with the extra environment entries ("NAME=value") added,
  // its standard output and error going to <dir>/<log_name>.log; the process id, or -1.
  pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
              const std::string& log_name);
  // Stops one process started by Spawn.
  void Stop(pid_t pid);
  // True once some connection owns the name on this bus (waits up to `timeout_ms`).
  bool WaitForName(const std::string& name, int timeout_ms = 5000) const;
  // What a spawned process wrote.
  std::string Log(const std::string& log_name) const;

 private:
  TempDir dir_;
  std::string address_;
  pid_t daemon_ = -1;
  std::vector<pid_t> children_;
};

// The mock polkit (python3-dbusmock's polkitd template) on the bus, allowing the given actions.
class MockPolkit {
 public:
  explicit MockPolkit(PrivateBus* bus) : bus_(bus) {}
  // Starts it and waits for its name: false when it did not come up.
  bool Start();
  // SetAllowed on the mock: only these actions are granted from now on.
  bool SetAllowed(const std::vector<std::string>& actions) const;
  // Checks of these actions get no answer until ReleaseHangingCalls (which answers them all).
  bool HangActions(const std::vector<std::string>& actions) const;
  bool ReleaseHangingCalls() const;
  // Whether checks are being held; false also when the mock cannot be asked.
  bool HasHangingCalls() const;

 private:
  PrivateBus* bus_;
  pid_t pid_ = -1;
};

}  // namespace ostak::test_support
