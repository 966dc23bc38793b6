// The generic SCSI nodes in sysfs and the SG_IO handle on one of them (see scsi_generic.h).
#include "host/linux/scsi_generic.h"

#include <fcntl.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <tuple>

#include "host/last_error.h"

namespace ostak::host {

namespace fs = std::filesystem;

namespace {

// "6:0:0:1" into its four numbers; false for anything else.
bool ParseScsiAddress(const std::string& text, ScsiGenericNode* node) {
  // The four numbers land in locals first, so the node stays untouched when the text is refused.
  unsigned h = 0, c = 0, t = 0, l = 0;
  int used = 0;
  // %n stores how many characters were consumed and does not add to sscanf's result, hence the
  // test for 4: "6:0:0:1" gives 4 with used = 7.
  if (std::sscanf(text.c_str(), "%u:%u:%u:%u%n", &h, &c, &t, &l, &used) != 4) return false;
  // Refuses trailing text: "6:0:0:1x" also converts four numbers, but used is 7 and the size 8.
  if (used != static_cast<int>(text.size())) return false;
  node->host = h;
  node->channel = c;
  node->target = t;
  node->lun = l;
  return true;
}

// Owns the open descriptor from construction until the destructor closes it, and keeps its own
// paths and node for the later hot-plug lookup.
class ScsiGenericHandle : public VolumeHandle {
 public:
  ScsiGenericHandle(LinuxPaths paths, ScsiGenericNode node, std::string device_path, int fd, SgIoCall call)
      : paths_(std::move(paths)),
        node_(std::move(node)),
        device_path_(std::move(device_path)),
        fd_(fd),
        call_(std::move(call)) {}
  ~ScsiGenericHandle() override { close(fd_); }

  bool PassThrough(ScsiRequest& request) override {
    // The lambda supplies the descriptor and the node's path, so the shared pass-through code only
    // has to fill in the header.
    return SgIoPassThrough(request, [this](sg_io_hdr_t* io) { return call_(fd_, device_path_, io); });
  }

  bool Lock() override { return true; }
  bool Flush() override { return true; }
  // The lookup starts from the disk's name, so a node without a disk answers false without
  // searching.
  bool GetHotplugInfo(bool* device_hotplug) override {
    if (device_hotplug == nullptr) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return false;
    }
    *device_hotplug = !node_.disk.empty() && HasHotplugAncestor(paths_, node_.disk);
    return true;
  }

 private:
  LinuxPaths paths_;
  ScsiGenericNode node_;
  std::string device_path_;
  int fd_;
  SgIoCall call_;
};

}  // namespace

std::vector<ScsiGenericNode> ScanScsiGeneric(const LinuxPaths& paths) {
  std::vector<ScsiGenericNode> nodes;
  std::error_code ec;
  const fs::path root = fs::path(paths.sys) / "class/scsi_generic";
  // An absent class directory sets ec and ends the loop at once, which gives an empty list rather
  // than an exception.
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    ScsiGenericNode node;
    node.name = it->path().filename().string();
    std::error_code link_ec;
    const fs::path device = fs::read_symlink(it->path() / "device", link_ec);
    // The address is the last component of the link's target: a link ending in "/6:0:0:1" is
    // parsed as "6:0:0:1".
    if (link_ec || !ParseScsiAddress(device.filename().string(), &node)) continue;
    // The disk the disk driver bound to the same SCSI device, if any.
    std::error_code block_ec;
    // Only the first entry is taken. The separate error code keeps a missing block directory from
    // ending the outer walk; disk then stays empty.
    for (fs::directory_iterator b(it->path() / "device/block", block_ec), bend; !block_ec && b != bend;
         b.increment(block_ec)) {
      node.disk = b->path().filename().string();
      break;
    }
    nodes.push_back(std::move(node));
  }
  // Directory order is unspecified, so sorting makes the result repeatable. The numbers compare as
  // integers (target 2 before 10), and the name settles equal addresses.
  std::sort(nodes.begin(), nodes.end(), [](const ScsiGenericNode& a, const ScsiGenericNode& b) {
    return std::tie(a.host, a.channel, a.target, a.lun, a.name) < std::tie(b.host, b.channel, b.target, b.lun, b.name);
  });
  return nodes;
}

SgIoCall RealSgIoCall() {
  return [](int fd, const std::string&, sg_io_hdr* io) { return ioctl(fd, SG_IO, io); };
}

std::unique_ptr<VolumeHandle> OpenScsiGeneric(const LinuxPaths& paths, const ScsiGenericNode& node, SgIoCall call) {
  const std::string device_path = paths.dev + "/" + node.name;
  // With O_NONBLOCK the open fails with EBUSY when another process holds the node exclusively,
  // instead of waiting for it.
  const int fd = open(device_path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    SetLastError(err == EBUSY ? ERROR_BUSY : Win32ErrorFromErrno(err));
    return nullptr;
  }
  // Calling an empty std::function would throw, so an empty argument selects the real ioctl.
  if (!call) call = RealSgIoCall();
  return std::make_unique<ScsiGenericHandle>(paths, node, device_path, fd, std::move(call));
}

}  // namespace ostak::host
