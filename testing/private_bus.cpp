// Test support: the private D-Bus daemon and the processes on it (see private_bus.h).
#include "testing/private_bus.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

// POSIX leaves this declaration to the program; Spawn copies the list to build a child's
// environment.
extern char** environ;

namespace ostak::test_support {

namespace {

void Sleep(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// A client connection to the address, or nullptr.
sd_bus* Connect(const std::string& address) {
  // Each step runs only if those before it succeeded, so r keeps the first error. The caller owns
  // the connection it gets and has to release it.
  sd_bus* bus = nullptr;
  int r = sd_bus_new(&bus);
  if (r >= 0) r = sd_bus_set_address(bus, address.c_str());
  // Makes the connection introduce itself to the daemon with Hello, without which a message bus
  // does not accept other calls.
  if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
  // Fails while nothing listens on the socket, which is what Start relies on to tell that the
  // daemon is not up yet.
  if (r >= 0) r = sd_bus_start(bus);
  if (r < 0) {
    sd_bus_unref(bus);
    return nullptr;
  }
  return bus;
}

}  // namespace

PrivateBus::PrivateBus() : dir_("bus") {}

PrivateBus::~PrivateBus() {
  for (auto it = children_.rbegin(); it != children_.rend(); ++it) Stop(*it);
  if (daemon_ > 0) {
    const pid_t daemon = daemon_;
    // Stop acts only on listed processes, and Start took the daemon off the list, so it is put
    // back for this call.
    children_.push_back(daemon);
    Stop(daemon);
  }
}

bool PrivateBus::Start() {
  const std::string socket = (dir_.path() / "bus").string();
  address_ = "unix:path=" + socket;
  const std::string config = (dir_.path() / "bus.conf").string();
  WriteFileBytes(config,
                 "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\"\n"
                 " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                 "<busconfig>\n  <type>session</type>\n  <listen>" +
                     address_ +
                     "</listen>\n  <auth>EXTERNAL</auth>\n"
                     "  <policy context=\"default\">\n    <allow send_destination=\"*\"/>\n"
                     "    <allow receive_sender=\"*\"/>\n    <allow own=\"*\"/>\n  </policy>\n</busconfig>\n");
  // With --nofork the daemon stays in the spawned process, so the id kept here is the one to
  // signal later.
  daemon_ = Spawn({"/usr/bin/dbus-daemon", "--nofork", "--nopidfile", "--config-file=" + config}, {}, "dbus-daemon");
  if (daemon_ < 0) return false;
  children_.pop_back();  // the daemon is stopped last, by the destructor
  // 500 tries with 10 ms between them make the 5 s. When they run out, daemon_ stays set and the
  // destructor still stops the process.
  for (int i = 0; i < 500; ++i) {
    if (sd_bus* bus = Connect(address_)) {
      sd_bus_flush_close_unref(bus);
      return true;
    }
    Sleep(10);
  }
  return false;
}

pid_t PrivateBus::Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                        const std::string& log_name) {
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
  for (const auto& extra : environment) {
    // The key keeps its "=", so "NAME=value" replaces an inherited "NAME=..." but leaves
    // "NAME2=..." alone. Each entry must contain an "=": without one the key is empty and matches
    // every inherited entry.
    const std::string key = extra.substr(0, extra.find('=') + 1);
    std::erase_if(env_text, [&](const std::string& e) { return e.compare(0, key.size(), key) == 0; });
    env_text.push_back(extra);
  }
  // These hold pointers into the strings of argv and env_text, so they are filled only once
  // env_text is complete; a later change to it could move the strings. posix_spawn needs a null
  // pointer at the end of both.
  std::vector<char*> args, env;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env_text) env.push_back(const_cast<char*>(e.c_str()));
  env.push_back(nullptr);

  const std::string log = (dir_.path() / (log_name + ".log")).string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Descriptor 1 is opened on the log first and then copied to 2, so both streams share one file
  // and its order. O_APPEND keeps the earlier text when a log name is used again.
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  // posix_spawn does not search PATH, and it returns the error number instead of setting errno.
  const int r = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  if (r != 0) return -1;
  children_.push_back(pid);
  return pid;
}

void PrivateBus::Stop(pid_t pid) {
  auto it = std::find(children_.begin(), children_.end(), pid);
  // Unlisted ids are ignored: kill would take 0 or -1 as a whole group of processes, and the id of
  // a process already reaped may belong to another by now.
  if (it == children_.end() || pid <= 0) return;
  children_.erase(it);
  kill(pid, SIGTERM);
  // 200 rounds of 10 ms give the process 2 s to end. waitpid also reaps it, so no zombie stays
  // behind, even if it had ended before the signal.
  for (int i = 0; i < 200; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    Sleep(10);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

bool PrivateBus::WaitForName(const std::string& name, int timeout_ms) const {
  sd_bus* bus = Connect(address_);
  if (!bus) return false;
  bool found = false;
  // Only the pauses count towards the timeout, not the time the calls take. A timeout of 0 still
  // asks once.
  for (int waited = 0; !found && waited <= timeout_ms; waited += 10) {
    sd_bus_message* reply = nullptr;
    int has = 0;
    if (sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                           nullptr, &reply, "s", name.c_str()) >= 0 &&
        sd_bus_message_read(reply, "b", &has) >= 0 && has)
      found = true;
    sd_bus_message_unref(reply);
    if (!found) Sleep(10);
  }
  sd_bus_flush_close_unref(bus);
  return found;
}

std::string PrivateBus::Log(const std::string& log_name) const {
  return ReadFileBytes(dir_.path() / (log_name + ".log"));
}

bool MockPolkit::Start() {
  // The option --system makes the mock use the system bus, and the variable makes that mean this
  // private one. The process is on the bus object's list, which is what stops it.
  pid_ = bus_->Spawn({"/usr/bin/python3", "-m", "dbusmock", "--system", "--template", "polkitd"},
                     {"DBUS_SYSTEM_BUS_ADDRESS=" + bus_->address()}, "polkitd");
  return pid_ > 0 && bus_->WaitForName("org.freedesktop.PolicyKit1", 15000);
}

namespace {

// One call of the mock's control interface, with an optional list of texts; *flag gets a
// boolean answer when asked for.
bool CallMock(const std::string& address, const char* method, const std::vector<std::string>* texts,
              bool* flag = nullptr) {
  sd_bus* bus = Connect(address);
  if (!bus) return false;
  sd_bus_message* call = nullptr;
  sd_bus_message* reply = nullptr;
  int r = sd_bus_message_new_method_call(bus, &call, "org.freedesktop.PolicyKit1",
                                         "/org/freedesktop/PolicyKit1/Authority", "org.freedesktop.DBus.Mock", method);
  // A null list sends no argument at all, while an empty one sends an empty array; the mock's
  // methods differ in which they take.
  if (texts) {
    if (r >= 0) r = sd_bus_message_open_container(call, 'a', "s");
    for (const auto& text : *texts) {
      if (r >= 0) r = sd_bus_message_append(call, "s", text.c_str());
    }
    if (r >= 0) r = sd_bus_message_close_container(call);
  }
  if (r >= 0) r = sd_bus_call(bus, call, 0, nullptr, &reply);
  if (r >= 0 && flag) {
    // sd-bus stores a "b" in an int, so a bool cannot be passed directly. It stays 0 when the read
    // fails.
    int value = 0;
    r = sd_bus_message_read(reply, "b", &value);
    *flag = value != 0;
  }
  // Unref accepts null, so this one exit serves however far the steps got.
  sd_bus_message_unref(reply);
  sd_bus_message_unref(call);
  sd_bus_flush_close_unref(bus);
  return r >= 0;
}

}  // namespace

bool MockPolkit::SetAllowed(const std::vector<std::string>& actions) const {
  return CallMock(bus_->address(), "SetAllowed", &actions);
}

bool MockPolkit::HangActions(const std::vector<std::string>& actions) const {
  return CallMock(bus_->address(), "SimulateHangActions", &actions);
}

bool MockPolkit::ReleaseHangingCalls() const { return CallMock(bus_->address(), "ReleaseHangingCalls", nullptr); }

bool MockPolkit::HasHangingCalls() const {
  bool hanging = false;
  return CallMock(bus_->address(), "HaveHangingCalls", nullptr, &hanging) && hanging;
}

}  // namespace ostak::test_support
