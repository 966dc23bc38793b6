// NetSocket, the TCP socket of one networked-player channel, and NetSocketStream, the byte
// stream over it whose buffers come from the "network" buffer pool. Every failure of a socket
// call is its Windows Sockets error as a result (0x80070000 | code). Every blocking wait has a
// time-out (20 s unless set otherwise), so no call can hang on a silent peer.
#pragma once

#include <cstdint>

#include "core/buffer_pool.h"
#include "core/time_value.h"
#include "transport/net/net_address.h"

namespace ostak {

// The socket layer's own results.
constexpr HRESULT S_WOULD_BLOCK = S_AGAIN;                // 0x40004: nothing now, try again
constexpr HRESULT E_NO_SOCKETS = MakeResult(0x8004D014);  // socket service unavailable

constexpr uint32_t kDefaultSocketTimeoutMs = 20000;

// The socket service start-up: 0 when sockets can be made, E_NO_SOCKETS after a failed start.
// On this host the BSD socket calls need no start-up, so the first call just moves the state
// from "not started" to "started".
HRESULT StartWinsock();
enum class WinsockState : int32_t { kNotStarted = -1, kStarted = 0, kFailed = 1, kCleanedUp = 2 };
WinsockState GetWinsockState();

// The time of the last successful receive or send of any socket.
TimeValue LastSocketActivity();

class NetSocket {
 public:
  NetSocket() = default;
  ~NetSocket() { Close(); }
  NetSocket(const NetSocket&) = delete;
  NetSocket& operator=(const NetSocket&) = delete;

  // A new TCP socket (after StartWinsock); an open one is closed first.
  HRESULT CreateTcp();
  // 0, or S_WOULD_BLOCK when non-blocking and the connection is under way.
  HRESULT Connect(const NetAddress& to);
  // Connect, then up to `ms` for a connection under way: E_TIMEOUT when nothing is reported in
  // time, the connection's error when it failed, else 0.
  HRESULT ConnectWithTimeout(const NetAddress& to, uint32_t ms);
  HRESULT SetNonBlocking(bool on);
  HRESULT SetNoDelay(bool on);
  // The peer; address 0xFFFFFFFF and port 0 when it cannot be had.
  NetAddress GetPeerAddress();

  // A closed connection answers 1 with count 0; nothing there on a non-blocking socket
  // S_WOULD_BLOCK with count 0; data 0 with the count.
  HRESULT Receive(void* buffer, uint32_t size, uint32_t* count);
  // 0 with the bytes taken (possibly fewer than asked); S_WOULD_BLOCK with 0 when nothing fits.
  HRESULT Send(const void* data, uint32_t length, uint32_t* count);
  // Wait up to the time-out for data (room), then Receive (Send); E_TIMEOUT when nothing came.
  HRESULT ReceiveTimed(void* buffer, uint32_t size, uint32_t* count);
  HRESULT SendTimed(const void* data, uint32_t length, uint32_t* count);

  void Close();
  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  uint32_t timeout_ms() const { return timeout_ms_; }
  // The time-out of every later wait (and of the blocking calls on an open socket).
  HRESULT set_timeout_ms(uint32_t ms);
  // Two pieces in one send, as SendTimed.
  HRESULT SendTwoTimed(const void* a, uint32_t a_length, const void* b, uint32_t b_length, uint32_t* count);

 private:
  HRESULT WaitFor(bool for_write);

  int fd_ = -1;
  bool non_blocking_ = false;
  uint32_t timeout_ms_ = kDefaultSocketTimeoutMs;
};

// The byte stream of a channel over its socket. Reads are served from a receive buffer taken
// from the pool, so that small reads of a reply cost no system call each; writes are gathered
// up to the buffer's size and sent on Flush, before any read, or when the buffer fills. Read
// answers 1 (count 0) when the peer closed the connection, E_TIMEOUT when it stayed silent for
// the socket's time-out.
class NetSocketStream : public IBufferStream {
 public:
  static constexpr uint32_t kBufferSize = 64 * 1024;

  NetSocketStream(NetSocket* socket, IBufferAllocator* pool = &NetworkBufferPool())
      : IBufferStream(pool), socket_(socket) {}

  HRESULT Read(void* dst, uint32_t length, uint32_t* count) override;
  HRESULT Write(const void* src, uint32_t length, uint32_t* count) override;
  HRESULT Flush() override;

 private:
  HRESULT SendAll(const uint8_t* data, uint32_t length);
  HRESULT SendGathered(const uint8_t* data, uint32_t length);

  NetSocket* socket_;
  BufferHolder in_;
  uint32_t in_pos_ = 0;
  uint32_t in_end_ = 0;
  BufferHolder out_;
  uint32_t out_used_ = 0;
};

}  // namespace ostak
