// Playlist reconciliation for players with an on-device record store (networked and OMFS-disk
// players): every track and playlist arrives as one attribute record, a playlist record with
// its members as a binary "playlist" value of fids. StorePlaylistRecord reports each item to the
// caller's visitor and remembers what the playlists need; ReconcilePlaylists then reports each
// playlist with its members, repaired: members the player no longer has, or whose generation
// changed, are dropped, and the root playlist (fid 256) lists every playlist.
//
// Member encodings of the "playlist" value (little-endian), read with their length, so zero
// bytes inside travel as they are:
//   4-byte form  32-bit fids, no header (a fid's low nibble is 0)
//   8-byte form  a 32-bit header with a non-zero low nibble (767), then {fid, generation} pairs
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "core/attribute_bag.h"
#include "player/channel.h"

namespace ostak {

constexpr int32_t kPlaylistAutosyncOption = 0x400;
constexpr uint32_t kRootPlaylistFid = 256;

// ";autosync;" when the record's "options" has bit 0x400, else the empty text.
std::string PlaylistOptionsToFlagsText(IAttributeSet* record);
// Sets bit 0x400 of *options when the bag's "flags" token list holds "autosync", else clears
// it; the other bits stay.
void PlaylistFlagsTextToOptions(const AttributeBagHolder& bag, int32_t* options);

class PlaylistReconciler {
 public:
  // Exactly one visitor is set: the files visitor of EnumerateFiles or the playlist visitor
  // of EnumeratePlaylists. `nested`: the player allows playlists inside playlists.
  PlaylistReconciler(IChannelVisitor* files_visitor, IChannelVisitor* playlist_visitor, bool nested)
      : files_visitor_(files_visitor), playlist_visitor_(playlist_visitor), nested_(nested) {}

  // Once per fid (a repeated fid is skipped), in the player's order: the record without "playlist" and with "flags"
  // from its options goes to the files visitor's Visit, or to the playlist visitor's VisitRootPlaylist (fid 256) or
  // VisitItem (storage 0). A visitor's false gives E_CANCELLED (0xC0004006); the channel then stops feeding records.
  HRESULT StorePlaylistRecord(IAttributeSet* record);
  // Once after the last record: each playlist's kept members, by item id, to the playlist
  // visitor's VisitPlaylistMembers in fid order; without the nested flag, the root playlist
  // holds the playlists only (every one of them) and the others hold no playlists, and a root
  // playlist is reported when the player had none. Always 0.
  HRESULT ReconcilePlaylists();

 private:
  std::vector<uint32_t> Members(const std::string& value) const;

  IChannelVisitor* files_visitor_;
  IChannelVisitor* playlist_visitor_;
  bool nested_;
  std::set<uint32_t> reported_;                // fids already handed to a visitor
  std::map<uint32_t, uint32_t> item_ids_;      // fid -> item id from the playlist visitor
  std::map<uint32_t, uint32_t> generations_;   // fid -> "fid_generation"
  std::map<uint32_t, std::string> playlists_;  // fid -> "playlist" bytes, playlists only
};

}  // namespace ostak
