// ostak-scsi-helper: the SCSI helper service program. It serves the players' device access on
// the system bus (default), the user's session bus (--session) or a given D-Bus address
// (--address ADDR), under its bus name (--name NAME), until SIGTERM or SIGINT. With
// OSTAK_VIRTUAL_PLAYERS set it serves the virtual players declared there.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "service/helper_service.h"

namespace {

std::atomic<bool> g_stop{false};

void OnSignal(int) { g_stop = true; }

int Usage() {
  std::fprintf(stderr, "usage: ostak-scsi-helper [--system | --session | --address ADDRESS] [--name BUS_NAME]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  ostak::service::HelperServiceOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--system") {
      options.session_bus = false;
    } else if (arg == "--session") {
      options.session_bus = true;
    } else if (arg == "--address" && i + 1 < argc) {
      options.bus_address = argv[++i];
    } else if (arg == "--name" && i + 1 < argc) {
      options.bus_name = argv[++i];
    } else {
      return Usage();
    }
  }
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);

  ostak::service::HelperService service(options);
  int r = service.Start();
  if (r < 0) {
    std::fprintf(stderr, "ostak-scsi-helper: cannot serve on the bus: %s\n", std::strerror(-r));
    return 1;
  }
  r = service.Run(&g_stop);
  if (r < 0) {
    std::fprintf(stderr, "ostak-scsi-helper: bus connection lost: %s\n", std::strerror(-r));
    return 1;
  }
  return 0;
}
