// Fakes for the wizard's tests: a device and channel that answer from a script, a finder
// that reports a fixed list of devices, and a worker that only records what the sheet asks.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "player/device.h"
#include "wizard/upgrade_thread.h"

namespace ostak::wizard::testing {

struct ChannelScript {
  int32_t product_id = 0x7100;
  HRESULT product_id_result = S_OK;
  HRESULT info_result = S_OK;
  std::string name = "x17";
  std::string version = "1.02";
  std::string serial = "SN1";
  std::string capabilities = ";firmware;";
  HRESULT format_result = S_OK;
  HRESULT upgrade_result = S_OK;
  uint32_t progress_blocks = 0;  // Progress calls made by UpgradeFirmware
};

struct ChannelLog {
  int formats = 0;
  int upgrades = 0;
  uint32_t upgrade_flags = 0;
  uint64_t image_size = 0;
  std::vector<uint8_t> image;
  std::vector<std::string> calls;  // in order: "format", "upgrade"
};

class FakeChannel : public IChannel {
 public:
  FakeChannel(const ChannelScript& script, ChannelLog* log) : script_(script), log_(log) {}
  int32_t GetState() override { return kChannelReady; }
  HRESULT GetProductId(int32_t* id) override {
    *id = script_.product_id;
    return script_.product_id_result;
  }
  HRESULT GetDeviceInfo(AttributeBagHolder* info) override {
    if (Failed(script_.info_result)) return script_.info_result;
    info->SetString("name", script_.name);
    info->SetString("firmware_version", script_.version);
    info->SetString("serial", script_.serial);
    if (!script_.capabilities.empty()) info->SetString("capabilities", script_.capabilities);
    return S_OK;
  }
  HRESULT Format(uint32_t, IProgressSink* sink) override {
    ++log_->formats;
    log_->calls.push_back("format");
    if (sink) sink->Progress(1, 1);
    return script_.format_result;
  }
  HRESULT UpgradeFirmware(ISeekableStream* image, uint32_t flags, IProgressSink* sink) override {
    ++log_->upgrades;
    log_->calls.push_back("upgrade");
    log_->upgrade_flags = flags;
    image->GetSize(&log_->image_size);
    log_->image.resize(static_cast<size_t>(log_->image_size));
    uint32_t got = 0;
    image->Read(log_->image.data(), static_cast<uint32_t>(log_->image.size()), &got);
    log_->image.resize(got);
    for (uint32_t i = 1; i <= script_.progress_blocks; ++i) sink->Progress(i, script_.progress_blocks);
    return script_.upgrade_result;
  }

 private:
  ChannelScript script_;
  ChannelLog* log_;
};

class FakeDevice : public IDevice {
 public:
  explicit FakeDevice(ChannelScript script = {}) : script_(std::move(script)) {}
  void* GetHardware() override { return nullptr; }
  int32_t GetState() override { return kDeviceReady; }
  HRESULT OpenChannel(IChannel** channel) override {
    ++opens;
    if (busy_opens > 0) {
      --busy_opens;
      return E_BUSY;
    }
    if (Failed(open_result)) return open_result;
    *channel = new FakeChannel(script_, &log);
    return S_OK;
  }
  std::string GetId() override { return "fake"; }
  HRESULT GetName(std::string* name) override {
    *name = script_.name;
    return S_OK;
  }
  HRESULT GetProperties(RefPtr<IAttributeSet>*) override { return E_NOTIMPL; }
  HRESULT GetProductId(int32_t* id) override {
    *id = script_.product_id;
    return S_OK;
  }

  ChannelScript script_;
  ChannelLog log;
  int opens = 0;
  int busy_opens = 0;  // answers busy this many times (< 0: always)
  HRESULT open_result = S_OK;
};

class FakeFinder : public IDeviceFinder {
 public:
  FakeFinder(IDeviceListener* listener, std::vector<RefPtr<IDevice>> devices, std::vector<int32_t>* asked)
      : listener_(listener), devices_(std::move(devices)), asked_(asked) {}
  HRESULT FindByProductId(int32_t id) override {
    if (asked_) asked_->push_back(id);
    for (auto& d : devices_) {
      int32_t pid = 0;
      d->GetProductId(&pid);
      if (pid == id) listener_->DeviceFound(d);
    }
    return S_OK;
  }
  HRESULT FindAll() override { return E_NOTIMPL; }

 private:
  IDeviceListener* listener_;
  std::vector<RefPtr<IDevice>> devices_;
  std::vector<int32_t>* asked_;
};

// Records the sheet's requests; the test plays the worker's reports itself.
class FakeWorker : public IUpgradeWorker {
 public:
  void SetTargets(QObject* ui_receiver, CallbackTarget callback) override {
    receiver = ui_receiver;
    target = callback;
  }
  void Start() override { ++starts; }
  void PostScan() override { ++scans; }
  void PostUpgrade(const PlayerRecord& record) override {
    ++upgrades;
    last_upgrade = record;
  }
  void Terminate(int exit_code) override {
    ++*terminates;
    *terminate_code = exit_code;
  }

  QObject* receiver = nullptr;
  CallbackTarget target;
  int starts = 0;
  int scans = 0;
  int upgrades = 0;
  // Outlives the worker, which the sheet owns and destroys.
  std::shared_ptr<int> terminates = std::make_shared<int>(0);
  std::shared_ptr<int> terminate_code = std::make_shared<int>(-1);
  PlayerRecord last_upgrade;
};

}  // namespace ostak::wizard::testing
