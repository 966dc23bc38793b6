// KelDeviceMsc: the device object of a player that shows itself as a USB mass-storage device
// and takes vendor commands through SCSI. It owns a copy of the player's description and,
// from the first OpenChannel on, the player's content database, which every channel of the
// device shares. With a cache folder set it also keeps the database file and the
// drive-letter file (INI section "DriveInfo") there, so that stored paths follow the player's
// drives when they come back under other letters.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "core/config_file.h"
#include "player/device.h"
#include "player/msc/msc_content_database.h"
#include "transport/scsi/msc_description.h"

namespace ostak {

// The process-wide cache folder of mass-storage players' files. It starts empty, and while it
// is empty no cache file is read or written.
void SetMscCacheFolder(const std::string& folder);
std::string MscCacheFolder();

// What a SCSI probe of a player's main drive says.
enum class MscProbe { kReady, kBusy, kGone };
MscProbe ProbeMscPlayer(char main_letter);

class KelDeviceMsc : public IDevice {
 public:
  static constexpr const char* kDriveInfoSection = "DriveInfo";

  explicit KelDeviceMsc(const MscDeviceDescription& description);
  // Writes the drive-letter file (when a cache folder is set); failures are not reported.
  ~KelDeviceMsc() override;

  void* GetHardware() override { return nullptr; }
  // kDeviceReady when the probe of the main drive succeeds, kDeviceBusy while the drive is
  // held elsewhere, else kDeviceUnusable.
  int32_t GetState() override;
  // Opens the content database (once per device; a failed open is retried once), then hands
  // out a new KelChannelMsc. A player whose drive is held elsewhere answers E_BUSY.
  HRESULT OpenChannel(IChannel** channel) override;
  // "KelDeviceMsc:" + "%08X%08X" of the player id.
  std::string GetId() override;
  HRESULT GetName(std::string* name) override;
  // "connection_type" = "msc".
  HRESULT GetProperties(RefPtr<IAttributeSet>* properties) override;
  HRESULT GetProductId(int32_t* product_id) override;

  // The cache path without extension: the cache folder joined with the sanitised
  // "%s_%s_%04X_%08X%08X" of vendor, product, product id and player id. False without folder.
  bool GetCacheFileName(std::string* path);
  HRESULT OpenCacheDatabase();
  // Reads at most 100 bytes of the drive-letter file into the document.
  HRESULT ReadLsaText(IniDocument* document);
  // The stored letter -> current letter map of the drive-letter file (empty when it is absent).
  std::map<char, char> ReadDriveLetterChanges();
  void LoadDriveInfo();

  const MscDeviceDescription& description() const { return description_; }
  // The shared content database; null before the first successful OpenCacheDatabase.
  const std::shared_ptr<MscContentDatabase>& content_database() const { return database_; }

 private:
  void WriteDriveInfo();

  MscDeviceDescription description_;
  std::shared_ptr<MscContentDatabase> database_;
  std::string cache_folder_;
};

// A new device for the description into *device (0), or E_OUTOFMEMORY.
HRESULT CreateKelDeviceMsc(const MscDeviceDescription& description, RefPtr<IDevice>* device);

}  // namespace ostak
