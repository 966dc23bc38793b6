// Fuzz target: the helper service's reading of its requests (service/helper_requests.h). A
// request's arguments are outside input from any local caller. The input picks a method and
// either the values of its proper signature (which must be read back exactly, with the bounds
// verdict the service's limits give) or values of any types (which must be refused or read
// within bounds, never read past the message).
//
// Input: byte 0 picks the method (and, bit 0x80, well-formed arguments); then the values.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/fuzz_bus_message.h"
#include "fuzz/fuzz_input.h"
#include "service/helper_requests.h"

namespace {

using ostak::fuzz::Check;
using ostak::fuzz::Input;
namespace service = ostak::service;

constexpr const char* kPlayerSignatures[] = {"y", "yu", "yuu"};

uint32_t Word(Input& in) {
  uint32_t v = 0;
  in.Take(reinterpret_cast<uint8_t*>(&v), sizeof v);
  return v;
}

void BlockRequest(Input& in, bool well_formed) {
  sd_bus_message* m = ostak::fuzz::NewCall("org.ostak.ScsiHelper1", "WriteFirmwareBlock");
  if (!m) return;
  service::BlockRequest sent;
  std::string data;
  if (well_formed) {
    sent.letter = in.Byte();
    sent.buffer_id = in.Byte();
    sent.block = Word(in);
    sent.length = in.Byte() & 1 ? 8192 : Word(in);
    data.assign(in.Byte() & 1 ? 8192 : in.Byte() * 41u, '\0');
    in.Take(reinterpret_cast<uint8_t*>(data.data()), data.size());
    Check(sd_bus_message_append(m, "yyuu", sent.letter, sent.buffer_id, sent.block, sent.length) >= 0);
    Check(sd_bus_message_append_array(m, 'y', data.data(), data.size()) >= 0);
  } else {
    ostak::fuzz::AppendPickedValues(m, in, 8);
  }
  if (ostak::fuzz::SealForReading(m)) {
    service::BlockRequest got;
    ostak::HRESULT bounds = 0;
    const int r = service::ReadBlockRequest(m, &got, &bounds);
    if (r >= 0 && bounds == 0) {
      // Within the service's bounds, whatever the input.
      Check(service::ValidLetter(got.letter) && got.buffer_id <= 2 && got.block <= 0xFFFFFF && got.length == 8192 &&
            got.size == 8192 && got.data);
    }
    if (well_formed) {
      Check(r == 0);
      Check(got.letter == sent.letter && got.buffer_id == sent.buffer_id && got.block == sent.block &&
            got.length == sent.length && got.size == data.size());
      Check(data.empty() || std::memcmp(got.data, data.data(), data.size()) == 0);
      const bool in_bounds = service::ValidLetter(sent.letter) && sent.buffer_id <= 2 && sent.block <= 0xFFFFFF &&
                             sent.length == 8192 && data.size() == 8192;
      Check((bounds == 0) == in_bounds);
    }
  }
  sd_bus_message_unref(m);
}

void PlayerRequest(Input& in, const char* signature, bool well_formed) {
  sd_bus_message* m = ostak::fuzz::NewCall("org.ostak.ScsiHelper1", "ProbeDrive");
  if (!m) return;
  service::PlayerRequest sent;
  const size_t values = std::strlen(signature) - 1;
  if (well_formed) {
    sent.letter = in.Byte();
    if (values >= 1) sent.a = Word(in);
    if (values >= 2) sent.b = Word(in);
    Check(sd_bus_message_append(m, "y", sent.letter) >= 0);
    if (values >= 1) Check(sd_bus_message_append(m, "u", sent.a) >= 0);
    if (values >= 2) Check(sd_bus_message_append(m, "u", sent.b) >= 0);
  } else {
    ostak::fuzz::AppendPickedValues(m, in, 4);
  }
  if (ostak::fuzz::SealForReading(m)) {
    service::PlayerRequest got;
    ostak::HRESULT bounds = 0;
    const int r = service::ReadPlayerRequest(m, signature, &got, &bounds);
    if (r >= 0 && bounds == 0) Check(service::ValidLetter(got.letter));
    if (well_formed) {
      Check(r == 0 && got.letter == sent.letter && got.a == sent.a && got.b == sent.b);
      Check((bounds == 0) == service::ValidLetter(sent.letter));
    }
  }
  sd_bus_message_unref(m);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in{data, size};
  const uint8_t pick = in.Byte();
  const bool well_formed = (pick & 0x80) != 0;
  if ((pick & 3) == 0) {
    BlockRequest(in, well_formed);
  } else {
    PlayerRequest(in, kPlayerSignatures[(pick & 3) - 1], well_formed);
  }
  return 0;
}
