// The Linux generic SCSI driver (sg): the /dev/sgN nodes found through
// <sys>/class/scsi_generic, each with its SCSI address host:channel:target:lun and the disk the
// disk driver bound to the same address (none for a LUN the disk driver left alone), and a
// handle that sends one command through SG_IO on such a node with the same status, host,
// driver and residual checks as the disk pass-through. The SG_IO call itself is a parameter so
// that tests answer it from a virtual player.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/linux/linux_disks.h"
#include "host/volume.h"

struct sg_io_hdr;

namespace ostak::host {

struct ScsiGenericNode {
  std::string name;  // "sg2"
  uint32_t host = 0;
  uint32_t channel = 0;
  uint32_t target = 0;
  uint32_t lun = 0;
  std::string disk;  // "sdb", or empty when no disk is bound to the address
};

// The nodes under <sys>/class/scsi_generic whose device link ends in "H:C:T:L", ordered by
// address. A node whose address cannot be read is left out.
std::vector<ScsiGenericNode> ScanScsiGeneric(const LinuxPaths& paths);

// One SG_IO call on an open node: the ioctl's answer (0, or -1 with errno set). `device_path`
// names the node that `fd` is open on.
using SgIoCall = std::function<int(int fd, const std::string& device_path, sg_io_hdr* io)>;
// The real call: ioctl(fd, SG_IO, io).
SgIoCall RealSgIoCall();

// Opens <dev>/<node> for read and write. Its PassThrough is SG_IO with the request's time-out;
// the call returns only once the kernel is done with the request (a command that timed out is
// aborted by the kernel first), so no buffer of the request is touched after it returns. Lock,
// Flush and GetHotplugInfo act on nothing (the volumes are the disks'): Lock and Flush answer
// true, GetHotplugInfo reports the node's device as hot-pluggable when it hangs off USB.
// nullptr with the last error set when the node does not open (busy: ERROR_BUSY).
std::unique_ptr<VolumeHandle> OpenScsiGeneric(const LinuxPaths& paths, const ScsiGenericNode& node, SgIoCall call);

}  // namespace ostak::host
