// Test support: SG_IO answered by virtual players (see sg_routes.h).
#include "testing/sg_routes.h"

#include <scsi/sg.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "host/msc_protocol.h"

namespace ostak::test_support {

// Stands in for the SG_IO ioctl: a command is recorded, then met by a switched-on fault, by the
// virtual player routed to its node, or by an empty success. The returned call holds a bare
// pointer to this object, so the object must outlive it.
host::SgIoCall SgRoutes::Call() {
  return [this](int, const std::string& path, sg_io_hdr* io) { return Answer(path, io); };
}

int SgRoutes::Answer(const std::string& path, sg_io_hdr* io) {
  const auto* cdb = static_cast<const uint8_t*>(io->cmdp);
  seen.push_back({path, std::vector<uint8_t>(cdb, cdb + io->cmd_len), io->timeout});
  if (cdb[0] == host::msc::kOpWriteBuffer) ++write_buffers;
  // Tested after the recording, so failed calls still show up in seen and write_buffers.
  if (fail_errno) {
    errno = fail_errno;
    return -1;
  }
  io->host_status = 0;
  io->driver_status = static_cast<unsigned short>(driver_status);
  io->status = 0;
  io->sb_len_wr = 0;
  io->resid = 0;
  if (driver_status) return 0;
  auto it = routes_.find(path);
  if (it == routes_.end()) {
    if (io->dxfer_direction == SG_DXFER_FROM_DEV) std::memset(io->dxferp, 0, io->dxfer_len);
    return 0;
  }
  host::ScsiRequest request;
  std::memcpy(request.cdb, cdb, io->cmd_len);
  request.cdb_length = io->cmd_len;
  request.data_in = io->dxfer_direction == SG_DXFER_FROM_DEV;
  request.data = io->dxferp;
  request.data_length = io->dxfer_len;
  if (!it->second.first->HandleCommand(request, it->second.second)) {
    errno = ENODEV;
    return -1;
  }
  io->status = request.scsi_status;
  io->masked_status = request.scsi_status >> 1;
  // Status 0x02 is CHECK CONDITION; the sense bytes are cut to the room the caller gave in
  // mx_sb_len.
  if (request.scsi_status == 0x02) {
    io->driver_status = 0x08;  // DRIVER_SENSE
    io->sb_len_wr = static_cast<unsigned char>(std::min<unsigned>(io->mx_sb_len, sizeof request.sense));
    std::memcpy(io->sbp, request.sense, io->sb_len_wr);
  }
  // The residual is what was not moved: 36 bytes asked and 20 transferred give 16.
  io->resid = static_cast<int>(request.data_length - request.transferred);
  return 0;
}

}  // namespace ostak::test_support
