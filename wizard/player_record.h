// PlayerRecord: the wizard's description of one found player, passed from the scan job to
// the list, from the list to the sheet and from the sheet to the upgrade job.
#pragma once

#include <cstdint>
#include <string>

#include "core/object.h"
#include "player/device.h"

namespace ostak::wizard {

// Flags: the low two bits go to IChannel::UpgradeFirmware; kFlagFormat asks for a format first.
constexpr uint32_t kRecordDefaultFlags = 3;
constexpr uint32_t kFlagFormat = 0x100;

class PlayerRecord {
 public:
  PlayerRecord() { Reset(); }
  PlayerRecord(const PlayerRecord& other) = default;
  PlayerRecord& operator=(const PlayerRecord& other);
  ~PlayerRecord() = default;

  void Reset();
  bool HasDevice() const { return static_cast<bool>(device); }

  RefPtr<IDevice> device;
  std::string name;
  int32_t product_id = 0;
  int32_t group = 0;
  std::string firmware_version;
  std::string serial;
  uint32_t flags = kRecordDefaultFlags;
};

}  // namespace ostak::wizard
