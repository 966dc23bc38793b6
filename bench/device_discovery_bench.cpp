// Discovery and channel opening against 1, 4 and 16 virtual x17 players: the finder's search
// for product id 0x7100 alone, OpenChannel of every found player alone, and the two together as
// the wizard's scan job does them. Each benchmark counts players as items, so the cost per
// player is the inverse of items_per_second; it must stay flat as players are added.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "host/trace_sink.h"
#include "player/device.h"
#include "testing/scoped_virtual_players.h"

namespace {

using namespace ostak;

class Listener : public IDeviceListener {
 public:
  HRESULT DeviceFound(RefPtr<IDevice> device) override {
    devices.push_back(std::move(device));
    return S_OK;
  }
  std::vector<RefPtr<IDevice>> devices;
};

// N players, one drive each, in a temporary folder that lives for the benchmark.
class Players {
 public:
  explicit Players(int n) {
    std::string ini;
    for (int i = 0; i < n; ++i) ini += "[p" + std::to_string(i) + "]\nidentity=" + std::to_string(1000 + i) + "\n";
    host::SetTraceToStderr(false);
    players_.Install(ini);
  }
  ~Players() { host::SetTraceToStderr(true); }

 private:
  test_support::ScopedVirtualPlayers players_{"discovery"};
};

std::vector<RefPtr<IDevice>> Discover() {
  Listener listener;
  std::unique_ptr<IDeviceFinder> finder(CreateDeviceFinder(&listener, nullptr));
  finder->FindByProductId(0x7100);
  return std::move(listener.devices);
}

void OpenAll(const std::vector<RefPtr<IDevice>>& devices, benchmark::State& state) {
  for (const auto& device : devices) {
    IChannel* channel = nullptr;
    if (Failed(device->OpenChannel(&channel))) state.SkipWithError("OpenChannel failed");
    delete channel;
  }
}

void BM_Discovery(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Players players(n);
  for (auto _ : state) {
    auto devices = Discover();
    if (static_cast<int>(devices.size()) != n) state.SkipWithError("players missing");
    benchmark::DoNotOptimize(devices.data());
  }
  state.SetItemsProcessed(state.iterations() * n);
}

// Opening channels of devices found once: the first open of each device builds its content
// database, later ones reuse it (as the upgrade job after the scan job).
void BM_OpenChannel(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Players players(n);
  const auto devices = Discover();
  for (auto _ : state) OpenAll(devices, state);
  state.SetItemsProcessed(state.iterations() * n);
}

// The scan job: discovery and the first OpenChannel of every new device object.
void BM_DiscoveryAndFirstOpen(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Players players(n);
  for (auto _ : state) {
    const auto devices = Discover();
    OpenAll(devices, state);
  }
  state.SetItemsProcessed(state.iterations() * n);
}

BENCHMARK(BM_Discovery)->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OpenChannel)->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DiscoveryAndFirstOpen)->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
