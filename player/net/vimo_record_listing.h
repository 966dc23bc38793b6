// The networked player's listings: every record of the player's record stream becomes one
// bag for the caller's visitor, and after the last record every playlist's members (fids in
// the "playlist" value) are reported as the item ids the visitor gave. A member the player no
// longer announces, or whose generation changed (pair form), is dropped.
//
// This is the channel's own small listing; the library-wide playlist reconciliation, with its
// root-playlist and nesting repairs, takes its place once it is part of the build.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "player/channel.h"
#include "transport/net/key_value_text.h"

namespace ostak {

class VimoRecordListing {
 public:
  // Exactly one visitor: the files visitor (every bag to Visit) or the playlist visitor (items
  // to VisitItem, fid 256 to VisitRootPlaylist, members to VisitPlaylistMembers).
  VimoRecordListing(IChannelVisitor* files, IChannelVisitor* playlists) : files_(files), playlists_(playlists) {}

  // One record, in the player's order. E_CANCELLED when the visitor answers false.
  HRESULT Store(const KeyValueMap& record);
  // After the last record: the members of every playlist, in fid order.
  HRESULT Finish();

  // The members of a "playlist" value: fids in 4-byte form, or {fid, generation} pairs after
  // a header word whose low nibble is not 0.
  struct Member {
    uint32_t fid;
    uint32_t generation;
    bool has_generation;
  };
  static std::vector<Member> DecodeMembers(const std::string& value);

 private:
  IChannelVisitor* files_;
  IChannelVisitor* playlists_;
  std::map<uint32_t, uint32_t> item_ids_;
  std::map<uint32_t, uint32_t> generations_;
  std::map<uint32_t, std::string> playlist_values_;
};

}  // namespace ostak
