// The firmware write of a 2,236,416-byte image (273 blocks of 8192 bytes) to a virtual x17,
// once through the helper service (ScsiAccessCom: one D-Bus round trip per block to the
// ostak-scsi-helper program on a private dbus-daemon, which sends the block to its virtual
// player) and once in process through the pass-through back-end (ScsiAccessNt) on the same
// kind of player. The ratio shows what the bus round trip per block costs.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/streams.h"
#include "testing/private_bus.h"
#include "testing/temp_dir.h"
#include "transport/scsi/scsi_access_com.h"
#include "transport/scsi/scsi_access_nt.h"
#include "transport/scsi/scsi_helper_bus.h"
#include "virtual/virtual_players.h"

namespace {

constexpr uint32_t kImageSize = 2236416;
constexpr const char* kName = "org.ostak.ScsiHelper1";
constexpr const char* kPlayers = "[x17]\nidentity=0102030405060708\ntrim_firmware=0\n";

class NullSink : public ostak::IProgressSink {
 public:
  ostak::HRESULT Progress(uint32_t done, uint32_t total) override {
    benchmark::DoNotOptimize(done + total);
    return 0;
  }
};

std::string Image() {
  std::string image = ostak::test_support::NonZeroImage(kImageSize);
  return image;
}

// The private bus with the mock polkit (allowing the write) and the service over one player.
class ServiceRig {
 public:
  static ServiceRig& Get() {
    static ServiceRig rig;
    return rig;
  }
  bool ok() const { return ok_; }
  ostak::ScsiAccessCom Access() const { return ostak::ScsiAccessCom(kName, bus_.address()); }
  const ostak::MscDeviceDescription& player() const { return player_; }

 private:
  ServiceRig() {
    if (!bus_.Start() || !polkit_.Start()) return;
    polkit_.SetAllowed({ostak::scsi_helper_bus::kActionList, ostak::scsi_helper_bus::kActionWriteRemovable});
    const std::string ini = dir_.File("players.ini");
    ostak::test_support::WriteFileBytes(ini, kPlayers);
    if (bus_.Spawn({OSTAK_SCSI_HELPER_PROGRAM, "--address", bus_.address()}, {"OSTAK_VIRTUAL_PLAYERS=" + ini},
                   "service") < 0 ||
        !bus_.WaitForName(kName))
      return;
    std::vector<ostak::MscDeviceDescription> devices;
    if (Access().EnumerateDevices(&devices) != 0 || devices.size() != 1) return;
    player_ = devices[0];
    ok_ = true;
  }
  ostak::test_support::TempDir dir_{"helper-bench"};
  ostak::test_support::PrivateBus bus_;
  ostak::test_support::MockPolkit polkit_{&bus_};
  ostak::MscDeviceDescription player_;
  bool ok_ = false;
};

void BM_ScsiAccessCom_WriteFirmware(benchmark::State& state) {
  ServiceRig& rig = ServiceRig::Get();
  if (!rig.ok()) return state.SkipWithError("helper service not running");
  const std::string image = Image();
  ostak::ScsiAccessCom access = rig.Access();
  NullSink sink;
  for (auto _ : state) {
    ostak::MemoryDataSource source(image.data(), image.size());
    if (access.WriteFirmware(rig.player().GetMainLetter(), rig.player().GetDrives(), 0, &source, &sink) != 0)
      return state.SkipWithError("WriteFirmware through the service failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kImageSize);
}

void BM_ScsiAccessNt_WriteFirmware(benchmark::State& state) {
  ostak::test_support::TempDir dir("nt-bench");
  auto set = ostak::host::InstallVirtualPlayers(kPlayers, dir.path().string());
  auto player = set->Find("x17");
  if (!player || player->letters().empty()) return state.SkipWithError("no virtual player");
  const char letter = player->letters()[0];
  const std::vector<ostak::MscDriveRecord> drives = {ostak::MscDriveRecord(letter, player->DriveSerial(0))};
  const std::string image = Image();
  ostak::ScsiAccessNt access;
  NullSink sink;
  for (auto _ : state) {
    ostak::MemoryDataSource source(image.data(), image.size());
    if (access.WriteFirmware(letter, drives, 0, &source, &sink) != 0)
      return state.SkipWithError("WriteFirmware failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kImageSize);
  player.reset();
  set.reset();
  ostak::host::UninstallVirtualPlayers();
}

BENCHMARK(BM_ScsiAccessNt_WriteFirmware)->Unit(benchmark::kMillisecond)->MinTime(0.5)->Repetitions(5);
BENCHMARK(BM_ScsiAccessCom_WriteFirmware)->Unit(benchmark::kMillisecond)->MinTime(0.5)->Repetitions(5);

}  // namespace

BENCHMARK_MAIN();
