// "ISysLog": log messages tagged with a control name, a 64-bit bit set, default destinations and
// an event code, written to a 2048-byte ring of big-endian binary records ("file"), to standard
// output ("shell"), or both, as the control bits route them. Also the shell commands "syslog"
// and "rlog", and the client calls SysLogPrint and SysLogEvent, which find the platform's log
// each time they are called.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "platform/interface.h"
#include "platform/result.h"

namespace ostak::platform {

class TimeService;
class IControlBits;

// Destination flags of a message.
constexpr uint32_t kLogToBuffer = 0x1;
constexpr uint32_t kLogToShell = 0x2;
constexpr uint32_t kLogFullText = 0x4;  // full text even with an event code
constexpr uint32_t kLogCompact = 0x8;   // compact even without one

constexpr size_t kLogAreaSize = 2048;
constexpr size_t kLogMaxPayload = 1008;

class ISysLog : public IRInterface {
 public:
  using Out = std::function<void(const std::string&)>;
  ISysLog(TimeService* time, IControlBits* bits);

  PResult LogV(const char* name, uint64_t bits, uint32_t flags, uint32_t code, const char* format, va_list args);
  PResult Log(const char* name, uint64_t bits, uint32_t flags, uint32_t code, const char* format, ...);
  // Hands out the filled part of the current area (two pieces when it wraps) with the reserved
  // and evicted counters, then starts the other area empty. The pieces stay valid until the
  // next TakeBuffer.
  PResult TakeBuffer(const uint8_t** first, size_t* first_length, const uint8_t** second, size_t* second_length,
                     uint32_t* reserved, uint32_t* evicted);
  uint32_t FillPercent();

  // "rlog" and "syslog": 0 done, 1 wrong use.
  int RlogCommand(int argc, const char* const* argv);
  int SyslogCommand(int argc, const char* const* argv);

  void SetOutput(Out out) { out_ = std::move(out); }

  // The payload of a message: the full text with its NUL, or (compact) each converted value
  // followed by a NUL. "%n" writes nothing and consumes its argument.
  static std::string FormatPayload(const char* format, va_list args, bool compact);

 private:
  PResult WriteRecord(uint32_t code, uint64_t wall_ns, const std::string& payload);
  void WriteShell(const char* name, uint32_t code, uint64_t wall_ns, const char* format, const std::string& text);
  void PrintSummary(const std::string& name);

  TimeService* time_;
  IControlBits* bits_;
  Out out_;
  bool print_event_ = true;
  bool print_name_ = true;
  bool print_time_ = false;

  std::mutex lock_;  // the log lock
  uint8_t areas_[2][kLogAreaSize] = {};
  int current_ = 0;
  size_t read_ = 0, write_ = 0, used_ = 0;
  uint32_t reserved_ = 0;
  uint32_t evicted_ = 0;
};

// Logs through the platform's ISysLog when there is a platform; nothing happens otherwise.
void SysLogPrint(const char* name, uint32_t bits_low, uint32_t bits_high, uint32_t flags, uint32_t code,
                 const char* format, ...);
// No name, bits 0, log buffer only.
void SysLogEvent(uint32_t code, const char* format, ...);

}  // namespace ostak::platform
