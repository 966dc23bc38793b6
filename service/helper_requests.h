// The helper service's reading of its requests: each method's arguments taken from the message
// and checked against the service's bounds before anything else looks at them. Kept apart from
// the service so that the fuzz target reads messages exactly as the service does.
#pragma once

#include <systemd/sd-bus.h>

#include <cstddef>
#include <cstdint>

#include "core/result.h"

namespace ostak::service {

// A drive letter the service takes: C: to Z:.
bool ValidLetter(uint8_t letter);

// WriteFirmwareBlock (yyuuay): letter, buffer id, block index, length, the block's bytes (which
// stay inside the message).
struct BlockRequest {
  uint8_t letter = 0;
  uint8_t buffer_id = 0;
  uint32_t block = 0;
  uint32_t length = 0;
  const void* data = nullptr;
  size_t size = 0;
};
// A negative errno when the message does not carry the arguments; else 0 with *request set,
// and *bounds S_OK, or E_BAD_PARAMETER when a value is out of the service's bounds (a letter
// outside C: to Z:, a buffer id above 2, a block index beyond 24 bits, a length or size other
// than 8192).
int ReadBlockRequest(sd_bus_message* m, BlockRequest* request, HRESULT* bounds);

// A command on one player's drive: the letter and up to two 32-bit values, as `signature`
// ("y", "yu" or "yuu") gives them. The same answers as ReadBlockRequest; *bounds is
// E_BAD_PARAMETER for a letter outside C: to Z:.
struct PlayerRequest {
  uint8_t letter = 0;
  uint32_t a = 0;
  uint32_t b = 0;
};
int ReadPlayerRequest(sd_bus_message* m, const char* signature, PlayerRequest* request, HRESULT* bounds);

}  // namespace ostak::service
