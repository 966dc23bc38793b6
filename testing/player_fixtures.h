// Test support for the player tests: a listener that keeps every device a finder reports, a
// visitor that keeps every item a listing reports, the attributes of a tune to send, and a fixture
// with virtual pipe players, a fake clock (ready polls and pauses cost no time) and quiet traces
// that opens the channel of the one player of a product id and lists the titles on it. Header
// only: the tests that use it link the player library themselves.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/attribute_bag.h"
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

// Keeps every item a listing hands to Visit.
class CollectingVisitor : public IChannelVisitor {
 public:
  bool Visit(AttributeBagHolder& item) override {
    items.push_back(item);
    return true;
  }
  std::vector<AttributeBagHolder> items;
};

// The attributes of an mp3 tune of `length` bytes named after its title.
inline AttributeBagHolder TuneBag(uint32_t fid, size_t length, const std::string& title) {
  AttributeBagHolder bag;
  bag.SetInt("fid", static_cast<int32_t>(fid));
  bag.SetInt("length", static_cast<int32_t>(length));
  bag.SetString("type", "tune");
  bag.SetString("codec", "mp3");
  bag.SetString("name", title + ".mp3");
  bag.SetString("title", title);
  bag.SetString("artist", "Artist");
  bag.SetString("bitrate", "fs128");
  bag.SetInt("duration", 61000);
  return bag;
}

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
  // The titles of storage 0's files, in the order the open channel lists them.
  std::vector<std::string> Titles() {
    CollectingVisitor visitor;
    EXPECT_EQ(channel_->EnumerateFiles(0, &visitor), S_OK);
    std::vector<std::string> out;
    for (auto& item : visitor.items) out.push_back(item.GetString("title"));
    return out;
  }

  host::FakeClock clock_;
  host::ScopedClock scoped_clock_{&clock_};
  ScopedVirtualPlayers players_{"pipe"};
  std::shared_ptr<host::VirtualPlayerSet> set_;
  RefPtr<IDevice> device_;
  std::unique_ptr<IChannel> channel_;
};

}  // namespace ostak::test_support
