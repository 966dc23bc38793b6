// Tests of playlist reconciliation: items reported to either visitor, members in both stored
// forms repaired (stale generations, unknown fids, nested playlists), the root playlist kept as
// the list of all playlists or made up when the player has none, and the autosync flag.
#include "player/playlist_reconciler.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace ostak {
namespace {

// Drives the reconciler with hand-built records and checks what a recording visitor receives. Le32
// builds member values as bytes, Record wraps them in an attribute set, and Feed stores one fixed
// library of tracks and playlists. Most of the playlist tests then reconcile and compare the
// recorded members by fid, while the smaller cases store their own few records. The expected lists
// depend on the fids and generations in Feed, so a change there must be traced through the tests
// that use it.
std::string Le32(std::initializer_list<uint32_t> words) {
  std::string out;
  for (uint32_t w : words) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((w >> (8 * i)) & 0xFF));
  }
  return out;
}

// The "flags" value is deliberately wrong: a visitor that saw "stale" would show that the stored
// text was copied and not derived from "options".
RefPtr<IAttributeSet> Record(const char* type, uint32_t fid, uint32_t generation, const std::string* playlist = nullptr,
                             int32_t options = 0) {
  RefPtr<IAttributeSet> r;
  EXPECT_EQ(AttributeBag::Create(&r), S_OK);
  r->Clear();
  r->SetString("type", type);
  r->SetInt64("fid", fid);
  r->SetInt64("fid_generation", generation);
  r->SetInt("options", options);
  r->SetString("flags", "stale");
  if (playlist) r->SetBinary("playlist", playlist->data(), static_cast<int32_t>(playlist->size()));
  return r;
}

// Item ids are 1000 + fid, so the member lists read as fids.
struct Recorder : IChannelVisitor {
  bool Visit(AttributeBagHolder& item) override {
    // Recorded before answering, so a refused item is still in the list when answer is false.
    files.push_back(item);
    return answer;
  }
  bool VisitItem(uint16_t storage, AttributeBagHolder& item, uint32_t* id) override {
    EXPECT_EQ(storage, 0);
    EXPECT_NE(item.GetInt("fid"), 256);
    *id = 1000 + static_cast<uint32_t>(item.GetInt("fid"));
    items.push_back(item);
    return answer;
  }
  bool VisitRootPlaylist(uint16_t storage, AttributeBagHolder& root, uint32_t* id) override {
    EXPECT_EQ(storage, 0);
    EXPECT_EQ(root.GetInt("fid"), 256);
    EXPECT_EQ(root.GetString("type"), "playlist");
    *id = 1256;
    ++roots;
    return answer;
  }
  void VisitPlaylistMembers(uint32_t playlist, const std::vector<uint32_t>& ids) override {
    std::vector<uint32_t> fids;
    for (uint32_t id : ids) fids.push_back(id - 1000);
    // Undoes the 1000 offset, so both the key and the values compare directly with the fids in
    // Feed.
    members[playlist - 1000] = fids;
    order.push_back(playlist - 1000);
  }
  std::vector<AttributeBagHolder> files, items;
  std::map<uint32_t, std::vector<uint32_t>> members;
  std::vector<uint32_t> order;
  int roots = 0;
  bool answer = true;
};

// Tracks 288, 304, 320 (generations 5, 6, 7), 272 (a fid below the first user fid), and the
// playlists 400 (pair form), 416 (plain form), 432 (a value of 6 bytes).
void Feed(PlaylistReconciler& r, bool with_root) {
  // 13 words are 52 bytes: a 4-byte header and (52 - 4) / 8 = 6 pairs of fid and generation.
  const std::string p400 = Le32({767, 288, 5, 304, 99, 512, 1, 416, 3, 272, 2, 289, 5});
  // The first byte is 0x20, whose low nibble is 0, so this is read as four plain fids; 999 has no
  // record and is dropped.
  const std::string p416 = Le32({288, 320, 999, 400});
  // The explicit length keeps the zero bytes, which would otherwise end the text after two. Six is
  // no multiple of 4, so the value gives no members although it begins with fid 288.
  const std::string p432 = std::string("\x20\x01\0\0\x30\x01", 6);
  const std::string root = Le32({288, 400});
  std::vector<RefPtr<IAttributeSet>> records = {
      Record("tune", 288, 5),
      Record("tune", 304, 6),
      Record("tune", 320, 7),
      Record("tune", 272, 2),
      Record("playlist", 400, 8, &p400),
      Record("playlist", 416, 3, &p416),
      Record("playlist", 432, 4, &p432),
  };
  // Put between the tracks, so the root arrives third and the tests can tell arrival order from
  // fid order.
  if (with_root) records.insert(records.begin() + 2, Record("playlist", 256, 1, &root));
  for (auto& rec : records) ASSERT_EQ(r.StorePlaylistRecord(rec.get()), S_OK);
}

TEST(PlaylistReconciler, RepairsMembersAndKeepsTheRootAsTheListOfPlaylists) {
  Recorder v;
  PlaylistReconciler r(nullptr, &v, /*nested=*/false);
  Feed(r, /*with_root=*/true);
  // Four tracks and three playlists; the root goes through VisitRootPlaylist and is counted apart.
  EXPECT_EQ(v.items.size(), 7u);
  EXPECT_EQ(v.roots, 1);
  EXPECT_EQ(r.ReconcilePlaylists(), S_OK);
  EXPECT_EQ(v.roots, 1) << "the player's own root is not made up again";
  // The root comes first because 256 is the lowest fid, not because of when it arrived.
  EXPECT_EQ(v.order, (std::vector<uint32_t>{256, 400, 416, 432}));
  // 304: stale generation; 512: unknown; 416: a playlist; 272: below 288; 289: not a fid.
  EXPECT_EQ(v.members[400], (std::vector<uint32_t>{288}));
  EXPECT_EQ(v.members[416], (std::vector<uint32_t>{288, 320}));
  // Indexing would create an empty list for an absent key, so it is the order check above that
  // proves 432 was reported.
  EXPECT_EQ(v.members[432], (std::vector<uint32_t>{}));
  EXPECT_EQ(v.members[256], (std::vector<uint32_t>{400, 416, 432}));
}

TEST(PlaylistReconciler, NestedPlayersKeepPlaylistsInsidePlaylists) {
  Recorder v;
  PlaylistReconciler r(nullptr, &v, /*nested=*/true);
  Feed(r, /*with_root=*/true);
  EXPECT_EQ(r.ReconcilePlaylists(), S_OK);
  // The pair 416, 3 matches the generation of record 416, so the nested playlist stays. 416 in
  // turn holds 400: such a loop is passed on as stored.
  EXPECT_EQ(v.members[400], (std::vector<uint32_t>{288, 416}));
  EXPECT_EQ(v.members[416], (std::vector<uint32_t>{288, 320, 400}));
  // With nesting the stored root is left as it is: track 288 stays, and 416 and 432 are not added.
  EXPECT_EQ(v.members[256], (std::vector<uint32_t>{288, 400}));
}

TEST(PlaylistReconciler, MakesUpARootWhenThePlayerHasNone) {
  Recorder v;
  PlaylistReconciler r(nullptr, &v, /*nested=*/false);
  Feed(r, /*with_root=*/false);
  EXPECT_EQ(v.roots, 0);
  EXPECT_EQ(r.ReconcilePlaylists(), S_OK);
  EXPECT_EQ(v.roots, 1);
  // The made-up root is reported after the loop over the stored playlists, hence last.
  EXPECT_EQ(v.order, (std::vector<uint32_t>{400, 416, 432, 256}));
  EXPECT_EQ(v.members[256], (std::vector<uint32_t>{400, 416, 432}));

  Recorder nested;
  PlaylistReconciler rn(nullptr, &nested, /*nested=*/true);
  Feed(rn, /*with_root=*/false);
  EXPECT_EQ(rn.ReconcilePlaylists(), S_OK);
  EXPECT_EQ(nested.roots, 0);
  // count() is used because indexing would insert the key being tested for.
  EXPECT_EQ(nested.members.count(256), 0u);
}

TEST(PlaylistReconciler, TheRootNeverListsItself) {
  Recorder v;
  PlaylistReconciler r(nullptr, &v, /*nested=*/false);
  const std::string root = Le32({256, 400});
  // An empty value still makes 400 a playlist, so the root may list it.
  const std::string p400;
  ASSERT_EQ(r.StorePlaylistRecord(Record("playlist", 256, 1, &root).get()), S_OK);
  ASSERT_EQ(r.StorePlaylistRecord(Record("playlist", 400, 1, &p400).get()), S_OK);
  ASSERT_EQ(r.ReconcilePlaylists(), S_OK);
  EXPECT_EQ(v.members[256], (std::vector<uint32_t>{400}));
}

TEST(PlaylistReconciler, FilesVisitorGetsEachRecordWithFlagsAndWithoutMembers) {
  Recorder v;
  PlaylistReconciler r(&v, nullptr, false);
  const std::string p = Le32({288});
  // The extra option bit 1 must leave no trace in the flags text.
  ASSERT_EQ(r.StorePlaylistRecord(Record("playlist", 400, 1, &p, kPlaylistAutosyncOption | 1).get()), S_OK);
  ASSERT_EQ(r.StorePlaylistRecord(Record("tune", 288, 1).get()), S_OK);
  ASSERT_EQ(v.files.size(), 2u);
  EXPECT_EQ(v.files[0]->FindField("playlist"), -1);
  EXPECT_EQ(v.files[0].GetString("flags"), ";autosync;");
  EXPECT_EQ(v.files[0].GetInt("fid"), 400);
  EXPECT_EQ(v.files[1].GetString("flags"), "");
  EXPECT_EQ(r.ReconcilePlaylists(), S_OK);
  EXPECT_TRUE(v.members.empty());
  EXPECT_EQ(v.roots, 0);

  v.answer = false;
  // The fid must be new to this reconciler: 288 or 400 would be skipped as a repeat and answer
  // S_OK without reaching the visitor.
  EXPECT_EQ(r.StorePlaylistRecord(Record("tune", 304, 1).get()), E_CANCELLED);
  Recorder p2;
  p2.answer = false;
  PlaylistReconciler r2(nullptr, &p2, false);
  EXPECT_EQ(r2.StorePlaylistRecord(Record("tune", 304, 1).get()), E_CANCELLED);
  EXPECT_EQ(r2.StorePlaylistRecord(Record("playlist", 256, 1, &p).get()), E_CANCELLED);
}

TEST(PlaylistFlags, AutosyncTravelsBetweenOptionsAndFlags) {
  EXPECT_EQ(PlaylistOptionsToFlagsText(Record("tune", 288, 1, nullptr, 0x400).get()), ";autosync;");
  // 0x3FF sets the ten bits below 0x400, so the neighbouring options cannot pass for autosync.
  EXPECT_EQ(PlaylistOptionsToFlagsText(Record("tune", 288, 1, nullptr, 0x3FF).get()), "");
  AttributeBagHolder bag;
  int32_t options = 0x13;
  bag.SetString("flags", ";x;autosync;");
  PlaylistFlagsTextToOptions(bag, &options);
  EXPECT_EQ(options, 0x413);
  // A token that merely starts with "autosync" does not count, so the bit set above is cleared and
  // 0x13 remains.
  bag.SetString("flags", ";autosyncx;");
  PlaylistFlagsTextToOptions(bag, &options);
  EXPECT_EQ(options, 0x13);
}

}  // namespace
}  // namespace ostak
