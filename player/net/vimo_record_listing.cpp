// The networked player's listings (see vimo_record_listing.h).
#include "player/net/vimo_record_listing.h"

#include "core/number_parse.h"

namespace ostak {

namespace {

// Assembled byte by byte, so neither alignment nor the host's byte order matters. The caller must
// make sure that four bytes exist from `at`.
uint32_t Le32(const std::string& s, size_t at) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data() + at);
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

// A missing key counts as 0, the same as a stored 0.
uint32_t NumberOf(const KeyValueMap& record, const char* key) {
  auto it = record.find(key);
  return it == record.end() ? 0 : static_cast<uint32_t>(ParseIntAuto(it->second));
}

}  // namespace

std::vector<VimoRecordListing::Member> VimoRecordListing::DecodeMembers(const std::string& value) {
  std::vector<Member> out;
  const size_t n = value.size();
  if (n == 0 || n % 4 != 0) return out;
  // Words are little-endian, so byte 0 carries the low nibble of the first word.
  if ((static_cast<uint8_t>(value[0]) & 0x0F) != 0) {
    // Pairs start after the 4-byte header and an incomplete last pair is ignored: 20 bytes give
    // pairs at 4 and 12, 16 bytes only the one at 4.
    for (size_t at = 4; at + 8 <= n; at += 8) out.push_back(Member{Le32(value, at), Le32(value, at + 4), true});
  } else {
    for (size_t at = 0; at < n; at += 4) out.push_back(Member{Le32(value, at), 0, false});
  }
  return out;
}

HRESULT VimoRecordListing::Store(const KeyValueMap& record) {
  AttributeBagHolder bag;
  for (const auto& [key, value] : record) {
    // The member fids are held back from the bag, as Finish has to turn them into item ids first.
    if (key != "playlist") bag.SetString(key, value);
  }
  if (files_ != nullptr) return files_->Visit(bag) ? S_OK : E_CANCELLED;
  if (playlists_ == nullptr) return S_OK;
  const uint32_t fid = NumberOf(record, "fid");
  generations_[fid] = NumberOf(record, "fid_generation");
  auto type = record.find("type");
  if (type != record.end() && type->second == "playlist") {
    auto members = record.find("playlist");
    // A playlist without members still gets an entry, so Finish reports it with an empty list.
    playlist_values_[fid] = members == record.end() ? std::string() : members->second;
  }
  uint32_t item = 0;
  const bool go_on = fid == 256 ? playlists_->VisitRootPlaylist(0, bag, &item) : playlists_->VisitItem(0, bag, &item);
  if (!go_on) return E_CANCELLED;
  // Recorded only once the visitor has accepted the item; Finish drops members that have no entry
  // here.
  item_ids_[fid] = item;
  return S_OK;
}

// Members are resolved only now because a playlist may name a fid whose record comes later in the
// stream.
HRESULT VimoRecordListing::Finish() {
  if (playlists_ == nullptr) return S_OK;
  for (const auto& [fid, value] : playlist_values_) {
    std::vector<uint32_t> members;
    for (const Member& m : DecodeMembers(value)) {
      auto item = item_ids_.find(m.fid);
      if (item == item_ids_.end()) continue;
      // Pair-form members must also have a fid that is a multiple of 16 and above 287: 288 passes
      // if its generation matches, 272 never does.
      if (m.has_generation && ((m.fid & 0x0F) != 0 || m.fid <= 287 || generations_[m.fid] != m.generation)) continue;
      members.push_back(item->second);
    }
    playlists_->VisitPlaylistMembers(item_ids_[fid], members);
  }
  return S_OK;
}

}  // namespace ostak
