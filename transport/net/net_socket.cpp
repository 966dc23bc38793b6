// NetSocket and its stream (see net_socket.h).
#include "transport/net/net_socket.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

#include "core/streams.h"
#include "host/clock.h"
#include "host/sockets.h"

namespace ostak {

namespace {

std::mutex g_winsock_lock;
// Read and written only under g_winsock_lock.
WinsockState g_winsock = WinsockState::kNotStarted;

// Seconds and microseconds packed into one word, so that channels on several threads may
// stamp it at once.
std::atomic<int64_t> g_last_activity{0};

void StampActivity() {
  const TimeValue now = GetTimeNow();
  // 5 s and 250 us become 5000250. Widening to 64 bits before multiplying keeps the product from
  // overflowing. Relaxed order is enough, as the stamp publishes no other data.
  g_last_activity.store(int64_t{now.seconds} * 1000000 + now.microseconds, std::memory_order_relaxed);
}

HRESULT SocketResult(uint32_t code) { return code == 0 ? S_OK : HResultFromWin32(code); }

}  // namespace

// Check and change happen under one lock, so concurrent first calls agree on the state. Later
// calls only report it.
HRESULT StartWinsock() {
  std::lock_guard<std::mutex> guard(g_winsock_lock);
  if (g_winsock == WinsockState::kNotStarted) g_winsock = WinsockState::kStarted;
  return g_winsock == WinsockState::kStarted ? S_OK : E_NO_SOCKETS;
}

WinsockState GetWinsockState() {
  std::lock_guard<std::mutex> guard(g_winsock_lock);
  return g_winsock;
}

TimeValue LastSocketActivity() {
  // A single load, so seconds and microseconds belong to the same stamp. Before any transfer the
  // result is 0 s, 0 us.
  const int64_t v = g_last_activity.load(std::memory_order_relaxed);
  return TimeValue{static_cast<int32_t>(v / 1000000), static_cast<int32_t>(v % 1000000)};
}

HRESULT NetSocket::CreateTcp() {
  Close();
  HRESULT r = StartWinsock();
  if (Failed(r)) return r;
  r = SocketResult(host::SocketCreateTcp(&fd_));
  // Applies the stored time-out, which may have been set while no socket was open.
  if (Succeeded(r)) r = SocketResult(host::SocketSetTimeouts(fd_, timeout_ms_));
  // A socket that could not be set up is not kept, so is_open() is false after any failure.
  if (Failed(r)) Close();
  // The new socket starts out blocking, whatever mode the previous one had.
  non_blocking_ = false;
  return r;
}

HRESULT NetSocket::Connect(const NetAddress& to) {
  const uint32_t code = host::SocketConnect(fd_, to.ToSocketAddress());
  // S_WOULD_BLOCK is a success code, so callers must compare against it; Failed() does not catch
  // it.
  if (code == host::WSAEWOULDBLOCK) return S_WOULD_BLOCK;
  return SocketResult(code);
}

HRESULT NetSocket::ConnectWithTimeout(const NetAddress& to, uint32_t ms) {
  const HRESULT r = Connect(to);
  // An immediate connection and an outright failure both end here; only a connection under way is
  // waited for.
  if (r != S_WOULD_BLOCK) return r;
  bool ready = false;
  // Waits for room to write, because that is how a socket reports that a pending connection has
  // finished.
  const uint32_t code = host::SocketWait(fd_, true, ms, &ready);
  if (code != 0) return SocketResult(code);
  if (!ready) return E_TIMEOUT;
  // A failed connection also wakes the wait, so being ready proves nothing until the pending error
  // has been read.
  return SocketResult(host::SocketPendingError(fd_));
}

HRESULT NetSocket::SetNonBlocking(bool on) {
  const HRESULT r = SocketResult(host::SocketSetNonBlocking(fd_, on));
  // The flag follows the socket only on success, since the timed calls choose their way of waiting
  // by it.
  if (Succeeded(r)) non_blocking_ = on;
  return r;
}

HRESULT NetSocket::SetNoDelay(bool on) { return SocketResult(host::SocketSetNoDelay(fd_, on)); }

NetAddress NetSocket::GetPeerAddress() {
  host::SocketAddress peer;
  // The call's code is not passed on, so a caller can tell a failure only from the address it
  // gets.
  host::SocketPeerAddress(fd_, &peer);
  return NetAddress::FromSocketAddress(peer);
}

HRESULT NetSocket::Receive(void* buffer, uint32_t size, uint32_t* count) {
  *count = 0;
  size_t n = 0;
  const uint32_t code = host::SocketReceive(fd_, buffer, size, &n);
  if (code == host::WSAEWOULDBLOCK) return S_WOULD_BLOCK;
  if (code != 0) return SocketResult(code);
  // No error and no bytes means the peer has closed. S_FALSE is a success code too, and the
  // activity time is not stamped.
  if (n == 0) return S_FALSE;
  StampActivity();
  *count = static_cast<uint32_t>(n);
  return S_OK;
}

HRESULT NetSocket::Send(const void* data, uint32_t length, uint32_t* count) {
  uint32_t local = 0;
  // A caller may pass null for the count; the local variable then takes its place.
  uint32_t* out = count != nullptr ? count : &local;
  *out = 0;
  size_t n = 0;
  const uint32_t code = host::SocketSend(fd_, data, length, &n);
  if (code == host::WSAEWOULDBLOCK) return S_WOULD_BLOCK;
  if (code != 0) return SocketResult(code);
  StampActivity();
  *out = static_cast<uint32_t>(n);
  return S_OK;
}

// A blocking socket carries the time-out itself (SO_RCVTIMEO, SO_SNDTIMEO), so the call is
// made at once and running out shows as "would block"; a non-blocking one waits first.
HRESULT NetSocket::WaitFor(bool for_write) {
  bool ready = false;
  const uint32_t code = host::SocketWait(fd_, for_write, timeout_ms_, &ready);
  if (code != 0) return SocketResult(code);
  return ready ? S_OK : E_TIMEOUT;
}

HRESULT NetSocket::ReceiveTimed(void* buffer, uint32_t size, uint32_t* count) {
  *count = 0;
  if (non_blocking_) {
    const HRESULT r = WaitFor(false);
    if (Failed(r)) return r;
  }
  const HRESULT r = Receive(buffer, size, count);
  // On a blocking socket "would block" means that its own time-out ran out. On a non-blocking one
  // it can still occur after a successful wait and is passed on as it is.
  return r == S_WOULD_BLOCK && !non_blocking_ ? E_TIMEOUT : r;
}

HRESULT NetSocket::SendTimed(const void* data, uint32_t length, uint32_t* count) {
  if (count != nullptr) *count = 0;
  if (non_blocking_) {
    const HRESULT r = WaitFor(true);
    if (Failed(r)) return r;
  }
  const HRESULT r = Send(data, length, count);
  return r == S_WOULD_BLOCK && !non_blocking_ ? E_TIMEOUT : r;
}

// The count is the sum over both pieces, so a partial send may end inside either one. Unlike in
// SendTimed, it must not be null.
HRESULT NetSocket::SendTwoTimed(const void* a, uint32_t a_length, const void* b, uint32_t b_length, uint32_t* count) {
  *count = 0;
  if (non_blocking_) {
    const HRESULT r = WaitFor(true);
    if (Failed(r)) return r;
  }
  size_t n = 0;
  const uint32_t code = host::SocketSendTwo(fd_, a, a_length, b, b_length, &n);
  if (code == host::WSAEWOULDBLOCK) return non_blocking_ ? S_WOULD_BLOCK : E_TIMEOUT;
  if (code != 0) return SocketResult(code);
  StampActivity();
  *count = static_cast<uint32_t>(n);
  return S_OK;
}

HRESULT NetSocket::set_timeout_ms(uint32_t ms) {
  // Kept even without an open socket; CreateTcp applies it to the next one.
  timeout_ms_ = ms;
  return fd_ >= 0 ? SocketResult(host::SocketSetTimeouts(fd_, ms)) : S_OK;
}

void NetSocket::Close() {
  if (fd_ >= 0) host::SocketClose(fd_);
  // Marks the socket closed, so a second Close, such as the destructor's, does nothing.
  fd_ = -1;
}

HRESULT NetSocketStream::Read(void* dst, uint32_t length, uint32_t* count) {
  *count = 0;
  if (length == 0) return S_OK;
  // A gathered request has to leave before its reply is awaited; otherwise both sides would wait
  // until the time-out.
  HRESULT r = Flush();
  if (Failed(r)) return r;
  if (in_pos_ == in_end_) {
    in_pos_ = in_end_ = 0;
    // Only reached with an empty receive buffer, so going around it cannot reorder bytes.
    if (length >= kBufferSize) {  // a large read goes straight into the caller's memory
      r = socket_->ReceiveTimed(dst, length, count);
      return r == S_WOULD_BLOCK ? S_OK : r;
    }
    if (in_.empty() && Failed(in_.Allocate(pool_, kBufferSize))) return E_OUTOFMEMORY;
    uint32_t got = 0;
    r = socket_->ReceiveTimed(in_.data(), in_.size(), &got);
    // S_FALSE, the peer's close, goes through unchanged, while "would block" becomes success with
    // a count of 0.
    if (r != S_OK) return r == S_WOULD_BLOCK ? S_OK : r;
    in_end_ = got;
  }
  // May give less than asked: with 10 bytes left and 100 wanted, the caller gets 10 and has to
  // read again.
  const uint32_t n = std::min(length, in_end_ - in_pos_);
  std::memcpy(dst, in_.data() + in_pos_, n);
  in_pos_ += n;
  *count = n;
  return S_OK;
}

HRESULT NetSocketStream::SendAll(const uint8_t* data, uint32_t length) {
  uint32_t done = 0;
  uint32_t stalls = 0;
  while (done < length) {
    uint32_t n = 0;
    const HRESULT r = socket_->SendTimed(data + done, length - done, &n);
    if (Failed(r)) return r;
    // Counts the calls that took nothing over the whole transfer, not just consecutive ones, so
    // the loop cannot spin forever.
    if (n == 0 && ++stalls > kMaxStalledCalls) return E_FAIL;
    done += n;
  }
  return S_OK;
}

HRESULT NetSocketStream::Write(const void* src, uint32_t length, uint32_t* count) {
  *count = 0;
  const auto* p = static_cast<const uint8_t*>(src);
  if (out_.empty() && Failed(out_.Allocate(pool_, kBufferSize))) return E_OUTOFMEMORY;
  // The 64-bit sum cannot wrap. With a 65536-byte buffer holding 65000 bytes, 1000 more do not
  // fit, so the buffer is flushed first and the new bytes start the next one.
  if (out_used_ + uint64_t{length} > out_.size()) {
    if (length >= out_.size()) {
      // A large payload goes out in one call together with what is gathered before it.
      const HRESULT r = SendGathered(p, length);
      if (Failed(r)) return r;
      *count = length;
      return S_OK;
    }
    const HRESULT r = Flush();
    if (Failed(r)) return r;
  }
  std::memcpy(out_.data() + out_used_, p, length);
  out_used_ += length;
  *count = length;
  return S_OK;
}

HRESULT NetSocketStream::SendGathered(const uint8_t* data, uint32_t length) {
  uint32_t pending = out_used_;
  // Emptied before sending, so after a failure these bytes are not sent again by a later Flush;
  // part of them may already have gone out.
  out_used_ = 0;
  const uint8_t* head = out_.data();
  uint32_t stalls = 0;
  while (pending > 0) {
    uint32_t n = 0;
    const HRESULT r = socket_->SendTwoTimed(head, pending, data, length, &n);
    if (Failed(r)) return r;
    if (n == 0 && ++stalls > kMaxStalledCalls) return E_FAIL;
    // With 100 bytes gathered, a send of 60 leaves 40 of them for the next round. A send of 150
    // finishes them and takes 50 bytes of the payload, leaving the rest to SendAll.
    if (n < pending) {
      head += n;
      pending -= n;
      continue;
    }
    n -= pending;
    pending = 0;
    data += n;
    length -= n;
  }
  return SendAll(data, length);
}

HRESULT NetSocketStream::Flush() {
  if (out_used_ == 0) return S_OK;
  const uint32_t n = out_used_;
  // As in SendGathered, the gathered bytes are given up even if sending them fails.
  out_used_ = 0;
  return SendAll(out_.data(), n);
}

}  // namespace ostak
