// The firmware write of a 2,236,416-byte image (273 blocks of 8192 bytes) to a virtual x17
// through ScsiAccessNt::WriteFirmware (flush, locks, block fill, pass-through, progress), next
// to the limit of this host: a bare loop handing the same 273 WRITE BUFFER blocks straight to
// the virtual player's command handler. Prints both and their ratio; the target is 1.05x.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/streams.h"
#include "host/msc_protocol.h"
#include "testing/temp_dir.h"
#include "transport/scsi/scsi_access_nt.h"
#include "virtual/virtual_players.h"

namespace {

namespace msc = ostak::host::msc;

constexpr uint32_t kImageSize = 2236416;  // 273 blocks
constexpr uint32_t kBlocks = (kImageSize + msc::kFirmwareBlockSize - 1) / msc::kFirmwareBlockSize;

// One virtual player in a temporary folder, installed as the drive back-end for the run.
class Rig {
 public:
  static Rig& Get() {
    static Rig rig;
    return rig;
  }
  bool ok() const { return player_ != nullptr && letter_ != 0; }
  char letter() const { return letter_; }
  ostak::host::VirtualPlayer& player() { return *player_; }
  const std::string& image() const { return image_; }
  const std::vector<ostak::MscDriveRecord>& drives() const { return drives_; }

  ~Rig() {
    player_.reset();
    ostak::host::UninstallVirtualPlayers();
  }

 private:
  Rig() {
    if (dir_.path().empty()) return;
    auto set =
        ostak::host::InstallVirtualPlayers("[x17]\nidentity=0102030405060708\ntrim_firmware=0\n", dir_.path().string());
    player_ = set->Find("x17");
    if (!player_ || player_->letters().empty()) return;
    letter_ = player_->letters()[0];
    drives_.emplace_back(letter_, player_->DriveSerial(0));
    image_.resize(kImageSize);
    uint32_t x = 0x12345678;
    for (char& c : image_) {
      x = x * 1664525u + 1013904223u;
      c = static_cast<char>(x >> 24);
    }
  }

  ostak::test_support::TempDir dir_{"fw-bench"};  // goes last, after the players
  std::shared_ptr<ostak::host::VirtualPlayer> player_;
  char letter_ = 0;
  std::vector<ostak::MscDriveRecord> drives_;
  std::string image_;
};

class NullSink : public ostak::IProgressSink {
 public:
  ostak::HRESULT Progress(uint32_t done, uint32_t total) override {
    benchmark::DoNotOptimize(done + total);
    return 0;
  }
};

void BM_WriteFirmware(benchmark::State& state) {
  Rig& rig = Rig::Get();
  if (!rig.ok()) return state.SkipWithError("no virtual player");
  ostak::ScsiAccessNt access;
  NullSink sink;
  for (auto _ : state) {
    ostak::MemoryDataSource image(rig.image().data(), rig.image().size());
    const ostak::HRESULT r = access.WriteFirmware(rig.letter(), rig.drives(), 0, &image, &sink);
    if (r != 0) return state.SkipWithError("WriteFirmware failed");
  }
  if (rig.player().blocks_received() != kBlocks) state.SkipWithError("wrong block count");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kImageSize);
}

void BM_BareHandlerLoop(benchmark::State& state) {
  Rig& rig = Rig::Get();
  if (!rig.ok()) return state.SkipWithError("no virtual player");
  // The last block, zero-padded, made once: the limit carries no fill work at all.
  std::vector<uint8_t> last(msc::kFirmwareBlockSize, 0);
  const uint32_t tail = kImageSize - (kBlocks - 1) * msc::kFirmwareBlockSize;
  std::memcpy(last.data(), rig.image().data() + (kBlocks - 1) * msc::kFirmwareBlockSize, tail);
  for (auto _ : state) {
    for (uint32_t block = 0; block < kBlocks; ++block) {
      ostak::host::ScsiRequest request;
      request.cdb[0] = msc::kOpWriteBuffer;
      request.cdb[msc::kWriteBufferModeOffset] = msc::kWriteBufferModeDownloadSave;
      msc::StoreBe24(request.cdb + msc::kWriteBufferBlockOffset, block);
      request.cdb_length = msc::kWriteBufferCdbLength;
      request.data_in = false;
      request.data = block + 1 < kBlocks
                         ? const_cast<char*>(rig.image().data() + size_t{block} * msc::kFirmwareBlockSize)
                         : static_cast<void*>(last.data());
      request.data_length = msc::kFirmwareBlockSize;
      if (!rig.player().HandleCommand(request, 0) || request.scsi_status != 0)
        return state.SkipWithError("handler refused a block");
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kImageSize);
}

// The host is shared and the received image goes through the page cache: each side runs in
// 30 short repetitions, interleaved at random with the other side's, and the ratio is taken of
// the fastest repetition of each.
BENCHMARK(BM_BareHandlerLoop)->Unit(benchmark::kMicrosecond)->MinTime(0.1)->Repetitions(30);
BENCHMARK(BM_WriteFirmware)->Unit(benchmark::kMicrosecond)->MinTime(0.1)->Repetitions(30);

// Console output plus the ratio of the two fastest real times per iteration.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred || run.iterations == 0 || run.run_type != Run::RT_Iteration) continue;
      const double per_iteration = run.real_accumulated_time / static_cast<double>(run.iterations);
      double* best = run.benchmark_name().find("BM_WriteFirmware") == 0     ? &firmware_
                     : run.benchmark_name().find("BM_BareHandlerLoop") == 0 ? &bare_
                                                                            : nullptr;
      if (best && (*best == 0 || per_iteration < *best)) *best = per_iteration;
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    if (firmware_ > 0 && bare_ > 0) {
      std::printf(
          "fastest repetitions: WriteFirmware %.1f us, bare handler loop %.1f us per %u-byte image: "
          "ratio %.3fx (target 1.05x)\n",
          firmware_ * 1e6, bare_ * 1e6, kImageSize, firmware_ / bare_);
    }
  }

 private:
  double firmware_ = 0;
  double bare_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  // Interleave the repetitions of both sides unless the caller chose otherwise.
  std::vector<char*> args(argv, argv + argc);
  bool interleave_given = false;
  for (char* a : args) interleave_given |= std::strstr(a, "random_interleaving") != nullptr;
  static char interleave[] = "--benchmark_enable_random_interleaving=true";
  if (!interleave_given) args.push_back(interleave);
  int count = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&count, args.data());
  argc = count;
  argv = args.data();
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
