// Tests of the device finder: which searches each product id runs (USB interface classes seen
// through the device source, mass-storage players through virtual players, networked players
// through a discovery registry), the mass-storage and USB pipe device objects it reports, the
// busy codes and the USB channel selection.
#include "player/device_finder.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "host/last_error.h"
#include "host/trace_sink.h"
#include "testing/player_fixtures.h"
#include "testing/scoped_virtual_players.h"
#include "transport/device_helpers.h"
#include "transport/net/discovery_registry.h"
#include "virtual/virtual_players.h"

namespace ostak {
namespace {

using test_support::CollectingListener;

// Records every trace text and every USB product id the interface-class walks ask for.
class FinderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host::SetTraceToStderr(false);
    host::SetTraceSink([this](std::string_view text) {
      std::lock_guard<std::mutex> lock(mutex_);
      traces_.emplace_back(text);
    });
    SetUsbDeviceSource([this](uint16_t vendor, uint16_t product, const std::function<bool(const std::string&)>& visit) {
      walked_.push_back(product);
      EXPECT_EQ(vendor, 0x045A);
      visit("/dev/bus/usb/001/00" + std::to_string(walked_.size()));
      return true;
    });
    set_ = players_.Install(
        "[a]\nidentity=0000000100000002\n"
        "[b]\nidentity=0000000100000003\nproduct=x17 pro\n"
        "[c]\nidentity=0000000100000004\nproduct_id=0x5004\n"
        "[d]\nidentity=0000000100000005\nproduct_id=0x5210\n");
  }
  void TearDown() override {
    players_.Uninstall();
    SetUsbDeviceSource({});
    host::SetTraceSink({});
    host::SetTraceToStderr(true);
  }
  bool Traced(const std::string& needle) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& t : traces_)
      if (t.find(needle) != std::string::npos) return true;
    return false;
  }

  test_support::ScopedVirtualPlayers players_{"finder"};
  std::shared_ptr<host::VirtualPlayerSet> set_;
  std::vector<uint16_t> walked_;
  std::mutex mutex_;
  std::vector<std::string> traces_;
};

TEST_F(FinderTest, ProductIdsChooseTheSearches) {
  std::vector<uint16_t> all_rows;
  for (const auto& row : UsbInterfaceClassTable()) all_rows.push_back(row.product_id);
  ASSERT_EQ(all_rows.size(), 21u);
  EXPECT_EQ(all_rows[12], 0x5210);

  struct Case {
    int32_t product_id;
    std::vector<uint16_t> walked;      // USB interface classes asked for, in order
    std::vector<uint64_t> identities;  // mass-storage players reported, in order
    bool network;                      // the network search ran
  } cases[] = {
      {0x7100, {}, {0x0000000100000002, 0x0000000100000003}, true},
      {0x5210, {0x5210}, {}, true},
      {0xFFF0, {}, {0x0000000100000002, 0x0000000100000003, 0x0000000100000004, 0x0000000100000005}, false},
      {0xFFF1, all_rows, {}, true},
      {0x5004, {}, {0x0000000100000004}, true},
  };
  // One announced networked player, one announcement that is not an address text.
  DiscoveryRegistry discovery;
  discovery.Announce(kProtocol2Urn, "a", "http://10.0.0.5:40000/", AddMilliseconds(GetTimeNow(), 600000));
  discovery.Announce(kProtocol2Urn, "b", "http://10.0.0.5/", AddMilliseconds(GetTimeNow(), 600000));
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.product_id);
    walked_.clear();
    traces_.clear();
    CollectingListener listener;
    std::unique_ptr<IDeviceFinder> finder(CreateDeviceFinder(&listener, &discovery));
    ASSERT_TRUE(finder);
    EXPECT_EQ(finder->FindByProductId(c.product_id), S_OK);
    EXPECT_EQ(walked_, c.walked);
    std::vector<uint64_t> identities;
    std::vector<std::string> usb_paths;
    std::vector<std::string> networked;
    for (const auto& device : listener.devices) {
      const std::string id = device->GetId();
      if (id.rfind("KelDeviceUsb:", 0) == 0) {
        std::string name;
        EXPECT_EQ(device->GetName(&name), S_OK);
        usb_paths.push_back(name);
      } else if (id.rfind("KelDeviceMsc:", 0) == 0) {
        identities.push_back(std::stoull(id.substr(13), nullptr, 16));
      } else {
        networked.push_back(id);
      }
    }
    EXPECT_EQ(identities, c.identities);
    EXPECT_EQ(networked, c.network ? std::vector<std::string>{"urn:ostak-com:protocol2:10.0.0.5:40000"}
                                   : std::vector<std::string>{});
    // Every device path the walks met became a USB pipe device, in walking order.
    ASSERT_EQ(usb_paths.size(), c.walked.size());
    for (size_t i = 0; i < usb_paths.size(); ++i)
      EXPECT_EQ(usb_paths[i], "/dev/bus/usb/001/00" + std::to_string(i + 1));
    EXPECT_EQ(Traced("USB pipe search: " + std::to_string(c.walked.size()) + " interface class(es) walked, " +
                     std::to_string(c.walked.size()) + " player(s) found"),
              !c.walked.empty());
  }

  // Without a discovery context the network is not searched at all.
  traces_.clear();
  walked_.clear();
  CollectingListener listener;
  std::unique_ptr<IDeviceFinder> finder(CreateDeviceFinder(&listener, nullptr));
  EXPECT_EQ(finder->FindAll(), S_OK);
  EXPECT_EQ(listener.devices.size(), 4u + 21u);  // one USB pipe device per class walked
  EXPECT_EQ(walked_, all_rows);
  for (const auto& device : listener.devices) {
    const std::string id = device->GetId();
    EXPECT_TRUE(id.rfind("KelDeviceMsc:", 0) == 0 || id.rfind("KelDeviceUsb:", 0) == 0) << id;
  }
}

TEST_F(FinderTest, SkipListAndFailingWalks) {
  for (int32_t id : {0x0001, 0x5001, 0x5002, 0x5003, 0x5005, 0x5009, 0x500C, 0x5010, 0x501C, 0x501F, 0x5202, 0x5210,
                     0x5220, 0x5221, 0x5801})
    EXPECT_TRUE(IsMassStorageSkipped(id)) << std::hex << id;
  for (int32_t id : {0x0000, 0x0002, 0x5004, 0x500A, 0x500B, 0x5011, 0x501B, 0x5020, 0x5222, 0x7100, 0xFFF0})
    EXPECT_FALSE(IsMassStorageSkipped(id)) << std::hex << id;

  // A host that cannot list USB devices ends the walk with its answer, but not the search.
  SetUsbDeviceSource([](uint16_t, uint16_t, const std::function<bool(const std::string&)>&) { return false; });
  KelDeviceFinder finder(nullptr, nullptr);
  EXPECT_EQ(finder.FindAllUsbDevices(), E_NOTIMPL);
  EXPECT_EQ(finder.FindUsbDevices(0x5003), E_NOTIMPL);
  EXPECT_EQ(finder.FindUsbDevices(0x7100), S_OK);  // no class to walk
  EXPECT_EQ(finder.FindByProductId(0xFFF1), S_OK);
}

TEST_F(FinderTest, MassStorageDeviceObjects) {
  CollectingListener listener;
  std::unique_ptr<IDeviceFinder> finder(CreateDeviceFinder(&listener, nullptr));
  ASSERT_EQ(finder->FindByProductId(0x7100), S_OK);
  ASSERT_EQ(listener.devices.size(), 2u);
  IDevice& b = *listener.devices[1];
  EXPECT_EQ(b.GetId(), "KelDeviceMsc:0000000100000003");
  std::string name;
  EXPECT_EQ(b.GetName(&name), S_OK);
  EXPECT_EQ(name, "x17 pro");
  int32_t pid = 0;
  EXPECT_EQ(b.GetProductId(&pid), S_OK);
  EXPECT_EQ(pid, 0x7100);
  EXPECT_EQ(b.GetHardware(), nullptr);
  EXPECT_EQ(b.SetPassword("x"), E_NOTIMPL);
  RefPtr<IAttributeSet> properties;
  ASSERT_EQ(b.GetProperties(&properties), S_OK);
  EXPECT_EQ(properties->GetString("connection_type"), "msc");
  EXPECT_EQ(b.GetState(), kDeviceReady);
  // The finder kept no reference: the listener's is the only one.
  EXPECT_EQ(listener.devices[0]->RefCountForTesting(), 1);

  set_->Find("b")->Vanish();
  EXPECT_EQ(b.GetState(), kDeviceUnusable);
}

TEST(BusyResults, BothBusyCodesCount) {
  EXPECT_TRUE(IsBusyResult(E_BUSY));
  EXPECT_TRUE(IsBusyResult(HResultFromWin32(host::ERROR_BUSY)));
  EXPECT_TRUE(IsBusyResult(HResultFromWin32(host::ERROR_SHARING_VIOLATION)));
  EXPECT_FALSE(IsBusyResult(E_PLAYER_IN_USE));
  EXPECT_FALSE(IsBusyResult(HResultFromWin32(host::ERROR_DEVICE_NOT_CONNECTED)));
  EXPECT_FALSE(IsBusyResult(S_OK));
  EXPECT_EQ(NormalizeBusyResult(static_cast<HRESULT>(0x800700AA)), static_cast<HRESULT>(0xC0004007));
  EXPECT_EQ(NormalizeBusyResult(E_FAIL), E_FAIL);
}

TEST(SelectUsbChannel, UnsupportedIdsReleaseThePipe) {
  struct Pipe : IUsbPipe {
    explicit Pipe(bool* gone) : gone_(gone) {}
    ~Pipe() override { *gone_ = true; }
    HRESULT Open() override { return S_OK; }
    HRESULT Close() override { return S_OK; }
    HRESULT ControlRequest(uint8_t, uint16_t, uint16_t, uint8_t*) override { return E_FAIL; }
    HRESULT Read(void*, uint32_t, uint32_t*, uint32_t) override { return E_FAIL; }
    HRESULT Write(const void*, uint32_t, uint32_t*, uint32_t) override { return E_FAIL; }
    std::unique_ptr<IUsbPipe> Clone() const override { return nullptr; }
    HRESULT GetProductId(uint32_t*) override { return S_OK; }
    std::string GetId() override { return "fake"; }
    std::string GetDevicePath() override { return "fake"; }
    bool* gone_;
  };
  host::SetTraceToStderr(false);
  // Ids without a channel class.
  for (int32_t id : {0x7100, 0x5004}) {
    bool gone = false;
    IChannel* channel = reinterpret_cast<IChannel*>(&gone);
    EXPECT_EQ(SelectUsbChannel(id, std::make_unique<Pipe>(&gone), &channel), E_DEVICE_UNSUPPORTED);
    EXPECT_EQ(channel, nullptr);
    EXPECT_TRUE(gone);
  }
  // A known id (the older generation, the OMFS-disk players) whose player does not answer its
  // state is not opened.
  for (int32_t id : {0x5005, 0x5210}) {
    bool gone = false;
    IChannel* channel = nullptr;
    EXPECT_EQ(SelectUsbChannel(id, std::make_unique<Pipe>(&gone), &channel), E_KEL_NOT_READY);
    EXPECT_EQ(channel, nullptr);
    EXPECT_TRUE(gone);
  }
  host::SetTraceToStderr(true);
}

}  // namespace
}  // namespace ostak
