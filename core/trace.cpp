// Trace, assertions and named locks.
#include "core/trace.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "host/last_error.h"
#include "host/trace_sink.h"

namespace ostak {

namespace {

// Formats with vsnprintf semantics; grows as needed (the text utilities cap long texts, a
// trace line is never that long in practice).
std::string FormatV(const char* format, va_list args) {
  char small[256];
  // vsnprintf uses up its va_list, and a long text needs a second pass, so each pass gets a copy.
  va_list copy;
  va_copy(copy, args);
  int n = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (n < 0) return {};
  // n excludes the terminator: 255 characters fit in small, 256 do not.
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
  std::vector<char> big(static_cast<size_t>(n) + 1);
  va_copy(copy, args);
  std::vsnprintf(big.data(), big.size(), format, copy);
  va_end(copy);
  return std::string(big.data(), static_cast<size_t>(n));
}

// The registry is guarded: locks may be built on any thread here.
std::mutex& RegistryMutex() {
  // Built on first use, so a NamedLock with static storage in another file can register before
  // main.
  static std::mutex m;
  return m;
}
// Both ends are null when no lock is registered; the two ends and the count change only under
// RegistryMutex.
NamedLock* g_head = nullptr;
NamedLock* g_tail = nullptr;
int32_t g_count = 0;

}  // namespace

// The result points into file, so it is valid only as long as that text. Folders go first, so a
// dot in a folder name is not taken for the extension: "/a.b/c" gives "c".
std::string_view SourceName(const char* file) {
  std::string_view name = file ? file : "";
  const size_t slash = name.find_last_of("/\\");
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  const size_t dot = name.find_last_of('.');
  if (dot != std::string_view::npos && dot > 0) name = name.substr(0, dot);
  return name;
}

void WriteTrace(const std::string& text) {
  host::LastErrorPreserver keep;
  int saved_errno = errno;
  host::WriteTrace(text);
  errno = saved_errno;
}

void TraceText(const SourceLocation& where, const char* format, va_list args) {
  host::LastErrorPreserver keep;
  char prefix[512];
  const std::string_view name = SourceName(where.file);
  // The view is not terminated where the name ends, hence the explicit length. A prefix beyond 511
  // characters is cut; the message is added separately, in full.
  std::snprintf(prefix, sizeof prefix, "%.*s(%d) : ", static_cast<int>(name.size()), name.data(),
                static_cast<int>(where.line));
  std::string text = prefix;
  text += FormatV(format, args);
  WriteTrace(text);
}

void DebugTrace(const SourceLocation& where, const char* format, ...) {
  va_list args;
  va_start(args, format);
  TraceText(where, format, args);
  va_end(args);
}

void AssertionFailed(const char* file, int32_t line, const void* caller) {
  DebugTrace(SourceLocation{file, line}, "ASSERTION FAILED, called by=%p\n", caller);
  std::abort();
}

void CopyName63(char (&field)[64], const char* text) {
  size_t n = text ? std::strlen(text) : 0;
  if (n > 63) n = 63;
  if (n) std::memcpy(field, text, n);
  field[n] = '\0';
}

NamedLock::NamedLock(const char* /*name*/) {
  {
    std::lock_guard<std::mutex> g(RegistryMutex());
    prev_ = g_tail;
    if (g_tail)
      g_tail->next_ = this;
    else
      g_head = this;
    g_tail = this;
    ++g_count;
  }
  marker_ = kMarker;
  std::snprintf(creator_, sizeof creator_, "%ld", static_cast<long>(::syscall(SYS_gettid)));
}

NamedLock::~NamedLock() {
  std::lock_guard<std::mutex> g(RegistryMutex());
  // A missing neighbour means this lock was an end of the list, so that end moves instead; for the
  // only lock both become null.
  if (prev_)
    prev_->next_ = next_;
  else
    g_head = next_;
  if (next_)
    next_->prev_ = prev_;
  else
    g_tail = prev_;
  --g_count;
  marker_ = 0;
}

int32_t NamedLock::RegistryCount() {
  std::lock_guard<std::mutex> g(RegistryMutex());
  return g_count;
}

NamedLock* NamedLock::RegistryHead() {
  std::lock_guard<std::mutex> g(RegistryMutex());
  // The mutex covers only this read: a caller that walks on through next() must keep the locks
  // alive itself.
  return g_head;
}

}  // namespace ostak
