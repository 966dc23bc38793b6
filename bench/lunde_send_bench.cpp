// Sending a 64 MiB file to a virtual OMFS-disk player through the whole library road
// (KelChannelLunde::SendFile: the adaptive copier, the OMFS volume on the "IDE" device, Bulk-Only
// sector writes over the virtual pipe, the database row and the profile), next to the limit of
// this host: raw 2 MiB block writes of the same bytes to an image file of the same kind. The
// target is at least 0.7x the raw rate.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "core/attribute_bag.h"
#include "core/streams.h"
#include "host/trace_sink.h"
#include "player/omfs/device_volume.h"
#include "player/omfs/kel_channel_lunde.h"
#include "testing/player/lunde_test_player.h"
#include "testing/temp_dir.h"
#include "transport/pipe/usb_pipe_virtual.h"
#include "virtual/virtual_players.h"

namespace {

using namespace ostak;

constexpr uint32_t kFileSize = 64u << 20;
constexpr uint32_t kChunk = 2u << 20;
constexpr uint32_t kFid = 0x200;

const std::string& Content() {
  static const std::string content = [] {
    std::string s(kFileSize, '\0');
    for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>(1 + (i * 131) % 251);
    return s;
  }();
  return content;
}

class Rig {
 public:
  static Rig& Get() {
    static Rig rig;
    return rig;
  }
  ~Rig() {
    channel_.reset();
    host::UninstallVirtualPlayers();
  }
  KelChannelLunde* channel() { return channel_.get(); }
  bool ok() const { return ok_; }

 private:
  Rig() {
    host::SetTraceToStderr(false);
    auto set = host::InstallVirtualPlayers("[bench]\ntransport=fx2\ndisk_mib=256\n", dir_.path().string());
    auto pipe = std::make_unique<UsbPipeVirtual>(set->fx2_players().at(0)->DevicePath(), kLundeProductId);
    if (Failed(pipe->Open())) return;
    channel_ = std::make_unique<KelChannelLunde>(std::move(pipe), kLundeProductId);
    // The player's layout, its music volume with "var", and the empty database its controller
    // would make.
    if (Failed(channel_->TakeDisk()) || Failed(FormatDevice(channel_->block_io(), kFormatWholeDisk)) ||
        Failed(channel_->Format(0, nullptr)) || Failed(channel_->OpenFileSystem())) {
      return;
    }
    std::unique_ptr<ISeekableStream> db;
    const std::string empty = lunde_test::EmptyPlayerDatabase();
    ok_ = Succeeded(OpenVolumeFile(channel_->volume(), "var/smalldb", 0x26, &db)) &&
          Succeeded(WriteFully(db.get(), empty.data(), static_cast<uint32_t>(empty.size())));
  }

  test_support::TempDir dir_{"lunde-bench"};  // goes first, so it is removed after the player
  std::unique_ptr<KelChannelLunde> channel_;
  bool ok_ = false;
};

void BM_RawImageWrite_64MiB(benchmark::State& state) {
  // A sparse image file like the virtual player's, written where the player's music volume
  // begins.
  const test_support::TempDir dir("raw-image-bench");
  const std::string path = dir.File("disk.img");
  const std::string& content = Content();
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  if (fd < 0 || ftruncate(fd, off_t{256} << 20) != 0) state.SkipWithError("image file");
  for (auto _ : state) {
    for (uint32_t at = 0; at < kFileSize; at += kChunk) {
      if (pwrite(fd, content.data() + at, kChunk, off_t{0x5000400} + at) != static_cast<ssize_t>(kChunk)) {
        state.SkipWithError("pwrite");
      }
    }
  }
  if (fd >= 0) close(fd);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFileSize);
}

void BM_LundeSend_64MiB(benchmark::State& state) {
  Rig& rig = Rig::Get();
  if (!rig.ok()) {
    state.SkipWithError("virtual player");
    return;
  }
  for (auto _ : state) {
    AttributeBagHolder bag;
    bag.SetInt("fid", kFid);
    bag.SetString("type", "tune");
    bag.SetString("title", "Big");
    bag->SetInt64("length", kFileSize);
    MemoryDataSource source(Content().data(), kFileSize);
    if (Failed(rig.channel()->SendFile(0, bag, &source, nullptr))) {
      state.SkipWithError("SendFile");
      break;
    }
    state.PauseTiming();
    rig.channel()->DeleteFile(0, bag);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFileSize);
}

BENCHMARK(BM_RawImageWrite_64MiB)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_LundeSend_64MiB)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
