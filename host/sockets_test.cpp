// Tests of the TCP socket calls on the loopback interface: connect and accept, data both ways,
// the peer's close, a refused connection, a wait that runs out and the errno table.
#include "host/sockets.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "host/last_error.h"

namespace ostak::host {
namespace {

TEST(HostSockets, LoopbackConnectionCarriesBytesBothWaysAndReportsTheClose) {
  int listener = -1;
  uint16_t port = 0;
  ASSERT_EQ(SocketListenLoopback(&listener, &port), 0u);
  ASSERT_NE(port, 0);

  int client = -1;
  ASSERT_EQ(SocketCreateTcp(&client), 0u);
  ASSERT_EQ(SocketSetNonBlocking(client, true), 0u);
  const uint32_t c = SocketConnect(client, SocketAddress{kLoopbackAddress, port});
  ASSERT_TRUE(c == 0 || c == WSAEWOULDBLOCK) << c;
  bool ready = false;
  ASSERT_EQ(SocketWait(client, true, 2000, &ready), 0u);
  EXPECT_TRUE(ready);
  EXPECT_EQ(SocketPendingError(client), 0u);
  ASSERT_EQ(SocketSetNonBlocking(client, false), 0u);
  EXPECT_EQ(SocketSetNoDelay(client, true), 0u);

  int server = -1;
  ASSERT_EQ(SocketAccept(listener, &server), 0u);
  SocketAddress peer;
  ASSERT_EQ(SocketPeerAddress(client, &peer), 0u);
  EXPECT_EQ(peer.address, kLoopbackAddress);
  EXPECT_EQ(peer.port, port);

  size_t n = 0;
  ASSERT_EQ(SocketSend(client, "ping", 4, &n), 0u);
  EXPECT_EQ(n, 4u);
  char buf[16];
  ASSERT_EQ(SocketWait(server, false, 2000, &ready), 0u);
  ASSERT_EQ(SocketReceive(server, buf, sizeof(buf), &n), 0u);
  EXPECT_EQ(std::string(buf, n), "ping");

  // Nothing to read: the wait runs out.
  ASSERT_EQ(SocketWait(client, false, 20, &ready), 0u);
  EXPECT_FALSE(ready);
  ASSERT_EQ(SocketSetNonBlocking(client, true), 0u);
  EXPECT_EQ(SocketReceive(client, buf, sizeof(buf), &n), WSAEWOULDBLOCK);
  EXPECT_EQ(GetLastError(), WSAEWOULDBLOCK);

  SocketShutdown(server);
  ASSERT_EQ(SocketWait(client, false, 2000, &ready), 0u);
  ASSERT_EQ(SocketReceive(client, buf, sizeof(buf), &n), 0u);
  EXPECT_EQ(n, 0u);  // closed by the peer
  SocketClose(server);
  // Sending into a closed connection fails without a signal.
  uint32_t sent = 0;
  for (int i = 0; i < 100 && sent == 0; ++i) sent = SocketSend(client, buf, sizeof(buf), &n);
  EXPECT_NE(sent, 0u);
  SocketClose(client);
  SocketClose(listener);
}

TEST(HostSockets, RefusedConnectionAndErrnoTable) {
  int listener = -1;
  uint16_t port = 0;
  ASSERT_EQ(SocketListenLoopback(&listener, &port), 0u);
  SocketClose(listener);  // nobody listens there any more
  int client = -1;
  ASSERT_EQ(SocketCreateTcp(&client), 0u);
  EXPECT_EQ(SocketConnect(client, SocketAddress{kLoopbackAddress, port}), WSAECONNREFUSED);
  SocketClose(client);

  EXPECT_EQ(WsaErrorFromErrno(EAGAIN), WSAEWOULDBLOCK);
  EXPECT_EQ(WsaErrorFromErrno(ECONNRESET), WSAECONNRESET);
  EXPECT_EQ(WsaErrorFromErrno(EPIPE), WSAESHUTDOWN);
  EXPECT_EQ(WsaErrorFromErrno(0), WSAENETDOWN);
}

}  // namespace
}  // namespace ostak::host
