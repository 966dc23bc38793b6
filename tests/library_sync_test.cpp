// A small music library sent to each player generation and back, against the virtual players:
// the x17 (mass storage), a database pipe player (0x5202), the OMFS-disk player (0x5210) and a
// networked player. Fids come from the channel's own storage allocator, as a sync plans them.
// One table runs the whole road on each: send tracks and two playlists that share a track, list
// (each file once, with its tags), list the playlists' members, receive every track byte for
// byte, delete one, reopen and list again. A second table interrupts sends: a source that fails
// part way, and a child process killed in the middle of a file after it sent another one without
// a commit; the next open lists what was sent whole, once, and nothing half-sent, and the next
// send of the interrupted track lands where it belongs. Last, the x17's names for a 250-character
// title and for a title of only dots.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/attribute_bag.h"
#include "core/paths.h"
#include "core/streams.h"
#include "core/text.h"
#include "host/clock.h"
#include "host/trace_sink.h"
#include "player/device.h"
#include "player/device_finder.h"
#include "player/fid_list.h"
#include "player/msc/msc_content_mapping.h"
#include "player/msc/msc_temp_file.h"
#include "player/net/kel_channel_vimo.h"
#include "player/omfs/device_volume.h"
#include "player/omfs/kel_channel_lunde.h"
#include "player/storage_allocator.h"
#include "testing/player/lunde_test_player.h"
#include "testing/player_fixtures.h"
#include "testing/scoped_virtual_players.h"
#include "transport/net/net_address.h"
#include "virtual/virtual_net_player.h"

namespace ostak {
namespace {

namespace fs = std::filesystem;

// An MP3 file with an ID3v2.3 tag of the title and artist before the frames of a tagless sample.
std::string TaggedMp3(const std::string& title, const std::string& artist) {
  auto frame = [](const char* id, const std::string& text) {
    const std::string body = std::string(1, '\0') + text;  // ISO-8859-1
    const uint32_t n = static_cast<uint32_t>(body.size());
    std::string f(id, 4);
    for (int shift : {24, 16, 8, 0}) f += static_cast<char>(n >> shift);
    return f + std::string(2, '\0') + body;
  };
  const std::string frames = frame("TIT2", title) + frame("TPE1", artist) + frame("TALB", "Album");
  const uint32_t n = static_cast<uint32_t>(frames.size());
  std::string tag = std::string("ID3\x03\x00\x00", 6);
  for (int shift : {21, 14, 7, 0}) tag += static_cast<char>((n >> shift) & 0x7F);
  return tag + frames + test_support::ReadFileBytes(std::string(OSTAK_TEST_DATA_DIR) + "/mp3/vbri.mp3");
}

// Fails (or kills its process) once `after` bytes were read.
class BreakingSource : public MemoryDataSource {
 public:
  BreakingSource(const std::string& data, uint64_t after, bool kill)
      : MemoryDataSource(data.data(), data.size()), after_(after), kill_(kill) {}
  HRESULT Read(void* dst, uint32_t length, uint32_t* count) override {
    if (done_ >= after_) {
      if (kill_) kill(getpid(), SIGKILL);
      *count = 0;
      return E_FAIL;
    }
    const uint64_t left = after_ - done_;
    const HRESULT r = MemoryDataSource::Read(dst, left < length ? static_cast<uint32_t>(left) : length, count);
    done_ += *count;
    return r;
  }

 private:
  uint64_t after_;
  bool kill_;
  uint64_t done_ = 0;
};

// Finds the one player of the product id and opens its channel.
HRESULT FindAndOpen(int32_t product_id, RefPtr<IDevice>* device, std::unique_ptr<IChannel>* channel) {
  test_support::CollectingListener listener;
  std::unique_ptr<IDeviceFinder> finder(CreateDeviceFinder(&listener, nullptr));
  if (Failed(finder->FindByProductId(product_id)) || listener.devices.size() != 1) return E_NOT_FOUND;
  *device = listener.devices[0];
  IChannel* c = nullptr;
  const HRESULT r = (*device)->OpenChannel(&c);
  channel->reset(c);
  return r;
}

// One virtual player of a generation and how its channel is found and settled.
class Rig {
 public:
  virtual ~Rig() = default;
  virtual const char* name() const = 0;
  virtual void Install() = 0;
  virtual HRESULT Open(std::unique_ptr<IChannel>* channel) = 0;
  // Before the channel goes: what a sync does at its end (the OMFS-disk player's Commit).
  virtual HRESULT Settle(IChannel*) { return S_OK; }
  // Lets go of everything that holds the player open (before a child process takes it).
  virtual void Drop() {}
  // After a child process used the player: this process sees what it left.
  virtual void Reload() {}
  virtual bool playlists() const { return true; }
  // Whether the listing shows playlists among the files.
  virtual bool lists_playlists() const { return true; }
  virtual std::string Content(const std::string& title) { return TaggedMp3(title, "Artist"); }
  // Whether an upload that was cut off leaves nothing the listing shows (false where the player
  // keeps what it got; see the networked player).
  virtual bool cut_upload_vanishes() const { return true; }
  // Checks of the player's own storage after an interrupted send.
  virtual void ExpectNoLeftovers(IChannel*) {}
};

class X17Rig : public Rig {
 public:
  const char* name() const override { return "x17"; }
  void Install() override { players_.Install("[x17]\nidentity=0000000100000002\ncapabilities=0x00024000\ndrives=1\n"); }
  // The device found once keeps its content database until it is dropped.
  HRESULT Open(std::unique_ptr<IChannel>* channel) override {
    if (!device_) return FindAndOpen(0x7100, &device_, channel);
    IChannel* c = nullptr;
    const HRESULT r = device_->OpenChannel(&c);
    channel->reset(c);
    return r;
  }
  void Drop() override { device_ = nullptr; }
  bool lists_playlists() const override { return false; }  // EnumeratePlaylists lists them
  void ExpectNoLeftovers(IChannel*) override {
    for (const auto& e : fs::recursive_directory_iterator(players_.dir() / "x17")) {
      const std::string file = e.path().filename().string();
      EXPECT_FALSE(IsMscLeftoverName(file)) << e.path();
      EXPECT_EQ(file.find("_01"), std::string::npos) << "a send went beside a leftover: " << e.path();
      if (e.is_regular_file() && e.path().extension() == ".mp3") {
        EXPECT_GT(fs::file_size(e.path()), 0u) << e.path();
      }
    }
  }
  test_support::ScopedVirtualPlayers players_{"sync-x17"};
  RefPtr<IDevice> device_;
};

class PipeDatabaseRig : public Rig {
 public:
  const char* name() const override { return "pipe 0x5202"; }
  void Install() override { players_.Install("[dune]\ntransport=pipe\nproduct_id=0x5202\n"); }
  HRESULT Open(std::unique_ptr<IChannel>* channel) override { return FindAndOpen(0x5202, &device_, channel); }
  void Drop() override { device_ = nullptr; }
  // The player object lives in each process: a fresh one reads the files the child stored.
  void Reload() override { Install(); }
  bool playlists() const override { return false; }  // CreateFidList: E_NOTIMPL
  std::string Content(const std::string& title) override { return "pipe:" + title + std::string(50000, 'p'); }

  host::FakeClock clock_;
  host::ScopedClock scoped_clock_{&clock_};
  test_support::ScopedVirtualPlayers players_{"sync-pipe"};
  RefPtr<IDevice> device_;
};

class OmfsDiskRig : public Rig {
 public:
  const char* name() const override { return "OMFS disk 0x5210"; }
  void Install() override {
    players_.Install("[disk]\ntransport=fx2\ndisk_mib=128\n");
    std::unique_ptr<IChannel> channel;
    ASSERT_EQ(Open(&channel), S_OK);
    auto* lunde = dynamic_cast<KelChannelLunde*>(channel.get());
    ASSERT_NE(lunde, nullptr);
    ASSERT_EQ(lunde_test::PreparePlayerDisk(lunde), S_OK);
    ASSERT_EQ(channel->MountStorage(0), S_OK);
  }
  HRESULT Open(std::unique_ptr<IChannel>* channel) override {
    RefPtr<IDevice> device;
    return FindAndOpen(0x5210, &device, channel);
  }
  HRESULT Settle(IChannel* channel) override { return channel->Commit(0); }
  std::string Content(const std::string& title) override { return "omfs:" + title + std::string(300000, 'o'); }
  void ExpectNoLeftovers(IChannel* channel) override {
    // Every file under the fid scheme has its record, and no upload is left half-made.
    auto* lunde = dynamic_cast<KelChannelLunde*>(channel);
    ASSERT_NE(lunde, nullptr);
    std::set<uint32_t> recorded;
    {
      RefPtr<IQuery> query;
      RefPtr<IAttributeSet> rows;
      ASSERT_EQ(lunde->database()->CreateQuery(&query), S_OK);
      ASSERT_EQ(query->Execute(&rows), S_OK);
      for (; rows && !rows->IsAtEnd(); rows->MoveNext()) recorded.insert(static_cast<uint32_t>(rows->GetInt("fid")));
    }
    RefPtr<IVolumeDirectory> top;
    ASSERT_EQ(lunde->volume()->OpenDirectory("/fids0", kVolumeRead, &top), S_OK);
    for (std::string group; Succeeded(top->ReadDir(&group));) {
      EXPECT_EQ(group.rfind("newfid", 0), std::string::npos) << group;
      RefPtr<IVolumeDirectory> dir;
      if (group[0] != '_' || Failed(lunde->volume()->OpenDirectory("/fids0/" + group, kVolumeRead, &dir))) continue;
      for (std::string entry; Succeeded(dir->ReadDir(&entry));) {
        const uint32_t fid = std::stoul(group.substr(1), nullptr, 16) << 12 | std::stoul(entry, nullptr, 16);
        EXPECT_TRUE(recorded.count(fid & ~0xFu)) << "no record for " << group << "/" << entry;
      }
    }
  }
  test_support::ScopedVirtualPlayers players_{"sync-omfs"};
};

class NetRig : public Rig {
 public:
  const char* name() const override { return "networked"; }
  void Install() override {
    player_ = std::make_unique<host::VirtualNetPlayer>(host::VirtualNetPlayerConfig{});
    ASSERT_EQ(player_->Start(), 0u);
  }
  HRESULT Open(std::unique_ptr<IChannel>* channel) override {
    IChannel* c = nullptr;
    const HRESULT r = CreateKelChannelVimo(NetAddress::FromOctets(127, 0, 0, 1, player_->port()), "", &c);
    channel->reset(c);
    return r;
  }
  std::string Content(const std::string& title) override { return "net:" + title + std::string(200000, 'n'); }
  // The player keeps a file it was given until its sender writes the record; the channel cannot
  // tell another sender's upload in progress from one whose sender died.
  bool cut_upload_vanishes() const override { return false; }
  std::unique_ptr<host::VirtualNetPlayer> player_;
};

std::unique_ptr<Rig> MakeRig(int generation) {
  switch (generation) {
    case 0: return std::make_unique<X17Rig>();
    case 1: return std::make_unique<PipeDatabaseRig>();
    case 2: return std::make_unique<OmfsDiskRig>();
    default: return std::make_unique<NetRig>();
  }
}

// Every file of a listing, and how often each fid came.
class Files : public IChannelVisitor {
 public:
  bool Visit(AttributeBagHolder& item) override {
    const auto fid = static_cast<uint32_t>(item.GetInt("fid"));
    ++count[fid];
    by_fid[fid] = item;
    return true;
  }
  std::map<uint32_t, int> count;
  std::map<uint32_t, AttributeBagHolder> by_fid;
};

// The playlists of a listing by fid, with their members' fids.
class Playlists : public IChannelVisitor {
 public:
  bool Visit(AttributeBagHolder&) override { return true; }
  bool VisitItem(uint16_t, AttributeBagHolder& item, uint32_t* id) override {
    *id = ++next_;
    fid_of[*id] = static_cast<uint32_t>(item.GetInt("fid"));
    ++items[fid_of[*id]];
    return true;
  }
  bool VisitRootPlaylist(uint16_t storage, AttributeBagHolder& item, uint32_t* id) override {
    return VisitItem(storage, item, id);
  }
  void VisitPlaylistMembers(uint32_t playlist, const std::vector<uint32_t>& members) override {
    std::vector<uint32_t>& fids = lists[fid_of[playlist]];
    for (uint32_t m : members) fids.push_back(fid_of[m]);
  }
  uint32_t next_ = 0;
  std::map<uint32_t, uint32_t> fid_of;
  std::map<uint32_t, int> items;
  std::map<uint32_t, std::vector<uint32_t>> lists;
};

class LibrarySync : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    host::SetTraceToStderr(false);
    rig_ = MakeRig(GetParam());
    rig_->Install();
    ASSERT_FALSE(HasFatalFailure());
    Reopen();
  }
  void TearDown() override {
    channel_.reset();
    rig_.reset();
    host::SetTraceToStderr(true);
  }
  void Reopen() {
    if (channel_) {
      ASSERT_EQ(rig_->Settle(channel_.get()), S_OK);
    }
    channel_.reset();
    ASSERT_EQ(rig_->Open(&channel_), S_OK) << rig_->name();
  }
  // A new allocator over the storage and what the player lists, as a sync plans.
  void Plan() {
    ASSERT_EQ(channel_->CreateStorageAllocator(0, &allocator_), S_OK);
    AttributeBagHolder storage;
    ASSERT_EQ(channel_->GetStorageInfo(0, &storage), S_OK);
    ASSERT_EQ(allocator_->Init(storage), S_OK);
    for (auto& [fid, file] : List().by_fid) allocator_->AddExistingFile(file);
  }
  AttributeBagHolder TrackBag(const std::string& title, uint64_t length) {
    AttributeBagHolder bag;
    bag.SetString("type", "tune");
    bag.SetString("codec", "mp3");
    bag.SetString("title", title);
    bag.SetString("artist", "Artist");
    bag.SetString("source", "Album");
    bag.SetString("name", title + ".mp3");
    bag->SetInt64("length", static_cast<int64_t>(length));
    EXPECT_GE(allocator_->AllocateFile(bag, nullptr), S_OK);
    return bag;
  }
  HRESULT SendTrack(const std::string& title, AttributeBagHolder* sent) {
    content_[title] = rig_->Content(title);
    *sent = TrackBag(title, content_[title].size());
    MemoryDataSource source(content_[title].data(), content_[title].size());
    return channel_->SendFile(0, *sent, &source, nullptr);
  }
  HRESULT SendPlaylist(const std::string& title, const std::vector<AttributeBagHolder*>& members,
                       AttributeBagHolder* sent) {
    RefPtr<IFidList> list;
    HRESULT r = channel_->CreateFidList(&list);
    if (Failed(r)) return r;
    for (AttributeBagHolder* m : members) list->AddFromAttributes(*m);
    std::unique_ptr<ISeekableStream> serialized;
    r = list->Serialize(&serialized);
    if (Failed(r)) return r;
    sent->SetString("type", "playlist");
    sent->SetString("title", title);
    sent->SetString("name", title);
    sent->get()->SetInt64("length", static_cast<int64_t>(list->ByteSize()));
    EXPECT_GE(allocator_->AllocateFile(*sent, nullptr), S_OK);
    return channel_->SendFile(0, *sent, serialized.get(), nullptr);
  }
  Files List() {
    Files files;
    EXPECT_EQ(channel_->EnumerateFiles(0, &files), S_OK) << rig_->name();
    for (const auto& [fid, n] : files.count) EXPECT_EQ(n, 1) << "fid " << fid << " listed " << n << " times";
    return files;
  }
  void ExpectReceived(AttributeBagHolder& track) {
    StringStream sink;
    EXPECT_TRUE(Succeeded(channel_->ReceiveFile(0, track, &sink, nullptr)));
    EXPECT_TRUE(sink.content() == content_[track.GetString("title")]) << track.GetString("title");
  }
  static uint32_t Fid(const AttributeBagHolder& bag) { return static_cast<uint32_t>(bag.GetInt("fid")); }

  std::unique_ptr<Rig> rig_;
  std::unique_ptr<IChannel> channel_;
  std::unique_ptr<IStorageAllocator> allocator_;
  std::map<std::string, std::string> content_;
};

TEST_P(LibrarySync, SendListReceiveDeleteAndReopen) {
  Plan();
  AttributeBagHolder tracks[4];
  const char* titles[4] = {"Aurora", "Breeze", "Cinder", "Dusk"};
  for (int i = 0; i < 4; ++i) ASSERT_EQ(SendTrack(titles[i], &tracks[i]), S_OK) << titles[i];
  std::set<uint32_t> fids;
  for (auto& t : tracks) fids.insert(Fid(t));
  EXPECT_EQ(fids.size(), 4u) << "every track has a fid of its own";

  // Two playlists that share Breeze: the x17's folder scan meets it twice.
  AttributeBagHolder road, night;
  if (rig_->playlists()) {
    ASSERT_EQ(SendPlaylist("Road", {&tracks[0], &tracks[1]}, &road), S_OK);
    ASSERT_EQ(SendPlaylist("Night", {&tracks[1], &tracks[2]}, &night), S_OK);
    EXPECT_FALSE(fids.count(Fid(road)) || fids.count(Fid(night)) || Fid(road) == Fid(night));
  }

  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass == 0 ? "as sent" : "after a delete and a reopen");
    Files files = List();
    for (int i = 0; i < 4; ++i) {
      if (pass == 1 && i == 3) {
        EXPECT_EQ(files.count.count(Fid(tracks[3])), 0u) << "the deleted track";
        continue;
      }
      ASSERT_EQ(files.count.count(Fid(tracks[i])), 1u) << titles[i];
      AttributeBagHolder& listed = files.by_fid[Fid(tracks[i])];
      EXPECT_EQ(listed.GetString("title"), titles[i]);
      EXPECT_EQ(listed.GetString("artist"), "Artist");
      EXPECT_EQ(listed->GetInt64("length"), static_cast<int64_t>(content_[titles[i]].size()));
      ExpectReceived(tracks[i]);
    }
    const size_t tracks_left = pass == 0 ? 4 : 3;
    const size_t lists = rig_->playlists() && rig_->lists_playlists() ? 2 : 0;
    EXPECT_EQ(files.count.size(), tracks_left + lists);

    Playlists playlists;
    ASSERT_EQ(channel_->EnumeratePlaylists(&playlists), S_OK);
    for (const auto& [fid, n] : playlists.items) EXPECT_EQ(n, 1) << "item " << fid;
    if (rig_->playlists()) {
      EXPECT_EQ(playlists.lists[Fid(road)], (std::vector<uint32_t>{Fid(tracks[0]), Fid(tracks[1])}));
      EXPECT_EQ(playlists.lists[Fid(night)], (std::vector<uint32_t>{Fid(tracks[1]), Fid(tracks[2])}));
    }
    if (pass == 0) {
      ASSERT_EQ(channel_->DeleteFile(0, tracks[3]), S_OK);
      Reopen();
    }
  }
}

TEST_P(LibrarySync, InterruptedSendsLeaveNothingHalfSent) {
  Plan();
  AttributeBagHolder whole;
  ASSERT_EQ(SendTrack("Whole", &whole), S_OK);

  // A source that fails in the middle of the file.
  content_["Failing"] = rig_->Content("Failing");
  AttributeBagHolder failing = TrackBag("Failing", content_["Failing"].size());
  BreakingSource broken(content_["Failing"], content_["Failing"].size() / 2, false);
  EXPECT_TRUE(Failed(channel_->SendFile(0, failing, &broken, nullptr)));

  // A child sends one track whole and is killed half way through the next, without a commit.
  content_["Kept"] = rig_->Content("Kept");
  content_["Killed"] = rig_->Content("Killed");
  AttributeBagHolder kept = TrackBag("Kept", content_["Kept"].size());
  AttributeBagHolder killed = TrackBag("Killed", content_["Killed"].size());
  channel_.reset();
  rig_->Drop();
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::unique_ptr<IChannel> c;
    if (Failed(rig_->Open(&c))) _exit(2);
    MemoryDataSource whole_source(content_["Kept"].data(), content_["Kept"].size());
    if (c->SendFile(0, kept, &whole_source, nullptr) != S_OK) _exit(3);
    BreakingSource dying(content_["Killed"], content_["Killed"].size() / 2, true);
    c->SendFile(0, killed, &dying, nullptr);
    _exit(4);  // not reached: the source kills the process
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child status " << status;
  rig_->Reload();
  ASSERT_EQ(rig_->Open(&channel_), S_OK);

  // The next open lists what went whole, once each, and nothing of the broken sends.
  Files files = List();
  std::map<std::string, uint32_t> by_title;
  for (auto& [fid, file] : files.by_fid) {
    EXPECT_EQ(by_title.count(file.GetString("title")), 0u) << file.GetString("title");
    by_title[file.GetString("title")] = fid;
  }
  ASSERT_EQ(by_title.count("Whole"), 1u);
  ASSERT_EQ(by_title.count("Kept"), 1u) << "a file sent whole without a commit is listed";
  EXPECT_EQ(by_title.count("Failing"), 0u);
  EXPECT_EQ(by_title.count("Killed"), 0u);
  if (rig_->cut_upload_vanishes()) {
    EXPECT_EQ(files.count.size(), 2u);
  }
  // The bags as listed now (a player may give its files new fids when it is found again).
  for (auto [bag, title] : {std::pair{&whole, "Whole"}, {&kept, "Kept"}}) {
    bag->SetInt("fid", static_cast<int32_t>(by_title[title]));
    bag->SetString("name", files.by_fid[by_title[title]].GetString("name"));
    ExpectReceived(*bag);
  }
  rig_->ExpectNoLeftovers(channel_.get());

  // The interrupted tracks go again, with fids planned from this listing: they land in their own
  // places, over no file that is there.
  Plan();
  AttributeBagHolder again_failing, again_killed;
  ASSERT_EQ(SendTrack("Failing", &again_failing), S_OK);
  ASSERT_EQ(SendTrack("Killed", &again_killed), S_OK);
  Reopen();
  files = List();
  for (auto* t : {&whole, &kept, &again_failing, &again_killed}) {
    ASSERT_EQ(files.count.count(Fid(*t)), 1u) << t->GetString("title");
    EXPECT_EQ(files.by_fid[Fid(*t)].GetString("title"), t->GetString("title"));
    ExpectReceived(*t);
  }
  rig_->ExpectNoLeftovers(channel_.get());
}

std::string GenerationName(const ::testing::TestParamInfo<int>& info) {
  static const char* names[] = {"X17", "PipeDatabase", "OmfsDisk", "Networked"};
  return names[info.param];
}

INSTANTIATE_TEST_SUITE_P(Generations, LibrarySync, ::testing::Values(0, 1, 2, 3), GenerationName);

// The x17's file names for titles its file system cannot take as they are.
TEST(X17Names, LongTitlesAreCutAndTitlesOfDotsGetAName) {
  host::SetTraceToStderr(getenv("SYNC_TRACE") != nullptr);
  X17Rig rig;
  rig.Install();
  std::unique_ptr<IChannel> channel;
  ASSERT_EQ(rig.Open(&channel), S_OK);
  std::string e_acute;
  for (int i = 0; i < 250; ++i) e_acute += "\xC3\xA9";
  struct Case {
    std::string title;
    std::string file;  // the expected file name, "" for any that fits
  };
  const Case cases[] = {
      {e_acute, ""},
      {e_acute, ""},  // the same title again: a numbered name that still fits
      {std::string(250, 'x'), ""},
      {"....", "Track.mp3"},
      {". .", "Track_01.mp3"},
  };
  std::set<std::string> names;
  for (const Case& c : cases) {
    AttributeBagHolder bag;
    bag.SetString("type", "tune");
    bag.SetString("codec", "mp3");
    bag.SetString("title", c.title);
    const std::string bytes = TaggedMp3(c.title.substr(0, 30), "Artist");
    MemoryDataSource source(bytes.data(), bytes.size());
    ASSERT_EQ(channel->SendFile(0, bag, &source, nullptr), S_OK) << c.title.size();
    const std::string name = bag.GetString("name");
    const std::string file = GetFileName(name);
    EXPECT_LE(file.size(), kMscNameBytes);
    EXPECT_NE(ClassifyText(file), 3) << "cut inside a character";
    EXPECT_TRUE(file.ends_with(".mp3")) << file;
    if (!c.file.empty()) {
      EXPECT_EQ(file, c.file);
    }
    EXPECT_TRUE(names.insert(name).second) << "each send has a name of its own: " << name;
    std::string host;
    ASSERT_TRUE(HostPathOf(name, &host));
    EXPECT_EQ(fs::file_size(host), bytes.size());
  }
  Files files;
  ASSERT_EQ(channel->EnumerateFiles(0, &files), S_OK);
  EXPECT_EQ(files.count.size(), std::size(cases));
  channel.reset();
  host::SetTraceToStderr(true);
}

}  // namespace
}  // namespace ostak
