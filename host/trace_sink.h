// Where trace text goes: standard error always, plus one optional extra sink that stands
// in for the debugger output stream.
#pragma once

#include <functional>
#include <string_view>

namespace ostak::host {

// Writes one finished trace text (it carries its own line end) to standard error and to the
// extra sink when one is installed.
void WriteTrace(std::string_view text);

// Installs (or, with an empty function, removes) the extra sink. Thread-safe.
void SetTraceSink(std::function<void(std::string_view)> sink);

// Mutes standard error output of traces (tests that expect noisy failures). The extra sink
// still receives every text.
void SetTraceToStderr(bool enabled);

}  // namespace ostak::host
