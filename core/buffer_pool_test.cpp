// Tests of the buffer pool: block arithmetic and alignment, shared holders and copy-on-write,
// and the buffer stream calls with their answers.
#include "core/buffer_pool.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/streams.h"

namespace ostak {
namespace {

// Records every block request; refuses those above a limit.
class RecordingBlocks : public IRawBlockAllocator {
 public:
  void* AllocateBlock(size_t size) override {
    // Recorded before the limit check, so refused requests are listed too.
    sizes.push_back(size);
    // The limit applies to the whole block, header and padding included, so a limit of 0 refuses
    // every buffer.
    if (size > limit) return nullptr;
    void* p = std::malloc(size);
    blocks.push_back(p);
    return p;
  }
  void FreeBlock(void* block) override {
    ++freed;
    std::free(block);
  }
  std::vector<size_t> sizes;
  std::vector<void*> blocks;
  size_t limit = 1u << 20;
  int freed = 0;
};

TEST(DynamicBufferPool, BlockHoldsReserveAlignmentAndDataOnAlignedAddresses) {
  RecordingBlocks blocks;
  DynamicBufferPool pool("network", &blocks, 4);
  EXPECT_STREQ(pool.name(), "network");
  EXPECT_EQ(pool.header_reserve() % pool.alignment(), 0u);
  EXPECT_GE(pool.header_reserve(), sizeof(DynamicBuffer));
  // Less than one alignment of slack shows the reserve is the smallest multiple that holds the
  // header.
  EXPECT_LT(pool.header_reserve() - sizeof(DynamicBuffer), pool.alignment());

  // The holder adopts the reference from Allocate without raising the count. It is declared after
  // the pool, so it is destroyed first and its destructor can still call the pool's Free.
  BufferHolder h(pool.Allocate(100, nullptr));
  ASSERT_FALSE(h.empty());
  ASSERT_EQ(blocks.sizes.size(), 1u);
  // With a 40-byte header and alignment 8, this is 40 + 8 + 100 = 148 bytes.
  EXPECT_EQ(blocks.sizes[0], pool.header_reserve() + pool.alignment() + 100);
  auto* header = reinterpret_cast<uint8_t*>(h.get());
  auto* start = static_cast<uint8_t*>(blocks.blocks[0]);
  EXPECT_GT(header, start);
  // Equality is allowed: a block that starts on an aligned address gets its header a full
  // alignment further in.
  EXPECT_LE(header, start + pool.alignment());
  EXPECT_EQ(h.data(), header + pool.header_reserve());
  EXPECT_EQ(reinterpret_cast<uintptr_t>(h.data()) % 4, 0u);
  EXPECT_EQ(h.size(), 100u);
  EXPECT_EQ(h.refs(), 1u);
  // A null owner argument is replaced by the pool itself, so the last release comes back here.
  EXPECT_EQ(h.get()->owner, &pool);
  std::memset(h.data(), 0xAB, 100);  // the whole data area is ours
  EXPECT_EQ(pool.live_buffers(), 1);
  h.Release();
  EXPECT_EQ(pool.live_buffers(), 0);
  EXPECT_EQ(blocks.freed, 1);
}

TEST(DynamicBufferPool, SizesBeyondWhatCanBeHadAnswerNull) {
  RecordingBlocks blocks;
  DynamicBufferPool pool("network", &blocks, 4);
  EXPECT_EQ(pool.Allocate(0xFFFFFFFFu, nullptr), nullptr);  // refused by the block source
  EXPECT_EQ(pool.live_buffers(), 0);
  // An odd alignment still gives aligned headers and data.
  DynamicBufferPool odd("odd", nullptr, 12);
  // The alignment doubles from 1 until it reaches at least 12: 1, 2, 4, 8, 16.
  EXPECT_EQ(odd.alignment(), 16u);
  BufferHolder h(odd.Allocate(1, nullptr));
  ASSERT_FALSE(h.empty());
  EXPECT_EQ(reinterpret_cast<uintptr_t>(h.data()) % 16, 0u);
}

TEST(BufferHolder, SharedBufferLivesUntilTheLastReleaseAndCopiesOnWrite) {
  DynamicBufferPool pool("network", nullptr, 4);
  BufferHolder a(pool.Allocate(8, nullptr));
  std::memcpy(a.data(), "abcdefgh", 8);
  BufferHolder b = a;
  EXPECT_EQ(a.get(), b.get());
  EXPECT_EQ(a.refs(), 2u);
  // b gets its own block from the buffer's owner and gives up its share, which brings the count
  // seen through a back to 1.
  ASSERT_EQ(b.MakeUnshared(), S_OK);
  EXPECT_NE(a.get(), b.get());
  EXPECT_EQ(a.refs(), 1u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b.data()), 8), "abcdefgh");
  b.data()[0] = 'X';
  EXPECT_EQ(a.data()[0], 'a');
  EXPECT_EQ(pool.live_buffers(), 2);

  BufferHolder c = a;
  a.Release();
  EXPECT_EQ(c.refs(), 1u);
  // Releasing a freed nothing, because c still refers to the same buffer; the second live buffer
  // is b's copy.
  EXPECT_EQ(pool.live_buffers(), 2);
  c.Release();
  // b's copy remains and is freed by b's destructor, which runs before the pool's.
  EXPECT_EQ(pool.live_buffers(), 1);
}

// A buffer stream over a string source and sink, with fault switches.
class StringBufferStream : public IBufferStream {
 public:
  StringBufferStream(IBufferAllocator* pool, std::string data) : IBufferStream(pool), source_(std::move(data)) {}
  HRESULT Read(void* dst, uint32_t length, uint32_t* count) override {
    // Fails without touching the count, so the caller must not rely on it after an error.
    if (read_fault) return E_FAIL;
    return source_.Read(dst, length, count);
  }
  HRESULT Write(const void* src, uint32_t length, uint32_t* count) override {
    if (write_fault) return E_ACCESSDENIED;
    // Takes the full length in one call, so this sink does not exercise partial writes.
    written.append(static_cast<const char*>(src), length);
    *count = length;
    return S_OK;
  }
  StringStream source_;
  std::string written;
  bool read_fault = false;
  bool write_fault = false;
};

TEST(IBufferStream, ReadBufferAnswersWhatHappened) {
  RecordingBlocks blocks;
  DynamicBufferPool pool("network", &blocks, 4);
  StringBufferStream s(&pool, "hello");
  BufferHolder h;
  // Takes 3 of the 5 source bytes, leaving "lo" for the next read.
  EXPECT_EQ(s.ReadBuffer(&h, 3), S_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(h.data()), h.size()), "hel");
  EXPECT_EQ(s.ReadBuffer(&h, 100), S_OK);  // fewer bytes than asked: the size follows them
  EXPECT_EQ(std::string(reinterpret_cast<char*>(h.data()), h.size()), "lo");
  // Each ReadBuffer releases the holder's previous buffer before it allocates, so two reads leave
  // one alive.
  EXPECT_EQ(pool.live_buffers(), 1);
  EXPECT_EQ(s.ReadBuffer(&h, 100), S_FALSE);  // the end: a buffer of size 0
  ASSERT_FALSE(h.empty());
  EXPECT_EQ(h.size(), 0u);

  s.read_fault = true;
  EXPECT_EQ(s.ReadBuffer(&h, 10), E_FAIL);
  // The buffer had been allocated before the read failed, and ReadBuffer gave it back.
  EXPECT_TRUE(h.empty());
  blocks.limit = 0;
  // The read fault is still set, so this answer also shows that a failed allocation returns before
  // Read is called.
  EXPECT_EQ(s.ReadBuffer(&h, 10), E_OUTOFMEMORY);
  EXPECT_TRUE(h.empty());
  EXPECT_EQ(pool.live_buffers(), 0);
}

TEST(IBufferStream, WriteBufferWritesReleasesAndPassesFailuresOn) {
  DynamicBufferPool pool("network", nullptr, 4);
  StringBufferStream s(&pool, "");
  BufferHolder h(pool.Allocate(4, nullptr));
  std::memcpy(h.data(), "data", 4);
  // Raises the count to 2, so the first write gives up one reference and the block survives for
  // the second.
  BufferHolder shared = h;
  EXPECT_EQ(s.WriteBuffer(&h), S_OK);
  EXPECT_TRUE(h.empty());
  EXPECT_EQ(s.written, "data");
  EXPECT_EQ(pool.live_buffers(), 1);  // the other holder keeps it
  s.write_fault = true;
  EXPECT_EQ(s.WriteBuffer(&shared), E_ACCESSDENIED);
  // A failed write consumes the buffer as well, so a caller that wants to retry must keep another
  // holder.
  EXPECT_TRUE(shared.empty());
  EXPECT_EQ(pool.live_buffers(), 0);
}

}  // namespace
}  // namespace ostak
