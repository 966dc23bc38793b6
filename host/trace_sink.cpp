// Trace output: standard error and an optional extra sink.
#include "host/trace_sink.h"

#include <unistd.h>

#include <atomic>
#include <mutex>

namespace ostak::host {

namespace {
// Sends trace text to standard error without a lock, then to the extra sink under g_sink_mutex,
// which also guards its replacement.
std::mutex g_sink_mutex;
std::function<void(std::string_view)> g_sink;
std::atomic<bool> g_stderr{true};
}  // namespace

void WriteTrace(std::string_view text) {
  if (g_stderr.load(std::memory_order_relaxed)) {
    const char* p = text.data();
    size_t left = text.size();
    while (left > 0) {
      // A short write resumes after the bytes taken; an error ends the loop.
      ssize_t n = ::write(STDERR_FILENO, p, left);
      if (n <= 0) break;
      p += n;
      left -= static_cast<size_t>(n);
    }
  }
  // The sink runs with the mutex held, so it must not itself call WriteTrace or SetTraceSink.
  std::lock_guard<std::mutex> lock(g_sink_mutex);
  if (g_sink) g_sink(text);
}

void SetTraceSink(std::function<void(std::string_view)> sink) {
  std::lock_guard<std::mutex> lock(g_sink_mutex);
  g_sink = std::move(sink);
}

void SetTraceToStderr(bool enabled) { g_stderr.store(enabled, std::memory_order_relaxed); }

}  // namespace ostak::host
