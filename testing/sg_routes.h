// Test support: the SG_IO seam of the generic SCSI back-end answered by virtual players. Each
// node path is routed to one LUN of a virtual player; other nodes answer every command with
// GOOD and zero data (no player). The calls are recorded, and faults of the driver itself (a
// failing ioctl, a driver status such as a time-out) can be switched on.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "host/linux/scsi_generic.h"
#include "virtual/virtual_player.h"

namespace ostak::test_support {

class SgRoutes {
 public:
  struct Seen {
    std::string node;
    std::vector<uint8_t> cdb;
    unsigned timeout_ms;
  };

  void Route(const std::string& path, host::VirtualPlayer* player, uint32_t lun) { routes_[path] = {player, lun}; }
  // The SG_IO call to give the back-end; it refers to this object.
  host::SgIoCall Call();

  std::vector<Seen> seen;
  int fail_errno = 0;          // every call fails with this errno
  unsigned driver_status = 0;  // answered in place of the player (6: time-out)
  int write_buffers = 0;

 private:
  int Answer(const std::string& path, struct sg_io_hdr* io);

  std::map<std::string, std::pair<host::VirtualPlayer*, uint32_t>> routes_;
};

}  // namespace ostak::test_support
