// The string table and the lookup of compiled-in binary resources.
#include "wizard/resources.h"

#include <cstring>

namespace ostak::wizard {

// Defined by the generated source that embeds the firmware image.
struct EmbeddedResource {
  const char* type;
  uint16_t id;
  const uint8_t* begin;
  const uint8_t* end;
};
extern const EmbeddedResource kEmbeddedResources[];
extern const size_t kEmbeddedResourceCount;

namespace {
constexpr uint32_t kErrorResourceTypeNotFound = 1813;
constexpr uint32_t kErrorResourceNameNotFound = 1814;
}  // namespace

QString LoadString(int id) {
  switch (id) {
    case kIdsCancelUpgrade:
      return QStringLiteral(
          "Are you sure you wish to cancel the upgrade process?\n\nCancelling a partially complete upgrade can cause "
          "your player to become unoperational until you successfully complete an upgrade.");
    case kIdsCaption: return QStringLiteral("Veltrane Firmware Wizard");
    case kIdsWelcomeVersion:
      return QStringLiteral("This wizard will allow you to transfer firmware version %1 to your Veltrane player.");
    case kIdsWelcomeBattery:
      return QStringLiteral(
          "Before starting the upgrade you should ensure that your player contains a new or fully charged battery, "
          "is connected to your computer via USB and is switched on.");
    case kIdsNoPlayers: return QStringLiteral("No players could be found.");
    case kIdsUnknownPlayerName: return QStringLiteral("Player");
    case kIdsUnknownVersion: return QStringLiteral("Unavailable");
    case kIdsColumnPlayer: return QStringLiteral("Player");
    case kIdsColumnVersion: return QStringLiteral("Current Version");
    case kIdsNotRecoveryMode:
      return QStringLiteral(
          "The player was not in \"recovery mode\". Please use the Back button and follow the on-screen "
          "instructions.");
    case kIdsConfirmFormat:
      return QStringLiteral(
          "Are you sure you want to format your player?\n\nFormatting the player removes your music, playlists and "
          "settings.");
    case kIdsUpgradeSucceeded: return QStringLiteral("The upgrade has been applied successfully.");
    case kIdsUpgradeFailed: return QStringLiteral("The upgrade was unsuccessful.");
    default: return {};
  }
}

QString FormatMessage1(const QString& text, const QString& arg) {
  QString out = text;
  out.replace(QStringLiteral("%1"), arg);
  return out;
}

HRESULT FindResource(const char* type, uint16_t id, ResourceBytes* out) {
  bool type_known = false;
  for (size_t i = 0; i < kEmbeddedResourceCount; ++i) {
    const EmbeddedResource& r = kEmbeddedResources[i];
    if (std::strcmp(r.type, type) != 0) continue;
    type_known = true;
    if (r.id != id) continue;
    out->data = r.begin;
    out->size = static_cast<size_t>(r.end - r.begin);
    return S_OK;
  }
  return HResultFromWin32(type_known ? kErrorResourceNameNotFound : kErrorResourceTypeNotFound);
}

}  // namespace ostak::wizard
