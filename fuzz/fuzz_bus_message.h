// Shared pieces of the fuzz targets that read D-Bus messages: a bus object that can make
// messages without a daemon (its connection is one end of a socket pair that never
// authenticates, so nothing is sent), a method-call message to fill, and values of types the
// input picks appended to it, so that the readers meet every kind of wrong signature.
#pragma once

#include <sys/socket.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "fuzz/fuzz_input.h"

namespace ostak::fuzz {

inline sd_bus* MessageBus() {
  static sd_bus* bus = [] {
    sd_bus* b = nullptr;
    int fds[2];
    Check(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) == 0);
    Check(sd_bus_new(&b) >= 0);
    Check(sd_bus_set_fd(b, fds[0], fds[0]) >= 0);
    Check(sd_bus_start(b) >= 0);  // authenticating from now on: messages can be made
    return b;
  }();
  return bus;
}

// A new method call to fill (sd-bus never refuses these names).
inline sd_bus_message* NewCall(const char* interface, const char* member) {
  sd_bus_message* m = nullptr;
  Check(sd_bus_message_new_method_call(MessageBus(), &m, "org.ostak.ScsiHelper1", "/org/ostak/ScsiHelper1", interface,
                                       member) >= 0);
  return m;
}

// Seals the message and rewinds it for reading: what a receiver holds.
inline bool SealForReading(sd_bus_message* m) {
  static uint64_t cookie = 0;
  return sd_bus_message_seal(m, ++cookie, 0) >= 0 && sd_bus_message_rewind(m, 1) >= 0;
}

// Up to `count` values whose types the input picks: bytes, booleans, 16/32/64-bit numbers,
// strings, object paths, byte arrays, arrays of structs and variants.
inline void AppendPickedValues(sd_bus_message* m, Input& in, int count) {
  for (int i = 0; i < count && !in.Empty(); ++i) {
    const uint8_t kind = in.Byte();
    int r = 0;
    switch (kind % 10) {
      case 0: r = sd_bus_message_append(m, "y", in.Byte()); break;
      case 1: r = sd_bus_message_append(m, "b", in.Byte() & 1); break;
      case 2: r = sd_bus_message_append(m, "q", static_cast<uint16_t>(in.Byte() << 8 | in.Byte())); break;
      case 3: {
        uint32_t v = 0;
        in.Take(reinterpret_cast<uint8_t*>(&v), sizeof v);
        r = sd_bus_message_append(m, "u", v);
        break;
      }
      case 4: {
        uint64_t v = 0;
        in.Take(reinterpret_cast<uint8_t*>(&v), sizeof v);
        r = sd_bus_message_append(m, "t", v);
        break;
      }
      case 5: {
        std::string text;
        for (size_t n = in.Byte() % 16; n > 0 && !in.Empty(); --n) text += static_cast<char>('a' + in.Byte() % 26);
        r = sd_bus_message_append(m, "s", text.c_str());
        break;
      }
      case 6: r = sd_bus_message_append(m, "o", in.Byte() & 1 ? "/org/ostak/ScsiHelper1/devices/0" : "/"); break;
      case 7: {
        // A byte array of a length the input picks, up to a little past one block.
        const size_t want = (static_cast<size_t>(in.Byte()) << 6 | in.Byte() % 64) % 9000;
        std::string bytes(want, '\0');
        in.Take(reinterpret_cast<uint8_t*>(bytes.data()), want);
        r = sd_bus_message_append_array(m, 'y', bytes.data(), bytes.size());
        break;
      }
      case 8: {
        // An array of (yayuayy) records: the shape of the drive list, with picked contents.
        r = sd_bus_message_open_container(m, 'a', "(yayuayy)");
        for (int n = in.Byte() % 4; n > 0 && r >= 0; --n) {
          std::string serial(in.Byte() % 32, '\0');
          in.Take(reinterpret_cast<uint8_t*>(serial.data()), serial.size());
          r = sd_bus_message_open_container(m, 'r', "yayuayy");
          if (r >= 0) r = sd_bus_message_append(m, "y", in.Byte());
          if (r >= 0) r = sd_bus_message_append_array(m, 'y', serial.data(), serial.size());
          if (r >= 0) r = sd_bus_message_append(m, "u", static_cast<uint32_t>(in.Byte()));
          if (r >= 0) r = sd_bus_message_append_array(m, 'y', serial.data(), serial.size() / 2);
          if (r >= 0) r = sd_bus_message_append(m, "y", in.Byte());
          if (r >= 0) r = sd_bus_message_close_container(m);
        }
        if (r >= 0) r = sd_bus_message_close_container(m);
        break;
      }
      default: r = sd_bus_message_append(m, "v", "u", static_cast<uint32_t>(in.Byte())); break;
    }
    if (r < 0) return;
  }
}

}  // namespace ostak::fuzz
