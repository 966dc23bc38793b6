// The firmware upgrade of the x17 from a library call, the way the wizard drives it, against
// virtual players: find by product id 0x7100, open the channel (retried every 100 ms for at
// most 5 s while the player is busy), read the product id and the device information, check
// the "firmware" capability, send the image with progress and eject. Then every fault switch
// of the virtual player, each of which must end in its own clear result code and text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/attribute_bag.h"
#include "core/result_text.h"
#include "core/streams.h"
#include "core/time_value.h"
#include "host/clock.h"
#include "host/last_error.h"
#include "host/trace_sink.h"
#include "player/device.h"
#include "testing/player_fixtures.h"
#include "testing/scoped_virtual_players.h"
#include "virtual/virtual_players.h"

namespace ostak {
namespace {

using test_support::NonZeroImage;
using test_support::ReadFileBytes;

constexpr int32_t kX17 = 0x7100;
constexpr uint64_t kIdentity = 0x0000000100000002ull;

using Listener = test_support::CollectingListener;

class RecordingSink : public IProgressSink {
 public:
  HRESULT Progress(uint32_t done, uint32_t total) override {
    if (!calls.empty() && done <= calls.back().first) ordered = false;
    calls.emplace_back(done, total);
    return S_OK;
  }
  std::vector<std::pair<uint32_t, uint32_t>> calls;
  bool ordered = true;
};

// The wizard's retry: OpenChannel every 100 ms while it answers busy, for at most 5 s.
HRESULT OpenChannelWhenReady(IDevice* device, IChannel** channel, int* attempts) {
  TimeValue deadline = GetTimeNow();
  deadline.seconds += 5;
  deadline.Normalize();
  HRESULT r;
  *attempts = 0;
  do {
    if (!TimeValueNotAfter(GetTimeNow(), deadline)) {
      r = E_BUSY;
      break;
    }
    r = device->OpenChannel(channel);
    ++*attempts;
    host::Sleep(100);
  } while (r == E_BUSY);
  return r;
}

// An image stream that announces the whole image but ends after `delivered` bytes.
class ShortStream : public MemoryDataSource {
 public:
  ShortStream(const std::string& image, size_t delivered)
      : MemoryDataSource(image.data(), delivered), announced_(image.size()) {}
  HRESULT GetSize(uint64_t* size) override {
    *size = announced_;
    return S_OK;
  }

 private:
  uint64_t announced_;
};

// What one pass of the road came to.
struct Road {
  HRESULT find = E_UNSPECIFIED;
  size_t found = 0;
  HRESULT open = E_UNSPECIFIED;
  int attempts = 0;
  uint64_t open_ms = 0;
  HRESULT upgrade = E_UNSPECIFIED;
  std::vector<std::pair<uint32_t, uint32_t>> progress;
};

// Finds the players, then opens, checks and upgrades the first (as the scan and upgrade jobs
// do); `before_upgrade` runs between the scan and the upgrade job.
// `delivered` below the image's size: the stream ends early.
Road RunRoad(const std::string& image, const std::function<void()>& before_upgrade = {}, size_t delivered = SIZE_MAX) {
  Road road;
  Listener listener;
  std::unique_ptr<IDeviceFinder> finder(CreateDeviceFinder(&listener, nullptr));
  EXPECT_TRUE(finder);
  road.find = finder->FindByProductId(kX17);
  road.found = listener.devices.size();
  if (road.found == 0) return road;
  RefPtr<IDevice> device = listener.devices[0];

  // The scan job: the player's row.
  IChannel* channel = nullptr;
  int attempts = 0;
  if (Succeeded(OpenChannelWhenReady(device.get(), &channel, &attempts))) {
    int32_t product_id = 0;
    EXPECT_EQ(channel->GetProductId(&product_id), S_OK);
    EXPECT_EQ(product_id, kX17);
    delete channel;
    channel = nullptr;
  }
  if (before_upgrade) before_upgrade();

  // The upgrade job.
  const uint64_t start = host::MonotonicMs();
  road.open = OpenChannelWhenReady(device.get(), &channel, &road.attempts);
  road.open_ms = host::MonotonicMs() - start;
  if (Failed(road.open)) return road;
  AttributeBagHolder info;
  road.upgrade = channel->GetDeviceInfo(&info);
  if (Succeeded(road.upgrade) && !TokenListContains(info.GetString("capabilities"), "firmware"))
    road.upgrade = E_NOT_FIRMWARE_MODE;
  if (Succeeded(road.upgrade)) {
    ShortStream source(image, std::min(delivered, image.size()));
    RecordingSink sink;
    road.upgrade = channel->UpgradeFirmware(&source, 3, &sink);
    EXPECT_TRUE(sink.ordered);
    road.progress = sink.calls;
  }
  delete channel;
  return road;
}

class MscUpgradeTest : public ::testing::Test {
 protected:
  test_support::ScopedVirtualPlayers players_{"upgrade"};
  host::FakeClock clock_;
  host::ScopedClock scoped_{&clock_};
};

TEST_F(MscUpgradeTest, WholeRoadFromTheEnvironment) {
  ASSERT_FALSE(players_.dir().empty());
  ASSERT_FALSE(
      players_.Declare("[x17]\nidentity=0000000100000002\nfirmware_version=0x0110\ncapabilities=0x00024000\n").empty());

  // The list row: what the scan job reads.
  Listener listener;
  std::unique_ptr<IDeviceFinder> finder(CreateDeviceFinder(&listener, nullptr));
  ASSERT_TRUE(finder);
  ASSERT_EQ(finder->FindByProductId(kX17), S_OK);
  ASSERT_EQ(listener.devices.size(), 1u);
  IDevice& device = *listener.devices[0];
  EXPECT_EQ(device.GetId(), "KelDeviceMsc:0000000100000002");
  IChannel* channel = nullptr;
  int attempts = 0;
  ASSERT_EQ(OpenChannelWhenReady(&device, &channel, &attempts), S_OK);
  EXPECT_EQ(attempts, 1);
  int32_t product_id = 0;
  EXPECT_EQ(channel->GetProductId(&product_id), S_OK);
  EXPECT_EQ(product_id, kX17);
  AttributeBagHolder info;
  ASSERT_EQ(channel->GetDeviceInfo(&info), S_OK);
  EXPECT_EQ(info.GetString("name"), "x17");
  EXPECT_EQ(info.GetString("firmware_version"), "1.10");
  EXPECT_EQ(info.GetString("serial"), "0000000100000002");
  EXPECT_EQ(info.GetString("capabilities"), ";firmware;rewrite_metadata;utf8;playlists;");
  delete channel;

  // The upgrade job: this build's image size goes out in 273 blocks.
  auto set = host::InstalledVirtualPlayers();
  ASSERT_TRUE(set);
  auto player = set->Find("x17");
  ASSERT_TRUE(player);
  const std::string image = NonZeroImage(2236416);
  const Road road = RunRoad(image);
  ASSERT_EQ(road.found, 1u);
  ASSERT_EQ(road.open, S_OK);
  ASSERT_EQ(road.upgrade, S_OK) << ResultToText(road.upgrade, kLangEnglish);
  ASSERT_EQ(road.progress.size(), 273u);
  EXPECT_EQ(road.progress.front(), std::make_pair(8192u, 2236416u));
  EXPECT_EQ(road.progress.back(), std::make_pair(2236416u, 2236416u));
  EXPECT_FALSE(player->present()) << "the player's USB device is ejected after the write";
  EXPECT_TRUE(ReadFileBytes(player->config().received_firmware) == image) << "received image differs";
}

TEST_F(MscUpgradeTest, EveryFaultGivesItsClearResult) {
  host::SetTraceToStderr(false);
  const std::string image = NonZeroImage(4 * 8192 + 100);
  const std::string player = "[x17]\nidentity=0000000100000002\ndrives=2\n";
  struct Case {
    const char* name;
    std::string keys;
    bool after_scan;  // the fault sets in between the scan and the upgrade job
    HRESULT find;     // the finder's answer
    size_t found;
    HRESULT open;
    HRESULT upgrade;
    uint32_t blocks;              // blocks the player took
    const char* text;             // part of the result's text
    size_t delivered = SIZE_MAX;  // the image stream ends after this many bytes
  } cases[] = {
      {"no fault", "", false, S_OK, 1, S_OK, S_OK, 5, nullptr},
      {"player in recovery mode (no storage page)", "recovery=1\n", false, S_OK, 1, S_OK, S_OK, 5, nullptr},
      {"volume held by another program", "in_use=1\n", false, S_OK, 1, S_OK, E_PLAYER_IN_USE, 0,
       "in use by other applications"},
      // Identification refused: not listed, and the scan says why.
      {"no rights for raw commands, from the start", "unprivileged=1\n", false, E_SCSI_ACCESS_DENIED, 0, 0, 0, 0,
       nullptr},
      {"no rights for raw commands", "unprivileged=1\n", true, S_OK, 1, S_OK, E_SCSI_ACCESS_DENIED, 0,
       "administrator rights"},
      {"medium error at block 2", "fail_at_block=2\n", false, S_OK, 1, S_OK, E_FAIL, 2, nullptr},
      {"illegal request at block 1", "fail_at_block=1\nfail_sense=5\n", false, S_OK, 1, S_OK, E_NOTIMPL, 1, nullptr},
      // CHECK CONDITION with NO SENSE: the block was not taken, the player is not ejected.
      {"no sense on the last block", "fail_at_block=4\nfail_sense=0\n", false, S_OK, 1, S_OK, E_FAIL, 4, nullptr},
      {"no sense on block 1", "fail_at_block=1\nfail_sense=0\n", false, S_OK, 1, S_OK, E_FAIL, 1, nullptr},
      {"unplugged at block 3", "vanish_at_block=3\n", false, S_OK, 1, S_OK,
       HResultFromWin32(host::ERROR_DEVICE_NOT_CONNECTED), 3, "The device is not connected"},
      // The stream ends inside block 2: blocks 0 and 1 go out, the short one does not.
      {"short image stream", "", false, S_OK, 1, S_OK, E_LENGTH_MISMATCH, 2, "length", 2 * 8192 + 5000},
      {"busy for a moment", "busy_opens=3\n", true, S_OK, 1, S_OK, S_OK, 5, nullptr},
      {"busy for good", "busy_opens=1000000\n", true, S_OK, 1, E_BUSY, 0, 0, "already busy"},
      {"busy for a moment while scanning", "busy_opens=3\n", false, S_OK, 1, S_OK, S_OK, 5, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<host::VirtualPlayerSet> set = players_.Install(player + (c.after_scan ? "" : c.keys));
    // A fault that sets in after the scan: the same player (identity and letters) comes back with it.
    auto refault = [&] {
      if (c.after_scan) set = players_.Install(player + c.keys);
    };
    const Road road = RunRoad(image, refault, c.delivered);
    EXPECT_EQ(road.find, c.find);
    ASSERT_EQ(road.found, c.found);
    if (c.found == 0) continue;  // a player that cannot be identified is not listed
    auto x17 = set->Find("x17");
    EXPECT_EQ(road.open, c.open) << ResultToText(road.open, kLangEnglish);
    if (Succeeded(road.open)) {
      EXPECT_EQ(road.upgrade, c.upgrade) << ResultToText(road.upgrade, kLangEnglish);
      EXPECT_EQ(x17->blocks_received(), c.blocks);
      EXPECT_EQ(road.progress.size(), c.upgrade == S_OK ? 5u : c.blocks);
      EXPECT_EQ(x17->present(), c.upgrade != S_OK && c.upgrade != HResultFromWin32(host::ERROR_DEVICE_NOT_CONNECTED))
          << "ejected only after a successful write";
      if (c.upgrade == S_OK) {
        EXPECT_TRUE(ReadFileBytes(x17->config().received_firmware) == image);
      }
    } else {
      EXPECT_GE(road.open_ms, 5000u);  // gave up after the wizard's 5 s
      EXPECT_LE(road.open_ms, 5200u);
      EXPECT_EQ(road.attempts, 51);
    }
    const HRESULT result = Failed(road.open) ? road.open : road.upgrade;
    if (result == S_OK) continue;
    EXPECT_TRUE(Failed(result));
    const std::string text = ResultToText(result, kLangEnglish);
    EXPECT_FALSE(text.empty());
    EXPECT_NE(text.rfind("Error 0x", 0), 0u) << "no text of its own: " << text;
    if (c.text) {
      EXPECT_NE(text.find(c.text), std::string::npos) << text;
    }
  }
  host::SetTraceToStderr(true);
}

}  // namespace
}  // namespace ostak
