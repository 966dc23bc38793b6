// The mass-storage channel's device-level slots (see kel_channel_msc.h). Every slot that talks
// to the player creates its own SCSI back-end, calls it with the main drive letter and releases
// it, then maps the failure (a player that no longer answers gives 0xC0049026).
#include "player/msc/kel_channel_msc.h"

#include <cstdio>

#include "core/attribute_bag.h"
#include "core/paths.h"
#include "core/text.h"
#include "core/trace.h"
#include "player/device.h"
#include "player/fid_list.h"
#include "player/msc/kel_device_msc.h"
#include "player/storage_allocator.h"
#include "transport/device_helpers.h"
#include "transport/scsi/scsi_access.h"

namespace ostak {

namespace {

// One row of a bit-to-token table. AddTokens tests the word with a plain AND, so a row applies as
// soon as the word shares a bit with it.
struct BitToken {
  uint32_t bit;
  const char* token;
};

// Capability bits in the order their tokens are listed ("tuner_record" before "voice_record").
constexpr BitToken kCapabilityTokens[] = {
    {0x00000800, "read_content"},     {0x00002000, "audible"},      {0x00004000, "utf8"},
    {0x00008000, "rewrite_metadata"}, {0x00010000, "file_replace"}, {0x00020000, "playlists"},
    {0x00080000, "tuner_record"},     {0x00040000, "voice_record"}, {0x00100000, "album_art"},
};

// Tokens are offered in row order, not bit order: a word of 0x083 gives mp3, then mp2, then wma.
// Moving a row changes the order of the resulting list.
constexpr BitToken kCodecTokens[] = {
    {0x001, "mp3"},  {0x080, "mp2"},    {0x100, "mp1"},  {0x002, "wma"}, {0x004, "acelp"}, {0x008, "wave-ima-adpcm"},
    {0x010, "wave"}, {0x020, "vorbis"}, {0x040, "flac"},
};

constexpr BitToken kImageFormatTokens[] = {
    {0x01, "jpg"}, {0x02, "png"}, {0x04, "bmp"}, {0x08, "gif"}, {0x10, "tiff"},
};

// The table is taken by reference so that its length N is deduced and a new row needs no count to
// be updated. Bits of the word that have no row are ignored without an error.
template <size_t N>
void AddTokens(std::string& list, uint32_t word, const BitToken (&table)[N]) {
  for (const BitToken& row : table) {
    if (word & row.bit) TokenListAdd(list, row.token);
  }
}

// Naming-scheme defaults of players that do not report their own.
struct NamingFallback {
  uint32_t product_id;
  const char* prefix;
  // Zero counts as "no class" in GetDeviceInfo, so a row needs a nonzero class as well as a prefix
  // to have any effect.
  uint32_t device_class;
};
// Searched by product id, and only for players with the family's USB vendor id whose description
// lacks a prefix or a class.
constexpr NamingFallback kNamingFallbacks[] = {
    {0x503D, "XQB", 7},  {0x503E, "XQC", 8},  {0x503F, "XQC", 8},
    {0x5041, "XQE", 14}, {0x5042, "XQG", 13}, {0x5224, "XQF", 10},
};

constexpr uint32_t kFamilyUsbVendorId = 0x045A;
// Inclusive limit: a count of 4000 is passed on, 4001 is refused before a back-end is created.
constexpr uint32_t kMaxVendor117Count = 4000;
constexpr uint32_t kRecoveryFlag = 0x10;
// Either bit alone is enough to keep the player connected after a firmware write.
constexpr uint32_t kNoEjectFlags = 0x08 | 0x20;
// Reported as the block size when the drive's real cluster size cannot be read, so that
// "block_size" is never zero.
constexpr uint32_t kDefaultBlockSize = 512;

using Backend = std::unique_ptr<ScsiAccess>;

// One player operation: a back-end from the factory, the call, the back-end released.
template <typename Call>
HRESULT WithBackend(bool direct, Call&& call) {
  // Held in a local, so the back-end is destroyed on return, after the result of the call has been
  // obtained. The call must not keep a reference to it.
  Backend access;
  // The flag only selects the factory. A factory failure is returned without running the call, and
  // callers pass it through MapFailure like a failure of the command itself.
  const HRESULT made = direct ? CreateScsiAccessDirect(&access) : CreateScsiAccess(&access);
  if (Failed(made)) return made;
  return call(*access);
}

// Each byte holds two decimal digits as hex nibbles, so printing in hex gives the readable
// version: 0x0213 becomes "2.13" and 0x0105 becomes "1.05". Bits above the low 16 are dropped.
std::string VersionText(uint32_t bcd) { return FormatString("%x.%02x", (bcd >> 8) & 0xFF, bcd & 0xFF); }

}  // namespace

// The first two tokens are added whatever the word holds, so finding "rewrite_metadata" in the
// list does not prove that bit 0x8000 was set.
std::string MscCapabilityTokens(uint32_t capability_word) {
  std::string list;
  TokenListAdd(list, "firmware");
  TokenListAdd(list, "rewrite_metadata");
  AddTokens(list, capability_word, kCapabilityTokens);
  return list;
}

std::string MscCodecTokens(uint32_t codec_word) {
  std::string list;
  TokenListNormalize(list);
  AddTokens(list, codec_word, kCodecTokens);
  return list;
}

std::string MscImageFormatTokens(uint32_t image_format_word) {
  std::string list;
  TokenListNormalize(list);
  AddTokens(list, image_format_word, kImageFormatTokens);
  return list;
}

// The database may be null: the device-level slots do not use it, and Source() then answers null
// to the content slots.
KelChannelMsc::KelChannelMsc(const MscDeviceDescription& description, std::shared_ptr<MscContentDatabase> database)
    : description_(description), database_(std::move(database)) {}

KelChannelMsc::~KelChannelMsc() = default;

// Only the low 16 bits select a drive, so 0x00010001 means index 1 just as 1 does. With an empty
// drive list every storage is out of range.
bool KelChannelMsc::StorageInRange(uint32_t storage) const {
  return (storage & 0xFFFF) < description_.GetDrives().size();
}

// Indexes the drive list without a check of its own; callers must have passed StorageInRange
// first.
std::string KelChannelMsc::DriveRoot(uint32_t storage) const {
  return description_.GetDrives()[storage & 0xFFFF].FormatDriveRoot();
}

// Success codes, S_FALSE included, pass through untouched, and the probe runs only for a failure.
// A result already mapped to E_PLAYER_GONE returns at once, so mapping twice costs no second
// probe.
HRESULT KelChannelMsc::MapFailure(HRESULT result) {
  if (!Failed(result) || result == E_PLAYER_GONE) return result;
  if (GetState() == kChannelGone) return E_PLAYER_GONE;
  return NormalizeBusyResult(result);
}

// Probes the main drive on each call and caches nothing, so the answer can change between two
// calls. Leaving the switch means gone, which also covers a probe value without a case.
int32_t KelChannelMsc::GetState() {
  switch (ProbeMscPlayer(description_.GetMainLetter())) {
    case MscProbe::kReady: return kChannelReady;
    case MscProbe::kBusy: return kChannelBusy;
    case MscProbe::kGone: break;
  }
  return kChannelGone;
}

HRESULT KelChannelMsc::EnumerateStorages(IChannelVisitor* visitor) {
  if (visitor == nullptr) return E_INVALIDARG;
  HRESULT result = S_OK;
  // With no drives the loop does not run and the answer is S_OK without a visit.
  const uint32_t count = static_cast<uint32_t>(description_.GetDrives().size());
  for (uint32_t i = 0; i < count; ++i) {
    // A fresh holder for each drive keeps one drive's attributes from showing up in the next
    // drive's visit.
    AttributeBagHolder holder;
    result = GetStorageInfo(i, &holder);
    if (result == S_OK) result = visitor->Visit(holder) ? S_OK : S_FALSE;
  }
  return MapFailure(result);
}

// Fills a bag the caller already holds; a holder without one is refused, not given a new one. The
// index is checked first, so a bad index wins over a bad pointer.
HRESULT KelChannelMsc::GetStorageInfo(uint32_t storage, AttributeBagHolder* info) {
  if (!StorageInRange(storage)) return E_OUT_OF_RANGE;
  if (info == nullptr || info->get() == nullptr) return E_INVALIDARG;
  const MscDriveRecord& drive = description_.GetDrives()[storage & 0xFFFF];
  IAttributeSet* bag = info->get();
  bag->SetInt("storage_type", static_cast<int32_t>(drive.GetStorageType()));
  bag->SetInt("storage_index", static_cast<int32_t>(storage & 0xFFFF));
  bag->SetString("serial", AnsiToUtf8(drive.HexEncode()));
  bag->SetBinary("serial_raw", drive.Serial().data(), static_cast<int32_t>(drive.Serial().size()));
  bag->SetString("name", AnsiToUtf8(drive.GetSecondName()));
  // The cast through uint8_t keeps a plain char from being sign-extended into a negative number.
  bag->SetInt("drive_letter", static_cast<uint8_t>(drive.GetLetter()));

  const std::string root = drive.FormatDriveRoot();
  uint64_t total = 0, free_bytes = 0, used = 0;
  uint32_t cluster = 0;
  // All or nothing: both queries must succeed and the cluster size must be nonzero, because the
  // block counts below divide by it.
  const bool sized = Succeeded(GetDiskSpace(root, &total, &free_bytes, &used)) &&
                     Succeeded(GetClusterSize(root, &cluster)) && cluster != 0;
  // A drive whose sizes cannot be read is still described, with S_OK, zero sizes and the default
  // block size. This also discards totals that were read before the cluster query failed.
  if (!sized) {
    total = free_bytes = used = 0;
    cluster = kDefaultBlockSize;
  }
  bag->SetInt64("size_in_bytes", static_cast<int64_t>(total));
  bag->SetInt64("free_in_bytes", static_cast<int64_t>(free_bytes));
  bag->SetInt64("used_in_bytes", static_cast<int64_t>(used));
  bag->SetInt64("bad_in_bytes", 0);
  bag->SetInt("block_size", static_cast<int32_t>(cluster));
  // Integer division drops a partial last cluster: 1,000,000,000 bytes in 32,768-byte clusters
  // give 30,517 blocks. The byte sizes above stay exact.
  bag->SetInt("size_in_blocks", sized ? static_cast<int32_t>(total / cluster) : 0);
  bag->SetInt("free_in_blocks", sized ? static_cast<int32_t>(free_bytes / cluster) : 0);
  bag->SetInt("used_in_blocks", sized ? static_cast<int32_t>(used / cluster) : 0);
  bag->SetInt("bad_in_blocks", 0);
  return S_OK;
}

// Answers from the description stored at construction and sends the player nothing, which is why
// no result goes through MapFailure here.
HRESULT KelChannelMsc::GetDeviceInfo(AttributeBagHolder* info) {
  if (info == nullptr || info->get() == nullptr) return E_INVALIDARG;
  IAttributeSet* bag = info->get();
  const MscDeviceDescription& d = description_;

  const std::string codecs = MscCodecTokens(d.GetCodecMask());
  // The key is left out when the player reports no image formats, so readers must cope with its
  // absence. "codecs" is set even when its list has no tokens.
  if (d.GetImageFormats() != 0) bag->SetString("image_formats", MscImageFormatTokens(d.GetImageFormats()));
  bag->SetString("codecs", codecs);
  bag->SetInt("device_id", static_cast<int32_t>(d.GetProductId()));
  bag->SetString("name", AnsiToUtf8(d.GetProduct()));
  bag->SetString("manufacturer", AnsiToUtf8(d.GetVendor()));
  // Here "serial_raw" holds the bytes of the same UTF-8 text as "serial", whereas in
  // GetStorageInfo it holds the drive's own serial bytes.
  const std::string serial = AnsiToUtf8(d.FormatIdentity());
  bag->SetString("serial", serial);
  bag->SetBinary("serial_raw", serial.data(), static_cast<int32_t>(serial.size()));
  bag->SetInt("device_generation", 1);
  // The sign test checks bit 31 of the capability word. When it is clear, the "recovery" key is
  // absent rather than 0.
  if (static_cast<int32_t>(d.GetCapabilities()) < 0) bag->SetInt("recovery", 1);
  bag->SetString("capabilities", MscCapabilityTokens(d.GetCapabilities()));
  bag->SetInt("max_playlist_name", 260);
  bag->SetString("connection_type", "msc");
  bag->SetString("boot_version", AnsiToUtf8(VersionText(d.GetBootVersion())));
  bag->SetInt("boot_version_bcd", static_cast<int32_t>(d.GetBootVersion()));
  bag->SetString("firmware_version", AnsiToUtf8(VersionText(d.GetFirmwareVersion())));
  // Width and height are published as a pair; if either is zero, neither key is set.
  if (d.GetPreferredImageWidth() != 0 && d.GetPreferredImageHeight() != 0) {
    bag->SetInt("preferred_image_width", static_cast<int32_t>(d.GetPreferredImageWidth()));
    bag->SetInt("preferred_image_height", static_cast<int32_t>(d.GetPreferredImageHeight()));
  }
  bag->SetInt("hwrev", static_cast<int32_t>(d.GetHardwareRevision()));

  if (d.GetUsbVendorId() == kFamilyUsbVendorId) {
    std::string prefix = d.GetNamingPrefix();
    uint32_t device_class = d.GetNamingClass();
    // If either half is missing, both are taken from the table, so a prefix is never combined with
    // another source's class. Product 0x5041 without a prefix gets "XQE" and 14 even if it
    // reported a class.
    if (prefix.empty() || device_class == 0) {
      for (const NamingFallback& row : kNamingFallbacks) {
        if (row.product_id == d.GetProductId()) {
          prefix = row.prefix;
          device_class = row.device_class;
          break;
        }
      }
    }
    // Tested again because a product without a table row keeps its incomplete values. Such a
    // player gets no vns keys, only the trace, and the call still succeeds.
    if (!prefix.empty() && device_class != 0) {
      const uint32_t f = d.GetFirmwareVersion();
      // Turns the packed decimal digits into numbers: firmware 0x1234 gives major 10*1+2 = 12 and
      // minor 10*3+4 = 34, where reading the bytes directly would give 18 and 52.
      const int32_t major = static_cast<int32_t>(10 * ((f >> 12) & 0xF) + ((f >> 8) & 0xF));
      const int32_t minor = static_cast<int32_t>(10 * ((f >> 4) & 0xF) + (f & 0xF));
      bag->SetString("vns_prefix", AnsiToUtf8(prefix));
      bag->SetString("vns_version", FormatVnsVersion(static_cast<int32_t>(device_class), major, minor, 0));
    } else {
      OSTAK_TRACE("NO VNS INFORMATION FOR PLAYER ID %x. THIS IS VERY VERY BAD.\n", d.GetProductId());
    }
  }
  return S_OK;
}

HRESULT KelChannelMsc::Format(uint32_t storage, IProgressSink* sink) {
  if (!StorageInRange(storage)) return E_OUT_OF_RANGE;
  // DriveRoot indexes the drive list, so the range check has to come first.
  return MapFailure(FormatDrive(DriveRoot(storage), sink));
}

HRESULT KelChannelMsc::UpgradeFirmware(ISeekableStream* image, uint32_t flags, IProgressSink* sink) {
  if (image == nullptr) return E_BAD_PARAMETER;
  uint64_t size = 0;
  // Only the outcome of this call matters: a stream that cannot tell its size is turned away
  // before a back-end exists. The value itself is not passed on.
  HRESULT r = image->GetSize(&size);
  if (Failed(r)) return r;
  Backend access;
  r = CreateScsiAccess(&access);
  if (Failed(r)) return r;
  // Changes the local copy of the flags, which both the write and the eject test below then see.
  // The added bit 0x10 is outside the no-eject mask, so recovery mode alone does not prevent the
  // eject.
  if (description_.IsRecoveryMode()) flags |= kRecoveryFlag;
  r = access->WriteFirmware(description_.GetMainLetter(), description_.GetDrives(), flags, image, sink);
  // The back-end must be gone before the eject; without this reset it would live until the method
  // returns.
  access.reset();
  // For example flags 0x10 eject, while 0x18 does not, because 0x08 is set. The outcome of the
  // eject is not looked at, so the caller gets the result of the write.
  if (Succeeded(r) && (flags & kNoEjectFlags) == 0) {
    EjectUsbDevice(description_.GetUsbVendorId(), description_.GetProductId(), description_.GetIdentityLow(),
                   description_.GetIdentityHigh());
  }
  if (Failed(r))
    OSTAK_TRACE("firmware upgrade of player %s failed: 0x%08X\n", description_.FormatIdentity().c_str(),
                static_cast<uint32_t>(r));
  // Not passed through MapFailure, which could replace the write's specific code with
  // E_PLAYER_GONE or a busy code.
  return r;
}

HRESULT KelChannelMsc::SetClockFromLocalTime(int64_t utc_seconds) {
  return SetClock(LocalClockValue(utc_seconds), utc_seconds);  // mapped there
}

HRESULT KelChannelMsc::SetClock(int64_t local_time, int64_t utc_time) {
  const char letter = description_.GetMainLetter();
  // Both times are narrowed to 32 bits for the command. Like Commit and UpgradeFirmware, this slot
  // uses CreateScsiAccess, not the direct factory.
  return MapFailure(WithBackend(false, [&](ScsiAccess& a) {
    return a.SetClock(letter, static_cast<uint32_t>(local_time), static_cast<uint32_t>(utc_time));
  }));
}

HRESULT KelChannelMsc::GetProductId(int32_t* product_id) {
  if (product_id == nullptr) return E_INVALIDARG;
  *product_id = static_cast<int32_t>(description_.GetProductId());
  return S_OK;
}

HRESULT KelChannelMsc::CreateStorageAllocator(uint32_t storage, std::unique_ptr<IStorageAllocator>* allocator) {
  if (!StorageInRange(storage)) return E_OUT_OF_RANGE;
  if (allocator == nullptr) return E_INVALIDARG;
  // The storage number is only validated; it is not handed to the allocator.
  return CreateMscStorageAllocator(allocator);
}

HRESULT KelChannelMsc::CreateFidList(RefPtr<IFidList>* list) {
  if (list == nullptr) return E_INVALIDARG;
  return CreateMscFidList(list);
}

// The argument is ignored: the back-end receives the whole drive list whichever value is passed.
HRESULT KelChannelMsc::Commit(uint32_t) {
  const char letter = description_.GetMainLetter();
  return MapFailure(WithBackend(false, [&](ScsiAccess& a) { return a.FlushDrives(letter, description_.GetDrives()); }));
}

HRESULT KelChannelMsc::GetButtonInfo(AttributeBagHolder* info) {
  const char letter = description_.GetMainLetter();
  // From this slot on, each one that talks to the player asks for the direct back-end (true).
  return MapFailure(WithBackend(true, [&](ScsiAccess& a) { return a.GetButtonInfo(letter, info); }));
}

HRESULT KelChannelMsc::VendorCommand119(uint16_t value, uint8_t byte) {
  const char letter = description_.GetMainLetter();
  return MapFailure(WithBackend(true, [&](ScsiAccess& a) { return a.VendorCommand119(letter, value, byte); }));
}

HRESULT KelChannelMsc::GetWordList(std::vector<uint32_t>* words) {
  const char letter = description_.GetMainLetter();
  return MapFailure(WithBackend(true, [&](ScsiAccess& a) { return a.ReadInfo128(letter, words); }));
}

HRESULT KelChannelMsc::RunMemoryTest(uint32_t a, uint32_t b) {
  const char letter = description_.GetMainLetter();
  // The back-end parameter is called s because a is already a captured argument; the same holds
  // for VendorCommand117 and VendorCommand146.
  return MapFailure(WithBackend(true, [&](ScsiAccess& s) { return s.RunMemoryTest(letter, a, b); }));
}

HRESULT KelChannelMsc::GetDiskInfo(AttributeBagHolder* info) {
  const char letter = description_.GetMainLetter();
  return MapFailure(WithBackend(true, [&](ScsiAccess& a) { return a.GetDiskInfo(letter, info); }));
}

HRESULT KelChannelMsc::GetBatteryInfo(AttributeBagHolder* info) {
  const char letter = description_.GetMainLetter();
  return MapFailure(WithBackend(true, [&](ScsiAccess& a) { return a.GetBatteryTelemetry(letter, info); }));
}

HRESULT KelChannelMsc::VendorCommand117(uint32_t a, uint32_t count, uint32_t c) {
  // Returned unmapped: a bad argument says nothing about the player, so no probe is spent on it.
  if (count > kMaxVendor117Count) return E_OUT_OF_RANGE;
  const char letter = description_.GetMainLetter();
  return MapFailure(WithBackend(true, [&](ScsiAccess& s) { return s.VendorCommand117(letter, a, count, c); }));
}

HRESULT KelChannelMsc::SendText(const std::string& text, uint32_t value) {
  const char letter = description_.GetMainLetter();
  return MapFailure(WithBackend(true, [&](ScsiAccess& a) { return a.SendText(letter, text, value); }));
}

HRESULT KelChannelMsc::GetCounterMinutes(int32_t* minutes) {
  if (minutes == nullptr) return E_INVALIDARG;
  const char letter = description_.GetMainLetter();
  // Received in a local so that the caller's value stays as it was when the command fails.
  uint32_t value = 0;
  const HRESULT r = WithBackend(true, [&](ScsiAccess& a) { return a.GetCounterMinutes(letter, &value); });
  if (Succeeded(r)) *minutes = static_cast<int32_t>(value);
  return MapFailure(r);
}

HRESULT KelChannelMsc::VendorCommand145(uint32_t word) {
  const char letter = description_.GetMainLetter();
  return MapFailure(WithBackend(true, [&](ScsiAccess& a) { return a.VendorCommand145(letter, word); }));
}

HRESULT KelChannelMsc::ResetSettings() {
  const char letter = description_.GetMainLetter();
  const HRESULT r = WithBackend(true, [&](ScsiAccess& a) { return a.ResetSettings(letter); });
  // The files go only once the player has accepted the reset, so a failed command leaves them in
  // place. Whether they could be removed does not affect the result. The emptiness test protects
  // front(), which needs at least one drive.
  if (Succeeded(r) && !description_.GetDrives().empty()) {
    const std::string root = description_.GetDrives().front().FormatDriveRoot();
    ForceRemoveFile(root + ".PLAYING");
    ForceRemoveFile(root + ".SETTINGS");
  }
  return MapFailure(r);
}

HRESULT KelChannelMsc::VendorCommand146(uint32_t a, uint32_t b) {
  const char letter = description_.GetMainLetter();
  return MapFailure(WithBackend(true, [&](ScsiAccess& s) { return s.VendorCommand146(letter, a, b); }));
}

}  // namespace ostak
