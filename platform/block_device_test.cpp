// Tests of the block-device registry and IRBlockDevice over file-backed devices: names with
// their unit, case-insensitive opening, enumeration, ranges and the status mapping.
#include "platform/block_device.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "testing/temp_dir.h"

namespace ostak::platform {
namespace {

using test_support::TempDir;
using test_support::WriteFileBytes;

// Drives the registry and its front end with devices backed by zero-filled temporary files. A
// FileBlockDevice is listed from its construction to its destruction, opened or not, and devices_
// finds it by name without being handed it. The registry is therefore shared between tests, and a
// device that outlived its test would show up in the enumeration test. Each test keeps its devices
// as locals, so they are gone before the fixture's directory is.
class BlockDeviceTest : public ::testing::Test {
 protected:
  std::string MakeFile(const std::string& name, size_t size) {
    const std::string path = dir_.File(name);
    // EXPECT rather than ASSERT, because the fatal form returns without a value and does not
    // compile in a function that returns a string.
    EXPECT_TRUE(WriteFileBytes(path, std::string(size, '\0')));
    return path;
  }
  TempDir dir_{"blockdev"};
  IRBlockDevice devices_;
};

TEST_F(BlockDeviceTest, NamesCarryTheUnitAndOpenIgnoresCase) {
  FileBlockDevice ide("IDE", 0);
  ASSERT_TRUE(ide.Open(MakeFile("ide0", 4096), true));
  RBlockDevice* h = nullptr;
  ASSERT_EQ(devices_.Open(&h, "ide:0"), kOk);
  EXPECT_EQ(h, &ide);
  EXPECT_EQ(ide.use_count(), 1u);
  // Exactly "IDE:0" and its terminator; with a size of 5 the terminator no longer fits and the
  // call must fail.
  char name[6];
  EXPECT_EQ(devices_.GetName(h, name, 6), kOk);
  EXPECT_STREQ(name, "IDE:0");
  EXPECT_EQ(devices_.GetName(h, name, 5), kDevBufferTooSmall);
  EXPECT_EQ(devices_.Close(h), kOk);
  EXPECT_EQ(ide.use_count(), 0u);
  // h still holds the address from the first open, so the null check below proves that a failed
  // open clears it.
  EXPECT_EQ(devices_.Open(&h, "IDE:1"), kDevNoSuchName);
  EXPECT_EQ(h, nullptr);
}

TEST_F(BlockDeviceTest, TwoDevicesOfOneUnitBothStayRegistered) {
  // Both have unit 0, so only the whole name tells them apart.
  FileBlockDevice a("IDE", 0), b("DISK", 0);
  ASSERT_TRUE(a.Open(MakeFile("a", 1024), true));
  ASSERT_TRUE(b.Open(MakeFile("b", 1024), true));
  RBlockDevice* h = nullptr;
  ASSERT_EQ(devices_.Open(&h, "IDE:0"), kOk);
  EXPECT_EQ(h, &a);
  devices_.Close(h);
  ASSERT_EQ(devices_.Open(&h, "DISK:0"), kOk);
  EXPECT_EQ(h, &b);
  devices_.Close(h);
}

TEST_F(BlockDeviceTest, NextNameWalksInUnitOrder) {
  char buf[32] = {};
  // An empty name asks for the first entry, and with nothing registered that is already the end.
  EXPECT_EQ(devices_.NextName(buf, sizeof buf), kDevNoMore);
  EXPECT_EQ(devices_.NextName(nullptr, 10), kDevNoNameBuffer);
  EXPECT_EQ(devices_.NextName(buf, 0), kDevNoNameBuffer);
  {
    // B is registered first, so the expected "A:1 B:2 " cannot come from the order of
    // registration.
    FileBlockDevice b("B", 2), a("A", 1);
    std::string seen;
    // The buffer is both input and output: each call reads the previous name from it, so it must
    // be empty to start a walk.
    buf[0] = 0;
    while (devices_.NextName(buf, sizeof buf) == kOk) seen += std::string(buf) + " ";
    EXPECT_EQ(seen, "A:1 B:2 ");
    // Continuing from a name that is not registered is an error, distinct from reaching the end.
    std::strcpy(buf, "C:3");
    EXPECT_EQ(devices_.NextName(buf, sizeof buf), kDevNoSuchName);
  }
  buf[0] = 0;
  EXPECT_EQ(devices_.NextName(buf, sizeof buf), kDevNoMore);  // both unregistered again
}

TEST_F(BlockDeviceTest, ReadsAndWritesStayInsideTheFile) {
  FileBlockDevice d("IDE", 0);
  ASSERT_TRUE(d.Open(MakeFile("d", 2048), true));
  const char text[] = "platform";
  // Nine bytes with the terminator at offset 1000, which is no multiple of 512, so transfers need
  // no block alignment.
  EXPECT_EQ(devices_.Write(&d, 1000, text, sizeof text, 0), kOk);
  char back[sizeof text] = {};
  EXPECT_EQ(devices_.Read(&d, 1000, back, sizeof back, 0), kOk);
  EXPECT_STREQ(back, text);
  // 2040 + 9 = 2049, one byte past the end.
  EXPECT_EQ(devices_.Read(&d, 2040, back, sizeof back, 0), kDevRange);
  // Offset plus length wraps to 0 here, so a range check that only compared the sum with the size
  // would let it through.
  EXPECT_EQ(devices_.Read(&d, ~0ull, back, 1, 0), kDevRange);
  EXPECT_EQ(devices_.GetSize(&d), 2048u);
  // The file grown and shrunk behind the device's back: a read past the old end is seen at
  // once, and a write past the new end is refused, not let grow the file.
  std::filesystem::resize_file(dir_.File("d"), 4096);
  EXPECT_EQ(devices_.Read(&d, 4000, back, sizeof back, 0), kOk);
  std::filesystem::resize_file(dir_.File("d"), 1024);
  EXPECT_EQ(devices_.Write(&d, 2000, text, sizeof text, 0), kDevRange);
  // Only failure is required; which status a read past the shrunken end gives is left open.
  EXPECT_NE(devices_.Read(&d, 2000, back, sizeof back, 0), kOk);
  EXPECT_EQ(devices_.GetSize(&d), 1024u);
  EXPECT_EQ(devices_.GetBlockSize(&d), 512u);
  EXPECT_EQ(devices_.Read(nullptr, 0, back, 1, 0), kDevNoHandle);
  // GetSize has no separate status, so a null handle yields the code 0x806E0002 sign-extended to
  // 64 bits.
  EXPECT_EQ(devices_.GetSize(nullptr), 0xFFFFFFFF806E0002ull);
  EXPECT_TRUE(devices_.IsFree(nullptr));
  BlockDeviceInfo info;
  EXPECT_EQ(devices_.Query(&d, kQueryInfo, &info, sizeof info - 1), kDevBufferTooSmall);
  ASSERT_EQ(devices_.Query(&d, kQueryInfo, &info, sizeof info), kOk);
  EXPECT_EQ(info.one, 1u);
  EXPECT_EQ(info.flags & kDevicePresent, kDevicePresent);
  EXPECT_EQ(devices_.Query(&d, 9, &info, sizeof info), kDevQueryUnsupported);

  FileBlockDevice ro("RO", 0);
  ASSERT_TRUE(ro.Open(MakeFile("ro", 512), false));
  // The range is valid, so the refusal comes from the device having been opened with false.
  EXPECT_EQ(devices_.Write(&ro, 0, text, 1, 0), kDevIo);
  FileBlockDevice missing("GONE", 0);
  EXPECT_FALSE(missing.Open(dir_.File("nothing-here"), true));
  // The device object stays usable after a failed Open and answers with an I/O error.
  EXPECT_EQ(devices_.Read(&missing, 0, back, 1, 0), kDevIo);
}

TEST(BlockDeviceStatus, MapsToResults) {
  // Success is 1, not 0; 0 falls to the general failure below.
  EXPECT_EQ(IRBlockDevice::StatusToResult(1), kOk);
  EXPECT_EQ(IRBlockDevice::StatusToResult(2), kDevRange);
  EXPECT_EQ(IRBlockDevice::StatusToResult(3), kOutOfMemory);
  EXPECT_EQ(IRBlockDevice::StatusToResult(4), kDevBufferTooSmall);
  EXPECT_EQ(IRBlockDevice::StatusToResult(5), kDevQueryUnsupported);
  EXPECT_EQ(IRBlockDevice::StatusToResult(6), kDevIo);
  EXPECT_EQ(IRBlockDevice::StatusToResult(0), kDevFailure);
}

}  // namespace
}  // namespace ostak::platform
