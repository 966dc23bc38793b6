// The helper service's reading of its requests (see helper_requests.h).
#include "service/helper_requests.h"

#include <cerrno>
#include <cstring>

#include "transport/scsi/scsi_helper_bus.h"

namespace ostak::service {

namespace {
// Reads helper requests from D-Bus messages and checks their values against fixed bounds. Both
// readers give two answers: the return value says whether the message could be read, and bounds
// whether its values are acceptable. Bounds starts as E_BAD_PARAMETER and turns S_OK last, so
// callers have to look at both.
constexpr uint32_t kMaxBlock = 0xFFFFFF;  // the CDB carries 24 bits
constexpr uint8_t kMaxBufferId = 2;
}  // namespace

bool ValidLetter(uint8_t letter) { return letter >= 'C' && letter <= 'Z'; }

int ReadBlockRequest(sd_bus_message* m, BlockRequest* request, HRESULT* bounds) {
  *request = BlockRequest();
  *bounds = E_BAD_PARAMETER;
  int q = sd_bus_message_read(m, "yyuu", &request->letter, &request->buffer_id, &request->block, &request->length);
  if (q < 0) return q;
  if (q == 0) return -EBADMSG;
  // The array is not copied: data points into the message and is valid only while the message
  // lives.
  q = sd_bus_message_read_array(m, 'y', &request->data, &request->size);
  if (q < 0) return q;
  if (q == 0) return -EBADMSG;
  if (ValidLetter(request->letter) && request->buffer_id <= kMaxBufferId && request->block <= kMaxBlock &&
      request->length == scsi_helper_bus::kBlockLength && request->size == scsi_helper_bus::kBlockLength &&
      request->data)
    *bounds = S_OK;
  return 0;
}

int ReadPlayerRequest(sd_bus_message* m, const char* signature, PlayerRequest* request, HRESULT* bounds) {
  *request = PlayerRequest();
  *bounds = E_BAD_PARAMETER;
  // The first character stands for the letter, so "yu" gives 1 and "yuu" gives 2.
  const size_t values = std::strlen(signature) - 1;
  int q = sd_bus_message_read(m, "y", &request->letter);
  if (q > 0 && values >= 1) q = sd_bus_message_read(m, "u", &request->a);
  if (q > 0 && values >= 2) q = sd_bus_message_read(m, "u", &request->b);
  if (q < 0) return q;
  if (q == 0) return -EBADMSG;
  if (ValidLetter(request->letter)) *bounds = S_OK;
  return 0;
}

}  // namespace ostak::service
