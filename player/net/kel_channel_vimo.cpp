// The networked-player channel (see kel_channel_vimo.h).
#include "player/net/kel_channel_vimo.h"

#include <new>
#include <vector>

#include "core/buffer_pool.h"
#include "core/streams.h"
#include "core/trace.h"
#include "player/fid_list.h"
#include "player/playlist_reconciler.h"
#include "player/storage_allocator.h"

namespace ostak {

namespace {

// 16 << 20 is 16,777,216 bytes, which at four bytes a fid is 4,194,304 members; SendFile refuses a
// playlist source that goes beyond it.
constexpr uint32_t kMaxPlaylistBytes = 16u << 20;

// Every key and value of a bag.
KeyValueMap BagToMap(IAttributeSet* bag) {
  // A null bag gives an empty map, so callers need no check of their own.
  KeyValueMap out;
  if (bag == nullptr) return out;
  int32_t type = 0;
  // The walk has no count to go by: it ends at the first index for which GetFieldType fails. The
  // type itself is not used, as values are taken in their string form.
  for (int32_t i = 0; Succeeded(bag->GetFieldType(i, &type)); ++i) {
    out[bag->GetFieldName(i)] = bag->GetString(i);
  }
  return out;
}

// A null sink counts as a watcher that agrees. A failure from the sink is handed back unchanged,
// which is how a caller cancels a transfer; success codes are flattened to S_OK so that transfer
// loops can return the result directly.
HRESULT Report(IProgressSink* sink, uint64_t done, uint64_t total) {
  if (sink == nullptr) return S_OK;
  const HRESULT r = sink->Progress(static_cast<uint32_t>(done), static_cast<uint32_t>(total));
  return Failed(r) ? r : S_OK;
}

// Copies each record into a new bag for the reconciler.
class ReconcilerSink : public IProtocol2RecordSink {
 public:
  // The reconciler is borrowed and must outlive the sink; both listings declare it first in the
  // same scope.
  explicit ReconcilerSink(PlaylistReconciler* reconciler) : reconciler_(reconciler) {}
  HRESULT Record(const KeyValueMap& record) override {
    RefPtr<IAttributeSet> bag;
    HRESULT r = AttributeBag::Create(&bag);
    if (Failed(r)) return r;
    // Cleared before filling so that the bag holds exactly the keys of this record.
    bag->Clear();
    for (const auto& [key, value] : record) bag->SetString(key, value);
    return reconciler_->StorePlaylistRecord(bag.get());
  }

 private:
  PlaylistReconciler* reconciler_;
};

// Finds one record's "playlist" value.
class MembersSink : public IProtocol2RecordSink {
 public:
  // The fid is kept as decimal text because records carry strings: 304 is compared as "304".
  explicit MembersSink(uint32_t fid) : fid_(std::to_string(fid)) {}
  HRESULT Record(const KeyValueMap& record) override {
    auto f = record.find("fid");
    // Other records are passed over with S_OK, since a failure here would report the search itself
    // as failed.
    if (f == record.end() || f->second != fid_) return S_OK;
    found = true;
    // Set before the members are looked up, so a record that exists without a "playlist" key is
    // told apart from one that is missing.
    auto m = record.find("playlist");
    if (m != record.end()) members = m->second;
    return S_OK;
  }
  bool found = false;
  std::string members;

 private:
  std::string fid_;
};

}  // namespace

// The stream keeps a pointer to the socket, so socket_ has to stay declared before stream_ in the
// class: members are built in that order and destroyed in reverse.
KelChannelVimo::KelChannelVimo(const VimoChannelOptions& options) : options_(options), stream_(&socket_) {}

// Each step runs only while the ones before it succeeded, so r carries the first failure down to
// the single place that closes the socket.
HRESULT KelChannelVimo::Connect(const NetAddress& address, const std::string& password) {
  HRESULT r = socket_.CreateTcp();
  if (Failed(r)) return r;
  socket_.set_timeout_ms(options_.io_timeout_ms);
  // Non-blocking mode is needed just for the connect, whose wait has its own limit; the socket
  // goes back to blocking before the client is attached.
  r = socket_.SetNonBlocking(true);
  if (Succeeded(r)) r = socket_.ConnectWithTimeout(address, options_.connect_timeout_ms);
  if (Succeeded(r)) r = socket_.SetNonBlocking(false);
  // Requests are small and wait for replies; without this TCP may hold a short segment back until
  // earlier data are acknowledged.
  if (Succeeded(r)) r = socket_.SetNoDelay(true);
  if (Succeeded(r)) r = client_.Attach(&stream_);
  // With no bag this reads just the identity, which fills the device type and storage count that
  // GetProductId and EnumerateStorages use.
  if (Succeeded(r)) r = GetDeviceInfo(nullptr);
  if (Succeeded(r) && !password.empty()) r = Authenticate(password);
  if (Failed(r)) socket_.Close();
  return Failed(r) ? r : S_OK;
}

// A closed socket is reported ahead of a stream out of step, so kChannelError means the connection
// object is still open but its replies can no longer be matched to requests.
int32_t KelChannelVimo::GetState() {
  if (!socket_.is_open()) return kChannelGone;
  return client_.out_of_step() ? kChannelError : kChannelReady;
}

// Login has two ways to fail: the request itself, reported in its result, and an answered refusal,
// reported in the flag and turned into E_ACCESSDENIED here.
HRESULT KelChannelVimo::Authenticate(const std::string& password) {
  bool accepted = false;
  const HRESULT r = client_.Login(password, &accepted);
  if (Failed(r)) return r;
  return accepted ? r : E_ACCESSDENIED;
}

// Begun on the first write and then kept for the channel's life. The flag is set only after
// success, so a refused attempt is tried again by the next write.
HRESULT KelChannelVimo::WriteSession() {
  if (write_session_) return S_OK;
  const HRESULT r = client_.BeginSession(true);
  if (Failed(r)) return r;
  write_session_ = true;
  return S_OK;
}

// A write session also serves reads, so none is begun on top of it. The reverse does not hold:
// after a read session the first write still begins its own.
HRESULT KelChannelVimo::ReadSession() {
  if (write_session_ || read_session_) return S_OK;
  const HRESULT r = client_.BeginSession(false);
  if (Failed(r)) return r;
  read_session_ = true;
  return S_OK;
}

HRESULT KelChannelVimo::GetDeviceInfo(AttributeBagHolder* info) {
  // A null bag costs no request once the identity is known, while a caller with a bag gets fresh
  // values each time.
  if (!identity_read_ || info != nullptr) {
    DeviceIdentity identity;
    const HRESULT r = client_.GetIdentity(&identity);
    if (Failed(r)) return r;
    device_type_ = identity.device_type;
    storage_count_ = identity.storage_count;
    identity_read_ = true;
    if (info != nullptr) {
      info->Reset();
      info->SetString("type", identity.device_type);
      info->SetString("firmware_version", identity.firmware_version);
    }
  }
  // Properties are fetched only for a caller with a bag. Until such a call, storage_name_ and
  // nested_playlists_ keep their initial values, and the listings work with those.
  if (info == nullptr) return S_OK;
  KeyValueMap properties;
  const HRESULT r = client_.GetProperties(&properties);
  if (Failed(r)) return r;
  for (const auto& [key, value] : properties) {
    // This property names storage 0, so it is held back from the device's bag and comes out
    // through GetStorageInfo instead.
    if (key == "storage_name") {
      storage_name_ = value;
    } else {
      info->SetString(key, value);
    }
  }
  auto caps = properties.find("capabilities");
  // Worked out afresh on each call: a player that no longer lists the capability, or sends no
  // list, goes back to false.
  nested_playlists_ = caps != properties.end() && TokenListContains(caps->second, "nested_playlists");
  return S_OK;
}

HRESULT KelChannelVimo::GetStorageInfo(uint32_t storage, AttributeBagHolder* info) {
  if (info == nullptr) return E_BAD_PARAMETER;
  StorageSpace space;
  const HRESULT r = client_.GetStorageSpace(storage, &space);
  if (Failed(r)) return r;
  IAttributeSet* bag = info->get();
  const uint64_t total = space.total_bytes;
  // Free space is capped at the total, or the unsigned subtraction for the used bytes would wrap:
  // total 100 with free 120 gives free 100 and used 0.
  const uint64_t free = space.free_bytes < total ? space.free_bytes : total;
  bag->SetInt64("files", space.file_count);
  bag->SetInt64("size_in_bytes", static_cast<int64_t>(total));
  bag->SetInt64("free_in_bytes", static_cast<int64_t>(free));
  bag->SetInt64("used_in_bytes", static_cast<int64_t>(total - free));
  bag->SetInt64("bad_in_bytes", 0);
  bag->SetInt("storage_index", static_cast<int32_t>(storage));
  bag->SetInt("storage_type", 1);
  bag->SetInt("block_size", 4096);
  // Shifting by 12 divides by the block size of 4096 and drops a part block. Used blocks are the
  // difference of the two rounded counts, so free and used add up to the size: 8192 total with
  // 4095 free gives 2, 0 and 2, where rounding the 4097 used bytes would give 1.
  bag->SetInt64("size_in_blocks", static_cast<int64_t>(total >> 12));
  bag->SetInt64("free_in_blocks", static_cast<int64_t>(free >> 12));
  bag->SetInt64("used_in_blocks", static_cast<int64_t>((total >> 12) - (free >> 12)));
  bag->SetInt64("bad_in_blocks", 0);
  bag->SetString("name", storage == 0 ? storage_name_ : std::to_string(storage));
  return S_OK;
}

HRESULT KelChannelVimo::EnumerateStorages(IChannelVisitor* visitor) {
  // The count is meaningful only after the identity was read; without this a channel that has not
  // read it would list no storages and answer success.
  if (!identity_read_) {
    const HRESULT r = GetDeviceInfo(nullptr);
    if (Failed(r)) return r;
  }
  for (uint32_t i = 0; i < storage_count_; ++i) {
    AttributeBagHolder bag;
    const HRESULT r = GetStorageInfo(i, &bag);
    if (Failed(r)) return r;
    // The visitor's answer is not looked at, so it can't end the walk. With no visitor the
    // storages are still queried and their failures still returned.
    if (visitor != nullptr) visitor->Visit(bag);
  }
  return S_OK;
}

HRESULT KelChannelVimo::EnumerateFiles(uint32_t /*storage*/, IChannelVisitor* visitor) {
  HRESULT r = ReadSession();
  if (Failed(r)) return r;
  // The visitor takes the file side of the reconciler and the playlist side stays null;
  // EnumeratePlaylists passes them the other way round.
  PlaylistReconciler reconciler(visitor, nullptr, nested_playlists_);
  ReconcilerSink sink(&reconciler);
  return client_.EnumerateRecords(&sink);
}

HRESULT KelChannelVimo::EnumeratePlaylists(IChannelVisitor* visitor) {
  HRESULT r = ReadSession();
  if (Failed(r)) return r;
  PlaylistReconciler reconciler(nullptr, visitor, nested_playlists_);
  r = EnumerateStorages(visitor);
  if (Failed(r)) return r;
  ReconcilerSink sink(&reconciler);
  r = client_.EnumerateRecords(&sink);
  if (Failed(r)) return r;
  // Runs after the last record is stored, because members are fids and can be matched to items
  // only when all records are known.
  return reconciler.ReconcilePlaylists();
}

HRESULT KelChannelVimo::DeleteFile(uint32_t /*storage*/, AttributeBagHolder& file) {
  const HRESULT r = WriteSession();
  if (Failed(r)) return r;
  return client_.DeleteFile(static_cast<uint32_t>(file.GetInt("fid")));
}

// Reads through the whole record listing to find one playlist, so its cost grows with the player's
// content. The outputs are written even on failure; check the result before using them.
HRESULT KelChannelVimo::CurrentMembers(uint32_t fid, std::string* members, bool* found) {
  MembersSink sink(fid);
  const HRESULT r = client_.EnumerateRecords(&sink);
  *found = sink.found;
  *members = sink.members;
  return r;
}

HRESULT KelChannelVimo::UpdateFileInfo(uint32_t /*storage*/, AttributeBagHolder& file) {
  HRESULT r = WriteSession();
  if (Failed(r)) return r;
  const uint32_t fid = static_cast<uint32_t>(file.GetInt("fid"));
  int32_t type = 0;
  std::string members;
  // Presence is tested apart from content: a "playlist" field that is there but empty clears the
  // members, while an absent one keeps them.
  if (Succeeded(file->GetFieldType("playlist", &type))) {
    int32_t n = 0;
    const uint8_t* p = file->GetBinary("playlist", &n);
    // Members are packed binary with zero bytes inside, so they are copied by length: fid 288 is
    // the bytes 20 01 00 00, which a C string would cut after two.
    if (p != nullptr && n > 0) members.assign(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
  } else if (file.GetString("type") != "track") {
    // The record is rewritten whole: a playlist keeps the members the player holds.
    bool found = false;
    r = CurrentMembers(fid, &members, &found);
    if (Failed(r)) return r;
  }
  return WriteRecord(file, members, fid);
}

HRESULT KelChannelVimo::WriteRecord(AttributeBagHolder& file, const std::string& members, uint32_t fid) {
  const HRESULT r = WriteSession();
  if (Failed(r)) return r;
  KeyValueMap record = BagToMap(file.get());
  // Set after the copy so that they override the bag: the members with their exact bytes, and the
  // fid the file really has, which differs from the bag's when the player chose another.
  record["playlist"] = members;
  record["fid"] = std::to_string(fid);
  return client_.WritePlaylist(fid, record);
}

HRESULT KelChannelVimo::CreatePlayerFile(uint32_t storage, uint32_t asked, uint32_t length, uint32_t* fid) {
  *fid = asked;
  HRESULT r = client_.CreateFile(fid, length, 0, storage);
  // A second try makes sense only when a particular fid was asked for, as 0 already leaves the
  // choice to the player, and only while the stream can still carry a request. Any other cause,
  // such as a full disk, comes back from the second try.
  if (Failed(r) && asked != 0 && !client_.out_of_step()) {
    *fid = 0;  // a player that will not give that fid gets to choose one
    r = client_.CreateFile(fid, length, 0, storage);
  }
  return r;
}

HRESULT KelChannelVimo::SendTrack(uint32_t storage, AttributeBagHolder& file, ISeekableStream* source,
                                  IProgressSink* sink, uint32_t* stored_fid, uint64_t* stored_length) {
  uint64_t length = static_cast<uint64_t>(file->GetInt64("length"));
  // A length of 0 beside a source means the caller did not state it, so the source's size is used.
  if (length == 0 && source != nullptr) {
    const HRESULT r = source->GetSize(&length);
    if (Failed(r)) return r;
  }
  // Lengths go to the player and the progress sink as 32 bits, so 4,294,967,295 is the largest
  // accepted. These checks come before the file is created and need no clean-up.
  if (length > 0xFFFFFFFFull) return E_OUT_OF_RANGE;
  if (source == nullptr && length != 0) return E_BAD_PARAMETER;
  uint32_t fid = 0;
  HRESULT r = CreatePlayerFile(storage, static_cast<uint32_t>(file.GetInt("fid")), static_cast<uint32_t>(length), &fid);
  if (Failed(r)) return r;

  // From here a failure removes the new file, so nothing half-sent stays on the player.
  auto abandon = [&](HRESULT failure) {
    // The outcome of the removal is dropped so that the caller sees the first failure. A stream
    // out of step can't take the request.
    if (!client_.out_of_step()) client_.DeleteFile(fid);
    return failure;
  };
  // Reporting 0 lets the caller cancel before any data go out; the file already exists, hence
  // abandon.
  r = Report(sink, 0, length);
  if (Failed(r)) return abandon(r);

  // Several blocks may be on the way; each is handed to the socket before the next is read, so
  // one buffer serves them all.
  const uint32_t depth = options_.blocks_in_flight == 0 ? 1 : options_.blocks_in_flight;
  BufferHolder buffer;
  if (Failed(buffer.Allocate(&NetworkBufferPool(), kBlockSize))) return abandon(E_OUTOFMEMORY);
  uint64_t offset = 0;
  uint32_t in_flight = 0;
  HRESULT failure = S_OK;
  while (offset < length && Succeeded(failure)) {
    // Room for one more block: take the oldest reply first when the window is full.
    if (in_flight == depth) {
      // With a window of 4, a 500,000-byte file makes five blocks, and the first reply is read
      // just before the fifth is sent. A window of 0 is raised to 1, or this would wait for a
      // reply to nothing.
      const HRESULT reply = client_.ReadWriteFileBlockReply();
      // Counted off before the check, because a bad reply has been taken from the stream as well.
      --in_flight;
      if (Failed(reply)) {
        failure = reply;
        break;
      }
    }
    const uint64_t left = length - offset;
    const uint32_t want = left < kBlockSize ? static_cast<uint32_t>(left) : kBlockSize;
    uint8_t* data = buffer.data();
    uint32_t got = 0;
    r = source->Read(data, want, &got);
    if (Failed(r)) {
      failure = r;
      break;
    }
    if (got == 0) break;  // the source ended
    // Keeps offset from passing length, and the send within the bytes asked for, if a source
    // claims more than it was given room for.
    if (got > want) got = want;
    r = client_.SendWriteFileBlock(fid, offset, data, got, storage);
    if (Failed(r)) {
      failure = r;
      break;
    }
    ++in_flight;
    offset += got;
    r = Report(sink, offset, length);
    // No break is needed: the loop condition ends it, and the block just sent is already counted,
    // so its reply is collected below.
    if (Failed(r)) failure = r;
  }
  // Outstanding replies are read even after a failure, or the DeleteFile in abandon would take a
  // leftover block reply for its own. The first failure is the one kept.
  while (in_flight > 0 && !client_.out_of_step()) {
    const HRESULT reply = client_.ReadWriteFileBlockReply();
    --in_flight;
    if (Failed(reply) && Succeeded(failure)) failure = reply;
  }
  if (client_.out_of_step() && Succeeded(failure)) failure = E_CORRUPT_DATA;
  // Checked last and only without another failure, so a cancelled send is not reported as a short
  // source.
  if (Succeeded(failure) && offset < length) failure = E_LENGTH_MISMATCH;  // the source ended early
  if (Failed(failure)) return abandon(failure);
  *stored_fid = fid;
  *stored_length = length;
  return S_OK;
}

HRESULT KelChannelVimo::SendFile(uint32_t storage, AttributeBagHolder& file, ISeekableStream* source,
                                 IProgressSink* sink) {
  HRESULT r = WriteSession();
  if (Failed(r)) return r;
  const uint32_t asked = static_cast<uint32_t>(file.GetInt("fid"));
  if (file.GetString("type") == "playlist") {
    std::string members;
    if (source != nullptr) {
      char piece[4096];
      for (;;) {
        uint32_t got = 0;
        r = source->Read(piece, sizeof(piece), &got);
        if (Failed(r)) return r;
        if (got == 0) break;
        members.append(piece, got);
        // Nothing has been created on the player yet, so returning here leaves nothing behind.
        if (members.size() > kMaxPlaylistBytes) return E_OUT_OF_RANGE;
      }
    }
    // The root playlist keeps its fixed fid; another playlist gets its fid from the player as a
    // track does (an empty file), so it never lands on a fid the player gave a track.
    if (asked == kRootPlaylistFid) return WriteRecord(file, members, asked);
    uint32_t fid = 0;
    r = CreatePlayerFile(storage, asked, 0, &fid);
    if (Failed(r)) return r;
    return StoreRecord(file, members, asked, fid);
  }
  uint32_t fid = 0;
  uint64_t length = 0;
  r = SendTrack(storage, file, source, sink, &fid, &length);
  if (Failed(r)) return r;
  AttributeBagHolder record(file);
  // The record gets the length SendTrack settled on, as the bag's may have been 0: a 3-byte source
  // sent without a length is listed with "3".
  record.SetString("length", std::to_string(length));
  r = StoreRecord(record, std::string(), asked, fid);
  // The caller's bag learns the new fid only once both data and record are stored.
  if (Succeeded(r)) file.SetInt("fid", record.GetInt("fid"));
  return r;
}

HRESULT KelChannelVimo::StoreRecord(AttributeBagHolder& file, const std::string& members, uint32_t asked,
                                    uint32_t fid) {
  HRESULT r = WriteRecord(file, members, fid);
  if (Failed(r)) {
    // A file without its record is taken away again; the one it was to replace has not been
    // touched at this point.
    if (!client_.out_of_step()) client_.DeleteFile(fid);
    return r;
  }
  if (asked != 0 && fid != asked) {
    // The new file is stored; now the one it replaces goes.
    const HRESULT old = client_.DeleteFile(asked);
    // Failing to delete the old file is traced but not returned, since the new one is complete and
    // its fid must still reach the caller.
    if (Failed(old)) OSTAK_TRACE("replaced file %u not deleted: 0x%08X\n", asked, static_cast<uint32_t>(old));
  }
  if (fid != asked) file.SetInt("fid", static_cast<int32_t>(fid));
  return S_OK;
}

HRESULT KelChannelVimo::ReceiveFile(uint32_t /*storage*/, AttributeBagHolder& file, IDataStream* sink,
                                    IProgressSink* progress) {
  HRESULT r = ReadSession();
  if (Failed(r)) return r;
  const uint32_t fid = static_cast<uint32_t>(file.GetInt("fid"));
  // The length comes from the caller's bag and is not asked of the player, so the bag must carry
  // it.
  const uint64_t length = static_cast<uint64_t>(file->GetInt64("length"));
  r = Report(progress, 0, length);
  // An empty file is finished before the sink is needed, so a null sink is accepted for it.
  if (Failed(r) || length == 0) return r;
  if (sink == nullptr) return E_BAD_PARAMETER;
  BufferHolder buffer;
  r = buffer.Allocate(&NetworkBufferPool(), kBlockSize);
  if (Failed(r)) return r;
  for (uint64_t offset = 0; offset < length;) {
    const uint64_t left = length - offset;
    const uint32_t chunk = left < kBlockSize ? static_cast<uint32_t>(left) : kBlockSize;
    // One block is asked for and received at a time, without a window as in SendTrack: 250,000
    // bytes come as 102,400, 102,400 and 45,200. After a failure the sink keeps what was already
    // written.
    r = client_.ReadFileBlock(fid, offset, chunk, buffer.data());
    if (Failed(r)) return r;
    r = WriteFully(sink, buffer.data(), chunk);
    if (Failed(r)) return r;
    offset += chunk;
    r = Report(progress, offset, length);
    if (Failed(r)) return r;
  }
  return S_OK;
}

HRESULT KelChannelVimo::Format(uint32_t storage, IProgressSink* /*sink*/) {
  const HRESULT r = WriteSession();
  if (Failed(r)) return r;
  return client_.FormatStorage(storage);
}

HRESULT KelChannelVimo::GetOwnerInfo(AttributeBagHolder* info) {
  if (info == nullptr) return E_BAD_PARAMETER;
  KeyValueMap properties;
  const HRESULT r = client_.GetProperties(&properties);
  if (Failed(r)) return r;
  // Owner details are the player's properties, added to whatever the bag already holds;
  // "storage_name" is included here, unlike in GetDeviceInfo.
  for (const auto& [key, value] : properties) info->SetString(key, value);
  return S_OK;
}

HRESULT KelChannelVimo::SetOwnerInfo(AttributeBagHolder& info) {
  const HRESULT r = WriteSession();
  if (Failed(r)) return r;
  return client_.SetProperties(BagToMap(info.get()));
}

HRESULT KelChannelVimo::GetProductId(int32_t* product_id) {
  if (product_id == nullptr) return E_BAD_PARAMETER;
  // Answered from the type read by Connect, without a request. An unknown type is no failure: it
  // gives 0 with S_OK.
  if (device_type_ == "vimo") {
    *product_id = kProductIdVimo;
  } else if (device_type_ == "ostak-car") {
    *product_id = 1;
  } else {
    *product_id = 0;
  }
  return S_OK;
}

HRESULT KelChannelVimo::CreateStorageAllocator(uint32_t /*storage*/, std::unique_ptr<IStorageAllocator>* allocator) {
  return CreateOmfsStorageAllocator(allocator);
}

HRESULT KelChannelVimo::CreateFidList(RefPtr<IFidList>* list) { return CreateOmfsFidList(list); }

HRESULT CreateKelChannelVimo(const NetAddress& address, const std::string& password, IChannel** channel,
                             const VimoChannelOptions& options) {
  if (channel == nullptr) return E_BAD_PARAMETER;
  *channel = nullptr;
  std::unique_ptr<KelChannelVimo> c(new (std::nothrow) KelChannelVimo(options));
  if (!c) return E_OUTOFMEMORY;
  // On failure the unique_ptr destroys the channel and the caller's pointer stays null.
  const HRESULT r = c->Connect(address, password);
  if (Failed(r)) return r;
  *channel = c.release();
  return S_OK;
}

// The tags that matter to the player, compared by the shared rule of every channel.
HRESULT KelChannelVimo::CompareTags(AttributeBagHolder& a, AttributeBagHolder& b, uint8_t* differs) {
  // Starting from false means a comparison that fails before setting it reports no difference; the
  // result code tells the two apart.
  bool changed = false;
  const HRESULT r = CompareTrackTags(a, b, &changed);
  if (differs) *differs = changed ? 1 : 0;
  return r;
}

}  // namespace ostak
