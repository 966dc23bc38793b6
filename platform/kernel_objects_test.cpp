// Tests of the kernel objects: event wake-ups with several waiters and racing time-outs, the
// message queue's masks, blocking sends and their bounds, the thread object's results and
// lifetime, the thread table's joins and the tick thread's stop.
#include "platform/kernel_objects.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "host/clock.h"

namespace ostak::platform {
namespace {

constexpr uint64_t kPoll = 1;  // under 1 ms: one look, no wait

// Threads the tests started through the thread table are joined at the end, as a platform
// release would, so that none is left running when the process exits.
class JoinThreadsAtExit : public ::testing::Environment {
 public:
  void TearDown() override { ThreadTable::Get().JoinAll(); }
};
const auto* const kJoin = ::testing::AddGlobalTestEnvironment(new JoinThreadsAtExit);

TEST(OREvent, OneSetWakesEverySatisfiedWaiter) {
  OREvent ev;
  std::atomic<int> woken{0};
  uint32_t out_a = 0, out_b = 0;
  std::thread a([&] {
    EXPECT_EQ(ev.WaitAny(0x1, &out_a, 0), kOk);
    ++woken;
  });
  std::thread b([&] {
    EXPECT_EQ(ev.WaitAll(0x6, &out_b, 0), kOk);
    ++woken;
  });
  ev.Set(0x2);  // satisfies neither
  ev.Set(0x5);  // completes b's mask (bits from two Sets) and meets a's
  a.join();
  b.join();
  EXPECT_EQ(woken.load(), 2);
  EXPECT_EQ(out_a & 0x7u, 0x7u);
  EXPECT_EQ(out_b & 0x7u, 0x7u);
  EXPECT_EQ(ev.Flags(), 0x7u);  // a wake does not clear the flags
}

TEST(OREvent, AlreadySetAnswersAtOnceAndShortTimeOutsPoll) {
  OREvent ev;
  uint32_t out = 0;
  EXPECT_EQ(ev.WaitAny(0x8, &out, kPoll), kTimedOut);
  EXPECT_EQ(ev.WaitAny(0x8, &out, 999999), kTimedOut);
  ev.Set(0x8);
  EXPECT_EQ(ev.WaitAny(0x8, &out, kPoll), kOk);
  EXPECT_EQ(out, 0x8u);
  EXPECT_EQ(ev.WaitAll(0x18, &out, kPoll), kTimedOut);
  ev.Clear(0x8);
  EXPECT_EQ(ev.WaitAny(0x8, &out, kPoll), kTimedOut);
}

TEST(OREvent, WaitersTimingOutWhileBeingWokenAreSafe) {
  // Each round one waiter gives up after 1 ms while the other thread sets the bit: whichever
  // wins, nothing of the waiter is touched after it has gone (checked by the sanitizer builds).
  for (int round = 0; round < 50; ++round) {
    auto ev = std::make_unique<OREvent>();
    std::thread w([&] {
      uint32_t out;
      ev->WaitAny(1, &out, 1000000);
    });
    ev->Set(1);
    w.join();
  }
}

TEST(ORMutex, TryLockReportsAnotherHolder) {
  ORMutex m;
  ASSERT_EQ(m.Lock(), kOk);
  EXPECT_EQ(m.TryLock(), kOk);  // the owner may take it again
  m.Unlock();
  std::thread([&] { EXPECT_EQ(m.TryLock(), kTimedOut); }).join();
  m.Unlock();
  std::thread([&] {
    EXPECT_EQ(m.TryLock(), kOk);
    m.Unlock();
  }).join();
}

TEST(ORMessageQueue, MasksSkipMessagesOfOtherTypes) {
  ORMessageQueue q;
  q.Post(0x2, 20);
  q.Post(0x1, 10);
  ORMessage* m = q.Receive(0x1, kPoll);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->data, 10u);
  q.ReleaseMessage(m);
  EXPECT_EQ(q.Receive(0x1, kPoll), nullptr);
  EXPECT_EQ(q.Count(), 1u);
  m = q.TryReceive(0);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->data, 20u);
  q.ReleaseMessage(m);
}

TEST(ORMessageQueue, SendWaitsForTheReceiversRelease) {
  ORMessageQueue q;
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    EXPECT_EQ(q.Send(0x4, 7), kOk);
    sent = true;
  });
  ORMessage* m = q.Receive(0, 0);  // wakes when the message arrives
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->data, 7u);
  EXPECT_FALSE(sent.load());
  q.ReleaseMessage(m);
  sender.join();
  EXPECT_TRUE(sent.load());
}

TEST(ORMessageQueue, SendIsBoundedByItsTimeOutAndByTheQueuesEnd) {
  ORMessageQueue q;
  EXPECT_EQ(q.Send(1, 1, 1000000), kTimedOut);  // nobody receives: withdrawn
  EXPECT_EQ(q.Count(), 0u);

  // Taken but not released in time: the sender stops waiting, the release still frees it.
  std::atomic<bool> sender_done{false};
  PResult sent = kOk;
  std::thread sender([&] {
    sent = q.Send(1, 2, 300000000);
    sender_done = true;
  });
  ORMessage* m = nullptr;
  while (!m && !sender_done) m = q.TryReceive(0);
  sender.join();
  EXPECT_EQ(sent, kTimedOut);
  q.ReleaseMessage(m);

  auto q2 = std::make_unique<ORMessageQueue>();
  std::thread blocked([&] { EXPECT_EQ(q2->Send(1, 3), kCancelled); });
  while (q2->Count() == 0) std::this_thread::yield();
  q2.reset();
  blocked.join();
}

TEST(ORMessageQueue, TypesAreAllocatedLowestFirst) {
  ORMessageQueue q;
  for (int i = 0; i < 32; ++i) EXPECT_EQ(q.AllocateType(), 1u << i);
  q.FreeType(0x4);
  EXPECT_EQ(q.AllocateType(), 0x4u);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(q.AllocateType(), "ASSERTION FAILED");
}

TEST(ORMessageQueue, IndexedAccess) {
  ORMessageQueue q;
  ORMessage a{1, 1, nullptr}, b{2, 1, nullptr}, c{3, 1, nullptr};
  q.Append(&a);
  q.InsertAt(1, &c);  // index = Count appends
  q.InsertAt(1, &b);
  ASSERT_EQ(q.Count(), 3u);
  EXPECT_EQ(q.PeekAt(1), &b);
  q.ReplaceAt(1, &c);
  q.RemoveAt(0);
  EXPECT_EQ(q.PeekAt(0), &c);
  q.RemoveAt(1);
  q.RemoveAt(0);
  EXPECT_EQ(q.Count(), 0u);
}

void CountUp(void* arg) { ++*static_cast<std::atomic<int>*>(arg); }

TEST(ORThread, StartWaitAndRestart) {
  std::atomic<int> n{0};
  ORThread* t = ORThread::Create();
  EXPECT_EQ(t->GetState(), kThreadStateNone);
  EXPECT_EQ(t->GetName(), nullptr);
  EXPECT_EQ(t->Wait(), kThreadNone);
  EXPECT_EQ(t->Start(nullptr, nullptr, 0, 96, 0, "x"), kThreadFailed);
  ASSERT_EQ(t->Start(CountUp, &n, 0, 96, 1, nullptr), kOk);  // suspended
  EXPECT_EQ(t->Start(CountUp, &n, 0, 96, 0, nullptr), kThreadStarted);
  EXPECT_EQ(t->GetState(), kThreadStateSuspended);
  EXPECT_STREQ(t->GetName(), "[unknown]");
  EXPECT_EQ(t->Suspend(), kThreadFailed);
  EXPECT_EQ(t->SetPriority(0), kThreadFailed);
  EXPECT_EQ(t->SetPriority(200), kOk);
  EXPECT_EQ(t->GetPriority(), 224);
  EXPECT_EQ(t->Resume(), kOk);
  EXPECT_EQ(t->Wait(), kOk);
  EXPECT_EQ(n.load(), 1);
  EXPECT_EQ(t->GetState(), kThreadStateNone);
  EXPECT_EQ(t->Resume(), kThreadNone);
  ASSERT_EQ(t->Start(CountUp, &n, 0, 10, 0, "again"), kOk);
  EXPECT_EQ(t->Wait(), kOk);
  EXPECT_EQ(n.load(), 2);
  t->Release();
}

struct SleepProbe {
  ORThread* self = nullptr;
  ORThread* other = nullptr;
  PResult own = 1, foreign = 1, self_wait = 1;
  bool current_ok = false;
};

void SleepBody(void* arg) {
  auto* p = static_cast<SleepProbe*>(arg);
  p->current_ok = ORThread::Current() == p->self;
  p->own = p->self->Sleep(5000000000ull);  // on the fake clock: no real wait
  p->foreign = p->other->Sleep(1);
  p->self_wait = p->self->Wait();
}

TEST(ORThread, SleepOnlyOnOnesOwnObjectAndSucceeds) {
  host::FakeClock clock;
  host::ScopedClock scoped(&clock);
  const uint64_t before = clock.MonotonicNs();
  SleepProbe p;
  p.self = ORThread::Create();
  p.other = ORThread::Create();
  ASSERT_EQ(p.self->Start(SleepBody, &p, 0, 96, 0, "sleeper"), kOk);
  ASSERT_EQ(p.self->Wait(), kOk);
  EXPECT_TRUE(p.current_ok);
  EXPECT_EQ(p.own, kOk);
  EXPECT_EQ(p.foreign, kThreadFailed);
  EXPECT_EQ(p.self_wait, kThreadSelfWait);
  EXPECT_EQ(clock.MonotonicNs() - before, 5000000000ull);
  EXPECT_EQ(p.self->Sleep(1), kThreadFailed);
  EXPECT_EQ(ORThread::Current(), nullptr);
  p.self->Release();
  p.other->Release();
}

struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  std::atomic<bool> done{false};
};

void GatedBody(void* arg) {
  auto* g = static_cast<Gate*>(arg);
  std::unique_lock<std::mutex> l(g->m);
  g->cv.wait(l, [&] { return g->open; });
  g->done = true;
}

TEST(ORThread, DetachedThreadLeavesItsHolderAValidObject) {
  Gate g;
  ORThread* t = ORThread::Create();
  ASSERT_EQ(t->StartDetached(GatedBody, &g, 0, 96, 0, "detached"), kOk);
  EXPECT_TRUE(t->detached());
  {
    std::lock_guard<std::mutex> l(g.m);
    g.open = true;
  }
  g.cv.notify_all();
  while (!g.done) std::this_thread::yield();
  ThreadTable::Get().JoinAll();
  // The thread has ended; the holder's object is still there until it lets go.
  EXPECT_EQ(t->GetState(), kThreadStateNone);
  t->Release();

  // Released while still running: the thread keeps the object until it ends.
  Gate g2;
  ORThread* t2 = ORThread::Create();
  ASSERT_EQ(t2->StartDetached(GatedBody, &g2, 0, 96, 0, nullptr), kOk);
  t2->Release();
  {
    std::lock_guard<std::mutex> l(g2.m);
    g2.open = true;
  }
  g2.cv.notify_all();
  ThreadTable::Get().JoinAll();
  EXPECT_TRUE(g2.done.load());
}

TEST(ThreadTable, JoinAllLetsSuspendedThreadsRunAndJoinsThem) {
  std::atomic<int> n{0};
  ORThread* t = ORThread::Create();
  ASSERT_EQ(t->Start(CountUp, &n, 0, 96, 1, nullptr), kOk);
  ThreadTable::Get().JoinAll();
  EXPECT_EQ(n.load(), 1);
  EXPECT_EQ(ThreadTable::Get().LiveCount(), 0u);
  t->Release();
}

TEST(ThreadPriority, MappingBothWays) {
  EXPECT_EQ(PlatformThreadPriority(0), ThreadPriority::kAboveNormal);
  EXPECT_EQ(PlatformThreadPriority(64), ThreadPriority::kNormal);
  EXPECT_EQ(PlatformThreadPriority(191), ThreadPriority::kBelowNormal);
  EXPECT_EQ(PlatformThreadPriority(255), ThreadPriority::kLowest);
  EXPECT_EQ(PriorityByte(ThreadPriority::kAboveNormal), 32);
  EXPECT_EQ(PriorityByte(ThreadPriority::kNormal), 96);
}

class FailingInit : public PlatformThread {
 public:
  FailingInit() : PlatformThread("t") {}
  bool ran = false;

 protected:
  HRESULT Init() override { return E_FAIL; }
  void Run() override { ran = true; }
};

TEST(PlatformThread, StartAnswersInitAndSkipsRunOnFailure) {
  FailingInit t;
  EXPECT_EQ(t.Start(), E_FAIL);
  t.Join();
  EXPECT_FALSE(t.ran);
}

TEST(TickThread, TicksAndStopsAtOnce) {
  TickThread tick(100000);  // 0.1 ms period
  std::atomic<int> calls{0};
  tick.SetHandler([&](uint64_t) { ++calls; });
  tick.Enable(true);
  ASSERT_EQ(tick.Start(), 0);
  while (calls.load() < 3) std::this_thread::yield();
  tick.Stop();  // joins
  const int after = calls.load();
  EXPECT_GE(tick.Ticks(), 3u);
  EXPECT_EQ(calls.load(), after);
}

}  // namespace
}  // namespace ostak::platform
