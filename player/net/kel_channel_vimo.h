// KelChannelVimo: the channel of a networked player reached over TCP. Every operation is one
// or more protocol2 requests on the one socket kept open for the channel's life. The player
// keeps its content as key=value records (tracks and playlists with fids), so the listings go
// through the playlist reconciliation. Firmware, clock and the vendor commands are not offered.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "player/channel.h"
#include "transport/net/net_socket.h"
#include "transport/net/protocol2_client.h"

namespace ostak {

struct VimoChannelOptions {
  uint32_t connect_timeout_ms = 5000;
  uint32_t io_timeout_ms = kDefaultSocketTimeoutMs;
  // File blocks kept on the way before their replies are read.
  uint32_t blocks_in_flight = 4;
};

class KelChannelVimo : public IChannel {
 public:
  static constexpr uint32_t kBlockSize = 102400;
  static constexpr int32_t kProductIdVimo = 0x5210;

  explicit KelChannelVimo(const VimoChannelOptions& options = {});
  ~KelChannelVimo() override = default;

  // Socket, version exchange, identity, then the login when a password is given. A refused
  // login (a negative answer or the "accepted" flag clear) ends the open with its failure.
  HRESULT Connect(const NetAddress& address, const std::string& password);

  int32_t GetState() override;
  HRESULT EnumerateFiles(uint32_t storage, IChannelVisitor* visitor) override;
  HRESULT EnumeratePlaylists(IChannelVisitor* visitor) override;
  HRESULT EnumerateStorages(IChannelVisitor* visitor) override;
  HRESULT GetStorageInfo(uint32_t storage, AttributeBagHolder* info) override;
  HRESULT CompareTags(AttributeBagHolder& a, AttributeBagHolder& b, uint8_t* differs) override;
  HRESULT GetDeviceInfo(AttributeBagHolder* info) override;
  HRESULT DeleteFile(uint32_t storage, AttributeBagHolder& file) override;
  // Rewrites the record; a playlist's members are kept when the bag does not carry them.
  HRESULT UpdateFileInfo(uint32_t storage, AttributeBagHolder& file) override;
  // A track: the data go to the fid the player assigns (the bag's fid asked for), then the
  // record, and only then is a replaced older file deleted; the caller's "fid" follows the
  // player's. A source that ends before "length" bytes leaves nothing stored and answers
  // 0xC004902B. A playlist: the source is its members.
  HRESULT SendFile(uint32_t storage, AttributeBagHolder& file, ISeekableStream* source, IProgressSink* sink) override;
  HRESULT SendFileVariant(uint32_t storage, AttributeBagHolder& file, ISeekableStream* source,
                          IProgressSink* sink) override {
    return SendFile(storage, file, source, sink);
  }
  HRESULT ReceiveFile(uint32_t storage, AttributeBagHolder& file, IDataStream* sink, IProgressSink* progress) override;
  HRESULT Format(uint32_t storage, IProgressSink* sink) override;
  HRESULT GetOwnerInfo(AttributeBagHolder* info) override;
  HRESULT SetOwnerInfo(AttributeBagHolder& info) override;
  HRESULT GetProductId(int32_t* product_id) override;
  HRESULT CreateStorageAllocator(uint32_t storage, std::unique_ptr<IStorageAllocator>* allocator) override;
  HRESULT CreateFidList(RefPtr<IFidList>* list) override;
  HRESULT Commit(uint32_t) override { return S_OK; }
  HRESULT MountStorage(uint32_t) override { return S_OK; }
  HRESULT Authenticate(const std::string& password) override;

  Protocol2Client& client() { return client_; }
  const std::string& storage_name() const { return storage_name_; }
  bool nested_playlists() const { return nested_playlists_; }

 private:
  HRESULT WriteSession();
  HRESULT ReadSession();
  HRESULT WriteRecord(AttributeBagHolder& file, const std::string& members, uint32_t fid);
  // A new file on the player: the fid asked for when the player gives it, else one it chooses.
  HRESULT CreatePlayerFile(uint32_t storage, uint32_t asked, uint32_t length, uint32_t* fid);
  // Writes the record of the new file `fid` (removed again when that fails); a file it replaces
  // (`asked`, when the player gave another fid) goes; the bag's "fid" becomes `fid`.
  HRESULT StoreRecord(AttributeBagHolder& file, const std::string& members, uint32_t asked, uint32_t fid);
  HRESULT SendTrack(uint32_t storage, AttributeBagHolder& file, ISeekableStream* source, IProgressSink* sink,
                    uint32_t* stored_fid, uint64_t* stored_length);
  HRESULT CurrentMembers(uint32_t fid, std::string* members, bool* found);

  VimoChannelOptions options_;
  NetSocket socket_;
  NetSocketStream stream_;
  Protocol2Client client_;
  bool identity_read_ = false;
  std::string device_type_;
  uint32_t storage_count_ = 0;
  bool write_session_ = false;
  bool read_session_ = false;
  bool nested_playlists_ = false;
  std::string storage_name_ = "Hard disk";
};

// A new channel connected to the player (and logged in when a password is given); on failure
// nothing is left and the failure is answered.
HRESULT CreateKelChannelVimo(const NetAddress& address, const std::string& password, IChannel** channel,
                             const VimoChannelOptions& options = {});

}  // namespace ostak
