// The platform layer's own result codes (0 success, top bit set on failure, the high word naming
// the family) and their translation into the library's codes for the callers above it.
#pragma once

#include <cstdint>

#include "core/result.h"

namespace ostak::platform {

using PResult = uint32_t;

constexpr bool PFailed(PResult r) { return (r & 0x80000000u) != 0; }

// Common to all services.
constexpr PResult kOk = 0;
constexpr PResult kTimedOut = 0x80000001;
constexpr PResult kOutOfMemory = 0x80000002;
constexpr PResult kCancelled = 0x80000003;
constexpr PResult kNotFound = 0x80000004;
constexpr PResult kNotImplemented = 0x80000005;
// Platform object.
constexpr PResult kPlatformNotSupported = 0x80640002;
constexpr PResult kPlatformBadKey = 0x80640004;
constexpr PResult kPlatformBadValue = 0x80640005;
// Block devices.
constexpr PResult kDevFailure = 0x806E0001;
constexpr PResult kDevNoHandle = 0x806E0002;
constexpr PResult kDevNoSuchName = 0x806E0003;
constexpr PResult kDevBufferTooSmall = 0x806E0004;
constexpr PResult kDevNoMore = 0x806E0005;
constexpr PResult kDevRange = 0x806E0006;
constexpr PResult kDevQueryUnsupported = 0x806E0007;
constexpr PResult kDevIo = 0x806E0008;
constexpr PResult kDevNoNameBuffer = 0x806E0009;
// Time service.
constexpr PResult kTimeRange = 0x80780003;
constexpr PResult kTimeNoTimer = 0x80780004;
// File systems.
constexpr PResult kFsBadParameter = 0x80820001;
constexpr PResult kFsCacheFull = 0x80820002;
constexpr PResult kFsEnd = 0x80820004;
constexpr PResult kFsNotFound = 0x80820005;
constexpr PResult kFsNotEmpty = 0x80820006;
constexpr PResult kFsNotFile = 0x80820007;
constexpr PResult kFsNotSupported = 0x8082000A;
constexpr PResult kFsCrossVolume = 0x8082000C;
constexpr PResult kFsNoDevice = 0x8082000D;
constexpr PResult kFsAboveRoot = 0x8082000E;
constexpr PResult kFsNoDriver = 0x80820011;
constexpr PResult kFsNotMine = 0x80820013;
constexpr PResult kFsBufferTooSmall = 0x80820014;
constexpr PResult kFsReadOnlyAttr = 0x80820015;
constexpr PResult kFsEndOfFile = 0x80820017;
constexpr PResult kFsExists = 0x80820018;
constexpr PResult kFsHostIo = 0x8082001A;
constexpr PResult kFsBusy = 0x8082001B;
constexpr PResult kFsNodeInUse = 0x8082001D;
constexpr PResult kFsOutsidePartition = 0x8082001E;
constexpr PResult kFsNotDirectory = 0x80820022;
constexpr PResult kFsAccessDenied = 0x80820024;
constexpr PResult kFsNothingToUnmount = 0x80820025;
constexpr PResult kFsNoPartition = 0x80820026;
// Kernel objects.
constexpr PResult kEventWaitFailed = 0x80C80001;
constexpr PResult kMutexFailure = 0x80DC0001;
constexpr PResult kMutexNone = 0x80DC0002;
constexpr PResult kThreadFailed = 0x80E60001;
constexpr PResult kThreadUnknown = 0x80E60002;
constexpr PResult kThreadNone = 0x80E60003;
constexpr PResult kThreadStarted = 0x80E60004;
constexpr PResult kThreadNotCaller = 0x80E60005;
constexpr PResult kThreadSelfWait = 0x80E60006;
// Control bits and log buffer.
constexpr PResult kControlUndefined = 0x945A0001;
constexpr PResult kLogRecordTooLarge = 0x94640001;

// The library code for a platform code: the common codes and the file-system family have their
// own counterparts, every other code is E_FAIL.
HRESULT PlatformResultToHResult(PResult code);

}  // namespace ostak::platform
