// Result codes of the library: signed 32-bit values, negative for failure.
// Every library operation answers one of these and passes results through out-parameters.
#pragma once

#include <cstdint>

namespace ostak {

using HRESULT = int32_t;

// The codes are written as unsigned hex because values from 0x80000000 up do not fit a signed
// 32-bit literal. The cast keeps the bits and wraps the value: 0x80004001 becomes -2147467263, and
// that sign is what Failed and Succeeded test.
constexpr HRESULT MakeResult(uint32_t v) { return static_cast<HRESULT>(v); }
constexpr bool Failed(HRESULT r) { return r < 0; }
// Wider than a comparison with S_OK: S_FALSE and the informative S_ codes below count as success
// too. Compare with S_OK just where those have to be told apart.
constexpr bool Succeeded(HRESULT r) { return r >= 0; }

// System codes, used as the system defines them.
constexpr HRESULT S_OK = 0;
// Positive, so Succeeded accepts it although it is not S_OK.
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_NOTIMPL = MakeResult(0x80004001);
constexpr HRESULT E_FAIL = MakeResult(0x80004005);
constexpr HRESULT E_OUTOFMEMORY = MakeResult(0x8007000E);
// The same value as HResultFromWin32(5), so a denied copy can be compared with either.
// E_OUTOFMEMORY and E_INVALIDARG likewise equal the Windows errors 14 and 87 in that form.
constexpr HRESULT E_ACCESSDENIED = MakeResult(0x80070005);
constexpr HRESULT E_INVALIDARG = MakeResult(0x80070057);

// Informative successes of the library.
constexpr HRESULT S_AGAIN = MakeResult(0x00040004);
// Bit 31 is clear, so this is the positive number 262149 and passes Succeeded. The same holds for
// its neighbours; a new informative code has to keep that bit clear as well.
constexpr HRESULT S_CACHE_FULL = MakeResult(0x00040005);
constexpr HRESULT S_REACHED_BOUND = MakeResult(0x00040006);
constexpr HRESULT S_UNNECESSARY = MakeResult(0x00040007);

// Generic failures.
constexpr HRESULT E_LIB_NOT_IMPLEMENTED = MakeResult(0xC0004001);
// Library failures set bit 30 as well as bit 31. That bit alone separates this code from the
// system's E_FAIL, 0x80004005, and it also keeps ResultToText from reading library codes as errno
// values.
constexpr HRESULT E_UNSPECIFIED = MakeResult(0xC0004005);
// A progress sink can answer this to stop a copy, but the copy itself then returns a Windows code,
// so testing its result for E_CANCELLED would miss the cancellation.
constexpr HRESULT E_CANCELLED = MakeResult(0xC0004006);
constexpr HRESULT E_BUSY = MakeResult(0xC0004007);
constexpr HRESULT E_NOT_ADMIN = MakeResult(0xC0004008);
constexpr HRESULT E_BAD_PARAMETER = MakeResult(0xC0004009);
constexpr HRESULT E_INCOMPATIBLE_TYPES = MakeResult(0xC000400A);

// General library failures.
constexpr HRESULT E_NOT_FOUND = MakeResult(0xC0040002);
constexpr HRESULT E_SEMAPHORE_CREATE = MakeResult(0xC0040003);
constexpr HRESULT E_SEMAPHORE_POST = MakeResult(0xC0040004);
constexpr HRESULT E_SEMAPHORE_WAIT = MakeResult(0xC0040005);
constexpr HRESULT E_MUTEX_CREATE = MakeResult(0xC0040006);
constexpr HRESULT E_MUTEX_LOCK = MakeResult(0xC0040007);
constexpr HRESULT E_MUTEX_UNLOCK = MakeResult(0xC0040008);
constexpr HRESULT E_UNKNOWN_EXCEPTION = MakeResult(0xC0040009);
constexpr HRESULT E_OUT_OF_RANGE = MakeResult(0xC004000A);
constexpr HRESULT E_TIMEOUT = MakeResult(0xC004000B);
constexpr HRESULT E_END_OF_FILE = MakeResult(0xC004000C);
constexpr HRESULT E_BAD_FILE_TYPE = MakeResult(0xC004000D);
// Not the code a file operation gives for an existing target: RenameFile answers
// HResultFromErrno(EEXIST), which has another value. The numbers also jump here, from 0xC004000D
// to 0xC0040010, so do not derive codes by counting.
constexpr HRESULT E_ALREADY_EXISTS = MakeResult(0xC0040010);
constexpr HRESULT E_CHILD_SIGNALLED = MakeResult(0xC0040011);
constexpr HRESULT E_BAD_MP3 = MakeResult(0xC0040012);
constexpr HRESULT E_CORRUPT_DATA = MakeResult(0xC0040013);

// Failures in dealing with a player.
constexpr HRESULT E_PLAYER_UNKNOWN = MakeResult(0xC0049001);
// Player failures share the block from 0xC0049000, apart from the general failures at 0xC0040000.
// A new code must be unique, since the message look-up takes the first entry that matches.
constexpr HRESULT E_PLAYER_FULL = MakeResult(0xC0049002);
constexpr HRESULT E_PLAYER_COMMUNICATION = MakeResult(0xC0049003);
constexpr HRESULT E_PLAYER_GENERAL = MakeResult(0xC0049004);
constexpr HRESULT E_STORAGE_INFO = MakeResult(0xC0049005);
constexpr HRESULT E_NO_STORAGE = MakeResult(0xC0049006);
constexpr HRESULT E_FILE_LIST = MakeResult(0xC0049007);
constexpr HRESULT E_FILE_DELETE = MakeResult(0xC0049008);
constexpr HRESULT E_BLOCK_WRITE = MakeResult(0xC0049009);
constexpr HRESULT E_START_WRITE = MakeResult(0xC004900A);
constexpr HRESULT E_DEVICE_INFO = MakeResult(0xC004900B);
constexpr HRESULT E_FILE_INFO = MakeResult(0xC004900C);
constexpr HRESULT E_DATABASE_READ = MakeResult(0xC004900D);
constexpr HRESULT E_DATABASE_FIND = MakeResult(0xC004900E);
constexpr HRESULT E_START_READ = MakeResult(0xC004900F);
constexpr HRESULT E_READ_FILE_INFO = MakeResult(0xC0049010);
constexpr HRESULT E_CHECKSUM = MakeResult(0xC0049011);
constexpr HRESULT E_BLOCK_READ = MakeResult(0xC0049012);
constexpr HRESULT E_KEL_COMMAND = MakeResult(0xC0049013);
constexpr HRESULT E_KEL_NOT_READY = MakeResult(0xC0049014);
constexpr HRESULT E_SHORT_TRANSFER = MakeResult(0xC0049015);
constexpr HRESULT E_STORAGE_VERSION = MakeResult(0xC0049016);
constexpr HRESULT E_BAD_RESPONSE = MakeResult(0xC0049017);
constexpr HRESULT E_CRC = MakeResult(0xC0049018);
constexpr HRESULT E_DATA_BLOCK = MakeResult(0xC0049019);
constexpr HRESULT E_FIRMWARE_START = MakeResult(0xC004901A);
constexpr HRESULT E_TRANSFER_NOT_ALLOWED = MakeResult(0xC004901B);
constexpr HRESULT E_DEVICE_UNSUPPORTED = MakeResult(0xC004901C);
// 0xC004901D has no name here, and neither has 0xC0049021 further down.
constexpr HRESULT E_COMMAND_IGNORED = MakeResult(0xC004901E);
constexpr HRESULT E_NO_PLAYLISTS = MakeResult(0xC004901F);
constexpr HRESULT E_MKDIR = MakeResult(0xC0049020);
constexpr HRESULT E_FILE_INDEX_EXISTS = MakeResult(0xC0049022);
constexpr HRESULT E_FILE_INDEX_MISSING = MakeResult(0xC0049023);
constexpr HRESULT E_DATABASE_MISSING = MakeResult(0xC0049024);
constexpr HRESULT E_PLAYER_INCONSISTENT = MakeResult(0xC0049025);
constexpr HRESULT E_PLAYER_GONE = MakeResult(0xC0049026);
constexpr HRESULT E_CODEC_UNSUPPORTED = MakeResult(0xC0049027);
constexpr HRESULT E_MODIFIED_OUTSIDE = MakeResult(0xC0049028);
constexpr HRESULT E_MEMORY_TEST = MakeResult(0xC0049029);
constexpr HRESULT E_STATE_DISAGREES = MakeResult(0xC004902A);
constexpr HRESULT E_LENGTH_MISMATCH = MakeResult(0xC004902B);
constexpr HRESULT E_TRACK_INFO_FULL = MakeResult(0xC004902C);
constexpr HRESULT E_NOT_FIRMWARE_MODE = MakeResult(0xC004902D);
constexpr HRESULT E_SCSI_ACCESS_DENIED = MakeResult(0xC004902E);
constexpr HRESULT E_PLAYER_IN_USE = MakeResult(0xC004902F);
// The highest number used in the player block.
constexpr HRESULT E_READ_ONLY = MakeResult(0xC0049030);

// Out of memory, library form.
constexpr HRESULT E_LIB_OUTOFMEMORY = MakeResult(0xC007000E);

// A Windows error code (as produced by the host layer) as a result: 0x8007xxxx; 0 stays 0.
constexpr HRESULT HResultFromWin32(uint32_t error) {
  // Zero needs its own case because 0x80070000 has the failure bit set and would turn success into
  // an error. HResultFromErrno has no such case: errno 0 gives 0x80041000, a failure. Just the low
  // 16 bits are kept, so 2 gives 0x80070002, and 0x10002 would give the same.
  return error == 0 ? 0 : MakeResult(0x80070000u | (error & 0xFFFFu));
}

// A C-runtime errno value as a result: 0x80041000 | (errno & 0xFFF).
constexpr HRESULT HResultFromErrno(int err) { return MakeResult(0x80041000u | (static_cast<uint32_t>(err) & 0xFFFu)); }

// The system code for a failing call, taken from the host layer's thread-local last error.
HRESULT HResultFromLastError();

}  // namespace ostak
