// The mass-storage device object (see kel_device_msc.h): probe, channel opening with the
// shared content database, the cache file names and the drive-letter file.
#include "player/msc/kel_device_msc.h"

#include <mutex>
#include <new>

#include "core/attribute_bag.h"
#include "core/file_stream.h"
#include "core/paths.h"
#include "core/streams.h"
#include "core/text.h"
#include "core/trace.h"
#include "player/msc/kel_channel_msc.h"
#include "transport/scsi/scsi_access.h"

namespace ostak {

namespace {

// Guards only the process-wide folder name. Each device copies the name when it is built and works
// without the lock from then on.
std::mutex g_cache_mutex;
std::string g_cache_folder;  // guarded by g_cache_mutex; nothing in the program sets it

// The drive-letter file holds one short line per drive; anything beyond this is not ours.
constexpr uint32_t kMaxLsaBytes = 64 * 1024;

// Takes the full integer, so the check must come before any cast to char: 321 would be cut down to
// 65 and pass as the letter A.
bool IsDriveLetter(int32_t value) { return value >= 'A' && value <= 'Z'; }

}  // namespace

// Affects only devices created afterwards. With an empty name a device has no cache files, because
// GetCacheFileName then fails.
void SetMscCacheFolder(const std::string& folder) {
  std::lock_guard<std::mutex> lock(g_cache_mutex);
  g_cache_folder = folder;
}

std::string MscCacheFolder() {
  std::lock_guard<std::mutex> lock(g_cache_mutex);
  return g_cache_folder;
}

// Only S_OK counts as ready; another success code ends up as gone. A failure to create the SCSI
// access goes through the same mapping.
MscProbe ProbeMscPlayer(char main_letter) {
  std::unique_ptr<ScsiAccess> access;
  HRESULT r = CreateScsiAccess(&access);
  if (Succeeded(r)) r = access->ProbeDrive(main_letter);
  if (r == S_OK) return MscProbe::kReady;
  return IsBusyResult(r) ? MscProbe::kBusy : MscProbe::kGone;
}

KelDeviceMsc::KelDeviceMsc(const MscDeviceDescription& description)
    : description_(description), cache_folder_(MscCacheFolder()) {}

KelDeviceMsc::~KelDeviceMsc() {
  // Gives up this object's share of the database before the letters are recorded. WriteDriveInfo
  // returns nothing, so a failed write goes unnoticed and the next start merely finds the older
  // letters or none.
  database_.reset();
  WriteDriveInfo();
}

// Probes the drive on every call; no state is remembered.
int32_t KelDeviceMsc::GetState() {
  switch (ProbeMscPlayer(description_.GetMainLetter())) {
    case MscProbe::kReady: return kDeviceReady;
    case MscProbe::kBusy: return kDeviceBusy;
    case MscProbe::kGone: break;
  }
  return kDeviceUnusable;
}

HRESULT KelDeviceMsc::OpenChannel(IChannel** channel) {
  if (channel == nullptr) return E_INVALIDARG;
  *channel = nullptr;
  // A drive held by another program answers busy at once, so that the caller's retry waits
  // for it; the channel itself keeps nothing open.
  {
    std::unique_ptr<ScsiAccess> access;
    // Only a busy answer stops the opening here. If the access object cannot be created, or the
    // drive fails to open for another reason, the method carries on to the database.
    if (Succeeded(CreateScsiAccess(&access))) {
      ScsiDriveHandle drive;
      const HRESULT opened = access->OpenDrive(description_.GetMainLetter(), &drive);
      // Closed before the result is judged, so no path leaves this block with the drive held.
      access->CloseDrive(&drive);
      if (IsBusyResult(opened)) {
        OSTAK_TRACE("player %s: drive %c: is busy (0x%08X)\n", description_.FormatIdentity().c_str(),
                    description_.GetMainLetter(), static_cast<uint32_t>(opened));
        return E_BUSY;
      }
    }
  }
  HRESULT r = OpenCacheDatabase();
  // The second try is not a plain repeat: a failed first one has deleted the database file, so a
  // damaged file costs the cached content but not the channel.
  if (Failed(r)) r = OpenCacheDatabase();
  if (Failed(r)) return r;
  // The nothrow form gives null instead of an exception, which is then reported as E_OUTOFMEMORY.
  // The device keeps no pointer to the channel it hands out.
  auto* made = new (std::nothrow) KelChannelMsc(description_, database_);
  if (made == nullptr) return E_OUTOFMEMORY;
  made->RemoveLeftovers();
  *channel = made;
  return S_OK;
}

std::string KelDeviceMsc::GetId() { return "KelDeviceMsc:" + description_.FormatIdentity(); }

HRESULT KelDeviceMsc::GetName(std::string* name) {
  if (name == nullptr) return E_INVALIDARG;
  *name = description_.GetProduct();
  return S_OK;
}

HRESULT KelDeviceMsc::GetProperties(RefPtr<IAttributeSet>* properties) {
  if (properties == nullptr) return E_INVALIDARG;
  RefPtr<IAttributeSet> bag;
  HRESULT r = AttributeBag::Create(&bag);
  if (Failed(r)) return r;
  // The output is assigned only after every step has succeeded, so a failure leaves the caller's
  // pointer as it was.
  r = bag->Clear();
  if (Failed(r)) return r;
  bag->SetString("connection_type", "msc");
  *properties = bag;
  return S_OK;
}

HRESULT KelDeviceMsc::GetProductId(int32_t* product_id) {
  if (product_id == nullptr) return E_INVALIDARG;
  *product_id = static_cast<int32_t>(description_.GetProductId());
  return S_OK;
}

// Builds the common path without extension; callers append .db or .lsa, which keeps the two files
// of a player side by side. Vendor OSTAK, product x17, ID 0x7100 and identity 0x0000000100000002
// give OSTAK_x17_7100_0000000100000002 before sanitizing. It also creates the folder as a side
// effect.
bool KelDeviceMsc::GetCacheFileName(std::string* path) {
  if (cache_folder_.empty()) return false;
  if (Failed(CreateDirectoryPath(cache_folder_))) return false;
  // Vendor and product come from the player: they become one plain file name.
  const std::string name = SanitizeFileName(
      FormatString("%s_%s_%04X_%08X%08X", description_.GetVendor().c_str(), description_.GetProduct().c_str(),
                   description_.GetProductId(), description_.GetIdentityHigh(), description_.GetIdentityLow()));
  if (name.empty()) return false;
  *path = JoinPath(cache_folder_, name);
  return true;
}

// Does nothing when the database is already open, so later channels share the first one.
HRESULT KelDeviceMsc::OpenCacheDatabase() {
  if (database_) return S_OK;
  std::string db_path;
  if (GetCacheFileName(&db_path)) db_path += ".db";
  std::unique_ptr<MscContentDatabase> opened;
  const HRESULT r = OpenMscContentDatabase(description_, db_path, &opened);
  if (Succeeded(r) && opened) database_ = std::shared_ptr<MscContentDatabase>(std::move(opened));
  // Must follow the assignment above, because the letter changes are applied to database_; without
  // one it returns early.
  LoadDriveInfo();
  if (Failed(r) || !database_) {
    database_.reset();
    // The retry starts from an empty database.
    if (!db_path.empty()) RemoveFile(db_path);
    return Failed(r) ? r : E_FAIL;
  }
  return r;
}

HRESULT KelDeviceMsc::ReadLsaText(IniDocument* document) {
  std::string path;
  if (!GetCacheFileName(&path)) return E_FAIL;
  path += ".lsa";
  std::unique_ptr<ISeekableStream> file;
  HRESULT r = OpenFileStream(path, kFileRead, &file);
  if (Failed(r)) return r;
  // The whole file: a cut-off last line would read as a wrong letter.
  std::string text;
  char chunk[4096];
  for (;;) {
    uint32_t got = 0;
    r = file->Read(chunk, sizeof chunk, &got);
    if (Failed(r)) return r;
    text.append(chunk, got);
    // Tested after the append, so bytes that arrive together with S_FALSE are kept.
    if (r == S_FALSE || got == 0) break;
    if (text.size() > kMaxLsaBytes) return E_CORRUPT_DATA;
  }
  document->Parse(text);
  return S_OK;
}

// Maps old letters to new ones for drives that moved. A drive stored as 69 (E) and now at F gives
// E to F. Records are looked up by the drive's encoded key, not by its letter. An unreadable file
// gives an empty map, which means no change.
std::map<char, char> KelDeviceMsc::ReadDriveLetterChanges() {
  std::map<char, char> changes;
  IniDocument document;
  if (Failed(ReadLsaText(&document))) return changes;
  for (const MscDriveRecord& drive : description_.GetDrives()) {
    int32_t stored = 0;
    if (!document.GetInt(kDriveInfoSection, drive.HexEncode(), &stored)) continue;
    if (!IsDriveLetter(stored)) continue;  // not a letter this file could have held
    if (static_cast<char>(stored) != drive.GetLetter()) changes[static_cast<char>(stored)] = drive.GetLetter();
  }
  return changes;
}

void KelDeviceMsc::LoadDriveInfo() {
  const std::map<char, char> changes = ReadDriveLetterChanges();
  if (changes.empty() || !database_) return;
  // All changes go over in one call. If two drives swapped E and F, applying the moves one after
  // the other would put both sets of paths under the same letter.
  const HRESULT r = database_->RewriteDriveLetters(changes);
  if (Failed(r))
    OSTAK_TRACE("stored paths of player %s not moved to the new drive letters: 0x%08X\n",
                description_.FormatIdentity().c_str(), static_cast<uint32_t>(r));
}

// Records the letters of this session for ReadDriveLetterChanges to compare with next time. They
// are stored as numbers, E as 69, and the file is truncated first so that no old lines remain
// behind the new text.
void KelDeviceMsc::WriteDriveInfo() {
  std::string path;
  if (!GetCacheFileName(&path)) return;
  path += ".lsa";
  IniDocument document;
  for (const MscDriveRecord& drive : description_.GetDrives())
    document.SetInt(kDriveInfoSection, drive.HexEncode(), static_cast<uint8_t>(drive.GetLetter()));
  if (Failed(CreateDirectoryPath(GetDirectory(path)))) return;
  std::unique_ptr<ISeekableStream> file;
  if (Failed(OpenFileStream(path, kFileWrite | kFileCreate | kFileTruncate, &file))) return;
  const std::string text = document.Write();
  if (Succeeded(WriteFully(file.get(), text.data(), static_cast<uint32_t>(text.size())))) file->Flush();
}

// The cache folder is copied during this construction, so SetMscCacheFolder has to be called
// before it.
HRESULT CreateKelDeviceMsc(const MscDeviceDescription& description, RefPtr<IDevice>* device) {
  if (device == nullptr) return E_INVALIDARG;
  return CreateInto<KelDeviceMsc, IDevice>(device, description);
}

}  // namespace ostak
