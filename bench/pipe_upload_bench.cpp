// Sending a 16 MiB file to a virtual older-generation player through the whole library road
// (KelChannelBrasken::SendFile over KelProtocol and the virtual pipe: status frames, data
// frames and blocks, the CRC-resend copy, the file record), next to the limit of this host: a
// bare loop handing the same 1024 data frames and blocks and the same record straight to the
// virtual player's frame handler. Both end with the player storing the file in its folder.
// The target is at most 1.1x.
#include <benchmark/benchmark.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/streams.h"
#include "host/trace_sink.h"
#include "player/pipe/kel_channel_brasken_variants.h"
#include "testing/temp_dir.h"
#include "transport/pipe/usb_pipe_virtual.h"
#include "virtual/virtual_players.h"

namespace {

using namespace ostak;

constexpr uint32_t kFileSize = 16u << 20;
constexpr uint32_t kFid = 16;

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
  IChannel* channel() { return channel_.get(); }
  host::VirtualPipePlayer& player() { return *player_; }
  const std::string& content() const { return content_; }
  AttributeBagHolder Bag() const {
    AttributeBagHolder bag;
    bag.SetInt("fid", kFid);
    bag.SetInt("length", static_cast<int32_t>(kFileSize));
    bag.SetString("type", "tune");
    bag.SetString("codec", "mp3");
    bag.SetString("name", "big.mp3");
    return bag;
  }

 private:
  Rig() {
    host::SetTraceToStderr(false);
    auto set = host::InstallVirtualPlayers("[bench]\ntransport=pipe\nproduct_id=0x5005\n", dir_.path().string());
    player_ = set->pipe_players().at(0);
    auto pipe = std::make_unique<UsbPipeVirtual>(player_->DevicePath(), 0x5005);
    pipe->Open();
    CreateBraskenChannel(0x5005, std::move(pipe), &channel_);
    content_.resize(kFileSize);
    for (uint32_t i = 0; i < kFileSize; ++i) content_[i] = static_cast<char>(i * 31 + (i >> 13));
  }

  test_support::TempDir dir_{"pipe-bench"};  // goes last, after the player
  std::shared_ptr<host::VirtualPipePlayer> player_;
  std::unique_ptr<IChannel> channel_;
  std::string content_;
};

void BM_KelChannel_SendFile16MiB(benchmark::State& state) {
  Rig& rig = Rig::Get();
  AttributeBagHolder bag = rig.Bag();
  for (auto _ : state) {
    MemoryDataSource source(rig.content().data(), rig.content().size());
    if (rig.channel()->SendFile(0, bag, &source, nullptr) != S_OK) state.SkipWithError("upload failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFileSize);
}
BENCHMARK(BM_KelChannel_SendFile16MiB)->Unit(benchmark::kMillisecond);

// The same blocks and record handed to the player's frame handler, with the session and the
// upload started the same way; nothing is read back.
void BM_BareFrameHandler_Blocks16MiB(benchmark::State& state) {
  Rig& rig = Rig::Get();
  host::VirtualPipePlayer& player = rig.player();
  std::vector<uint8_t> record(kKelFileRecordSize, 0);
  KelPutLe32(record.data(), kFid);
  KelPutLe32(record.data() + kel_record::kLength, kFileSize);
  uint8_t data_frame[kKelFrameSize] = {'C', 'K', 'E', 'L', 'D', 'A', 'T', 'A'};
  uint8_t info_frame[kKelFrameSize] = {'C', 'K', 'E', 'L', 'I', 'N', 'F', 'O'};
  const auto* bytes = reinterpret_cast<const uint8_t*>(rig.content().data());
  for (auto _ : state) {
    uint8_t reply[12];
    player.Control(kKelOpen, 0, 0, reply);
    player.Control(kKelStartUpload, 0, 0, reply);
    for (uint32_t at = 0; at < kFileSize; at += kKelDataBlockSize) {
      player.HandleWriteForBenchmark(data_frame, kKelFrameSize);
      player.HandleWriteForBenchmark(bytes + at, kKelDataBlockSize);
    }
    player.HandleWriteForBenchmark(info_frame, kKelFrameSize);
    player.HandleWriteForBenchmark(record.data(), kKelFileRecordSize);
    player.Control(kKelClose, 0, 0, reply);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFileSize);
}
BENCHMARK(BM_BareFrameHandler_Blocks16MiB)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
