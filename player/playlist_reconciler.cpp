// Reporting a record store's tracks and playlists, and repairing the playlists' members.
#include "player/playlist_reconciler.h"

#include <algorithm>
#include <set>

#include "media/attribute_copy.h"

namespace ostak {
namespace {

// Feeds one visitor from a stream of records and keeps, per fid, the item id, the generation and
// the raw member bytes that came with it. StorePlaylistRecord fills these maps, Members decodes a
// stored value against them, and ReconcilePlaylists turns the result into item ids. The order
// matters: a member is kept when its own record has been stored, so reconciling before the last
// record would drop members that arrive later. The maps are sorted by fid, which also fixes the
// order in which playlists are reported.
uint32_t GetLe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

uint32_t Word(IAttributeSet* set, const char* key) { return static_cast<uint32_t>(set->GetInt64(key)); }

}  // namespace

std::string PlaylistOptionsToFlagsText(IAttributeSet* record) {
  std::string flags;
  if (record && (record->GetInt("options") & kPlaylistAutosyncOption)) TokenListAdd(flags, "autosync");
  return flags;
}

void PlaylistFlagsTextToOptions(const AttributeBagHolder& bag, int32_t* options) {
  if (TokenListContains(bag.GetString("flags"), "autosync")) {
    *options |= kPlaylistAutosyncOption;
  } else {
    *options &= ~kPlaylistAutosyncOption;
  }
}

HRESULT PlaylistReconciler::StorePlaylistRecord(IAttributeSet* record) {
  if (!record) return E_INVALIDARG;
  // A store that holds a fid twice still lists it once: the first record stands.
  if (!reported_.insert(Word(record, "fid")).second) return S_OK;
  AttributeBagHolder bag;
  if (!bag.get()) return E_OUTOFMEMORY;
  RefPtr<IAttributeSet> target(bag.get()), source(record);
  HRESULT hr = CopyAttributesExcept(target, source, {"playlist", "flags"});
  if (Failed(hr)) return hr;
  bag.SetString("flags", PlaylistOptionsToFlagsText(record));

  if (files_visitor_ && !files_visitor_->Visit(bag)) return E_CANCELLED;
  if (playlist_visitor_) {
    const uint32_t fid = Word(record, "fid");
    generations_[fid] = Word(record, "fid_generation");
    uint32_t item_id = 0;
    const bool go_on = fid == kRootPlaylistFid ? playlist_visitor_->VisitRootPlaylist(0, bag, &item_id)
                                               : playlist_visitor_->VisitItem(0, bag, &item_id);
    if (!go_on) return E_CANCELLED;
    // Set after the visitor accepts, since Members treats a fid with an item id as present; a
    // refused item therefore does not turn up as a member.
    item_ids_[fid] = item_id;
    if (record->GetString("type") == "playlist") {
      // By length: the fids' zero bytes are part of the value.
      int32_t length = 0;
      const uint8_t* data = record->GetBinary("playlist", &length);
      // A missing or empty value still gets an entry, because the key's presence is what marks the
      // fid as a playlist.
      playlists_[fid] = data && length > 0 ? std::string(reinterpret_cast<const char*>(data), length) : std::string();
    }
  }
  return S_OK;
}

std::vector<uint32_t> PlaylistReconciler::Members(const std::string& value) const {
  std::vector<uint32_t> members;
  const size_t n = value.size();
  if (n == 0 || n % 4 != 0) return members;
  const auto* p = reinterpret_cast<const uint8_t*>(value.data());
  // The first byte picks the form: 767 is 0x2FF, stored as FF 02 00 00, and its low nibble is 15,
  // while fid 288 is 0x120, stored as 20 01 00 00, with low nibble 0.
  if ((p[0] & 0x0F) != 0) {
    for (size_t i = 0; i < (n - 4) / 8; ++i) {
      const uint32_t fid = GetLe32(p + 4 + 8 * i);
      const uint32_t generation = GetLe32(p + 8 + 8 * i);
      if ((fid & 0x0F) != 0 || fid <= 287 || !item_ids_.count(fid)) continue;
      const auto known = generations_.find(fid);
      if (known != generations_.end() && known->second == generation) members.push_back(fid);
    }
  } else {
    for (size_t i = 0; i < n / 4; ++i) {
      const uint32_t fid = GetLe32(p + 4 * i);
      // There is no generation to compare in this form, and fid 256 can pass here, unlike in the
      // pair form, where fids up to 287 are dropped.
      if (item_ids_.count(fid)) members.push_back(fid);
    }
  }
  return members;
}

HRESULT PlaylistReconciler::ReconcilePlaylists() {
  if (!playlist_visitor_) return S_OK;
  auto is_playlist = [&](uint32_t fid) { return playlists_.count(fid) != 0; };
  for (const auto& [fid, value] : playlists_) {
    std::vector<uint32_t> members = Members(value);
    if (!nested_) {
      if (fid == kRootPlaylistFid) {
        // Playlists only, and not the root itself (a root inside itself would never end a walk).
        std::erase_if(members, [&](uint32_t m) { return !is_playlist(m) || m == kRootPlaylistFid; });
        // Example: a stored root of 288 and 400 beside playlists 400, 416 and 432 shrinks to 400,
        // then gains 416 and 432 in fid order.
        const std::set<uint32_t> present(members.begin(), members.end());
        for (const auto& entry : playlists_) {
          if (entry.first != kRootPlaylistFid && !present.count(entry.first)) members.push_back(entry.first);
        }
      } else {
        std::erase_if(members, is_playlist);
      }
    }
    std::vector<uint32_t> ids;
    ids.reserve(members.size());
    // at() finds each id: Members checked the fids it kept, and a fid enters playlists_ after its
    // item id is set.
    for (uint32_t m : members) ids.push_back(item_ids_.at(m));
    const auto own = item_ids_.find(fid);
    if (own != item_ids_.end()) playlist_visitor_->VisitPlaylistMembers(own->second, ids);
  }
  if (item_ids_.count(kRootPlaylistFid) || nested_) return S_OK;

  AttributeBagHolder root;
  root.SetString("type", "playlist");
  root.SetInt("fid", static_cast<int32_t>(kRootPlaylistFid));
  uint32_t root_id = 0;
  if (!playlist_visitor_->VisitRootPlaylist(0, root, &root_id)) return S_OK;
  std::vector<uint32_t> ids;
  for (const auto& entry : playlists_) ids.push_back(item_ids_.at(entry.first));
  playlist_visitor_->VisitPlaylistMembers(root_id, ids);
  return S_OK;
}

}  // namespace ostak
