// Tests of trace output, the assertion handler and the lock registry.
#include "core/trace.h"

#include <gtest/gtest.h>

#include <string>

#include "host/last_error.h"
#include "host/trace_sink.h"

namespace ostak {
namespace {

TEST(Trace, PrefixesLocationAndKeepsLastError) {
  std::string seen;
  // The sink holds a reference to seen, so it is removed before seen goes out of scope.
  host::SetTraceSink([&](std::string_view t) { seen.append(t); });
  host::SetTraceToStderr(false);
  host::SetLastError(1167);
  DebugTrace(SourceLocation{"kel_channel_msc", 412}, "x=%d\n", 5);
  EXPECT_EQ(host::GetLastError(), 1167u);
  host::SetTraceSink({});
  host::SetTraceToStderr(true);
  EXPECT_EQ(seen, "kel_channel_msc(412) : x=5\n");
}

TEST(Trace, ShowsTheSourceFilesNameWithoutFoldersOrExtension) {
  const struct {
    const char* file;
    const char* name;
  } cases[] = {
      {"/work/src/player/kel_channel_msc.cpp", "kel_channel_msc"},
      {"media\\file_source.cpp", "file_source"},
      {"filesource", "filesource"},
      {".hidden", ".hidden"},
      {"", ""},
      {nullptr, ""},
  };
  // Streaming a null char pointer is undefined, so the failure message spells it out.
  for (const auto& c : cases) EXPECT_EQ(SourceName(c.file), c.name) << (c.file ? c.file : "null");
  std::string seen;
  host::SetTraceSink([&](std::string_view t) { seen.append(t); });
  host::SetTraceToStderr(false);
  OSTAK_TRACE("x=%d\n", 5);
  host::SetTraceSink({});
  host::SetTraceToStderr(true);
  // rfind from position 0 matches only at the start; the line number is left out so that edits
  // above do not break the test.
  EXPECT_EQ(seen.rfind("trace_test(", 0), 0u) << seen;
}

TEST(Trace, LongMessagesAreNotCut) {
  std::string seen;
  host::SetTraceSink([&](std::string_view t) { seen.append(t); });
  host::SetTraceToStderr(false);
  // 1000 characters overflow FormatV's 256-byte buffer and force its second pass.
  std::string long_text(1000, 'a');
  DebugTrace(SourceLocation{"f", 1}, "%s", long_text.c_str());
  host::SetTraceSink({});
  host::SetTraceToStderr(true);
  EXPECT_EQ(seen, "f(1) : " + long_text);
}

TEST(TraceDeathTest, AssertionAborts) {
  // The statement runs in a child process whose standard error must match the pattern; the
  // pointer's text is left out because it depends on the platform.
  EXPECT_DEATH(AssertionFailed("part", 7, nullptr), "part\\(7\\) : ASSERTION FAILED, called by=");
}

TEST(NamedLock, RegistryStaysLinkedWhenTheMiddleGoes) {
  // Other locks may already be registered in the process, so later counts are compared with this
  // one.
  int32_t before = NamedLock::RegistryCount();
  auto* a = new NamedLock("A");
  auto* b = new NamedLock("B");
  auto* c = new NamedLock("C");
  EXPECT_EQ(NamedLock::RegistryCount(), before + 3);
  delete b;
  EXPECT_EQ(NamedLock::RegistryCount(), before + 2);
  EXPECT_EQ(a->next(), c);
  EXPECT_EQ(c->prev(), a);
  EXPECT_EQ(a->marker(), NamedLock::kMarker);
  EXPECT_NE(a->creator()[0], '\0');
  {
    ScopedLock outer(*a);
    // A non-recursive mutex could deadlock here, on the second lock by the same thread.
    ScopedLock inner(*a);  // recursive
  }
  delete a;
  delete c;
  EXPECT_EQ(NamedLock::RegistryCount(), before);
}

TEST(CopyName63, CutsAt63) {
  char field[64];
  std::string hundred(100, 'n');
  // 63 characters and the terminator fill the 64 bytes exactly.
  CopyName63(field, hundred.c_str());
  EXPECT_EQ(std::string(field), std::string(63, 'n'));
}

}  // namespace
}  // namespace ostak
