// The Flash, Fidlst, Partner and Database channels of the older generation (see
// kel_channel_brasken_variants.h).
#include "player/pipe/kel_channel_brasken_variants.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <tuple>
#include <vector>

#include "core/collation.h"
#include "core/text.h"
#include "core/trace.h"
#include "media/attribute_copy.h"
#include "player/fid_list.h"
#include "player/pipe/kel_channel_brasken_disk.h"
#include "player/storage_allocator.h"
#include "player/title_bitmap.h"

namespace ostak {

namespace {

using namespace kel_fidlst_record;

// Pairs a device id with a display name for SetModelName. The tables below need not list the id of
// each player a class serves: an id without an entry keeps the name it already has.
struct ModelName {
  uint32_t device_id;
  const char* name;
};
constexpr ModelName kFlashNames[] = {
    {0x5001, "Kel Alto"}, {0x5002, "Kel Bolt"}, {0x5003, "Sorel mix[run"}, {0x5008, "Kel Cove"}};
constexpr ModelName kDatabaseNames[] = {{0x5202, "Kel Dune"}, {0x5801, "Kel Ember"}};

// Replaces the name in info when its device_id is in the table, so device_id must be set before
// the call. N is deduced from the array, so a table can grow without a length being passed along.
template <size_t N>
void SetModelName(AttributeBagHolder* info, const ModelName (&names)[N]) {
  const uint32_t id = static_cast<uint32_t>(info->GetInt("device_id"));
  for (const ModelName& m : names) {
    if (m.device_id == id) info->SetString("name", m.name);
  }
}

// Counts storages.
class CountingVisitor : public IChannelVisitor {
 public:
  // Returning true keeps the enumeration going to the end; stopping early would make the count too
  // small.
  bool Visit(AttributeBagHolder&) override {
    ++count;
    return true;
  }
  uint32_t count = 0;
};

bool IsPlainAscii(const std::string& text) { return ClassifyText(text) == 0; }

}  // namespace

// Tells the two layouts of an entry's name area apart. The 32 bytes from 12 to 43 hold either one
// long name, or a 12-byte name (12 to 23), the marks at 24 to 26, a 16-byte rid (27 to 42) and the
// closing 0 at 43. Entry must have at least 44 readable bytes.
bool KelEntryHasRid(const uint8_t* entry) {
  return entry[24] == 0 && entry[25] == 29 && entry[26] == 29 && entry[43] == 0;
}

// ---- records of Flash, Fidlst and Partner -----------------------------------------------------

HRESULT KelChannelBraskenRecords::BagToRecord(uint8_t* record, const AttributeBagHolder& file) {
  if (file.get() == nullptr) return E_INVALIDARG;
  // The buffer may hold an earlier record, so it is cleared first: fields that nothing below
  // writes then go out as zero.
  std::memset(record, 0, kKelFileRecordSize);
  BagToCommonRecord(record, file);
  const bool utf8 = Utf8Texts();
  // The bit is ORed in after BagToCommonRecord so that flags already in the head survive.
  // RecordToBag decodes the texts by this bit, so it has to agree with the utf8 value given to the
  // copies below.
  if (utf8) KelPutLe32(record + kel_record::kFlags, KelLe32(record + kel_record::kFlags) | kel_record::kFlagUtf8);
  KelHexToBytes(file.GetString("rid"), record + kRid, 16);
  KelPutLe32(record + kFidGeneration, static_cast<uint32_t>(file.GetInt("fid_generation")));
  CopyRecordText(record + kDirectory, kTextWidth, file.GetString("directory"), utf8);
  const std::string name = file.GetString("name");
  CopyRecordFileName(record + kName, kTextWidth, name, utf8);
  // A file without a title is shown by its name: an empty title with the name "a.mp3" is stored as
  // the title "a.mp3".
  std::string title = file.GetString("title");
  if (title.empty()) title = name;
  CopyRecordText(record + kTitle, kTextWidth, title, utf8);
  CopyRecordText(record + kArtist, kTextWidth, file.GetString("artist"), utf8);
  CopyRecordText(record + kSource, kTextWidth, file.GetString("source"), utf8);
  CopyRecordText(record + kMisc, kTextWidth, file.GetString("misc"), utf8);
  return S_OK;
}

HRESULT KelChannelBraskenRecords::RecordToBag(IAttributeSet* bag, const uint8_t* record) {
  if (bag == nullptr || record == nullptr) return E_INVALIDARG;
  CommonRecordToBag(bag, record);
  const uint32_t flags = KelLe32(record + kel_record::kFlags);
  const bool utf8 = (flags & kel_record::kFlagUtf8) != 0;
  // The title has an encoding bit of its own, because a record may carry a UTF-8 title while its
  // other texts are not UTF-8. The general bit covers the title as well.
  const bool title_utf8 = utf8 || (flags & kel_record::kFlagTitleUtf8) != 0;
  SetBagFieldText(bag, "name", record + kName, kTextWidth, utf8);
  SetBagFieldText(bag, "directory", record + kDirectory, kTextWidth, utf8);
  SetBagFieldText(bag, "title", record + kTitle, kTextWidth, title_utf8);
  SetBagFieldText(bag, "artist", record + kArtist, kTextWidth, utf8);
  SetBagFieldText(bag, "source", record + kSource, kTextWidth, utf8);
  SetBagFieldText(bag, "misc", record + kMisc, kTextWidth, utf8);
  bag->SetString("rid", KelBytesToHex(record + kRid, 16));
  bag->SetInt("fid_generation", static_cast<int32_t>(KelLe32(record + kFidGeneration)));
  return S_OK;
}

// Builds a request record without asking the player: only the fid in the first four bytes is set,
// and the storage is ignored. KelChannelBraskenFlash overrides this with a real search.
HRESULT KelChannelBraskenRecords::RecordForFid(uint8_t* record, uint16_t /*storage*/, uint32_t fid) {
  std::memset(record, 0, kKelFileRecordSize);
  KelPutLe32(record, fid);
  return S_OK;
}

HRESULT KelChannelBraskenRecords::FindRecordByFid(uint8_t* record, const AttributeBagHolder& file) {
  std::memset(record, 0, kKelFileRecordSize);
  KelPutLe32(record, static_cast<uint32_t>(file.GetInt("fid")));
  return S_OK;
}

// Reads records by index from 0 until the player reports the end, and hands each to the visitor as
// a bag. S_OK means the list was walked to its end, S_FALSE that the visitor stopped it.
HRESULT KelChannelBraskenRecords::EnumerateFiles(uint32_t storage, IChannelVisitor* visitor) {
  if (visitor == nullptr) return E_INVALIDARG;
  KelProtocol protocol(pipe());
  HRESULT r = protocol.Open();
  if (Failed(r)) return r;
  std::vector<uint8_t> record(kKelFileRecordSize);
  // The counter is wider than the 16-bit index it is cast to. A uint16_t would wrap from 0xFFFF to
  // 0 and the loop condition would never become false.
  for (uint32_t index = 0; index <= 0xFFFF; ++index) {
    r = protocol.GetFileRecord(static_cast<uint16_t>(storage), static_cast<uint16_t>(index), record.data());
    // End of file is the normal way out. At index 0 it means an empty storage, which gives S_OK
    // without a single visit.
    if (r == E_END_OF_FILE) return protocol.Finish(S_OK);
    if (Failed(r)) return r;
    // A new holder for each record keeps attributes of one file from showing up in the next.
    AttributeBagHolder holder;
    r = RecordToBag(holder.get(), record.data());
    if (Failed(r)) return r;
    if (!visitor->Visit(holder)) return protocol.Finish(S_FALSE);
  }
  return protocol.Finish(S_OK);
}

// Compares title, artist and source in the form the player stores, by running both bags through
// the virtual BagToRecord. Differences that do not survive in the 64-byte fields therefore do not
// count. When the stored forms differ, a receives b's three texts and differs becomes 1; b is not
// changed.
HRESULT KelChannelBraskenRecords::CompareTags(AttributeBagHolder& a, AttributeBagHolder& b, uint8_t* differs) {
  if (differs == nullptr || a.get() == nullptr || b.get() == nullptr) return E_INVALIDARG;
  *differs = 0;
  std::vector<uint8_t> first(kKelFileRecordSize), second(kKelFileRecordSize);
  HRESULT r = BagToRecord(first.data(), a);
  if (Succeeded(r)) r = BagToRecord(second.data(), b);
  if (Failed(r)) return r;
  bool same = true;
  for (uint32_t offset : {kTitle, kArtist, kSource})
    same = same && std::memcmp(first.data() + offset, second.data() + offset, kTextWidth) == 0;
  if (same) return S_OK;
  // All three texts are taken over even if only one differs. The first record then holds a's data
  // with b's texts, and RecordToBag turns it back into attributes.
  for (uint32_t offset : {kTitle, kArtist, kSource})
    std::memcpy(first.data() + offset, second.data() + offset, kTextWidth);
  *differs = 1;
  AttributeBagHolder stored;
  r = RecordToBag(stored.get(), first.data());
  if (Failed(r)) return r;
  RefPtr<IAttributeSet> target, source;
  a.GetBag(&target);
  stored.GetBag(&source);
  // The stored bag also contains everything else RecordToBag sets, such as name, directory and
  // rid. Naming the three attributes keeps those out of a.
  return CopyAttributesOnly(target, source, {"artist", "source", "title"});
}

// ---- Flash -------------------------------------------------------------------------------------

HRESULT KelChannelBraskenFlash::EnumeratePlaylists(IChannelVisitor* visitor) {
  return ReportStoragesAndItems(this, visitor);
}

HRESULT KelChannelBraskenFlash::GetDeviceInfo(AttributeBagHolder* info) {
  // The base call comes first because SetModelName looks up the device_id in info, and its name
  // has to replace the general one.
  const HRESULT r = KelChannelBrasken::GetDeviceInfo(info);
  if (Succeeded(r)) SetModelName(info, kFlashNames);
  return r;
}

HRESULT KelChannelBraskenFlash::CreateStorageAllocator(uint32_t /*storage*/,
                                                       std::unique_ptr<IStorageAllocator>* allocator) {
  if (allocator == nullptr) return E_INVALIDARG;
  return CreateBraskenStorageAllocator(true, allocator);
}

HRESULT KelChannelBraskenFlash::CreateFidList(RefPtr<IFidList>* list) {
  // The caller's pointer is cleared although the call fails, so no earlier list can be mistaken
  // for a result. A null list is accepted.
  if (list != nullptr) *list = nullptr;
  return E_NOTIMPL;
}

HRESULT KelChannelBraskenFlash::StorageRecordToBag(IAttributeSet* bag, const uint8_t* record, uint16_t storage) {
  HRESULT r = StorageRecordToAttributes(bag, record, 1, 512);
  if (Failed(r)) return r;
  // The names depend on the storage index, not on the record. Index 0 is the built-in memory;
  // index 1 is a card whose name and type depend on the product: type 2 for 0x5003, type 4 for the
  // others. A higher index keeps what StorageRecordToAttributes put in the bag.
  if (storage == 0) {
    bag->SetString("name", "Internal Memory");
    bag->SetInt("storage_type", 1);
  } else if (storage == 1) {
    const bool mmc = product_id() == 0x5003;
    bag->SetString("name", mmc ? "MultiMediaCard (MMC)" : "Tovik");
    bag->SetInt("storage_type", mmc ? 2 : 4);
  }
  return bag->SetInt("storage_index", storage);
}

// Searches the storage record by record until the first four bytes match fid, so on success the
// caller has the player's own complete record, not just a request. The cost grows with the file's
// position in the list. After a failure, record may hold some other file's data and must not be
// used.
HRESULT KelChannelBraskenFlash::RecordForFid(uint8_t* record, uint16_t storage, uint32_t fid) {
  KelProtocol protocol(pipe());
  HRESULT r = protocol.Open();
  if (Failed(r)) return r;
  for (uint32_t index = 0; index <= 0xFFFF; ++index) {
    r = protocol.GetFileRecord(storage, static_cast<uint16_t>(index), record);
    if (r == E_END_OF_FILE) return E_NOT_FOUND;
    if (Failed(r)) return r;
    if (KelLe32(record) == fid) return protocol.Finish(S_OK);
  }
  return E_NOT_FOUND;
}

// Adds name and directory to the fid that the base class sends. The texts are written as
// non-UTF-8, in line with UsesUtf8 of this class.
HRESULT KelChannelBraskenFlash::FindRecordByFid(uint8_t* record, const AttributeBagHolder& file) {
  std::memset(record, 0, kKelFileRecordSize);
  KelPutLe32(record, static_cast<uint32_t>(file.GetInt("fid")));
  CopyRecordText(record + kName, kTextWidth, file.GetString("name"), false);
  CopyRecordText(record + kDirectory, kTextWidth, file.GetString("directory"), false);
  return S_OK;
}

// The answer is fixed and the player is not asked. The pointer is written without a check, so it
// must not be null.
HRESULT KelChannelBraskenFlash::UsesUtf8(bool* utf8) {
  *utf8 = false;
  return S_OK;
}

// Lets the base class fill the whole record, then reworks the texts that are not plain ASCII: the
// title becomes a picture plus UTF-8 text, while artist and source are blanked.
HRESULT KelChannelBraskenFlash::BagToRecord(uint8_t* record, const AttributeBagHolder& file) {
  HRESULT r = KelChannelBraskenRecords::BagToRecord(record, file);
  if (Failed(r)) return r;
  // The base class applied the same fallback, but only to the bytes in the record. The check below
  // needs the full string, so it is worked out again.
  std::string title = file.GetString("title");
  if (title.empty()) title = file.GetString("name");
  if (!IsPlainAscii(title)) {
    // The player cannot draw these characters: the title goes as a picture, and the text field
    // keeps the UTF-8 form. The picture and its flag are stored only when a picture was made.
    TitleBitmap bitmap(static_cast<uint16_t>(product_id()));
    // Store runs only if Render succeeded. A failure of either is traced and nothing more: the
    // file can still be sent with its title as text.
    if (!bitmap.Render(Utf8ToAnsi(title)) ||
        bitmap.Store(std::span<uint8_t, kTitleRecordSize>(record, kTitleRecordSize)) != 0)
      OSTAK_TRACE("title of fid %u stored without its picture\n", KelLe32(record));
    // The base class has already written the title here in another encoding. Clearing the full
    // width keeps the end of that text from remaining behind a shorter one.
    std::memset(record + kTitle, 0, kTextWidth);
    CopyUtf8Bounded(reinterpret_cast<char*>(record + kTitle), title.c_str(), kTextWidth);
  }
  // A zero in the first byte makes the text empty. The bytes behind it stay, and CompareTags,
  // which compares the full field width, still takes them into account.
  if (!IsPlainAscii(file.GetString("artist"))) record[kArtist] = 0;
  if (!IsPlainAscii(file.GetString("source"))) record[kSource] = 0;
  return S_OK;
}

// ---- Fidlst and Partner ------------------------------------------------------------------------

HRESULT KelChannelBraskenFidlst::CreateStorageAllocator(uint32_t /*storage*/,
                                                        std::unique_ptr<IStorageAllocator>* allocator) {
  if (allocator == nullptr) return E_INVALIDARG;
  return CreateFidSlotStorageAllocator(kFidlstFidSlotUnit, allocator);
}

HRESULT KelChannelBraskenFidlst::CreateFidList(RefPtr<IFidList>* list) {
  if (list == nullptr) return E_INVALIDARG;
  return CreateFidlstFidList(list);
}

HRESULT KelChannelBraskenFidlst::VendorCommand117(uint32_t a, uint32_t b, uint32_t c) {
  // Checked before anything is sent, since the casts below would silently cut larger values. The
  // limit on b also keeps it clear of the bits used for c: 4000 is below 16384, the first value
  // that needs bit 14.
  if (a > 0xFFFF || b > 4000 || c > 3) return E_OUT_OF_RANGE;
  KelProtocol protocol(pipe());
  // The shift binds tighter than the OR. With b = 4000 (0x0FA0) and c = 3, c becomes 0xC000 and
  // the index is 0xCFA0.
  return protocol.VendorCommand117(static_cast<uint16_t>(a), static_cast<uint16_t>(b | c << 14));
}

HRESULT KelChannelBraskenFidlst::VendorCommand145(uint32_t word) {
  // Without this check the cast would turn 0x10001 into 1 and send a different word than the
  // caller asked for.
  if (word >= 0x10000) return E_OUT_OF_RANGE;
  KelProtocol protocol(pipe());
  return protocol.VendorCommand145(static_cast<uint16_t>(word));
}

HRESULT KelChannelBraskenFidlst::ResetSettings() {
  KelProtocol protocol(pipe());
  return protocol.ResetSettings();
}

HRESULT KelChannelBraskenFidlst::StorageRecordToBag(IAttributeSet* bag, const uint8_t* record, uint16_t storage) {
  const HRESULT r = StorageRecordToAttributes(bag, record, 1, 512);
  if (Failed(r)) return r;
  return bag->SetInt("storage_index", storage);
}

// Depends on the connected player, unlike the fixed answer of the Flash and Database classes. A
// failed capability query is passed on.
HRESULT KelChannelBraskenFidlst::UsesUtf8(bool* utf8) { return HasCapability("utf8", utf8); }

HRESULT KelChannelBraskenFidlst::GetSupportedTypes(KelProtocol& protocol, std::string* list) {
  const HRESULT r = KelChannelBrasken::GetSupportedTypes(protocol, list);
  // Only these two results stand for a player that does not know the command. Other failures go
  // back to the caller, so that a broken connection does not look like a list of types.
  if (r == E_KEL_COMMAND || r == E_COMMAND_IGNORED) {
    *list = ";mp3;wma;";
    return S_OK;
  }
  return r;
}

// Works in two passes. The first reports the files of all storages and remembers the item id the
// visitor gave each; the second downloads each playlist and translates its fids into those ids. A
// playlist may name files that are listed after it or lie on another storage, so members can be
// resolved only once the table is complete.
HRESULT KelChannelBraskenFidlst::EnumeratePlaylists(IChannelVisitor* visitor) {
  if (visitor == nullptr) return E_INVALIDARG;
  bool playlists = false;
  HRESULT r = HasCapability("playlists", &playlists);
  if (Failed(r)) return r;
  // Only the number is needed here: the loop below takes the storages to be numbered from 0 to
  // count - 1.
  CountingVisitor storages;
  r = EnumerateStorages(&storages);
  if (Failed(r)) return r;

  struct Kept {
    uint32_t generation = 0;
    uint32_t item_id = 0;
    uint32_t length = 0;
    bool playlist = false;
  };
  std::map<std::pair<uint32_t, uint32_t>, Kept> table;  // (storage, fid)
  for (uint32_t storage = 0; storage < storages.count; ++storage) {
    // Set anew for each storage, so a visitor that returns false ends the reporting of this
    // storage only. The next one is still listed, and playlists already in the table are still
    // read.
    bool listing = true;
    auto inner = [&](AttributeBagHolder& file) {
      const bool is_playlist = file.GetString("type") == "playlist";
      // When the player lacks the playlists capability, playlist files are neither reported nor
      // put in the table, so the second pass finds nothing to download. Returning true goes on to
      // the next file.
      if (is_playlist && !playlists) return true;
      if (!listing) return true;
      uint32_t item_id = 0;
      // The visitor fills in item_id, the only handle by which VisitPlaylistMembers can later
      // refer to this file. The file is kept in the table even when the visitor asks to stop here.
      listing = visitor->VisitItem(static_cast<uint16_t>(storage), file, &item_id);
      Kept kept;
      kept.generation = static_cast<uint32_t>(file.GetInt("fid_generation"));
      kept.item_id = item_id;
      kept.length = static_cast<uint32_t>(file.GetInt("length"));
      kept.playlist = is_playlist;
      table[{storage, static_cast<uint32_t>(file.GetInt("fid"))}] = kept;
      return listing;
    };
    FunctionVisitor<decltype(inner)> files(inner);
    r = EnumerateFiles(storage, &files);
    if (Failed(r)) return r;
  }
  for (const auto& [key, kept] : table) {
    if (!kept.playlist) continue;
    RefPtr<IFidList> created;
    r = CreateFidlstFidList(&created);
    if (Failed(r)) return r;
    // The cast relies on CreateFidlstFidList making a FidlstFidList. The concrete type is needed
    // for the stream that fills the list and for entries() below.
    RefPtr<FidlstFidList> list(static_cast<FidlstFidList*>(created.get()));
    FidlstStream stream(list);
    // The request carries just the fid and the length noted in the first pass; all other fields
    // stay zero.
    std::vector<uint8_t> request(kKelFileRecordSize, 0);
    KelPutLe32(request.data(), key.second);
    KelPutLe32(request.data() + kel_record::kLength, kept.length);
    r = ReceiveFileData(static_cast<uint16_t>(key.first), request.data(), &stream, nullptr);
    // One playlist that cannot be read ends the whole call with its error. Members reported for
    // earlier playlists are not taken back.
    if (Failed(r)) return r;
    std::vector<uint32_t> members;
    for (const FidEntry& entry : list->entries()) {
      // A list entry names no storage, so it is derived from the fid: the bits from 14 up are the
      // storage index. Fid 0x4003 gives 1 and is looked up as (1, 0x4003).
      const auto it = table.find({entry.fid >> 14, entry.fid});
      // The list keeps 24-bit generations: a member counts when its record's generation, cut
      // the same way, is the one the list names.
      if (it != table.end() && (it->second.generation & 0xFFFFFF) == entry.generation)
        members.push_back(it->second.item_id);
    }
    // Called for an empty list too, so the visitor also learns of playlists without members.
    visitor->VisitPlaylistMembers(kept.item_id, members);
  }
  return S_OK;
}

void KelChannelBraskenPartner::GetDefaultNames(uint32_t /*product_id*/, IAttributeSet* bag) {
  bag->SetString("name", "Pendra Player");
  bag->SetString("manufacturer", "Pendra Lumen");
}

// ---- Database ----------------------------------------------------------------------------------

namespace {

namespace entry {
// Offsets within one entry of the database. EntryToBag reads them and BagToRecord writes them, so
// a change here affects both directions.
constexpr uint32_t kFlags = 0;
constexpr uint32_t kFid = 4;
constexpr uint32_t kName = 12;
// Lies inside the 32-byte name field that starts at 12, so an entry with a rid has room for only
// 12 bytes of name.
constexpr uint32_t kRid = 27;
constexpr uint32_t kTitle = 44;
constexpr uint32_t kArtist = 92;
constexpr uint32_t kAlbum = 140;
// 22 bytes wide, ending exactly where the four year digits begin at 210.
constexpr uint32_t kGenre = 188;
constexpr uint32_t kYear = 210;
constexpr uint32_t kCtime = 216;
constexpr uint32_t kDuration = 236;
constexpr uint32_t kLength = 244;
constexpr uint32_t kTrack = 249;
constexpr uint32_t kType = 252;
}  // namespace entry

namespace db_record {
// Offsets of the wider copies of the texts in the upload record. They surround the 256-byte entry,
// which takes 512 to 767; the name follows it at 768.
constexpr uint32_t kGenre = 64;
constexpr uint32_t kTitle = 128;
constexpr uint32_t kArtist = 256;
constexpr uint32_t kAlbum = 352;
constexpr uint32_t kName = 768;
}  // namespace db_record

}  // namespace

int32_t KelChannelBraskenDatabase::GetState() {
  KelProtocol protocol(pipe());
  uint32_t status = 0;
  if (Failed(protocol.GetStatus(&status))) return kChannelError;
  if (KelStatusBusy(status)) return kChannelBusy;
  uint32_t buttons = 0;
  if (Failed(protocol.GetButtonStatus(&buttons))) return kChannelError;
  // Bit 0x08 is tested first and wins over the ready bits: 0x0A is busy, 0x02 is ready. With none
  // of these bits set the player also counts as busy.
  if (buttons & 0x08) return kChannelBusy;
  if (buttons & 0x22) return kChannelReady;
  return kChannelBusy;
}

HRESULT KelChannelBraskenDatabase::EntryToBag(IAttributeSet* bag, const uint8_t* e) {
  if (bag == nullptr) return E_INVALIDARG;
  const uint32_t flags = KelLe32(e + entry::kFlags);
  const bool utf8 = (flags & kel_record::kFlagUtf8) != 0;
  const bool rid = KelEntryHasRid(e);
  bag->SetInt("fid", static_cast<int32_t>(KelLe32(e + entry::kFid)));
  bag->SetInt("length", static_cast<int32_t>(KelLe32(e + entry::kLength)));
  std::string tokens = ";";
  if (flags & kel_record::kFlagAutosync) TokenListAdd(tokens, "autosync");
  if (flags & kel_record::kFlagRecorded) TokenListAdd(tokens, "recorded");
  bag->SetString("flags", tokens);
  // With a rid present, reading 32 bytes would run into the marks and the rid. The raw text is
  // kept in name because the type lookup below needs its extension.
  const std::string name = KelFieldText(e + entry::kName, rid ? 12 : 32);
  bag->SetString("name", utf8 ? name : Latin1ToUtf8(name));
  if (rid) bag->SetString("rid", KelBytesToHex(e + entry::kRid, 16));
  SetBagFieldText(bag, "title", e + entry::kTitle, 48, utf8);
  SetBagFieldText(bag, "artist", e + entry::kArtist, 48, utf8);
  SetBagFieldText(bag, "album", e + entry::kAlbum, 48, utf8);
  SetBagFieldText(bag, "genre", e + entry::kGenre, 22, utf8);
  int32_t year = 0;
  // Builds the number digit by digit: "1998" goes through 1, 19 and 199 to 1998. A byte that is
  // not a digit counts as 0, so four zero bytes give the year 0.
  for (int i = 0; i < 4; ++i) {
    const uint8_t c = e[entry::kYear + i];
    year = year * 10 + (c >= '0' && c <= '9' ? c - '0' : 0);
  }
  bag->SetInt("year", year);
  uint32_t code = KelLe32(e + entry::kType);
  // An entry without a type code is judged by its extension, ignoring case: "Song.MP3" is taken as
  // MPG3. With any other extension the code stays 0, and type and codec are set to empty strings.
  if (code == 0) {
    const size_t dot = name.rfind('.');
    const std::string ext = dot == std::string::npos ? std::string() : ToLowerAscii(name.substr(dot + 1));
    if (ext == "mp3") code = KelTypeCode("MPG3");
    if (ext == "wma") code = KelTypeCode("WMA ");
  }
  std::string type, codec;
  if (code != 0 && Succeeded(FileTypeFromCode(code, &type, &codec))) {
    bag->SetString("type", type);
    bag->SetString("codec", codec);
  } else {
    bag->SetString("type", "");
    bag->SetString("codec", "");
  }
  bag->SetInt("ctime", static_cast<int32_t>(KelLe32(e + entry::kCtime)));
  // Widened to 64 bits before the multiplication: a stored 5,000,000 becomes 5,000,000,000, which
  // does not fit in 32 bits.
  bag->SetInt64("duration", int64_t{KelLe32(e + entry::kDuration)} * 1000);
  bag->SetInt("tracknr", e[entry::kTrack]);
  return S_OK;
}

// Reads the database as one stream of blocks and cuts each block into entries. There is a single
// storage, so any index but 0 is refused before the player is contacted.
HRESULT KelChannelBraskenDatabase::EnumerateFiles(uint32_t storage, IChannelVisitor* visitor) {
  if (visitor == nullptr) return E_INVALIDARG;
  if (storage != 0) return E_NO_STORAGE;
  KelProtocol protocol(pipe());
  HRESULT r = protocol.Open();
  uint32_t size = 0;
  if (Succeeded(r)) r = protocol.GetDatabaseSize(&size);
  if (Failed(r)) return r;
  std::vector<uint8_t> block(kKelDataBlockSize);
  uint32_t position = 0;
  uint64_t received = 0;
  bool visiting = true;
  // A player that keeps sending blocks past its announced size is cut off.
  const uint32_t max_blocks = size / kKelDataBlockSize + 2;
  for (uint32_t blocks = 0;; ++blocks) {
    // The division in max_blocks drops a partial last block; the added 2 leaves room for that
    // block and for the empty one that ends the list.
    if (blocks > max_blocks) return E_DATA_BLOCK;
    uint32_t n = 0;
    r = protocol.ReadDatabaseBlock(block.data(), &n);
    if (Failed(r)) return r;
    if (n == 0) break;
    received += n;
    // Position counts skipped entries too and runs on across blocks, so it is the entry's number
    // in the whole database. A remainder shorter than one entry is not read.
    for (uint32_t at = 0; at + kKelDatabaseEntrySize <= n; at += kKelDatabaseEntrySize, ++position) {
      uint8_t* e = block.data() + at;
      // An entry whose first word is zero is passed over as unused. After the visitor has stopped,
      // the remaining blocks are still read, so that received reaches the announced size and
      // Finish follows a complete transfer.
      if (KelLe32(e) == 0 || !visiting) continue;
      // The entry's own fid names the file (delete and download find it by that); an entry
      // without one is known by its position.
      if (KelLe32(e + entry::kFid) == 0) KelPutLe32(e + entry::kFid, position);
      AttributeBagHolder holder;
      r = EntryToBag(holder.get(), e);
      if (Failed(r)) return r;
      visiting = visitor->Visit(holder);
    }
  }
  if (received < size) {
    // The list ended before the size the player announced: a listing cut short is no listing.
    OSTAK_TRACE("player ended its database after %llu of the %u bytes it announced\n",
                static_cast<unsigned long long>(received), size);
    return E_END_OF_FILE;
  }
  return protocol.Finish(visiting ? S_OK : S_FALSE);
}

HRESULT KelChannelBraskenDatabase::EnumeratePlaylists(IChannelVisitor* visitor) {
  return ReportStoragesAndItems(this, visitor);
}

HRESULT KelChannelBraskenDatabase::GetDeviceInfo(AttributeBagHolder* info) {
  const HRESULT r = KelChannelBrasken::GetDeviceInfo(info);
  if (Succeeded(r)) SetModelName(info, kDatabaseNames);
  return r;
}

HRESULT KelChannelBraskenDatabase::CreateStorageAllocator(uint32_t /*storage*/,
                                                          std::unique_ptr<IStorageAllocator>* allocator) {
  if (allocator == nullptr) return E_INVALIDARG;
  return CreateBraskenStorageAllocator(false, allocator);
}

HRESULT KelChannelBraskenDatabase::CreateFidList(RefPtr<IFidList>* list) {
  if (list != nullptr) *list = nullptr;
  return E_NOTIMPL;
}

HRESULT KelChannelBraskenDatabase::StorageRecordToBag(IAttributeSet* bag, const uint8_t* record, uint16_t storage) {
  HRESULT r = StorageRecordToAttributes(bag, record, 1024, 1024);
  if (Failed(r)) return r;
  bag->SetInt("storage_index", storage);
  return bag->SetInt("storage_type", 6);
}

HRESULT KelChannelBraskenDatabase::RecordForFid(uint8_t* record, uint16_t /*storage*/, uint32_t fid) {
  std::memset(record, 0, kKelFileRecordSize);
  // In this class the fid belongs in the embedded entry, at 512 + 4 = 516, and not in the first
  // four bytes as in the Records class.
  KelPutLe32(record + kEntryFidOffset, fid);
  return S_OK;
}

HRESULT KelChannelBraskenDatabase::FindRecordByFid(uint8_t* record, const AttributeBagHolder& file) {
  return RecordForFid(record, 0, static_cast<uint32_t>(file.GetInt("fid")));
}

void KelChannelBraskenDatabase::AddClassCapabilities(std::string* tokens) {
  // The base class has to add its tokens first, otherwise the two removals would find nothing to
  // remove.
  KelChannelBrasken::AddClassCapabilities(tokens);
  TokenListRemove(*tokens, "format");
  TokenListRemove(*tokens, "read_content");
}

HRESULT KelChannelBraskenDatabase::UsesUtf8(bool* utf8) {
  *utf8 = false;
  return S_OK;
}

// Writes the file's data twice into one record: wide text fields at the db_record offsets, and a
// 256-byte entry at kEntryOffset in the layout EntryToBag reads. Longer texts are cut harder in
// the entry, where a title has 48 bytes against 128.
HRESULT KelChannelBraskenDatabase::BagToRecord(uint8_t* record, const AttributeBagHolder& file) {
  if (file.get() == nullptr) return E_INVALIDARG;
  std::memset(record, 0, kKelFileRecordSize);
  BagToCommonRecord(record, file);
  const std::string name = file.GetString("name");
  std::string title = file.GetString("title");
  if (title.empty()) title = name;
  const std::string artist = file.GetString("artist"), source = file.GetString("source"),
                    genre = file.GetString("genre");
  CopyRecordText(record + db_record::kGenre, 64, genre, false);
  CopyRecordText(record + db_record::kTitle, 128, title, false);
  CopyRecordText(record + db_record::kArtist, 96, artist, false);
  // The album field is filled from the bag's source attribute, here and in the entry below.
  // EntryToBag and RecordToBag return this field as album.
  CopyRecordText(record + db_record::kAlbum, 96, source, false);
  CopyRecordFileName(record + db_record::kName, 256, name, false);

  uint8_t* e = record + kEntryOffset;
  // Flags, ctime, duration, length and type are copied from the common head, so BagToCommonRecord
  // must have run before the entry is built.
  KelPutLe32(e + entry::kFlags, KelLe32(record + kel_record::kFlags));
  const std::string rid = file.GetString("rid");
  if (!rid.empty()) {
    // The name shrinks to 12 bytes to make room for the marks and the rid. All four mark bytes
    // must be set, or KelEntryHasRid will take the area for a long name. The wide name field still
    // has up to 256 bytes of it.
    CopyRecordFileName(e + entry::kName, 12, name, false);
    e[24] = 0;
    e[25] = 29;
    e[26] = 29;
    KelHexToBytes(rid, e + entry::kRid, 16);
    e[43] = 0;
  } else {
    CopyRecordFileName(e + entry::kName, 32, name, false);
  }
  CopyRecordText(e + entry::kTitle, 48, title, false);
  CopyRecordText(e + entry::kArtist, 48, artist, false);
  CopyRecordText(e + entry::kAlbum, 48, source, false);
  CopyRecordText(e + entry::kGenre, 22, genre, false);
  const int32_t year = file.GetInt("year");
  // Stored as four ASCII digits with leading zeros: 987 becomes "0987". A year outside 1 to 9999
  // leaves the field zero, which reads back as 0.
  if (year > 0 && year <= 9999) {
    e[entry::kYear] = static_cast<uint8_t>('0' + year / 1000);
    e[entry::kYear + 1] = static_cast<uint8_t>('0' + year / 100 % 10);
    e[entry::kYear + 2] = static_cast<uint8_t>('0' + year / 10 % 10);
    e[entry::kYear + 3] = static_cast<uint8_t>('0' + year % 10);
  }
  KelPutLe32(e + entry::kCtime, KelLe32(record + kel_record::kCtime));
  KelPutLe32(e + entry::kDuration, KelLe32(record + kel_record::kDuration));
  KelPutLe32(e + entry::kLength, KelLe32(record + kel_record::kLength));
  // The field is a single byte, so the number is limited before the cast: 120 is stored as 99 and
  // -1 as 0.
  e[entry::kTrack] = static_cast<uint8_t>(std::clamp(file.GetInt("tracknr"), 0, 99));
  KelPutLe32(e + entry::kType, KelLe32(record + kel_record::kType));
  return S_OK;
}

// Reverses BagToRecord. The texts come from the wide fields, since the entry holds shorter copies;
// rid, year, ctime and track number are taken from the entry.
HRESULT KelChannelBraskenDatabase::RecordToBag(IAttributeSet* bag, const uint8_t* record) {
  if (bag == nullptr || record == nullptr) return E_INVALIDARG;
  CommonRecordToBag(bag, record);
  const bool utf8 = (KelLe32(record + kel_record::kFlags) & kel_record::kFlagUtf8) != 0;
  SetBagFieldText(bag, "name", record + db_record::kName, 256, utf8);
  SetBagFieldText(bag, "title", record + db_record::kTitle, 128, utf8);
  SetBagFieldText(bag, "artist", record + db_record::kArtist, 96, utf8);
  SetBagFieldText(bag, "album", record + db_record::kAlbum, 96, utf8);
  SetBagFieldText(bag, "genre", record + db_record::kGenre, 64, utf8);
  const uint8_t* e = record + kEntryOffset;
  if (KelEntryHasRid(e)) bag->SetString("rid", KelBytesToHex(e + entry::kRid, 16));
  int32_t year = 0;
  for (int i = 0; i < 4; ++i) {
    const uint8_t c = e[entry::kYear + i];
    year = year * 10 + (c >= '0' && c <= '9' ? c - '0' : 0);
  }
  bag->SetInt("year", year);
  bag->SetInt("ctime", static_cast<int32_t>(KelLe32(e + entry::kCtime)));
  bag->SetInt("tracknr", e[entry::kTrack]);
  return S_OK;
}

// ---- selection ---------------------------------------------------------------------------------

HRESULT CreateBraskenChannel(uint32_t product_id, std::unique_ptr<IUsbPipe> pipe, std::unique_ptr<IChannel>* out) {
  // Empties the result first, so the caller holds no old channel if the call fails. Out itself
  // must not be null.
  out->reset();
  // Only the low 16 bits select the class, and the channel is given this shortened id: 0x00015001
  // is handled as 0x5001.
  const uint32_t id = product_id & 0xFFFF;
  auto in = [id](uint32_t first, uint32_t last) { return id >= first && id <= last; };
  IChannel* channel = nullptr;
  // The id sets of the branches do not overlap, so their order does not matter. Ids between the
  // ranges, such as 0x5004, end in the last branch.
  if (in(0x5001, 0x5003) || id == 0x5008) {
    channel = new (std::nothrow) KelChannelBraskenFlash(std::move(pipe), id);
  } else if (in(0x5005, 0x5007) || id == 0x5009 || in(0x500C, 0x5010) || in(0x501D, 0x501F)) {
    channel = new (std::nothrow) KelChannelBraskenFidlst(std::move(pipe), id);
  } else if (id == 0x501C) {
    channel = new (std::nothrow) KelChannelBraskenPartner(std::move(pipe), id);
  } else if (id == 0x5202 || id == 0x5801) {
    channel = new (std::nothrow) KelChannelBraskenDatabase(std::move(pipe), id);
  } else if (id == 0x5220 || id == 0x5221) {
    channel = new (std::nothrow) KelChannelBraskenDisk(std::move(pipe), id);
  } else {
    // No channel takes over the pipe here, so it is closed explicitly; the unique_ptr parameter
    // then deletes it.
    if (pipe) pipe->Close();
    return E_DEVICE_UNSUPPORTED;
  }
  // The nothrow form of new returns null when memory runs out, which is reported as an error code
  // like the other failures.
  if (channel == nullptr) return E_OUTOFMEMORY;
  out->reset(channel);
  return S_OK;
}

}  // namespace ostak
