// Translation of platform result codes into the library's result codes.
#include "platform/result.h"

namespace ostak::platform {

// Maps a platform code to the library's code in three stages: the common codes one by one, then a
// check of the high word, then the file-system family by its low word. Three runs of low words are
// shifted as blocks, for example 0x8082000E gives 0xC004A005 + 2 = 0xC004A007. Whatever matches
// nothing, including a nonzero code without the failure bit, becomes E_FAIL.
HRESULT PlatformResultToHResult(PResult code) {
  if (code == kOk) return S_OK;
  switch (code) {
    case kTimedOut: return E_TIMEOUT;
    case kOutOfMemory: return E_OUTOFMEMORY;
    case kCancelled: return E_CANCELLED;
    case kNotFound: return E_NOT_FOUND;
    case kNotImplemented: return E_NOTIMPL;
    default: break;
  }
  // Families reuse the same low numbers: without this check 0x806E0003 would be translated as
  // file-system code 3.
  if ((code >> 16) != 0x8082) return E_FAIL;
  const uint32_t low = code & 0xFFFF;
  switch (low) {
    case 0x01: return E_BAD_PARAMETER;
    case 0x02: return MakeResult(0xC004A001);
    case 0x03: return MakeResult(0xC004A002);
    case 0x04: return E_END_OF_FILE;
    case 0x05: return E_NOT_FOUND;
    case 0x06: return MakeResult(0xC004A023);
    case 0x07: return MakeResult(0xC004A003);
    case 0x08: return E_NOTIMPL;
    case 0x09: return MakeResult(0xC004A004);
    case 0x0A: return E_NOTIMPL;
    case 0x0B: return E_FAIL;
    case 0x17: return E_END_OF_FILE;
    case 0x1D: return MakeResult(0xC004A022);
    default: break;
  }
  if (low >= 0x0C && low <= 0x16) return MakeResult(0xC004A005 + (low - 0x0C));
  if (low >= 0x18 && low <= 0x1C) return MakeResult(0xC004A010 + (low - 0x18));
  if (low >= 0x1E && low <= 0x2A) return MakeResult(0xC004A015 + (low - 0x1E));
  return E_FAIL;
}

}  // namespace ostak::platform
