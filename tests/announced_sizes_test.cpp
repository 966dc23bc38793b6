// Peers that announce more than they send, over every transport: the disk players' database
// read and the database players' listing over the USB pipe, the 0x5202 packet replies of the
// FX2 link, the networked player's block reads, texts and record stream, SCSI pass-through
// replies and the database image itself. One table of (transport, announced size, bytes sent)
// -> result; each case runs in a child process of its own, whose peak resident memory, as
// getrusage reports it to the parent, must stay under 64 MiB: memory follows what arrived,
// never what was announced.
#include <gtest/gtest.h>
#include <scsi/sg.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/clock.h"
#include "host/linux/linux_disks.h"
#include "host/trace_sink.h"
#include "player/pipe/kel_channel_brasken_disk.h"
#include "player/pipe/kel_channel_brasken_variants.h"
#include "player/pipe/player_database_image.h"
#include "testing/scoped_virtual_players.h"
#include "testing/virtual_disk_rig.h"
#include "transport/net/net_socket.h"
#include "transport/net/protocol2_client.h"
#include "transport/pipe/usb_pipe_virtual.h"
#include "virtual/virtual_net_player.h"
#include "virtual/virtual_pipe_player.h"

namespace ostak {
namespace {

constexpr uint64_t kPeakBound = 64u << 20;

class NoVisitor : public IChannelVisitor {
 public:
  bool Visit(AttributeBagHolder&) override { return true; }
};

// A pipe player of the declaration, its channel claimed.
template <class Channel>
HRESULT OnPipePlayer(const std::string& declaration, const std::vector<uint8_t>& disk_image,
                     const std::function<HRESULT(Channel&)>& run) {
  host::FakeClock clock;
  host::ScopedClock scoped(&clock);
  test_support::ScopedVirtualPlayers players("sizes");
  auto set = players.Install("[p]\ntransport=pipe\n" + declaration);
  if (!set || set->pipe_players().empty()) return E_FAIL;
  auto player = set->pipe_players()[0];
  if (!disk_image.empty()) player->SetDiskDatabase(disk_image);
  Channel channel(std::make_unique<UsbPipeVirtual>(player), player->ProductId());
  const HRESULT r = channel.Claim(0);
  if (Failed(r)) return r;
  return run(channel);
}

HRESULT DiskDatabaseRead(int64_t announced, size_t sent) {
  return OnPipePlayer<KelChannelBraskenDisk>(
      "product_id=0x5220\nannounce_database_size=" + std::to_string(announced) + "\n", std::vector<uint8_t>(sent, 0x5A),
      [](KelChannelBraskenDisk& channel) {
        std::vector<uint8_t> bytes;
        return channel.ReadDatabase(&bytes);
      });
}

HRESULT DatabasePlayerListing(int64_t announced) {
  return OnPipePlayer<KelChannelBraskenDatabase>(
      "product_id=0x5202\nannounce_database_size=" + std::to_string(announced) + "\n", {},
      [](KelChannelBraskenDatabase& channel) {
        NoVisitor visitor;
        return channel.EnumerateFiles(0, &visitor);
      });
}

HRESULT PacketRead(int64_t announced) {
  host::VirtualFx2Config config;
  config.faults.announced_payload = announced;
  testing_fx2::VirtualDiskRig rig(0x5202, 400, config);
  if (!rig.io) return E_FAIL;
  HRESULT r = rig.io->Open();
  if (Failed(r)) return r;
  std::vector<uint8_t> sector(512);
  return rig.io->ReadSectors(0, 0, 1, sector.data());
}

// A client connected to a virtual networked player whose faults `arm` sets; `run` talks.
HRESULT OnNetPlayer(const std::function<void(host::VirtualNetFaults&)>& arm,
                    const std::function<HRESULT(Protocol2Client&)>& run) {
  host::VirtualNetPlayer player{host::VirtualNetPlayerConfig{}};
  if (player.Start() != 0) return E_FAIL;
  NetSocket socket;
  NetSocketStream stream{&socket};
  Protocol2Client client;
  HRESULT r = socket.CreateTcp();
  if (Succeeded(r)) r = socket.ConnectWithTimeout(NetAddress::FromOctets(127, 0, 0, 1, player.port()), 5000);
  socket.set_timeout_ms(5000);
  if (Succeeded(r)) r = client.Attach(&stream);
  if (Succeeded(r)) r = client.BeginSession(true);
  uint32_t fid = 0;
  if (Succeeded(r)) r = client.CreateFile(&fid, 8, 0, 0);
  if (Succeeded(r)) r = client.WriteFileBlock(fid, 0, "abcdefgh", 8, 0);
  if (Failed(r)) return r;
  arm(player.faults());
  r = run(client);
  player.Stop();
  return r;
}

HRESULT NetBlockRead() {
  return OnNetPlayer([](host::VirtualNetFaults& f) { f.oversized_block_length = true; },
                     [](Protocol2Client& client) {
                       char buf[8];
                       return client.ReadFileBlock(288, 0, 8, buf);
                     });
}

HRESULT NetPropertyText() {
  return OnNetPlayer([](host::VirtualNetFaults& f) { f.oversized_text = true; },
                     [](Protocol2Client& client) {
                       KeyValueMap properties;
                       return client.GetProperties(&properties);
                     });
}

HRESULT NetRecordStream() {
  return OnNetPlayer([](host::VirtualNetFaults& f) { f.oversized_record = true; },
                     [](Protocol2Client& client) { return client.EnumerateRecords(nullptr); });
}

// An SG_IO answer whose residual count claims about 2 GiB more data than the command asked.
HRESULT ScsiReply() {
  std::vector<uint8_t> data(36);
  host::ScsiRequest request;
  request.cdb[0] = 0x12;
  request.cdb_length = 6;
  request.data_in = true;
  request.data = data.data();
  request.data_length = static_cast<uint32_t>(data.size());
  const bool ok = host::SgIoPassThrough(request, [](sg_io_hdr* io) {
    io->resid = INT_MIN;
    return 0;
  });
  if (!ok) return E_FAIL;
  return request.transferred == data.size() ? S_OK : E_BAD_RESPONSE;
}

// A database image whose file-id table claims 0xFFFFFE slots.
HRESULT ImageTable() {
  PlayerDatabaseImage built;
  std::vector<uint8_t> image = built.GetImage();
  const uint32_t table = built.reader().Word(2);
  image[3 * table] = 0xFE;
  image[3 * table + 1] = 0xFF;
  image[3 * table + 2] = 0xFF;
  PlayerDatabaseImage db;
  return db.Load(image.data(), image.size());
}

// Runs `run` in a child process: its answer and its peak resident set in bytes.
bool RunInChild(const std::function<HRESULT()>& run, HRESULT* answer, uint64_t* peak) {
  int fds[2];
  if (pipe(fds) != 0) return false;
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    close(fds[0]);
    host::SetTraceToStderr(false);
    const HRESULT r = run();
    const ssize_t n = write(fds[1], &r, sizeof r);
    _exit(n == static_cast<ssize_t>(sizeof r) ? 0 : 1);
  }
  close(fds[1]);
  HRESULT r = E_FAIL;
  const ssize_t n = read(fds[0], &r, sizeof r);
  close(fds[0]);
  int status = 0;
  struct rusage usage {};
  if (wait4(pid, &status, 0, &usage) != pid) return false;
  *answer = r;
  *peak = static_cast<uint64_t>(usage.ru_maxrss) * 1024;  // kilobytes on Linux
  return n == static_cast<ssize_t>(sizeof r) && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(AnnouncedSizes, MemoryFollowsWhatArrivesOnEveryTransport) {
  struct Row {
    const char* transport;
    uint64_t announced;
    uint64_t sent;
    HRESULT expected;
    std::function<HRESULT()> run;
  } rows[] = {
      {"USB pipe, disk database", 0xFFFFFFFF, 20 << 10, E_END_OF_FILE,
       [] { return DiskDatabaseRead(0xFFFFFFFF, 20 << 10); }},
      {"USB pipe, disk database", 1u << 30, 20 << 10, E_END_OF_FILE,
       [] { return DiskDatabaseRead(1 << 30, 20 << 10); }},
      {"USB pipe, disk database", 0, 20 << 10, E_BAD_RESPONSE, [] { return DiskDatabaseRead(0, 20 << 10); }},
      {"USB pipe, disk database", 20 << 10, 20 << 10, S_OK, [] { return DiskDatabaseRead(20 << 10, 20 << 10); }},
      {"USB pipe, database listing", 0xFFFFFFFF, 0, E_END_OF_FILE, [] { return DatabasePlayerListing(0xFFFFFFFF); }},
      {"FX2 link, 0x5202 read reply", 0xFFFFFFFF, 512, E_BAD_RESPONSE, [] { return PacketRead(0xFFFFFFFF); }},
      {"network, block read", 1ull << 40, 8, E_OUT_OF_RANGE, NetBlockRead},
      {"network, property text", 2u << 20, 2u << 20, E_CORRUPT_DATA, NetPropertyText},
      {"network, record stream", 2u << 20, 2u << 20, E_CORRUPT_DATA, NetRecordStream},
      {"SCSI pass-through reply", 0x80000000ull + 36, 36, S_OK, ScsiReply},
      {"database image, file-id table", 0xFFFFFE * 3, 0, E_CORRUPT_DATA, ImageTable},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.transport) + ", announced " + std::to_string(row.announced) + ", sent " +
                 std::to_string(row.sent));
    HRESULT answer = S_OK;
    uint64_t peak = 0;
    ASSERT_TRUE(RunInChild(row.run, &answer, &peak));
    EXPECT_EQ(answer, row.expected);
    EXPECT_LT(peak, kPeakBound);
  }
}

}  // namespace
}  // namespace ostak
