// Test support for the player tests: a listener that keeps every device a finder reports, and a
// fixture with virtual pipe players, a fake clock (ready polls and pauses cost no time) and quiet
// traces that opens the channel of the one player of a product id. Header only: the tests that
// use it link the player library themselves.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/clock.h"
#include "host/trace_sink.h"
#include "player/channel.h"
#include "player/device.h"
#include "testing/scoped_virtual_players.h"
#include "virtual/virtual_pipe_player.h"

namespace ostak::test_support {

class CollectingListener : public IDeviceListener {
 public:
  HRESULT DeviceFound(RefPtr<IDevice> device) override {
    devices.push_back(std::move(device));
    return S_OK;
  }
  std::vector<RefPtr<IDevice>> devices;
};

class PipePlayerTest : public ::testing::Test {
 protected:
  void SetUp() override { host::SetTraceToStderr(false); }
  void TearDown() override {
    channel_.reset();
    players_.Uninstall();
    host::SetTraceToStderr(true);
  }

  // Installs the players of the declaration text, replacing any earlier set; answers the first
  // pipe player.
  std::shared_ptr<host::VirtualPipePlayer> InstallPlayers(const std::string& ini_text) {
    set_ = players_.Install(ini_text);
    return set_->pipe_players().at(0);
  }
  // Finds the one player of the product id and opens its channel; E_NOT_FOUND unless exactly one
  // is found.
  HRESULT Open(int32_t product_id) {
    CollectingListener listener;
    std::unique_ptr<IDeviceFinder> finder(CreateDeviceFinder(&listener, nullptr));
    finder->FindByProductId(product_id);
    if (listener.devices.size() != 1) return E_NOT_FOUND;
    device_ = listener.devices[0];
    IChannel* channel = nullptr;
    const HRESULT r = device_->OpenChannel(&channel);
    channel_.reset(channel);
    return r;
  }

  host::FakeClock clock_;
  host::ScopedClock scoped_clock_{&clock_};
  ScopedVirtualPlayers players_{"pipe"};
  std::shared_ptr<host::VirtualPlayerSet> set_;
  RefPtr<IDevice> device_;
  std::unique_ptr<IChannel> channel_;
};

}  // namespace ostak::test_support
