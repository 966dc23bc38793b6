// Kernel objects on std::thread and condition variables, the thread table and the thread
// wrapper with its start-up handshake.
#include "platform/kernel_objects.h"

#include <chrono>

#include "host/clock.h"

namespace ostak::platform {

namespace {

// A time-out of ns nanoseconds as the whole milliseconds a wait lasts (0 ns: no limit).
std::chrono::milliseconds WaitSpan(uint64_t ns) { return std::chrono::milliseconds(ns / 1000000u); }

}  // namespace

// ---- ORMutex ----

PResult ORMutex::Lock() {
  mutex_.lock();
  return kOk;
}
PResult ORMutex::Unlock() {
  mutex_.unlock();
  return kOk;
}
// Does not wait: a mutex that cannot be had at once answers kTimedOut.
PResult ORMutex::TryLock() { return mutex_.try_lock() ? kOk : kTimedOut; }

// ---- OREvent ----

OREvent::~OREvent() {
  // An event may be destroyed only when no thread is waiting on it.
  std::lock_guard<std::mutex> lock(mutex_);
  OSTAK_ASSERT(waiters_ == 0);
}

PResult OREvent::Set(uint32_t bits) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    flags_ |= bits;
  }
  // Every waiter re-tests its own condition, so all that the new flags satisfy wake.
  changed_.notify_all();
  return kOk;
}

// Nobody is notified, since taking bits away cannot satisfy a waiter.
PResult OREvent::Clear(uint32_t bits) {
  std::lock_guard<std::mutex> lock(mutex_);
  flags_ &= ~bits;
  return kOk;
}

uint32_t OREvent::Flags() {
  std::lock_guard<std::mutex> lock(mutex_);
  return flags_;
}

PResult OREvent::WaitAll(uint32_t mask, uint32_t* out, uint64_t timeout_ns) {
  return Wait(true, mask, out, timeout_ns);
}
PResult OREvent::WaitAny(uint32_t mask, uint32_t* out, uint64_t timeout_ns) {
  return Wait(false, mask, out, timeout_ns);
}

// Waiting does not consume flags; they stay set until Clear. With flags 5 and mask 6, a wait for
// any bit is met through bit 4, while a wait for all still lacks bit 2.
PResult OREvent::Wait(bool all, uint32_t mask, uint32_t* out, uint64_t timeout_ns) {
  OSTAK_ASSERT(mask != 0);
  std::unique_lock<std::mutex> lock(mutex_);
  auto met = [&] { return all ? (flags_ & mask) == mask : (flags_ & mask) != 0; };
  bool ok = true;
  if (!met()) {
    // The waiter is only this stack frame and the shared condition variable: a wait that times
    // out while a Set wakes it has nothing of its own that Set could touch.
    ++waiters_;
    if (timeout_ns == 0)
      changed_.wait(lock, met);
    else
      ok = changed_.wait_for(lock, WaitSpan(timeout_ns), met);
    --waiters_;
  }
  if (!ok) return kTimedOut;
  // The caller gets all the flags, not just those in the mask; after a time-out *out is left
  // untouched.
  if (out) *out = flags_;
  return kOk;
}

// ---- ORMessageQueue ----

ORMessageQueue::ORMessageQueue() = default;

ORMessageQueue::~ORMessageQueue() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  OSTAK_ASSERT(!receiver_waiting_);
  while (!messages_.Empty()) {
    ORMessage* m = messages_.RemoveAt(0);
    // Senders still waiting for an answer are woken with kCancelled. They hold their own share of
    // the SendWait, so they can read it after the message and the queue are gone.
    if (m->sender) {
      std::lock_guard<std::mutex> l(m->sender->mutex);
      m->sender->cancelled = true;
      m->sender->done_cv.notify_all();
    }
    delete m;
  }
}

// The queue owns the message until a receiver takes it. With wait set, the call returns only when
// the receiver releases the message, the queue is destroyed or the time runs out.
PResult ORMessageQueue::Queue(uint32_t type, uint32_t data, bool wait, uint64_t timeout_ns) {
  ORMessage* m = new (std::nothrow) ORMessage{data, type, nullptr};
  if (!m) return kOutOfMemory;
  std::shared_ptr<SendWait> w;
  if (wait) w = m->sender = std::make_shared<SendWait>();
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Once any type bit has been allocated, a message must carry at least one allocated bit.
    OSTAK_ASSERT(allocated_ == 0 || (type & allocated_) != 0);
    messages_.Append(m);
    // A receiver is woken only for a type it asked for, where mask 0 takes every type. Clearing
    // receiver_waiting_ is the signal its wait tests.
    if (receiver_waiting_ && (receiver_mask_ == 0 || (type & receiver_mask_) != 0)) {
      receiver_waiting_ = false;
      wake_.notify_all();
    }
  }
  if (!wait) return kOk;
  std::unique_lock<std::mutex> l(w->mutex);
  auto finished = [&] { return w->released || w->cancelled; };
  if (timeout_ns == 0) {
    w->done_cv.wait(l, finished);
  } else if (!w->done_cv.wait_for(l, WaitSpan(timeout_ns), finished)) {
    // The destructor locks the queue first and the SendWait second, so this lock is given up
    // before the queue's is taken; holding both in the other order could deadlock.
    l.unlock();
    // Withdraw the message when the receiver has not taken it yet; a taken one is freed by its
    // ReleaseMessage, which then finds nobody waiting.
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    for (size_t i = 0; i < messages_.Count(); ++i) {
      // The pointer is only compared here, because a message already taken may have been deleted
      // by its receiver.
      if (messages_.At(i) == m) {
        messages_.RemoveAt(i);
        delete m;
        break;
      }
    }
    // This says only that the sender stopped waiting; a message already taken may still be
    // handled.
    return kTimedOut;
  }
  return w->cancelled ? kCancelled : kOk;
}

PResult ORMessageQueue::Send(uint32_t type, uint32_t data, uint64_t timeout_ns) {
  return Queue(type, data, true, timeout_ns);
}
PResult ORMessageQueue::Post(uint32_t type, uint32_t data) { return Queue(type, data, false, 0); }

// The caller must hold the queue lock. Messages of other types are passed over and keep their
// order.
ORMessage* ORMessageQueue::TakeFirst(uint32_t mask) {
  for (size_t i = 0; i < messages_.Count(); ++i)
    if (mask == 0 || (messages_.At(i)->type & mask) != 0) return messages_.RemoveAt(i);
  return nullptr;
}

// One thread at a time may wait here. The caller must not be inside Lock, as the wait gives up one
// level of the recursive mutex and senders would stay shut out. The message returned belongs to
// the caller until ReleaseMessage.
ORMessage* ORMessageQueue::Receive(uint32_t mask, uint64_t timeout_ns) {
  std::unique_lock<std::recursive_mutex> lock(mutex_);
  OSTAK_ASSERT(!receiver_waiting_);
  for (;;) {
    // Scanned again after each wake-up, because a TryReceive may have taken the message before
    // this thread got the lock back.
    if (ORMessage* m = TakeFirst(mask)) return m;
    receiver_waiting_ = true;
    receiver_mask_ = mask;
    bool woken;
    if (timeout_ns == 0) {
      wake_.wait(lock, [&] { return !receiver_waiting_; });
      woken = true;
    } else {
      woken = wake_.wait_for(lock, WaitSpan(timeout_ns), [&] { return !receiver_waiting_; });
    }
    if (!woken) {
      // Nobody waits any more, so the mark is taken back; otherwise the next Receive would assert.
      receiver_waiting_ = false;
      return nullptr;
    }
  }
}

// Never blocks, so null does not prove the queue empty: the lock may be held by another thread, or
// a waiting receiver may have first claim.
ORMessage* ORMessageQueue::TryReceive(uint32_t mask) {
  std::unique_lock<std::recursive_mutex> lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock() || receiver_waiting_) return nullptr;
  return TakeFirst(mask);
}

PResult ORMessageQueue::ReleaseMessage(ORMessage* message) {
  if (!message) return kOk;
  if (message->sender) {
    // This lock ends with the block, before the delete, which may drop the last share of the
    // SendWait and its mutex.
    std::lock_guard<std::mutex> l(message->sender->mutex);
    message->sender->released = true;
    message->sender->done_cv.notify_all();
  }
  delete message;
  return kOk;
}

// Hands out the lowest free bit: with bits 1, 2 and 8 in use the answer is 4. The assertion that a
// bit is free is what makes the search end.
uint32_t ORMessageQueue::AllocateType() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  OSTAK_ASSERT(allocated_ != 0xFFFFFFFFu);
  uint32_t bit = 1;
  while (allocated_ & bit) bit <<= 1;
  allocated_ |= bit;
  return bit;
}

PResult ORMessageQueue::FreeType(uint32_t bits) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  OSTAK_ASSERT((bits & allocated_) != 0);
  allocated_ &= ~bits;
  return kOk;
}

// Holding the lock across several calls keeps indexes from Count and PeekAt valid; without it
// another thread can shift them between calls.
PResult ORMessageQueue::Lock() {
  mutex_.lock();
  return kOk;
}
PResult ORMessageQueue::Unlock() {
  mutex_.unlock();
  return kOk;
}
uint32_t ORMessageQueue::Count() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return static_cast<uint32_t>(messages_.Count());
}
ORMessage* ORMessageQueue::PeekAt(uint32_t index) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return messages_.At(index);
}
// The message replaced is neither freed nor released, so the caller needs its pointer beforehand
// to do that.
PResult ORMessageQueue::ReplaceAt(uint32_t index, ORMessage* message) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  messages_.At(index) = message;
  return kOk;
}
// Only takes the pointer out of the list; the message and any sender waiting on it remain the
// caller's concern.
PResult ORMessageQueue::RemoveAt(uint32_t index) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  messages_.RemoveAt(index);
  return kOk;
}
PResult ORMessageQueue::InsertAt(uint32_t index, ORMessage* message) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  messages_.InsertAt(index, message);
  return kOk;
}
// Unlike Post, this does not wake a waiting receiver or check the type, and neither does InsertAt.
PResult ORMessageQueue::Append(ORMessage* message) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  messages_.Append(message);
  return kOk;
}

// ---- priorities ----

ThreadPriority PlatformThreadPriority(uint8_t byte) {
  if (byte < 64) return ThreadPriority::kAboveNormal;
  if (byte < 128) return ThreadPriority::kNormal;
  if (byte < 192) return ThreadPriority::kBelowNormal;
  return ThreadPriority::kLowest;
}

// Answers the middle of the band that PlatformThreadPriority maps to the class, so a byte of 100
// reads back as 96 and converting again gives the same class.
uint8_t PriorityByte(ThreadPriority p) {
  switch (p) {
    case ThreadPriority::kAboveNormal: return 32;
    case ThreadPriority::kNormal: return 96;
    case ThreadPriority::kBelowNormal: return 160;
    case ThreadPriority::kLowest: return 224;
  }
  return 0;
}

// ---- thread table ----

struct ThreadTable::Entry {
  uint32_t id = 0;
  std::string name;
  bool suspended = true;
  ThreadPriority priority = ThreadPriority::kNormal;
  std::mutex gate_mutex;
  std::condition_variable gate;
  // Opened once by Resume; the new thread waits for it before running its body.
  bool go = false;
  std::thread thread;
};

namespace {
// Stays 0 on threads the table did not create, and 0 is never given out as an id.
thread_local uint32_t current_thread_id = 0;
}

ThreadTable& ThreadTable::Get() {
  // Never destroyed: a thread still ending when the process exits must find its table intact.
  static ThreadTable* table = new ThreadTable();
  return *table;
}

uint32_t ThreadTable::CurrentId() { return current_thread_id; }

// Called and left with the lock held, but joins without it so that other threads can use the table
// meanwhile. The table may have changed when it returns.
void ThreadTable::ReapLocked(std::unique_lock<std::mutex>& lock) {
  std::vector<std::thread> done = std::move(finished_);
  finished_.clear();
  lock.unlock();
  for (auto& t : done)
    if (t.joinable()) t.join();
  lock.lock();
}

uint32_t ThreadTable::Create(std::function<void()> body, uint8_t priority, bool start_suspended, const char* name) {
  std::unique_lock<std::mutex> lock(mutex_);
  ReapLocked(lock);
  auto e = std::make_shared<Entry>();
  e->id = next_id_++;
  // After 0xFFFFFFFF the counter wraps to 0, which means failure or no thread, so it moves on to
  // 1.
  if (next_id_ == 0) next_id_ = 1;
  if (name) e->name = name;
  e->priority = PlatformThreadPriority(priority);
  entries_.Insert(e->id, e);
  try {
    // The lambda's share of the entry keeps it alive after its removal from the table. The gate
    // cannot open before e->thread is assigned, since Resume needs the mutex that Create still
    // holds.
    e->thread = std::thread([this, e, body = std::move(body)] {
      {
        std::unique_lock<std::mutex> g(e->gate_mutex);
        e->gate.wait(g, [&] { return e->go; });
      }
      current_thread_id = e->id;
      body();
      current_thread_id = 0;
      std::lock_guard<std::mutex> l(mutex_);
      // The thread object moves to the finished list; the next Create or JoinAll joins it.
      finished_.push_back(std::move(e->thread));
      entries_.Remove(e->id);
      // Told under the lock and after the removal, so JoinAll sees the lower count when it wakes.
      ended_.notify_all();
    });
  } catch (const std::system_error&) {
    entries_.Remove(e->id);
    return 0;
  }
  const uint32_t id = e->id;
  // Resume takes this same non-recursive mutex, so it has to be free first.
  lock.unlock();
  if (!start_suspended) Resume(id);
  return id;
}

// Answers 1 when the thread was let go, 0 when it was already running and 2 when the id is
// unknown. A thread passes the gate once and cannot be stopped again.
int ThreadTable::Resume(uint32_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto* e = entries_.Find(id);
  if (!e) return 2;
  if (!(*e)->suspended) return 0;
  (*e)->suspended = false;
  {
    std::lock_guard<std::mutex> g((*e)->gate_mutex);
    (*e)->go = true;
  }
  (*e)->gate.notify_all();
  return 1;
}

bool ThreadTable::Known(uint32_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.Find(id) != nullptr;
}

bool ThreadTable::Suspended(uint32_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto* e = entries_.Find(id);
  return e && (*e)->suspended;
}

bool ThreadTable::SetPriority(uint32_t id, ThreadPriority p) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto* e = entries_.Find(id);
  if (!e) return false;
  // The host schedules these threads alike; the class is kept so that it reads back.
  (*e)->priority = p;
  return true;
}

bool ThreadTable::GetPriority(uint32_t id, ThreadPriority* p) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto* e = entries_.Find(id);
  if (!e) return false;
  *p = (*e)->priority;
  return true;
}

size_t ThreadTable::LiveCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.Count();
}

// Must not be called from a thread of the table: its own entry goes only after its body returns,
// so the count would never reach 0.
void ThreadTable::JoinAll() {
  std::unique_lock<std::mutex> lock(mutex_);
  // A thread created suspended and never resumed is let go so that it can end.
  std::vector<uint32_t> ids;
  entries_.ForEach([&](uint32_t id, std::shared_ptr<Entry>&) { ids.push_back(id); });
  lock.unlock();
  for (uint32_t id : ids) Resume(id);
  lock.lock();
  ended_.wait(lock, [&] { return entries_.Count() == 0; });
  ReapLocked(lock);
}

// ---- ORThread ----

std::recursive_mutex& ThreadLock() {
  static std::recursive_mutex* lock = new std::recursive_mutex();  // outlives every thread
  return *lock;
}

namespace {
// The thread-object table: objects with a live thread, by platform thread id.
RHashTable<uint32_t, ORThread*>& ThreadObjects() {
  static auto* table = new RHashTable<uint32_t, ORThread*>();  // outlives every thread
  return *table;
}
}  // namespace

void ORThread::Drop() {
  // The release and acquire order lets whichever thread drops the last hold see the others' writes
  // before it deletes the object.
  if (holds_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

void ORThread::Release() { Drop(); }

void ORThread::Body(ORThread* self) {
  self->function_(self->argument_);
  {
    std::lock_guard<std::recursive_mutex> lock(ThreadLock());
    // The object leaves the table and its id becomes 0 under the lock, so Current no longer finds
    // it and Start may be used again.
    ThreadObjects().Remove(self->thread_id_);
    self->thread_id_ = 0;
    self->function_ = nullptr;
    self->argument_ = nullptr;
    {
      std::lock_guard<std::mutex> l(self->done_mutex_);
      self->done_ = true;
    }
    self->done_cv_.notify_all();
  }
  // This comes last and outside both locks because it may delete the object.
  self->Drop();  // the running thread's hold
}

PResult ORThread::Start(ThreadFunction function, void* argument, uint32_t, uint8_t priority, uint32_t flags,
                        const char* name) {
  std::lock_guard<std::recursive_mutex> lock(ThreadLock());
  if (!function) return kThreadFailed;
  if (thread_id_ != 0) return kThreadStarted;
  {
    std::lock_guard<std::mutex> l(done_mutex_);
    done_ = false;
  }
  function_ = function;
  argument_ = argument;
  name_ = name ? name : "";
  holds_.fetch_add(1, std::memory_order_relaxed);  // the thread's hold
  // Created suspended whatever the flags say, so the function cannot run before the id and the
  // table entry below are set.
  const uint32_t id = ThreadTable::Get().Create([this] { Body(this); }, priority, true, name);
  if (id == 0) {
    // The caller's own hold remains, so the count is simply put back.
    holds_.fetch_sub(1, std::memory_order_relaxed);
    function_ = nullptr;
    argument_ = nullptr;
    std::lock_guard<std::mutex> l(done_mutex_);
    done_ = true;
    return kThreadFailed;
  }
  thread_id_ = id;
  ever_started_ = true;
  ThreadObjects().Insert(id, this);
  // Bit 0 of the flags leaves the thread suspended until Resume is called.
  if (!(flags & 1)) ThreadTable::Get().Resume(id);
  return kOk;
}

PResult ORThread::StartDetached(ThreadFunction function, void* argument, uint32_t stack_size, uint8_t priority,
                                uint32_t flags, const char* name) {
  std::lock_guard<std::recursive_mutex> lock(ThreadLock());
  state_word_ = 2;
  return Start(function, argument, stack_size, priority, flags, name);
}

bool ORThread::detached() {
  std::lock_guard<std::recursive_mutex> lock(ThreadLock());
  return state_word_ == 2;
}

// No thread is suspended from here; the answer only tells an object without a thread from a
// refusal.
PResult ORThread::Suspend() {
  std::lock_guard<std::recursive_mutex> lock(ThreadLock());
  return thread_id_ == 0 ? kThreadNone : kThreadFailed;
}

PResult ORThread::Resume() {
  std::lock_guard<std::recursive_mutex> lock(ThreadLock());
  if (thread_id_ == 0) return kThreadNone;
  switch (ThreadTable::Get().Resume(thread_id_)) {
    case 1: return kOk;
    case 2: return kThreadUnknown;
    default: return kThreadFailed;
  }
}

PResult ORThread::Wait() {
  {
    std::lock_guard<std::recursive_mutex> lock(ThreadLock());
    // A thread that has already finished is waited for at once; only an object that was never
    // started has no thread to wait for.
    if (thread_id_ == 0) return ever_started_ ? kOk : kThreadNone;
    // A thread waiting for its own end would never wake.
    if (thread_id_ == ThreadTable::CurrentId()) return kThreadSelfWait;
  }
  // The thread lock is released by now, as Body needs it to finish and set done_.
  std::unique_lock<std::mutex> l(done_mutex_);
  done_cv_.wait(l, [&] { return done_; });
  return kOk;
}

PResult ORThread::Sleep(uint64_t ns) {
  {
    std::lock_guard<std::recursive_mutex> lock(ThreadLock());
    // Only the object's own thread may sleep through it.
    if (thread_id_ == 0 || thread_id_ != ThreadTable::CurrentId()) return kThreadFailed;
  }
  // Cut to whole milliseconds: 2,500,000 ns sleeps 2 ms.
  host::Sleep(static_cast<uint32_t>(ns / 1000000u));
  return kOk;
}

PResult ORThread::SetPriority(uint8_t priority) {
  std::lock_guard<std::recursive_mutex> lock(ThreadLock());
  if (thread_id_ == 0) return kThreadNone;
  if (!ThreadTable::Get().Known(thread_id_)) return kThreadUnknown;
  // Priority 0 is refused; GetPriority uses that value for having no answer.
  if (priority == 0) return kThreadFailed;
  return ThreadTable::Get().SetPriority(thread_id_, PlatformThreadPriority(priority)) ? kOk : kThreadFailed;
}

uint8_t ORThread::GetPriority() {
  std::lock_guard<std::recursive_mutex> lock(ThreadLock());
  ThreadPriority p;
  if (thread_id_ == 0 || !ThreadTable::Get().GetPriority(thread_id_, &p)) return 0;
  return PriorityByte(p);
}

uint32_t ORThread::GetState() {
  std::lock_guard<std::recursive_mutex> lock(ThreadLock());
  if (thread_id_ == 0) return kThreadStateNone;
  return ThreadTable::Get().Suspended(thread_id_) ? kThreadStateSuspended : kThreadStateRunning;
}

// The text belongs to the object, and a later Start overwrites it.
const char* ORThread::GetName() {
  std::lock_guard<std::recursive_mutex> lock(ThreadLock());
  if (thread_id_ == 0) return nullptr;
  return name_.empty() ? "[unknown]" : name_.c_str();
}

// Null on threads from outside the table, and on table threads that were not started through an
// ORThread.
ORThread* ORThread::Current() {
  const uint32_t id = ThreadTable::CurrentId();
  if (id == 0) return nullptr;
  std::lock_guard<std::recursive_mutex> lock(ThreadLock());
  ORThread** t = ThreadObjects().Find(id);
  return t ? *t : nullptr;
}

// ---- PlatformThread ----

namespace {
thread_local PlatformThread* current_platform_thread = nullptr;
}

PlatformThread::PlatformThread(const char*) {}

PlatformThread::~PlatformThread() { Join(); }

PlatformThread* PlatformThread::Current() { return current_platform_thread; }

// Returns only after Init has run on the new thread, with its result. After a failed Init the
// thread ends without Run or Exit.
HRESULT PlatformThread::Start() {
  try {
    thread_ = std::thread([this] { ThreadMain(); });
  } catch (const std::system_error&) {
    return E_FAIL;
  }
  std::unique_lock<std::mutex> l(start_mutex_);
  started_cv_.wait(l, [&] { return started_; });
  return init_result_;
}

void PlatformThread::Join() {
  // A call from the thread itself does nothing, because a thread cannot join itself.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void PlatformThread::ThreadMain() {
  current_platform_thread = this;
  const HRESULT r = Init();
  {
    std::lock_guard<std::mutex> l(start_mutex_);
    init_result_ = r;
    started_ = true;
  }
  started_cv_.notify_all();
  if (r >= 0) {
    Run();
    Exit();
  }
  current_platform_thread = nullptr;
}

// ---- TickThread ----

TickThread::TickThread(uint64_t period_ns) : PlatformThread("Win32TimeCriticalThread"), period_ns_(period_ns) {}

// Stopped here and not left to the base destructor, since Run uses members of this class that
// would already be gone by then.
TickThread::~TickThread() { Stop(); }

void TickThread::SetHandler(Handler h) {
  std::lock_guard<std::mutex> l(mutex_);
  handler_ = std::move(h);
}

void TickThread::Enable(bool on) {
  std::lock_guard<std::mutex> l(mutex_);
  enabled_ = on;
}

void TickThread::Stop() {
  {
    std::lock_guard<std::mutex> l(mutex_);
    stop_ = true;
  }
  stop_cv_.notify_all();
  Join();
}

void TickThread::Run() {
  std::unique_lock<std::mutex> l(mutex_);
  // The wait ends early only for a stop. Each period starts after the handler returns, so a 10 ms
  // period with a 3 ms handler ticks about every 13 ms.
  while (!stop_cv_.wait_for(l, std::chrono::nanoseconds(period_ns_), [&] { return stop_; })) {
    // Ticks are counted even while disabled or without a handler.
    ticks_.fetch_add(1);
    if (enabled_ && handler_) {
      // A copy is called with the lock released, so the handler may itself call SetHandler, Enable
      // or Stop without deadlock.
      Handler h = handler_;
      l.unlock();
      h(host::MonotonicNs());
      l.lock();
    }
  }
}

}  // namespace ostak::platform
