// TCP sockets for the networked players: BSD sockets with poll, non-blocking connect and
// MSG_NOSIGNAL, answering the Windows Sockets error codes the library's callers expect
// (0 for success). Every call also sets the thread's last error to its answer.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ostak::host {

// Windows Sockets error codes produced here.
constexpr uint32_t WSAEINTR = 10004;
constexpr uint32_t WSAEBADF = 10009;
constexpr uint32_t WSAEACCES = 10013;
constexpr uint32_t WSAEINVAL = 10022;
constexpr uint32_t WSAEMFILE = 10024;
constexpr uint32_t WSAEWOULDBLOCK = 10035;
constexpr uint32_t WSAEINPROGRESS = 10036;
constexpr uint32_t WSAEMSGSIZE = 10040;
constexpr uint32_t WSAEADDRINUSE = 10048;
constexpr uint32_t WSAEADDRNOTAVAIL = 10049;
constexpr uint32_t WSAENETDOWN = 10050;
constexpr uint32_t WSAENETUNREACH = 10051;
constexpr uint32_t WSAECONNABORTED = 10053;
constexpr uint32_t WSAECONNRESET = 10054;
constexpr uint32_t WSAENOBUFS = 10055;
constexpr uint32_t WSAEISCONN = 10056;
constexpr uint32_t WSAENOTCONN = 10057;
constexpr uint32_t WSAESHUTDOWN = 10058;
constexpr uint32_t WSAETIMEDOUT = 10060;
constexpr uint32_t WSAECONNREFUSED = 10061;
constexpr uint32_t WSAEHOSTUNREACH = 10065;

// The table from errno values to the codes above; anything else gives WSAENETDOWN, so a
// failure never reads as success.
uint32_t WsaErrorFromErrno(int err);

// An IPv4 address with its first octet in the lowest byte (the in-memory form of a
// sockaddr_in address) and a port in host order.
struct SocketAddress {
  uint32_t address = 0;
  uint16_t port = 0;
};

constexpr uint32_t kLoopbackAddress = 0x0100007Fu;  // 127.0.0.1, first octet lowest

// A new TCP socket (close-on-exec) into *fd.
uint32_t SocketCreateTcp(int* fd);
// connect; WSAEWOULDBLOCK when the socket is non-blocking and the connection is under way.
uint32_t SocketConnect(int fd, const SocketAddress& to);
// Waits up to `ms` for the socket to become readable (or writable) or to report an error or a
// hang-up; *ready false when the time ran out.
uint32_t SocketWait(int fd, bool for_write, uint32_t ms, bool* ready);
// The error a non-blocking connect ended with (SO_ERROR), 0 when it succeeded.
uint32_t SocketPendingError(int fd);
uint32_t SocketSetNonBlocking(int fd, bool on);
uint32_t SocketSetNoDelay(int fd, bool on);
uint32_t SocketPeerAddress(int fd, SocketAddress* peer);
// recv: 0 with *count (0 when the peer closed the connection); WSAEWOULDBLOCK when nothing is
// there on a non-blocking socket.
uint32_t SocketReceive(int fd, void* buffer, size_t size, size_t* count);
// send without SIGPIPE: 0 with the bytes taken (possibly fewer than asked).
uint32_t SocketSend(int fd, const void* data, size_t length, size_t* count);
// send of two pieces in one call (sendmsg), without SIGPIPE: 0 with the bytes taken.
uint32_t SocketSendTwo(int fd, const void* a, size_t a_length, const void* b, size_t b_length, size_t* count);
// Bounds every blocking receive and send on the socket to `ms` (SO_RCVTIMEO, SO_SNDTIMEO); a
// call that runs out answers WSAEWOULDBLOCK.
uint32_t SocketSetTimeouts(int fd, uint32_t ms);
// Ends both directions (the peer sees the connection closed); the handle stays open.
uint32_t SocketShutdown(int fd);
void SocketClose(int fd);

// A listening TCP socket on 127.0.0.1 with an ephemeral port (reported in *port).
uint32_t SocketListenLoopback(int* fd, uint16_t* port);
// accept one connection (close-on-exec) into *fd; WSAEWOULDBLOCK on a non-blocking listener
// with nobody waiting.
uint32_t SocketAccept(int listen_fd, int* fd);

}  // namespace ostak::host
