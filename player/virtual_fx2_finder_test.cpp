// Tests that the device finder finds virtual OMFS-disk players as it finds the hardware: as USB
// pipe devices of product id 0x5210 whose pipe reaches the player's controller, and that an
// unplugged player is not listed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/trace_sink.h"
#include "player/device_finder.h"
#include "testing/scoped_virtual_players.h"
#include "transport/fx2/usb_block_io.h"

namespace ostak {
namespace {

class Listener : public IDeviceListener {
 public:
  HRESULT DeviceFound(RefPtr<IDevice> device) override {
    devices.push_back(std::move(device));
    return S_OK;
  }
  std::vector<RefPtr<IDevice>> devices;
};

TEST(VirtualFx2Finder, FindsTheDiskPlayerAsAUsbPipeDevice) {
  host::SetTraceToStderr(false);
  test_support::ScopedVirtualPlayers players("fx2find");
  auto set = players.Install(
      "[disk]\ntransport=fx2\ndisk_sectors=64\nserial=SN9\n"
      "[other]\ntransport=fx2\nproduct_id=0x5202\ndisk_sectors=64\n");
  Listener listener;
  std::unique_ptr<IDeviceFinder> finder(CreateDeviceFinder(&listener, nullptr));
  ASSERT_EQ(finder->FindByProductId(0x5210), S_OK);
  ASSERT_EQ(listener.devices.size(), 1u);
  IDevice& device = *listener.devices[0];
  EXPECT_EQ(device.GetId(), "KelDeviceUsb:virtual@virtual-pipe:disk");
  int32_t product_id = 0;
  ASSERT_EQ(device.GetProductId(&product_id), S_OK);
  EXPECT_EQ(product_id, 0x5210);

  // The device's pipe reaches the player's controller.
  auto* hardware = static_cast<IUsbPipe*>(device.GetHardware());
  std::unique_ptr<IUsbPipe> pipe = hardware->Clone();
  ASSERT_EQ(pipe->Open(), S_OK);
  std::unique_ptr<UsbBlockIo> io;
  ASSERT_EQ(CreateUsbBlockIo(pipe.get(), &io), S_OK);
  std::string text;
  ASSERT_EQ(io->GetDeviceInfoText(&text), S_OK);
  EXPECT_NE(text.find("serial=SN9\n"), std::string::npos);
  pipe->Close();

  // The OMFS-disk players' channel opens over the device's pipe.
  IChannel* channel = nullptr;
  ASSERT_EQ(device.OpenChannel(&channel), S_OK);
  ASSERT_NE(channel, nullptr);
  delete channel;

  set->fx2_players().at(0)->Unplug();
  Listener after;
  std::unique_ptr<IDeviceFinder> again(CreateDeviceFinder(&after, nullptr));
  ASSERT_EQ(again->FindByProductId(0x5210), S_OK);
  EXPECT_TRUE(after.devices.empty());
  host::SetTraceToStderr(true);
}

}  // namespace
}  // namespace ostak
