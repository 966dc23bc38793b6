// Tests of the networked-player channel and device against the virtual networked player on
// the loopback interface: found through the discovery registry, opened, logged in, files and
// a playlist sent, listed, received back byte for byte and deleted; the repairs of replacing,
// updating and short sources; refused logins, silent and vanishing peers; and sixteen channels
// at once against one player.
#include "player/net/kel_channel_vimo.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/streams.h"
#include "host/sockets.h"
#include "player/device_finder.h"
#include "player/net/kel_device_net.h"
#include "testing/player_fixtures.h"
#include "transport/net/discovery_registry.h"
#include "virtual/virtual_net_player.h"

namespace ostak {
namespace {

using test_support::CollectingListener;

// Remembers every bag and the members of every playlist.
class Collector : public IChannelVisitor {
 public:
  // Serves both the storage and the file listing, so every bag lands in both lists and a test
  // reads the one that fits its call.
  bool Visit(AttributeBagHolder& item) override {
    storages.push_back(item.GetString("name"));
    files.push_back(item);
    return true;
  }
  bool VisitItem(uint16_t, AttributeBagHolder& item, uint32_t* id) override {
    *id = next_id++;
    // The reconciler speaks in item ids handed out here from 1 upwards; this table leads back from
    // an id to the fid the tests know.
    items[*id] = item.GetInt("fid");
    return true;
  }
  // Treating the root as an ordinary item gives it an id too, so its members end up under its own
  // fid.
  bool VisitRootPlaylist(uint16_t storage, AttributeBagHolder& root, uint32_t* id) override {
    return VisitItem(storage, root, id);
  }
  void VisitPlaylistMembers(uint32_t playlist, const std::vector<uint32_t>& m) override {
    std::vector<int32_t> fids;
    // Ids are turned back into fids, which needs the items visited before the member lists; an id
    // never handed out would show up as fid 0.
    for (uint32_t id : m) fids.push_back(items[id]);
    members[items[playlist]] = fids;
  }
  std::vector<std::string> storages;
  std::vector<AttributeBagHolder> files;
  std::map<uint32_t, int32_t> items;  // item id -> fid
  std::map<int32_t, std::vector<int32_t>> members;
  uint32_t next_id = 1;
};

// Makes repeatable noise: the same length and seed give the same bytes, so a test can rebuild what
// it sent, and different seeds keep swapped files from comparing equal.
std::string Pattern(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (char& c : s) {
    x = x * 1103515245u + 12345u;
    // The top byte is taken because the low bits of such a generator repeat after short periods;
    // the unsigned arithmetic wraps by design.
    c = static_cast<char>(x >> 24);
  }
  return s;
}

// Packs members as the player stores them, four bytes each with the lowest first: 320 becomes 40
// 01 00 00. The zero bytes are why the result must travel as a std::string with its length.
std::string Fids(std::initializer_list<uint32_t> fids) {
  std::string s;
  for (uint32_t f : fids)
    for (int i = 0; i < 4; ++i) s += static_cast<char>(f >> (8 * i));
  return s;
}

// A fid of 0 leaves the choice to the player, and a length of 0 leaves it to the source's size.
AttributeBagHolder Track(uint32_t fid, uint64_t length, const std::string& title) {
  AttributeBagHolder bag;
  bag.SetString("type", "track");
  bag.SetInt("fid", static_cast<int32_t>(fid));
  bag.SetString("length", std::to_string(length));
  bag.SetString("title", title);
  return bag;
}

class VimoTest : public ::testing::Test {
 protected:
  // Each test begins with a default player; one that needs another configuration calls StartPlayer
  // again, which replaces it.
  void SetUp() override { StartPlayer({}); }
  void StartPlayer(host::VirtualNetPlayerConfig config) {
    player_ = std::make_unique<host::VirtualNetPlayer>(std::move(config));
    // A failed ASSERT leaves just this helper, not the test that called it.
    ASSERT_EQ(player_->Start(), 0u);
  }
  NetAddress Address() const { return NetAddress::FromOctets(127, 0, 0, 1, player_->port()); }
  // The outcome is left in result_ and a failed open gives a null pointer, so tests can check
  // either.
  std::unique_ptr<IChannel> Open(const std::string& password = "", VimoChannelOptions options = {}) {
    IChannel* c = nullptr;
    result_ = CreateKelChannelVimo(Address(), password, &c, options);
    return std::unique_ptr<IChannel>(c);
  }
  HRESULT Send(IChannel* c, AttributeBagHolder& bag, const std::string& data, IProgressSink* sink = nullptr) {
    MemoryDataSource source(data.data(), data.size());
    return c->SendFile(0, bag, &source, sink);
  }
  // Returns whatever reached the sink, even after a failure, so result_ has to be checked along
  // with the content.
  std::string Receive(IChannel* c, uint32_t fid, uint64_t length) {
    AttributeBagHolder bag;
    bag.SetInt("fid", static_cast<int32_t>(fid));
    bag.SetString("length", std::to_string(length));
    StringStream sink;
    result_ = c->ReceiveFile(0, bag, &sink, nullptr);
    return sink.content();
  }

  std::unique_ptr<host::VirtualNetPlayer> player_;
  HRESULT result_ = S_OK;
};

TEST_F(VimoTest, EndToEndThroughTheFinderAndTheDevice) {
  host::VirtualNetPlayerConfig config;
  config.password = "pw";
  config.storage_count = 2;
  // These properties drive later checks: the name of storage 0, a plain property that must pass
  // through, and the capability that turns on nested playlists.
  config.properties = {{"storage_name", "Music disk"}, {"name", "Lounge"}, {"capabilities", ";nested_playlists;"}};
  StartPlayer(config);
  DiscoveryRegistry discovery;
  // The announcement holds for 600,000 ms, ten minutes, so it can't lapse during the test.
  discovery.Announce(kProtocol2Service, "lounge", player_->url(), AddMilliseconds(GetTimeNow(), 600000));

  CollectingListener listener;
  std::unique_ptr<IDeviceFinder> finder(CreateDeviceFinder(&listener, &discovery));
  ASSERT_EQ(finder->FindByProductId(kProductIdAllUsbAndNet), S_OK);
  ASSERT_EQ(listener.devices.size(), 1u);
  IDevice* device = listener.devices[0].get();
  EXPECT_EQ(device->GetId(), "urn:ostak-com:protocol2:127.0.0.1:" + std::to_string(player_->port()));
  EXPECT_EQ(device->GetState(), kDeviceReady);
  RefPtr<IAttributeSet> props;
  ASSERT_EQ(device->GetProperties(&props), S_OK);
  EXPECT_EQ(props->GetString("connection_type"), "net");
  EXPECT_EQ(props->GetString("ip_address"), "127.0.0.1");
  int32_t pid = 0;
  EXPECT_EQ(device->GetProductId(&pid), S_OK);
  EXPECT_EQ(pid, 0x5210);

  // Without the password the player opens but refuses the work.
  IChannel* raw = nullptr;
  // Connect skips the login when no password is given, so the open succeeds and the refusal
  // appears at the first request that needs rights.
  ASSERT_EQ(device->OpenChannel(&raw), S_OK);
  std::unique_ptr<IChannel> guest(raw);
  AttributeBagHolder refused = Track(0, 1, "x");
  EXPECT_EQ(Send(guest.get(), refused, "x"), E_ACCESSDENIED);
  // The guest's refused write must not count as a session: the total checked further down is 1 for
  // the logged-in channel alone.
  guest.reset();
  ASSERT_EQ(device->SetPassword("pw"), S_OK);
  ASSERT_EQ(device->OpenChannel(&raw), S_OK);
  std::unique_ptr<IChannel> c(raw);
  EXPECT_EQ(c->GetState(), kChannelReady);

  AttributeBagHolder info;
  // Has to come before the listings: this call picks up the storage name and the nested-playlists
  // capability that they use.
  ASSERT_EQ(c->GetDeviceInfo(&info), S_OK);
  EXPECT_EQ(info.GetString("type"), "vimo");
  EXPECT_EQ(info.GetString("firmware_version"), "2.1.0");
  EXPECT_EQ(info.GetString("name"), "Lounge");
  // Held back from the device's bag; the same value comes out as the name of storage 0 in the
  // listing below.
  EXPECT_EQ(info.GetString("storage_name"), "");
  ASSERT_EQ(c->GetProductId(&pid), S_OK);
  EXPECT_EQ(pid, 0x5210);
  Collector storages;
  ASSERT_EQ(c->EnumerateStorages(&storages), S_OK);
  EXPECT_EQ(storages.storages, (std::vector<std::string>{"Music disk", "1"}));
  EXPECT_EQ(storages.files[0].GetString("block_size"), "4096");

  // Three tracks (one without a length: the source's size is used) and a playlist.
  const std::string a = Pattern(250000, 1), b = Pattern(3, 2), d = Pattern(102400, 3);
  // The sizes cover the block boundaries of 102,400: 250,000 bytes take three blocks, 3 bytes a
  // single short one, and 102,400 exactly one.
  AttributeBagHolder ta = Track(288, a.size(), "A"), tb = Track(304, 0, "B"), td = Track(320, d.size(), "D");
  ASSERT_EQ(Send(c.get(), ta, a), S_OK);
  ASSERT_EQ(Send(c.get(), tb, b), S_OK);
  ASSERT_EQ(Send(c.get(), td, d), S_OK);
  AttributeBagHolder list;
  list.SetString("type", "playlist");
  list.SetInt("fid", 336);
  list.SetString("title", "Mix");
  // 999 * 16 is 15984, a fid no record has, to see what the listing does with a dangling member.
  ASSERT_EQ(Send(c.get(), list, Fids({320, 288, 999 * 16})), S_OK);

  Collector files;
  ASSERT_EQ(c->EnumerateFiles(0, &files), S_OK);
  // Three tracks and the playlist: the file listing passes on records of both kinds.
  ASSERT_EQ(files.files.size(), 4u);
  EXPECT_EQ(files.files[1].GetString("length"), "3");
  EXPECT_EQ(files.files[1].GetString("title"), "B");
  Collector playlists;
  ASSERT_EQ(c->EnumeratePlaylists(&playlists), S_OK);
  EXPECT_EQ(playlists.members[336], (std::vector<int32_t>{320, 288}));  // the unknown member is dropped

  // Reading back across block boundaries shows that offsets and the last, shorter block agree in
  // both directions.
  EXPECT_EQ(Receive(c.get(), 288, a.size()), a);
  EXPECT_EQ(result_, S_OK);
  EXPECT_EQ(Receive(c.get(), 304, 3), b);
  EXPECT_EQ(Receive(c.get(), 320, d.size()), d);
  ASSERT_EQ(c->DeleteFile(0, tb), S_OK);
  EXPECT_EQ(player_->Files().count(304), 0u);
  EXPECT_EQ(player_->write_sessions(), 1u);  // begun once for the whole channel
  EXPECT_EQ(player_->read_sessions(), 0u);   // reads ride on the write session
  AttributeBagHolder first, second;
  first.SetString("title", "One");
  second.SetString("title", "One");
  // Starts at 1 so that the expected 0 must really have been written by the comparison.
  uint8_t differs = 1;
  EXPECT_EQ(c->CompareTags(first, second, &differs), S_OK);
  EXPECT_EQ(differs, 0);
  second.SetString("title", "Two");
  EXPECT_EQ(c->CompareTags(first, second, &differs), S_OK);
  EXPECT_EQ(differs, 1);
  EXPECT_EQ(c->UpgradeFirmware(nullptr, 0, nullptr), E_NOTIMPL);
  EXPECT_EQ(c->Reserved26(0), E_NOTIMPL);

  // The device object found earlier follows the registry: once the announcement is gone it becomes
  // unusable, though the player still runs.
  discovery.Withdraw(kProtocol2Service, "lounge");
  EXPECT_EQ(device->GetState(), kDeviceUnusable);
}

TEST_F(VimoTest, ReplacingSendsTheNewFileBeforeTheOldOneGoes) {
  auto c = Open();
  ASSERT_TRUE(c);
  AttributeBagHolder first = Track(0, 10, "old");
  ASSERT_EQ(Send(c.get(), first, "0123456789"), S_OK);
  EXPECT_EQ(first.GetInt("fid"), 288);  // the fid the player assigned

  struct OldStillThere : IProgressSink {
    HRESULT Progress(uint32_t, uint32_t) override {
      // Looks at the player during the transfer, at 0 bytes and after the block; one miss makes
      // the flag false for good.
      seen = seen && player->Files().count(288) == 1;
      return S_OK;
    }
    host::VirtualNetPlayer* player;
    bool seen = true;
  } watch;
  watch.player = player_.get();
  // Asks for a fid that is in use. The player does not give it, so CreatePlayerFile tries again
  // with 0 and the new file lands elsewhere.
  AttributeBagHolder again = Track(288, 5, "new");
  ASSERT_EQ(Send(c.get(), again, "abcde", &watch), S_OK);
  EXPECT_TRUE(watch.seen);
  const int32_t fid = again.GetInt("fid");
  EXPECT_NE(fid, 288);
  auto files = player_->Files();
  // The old file is gone by now, deleted by StoreRecord after the new record was written.
  EXPECT_EQ(files.count(288), 0u);
  ASSERT_EQ(files.count(static_cast<uint32_t>(fid)), 1u);
  EXPECT_EQ(files[static_cast<uint32_t>(fid)].data, "abcde");
  EXPECT_EQ(files[static_cast<uint32_t>(fid)].record.at("title"), "new");
}

TEST_F(VimoTest, FailedSendsLeaveNothingStored) {
  auto c = Open();
  ASSERT_TRUE(c);
  AttributeBagHolder old = Track(0, 4, "keep");
  ASSERT_EQ(Send(c.get(), old, "keep"), S_OK);

  // The bag promises 1000 bytes; the source has 500.
  AttributeBagHolder shorter = Track(288, 1000, "short");
  // The 500 bytes are sent and acknowledged before the source ends, so the half-filled new file
  // has to be deleted from the player.
  EXPECT_EQ(Send(c.get(), shorter, Pattern(500, 9)), E_LENGTH_MISMATCH);
  // The caller's fid still points at the old file, which is the one that remains.
  EXPECT_EQ(shorter.GetInt("fid"), 288);
  // The progress sink stops the send.
  struct Stop : IProgressSink {
    // Lets the opening report of 0 pass and cancels after the first block of 102,400, when that
    // block's reply is still outstanding and must be read before the clean-up.
    HRESULT Progress(uint32_t done, uint32_t) override { return done > 0 ? E_CANCELLED : S_OK; }
  } stop;
  AttributeBagHolder cancelled = Track(0, 300000, "cancelled");
  EXPECT_EQ(Send(c.get(), cancelled, Pattern(300000, 4), &stop), E_CANCELLED);
  // A player that is full.
  AttributeBagHolder huge = Track(0, 0xF0000000u, "huge");
  // 0xF0000000 is 4,026,531,840 and still fits in 32 bits, so the channel's own limit lets it
  // through and the refusal comes from the player.
  EXPECT_EQ(Send(c.get(), huge, "x"), MakeResult(0xC0049002u));

  auto files = player_->Files();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files.at(288).data, "keep");
  // After three failed sends the stream must still be in step; a reply left unread would show here
  // as an error state.
  EXPECT_EQ(c->GetState(), kChannelReady);
}

// A playlist gets its fid as a track does: the one asked for when the player gives it, else one
// the player chooses (fid 0 included), and a playlist sent with the fid of one the player holds
// replaces it, as a track does.
TEST_F(VimoTest, PlaylistsGetTheirFidsFromThePlayerAsTracksDo) {
  auto c = Open();
  ASSERT_TRUE(c);
  AttributeBagHolder t = Track(0, 2, "t");
  ASSERT_EQ(Send(c.get(), t, "xy"), S_OK);
  const uint32_t track = static_cast<uint32_t>(t.GetInt("fid"));
  ASSERT_NE(track, 0u);
  // Returns the fid found in the bag after the send, which is the one the player settled on and
  // not necessarily the one asked for.
  auto send = [&](uint32_t asked, const char* title) {
    AttributeBagHolder list;
    list.SetString("type", "playlist");
    list.SetInt("fid", static_cast<int32_t>(asked));
    list.SetString("title", title);
    EXPECT_EQ(Send(c.get(), list, Fids({track})), S_OK) << title;
    return static_cast<uint32_t>(list.GetInt("fid"));
  };
  const uint32_t chosen = send(0, "no fid");
  const uint32_t free_fid = send(0x400, "a free fid");
  EXPECT_EQ(free_fid, 0x400u);
  // Asks for 0x400 while the playlist sent just before holds it, so a new fid is given and the
  // older playlist is deleted.
  const uint32_t replacing = send(0x400, "the same fid again");
  // Four different fids, so no playlist was put on the track's fid or on another playlist's.
  EXPECT_EQ(std::set<uint32_t>({track, chosen, free_fid, replacing}).size(), 4u);
  const auto files = player_->Files();
  EXPECT_EQ(files.size(), 3u) << "the replaced playlist went";
  for (uint32_t fid : {chosen, replacing}) {
    ASSERT_EQ(files.count(fid), 1u);
    // The member bytes come back exactly as sent, zero bytes included.
    EXPECT_EQ(files.at(fid).record.at("playlist"), Fids({track}));
  }
  EXPECT_EQ(files.at(replacing).record.at("title"), "the same fid again");
  EXPECT_EQ(files.at(track).data, "xy");
  Collector playlists;
  ASSERT_EQ(c->EnumeratePlaylists(&playlists), S_OK);
  EXPECT_EQ(playlists.members[chosen], (std::vector<int32_t>{static_cast<int32_t>(track)}));
}

TEST_F(VimoTest, UpdatingAPlaylistKeepsItsMembers) {
  auto c = Open();
  ASSERT_TRUE(c);
  AttributeBagHolder t = Track(288, 2, "t");
  ASSERT_EQ(Send(c.get(), t, "xy"), S_OK);
  AttributeBagHolder list;
  list.SetString("type", "playlist");
  list.SetInt("fid", 304);
  list.SetString("title", "Before");
  ASSERT_EQ(Send(c.get(), list, Fids({288})), S_OK);

  // Carries no "playlist" field, so UpdateFileInfo must first fetch the members from the player;
  // writing the record without them would empty the list.
  AttributeBagHolder update;
  update.SetString("type", "playlist");
  update.SetInt("fid", 304);
  update.SetString("title", "After");
  ASSERT_EQ(c->UpdateFileInfo(0, update), S_OK);
  auto rec = player_->Files().at(304).record;
  EXPECT_EQ(rec.at("title"), "After");
  EXPECT_EQ(rec.at("playlist"), Fids({288}));

  // Without nested playlists the listing adds the root playlist, which lists every playlist.
  Collector playlists;
  ASSERT_EQ(c->EnumeratePlaylists(&playlists), S_OK);
  EXPECT_EQ(playlists.members[304], (std::vector<int32_t>{288}));
  // 256 is the fid of the root playlist in the listing; it was never sent by the test but added
  // for a player without nested playlists.
  EXPECT_EQ(playlists.members[256], (std::vector<int32_t>{304}));

  AttributeBagHolder retitle = Track(288, 2, "renamed");
  // For a track no members are looked up and just the record is rewritten, so the two data bytes
  // must survive.
  ASSERT_EQ(c->UpdateFileInfo(0, retitle), S_OK);
  EXPECT_EQ(player_->Files().at(288).record.at("title"), "renamed");
  EXPECT_EQ(player_->Files().at(288).data, "xy");
}

TEST_F(VimoTest, OwnerInfoAndProductIds) {
  host::VirtualNetPlayerConfig config;
  config.device_type = "ostak-car";
  StartPlayer(config);
  auto c = Open();
  ASSERT_TRUE(c);
  // Begins at -1, a value GetProductId does not give, so the check proves the output was written.
  int32_t pid = -1;
  ASSERT_EQ(c->GetProductId(&pid), S_OK);
  EXPECT_EQ(pid, 1);
  AttributeBagHolder owner;
  // Quotes and a line break inside a value would damage a key=value text that did not escape them,
  // so they must survive the round trip.
  owner.SetString("owner", "Kim \"K\"\nSecond line");
  ASSERT_EQ(c->SetOwnerInfo(owner), S_OK);
  AttributeBagHolder back;
  ASSERT_EQ(c->GetOwnerInfo(&back), S_OK);
  EXPECT_EQ(back.GetString("owner"), "Kim \"K\"\nSecond line");

  config.device_type = "unknown";
  StartPlayer(config);
  // StartPlayer has replaced the player, so the earlier channel has lost its peer; a new one is
  // needed to read the new type.
  c = Open();
  ASSERT_TRUE(c);
  ASSERT_EQ(c->GetProductId(&pid), S_OK);
  EXPECT_EQ(pid, 0);
}

TEST_F(VimoTest, RefusedLoginsSilentPeersAndVanishingPeersEndCleanly) {
  host::VirtualNetPlayerConfig config;
  config.password = "right";
  StartPlayer(config);
  // A refused login fails the whole open: no channel is handed out, and the result is the refusal
  // itself.
  EXPECT_FALSE(Open("wrong"));
  EXPECT_EQ(result_, E_ACCESSDENIED);
  EXPECT_EQ(player_->refused_logins(), 1u);
  auto c = Open("right");
  ASSERT_TRUE(c);

  // A peer that takes the connection and never answers.
  int listener = -1;
  uint16_t port = 0;
  // The system completes connections to a listening socket by itself, so the connect succeeds
  // although nobody accepts. The failure then comes from waiting 150 ms for the first reply.
  ASSERT_EQ(host::SocketListenLoopback(&listener, &port), 0u);
  IChannel* raw = nullptr;
  VimoChannelOptions quick;
  quick.io_timeout_ms = 150;
  EXPECT_EQ(CreateKelChannelVimo(NetAddress::FromOctets(127, 0, 0, 1, port), "", &raw, quick), E_TIMEOUT);
  EXPECT_EQ(raw, nullptr);
  // With the listener closed the same port has nobody behind it, so the next attempt is refused at
  // once instead of timing out.
  host::SocketClose(listener);
  // Nobody there at all.
  EXPECT_EQ(CreateKelChannelVimo(NetAddress::FromOctets(127, 0, 0, 1, port), "", &raw, quick),
            HResultFromWin32(host::WSAECONNREFUSED));

  // A newer protocol.
  config.password.clear();
  // The password is cleared as well, so the protocol version is the sole reason left for the open
  // to fail.
  config.protocol_version = 3;
  StartPlayer(config);
  EXPECT_FALSE(Open());
  EXPECT_EQ(result_, MakeResult(0x8004002Au));

  // The player goes away in the middle of a file.
  StartPlayer({});
  c = Open();
  ASSERT_TRUE(c);
  AttributeBagHolder t = Track(0, 300000, "t");
  const std::string data = Pattern(300000, 5);
  ASSERT_EQ(Send(c.get(), t, data), S_OK);
  // Set after the send, so the upload is whole and the read is what breaks. 150,000 lies beyond
  // the first block of 102,400 and short of the full 300,000.
  player_->faults().disconnect_after_bytes = 150000;
  const std::string got = Receive(c.get(), 288, data.size());
  EXPECT_TRUE(Failed(result_));
  // An error and not kChannelGone, because the socket object is still open on this side while the
  // client is out of step.
  EXPECT_EQ(c->GetState(), kChannelError);
  AttributeBagHolder more = Track(0, 1, "more");
  EXPECT_EQ(Send(c.get(), more, "m"), E_CORRUPT_DATA);  // nothing more is asked of that stream
}

TEST_F(VimoTest, SixteenChannelsAtOnceLoseAndMixNothing) {
  constexpr int kChannels = 16;
  constexpr int kFiles = 50;
  std::atomic<int> failures{0};
  // Sized before the threads start, and each thread touches only its own slot, so no lock is
  // needed; the failure count is shared and therefore atomic.
  std::vector<std::map<int32_t, std::string>> sent(kChannels);
  std::vector<std::thread> threads;
  for (int t = 0; t < kChannels; ++t) {
    threads.emplace_back([&, t] {
      IChannel* raw = nullptr;
      VimoChannelOptions options;
      options.io_timeout_ms = 10000;
      if (Failed(CreateKelChannelVimo(Address(), "", &raw, options))) {
        ++failures;
        return;
      }
      std::unique_ptr<IChannel> c(raw);
      for (int i = 0; i < kFiles; ++i) {
        // Sizes run from 1 to 9000 bytes: thread 0 begins with 1 byte, thread 1 with 7920. The
        // seeds t * 1000 + i never repeat, as i stays below 50, so mixed-up content would be
        // noticed.
        const std::string data = Pattern(static_cast<size_t>(1 + (t * 7919 + i * 104729) % 9000), t * 1000 + i);
        AttributeBagHolder bag = Track(0, data.size(), "t" + std::to_string(t) + "-" + std::to_string(i));
        MemoryDataSource source(data.data(), data.size());
        if (Failed(c->SendFile(0, bag, &source, nullptr))) {
          ++failures;
          return;
        }
        // Keyed by the assigned fid, so a fid given twice to one thread would leave fewer than 50
        // entries and fail the count below.
        sent[t][bag.GetInt("fid")] = data;
      }
      // Reads back at once, while other threads may still be sending, so that reads and writes of
      // different channels overlap at the player.
      for (const auto& [fid, data] : sent[t]) {
        AttributeBagHolder bag;
        bag.SetInt("fid", fid);
        bag.SetString("length", std::to_string(data.size()));
        StringStream sink;
        if (Failed(c->ReceiveFile(0, bag, &sink, nullptr)) || sink.content() != data) ++failures;
      }
    });
  }
  // All threads are joined before their maps are read without a lock.
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  auto files = player_->Files();
  // 16 channels with 50 files make 800; a fid handed to two channels would leave fewer files on
  // the player.
  EXPECT_EQ(files.size(), size_t{kChannels * kFiles});
  for (int t = 0; t < kChannels; ++t) {
    EXPECT_EQ(sent[t].size(), size_t{kFiles});
    for (const auto& [fid, data] : sent[t]) EXPECT_EQ(files.at(static_cast<uint32_t>(fid)).data, data);
  }
}

}  // namespace
}  // namespace ostak
