// Tests of the memory and string streams, the whole-buffer helpers, the copy loop, the
// adaptive copier (driven by a fake clock) and the asymptotic progress shaper.
#include "core/streams.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "host/clock.h"

namespace ostak {
namespace {

// Byte i is i * 131 + i / 251, cut to eight bits. The quotient term breaks the 256-byte period the
// product alone would have: byte 0 is 0 but byte 256 is 1, so data displaced by 256 bytes does not
// compare equal. FakeSource::PatternByte must keep the same formula.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 251) & 0xFF);
  return s;
}

// ---------------------------------------------------------------------------------------
// Misbehaving and recording streams

// A source of `size` bytes (content Pattern) that records every Read length, may advance a
// fake clock per Read, answers 0 with nothing once it has been drained `stall_after` times,
// and can fail its GetSize or any Read.
class FakeSource : public ISeekableStream {
 public:
  // With fill off, Read leaves the destination untouched and just reports counts, which keeps
  // sources of several GiB cheap. Such a source suits tests that check lengths and not content.
  explicit FakeSource(uint64_t size, bool fill = true) : size_(size), fill_(fill) {}

  HRESULT Read(void* dst, uint32_t length, uint32_t* count) override {
    // Recorded before any outcome is chosen, so failed and stalled calls count too, and
    // reads.size() is the 1-based number of the current call that fail_read_at is compared with.
    reads.push_back(length);
    // Milliseconds become nanoseconds here. The clock moves before the failure and stall answers,
    // so those calls take time as well.
    if (clock) clock->Advance(ms_per_read * 1000000ull);
    if (fail_read_at >= 0 && reads.size() == static_cast<size_t>(fail_read_at)) {
      *count = 0;
      return E_BLOCK_READ;
    }
    // A stall is success with no bytes, distinct from the end, which answers S_FALSE. The caller
    // must count such answers itself or it would loop forever.
    if (stall) {
      *count = 0;
      return S_OK;
    }
    // A read for exactly the bytes left is not short, so it answers S_OK, and the end shows in the
    // next read as count 0 with S_FALSE. With 60 bytes, a read of 60 gives S_OK, while a read of
    // 100 gives 60 bytes and S_FALSE at once.
    uint64_t n = std::min<uint64_t>(length, size_ - position_);
    if (fill_) {
      for (uint64_t i = 0; i < n; ++i) static_cast<uint8_t*>(dst)[i] = PatternByte(position_ + i);
    }
    position_ += n;
    *count = static_cast<uint32_t>(n);
    // A file-like end: the last, shorter run already answers 1.
    return n < length ? S_FALSE : S_OK;
  }
  HRESULT Write(const void*, uint32_t, uint32_t*) override { return E_NOTIMPL; }
  HRESULT Tell(uint64_t* p) override {
    *p = position_;
    return S_OK;
  }
  HRESULT Seek(uint64_t p) override {
    position_ = p;
    return S_OK;
  }
  HRESULT SeekBy(int64_t) override { return E_NOTIMPL; }
  HRESULT GetSize(uint64_t* s) override {
    if (fail_size) return E_DEVICE_INFO;
    *s = size_;
    return S_OK;
  }
  HRESULT SetSize(uint64_t) override { return E_NOTIMPL; }

  // Gives the expected byte at an offset without building a Pattern string, so a test can check a
  // single position, such as the last one copied.
  static uint8_t PatternByte(uint64_t i) { return static_cast<uint8_t>((i * 131 + i / 251) & 0xFF); }

  std::vector<uint32_t> reads;
  host::FakeClock* clock = nullptr;
  uint64_t ms_per_read = 0;
  int fail_read_at = -1;  // 1-based Read call that fails
  bool stall = false;
  bool fail_size = false;

 private:
  uint64_t size_;
  bool fill_;
  uint64_t position_ = 0;
};

// A sink that keeps what it takes (unless `keep` is off), takes at most `max_take` bytes per
// call, takes nothing with `stall`, and can fail a Write or Flush.
class FakeSink : public IDataStream {
 public:
  // The requested length is logged first, then a planned failure takes nothing, and otherwise up
  // to max_take bytes are accepted with S_OK. A short count is thus the caller's sole sign that it
  // must send the rest again.
  HRESULT Write(const void* src, uint32_t length, uint32_t* count) override {
    writes.push_back(length);
    if (fail_write_at >= 0 && writes.size() == static_cast<size_t>(fail_write_at)) {
      *count = 0;
      return E_BLOCK_WRITE;
    }
    uint32_t n = stall ? 0 : std::min(length, max_take);
    if (keep) data.append(static_cast<const char*>(src), n);
    // Counted even with keep off, so that a copy too large to hold in memory can still be checked
    // for its length.
    taken += n;
    *count = n;
    return S_OK;
  }
  HRESULT Read(void*, uint32_t, uint32_t*) override { return E_NOTIMPL; }
  HRESULT Flush() override {
    // Counted before the answer is chosen, so a failing Flush is included.
    ++flushes;
    return fail_flush ? E_ACCESSDENIED : S_OK;
  }

  std::string data;
  std::vector<uint32_t> writes;
  uint64_t taken = 0;
  uint32_t max_take = 0xFFFFFFFFu;
  // 1-based number of the Write that fails; the default of -1 disables the failure.
  int fail_write_at = -1;
  int flushes = 0;
  bool stall = false;
  bool keep = true;
  bool fail_flush = false;
};

class RecordingProgress : public IProgressSink {
 public:
  HRESULT Progress(uint32_t done, uint32_t total) override {
    calls.push_back({done, total});
    // The prepared answer is given once, on call number answer_at, and the other calls get S_OK.
    // The default of -1 converts to the largest size_t, which the call count does not reach.
    return calls.size() == static_cast<size_t>(answer_at) ? answer : S_OK;
  }
  std::vector<std::pair<uint32_t, uint32_t>> calls;
  int answer_at = -1;
  HRESULT answer = S_OK;
};

// ---------------------------------------------------------------------------------------
// MemoryDataSource and StringStream

TEST(MemoryDataSource, ReadsSeeksAndRefusesWrites) {
  const std::string bytes = Pattern(10);
  MemoryDataSource m(bytes.data(), bytes.size());
  char buf[4];
  uint32_t count = 99;
  struct Step {
    HRESULT hr;
    uint32_t count;
  };
  // Ten bytes in reads of four come as 4, 4 and 2. Unlike FakeSource, the short last run still
  // answers S_OK; S_FALSE comes with count 0 and repeats on further reads.
  for (const Step& s : {Step{S_OK, 4}, Step{S_OK, 4}, Step{S_OK, 2}, Step{S_FALSE, 0}, Step{S_FALSE, 0}}) {
    EXPECT_EQ(m.Read(buf, 4, &count), s.hr);
    EXPECT_EQ(count, s.count);
  }
  uint64_t pos = 0;
  struct SeekCase {
    bool absolute;
    int64_t arg;
    uint64_t from, want;
  };
  // Positions are clamped to 0..10 and the seek still succeeds: 20 lands on 10, and -15 from 10
  // lands on 0. The two INT64 extremes guard the arithmetic, since 5 + INT64_MAX does not fit a
  // signed 64-bit value and INT64_MIN has no positive counterpart.
  for (const SeekCase& c :
       {SeekCase{true, 20, 0, 10}, SeekCase{true, 3, 0, 3}, SeekCase{false, -15, 10, 0}, SeekCase{false, -3, 10, 7},
        SeekCase{false, 5, 8, 10}, SeekCase{false, INT64_MIN, 5, 0}, SeekCase{false, INT64_MAX, 5, 10}}) {
    ASSERT_EQ(m.Seek(c.from), S_OK);
    EXPECT_EQ(c.absolute ? m.Seek(static_cast<uint64_t>(c.arg)) : m.SeekBy(c.arg), S_OK);
    ASSERT_EQ(m.Tell(&pos), S_OK);
    EXPECT_EQ(pos, c.want) << c.absolute << " " << c.arg << " from " << c.from;
  }
  // Four bytes from position 6 end exactly at the size of 10, which must count as a full read and
  // not as the end.
  m.Seek(6);
  ASSERT_EQ(m.Read(buf, 4, &count), S_OK);
  EXPECT_EQ(std::string(buf, 4), bytes.substr(6, 4));
  EXPECT_EQ(m.Write(buf, 1, &count), E_NOTIMPL);
  EXPECT_EQ(m.SetSize(1), E_NOTIMPL);
  EXPECT_EQ(m.Flush(), S_OK);
}

TEST(StringStream, SeekPastEndPadsAndSetSizeKeepsPosition) {
  StringStream s;
  ASSERT_EQ(s.Seek(5), S_OK);
  uint32_t count = 0;
  ASSERT_EQ(s.Write("ab", 2, &count), S_OK);
  EXPECT_EQ(count, 2u);
  // The explicit length of 7 is needed because the literal holds zero bytes; without it the string
  // would stop at the first one and be empty.
  EXPECT_EQ(s.content(), std::string("\0\0\0\0\0ab", 7));
  // Shrinking to 3 leaves the position at 7, now past the end, so the read below must answer
  // S_FALSE with count 0 instead of touching memory behind the content.
  ASSERT_EQ(s.SetSize(3), S_OK);
  EXPECT_EQ(s.content(), std::string(3, '\0'));
  uint64_t pos = 0;
  s.Tell(&pos);
  EXPECT_EQ(pos, 7u);
  char buf[4];
  EXPECT_EQ(s.Read(buf, 4, &count), S_FALSE);
  EXPECT_EQ(count, 0u);
  // Writing inside overwrites; SeekBy floors at 0.
  ASSERT_EQ(s.SeekBy(-100), S_OK);
  s.Tell(&pos);
  EXPECT_EQ(pos, 0u);
  ASSERT_EQ(s.Write("xy", 2, &count), S_OK);
  EXPECT_EQ(s.content(), std::string("xy\0", 3));
  // The write left the position at 2, so one step back gives 1, and a read of four finds two
  // bytes: 'y' and the zero that survived from the padding.
  ASSERT_EQ(s.SeekBy(-1), S_OK);
  ASSERT_EQ(s.Read(buf, 4, &count), S_OK);
  EXPECT_EQ(std::string(buf, count), std::string("y\0", 2));
  uint64_t size = 0;
  s.GetSize(&size);
  EXPECT_EQ(size, 3u);
}

TEST(StringStream, WriteBeyondAnyMemoryFailsCleanly) {
  StringStream s(std::string("keep"));
  // From here the end of a 3-byte write wraps: (2^64 - 2) + 3 is 1 in 64 bits. An unchecked sum
  // would look like a tiny size that fits the existing content.
  ASSERT_EQ(s.Seek(UINT64_MAX - 1), S_OK);
  // Starts at a nonzero value so that the check below proves the failing Write itself sets the
  // count to 0.
  uint32_t count = 7;
  EXPECT_EQ(s.Write("abc", 3, &count), E_OUTOFMEMORY);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(s.content(), "keep");
  EXPECT_EQ(s.SetSize(uint64_t{s.content().max_size()} + 1), E_OUTOFMEMORY);
  EXPECT_EQ(s.content(), "keep");
}

// ---------------------------------------------------------------------------------------
// ReadFully and WriteFully

TEST(ReadFully, EndsAtAnswerOneAndOnStalledSources) {
  char buf[100];
  {
    FakeSource src(60);
    EXPECT_EQ(ReadFully(&src, buf, 100), E_END_OF_FILE);  // the 60 bytes came with answer 1
    EXPECT_EQ(src.reads.size(), 1u);
  }
  {
    FakeSource src(60);
    // A length of zero succeeds without calling the source, so the next call still starts at byte
    // 0.
    EXPECT_EQ(ReadFully(&src, buf, 0), S_OK);
    EXPECT_TRUE(src.reads.empty());
    // Asking for exactly the 60 bytes gets S_OK from the source, so this succeeds where the
    // request for 100 above ended in E_END_OF_FILE.
    EXPECT_EQ(ReadFully(&src, buf, 60), S_OK);
    EXPECT_EQ(buf[59], static_cast<char>(FakeSource::PatternByte(59)));
  }
  {
    FakeSource src(60);
    src.fail_read_at = 1;
    EXPECT_EQ(ReadFully(&src, buf, 10), E_BLOCK_READ);
  }
  {
    FakeSource src(60);
    src.stall = true;
    EXPECT_EQ(ReadFully(&src, buf, 10), E_END_OF_FILE);
    // The number of calls is checked as well as the answer: giving up sooner would reject a source
    // that merely pauses, and having no limit would hang.
    EXPECT_EQ(src.reads.size(), kMaxStalledCalls);
  }
}

TEST(WriteFully, LoopsOverShortWritesAndStopsOnFailureOrStall) {
  const std::string bytes = Pattern(10);
  {
    FakeSink sink;
    sink.max_take = 3;
    EXPECT_EQ(WriteFully(&sink, bytes.data(), 10), S_OK);
    EXPECT_EQ(sink.data, bytes);
    // Each request is the remainder after the previous three bytes: 10, 7, 4, 1. The source
    // pointer must advance by the same steps, which the comparison of the data checks.
    EXPECT_EQ(sink.writes, (std::vector<uint32_t>{10, 7, 4, 1}));
  }
  {
    FakeSink sink;
    sink.max_take = 3;
    // The first write takes 3 bytes and the second fails, so the sink's own error has to come
    // through even after partial progress.
    sink.fail_write_at = 2;
    EXPECT_EQ(WriteFully(&sink, bytes.data(), 10), E_BLOCK_WRITE);
  }
  {
    FakeSink sink;
    sink.stall = true;
    // A sink that takes nothing is a plain failure, whereas a stalled source in ReadFully is
    // reported as the end of the file.
    EXPECT_EQ(WriteFully(&sink, bytes.data(), 10), E_FAIL);
    EXPECT_EQ(sink.writes.size(), kMaxStalledCalls);
  }
}

// ---------------------------------------------------------------------------------------
// CopyStream

TEST(CopyStream, CopiesToTheEndIncludingTheLastShortRun) {
  // Three buffers of 65536 bytes make 196608, which leaves a last run of 3392 that must not be
  // dropped.
  const std::string bytes = Pattern(200000);
  MemoryDataSource mem(bytes.data(), bytes.size());
  StringStream out;
  EXPECT_EQ(CopyStream(&mem, &out, 0x10000), S_OK);
  EXPECT_EQ(out.content(), bytes);

  FakeSource src(100000);  // answers 1 together with its last 34464 bytes
  FakeSink sink;
  // Less than the copy buffer, so a buffer needs several writes; a copy that ignored short counts
  // would lose the rest of it.
  sink.max_take = 5000;
  EXPECT_EQ(CopyStream(&src, &sink, 0x10000), S_OK);
  ASSERT_EQ(sink.data.size(), 100000u);
  EXPECT_EQ(static_cast<uint8_t>(sink.data[99999]), FakeSource::PatternByte(99999));
}

TEST(CopyStream, Failures) {
  struct Case {
    const char* name;
    std::function<void(FakeSource&, FakeSink&)> setup;
    uint32_t buffer;
    HRESULT want;
  };
  const Case cases[] = {
      {"read failure", [](FakeSource& s, FakeSink&) { s.fail_read_at = 2; }, 0x10000, E_BLOCK_READ},
      {"write failure", [](FakeSource&, FakeSink& k) { k.fail_write_at = 2; }, 0x10000, E_BLOCK_WRITE},
      {"stalled source", [](FakeSource& s, FakeSink&) { s.stall = true; }, 0x10000, E_END_OF_FILE},
      {"stalled sink", [](FakeSource&, FakeSink& k) { k.stall = true; }, 0x10000, E_FAIL},
      {"no buffer", [](FakeSource&, FakeSink&) {}, 0, E_INVALIDARG},
  };
  for (const Case& c : cases) {
    // More than four buffers of 65536 bytes, so the second read and the second write that the
    // cases make fail are really reached.
    FakeSource src(300000);
    FakeSink sink;
    c.setup(src, sink);
    EXPECT_EQ(CopyStream(&src, &sink, c.buffer), c.want) << c.name;
  }
}

// ---------------------------------------------------------------------------------------
// StreamCopier

TEST(StreamCopier, WithoutProgressReadsTheMaximumAndAnswersOne) {
  FakeSource src(5 * 4096 + 100);
  FakeSink sink;
  // The arguments are the maximum chunk, the starting chunk, the low and high time thresholds in
  // milliseconds, and whether to flush after writes.
  StreamCopier copier(4 * 4096, 4096, 1000, 1500, false);
  EXPECT_EQ(copier.Copy(&src, &sink, nullptr), S_FALSE);
  EXPECT_EQ(sink.taken, 5u * 4096 + 100);
  // The source holds 20580 bytes: the first read takes 16384, the second asks for as much again
  // and gets 4196 together with S_FALSE. That answer ends the copy without a third read.
  EXPECT_EQ(src.reads, (std::vector<uint32_t>{16384, 16384}));
  EXPECT_EQ(copier.last_chunk(), 4096u);  // kept: no progress sink
  EXPECT_EQ(sink.flushes, 0);
}

// Chunk sizes of successive rounds when every round takes `ms`, under thresholds 1000/1500.
TEST(StreamCopier, AdaptsTheChunkToTheTimeOfEachRound) {
  struct Case {
    uint64_t ms;
    uint32_t max, start;
    std::vector<uint32_t> chunks;
  };
  // For example, 12001 ms is over 8 * 1500 = 12000, so 0x200000 falls to 0x40000, 0x8000 and 4096,
  // where the floor holds it. At 1501 ms the chunk is merely halved. Rows with 1000 and 1500 pin
  // both thresholds as belonging to the unchanged range.
  const Case cases[] = {
      // Under an eighth of the low threshold (124 < 1000/8): eightfold up to the maximum.
      {0, 0x200000, 4096, {4096, 32768, 262144, 0x200000, 0x200000}},
      {124, 0x200000, 0x8000, {0x8000, 0x40000, 0x200000, 0x200000, 0x200000}},
      // From the eighth up to the low threshold: twofold.
      {125, 0x200000, 0x8000, {0x8000, 0x10000, 0x20000, 0x40000, 0x80000}},
      {999, 0x200000, 0x8000, {0x8000, 0x10000, 0x20000, 0x40000, 0x80000}},
      // Between the thresholds: unchanged.
      {1000, 0x200000, 0x8000, {0x8000, 0x8000, 0x8000, 0x8000, 0x8000}},
      {1500, 0x200000, 0x8000, {0x8000, 0x8000, 0x8000, 0x8000, 0x8000}},
      // Over the high threshold: halved; over eight times it: an eighth; never below 4096.
      {1501, 0x200000, 0x40000, {0x40000, 0x20000, 0x10000, 0x8000, 0x4000}},
      {12001, 0x200000, 0x200000, {0x200000, 0x40000, 0x8000, 4096, 4096}},
      // The starting chunk is capped at the maximum.
      {1200, 0x10000, 0x40000, {0x10000, 0x10000, 0x10000, 0x10000, 0x10000}},
      // A maximum under 4096 is never exceeded (the buffer has only that much).
      {20000, 1000, 1000, {1000, 1000, 1000, 1000, 1000}},
  };
  for (const Case& c : cases) {
    host::FakeClock clock;
    host::ScopedClock scoped(&clock);
    uint64_t total = 0;
    for (uint32_t v : c.chunks) total += v;
    FakeSource src(total + 1, false);  // one more byte: one more round, of the next chunk
    // Time moves in Read alone, so a round lasts exactly c.ms by the fake clock, and the boundary
    // cases 124/125 and 1500/1501 are exact.
    src.clock = &clock;
    src.ms_per_read = c.ms;
    FakeSink sink;
    sink.keep = false;
    RecordingProgress progress;
    StreamCopier copier(c.max, c.start, 1000, 1500, false);
    EXPECT_EQ(copier.Copy(&src, &sink, &progress), S_FALSE) << c.ms;
    // Must be an assertion that stops the test: the next check builds an iterator at begin() +
    // chunks.size(), which is invalid if fewer reads were made.
    ASSERT_GE(src.reads.size(), c.chunks.size()) << c.ms;
    EXPECT_EQ(std::vector<uint32_t>(src.reads.begin(), src.reads.begin() + c.chunks.size()), c.chunks) << "ms " << c.ms;
    // The sixth read, which fetches the extra byte, already uses the next chunk. That requested
    // size is what is kept, not the single byte received: with 1501 ms the fifth read asks for
    // 0x4000 and the sixth for 0x2000, so 0x2000 remains.
    EXPECT_EQ(copier.last_chunk(), src.reads.back()) << c.ms;
    EXPECT_EQ(sink.taken, total + 1);
    ASSERT_FALSE(progress.calls.empty());
    EXPECT_EQ(progress.calls.back(),
              std::make_pair(static_cast<uint32_t>(total + 1), static_cast<uint32_t>(total + 1)));
  }
}

TEST(StreamCopier, ProgressBeyondFourGiBIsScaledConsistently) {
  host::FakeClock clock;
  host::ScopedClock scoped(&clock);
  const uint64_t total = (uint64_t{6} << 30) + 12345;  // needs one bit more than 32
  // No bytes are generated here and none are kept by the sink, so the copy of over 6 GiB needs no
  // matching memory.
  FakeSource src(total, false);
  FakeSink sink;
  sink.keep = false;
  RecordingProgress progress;
  // The start equals the maximum and the source does not move the clock, so the chunk stays at 64
  // MiB and the first progress value can be predicted.
  StreamCopier copier(0x4000000, 0x4000000, 1000, 1500, false);
  EXPECT_EQ(copier.Copy(&src, &sink, &progress), S_FALSE);
  EXPECT_EQ(sink.taken, total);
  ASSERT_FALSE(progress.calls.empty());
  uint32_t prev = 0;
  for (auto [done, all] : progress.calls) {
    // Done and total must be shifted by the same amount, or the ratio would be wrong. The total is
    // odd, so the shift drops its lowest bit, yet the last call still reports done equal to all.
    EXPECT_EQ(all, static_cast<uint32_t>(total >> 1));
    EXPECT_GE(done, prev);
    EXPECT_LE(done, all);
    prev = done;
  }
  EXPECT_EQ(progress.calls.front().first, 0x4000000u >> 1);
  EXPECT_EQ(progress.calls.back().first, static_cast<uint32_t>(total >> 1));
}

TEST(StreamCopier, FailuresAndAnswers) {
  struct Case {
    const char* name;
    std::function<void(FakeSource&, FakeSink&, RecordingProgress&)> setup;
    bool flush;
    HRESULT want;
  };
  // Setups that fail on call 2 or 3 fall inside the five chunks of the source. The ignored
  // positive answer expects S_FALSE because that is how a completed copy ends, not because the
  // sink's answer is passed on.
  const Case cases[] = {
      {"size failure", [](FakeSource& s, FakeSink&, RecordingProgress&) { s.fail_size = true; }, false, E_DEVICE_INFO},
      {"read failure", [](FakeSource& s, FakeSink&, RecordingProgress&) { s.fail_read_at = 2; }, false, E_BLOCK_READ},
      {"write failure", [](FakeSource&, FakeSink& k, RecordingProgress&) { k.fail_write_at = 3; }, false,
       E_BLOCK_WRITE},
      {"flush failure", [](FakeSource&, FakeSink& k, RecordingProgress&) { k.fail_flush = true; }, true,
       E_ACCESSDENIED},
      {"cancelled by progress",
       [](FakeSource&, FakeSink&, RecordingProgress& p) {
         p.answer_at = 2;
         p.answer = E_CANCELLED;
       },
       false, E_CANCELLED},
      {"positive progress answer ignored",
       [](FakeSource&, FakeSink&, RecordingProgress& p) {
         p.answer_at = 1;
         p.answer = S_FALSE;
       },
       false, S_FALSE},
      {"stalled source", [](FakeSource& s, FakeSink&, RecordingProgress&) { s.stall = true; }, false, E_END_OF_FILE},
      {"stalled sink", [](FakeSource&, FakeSink& k, RecordingProgress&) { k.stall = true; }, false, E_FAIL},
  };
  for (const Case& c : cases) {
    host::FakeClock clock;
    host::ScopedClock scoped(&clock);
    // An exact multiple of the chunk, so the fifth read is full and answers S_OK; a sixth, empty
    // read is needed to learn of the end.
    FakeSource src(5 * 4096);
    FakeSink sink;
    RecordingProgress progress;
    c.setup(src, sink, progress);
    // Start and maximum are both 4096, which is also the floor, so the chunk cannot change whether
    // the copy succeeds or fails.
    StreamCopier copier(4096, 4096, 1000, 1500, c.flush);
    EXPECT_EQ(copier.Copy(&src, &sink, &progress), c.want) << c.name;
    EXPECT_EQ(copier.last_chunk(), 4096u) << c.name;
    if (c.want == S_FALSE) {
      EXPECT_EQ(sink.data.size(), 5u * 4096) << c.name;
      EXPECT_EQ(progress.calls.size(), 6u) << c.name;  // five full chunks, then the empty end
    }
  }
}

// A memory source's bytes reach the sink where they lie, in the copier's chunks, to the end.
TEST(StreamCopier, WritesAMemorySourceFromItsOwnBytes) {
  const std::string bytes = Pattern(3 * 4096 + 10);
  MemoryDataSource mem(bytes.data(), bytes.size());
  // Logs the address handed to Write before passing the call on. Comparing addresses and not just
  // content is what shows that no intermediate buffer was used.
  struct PointerSink : FakeSink {
    HRESULT Write(const void* src, uint32_t length, uint32_t* count) override {
      from.push_back(static_cast<const char*>(src));
      return FakeSink::Write(src, length, count);
    }
    std::vector<const char*> from;
  } sink;
  StreamCopier copier(8192, 4096, 1000, 1500, false);
  EXPECT_EQ(copier.Copy(&mem, &sink, nullptr), S_FALSE);
  EXPECT_EQ(sink.data, bytes);
  // The 12298 bytes go out as 8192 and 4106. With no progress sink the maximum is used, not the
  // starting 4096.
  EXPECT_EQ(sink.writes, (std::vector<uint32_t>{8192, 4106}));
  EXPECT_EQ(sink.from, (std::vector<const char*>{bytes.data(), bytes.data() + 8192}));
}

TEST(StreamCopier, FlushesAfterEveryWriteAndKeepsTheLastChunkOnlyOnSuccess) {
  host::FakeClock clock;
  host::ScopedClock scoped(&clock);
  FakeSource src(10000);
  FakeSink sink;
  sink.max_take = 3000;
  RecordingProgress progress;
  StreamCopier copier(8192, 4096, 1000, 1500, true);
  EXPECT_EQ(copier.Copy(&src, &sink, &progress), S_FALSE);
  // Short writes make this stricter than one flush per chunk: 4096 bytes go out as 3000 and 1096,
  // and both writes need their own flush.
  EXPECT_EQ(sink.flushes, static_cast<int>(sink.writes.size()));
  EXPECT_EQ(sink.data.size(), 10000u);
  // The clock stands still, so the first round counts as 0 ms and eight times 4096 is capped at
  // 8192. The second round uses that size and finishes the copy.
  EXPECT_EQ(copier.last_chunk(), 8192u);

  // A failed copy leaves the last chunk as it was.
  FakeSource failing(100000);
  failing.fail_read_at = 3;
  // Set to a value other than the 8192 just kept, so that storing the running chunk on the failing
  // path would be noticed.
  copier.set_last_chunk(4096);
  EXPECT_EQ(copier.Copy(&failing, &sink, &progress), E_BLOCK_READ);
  EXPECT_EQ(copier.last_chunk(), 4096u);
}

// ---------------------------------------------------------------------------------------
// AsymptoticProgress

TEST(AsymptoticProgress, ApproachesTheEndWithoutReachingIt) {
  RecordingProgress sink;
  AsymptoticProgress p(&sink, 20);
  // After 400 steps the distance left, without rounding, is 10000000 * 0.95^400, about 0.012.
  // Rounding up anywhere would reach the total and break the strict check below.
  for (int i = 0; i < 400; ++i) p.Step();
  ASSERT_EQ(sink.calls.size(), 400u);
  EXPECT_EQ(sink.calls[0], std::make_pair(500000u, 10000000u));
  // A step adds one twentieth of what is left: 10000000 / 20 = 500000, then 9500000 / 20 = 475000,
  // which makes 975000.
  EXPECT_EQ(sink.calls[1], std::make_pair(975000u, 10000000u));
  EXPECT_LT(sink.calls.back().first, 10000000u);

  // Without a sink a step succeeds and leaves the value at 0.
  AsymptoticProgress none(nullptr, 20);
  EXPECT_EQ(none.Step(), S_OK);
  EXPECT_EQ(none.value(), 0);

  RecordingProgress zero_sink;
  // A divisor of zero must not be divided by: the step still reports to the sink, with the value
  // staying at 0.
  AsymptoticProgress zero(&zero_sink, 0);
  EXPECT_EQ(zero.Step(), S_OK);
  EXPECT_EQ(zero_sink.calls.at(0), std::make_pair(0u, 10000000u));

  // Aims at the very next call, number 401, to show that Step hands the sink's failure back to its
  // caller.
  sink.answer_at = static_cast<int>(sink.calls.size()) + 1;
  sink.answer = E_CANCELLED;
  EXPECT_EQ(p.Step(), E_CANCELLED);
}

}  // namespace
}  // namespace ostak
