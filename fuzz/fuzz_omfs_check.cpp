// Fuzz target: the OMFS check with repair over an arbitrary image held as a virtual disk. It must
// neither crash nor hang whatever the anchor, headers, chains, extent lists and bitmap say; after
// a check that answered 0 a second check answers 0 and writes nothing (the repair was whole).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/omfs/volume_admin.h"
#include "platform/omfs/volume_check.h"
#include "platform/testdata/mem_fs.h"
#include "platform/time_service.h"
#include "platform/virtual_disk.h"

using namespace ostak::platform;

namespace {

class NullSink : public ostak::IProgressSink {
 public:
  ostak::HRESULT Progress(uint32_t, uint32_t) override { return 0; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static TimeService time;
  static IRBlockDevice devices;
  static FsScheduler scheduler(&time, &devices);
  if (size > 256 * 1024) return 0;
  memfs::MemBlockDevice member("MEMOMFS", 0, size + 1024);
  std::memcpy(member.bytes.data() + 1024, data, size);
  const uint8_t identity[16] = {1};
  RVirtualDiskDevice disk(0, identity, 1);
  disk.member(0) = RVirtualDiskDevice::Member{&member, 0, 1024, size};
  member.AddUse();

  FsOperation op(&scheduler, kOpMeta, nullptr, 0);
  op.Queue(nullptr);
  NullSink sink;
  uint32_t block_size = 0;
  char name[256];
  omfs::FormatRecord record;
  omfs::ReadVolumeFormat(&op, &disk, 0, 0, &block_size, name, &record);
  if (omfs::CheckRange(&op, &disk, 0, 0, &sink) == kOk) {
    const std::vector<uint8_t> repaired = member.bytes;
    if (omfs::CheckRange(&op, &disk, 0, 0, nullptr) != kOk) __builtin_trap();
    if (member.bytes != repaired) __builtin_trap();
  }
  return 0;
}
