// Logging of the OMFS driver and its block cache: every event goes to the syslog under the name
// "fs" with bit mask 1 and level 3.
#pragma once

#include <cstdint>

#include "platform/syslog.h"

namespace ostak::platform::omfs {

template <typename... Args>
void Log(uint32_t code, const char* format, Args... args) {
  SysLogPrint("fs", 1, 0, 3, code, format, args...);
}

}  // namespace ostak::platform::omfs
