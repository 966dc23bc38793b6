// PlayerRecord's reset and assignment.
#include "wizard/player_record.h"

namespace ostak::wizard {

PlayerRecord& PlayerRecord::operator=(const PlayerRecord& other) {
  if (this == &other) return *this;
  device = other.device;  // takes the new reference before dropping the old one
  name = other.name;
  product_id = other.product_id;
  group = other.group;
  firmware_version = other.firmware_version;
  serial = other.serial;
  flags = other.flags;
  return *this;
}

void PlayerRecord::Reset() {
  device.Reset();
  name.clear();
  firmware_version.clear();
  serial.clear();
  product_id = 0;
  group = 0;
  flags = kRecordDefaultFlags;
}

}  // namespace ostak::wizard
