// Tests of the USB block I/O's sector transfers and of the "IDE" block device against a scripted
// player over a sparse image: Bulk-Only command splitting, CSW checks, the 0x5202 packet
// protocol with its handshake and bounded payloads, READ CAPACITY, and faults (stall, skipped
// data phase, unplug at a block).
#include "transport/fx2/usb_block_io.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "transport/fx2/ide_block_device.h"
#include "transport/fx2/scripted_disk_pipe.h"

namespace ostak {
namespace {

using testing_fx2::ScriptedDiskPipe;

std::vector<uint8_t> Pattern(uint32_t sectors, uint8_t seed) {
  std::vector<uint8_t> v(size_t{sectors} * kSectorSize);
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>(i * 7 + i / 512 + seed);
  return v;
}

struct Disk {
  explicit Disk(uint32_t product_id, uint32_t sectors = 400) : pipe(product_id, sectors) {
    EXPECT_EQ(CreateUsbBlockIo(&pipe, &io), S_OK);
  }
  ScriptedDiskPipe pipe;
  std::unique_ptr<UsbBlockIo> io;
};

TEST(UsbBlockIoTest, SectorCommandsAreSplitAndRoundTrip) {
  struct Case {
    uint32_t product_id;
    uint32_t count;
    std::vector<uint32_t> pieces;
  };
  for (const Case& c : {Case{0x5210, 130, {64, 64, 2}}, Case{kPacketProductId, 25, {12, 12, 1}}}) {
    SCOPED_TRACE(c.product_id);
    Disk d(c.product_id);
    ASSERT_EQ(d.io->Open(), S_OK);
    const auto data = Pattern(c.count, 3);
    ASSERT_EQ(d.io->WriteSectors(0, 10, c.count, data.data()), S_OK);
    EXPECT_EQ(d.pipe.Image(10, c.count), data);
    d.pipe.sector_commands.clear();
    std::vector<uint8_t> back(data.size());
    ASSERT_EQ(d.io->ReadSectors(0, 10, c.count, back.data()), S_OK);
    EXPECT_EQ(back, data);
    ASSERT_EQ(d.pipe.sector_commands.size(), c.pieces.size());
    uint32_t first = 10;
    for (size_t i = 0; i < c.pieces.size(); ++i) {
      EXPECT_EQ(d.pipe.sector_commands[i].first, first);
      EXPECT_EQ(d.pipe.sector_commands[i].count, c.pieces[i]);
      first += c.pieces[i];
    }
    const size_t writes = d.pipe.writes;
    EXPECT_EQ(d.io->ReadSectors(0, 0, 0, nullptr), S_OK);
    EXPECT_EQ(d.pipe.writes, writes);
  }
}

TEST(UsbBlockIoTest, ReadCapacityGivesTheCount) {
  Disk d(0x5210, 1000);
  ASSERT_EQ(d.io->Open(), S_OK);
  DiskInfo info;
  ASSERT_EQ(d.io->GetInfo(0, &info), S_OK);
  EXPECT_EQ(info.SectorCount(), 1000u);  // last block 999, plus one
  EXPECT_EQ(d.io->GetInfo(0, nullptr), S_OK);
}

// Every way a Bulk-Only command can go wrong is a failure, and the caller's buffer is not
// passed off as the disk's data.
TEST(UsbBlockIoTest, BulkOnlyFaultsFail) {
  struct Case {
    const char* name;
    void (*arm)(ScriptedDiskPipe&);
    HRESULT expected;
  };
  const Case cases[] = {
      {"bad signature", [](ScriptedDiskPipe& p) { p.bad_csw_signature = true; }, E_BAD_RESPONSE},
      {"bad tag", [](ScriptedDiskPipe& p) { p.bad_csw_tag = true; }, E_BAD_RESPONSE},
      {"status failed", [](ScriptedDiskPipe& p) { p.csw_status = 1; }, E_FAIL},
      {"phase error", [](ScriptedDiskPipe& p) { p.csw_status = 2; }, E_FAIL},
      {"skipped data", [](ScriptedDiskPipe& p) { p.skip_data_phase = true; }, E_FAIL},
      {"stall", [](ScriptedDiskPipe& p) { p.stalls = 1; }, E_PLAYER_COMMUNICATION},
      {"unplug", [](ScriptedDiskPipe& p) { p.unplug_at_block = 50; }, E_PLAYER_GONE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Disk d(0x5210);
    d.pipe.SetImage(0, Pattern(100, 9));
    ASSERT_EQ(d.io->Open(), S_OK);
    c.arm(d.pipe);
    std::vector<uint8_t> buf(100 * kSectorSize, 0);
    EXPECT_EQ(d.io->ReadSectors(0, 0, 100, buf.data()), c.expected);
  }
  // Writes check their status too.
  Disk d(0x5210);
  ASSERT_EQ(d.io->Open(), S_OK);
  d.pipe.csw_status = 1;
  const auto data = Pattern(1, 1);
  EXPECT_EQ(d.io->WriteSectors(0, 0, 1, data.data()), E_FAIL);
  d.pipe.csw_status = 0;
  d.pipe.bad_csw_tag = true;
  EXPECT_EQ(d.io->StartStopUnit(), E_BAD_RESPONSE);
}

TEST(UsbBlockIoTest, UnplugDuringWriteKeepsEarlierBlocks) {
  Disk d(0x5210);
  ASSERT_EQ(d.io->Open(), S_OK);
  d.pipe.unplug_at_block = 70;
  const auto data = Pattern(100, 5);
  EXPECT_EQ(d.io->WriteSectors(0, 0, 100, data.data()), E_PLAYER_GONE);
  EXPECT_EQ(d.pipe.Image(0, 64), std::vector<uint8_t>(data.begin(), data.begin() + 64 * kSectorSize));
  EXPECT_TRUE(d.pipe.unplugged());
}

TEST(UsbBlockIoTest, PacketHandshake) {
  {
    Disk d(kPacketProductId);
    d.pipe.handshake_failures = 4;
    EXPECT_EQ(d.io->Open(), S_OK);
  }
  {
    Disk d(kPacketProductId);
    d.pipe.handshake_failures = 5;
    EXPECT_EQ(d.io->Open(), E_FAIL);
  }
  Disk d(kPacketProductId);
  ASSERT_EQ(d.io->Open(), S_OK);
  const size_t writes = d.pipe.writes;
  EXPECT_EQ(d.io->ClaimBus(), E_FAIL);
  EXPECT_EQ(d.io->ReleaseBus(0), E_FAIL);
  EXPECT_EQ(d.io->FinishFirmware(), E_FAIL);
  EXPECT_EQ(d.pipe.writes, writes);  // nothing sent
}

TEST(UsbBlockIoTest, PacketRepliesAreBoundedAndChecked) {
  Disk d(kPacketProductId);
  ASSERT_EQ(d.io->Open(), S_OK);
  d.pipe.oversized_payload = true;
  std::vector<uint8_t> buf(3 * kSectorSize + 16, 0x11);
  EXPECT_EQ(d.io->ReadSectors(0, 0, 3, buf.data()), E_BAD_RESPONSE);
  EXPECT_EQ(std::vector<uint8_t>(buf.end() - 16, buf.end()), std::vector<uint8_t>(16, 0x11));

  Disk e(kPacketProductId);
  ASSERT_EQ(e.io->Open(), S_OK);
  e.pipe.bad_trailer = true;
  EXPECT_EQ(e.io->ReadSectors(0, 0, 1, buf.data()), E_FAIL);

  Disk f(kPacketProductId);
  ASSERT_EQ(f.io->Open(), S_OK);
  f.pipe.unplug_at_block = 5;
  EXPECT_EQ(f.io->ReadSectors(0, 0, 12, buf.data()), E_PLAYER_GONE);
}

TEST(CswTest, CheckTable) {
  uint8_t good[13] = {'U', 'S', 'B', 'S', 7, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(CheckCsw(good, 13, 7), S_OK);
  EXPECT_EQ(CheckCsw(good, 13, 8), E_BAD_RESPONSE);
  EXPECT_EQ(CheckCsw(good, 12, 7), E_BAD_RESPONSE);
  good[12] = 1;
  EXPECT_EQ(CheckCsw(good, 13, 7), E_FAIL);
  good[12] = 0;
  good[3] = 'C';
  EXPECT_EQ(CheckCsw(good, 13, 7), E_BAD_RESPONSE);
}

TEST(IdeBlockDeviceTest, DiskAsBlockDevice) {
  Disk d(0x5210, 2048);
  IdeBlockDevice dev(d.io.get());
  IdeBlockDevice other(d.io.get());
  EXPECT_STREQ(dev.name(), "IDE");
  EXPECT_EQ(other.unit(), dev.unit() + 1);
  EXPECT_EQ(dev.flags() & 0x24u, 0x24u);
  ASSERT_EQ(dev.OpenMedia(), S_OK);
  EXPECT_EQ(dev.GetSize(), 2048u * 512);
  EXPECT_EQ(dev.GetBlockSize(), 512u);

  const auto data = Pattern(4, 2);
  EXPECT_EQ(dev.Write(1024, data.data(), 2048, 0), platform::kStatusDone);
  std::vector<uint8_t> back(2048);
  EXPECT_EQ(dev.Read(1024, back.data(), 2048, 0), platform::kStatusDone);
  EXPECT_EQ(back, data);
  EXPECT_EQ(dev.Read(100, back.data(), 512, 0), platform::kStatusRange);
  EXPECT_EQ(dev.Read(0, back.data(), 100, 0), platform::kStatusRange);

  platform::BlockDeviceInfo info;
  EXPECT_EQ(dev.Query(4, &info, 100), platform::kStatusBufferSmall);
  EXPECT_EQ(dev.Query(3, &info, sizeof(info)), platform::kStatusQueryUnsupported);
  ASSERT_EQ(dev.Query(4, &info, sizeof(info)), platform::kStatusDone);
  EXPECT_EQ(info.one, 1u);
  EXPECT_EQ(info.flags & platform::kDevicePresent, platform::kDevicePresent);
  EXPECT_EQ(info.flags & platform::kDeviceIdentified, 0u);
  EXPECT_STREQ(info.model, "");

  d.pipe.csw_status = 1;
  EXPECT_EQ(dev.Read(0, back.data(), 512, 0), platform::kStatusDeviceError);
  EXPECT_EQ(dev.GetSize(), 0u);
  EXPECT_EQ(dev.Query(4, &info, sizeof(info)), platform::kStatusDeviceError);
}

}  // namespace
}  // namespace ostak
