// TCP sockets over the BSD socket calls (see sockets.h).
#include "host/sockets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "host/last_error.h"

namespace ostak::host {

namespace {

// A call interrupted by a signal is repeated, a bounded number of times.
constexpr int kMaxInterruptions = 64;

// Success passes through here too with code 0, so a successful call overwrites an earlier last
// error.
uint32_t Answer(uint32_t code) {
  SetLastError(code);
  return code;
}

// Has to run straight after the failing call, before anything else can change errno.
uint32_t FromErrno() { return Answer(WsaErrorFromErrno(errno)); }

// The port is converted from host order, while the four address bytes are copied as they are and
// so must already be in network order.
sockaddr_in ToSockaddr(const SocketAddress& a) {
  sockaddr_in sa;
  std::memset(&sa, 0, sizeof(sa));
  sa.sin_family = AF_INET;
  sa.sin_port = htons(a.port);
  std::memcpy(&sa.sin_addr.s_addr, &a.address, 4);
  return sa;
}

}  // namespace

// Several errno values can share one code, so the mapping cannot be reversed. Unlisted values, 0
// included, become WSAENETDOWN; a caller must sort out "no error" beforehand, as
// SocketPendingError does.
uint32_t WsaErrorFromErrno(int err) {
  switch (err) {
    case EINTR: return WSAEINTR;
    case EBADF: return WSAEBADF;
    case EACCES:
    case EPERM: return WSAEACCES;
    case EINVAL: return WSAEINVAL;
    case EMFILE:
    case ENFILE: return WSAEMFILE;
    // EWOULDBLOCK has the same value as EAGAIN on Linux, so this case covers both.
    case EAGAIN: return WSAEWOULDBLOCK;
    case EINPROGRESS:
    case EALREADY: return WSAEINPROGRESS;
    case EMSGSIZE: return WSAEMSGSIZE;
    case EADDRINUSE: return WSAEADDRINUSE;
    case EADDRNOTAVAIL: return WSAEADDRNOTAVAIL;
    case ENETDOWN: return WSAENETDOWN;
    case ENETUNREACH: return WSAENETUNREACH;
    case ECONNABORTED: return WSAECONNABORTED;
    case ECONNRESET: return WSAECONNRESET;
    case ENOBUFS:
    case ENOMEM: return WSAENOBUFS;
    case EISCONN: return WSAEISCONN;
    case ENOTCONN: return WSAENOTCONN;
    case EPIPE: return WSAESHUTDOWN;
    case ETIMEDOUT: return WSAETIMEDOUT;
    case ECONNREFUSED: return WSAECONNREFUSED;
    case EHOSTUNREACH: return WSAEHOSTUNREACH;
    default: return WSAENETDOWN;
  }
}

uint32_t SocketCreateTcp(int* fd) {
  *fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (*fd < 0) return FromErrno();
  return Answer(0);
}

uint32_t SocketConnect(int fd, const SocketAddress& to) {
  const sockaddr_in sa = ToSockaddr(to);
  for (int i = 0; i < kMaxInterruptions; ++i) {
    if (connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)) == 0) return Answer(0);
    if (errno == EINTR) continue;
    // A non-blocking connect that has only started is reported the Winsock way; the general
    // mapping would give WSAEINPROGRESS. The outcome comes later, through SocketWait for writing
    // and then SocketPendingError.
    if (errno == EINPROGRESS) return Answer(WSAEWOULDBLOCK);
    return FromErrno();
  }
  return Answer(WSAEINTR);
}

// Running out of time is no error: the answer is 0 with *ready false. An error or hang-up on the
// socket also makes it ready, so readiness alone does not prove that a connect succeeded.
uint32_t SocketWait(int fd, bool for_write, uint32_t ms, bool* ready) {
  *ready = false;
  pollfd p{fd, static_cast<short>(for_write ? POLLOUT : POLLIN), 0};
  // poll takes a negative time-out as "wait forever"; without the clamp 0xFFFFFFFF would turn into
  // -1.
  const int timeout = ms > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int>(ms);
  for (int i = 0; i < kMaxInterruptions; ++i) {
    const int n = poll(&p, 1, timeout);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return FromErrno();
    *ready = n > 0;
    return Answer(0);
  }
  return Answer(WSAEINTR);
}

// Reading SO_ERROR also clears it, so a pending error is delivered once and a second call normally
// answers 0.
uint32_t SocketPendingError(int fd) {
  int err = 0;
  socklen_t len = sizeof(err);
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return FromErrno();
  return Answer(err == 0 ? 0 : WsaErrorFromErrno(err));
}

uint32_t SocketSetNonBlocking(int fd, bool on) {
  // The current flags are read first so that only O_NONBLOCK changes and the others survive.
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0) return FromErrno();
  if (fcntl(fd, F_SETFL, on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK)) != 0) return FromErrno();
  return Answer(0);
}

uint32_t SocketSetNoDelay(int fd, bool on) {
  const int value = on ? 1 : 0;
  if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, sizeof(value)) != 0) return FromErrno();
  return Answer(0);
}

uint32_t SocketPeerAddress(int fd, SocketAddress* peer) {
  sockaddr_in sa;
  socklen_t len = sizeof(sa);
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0 || sa.sin_family != AF_INET) {
    // On failure the caller gets a fixed address and port instead of leftover values.
    peer->address = 0xFFFFFFFFu;
    peer->port = 0;
    return FromErrno();
  }
  std::memcpy(&peer->address, &sa.sin_addr.s_addr, 4);
  peer->port = ntohs(sa.sin_port);
  return Answer(0);
}

// An answer of 0 with *count 0 means, for a non-zero size, that the peer has closed its sending
// side.
uint32_t SocketReceive(int fd, void* buffer, size_t size, size_t* count) {
  *count = 0;
  for (int i = 0; i < kMaxInterruptions; ++i) {
    const ssize_t n = recv(fd, buffer, size, 0);
    if (n >= 0) {
      *count = static_cast<size_t>(n);
      return Answer(0);
    }
    if (errno == EINTR) continue;
    return FromErrno();
  }
  return Answer(WSAEINTR);
}

uint32_t SocketSend(int fd, const void* data, size_t length, size_t* count) {
  *count = 0;
  for (int i = 0; i < kMaxInterruptions; ++i) {
    // Without MSG_NOSIGNAL, sending on a broken connection would raise SIGPIPE and by default end
    // the process; this way it fails with EPIPE, answered as WSAESHUTDOWN. Fewer bytes than asked
    // may go out, so callers must look at *count.
    const ssize_t n = send(fd, data, length, MSG_NOSIGNAL);
    if (n >= 0) {
      *count = static_cast<size_t>(n);
      return Answer(0);
    }
    if (errno == EINTR) continue;
    return FromErrno();
  }
  return Answer(WSAEINTR);
}

// Sends both buffers in order with one call, without joining them first. *count runs over the two
// together: with lengths 4 and 100, a count of 50 means all of a and 46 bytes of b.
uint32_t SocketSendTwo(int fd, const void* a, size_t a_length, const void* b, size_t b_length, size_t* count) {
  *count = 0;
  iovec parts[2] = {{const_cast<void*>(a), a_length}, {const_cast<void*>(b), b_length}};
  msghdr message;
  // Zeroing leaves the destination address and control data empty, as a connected socket needs
  // neither.
  std::memset(&message, 0, sizeof(message));
  message.msg_iov = parts;
  message.msg_iovlen = 2;
  for (int i = 0; i < kMaxInterruptions; ++i) {
    const ssize_t n = sendmsg(fd, &message, MSG_NOSIGNAL);
    if (n >= 0) {
      *count = static_cast<size_t>(n);
      return Answer(0);
    }
    if (errno == EINTR) continue;
    return FromErrno();
  }
  return Answer(WSAEINTR);
}

// Splits milliseconds into seconds and microseconds: 2500 becomes 2 s and 500000 us. 0 switches
// the limits off. An expired limit makes recv fail with EAGAIN, which SocketReceive answers as
// WSAEWOULDBLOCK.
uint32_t SocketSetTimeouts(int fd, uint32_t ms) {
  timeval tv;
  tv.tv_sec = static_cast<time_t>(ms / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) != 0 ||
      setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv)) != 0)
    return FromErrno();
  return Answer(0);
}

// Ends traffic in both directions but keeps the descriptor, which still needs SocketClose.
uint32_t SocketShutdown(int fd) {
  if (shutdown(fd, SHUT_RDWR) != 0) return FromErrno();
  return Answer(0);
}

void SocketClose(int fd) {
  // Lets callers pass the -1 that a failed create, listen or accept leaves behind.
  if (fd >= 0) close(fd);
}

uint32_t SocketListenLoopback(int* fd, uint16_t* port) {
  *fd = -1;
  *port = 0;
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return FromErrno();
  // Port 0 lets the kernel choose a free port, which getsockname then reads back for *port.
  const sockaddr_in sa = ToSockaddr(SocketAddress{kLoopbackAddress, 0});
  sockaddr_in bound;
  socklen_t len = sizeof(bound);
  if (bind(s, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)) != 0 || listen(s, 64) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&bound), &len) != 0) {
    // The code is taken before close, which could overwrite errno.
    const uint32_t code = FromErrno();
    close(s);
    return code;
  }
  *fd = s;
  *port = ntohs(bound.sin_port);
  return Answer(0);
}

uint32_t SocketAccept(int listen_fd, int* fd) {
  *fd = -1;
  for (int i = 0; i < kMaxInterruptions; ++i) {
    // The accepted socket does not inherit close-on-exec from the listener, so it is requested
    // here.
    const int s = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (s >= 0) {
      *fd = s;
      return Answer(0);
    }
    if (errno == EINTR) continue;
    return FromErrno();
  }
  return Answer(WSAEINTR);
}

}  // namespace ostak::host
