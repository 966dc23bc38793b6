// The virtual networked player: a stand-in for a player reached over TCP that answers the
// "protocol2" requests on 127.0.0.1 with an ephemeral port, from its own reading of the wire
// (magic 0x8DC56952, opcode, little-endian fields, texts NUL-terminated and padded to a
// multiple of 4). It keeps files and key=value records in memory, asks a login when it has a
// password, and can be told to misbehave (faults) so that the client's error paths run in
// tests. Each connection is served on its own thread; every wait is bounded.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ostak::host {

struct VirtualNetPlayerConfig {
  std::string device_type = "vimo";
  std::string firmware_version = "2.1.0";
  uint32_t storage_count = 1;
  uint64_t total_bytes = 1ull << 30;
  uint32_t protocol_version = 2;  // the Hello reply's version
  std::string password;           // empty: no login asked
  std::map<std::string, std::string> properties = {{"name", "Virtual vimo"}, {"storage_name", "Music disk"}};
  uint32_t idle_limit_ms = 60000;  // a connection silent this long is closed
};

// Fault switches; tests may flip them while the player runs.
struct VirtualNetFaults {
  // File data moved by block requests (both directions) after which the connection is cut in
  // the middle of a block (one-shot; -1 off).
  std::atomic<int64_t> disconnect_after_bytes{-1};
  std::atomic<uint32_t> reply_delay_ms{0};          // a slow peer: every reply waits this long
  std::atomic<uint32_t> bad_magic_replies{0};       // the next N replies carry a wrong magic
  std::atomic<uint32_t> progress_notices{0};        // notices (opcode 2) sent before every reply
  std::atomic<bool> oversized_block_length{false};  // a block read's reply claims 2^40 bytes
  std::atomic<bool> oversized_text{false};          // the property text runs 2 MiB without a NUL
  std::atomic<bool> oversized_record{false};        // the record stream holds a 2 MiB record
  std::atomic<uint32_t> short_block_reads{0};       // the next N block reads answer half the length
};

class VirtualNetPlayer {
 public:
  struct File {
    std::map<std::string, std::string> record;  // the key=value record ("fid" among them)
    std::string data;
    uint32_t length = 0;  // announced by CreateFile
    bool has_data = false;
  };

  explicit VirtualNetPlayer(VirtualNetPlayerConfig config = {});
  ~VirtualNetPlayer();
  VirtualNetPlayer(const VirtualNetPlayer&) = delete;
  VirtualNetPlayer& operator=(const VirtualNetPlayer&) = delete;

  // Listens on 127.0.0.1 (ephemeral port) and serves until Stop; answers a Windows Sockets
  // error code (0 for success).
  uint32_t Start();
  void Stop();

  uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>/"
  std::string url() const;
  VirtualNetFaults& faults() { return faults_; }

  // Copies of the stored state.
  std::map<uint32_t, File> Files();
  std::map<std::string, std::string> Properties();
  void AddFile(uint32_t fid, const std::map<std::string, std::string>& record, const std::string& data);
  uint32_t write_sessions() const { return write_sessions_.load(); }
  uint32_t read_sessions() const { return read_sessions_.load(); }
  uint32_t connections() const { return connections_.load(); }
  uint32_t refused_logins() const { return refused_logins_.load(); }
  uint32_t requests(uint32_t opcode);

 private:
  class Connection;
  friend class Connection;
  void AcceptLoop();

  VirtualNetPlayerConfig config_;
  VirtualNetFaults faults_;
  std::mutex lock_;
  std::map<uint32_t, File> files_;
  std::map<std::string, std::string> properties_;
  std::map<uint32_t, uint32_t> request_counts_;
  int64_t block_bytes_ = 0;
  std::atomic<uint32_t> write_sessions_{0};
  std::atomic<uint32_t> read_sessions_{0};
  std::atomic<uint32_t> connections_{0};
  std::atomic<uint32_t> refused_logins_{0};

  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::mutex threads_lock_;
  std::vector<std::thread> workers_;
};

}  // namespace ostak::host
