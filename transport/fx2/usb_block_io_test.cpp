// Tests of the USB block I/O's sector transfers and of the "IDE" block device against the virtual
// OMFS-disk player over a sparse image: Bulk-Only command splitting, CSW checks, the 0x5202 packet
// protocol with its handshake and bounded payloads, READ CAPACITY, and faults (stall, skipped
// data phase, unplug at a block).
#include "transport/fx2/usb_block_io.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "testing/virtual_disk_rig.h"
#include "transport/fx2/ide_block_device.h"

namespace ostak {
namespace {

using host::VirtualFx2Faults;

// Runs the block I/O against a virtual player and compares results, disk image and recorded
// commands. Faults are armed once the player is open, so the opening exchange stays clean; the
// handshake test arms them before. Pattern supplies the data: 7 * 512 is a multiple of 256, so its
// first term repeats in each sector, and i / 512 sets neighbours apart. With seed 3, sector 0
// starts with 3 and sector 1 with 4, so swapped neighbours show up as a mismatch.
std::vector<uint8_t> Pattern(uint32_t sectors, uint8_t seed) {
  std::vector<uint8_t> v(size_t{sectors} * kSectorSize);
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>(i * 7 + i / 512 + seed);
  return v;
}

using Disk = testing_fx2::VirtualDiskRig;

TEST(UsbBlockIoTest, SectorCommandsAreSplitAndRoundTrip) {
  struct Case {
    uint32_t product_id;
    uint32_t count;
    std::vector<uint32_t> pieces;
  };
  // Both counts give two full pieces and a remainder: 130 is 64 + 64 + 2, and 25 is 12 + 12 + 1.
  for (const Case& c : {Case{0x5210, 130, {64, 64, 2}}, Case{kPacketProductId, 25, {12, 12, 1}}}) {
    SCOPED_TRACE(c.product_id);
    Disk d(c.product_id);
    ASSERT_EQ(d.io->Open(), S_OK);
    const auto data = Pattern(c.count, 3);
    ASSERT_EQ(d.io->WriteSectors(0, 10, c.count, data.data()), S_OK);
    EXPECT_EQ(d.player->ReadImage(10, c.count), data);
    // Drops the records of the write, so the commands checked below are those of the read alone.
    d.player->ClearRecords();
    std::vector<uint8_t> back(data.size());
    ASSERT_EQ(d.io->ReadSectors(0, 10, c.count, back.data()), S_OK);
    EXPECT_EQ(back, data);
    const auto commands = d.player->sector_commands();
    ASSERT_EQ(commands.size(), c.pieces.size());
    uint32_t first = 10;
    // Each piece must start where the last one ended: 10, 74 and 138 for Bulk-Only, 10, 22 and 34
    // for packets.
    for (size_t i = 0; i < c.pieces.size(); ++i) {
      EXPECT_EQ(commands[i].first, first);
      EXPECT_EQ(commands[i].count, c.pieces[i]);
      first += c.pieces[i];
    }
    const size_t writes = d.player->writes();
    // The null buffer is fine because the loop does not run for a count of 0; the unchanged write
    // count shows that no command was sent.
    EXPECT_EQ(d.io->ReadSectors(0, 0, 0, nullptr), S_OK);
    EXPECT_EQ(d.player->writes(), writes);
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
    void (*arm)(VirtualFx2Faults&);
    HRESULT expected;
  };
  const Case cases[] = {
      {"bad signature", [](VirtualFx2Faults& f) { f.bad_csw = true; }, E_BAD_RESPONSE},
      {"bad tag", [](VirtualFx2Faults& f) { f.bad_csw_tag = true; }, E_BAD_RESPONSE},
      {"status failed", [](VirtualFx2Faults& f) { f.csw_status = 1; }, E_FAIL},
      {"phase error", [](VirtualFx2Faults& f) { f.csw_status = 2; }, E_FAIL},
      {"skipped data", [](VirtualFx2Faults& f) { f.skip_data_phase = true; }, E_FAIL},
      {"stall", [](VirtualFx2Faults& f) { f.stall_at_block = 70; }, E_PLAYER_COMMUNICATION},
      {"unplug", [](VirtualFx2Faults& f) { f.unplug_at_block = 50; }, E_PLAYER_GONE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new rig for each case keeps one fault from reaching the next.
    Disk d(0x5210);
    d.player->WriteImage(0, Pattern(100, 9));
    ASSERT_EQ(d.io->Open(), S_OK);
    d.Arm(c.arm);
    std::vector<uint8_t> buf(100 * kSectorSize, 0);
    // The 100 sectors go as two commands, 0 to 63 and 64 to 99. Block 50 fails in the first and
    // block 70 in the second, so an error in a later piece is covered too.
    EXPECT_EQ(d.io->ReadSectors(0, 0, 100, buf.data()), c.expected);
  }
  // Writes check their status too.
  Disk d(0x5210);
  ASSERT_EQ(d.io->Open(), S_OK);
  d.Arm([](VirtualFx2Faults& f) { f.csw_status = 1; });
  const auto data = Pattern(1, 1);
  EXPECT_EQ(d.io->WriteSectors(0, 0, 1, data.data()), E_FAIL);
  d.Arm([](VirtualFx2Faults& f) {
    // With the status back at 0, the wrong tag is the only fault left, and the expected result
    // changes from E_FAIL to E_BAD_RESPONSE.
    f.csw_status = 0;
    f.bad_csw_tag = true;
  });
  // A command without a data phase still has its status wrapper checked.
  EXPECT_EQ(d.io->StartStopUnit(), E_BAD_RESPONSE);
}

TEST(UsbBlockIoTest, UnplugDuringWriteKeepsEarlierBlocks) {
  Disk d(0x5210);
  ASSERT_EQ(d.io->Open(), S_OK);
  // Block 70 is the seventh sector of the second command, so sectors 64 to 69 are written before
  // the player goes.
  d.Arm([](VirtualFx2Faults& f) { f.unplug_at_block = 70; });
  const auto data = Pattern(100, 5);
  EXPECT_EQ(d.io->WriteSectors(0, 0, 100, data.data()), E_PLAYER_GONE);
  // The first command and the sectors of the second before the fatal block reached the disk.
  EXPECT_EQ(d.player->ReadImage(0, 70), std::vector<uint8_t>(data.begin(), data.begin() + 70 * kSectorSize));
  // Sector 70 of the pattern starts with 75, so a sector of zeros shows that the fatal block was
  // not written.
  EXPECT_EQ(d.player->ReadImage(70, 1), std::vector<uint8_t>(kSectorSize, 0));
  EXPECT_FALSE(d.player->present());
}

TEST(UsbBlockIoTest, PacketHandshake) {
  {
    Disk d(kPacketProductId);
    // Four failures use up all attempts but the last, which succeeds; the next block fails all
    // five.
    d.Arm([](VirtualFx2Faults& f) { f.handshake_failures = 4; });
    EXPECT_EQ(d.io->Open(), S_OK);
  }
  {
    Disk d(kPacketProductId);
    d.Arm([](VirtualFx2Faults& f) { f.handshake_failures = 5; });
    EXPECT_EQ(d.io->Open(), E_FAIL);
  }
  Disk d(kPacketProductId);
  ASSERT_EQ(d.io->Open(), S_OK);
  // Taken after Open, so the comparison below covers the three refused calls only.
  const size_t writes = d.player->writes();
  EXPECT_EQ(d.io->ClaimBus(), E_FAIL);
  EXPECT_EQ(d.io->ReleaseBus(0), E_FAIL);
  EXPECT_EQ(d.io->FinishFirmware(), E_FAIL);
  EXPECT_EQ(d.player->writes(), writes);  // nothing sent
}

TEST(UsbBlockIoTest, PacketRepliesAreBoundedAndChecked) {
  Disk d(kPacketProductId);
  ASSERT_EQ(d.io->Open(), S_OK);
  d.Arm([](VirtualFx2Faults& f) { f.oversized_payload = true; });
  // The 16 extra bytes are a guard behind the three sectors; a payload longer than 1536 bytes
  // would overwrite their 0x11.
  std::vector<uint8_t> buf(3 * kSectorSize + 16, 0x11);
  EXPECT_EQ(d.io->ReadSectors(0, 0, 3, buf.data()), E_BAD_RESPONSE);
  EXPECT_EQ(std::vector<uint8_t>(buf.end() - 16, buf.end()), std::vector<uint8_t>(16, 0x11));

  // The refused reply above returned before its payload was read, so the next fault starts on a
  // new rig and pipe.
  Disk e(kPacketProductId);
  ASSERT_EQ(e.io->Open(), S_OK);
  e.Arm([](VirtualFx2Faults& f) { f.bad_trailer = true; });
  EXPECT_EQ(e.io->ReadSectors(0, 0, 1, buf.data()), E_FAIL);

  Disk f(kPacketProductId);
  ASSERT_EQ(f.io->Open(), S_OK);
  f.Arm([](VirtualFx2Faults& x) { x.unplug_at_block = 5; });
  EXPECT_EQ(f.io->ReadSectors(0, 0, 12, buf.data()), E_PLAYER_GONE);
}

TEST(CswTest, CheckTable) {
  // Byte 4 starts the tag, low byte first, so this wrapper answers tag 7; byte 12 is the status.
  uint8_t good[13] = {'U', 'S', 'B', 'S', 7, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(CheckCsw(good, 13, 7), S_OK);
  EXPECT_EQ(CheckCsw(good, 13, 8), E_BAD_RESPONSE);
  EXPECT_EQ(CheckCsw(good, 12, 7), E_BAD_RESPONSE);
  good[12] = 1;
  EXPECT_EQ(CheckCsw(good, 13, 7), E_FAIL);
  // The status goes back to 0, so the signature is the only thing wrong in the last check.
  good[12] = 0;
  // This makes the signature USBC, which marks a command wrapper, so a command sent back does not
  // pass for a status.
  good[3] = 'C';
  EXPECT_EQ(CheckCsw(good, 13, 7), E_BAD_RESPONSE);
}

TEST(IdeBlockDeviceTest, DiskAsBlockDevice) {
  Disk d(0x5210, 2048);
  IdeBlockDevice dev(d.io.get());
  IdeBlockDevice other(d.io.get());
  EXPECT_STREQ(dev.name(), "IDE");
  // Both devices share one block I/O, yet each gets its own unit number, one after the other.
  EXPECT_EQ(other.unit(), dev.unit() + 1);
  EXPECT_EQ(dev.flags() & 0x24u, 0x24u);
  ASSERT_EQ(dev.OpenMedia(), S_OK);
  EXPECT_EQ(dev.GetSize(), 2048u * 512);
  EXPECT_EQ(dev.GetBlockSize(), 512u);

  const auto data = Pattern(4, 2);
  // Offset and length are in bytes: this writes four sectors from sector 2 on.
  EXPECT_EQ(dev.Write(1024, data.data(), 2048, 0), platform::kStatusDone);
  std::vector<uint8_t> back(2048);
  EXPECT_EQ(dev.Read(1024, back.data(), 2048, 0), platform::kStatusDone);
  EXPECT_EQ(back, data);
  // Offset 100 here and length 100 below are not multiples of the 512-byte block; either one alone
  // gives kStatusRange.
  EXPECT_EQ(dev.Read(100, back.data(), 512, 0), platform::kStatusRange);
  EXPECT_EQ(dev.Read(0, back.data(), 100, 0), platform::kStatusRange);

  platform::BlockDeviceInfo info;
  // A buffer of 100 bytes is too small for query 4, and query 3 is refused even with a full-sized
  // one.
  EXPECT_EQ(dev.Query(4, &info, 100), platform::kStatusBufferSmall);
  EXPECT_EQ(dev.Query(3, &info, sizeof(info)), platform::kStatusQueryUnsupported);
  ASSERT_EQ(dev.Query(4, &info, sizeof(info)), platform::kStatusDone);
  EXPECT_EQ(info.one, 1u);
  EXPECT_EQ(info.flags & platform::kDevicePresent, platform::kDevicePresent);
  EXPECT_EQ(info.flags & platform::kDeviceIdentified, 0u);
  EXPECT_STREQ(info.model, "");

  d.Arm([](VirtualFx2Faults& f) { f.csw_status = 1; });
  EXPECT_EQ(dev.Read(0, back.data(), 512, 0), platform::kStatusDeviceError);
  // A failing player makes the size read as 0, not as the 1048576 bytes reported earlier.
  EXPECT_EQ(dev.GetSize(), 0u);
  EXPECT_EQ(dev.Query(4, &info, sizeof(info)), platform::kStatusDeviceError);
}

}  // namespace
}  // namespace ostak
