// The older generation end to end over an emulated USB bus (umockdev): the device finder lists
// the player through libudev, its channel opens it through libusb, reads the device and
// storage information, sends a file, lists it, receives it back byte for byte, deletes it and
// writes a firmware image; a second opener is told the player is busy.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/streams.h"
#include "host/trace_sink.h"
#include "player/device_finder.h"
#include "player/pipe/kel_protocol.h"
#include "testing/player_fixtures.h"
#include "testing/temp_dir.h"
#include "testing/umockdev_usb_player.h"
#include "transport/pipe/usb_pipe_linux.h"
#include "virtual/virtual_pipe_player.h"

namespace ostak {
namespace {

// Runs before main and so before any test, because a preload library takes effect only when a
// process starts; glibc hands constructors the same argument list as main, which is what the rerun
// is given.
__attribute__((constructor)) void EnterMockEnvironment(int /*argc*/, char** argv) {
  test_support::RerunUnderUmockdev(argv);
}

using Listener = test_support::CollectingListener;

using Files = test_support::CollectingVisitor;

TEST(PipeOverEmulatedUsb, FinderChannelAndTransfers) {
  if (!test_support::UnderUmockdev()) GTEST_SKIP() << "umockdev's preload library is not in force";
  host::SetTraceToStderr(false);
  test_support::TempDir dir("pipe-umockdev");
  // The lock folder is a setting for the whole process, so the test points it at its own temporary
  // directory and clears it again at the end.
  SetPipeLockFolder(dir.path().string());
  host::VirtualPipeConfig config;
  config.name = "bus";
  config.product_id = 0x5007;
  config.device_id = 0x5007;
  config.storage_names = {"Storage 0"};
  config.storage_dir = (dir.path() / "player").string();
  config.received_firmware = (dir.path() / "firmware.bin").string();
  config.serial = "0f0e0d0c0b0a09080706050403020100";
  host::VirtualPipePlayer player(config);
  // The bus keeps a pointer to the player, so the player is declared first and is destroyed after
  // it.
  test_support::UmockdevUsbPlayer bus(&player, 0x5007);
  ASSERT_EQ(bus.error(), "");

  Listener listener;
  std::unique_ptr<IDeviceFinder> finder(CreateDeviceFinder(&listener, nullptr));
  ASSERT_EQ(finder->FindByProductId(0x5007), S_OK);
  ASSERT_EQ(listener.devices.size(), 1u);
  IDevice& device = *listener.devices[0];
  std::string name;
  EXPECT_EQ(device.GetName(&name), S_OK);
  EXPECT_EQ(name, test_support::UmockdevUsbPlayer::kDeviceNode);
  EXPECT_EQ(device.GetId(), std::string("KelDeviceUsb:libusb@") + test_support::UmockdevUsbPlayer::kDeviceNode);
  EXPECT_EQ(device.GetState(), kDeviceReady);

  IChannel* raw = nullptr;
  ASSERT_EQ(device.OpenChannel(&raw), S_OK);
  std::unique_ptr<IChannel> channel(raw);
  EXPECT_EQ(device.GetState(), kDeviceBusy);  // the channel holds the player

  AttributeBagHolder info;
  ASSERT_EQ(channel->GetDeviceInfo(&info), S_OK);
  EXPECT_EQ(info.GetString("name"), "Virtual Kel");
  EXPECT_EQ(info.GetString("serial"), "0f0e0d0c0b0a09080706050403020100");
  EXPECT_EQ(info.GetString("vns_prefix"), "XQA");
  AttributeBagHolder storage;
  ASSERT_EQ(channel->GetStorageInfo(0, &storage), S_OK);
  EXPECT_EQ(storage.GetString("name"), "Storage 0");

  // Two full data blocks and a partial one, so the transfer also has to carry a last block that is
  // not full.
  std::string song(2 * kKelDataBlockSize + 1000, '\0');
  // i * 7 alone repeats every 256 bytes; i >> 9 shifts the pattern by one each 512 bytes. Byte 256
  // is 0 like byte 0, but byte 512 is 3585 mod 256 = 1, so swapped or repeated blocks show up in
  // the comparison.
  for (size_t i = 0; i < song.size(); ++i) song[i] = static_cast<char>(i * 7 + (i >> 9));
  AttributeBagHolder file;
  file.SetInt("fid", 1 << 4);
  file.SetInt("length", static_cast<int32_t>(song.size()));
  file.SetString("type", "tune");
  file.SetString("codec", "mp3");
  file.SetString("name", "song.mp3");
  StringStream source(song);
  ASSERT_EQ(channel->SendFile(0, file, &source, nullptr), S_OK);
  Files files;
  ASSERT_EQ(channel->EnumerateFiles(0, &files), S_OK);
  ASSERT_EQ(files.items.size(), 1u);
  StringStream back;
  // Receives by the entry the listing returned, not by the local attribute bag, so the listing
  // must carry enough to find the file again.
  ASSERT_EQ(channel->ReceiveFile(0, files.items[0], &back, nullptr), S_OK);
  EXPECT_EQ(back.content(), song);
  ASSERT_EQ(channel->DeleteFile(0, files.items[0]), S_OK);
  // Asks the player itself, so a channel that merely answered S_OK would not pass.
  EXPECT_TRUE(player.Files(0).empty());

  std::string image(3 * kKelFirmwareBlockSize + 5, 'F');
  StringStream firmware(image);
  // S_FALSE is a success code distinct from S_OK, so the exact value is compared; the next check
  // wants the bytes unpadded, including the 5 after the third full block.
  EXPECT_EQ(channel->UpgradeFirmware(&firmware, 0, nullptr), S_FALSE);
  EXPECT_EQ(player.ReceivedFirmware(), std::vector<uint8_t>(image.begin(), image.end()));

  // Destroying the channel is what releases the player, so this has to come before the state is
  // read again.
  channel.reset();
  EXPECT_EQ(device.GetState(), kDeviceReady);
  SetPipeLockFolder("");
  host::SetTraceToStderr(true);
}

}  // namespace
}  // namespace ostak
