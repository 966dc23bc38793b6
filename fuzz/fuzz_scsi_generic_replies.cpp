// Fuzz target: the generic SCSI back-end over a small fixed /sys/class/scsi_generic tree whose
// SG_IO calls are answered from the input. Every field the kernel fills in (the SCSI, host and
// driver status, the sense length and bytes, the residual count) and every reply byte is outside
// input: the result evaluation and the identification must stay inside their areas, and the
// descriptions keep the shapes they promise.
//
// Input: one record per SG_IO call. A record starts with a control byte:
//   0x80  the ioctl fails (bit 0x01: EACCES, else ENODEV);
//   0x40  the next five bytes are status, host status, driver status, sense length and a
//         residual count; then the sense bytes that length asks for;
//   0x20  the family's identity constant and page signature are stamped on the reply;
// then, for a data-in command, the reply bytes. An input that has run out answers GOOD.
#include <scsi/sg.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "host/last_error.h"
#include "host/msc_protocol.h"
#include "transport/scsi/scsi_access_aspi.h"

namespace {

namespace fs = std::filesystem;
namespace msc = ostak::host::msc;

using ostak::fuzz::Check;
using ostak::fuzz::Input;

// Two adapters: 1 with LUNs 0 and 1, 4 with LUN 0; the dev nodes are plain files.
const ostak::host::LinuxPaths& Tree() {
  static const ostak::host::LinuxPaths paths = [] {
    const fs::path root = fs::temp_directory_path() / ("ostak-fuzz-sg-" + std::to_string(getpid()));
    ostak::host::LinuxPaths p{(root / "sys").string(), (root / "proc").string(), (root / "dev").string()};
    fs::create_directories(root / "dev");
    fs::create_directories(root / "sys/class/scsi_generic");
    int n = 0;
    for (const char* address : {"1:0:0:0", "1:0:0:1", "4:0:2:0"}) {
      const std::string name = "sg" + std::to_string(n++);
      const fs::path device = root / "sys/devices" / address;
      fs::create_directories(device / "scsi_generic" / name);
      std::error_code ec;
      fs::create_symlink(device, device / "scsi_generic" / name / "device", ec);
      fs::create_symlink(device / "scsi_generic" / name, root / "sys/class/scsi_generic" / name, ec);
      std::FILE* f = std::fopen((root / "dev" / name).c_str(), "w");
      if (f) std::fclose(f);
    }
    static const fs::path made = root;
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(made, ec);
    });
    return p;
  }();
  return paths;
}

int Answer(Input* input, sg_io_hdr* io) {
  Check(io->cmd_len > 0 && io->cmd_len <= 16 && io->dxfer_len <= 8192);
  const uint8_t control = input->Byte();
  if (control & 0x80) {
    errno = (control & 0x01) ? EACCES : ENODEV;
    return -1;
  }
  io->status = io->host_status = io->driver_status = 0;
  io->sb_len_wr = 0;
  io->resid = 0;
  if (control & 0x40) {
    io->status = input->Byte();
    io->host_status = input->Byte();
    io->driver_status = input->Byte();
    const uint8_t sense = input->Byte();
    io->resid = static_cast<int8_t>(input->Byte()) * 97;  // negative and beyond the length too
    io->sb_len_wr = static_cast<unsigned char>(std::min<unsigned>(sense, io->mx_sb_len));
    input->Take(static_cast<uint8_t*>(io->sbp), io->sb_len_wr);
  }
  if (io->dxfer_direction == SG_DXFER_FROM_DEV && io->dxfer_len) {
    auto* reply = static_cast<uint8_t*>(io->dxferp);
    input->Take(reply, io->dxfer_len);
    const auto* cdb = static_cast<const uint8_t*>(io->cmdp);
    if ((control & 0x20) && cdb[0] == msc::kOpInquiry) {
      const bool evpd = (cdb[1] & msc::kInquiryEvpdBit) != 0;
      if (!evpd && io->dxfer_len >= msc::kInquiryIdentityOffset + msc::kIdentityFieldLength) {
        std::memcpy(reply + msc::kInquiryIdentityOffset + msc::kIdentityConstantOffset, msc::kIdentityConstant,
                    msc::kIdentityConstantLength);
      } else if (evpd && io->dxfer_len >= 8) {
        msc::StorePageSignature(reply);
      }
    }
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ostak;
  Input input{data, size};
  ostak::ScsiAccessAspi access(Tree(), [&input](int, const std::string&, sg_io_hdr* io) { return Answer(&input, io); });
  Check(access.Initialize() == S_OK);
  std::vector<ostak::MscDeviceDescription> devices;
  const HRESULT r = access.EnumerateDevices(&devices);
  Check(r == S_OK || r == S_FALSE);
  Check((r == S_OK) == !devices.empty());
  // No disk is bound in this tree, so no record keeps a drive letter and none is reported.
  Check(devices.empty());
  // The vendor readers on what is left of the input.
  std::vector<uint32_t> words;
  if (Succeeded(access.ReadInfo128(1, &words))) Check(words.size() <= 4);
  uint32_t minutes = 0;
  access.GetCounterMinutes(4, &minutes);
  ostak::AttributeBagHolder holder;
  access.GetDiskInfo(1, &holder);
  return 0;
}
