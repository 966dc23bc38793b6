// Result-code helpers that need the host layer.
#include "core/result.h"

#include "host/last_error.h"

namespace ostak {

HRESULT HResultFromLastError() {
  uint32_t e = host::GetLastError();
  // A failing call that left no last error still fails.
  return HResultFromWin32(e == 0 ? host::ERROR_GEN_FAILURE : e);
}

}  // namespace ostak
