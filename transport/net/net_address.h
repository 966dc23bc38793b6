// IPv4 addresses of networked players and their address texts "http://a.b.c.d:port/".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "host/sockets.h"

namespace ostak {

// An IPv4 address with the first octet in the lowest byte (the in-memory form of a sockaddr_in
// address) and a port in host order.
struct NetAddress {
  uint32_t address = 0;
  uint16_t port = 0;

  static NetAddress FromOctets(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port) {
    return NetAddress{uint32_t{a} | (uint32_t{b} << 8) | (uint32_t{c} << 16) | (uint32_t{d} << 24), port};
  }
  host::SocketAddress ToSocketAddress() const { return host::SocketAddress{address, port}; }
  static NetAddress FromSocketAddress(const host::SocketAddress& a) { return NetAddress{a.address, a.port}; }
  // "%lu.%lu.%lu.%lu" of the four bytes, lowest first.
  std::string ToDottedString() const;
  bool operator==(const NetAddress&) const = default;
};

// Accepts "http://%d.%d.%d.%d:%d/" (anything may follow the last slash): four decimal numbers
// of at most 255 and a port of at most 65535, digits only. Otherwise the address and port
// become 0 and the answer is false.
bool ParseHttpAddress(std::string_view text, NetAddress* address);
// "http://%s:%u/" with the dotted address and the port.
std::string FormatHttpUrl(const NetAddress& address);

}  // namespace ostak
