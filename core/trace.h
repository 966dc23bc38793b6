// Source-located trace lines, the fatal assertion handler and the library's lock object.
// Trace text goes to standard error (and the optional extra sink of the host layer) and
// never changes the thread's last-error value.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace ostak {

struct SourceLocation {
  const char* file;
  int32_t line;
};

// The name a trace line shows for a source file: "kel_channel_msc" for
// ".../player/kel_channel_msc.cpp" (no folders, no extension), so traces carry no build paths.
std::string_view SourceName(const char* file);

// "%s(%d) : " with the location's SourceName and line, then the printf-style message (call
// sites end it with "\n").
void DebugTrace(const SourceLocation& where, const char* format, ...) __attribute__((format(printf, 2, 3)));
void TraceText(const SourceLocation& where, const char* format, va_list args);
// Writes a finished text, keeping the last error.
void WriteTrace(const std::string& text);

// Traces "ASSERTION FAILED, called by=%p" and aborts the process.
[[noreturn]] void AssertionFailed(const char* file, int32_t line, const void* caller);

// Copies at most 63 characters into a 64-byte field and terminates it.
void CopyName63(char (&field)[64], const char* text);

// The library's lock: a recursive lock linked into one process-wide registry with a marker
// and its creator's thread id. The name is not kept.
class NamedLock {
 public:
  static constexpr uint32_t kMarker = 0x0BADF00D;

  explicit NamedLock(const char* name);
  ~NamedLock();
  NamedLock(const NamedLock&) = delete;
  NamedLock& operator=(const NamedLock&) = delete;

  void Lock() { mutex_.lock(); }
  void Unlock() { mutex_.unlock(); }
  // std::lock_guard compatibility.
  void lock() { mutex_.lock(); }
  void unlock() { mutex_.unlock(); }

  uint32_t marker() const { return marker_; }
  const char* creator() const { return creator_; }
  NamedLock* prev() const { return prev_; }
  NamedLock* next() const { return next_; }

  // The registry: the live locks in creation order (tests and diagnostics).
  static int32_t RegistryCount();
  static NamedLock* RegistryHead();

 private:
  NamedLock* prev_ = nullptr;
  NamedLock* next_ = nullptr;
  uint32_t marker_ = 0;
  char creator_[64] = {};
  std::recursive_mutex mutex_;
};

// Holds a NamedLock for a scope; Unlock releases it early.
class ScopedLock {
 public:
  explicit ScopedLock(NamedLock& lock) : lock_(&lock) { lock_->Lock(); }
  ~ScopedLock() { Unlock(); }
  ScopedLock(const ScopedLock&) = delete;
  ScopedLock& operator=(const ScopedLock&) = delete;
  void Unlock() {
    if (lock_) {
      lock_->Unlock();
      lock_ = nullptr;
    }
  }

 private:
  NamedLock* lock_;
};

}  // namespace ostak

// Trace with the call site's file and line.
#define OSTAK_TRACE(...) ::ostak::DebugTrace(::ostak::SourceLocation{__FILE__, __LINE__}, __VA_ARGS__)
// Internal invariant: a broken one ends the process.
#define OSTAK_ASSERT(cond)                                                                  \
  do {                                                                                      \
    if (!(cond)) ::ostak::AssertionFailed(__FILE__, __LINE__, __builtin_return_address(0)); \
  } while (0)
