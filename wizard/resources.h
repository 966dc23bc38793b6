// The wizard's resources: the string table and the binary resources compiled into the
// program (the firmware image of type "FIRMWARE"), looked up by type and id as the program
// looks them up on every platform.
#pragma once

#include <QString>
#include <cstddef>
#include <cstdint>

#include "core/result.h"

namespace ostak::wizard {

// String ids.
enum StringId : int {
  kIdsCancelUpgrade = 103,
  kIdsCaption = 104,
  kIdsWelcomeVersion = 105,
  kIdsWelcomeBattery = 106,
  kIdsNoPlayers = 8269,
  kIdsUnknownPlayerName = 8270,
  kIdsUnknownVersion = 8271,
  kIdsColumnPlayer = 8272,
  kIdsColumnVersion = 8273,
  kIdsNotRecoveryMode = 8278,
  kIdsConfirmFormat = 8279,
  kIdsUpgradeSucceeded = 8281,
  kIdsUpgradeFailed = 8282,
};

// Fixed texts of the dialogs that are not in the string table.
inline constexpr const char* kFirmwareVersionText = "1.11";
inline constexpr const char* kTextRefresh = "Refresh";
inline constexpr const char* kTextFormatBox = "Also remove all content from the player (format)";
inline constexpr const char* kTextFlashInfo =
    "The upgrade is being applied to your player now. Do not unplug the USB cable or power off the player until it "
    "is complete.";
inline constexpr const char* kTextCompleteInitial = "The upgrade has been applied successfully.";
inline constexpr const char* kTextDetailsInitial = "Details";

// The English text of a string id; empty for an unknown id.
QString LoadString(int id);
// Message-style insertion: every "%1" becomes the argument.
QString FormatMessage1(const QString& text, const QString& arg);

// Resource id of the firmware image of group 0; group n is kFirmwareResourceBase + n.
constexpr uint16_t kFirmwareResourceBase = 8269;

struct ResourceBytes {
  const uint8_t* data = nullptr;
  size_t size = 0;
};

// Finds a compiled-in resource. Answers 0 with the bytes, or the Windows-form failure:
// 0x80070715 (type unknown) or 0x80070716 (no resource of that id).
HRESULT FindResource(const char* type, uint16_t id, ResourceBytes* out);

}  // namespace ostak::wizard
