// Tests of the FX2 command link and the vendor operations of the USB block I/O against the virtual
// OMFS-disk player: packet layout, sequence numbers (also from several threads), ACK/NAK polling with its
// time-out on a fake clock, unacknowledged packets and the reply texts and words.
#include "transport/fx2/fx2_command_link.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "host/clock.h"
#include "testing/virtual_disk_rig.h"
#include "transport/fx2/usb_block_io.h"

namespace ostak {
namespace {

using host::VirtualFx2Faults;
using testing_fx2::VirtualDiskRig;

// Calls the block I/O's vendor operations on a simulated player, then inspects the packets the
// player received and the answers that came back. Replies and faults are queued or armed before
// the call that should meet them. The fixture replaces the clock, so long time-outs are measured
// in simulated milliseconds. The last two tests do without the fixture: one runs a link per thread
// to stress the shared sequence counter, the other feeds raw bytes to the reply parser.
class Fx2Test : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(io); }
  host::FakeClock clock;
  // Members are built in this order and destroyed in reverse, so the fake clock is in force for
  // the rig's whole life. The two references below bind to parts of the rig and must follow it.
  host::ScopedClock scoped{&clock};
  VirtualDiskRig rig{0x5210, 64};
  host::VirtualFx2Player& player = *rig.player;
  std::unique_ptr<UsbBlockIo>& io = rig.io;
};

uint16_t SequenceOf(const std::vector<uint8_t>& packet) { return static_cast<uint16_t>(packet[6] | (packet[7] << 8)); }

TEST_F(Fx2Test, SetClockPacketAndSequence) {
  // The counter is process-wide and earlier tests may have moved it, so expectations are relative
  // to its present value.
  const uint16_t seq = Fx2CommandLink::NextSequenceForTesting();
  ASSERT_EQ(io->SetClock(0x201, 5), S_OK);
  const auto packets = player.kelp_packets();
  ASSERT_EQ(packets.size(), 2u);  // the command and one poll
  const auto& cmd = packets[0];
  EXPECT_EQ(std::string(cmd.begin(), cmd.begin() + 4), "KELP");
  EXPECT_EQ(cmd[4], 0x00);
  EXPECT_EQ(cmd[5], 7);
  EXPECT_EQ(SequenceOf(cmd), seq);
  // Three little-endian words: 0x201 twice, each as 01 02 00 00, then 5.
  const std::vector<uint8_t> payload = {0x01, 0x02, 0, 0, 0x01, 0x02, 0, 0, 0x05, 0, 0, 0};
  EXPECT_EQ(std::vector<uint8_t>(cmd.begin() + 8, cmd.begin() + 20), payload);
  EXPECT_EQ(std::vector<uint8_t>(cmd.begin() + 20, cmd.end()), std::vector<uint8_t>(20, 0));
  const auto& poll = packets[1];
  EXPECT_EQ(poll[4], 0x80);
  EXPECT_EQ(poll[5], 0);
  EXPECT_EQ(std::vector<uint8_t>(poll.begin() + 8, poll.end()), std::vector<uint8_t>(32, 0));

  // A failed command still uses up its number.
  rig.Arm([](VirtualFx2Faults& f) { f.nak_commands = true; });
  EXPECT_EQ(io->GetState(), E_FAIL);
  rig.Arm([](VirtualFx2Faults& f) { f.nak_commands = false; });
  ASSERT_EQ(io->GetState(), S_OK);
  const auto all = player.kelp_packets();
  EXPECT_EQ(SequenceOf(all.back()), 0);  // a poll
  // SetClock took seq and the refused GetState seq + 1, leaving seq + 2 for this one. The cast
  // keeps the comparison right when the counter wraps.
  EXPECT_EQ(SequenceOf(all[all.size() - 2]), static_cast<uint16_t>(seq + 2));
}

TEST_F(Fx2Test, RepliesAndResults) {
  // The explicit length of 14 keeps the text behind the embedded NUL; without it the string would
  // end at the NUL and the cut would go untested.
  player.QueueReply(0, 0, std::string("model X17\0rest", 14));
  std::string text;
  ASSERT_EQ(io->GetDeviceInfoText(&text), S_OK);
  EXPECT_EQ(text, "model X17");

  std::string words(12, '\0');
  words[0] = 1;
  words[4] = 2;
  words[8] = 3;
  player.QueueReply(0, 7, words);
  uint32_t a = 0, b = 0, c = 0;
  EXPECT_EQ(io->GetButtons(&a, &b, &c), 7);  // the player's code is the answer
  // Each word has its own decimal place (1 + 20 + 300), so swapped outputs would change the sum.
  EXPECT_EQ(a + b * 10 + c * 100, 321u);

  // A failing player code leaves the outputs alone.
  player.QueueReply(0, static_cast<int32_t>(0x80004005), "changed");
  text = "kept";
  EXPECT_EQ(io->GetBatteryText(&text), E_FAIL);
  EXPECT_EQ(text, "kept");
}

TEST_F(Fx2Test, PollWaitsThroughNaksAndTimesOut) {
  player.QueueReply(3, 0, "ok");
  const uint64_t start = host::MonotonicMs();
  std::string text;
  ASSERT_EQ(io->GetStorageInfoText(&text), S_OK);
  EXPECT_EQ(text, "ok");
  EXPECT_EQ(host::MonotonicMs() - start, 600u);  // 200 ms after each NAK

  // Far more NAKs than the time-out leaves room for, so the ACK is never reached.
  player.QueueReply(1000000, 0, "");
  const uint64_t t0 = host::MonotonicMs();
  EXPECT_EQ(io->GetState(), E_TIMEOUT);
  const uint64_t waited = host::MonotonicMs() - t0;
  EXPECT_GT(waited, 10000u);
  // The deadline is checked after each 200 ms pause, so the wait may overshoot 10,000 ms by one
  // pause at most.
  EXPECT_LE(waited, 10200u);

  // The database rebuild has a longer time-out; silence counts as NAK.
  rig.Arm([](VirtualFx2Faults& f) { f.silent_polls = true; });
  const uint64_t t1 = host::MonotonicMs();
  EXPECT_EQ(io->RebuildDatabase(), E_TIMEOUT);
  EXPECT_GT(host::MonotonicMs() - t1, 30000u);
}

TEST_F(Fx2Test, ShowTextIsCutAt31Bytes) {
  ASSERT_EQ(io->ShowText(9, std::string(40, 'x')), S_OK);
  const auto cmd = player.kelp_packets()[0];
  EXPECT_EQ(cmd[8], 9);
  // The 32 payload bytes hold the leading 9 and then 31 characters, with no room left for a
  // terminating NUL.
  EXPECT_EQ(std::string(cmd.begin() + 9, cmd.end()), std::string(31, 'x'));
}

TEST(Fx2SequenceTest, ThreadsNeverShareANumber) {
  constexpr int kThreads = 4, kCommands = 50;
  std::vector<std::unique_ptr<VirtualDiskRig>> rigs;
  for (int i = 0; i < kThreads; ++i) rigs.push_back(std::make_unique<VirtualDiskRig>(0x5210, 8));
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      // Each thread has its own rig, pipe and link, so the sequence counter is the only link state
      // they contend for.
      Fx2CommandLink link(&rigs[i]->pipe);
      Fx2Command c;
      c.code = 4;
      Fx2Reply r;
      for (int k = 0; k < kCommands; ++k) link.Command(c, &r, 1000);
    });
  }
  for (auto& t : threads) t.join();
  std::set<uint16_t> seen;
  for (auto& r : rigs) {
    for (auto& packet : r->player->kelp_packets()) {
      // Polls all carry number 0 and would blur the count.
      if (packet[4] == 0) seen.insert(SequenceOf(packet));
    }
  }
  // 4 x 50 = 200 commands, far below the counter's 65,536 values, so a smaller set can only mean
  // that a number was handed out twice.
  EXPECT_EQ(seen.size(), size_t{kThreads * kCommands});
}

TEST(Fx2ReplyTest, ParseTable) {
  std::vector<uint8_t> ack(512, 0);
  ack[0] = 0xF0;
  ack[1] = 0x05;
  // The result is little-endian in bytes 1 to 4, so this is its top byte; the data begins at byte
  // 7.
  ack[4] = 0x80;
  ack[7] = 'h';
  Fx2Reply r;
  EXPECT_EQ(ParseFx2Reply(ack.data(), ack.size(), &r), S_OK);
  EXPECT_EQ(static_cast<uint32_t>(r.result), 0x80000005u);
  EXPECT_EQ(r.Text(), "h");
  EXPECT_EQ(ParseFx2Reply(ack.data(), 100, &r), E_FAIL);  // short ACK
  std::vector<uint8_t> nak(512, 0);
  nak[0] = 0x0F;
  EXPECT_EQ(ParseFx2Reply(nak.data(), nak.size(), &r), S_FALSE);
  nak[0] = 0x42;
  EXPECT_EQ(ParseFx2Reply(nak.data(), nak.size(), &r), E_FAIL);
  EXPECT_EQ(ParseFx2Reply(nak.data(), 0, &r), E_FAIL);
}

}  // namespace
}  // namespace ostak
