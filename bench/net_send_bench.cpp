// Sending a 64 MiB file over the loopback interface: through the networked-player channel to
// the virtual networked player (BM_KelChannelVimo_SendFile), beside a bare socket copy of the
// same bytes into a receiver that stores them the same way (BM_BareSocket_Copy).
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "core/attribute_bag.h"
#include "core/streams.h"
#include "host/sockets.h"
#include "player/net/kel_channel_vimo.h"
#include "virtual/virtual_net_player.h"

namespace {

// Times the transfer of one shared 64 MiB buffer over loopback, once with plain sockets and once
// through a channel to a virtual player. The socket row opens a connection and starts a receiving
// thread in every round, while the channel row creates its player and channel once before the
// loop. Both report bytes per second of wall time.
constexpr size_t kFileBytes = 64u << 20;
constexpr size_t kPiece = 102400;

// Filled on the first call and shared by both rows. The generator starts from 1, so the bytes are
// the same in every run; the top byte is taken because the low bits of such a generator repeat
// after short periods.
const std::string& FileBytes() {
  static const std::string data = [] {
    std::string s(kFileBytes, '\0');
    uint32_t x = 1;
    for (char& c : s) {
      x = x * 1103515245u + 12345u;
      c = static_cast<char>(x >> 24);
    }
    return s;
  }();
  return data;
}

void BM_BareSocket_Copy(benchmark::State& state) {
  using namespace ostak::host;
  const std::string& data = FileBytes();
  int listener = -1;
  uint16_t port = 0;
  if (SocketListenLoopback(&listener, &port) != 0) {
    state.SkipWithError("no loopback listener");
    return;
  }
  for (auto _ : state) {
    int client = -1, server = -1;
    SocketCreateTcp(&client);
    SocketConnect(client, SocketAddress{kLoopbackAddress, port});
    // Accepting on the thread that has just connected works because the kernel completes the
    // connection from the listen queue.
    SocketAccept(listener, &server);
    SocketSetNoDelay(client, true);
    std::string stored;
    // Receiving needs its own thread: the data is far larger than the socket buffers, so a lone
    // sender would block. The main thread touches stored only after the join.
    std::thread receiver([&] {
      stored.resize(kFileBytes);  // the virtual player keeps its files in memory too
      size_t at = 0;
      while (at < kFileBytes) {
        size_t n = 0;
        if (SocketReceive(server, stored.data() + at, kFileBytes - at, &n) != 0 || n == 0) break;
        at += n;
      }
      stored.resize(at);
    });
    for (size_t at = 0; at < data.size();) {
      size_t n = 0;
      const size_t piece = std::min(kPiece, data.size() - at);
      if (SocketSend(client, data.data() + at, piece, &n) != 0) break;
      // Advances by what was really sent, as a send may take less than the piece offered.
      at += n;
    }
    receiver.join();
    if (stored.size() != kFileBytes) state.SkipWithError("short copy");
    SocketClose(client);
    SocketClose(server);
  }
  SocketClose(listener);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kFileBytes));
}
// Wall time, because part of the work runs on a thread that the main thread's CPU time leaves out.
BENCHMARK(BM_BareSocket_Copy)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_KelChannelVimo_SendFile(benchmark::State& state) {
  using namespace ostak;
  const std::string& data = FileBytes();
  host::VirtualNetPlayer player;
  if (player.Start() != 0) {
    state.SkipWithError("no virtual player");
    return;
  }
  IChannel* raw = nullptr;
  if (Failed(CreateKelChannelVimo(NetAddress::FromOctets(127, 0, 0, 1, player.port()), "", &raw))) {
    state.SkipWithError("no channel");
    return;
  }
  // Declared after player, so the channel is destroyed while the player still exists.
  std::unique_ptr<IChannel> channel(raw);
  for (auto _ : state) {
    AttributeBagHolder bag;
    bag.SetString("type", "track");
    bag.SetString("length", std::to_string(data.size()));
    MemoryDataSource source(data.data(), data.size());
    if (Failed(channel->SendFile(0, bag, &source, nullptr))) state.SkipWithError("send failed");
    // The delete is kept out of the timing; without it the player would hold another 64 MiB after
    // every round.
    state.PauseTiming();
    channel->DeleteFile(0, bag);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kFileBytes));
}
BENCHMARK(BM_KelChannelVimo_SendFile)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
