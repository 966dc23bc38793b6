// The parts the virtual pipe and FX2 players share: declaration numbers, the gone and busy
// answers, and the bulk read of the reply queue.
#include "virtual/virtual_usb_parts.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "host/last_error.h"

namespace ostak::host {

bool ParseDeclarationNumber(const std::string& text, int64_t* value) {
  if (text.empty()) return false;
  // strtoll signals overflow through errno but never clears it, so a leftover error from an
  // earlier call would reject a good number.
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(text.c_str(), &end, 0);
  if (errno != 0 || end == text.c_str() || *end != '\0') return false;
  *value = v;
  return true;
}

bool ReportGone(bool present) {
  if (present) return false;
  SetLastError(ERROR_DEVICE_NOT_CONNECTED);
  return true;
}

bool OpenUnlessBusy(bool* open, uint32_t* opens_refused, uint32_t busy_opens) {
  // With busy_opens at 2, the first two attempts on a closed device fail and the third opens it.
  // Attempts while it is already open are refused without using up that count.
  if (*opens_refused < busy_opens || *open) {
    if (!*open) ++*opens_refused;
    SetLastError(ERROR_BUSY);
    return false;
  }
  *open = true;
  return true;
}

bool ReadQueuedReply(std::deque<std::vector<uint8_t>>* replies, uint8_t* buffer, uint32_t length, uint32_t* got) {
  *got = 0;
  if (replies->empty()) {
    SetLastError(ERROR_TIMEOUT);
    return false;
  }
  std::vector<uint8_t>& front = replies->front();
  const uint32_t n = std::min<uint32_t>(length, static_cast<uint32_t>(front.size()));
  std::memcpy(buffer, front.data(), n);
  // A 12-byte reply read with length 8 yields 8 bytes, then the remaining 4. An empty reply is
  // removed too, and counts as a successful read of 0 bytes.
  if (n == front.size()) {
    replies->pop_front();
  } else {
    front.erase(front.begin(), front.begin() + n);
  }
  *got = n;
  return true;
}

}  // namespace ostak::host
