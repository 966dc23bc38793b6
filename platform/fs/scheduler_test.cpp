// Tests of the operation scheduler with real threads: volumes in parallel and in turn, exclusive
// operations alone and not starved, deadline picks, one request per device, devices busy by
// their own report, wait channels and cost accounting on the counter clock.
#include "platform/fs/scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/clock.h"
#include "platform/time_service.h"

namespace ostak::platform {
namespace {

// Made-up keys that the scheduler compares but does not dereference. n must not be 0, since Queue
// would take the null pointer as exclusive.
FsMount* Vol(uintptr_t n) { return reinterpret_cast<FsMount*>(0x1000 * n); }

// Spins until the condition holds; fails the test after 10 s (a hang, not a wait).
template <typename F>
bool Eventually(F f) {
  // Real time on purpose: the fixture's fake clock moves only when it is advanced, so a limit on
  // it might never run out.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!f()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

// A latch the test opens by hand.
struct Latch {
  std::mutex m;
  std::condition_variable cv;
  // The flag makes the order of calls irrelevant: a WaitOpen that comes after Open returns at
  // once.
  bool open = false;
  void Open() {
    std::lock_guard<std::mutex> l(m);
    open = true;
    cv.notify_all();
  }
  void WaitOpen() {
    std::unique_lock<std::mutex> l(m);
    cv.wait(l, [&] { return open; });
  }
};

// Device that records how many Read calls overlap, can move the fake clock during a read and
// reports itself busy on request.
class CountingDevice : public RBlockDevice {
 public:
  explicit CountingDevice(uint32_t unit) : RBlockDevice("SCHED", unit) {}
  uint64_t GetSize() override { return 1 << 20; }
  uint32_t GetBlockSize() override { return 512; }
  uint32_t Read(uint64_t, void*, uint32_t, uint32_t) override {
    const int now = ++inside;
    int m = max_inside.load();
    // Raises the maximum without losing a concurrent update: a failed exchange reloads m, and the
    // loop ends once m is at least now.
    while (now > m && !max_inside.compare_exchange_weak(m, now)) {
    }
    // The clock moves between DeviceIo's two readings, so the operation is charged exactly io_ns.
    if (clock) clock->Advance(io_ns);
    // Stretches the read so that a second request let in by mistake would very likely overlap and
    // show in max_inside.
    for (int i = 0; i < 100; ++i) std::this_thread::yield();
    --inside;
    ++reads;
    return kStatusDone;
  }
  uint32_t Write(uint64_t, const void*, uint32_t, uint32_t) override { return kStatusDone; }
  uint32_t Query(uint32_t, void*, uint32_t) override { return kStatusQueryUnsupported; }
  uint64_t EstimateRead(uint64_t, uint32_t, uint32_t) override { return 0; }
  uint64_t EstimateWrite(uint64_t, uint32_t, uint32_t) override { return 0; }
  bool IsFree() override { return free.load(); }
  std::atomic<int> inside{0}, max_inside{0}, reads{0};
  std::atomic<bool> free{true};
  host::FakeClock* clock = nullptr;
  uint64_t io_ns = 0;
};

// Members are built in the order of declaration, so the fake clock is installed before the time
// service and the scheduler exist.
class SchedulerTest : public ::testing::Test {
 protected:
  void SetUp() override { time_.Start(false); }
  host::FakeClock clock_;
  host::ScopedClock scoped_{&clock_};
  TimeService time_;
  IRBlockDevice devices_;
  FsScheduler sched_{&time_, &devices_};
};

TEST_F(SchedulerTest, DifferentVolumesRunTogetherOneVolumeInTurn) {
  Latch release_a;
  std::atomic<int> b_ran{0}, c_ran{0};
  std::atomic<bool> a_running{false};
  std::thread a([&] {
    FsOperation op(&sched_, kOpMeta, nullptr, 0);
    op.Queue(Vol(1));
    // Set only after Queue has returned, so whoever sees it knows that volume 1 is held.
    a_running = true;
    release_a.WaitOpen();
  });
  ASSERT_TRUE(Eventually([&] { return a_running.load(); }));
  std::thread b([&] {
    FsOperation op(&sched_, kOpMeta, nullptr, 0);
    op.Queue(Vol(2));  // another volume: runs while a holds its turn
    ++b_ran;
  });
  // Joining while a still holds its latch is the proof: if volume 2 had to wait for volume 1, this
  // would hang.
  b.join();
  EXPECT_EQ(b_ran.load(), 1);
  std::thread c([&] {
    FsOperation op(&sched_, kOpMeta, nullptr, 0);
    op.Queue(Vol(1));  // a's volume: waits
    ++c_ran;
  });
  // The two are a, still queued while it runs, and c. Enter queues and tests for eligibility under
  // one lock, so once c is counted it is already waiting and the zero below does not depend on
  // timing.
  ASSERT_TRUE(Eventually([&] { return sched_.QueuedForTesting() == 2; }));
  EXPECT_EQ(c_ran.load(), 0);
  release_a.Open();
  a.join();
  c.join();
  EXPECT_EQ(c_ran.load(), 1);
}

TEST_F(SchedulerTest, ExclusiveWaitsForAllAndIsNotOvertaken) {
  Latch release_a;
  std::atomic<bool> a_running{false};
  std::vector<std::string> order;
  std::mutex order_mutex;
  auto note = [&](const char* s) {
    std::lock_guard<std::mutex> l(order_mutex);
    order.push_back(s);
  };
  std::thread a([&] {
    FsOperation op(&sched_, kOpMeta, nullptr, 0);
    op.Queue(Vol(1));
    a_running = true;
    release_a.WaitOpen();
    // Noted before the operation's destructor hands the turn on, so the list shows the order of
    // turns.
    note("a");
  });
  ASSERT_TRUE(Eventually([&] { return a_running.load(); }));
  std::thread mount([&] {
    FsOperation op(&sched_, kOpMeta, nullptr, 0);
    op.Queue(nullptr);  // names no handle: runs alone
    note("mount");
  });
  // Each thread starts only after the previous one is queued, which fixes the sequence numbers
  // that the rule against overtaking compares.
  ASSERT_TRUE(Eventually([&] { return sched_.QueuedForTesting() == 2; }));
  std::thread later([&] {
    FsOperation op(&sched_, kOpMeta, nullptr, 0);
    op.Queue(Vol(2));  // free volume, but the exclusive operation came first
    note("later");
  });
  ASSERT_TRUE(Eventually([&] { return sched_.QueuedForTesting() == 3; }));
  {
    std::lock_guard<std::mutex> l(order_mutex);
    EXPECT_TRUE(order.empty());
  }
  release_a.Open();
  a.join();
  mount.join();
  later.join();
  EXPECT_EQ(order, (std::vector<std::string>{"a", "mount", "later"}));
}

TEST_F(SchedulerTest, LateDeadlineGoesBeforeOlderOperations) {
  // Tick time 1 s; a holds volume 1 while three operations queue behind it.
  for (int i = 0; i < 20; ++i) {
    // The fake clock and the tick clock are moved together, because deadlines are compared with
    // tick time.
    clock_.Advance(TimeService::kTickPeriod);
    time_.Tick(clock_.MonotonicNs());
  }
  Latch release_a;
  std::atomic<bool> a_running{false};
  std::vector<std::string> order;
  std::mutex order_mutex;
  std::thread a([&] {
    FsOperation op(&sched_, kOpMeta, nullptr, 0);
    op.Queue(Vol(1));
    a_running = true;
    release_a.WaitOpen();
  });
  ASSERT_TRUE(Eventually([&] { return a_running.load(); }));
  auto start = [&](const char* name, const FsDeadline* d, uint64_t cost) {
    return std::thread([&, name, d, cost] {
      // The shared group key 7 makes the two deadline operations count in each other's latest
      // start.
      FsOperation op(&sched_, kOpMeta, d, 7);
      op.AddCost(cost);
      op.Queue(Vol(1));
      std::lock_guard<std::mutex> l(order_mutex);
      order.push_back(name);
    });
  };
  const FsDeadline far{1, 0, 100000000000ull};   // 100 s: plenty of time
  // Due at 1 s with a cost of 5 ms, it should have started at 0.995 s, so Pick takes it as late.
  const FsDeadline urgent{1, 0, 1000000000ull};  // 1 s: with its cost it is already late
  std::thread fifo = start("fifo", nullptr, 0);
  ASSERT_TRUE(Eventually([&] { return sched_.QueuedForTesting() == 2; }));
  std::thread relaxed = start("relaxed", &far, 1000);
  ASSERT_TRUE(Eventually([&] { return sched_.QueuedForTesting() == 3; }));
  std::thread late = start("late", &urgent, 5000000);
  ASSERT_TRUE(Eventually([&] { return sched_.QueuedForTesting() == 4; }));
  // At this point late wins, and fifo cannot pass it because 1 s is not below 0.995 s. Once late
  // has left, relaxed can wait until 1000 ns before 100 s, so fifo, with cost 0, goes ahead of it.
  release_a.Open();
  a.join();
  fifo.join();
  relaxed.join();
  late.join();
  // The late one first; the FIFO operation fits before the relaxed one's latest start.
  EXPECT_EQ(order, (std::vector<std::string>{"late", "fifo", "relaxed"}));
}

TEST_F(SchedulerTest, OneRequestPerDeviceAcrossVolumes) {
  CountingDevice dev(1);
  std::vector<std::thread> threads;
  for (uintptr_t v = 1; v <= 4; ++v) {
    threads.emplace_back([&, v] {
      for (int i = 0; i < 20; ++i) {
        FsOperation op(&sched_, kOpData, nullptr, 0);
        // Every thread has its own volume, so only the device rule can keep the reads apart.
        op.Queue(Vol(v));
        char b[16];
        EXPECT_EQ(sched_.DeviceRead(&op, &dev, 0, b, sizeof b, 0), kOk);
      }
    });
  }
  for (auto& t : threads) t.join();
  // Four threads with 20 reads each.
  EXPECT_EQ(dev.reads.load(), 80);
  EXPECT_EQ(dev.max_inside.load(), 1);
}

TEST_F(SchedulerTest, DeviceBusyByItsOwnReportIsLookedAtAgain) {
  CountingDevice dev(2);
  dev.free = false;
  std::atomic<bool> done{false};
  std::thread t([&] {
    FsOperation op(&sched_, kOpData, nullptr, 0);
    op.Queue(Vol(1));
    char b[4];
    EXPECT_EQ(sched_.DeviceRead(&op, &dev, 0, b, sizeof b, 0), kOk);
    done = true;
  });
  // Gives the other thread many chances to finish wrongly; if it has not got far yet, the check
  // below still holds.
  for (int i = 0; i < 1000; ++i) std::this_thread::yield();
  EXPECT_FALSE(done.load());
  dev.free = true;  // nothing queued would hand the turn on: the waiter must look again itself
  t.join();
  EXPECT_TRUE(done.load());
}

TEST_F(SchedulerTest, CostShrinksByCounterTimeSpentInIo) {
  CountingDevice dev(3);
  dev.clock = &clock_;
  dev.io_ns = 600;  // far below one tick: the tick clock would not see it
  FsOperation op(&sched_, kOpData, nullptr, 0);
  op.AddCost(1000);
  op.Queue(Vol(1));
  char b[4];
  ASSERT_EQ(sched_.DeviceRead(&op, &dev, 0, b, sizeof b, 0), kOk);
  // The read moved the counter by 600, which leaves 1000 - 600. As the only operation queued, it
  // picks itself again in the Yield after the read.
  EXPECT_EQ(op.remaining(), 400);
}

TEST_F(SchedulerTest, WakeBeforeWaitIsNotLostAndBlockedOperationsResume) {
  FsLockBits bits{42, 0};
  std::atomic<bool> waiter_in{false}, waiter_done{false};
  std::thread waiter([&] {
    FsOperation op(&sched_, kOpMeta, nullptr, 0);
    op.Queue(Vol(1));
    waiter_in = true;
    FsWaitBits(&op, &bits, 0x1, true);  // blocks until bit 0 is set
    waiter_done = true;
  });
  ASSERT_TRUE(Eventually([&] { return waiter_in.load(); }));
  {
    FsOperation op(&sched_, kOpMeta, nullptr, 0);
    // A different volume from the waiter's, so this operation can run whether the waiter is
    // blocked or still running.
    op.Queue(Vol(2));
    FsSetBits(&op, &bits, 0x1, true);
  }
  waiter.join();
  EXPECT_TRUE(waiter_done.load());

  // Starts in exclusive mode, which a single release frees whatever the count says.
  FsNodeLock node{2, 0, 43};
  FsOperation op(&sched_, kOpMeta, nullptr, 0);
  op.Queue(Vol(3));
  FsReleaseNodeLock(&op, &node);
  EXPECT_EQ(node.mode, 0u);
  // Two shared holders: the first release only lowers the count, the second one frees the node.
  node = FsNodeLock{1, 2, 43};
  FsReleaseNodeLock(&op, &node);
  EXPECT_EQ(node.mode, 1u);
  FsReleaseNodeLock(&op, &node);
  EXPECT_EQ(node.mode, 0u);
}

TEST_F(SchedulerTest, NarrowingToABusyVolumeWaitsForIt) {
  Latch release_a;
  std::atomic<bool> a_running{false}, narrowed{false};
  std::thread a([&] {
    FsOperation op(&sched_, kOpMeta, nullptr, 0);
    op.Queue(Vol(1));
    a_running = true;
    release_a.WaitOpen();
  });
  ASSERT_TRUE(Eventually([&] { return a_running.load(); }));
  std::thread walk([&] {
    FsOperation op(&sched_, kOpMeta, nullptr, 0);
    op.Queue(Vol(2));
    // The operation already has its turn on volume 2, yet this call returns only when volume 1 is
    // free, because Yield finds the new key busy.
    sched_.SetVolumeKey(&op, Vol(1));  // its walk enters a directory on volume 1
    narrowed = true;
  });
  // The pause gives a call that wrongly returned early time to set narrowed before it is checked.
  for (int i = 0; i < 1000; ++i) std::this_thread::yield();
  EXPECT_FALSE(narrowed.load());
  release_a.Open();
  a.join();
  walk.join();
  EXPECT_TRUE(narrowed.load());
}

}  // namespace
}  // namespace ostak::platform
