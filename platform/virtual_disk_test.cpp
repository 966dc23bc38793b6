// Tests of virtual disks over file-backed members: joining by identity, the two-disk limit,
// label checks (index, wrap-around, missing members), gaps between members and the query.
#include "platform/virtual_disk.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "testing/temp_dir.h"

namespace ostak::platform {
namespace {

using test_support::ReadFileBytes;
using test_support::TempDir;
using test_support::WriteFileBytes;

// Builds labelled member files and scans them through a real device table. Members are locals of
// each test, so they go away before the fixture's vdisk_ does, and its device-gone hook is still
// there to empty their slots.
class VirtualDiskTest : public ::testing::Test {
 protected:
  // A member file of `size` bytes with a label, filled with `fill` after the label.
  std::unique_ptr<FileBlockDevice> Member(const char* name, uint32_t block, uint64_t size, VirtualDiskLabel label,
                                          char fill = 'x') {
    std::string bytes(size, fill);
    const uint32_t l = LabelSize(block);
    // Zeroes the L bytes before the label and the label itself, so size must be at least 2 * L.
    // Tests with 512-byte blocks start their data at 2048, clear of this area.
    std::memset(bytes.data(), 0, 2 * l);
    EncodeLabel(label, reinterpret_cast<uint8_t*>(bytes.data()) + l);
    const std::string path = dir_.File(name);
    EXPECT_TRUE(WriteFileBytes(path, bytes));
    auto d = std::make_unique<FileBlockDevice>(name, 0, block);
    EXPECT_TRUE(d->Open(path, true));
    return d;
  }
  // The identity is the byte id repeated 16 times, so two labels belong together exactly when
  // their ids are equal.
  static VirtualDiskLabel Label(uint8_t id, uint32_t index, uint32_t count, uint64_t vstart, uint64_t dstart,
                                uint64_t length) {
    VirtualDiskLabel l;
    l.magic = kVirtualDiskMagic;
    l.index = index;
    l.count = count;
    l.virtual_start = vstart;
    l.device_start = dstart;
    l.length = length;
    std::memset(l.identity, id, 16);
    return l;
  }
  TempDir dir_{"vdisk"};
  IRBlockDevice devices_;
  // Declared last so that it is destroyed first, while the device table it points to still exists.
  IRVirtualDisk vdisk_{&devices_};
};

TEST_F(VirtualDiskTest, MembersOfOneIdentityJoinAndReadAcross) {
  auto m0 = Member("M0_", 512, 4096, Label(1, 0, 2, 0, 2048, 2048), 'a');
  auto m1 = Member("M1_", 512, 4096, Label(1, 1, 2, 2048, 2048, 2048), 'b');
  EXPECT_EQ(vdisk_.Rescan(), kDevNoMore);
  ASSERT_EQ(vdisk_.GetCount(), 1u);
  EXPECT_TRUE(m0->flags() & kDeviceMember);
  RBlockDevice* v = nullptr;
  ASSERT_EQ(devices_.Open(&v, "vdisk:0"), kOk);
  // An exact comparison, so it also proves that the virtual disk does not carry the member flag
  // itself.
  EXPECT_EQ(v->flags(), kDevicePresent | kDeviceAutoMount | kDeviceVirtual);
  EXPECT_EQ(devices_.GetSize(v), 4096u);
  char buf[8];
  // Four bytes come from M0_ at 2048 + 2044 = 4092, its last four, and four from M1_ at 2048,
  // where its extent starts.
  ASSERT_EQ(devices_.Read(v, 2044, buf, 8, 0), kOk);
  EXPECT_EQ(std::string(buf, 8), "aaaabbbb");
  // The same split on writing: two bytes land at 4094 of M0_ and two at 2048 of M1_.
  ASSERT_EQ(devices_.Write(v, 2046, "XYZW", 4, 0), kOk);
  EXPECT_EQ(ReadFileBytes(dir_.File("M0_")).substr(4094, 2), "XY");
  EXPECT_EQ(ReadFileBytes(dir_.File("M1_")).substr(2048, 2), "ZW");
  // The range ends at 4098, two bytes past the last member.
  EXPECT_EQ(devices_.Read(v, 4090, buf, 8, 0), kDevRange);
  BlockDeviceInfo info;
  ASSERT_EQ(devices_.Query(v, kQueryInfo, &info, sizeof info), kOk);
  EXPECT_EQ(std::string(info.model), "VDISK: file; file; ");
  devices_.Close(v);
  EXPECT_EQ(m0->use_count(), 1u);  // held by the virtual disk
  vdisk_.Rescan();                 // rebuilt: the old disk let go of its members first
  EXPECT_EQ(m0->use_count(), 1u);
  m1.reset();  // a member going away leaves the disk answering a device error there
  ASSERT_EQ(devices_.Open(&v, "vdisk:0"), kOk);
  // The first four bytes still have a member behind them; the next position falls in the extent
  // M1_ left behind, whose device is gone.
  EXPECT_EQ(devices_.Read(v, 2044, buf, 8, 0), kDevIo);
  devices_.Close(v);
}

// The members cover 0 to 1023 and 1536 to 2559. After eight bytes the walk stands at 1024, below
// the second member's start, and stops with a range error.
TEST_F(VirtualDiskTest, GapBetweenMembersEndsARead) {
  auto m0 = Member("G0_", 512, 4096, Label(2, 0, 2, 0, 2048, 1024), 'a');
  auto m1 = Member("G1_", 512, 4096, Label(2, 1, 2, 1536, 2048, 1024), 'b');
  vdisk_.Rescan();
  RBlockDevice* v = nullptr;
  ASSERT_EQ(devices_.Open(&v, "VDISK:0"), kOk);
  char buf[16] = {};
  EXPECT_EQ(devices_.Read(v, 1016, buf, 16, 0), kDevRange);
  EXPECT_EQ(std::string(buf, 8), "aaaaaaaa");  // the bytes before the gap were read
  devices_.Close(v);
}

// Slot 1 was never filled, so its length is 0 and the walk passes over it, ending four bytes
// short. That gives a range error, unlike the device error of a member that joined and then went
// away.
TEST_F(VirtualDiskTest, AMissingMemberIsAnErrorNotACrash) {
  auto m0 = Member("H0_", 512, 4096, Label(3, 0, 2, 0, 2048, 1024));
  vdisk_.Rescan();
  RBlockDevice* v = nullptr;
  ASSERT_EQ(devices_.Open(&v, "VDISK:0"), kOk);
  char buf[16];
  EXPECT_EQ(devices_.Read(v, 1020, buf, 8, 0), kDevRange);  // member 1 never turned up
  devices_.Close(v);
}

// Each label breaks one rule of Join and keeps the others, so a dropped check shows up as a joined
// disk. For example, the start in B1_ plus 1024 wraps round to 1013.
TEST_F(VirtualDiskTest, BadLabelsAreRefused) {
  auto index = Member("B0_", 512, 4096, Label(4, 2, 2, 0, 2048, 1024));           // index beyond count
  auto wraps = Member("B1_", 512, 4096, Label(5, 0, 1, ~0ull - 10, 2048, 1024));  // virtual end wraps
  auto beyond = Member("B2_", 512, 4096, Label(6, 0, 1, 0, ~0ull - 10, 1024));    // device end wraps
  auto past = Member("B3_", 512, 4096, Label(7, 0, 1, 0, 2048, 4096));            // past the device
  VirtualDiskLabel nomagic = Label(8, 0, 1, 0, 2048, 1024);
  nomagic.magic = 0;
  auto magic = Member("B4_", 512, 4096, nomagic);
  vdisk_.Rescan();
  EXPECT_EQ(vdisk_.GetCount(), 0u);
  for (auto* d : {index.get(), wraps.get(), beyond.get(), past.get(), magic.get()})
    EXPECT_FALSE(d->flags() & kDeviceMember) << d->FullName();
}

// D0_ takes slot 0 of the first disk. D1_ finds that slot filled and opens a second disk, which
// leaves no room for the new identity of D2_.
TEST_F(VirtualDiskTest, AtMostTwoDisksAndDuplicateSlotsMakeASecond) {
  auto a = Member("D0_", 512, 4096, Label(9, 0, 1, 0, 2048, 1024));
  auto b = Member("D1_", 512, 4096, Label(9, 0, 1, 0, 2048, 1024));  // same identity and slot
  auto c = Member("D2_", 512, 4096, Label(10, 0, 1, 0, 2048, 1024));
  vdisk_.Rescan();
  EXPECT_EQ(vdisk_.GetCount(), 2u);
  EXPECT_TRUE(b->flags() & kDeviceMember);
  EXPECT_FALSE(c->flags() & kDeviceMember);
}

TEST_F(VirtualDiskTest, LabelSitsOneLabelSizeIn) {
  EXPECT_EQ(LabelSize(512), 512u);
  EXPECT_EQ(LabelSize(200), 600u);
  EXPECT_EQ(LabelSize(4096), 4096u);
  // With 4096-byte blocks the label fills 4096 to 8191, so data starts at 8192. The extent ends at
  // 16384, exactly the device size, which Join still accepts.
  auto big = Member("L0_", 4096, 16384, Label(11, 0, 1, 0, 8192, 8192));
  std::vector<uint8_t> label(4096);
  ASSERT_EQ(vdisk_.ReadLabel("L0_:0", label.data()), kOk);
  EXPECT_EQ(DecodeLabel(label.data()).magic, kVirtualDiskMagic);
  // Byte 12 is the low byte of the index. Slot 0 is valid for a count of 1, so the label written
  // back still joins in the final scan.
  label[12] = 0;
  ASSERT_EQ(vdisk_.WriteLabel("L0_:0", label.data()), kOk);
  EXPECT_EQ(vdisk_.ReadLabel("NONE:0", label.data()), kDevNoSuchName);
  vdisk_.Rescan();
  EXPECT_EQ(vdisk_.GetCount(), 1u);
}

}  // namespace
}  // namespace ostak::platform
