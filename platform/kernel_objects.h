// The platform's kernel objects: mutex, event (32 flag bits with wait-for-all and wait-for-any),
// message queue and thread, plus the process-wide thread table and the thread wrapper with a
// start-up handshake that the time service's tick thread derives from. All are built on
// std::thread and condition variables. Time-outs are nanoseconds, 0 meaning no limit; a
// time-out under 1 ms polls once.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/containers.h"
#include "platform/result.h"

namespace ostak::platform {

// The base of every kernel object. Release destroys the object (for a thread: drops the
// caller's hold on it, see ORThread).
class ORObject {
 public:
  virtual ~ORObject() = default;
  virtual void Release() { delete this; }
};

class ORMutex : public ORObject {
 public:
  // Recursive: the owning thread may lock again.
  PResult Lock();
  PResult Unlock();
  // 0 when taken; kTimedOut when another thread holds it.
  PResult TryLock();

 private:
  std::recursive_mutex mutex_;
};

class OREvent : public ORObject {
 public:
  ~OREvent() override;
  // ORs the bits into the flag word and wakes every waiter whose condition it meets.
  PResult Set(uint32_t bits);
  PResult Clear(uint32_t bits);
  // Wait until every bit of mask is set (WaitAll) or any (WaitAny); *out gets the flag word.
  // 0, or kTimedOut. A zero mask is a broken invariant. The flag word is not cleared by a wake.
  PResult WaitAll(uint32_t mask, uint32_t* out, uint64_t timeout_ns);
  PResult WaitAny(uint32_t mask, uint32_t* out, uint64_t timeout_ns);
  uint32_t Flags();

 private:
  PResult Wait(bool all, uint32_t mask, uint32_t* out, uint64_t timeout_ns);
  std::mutex mutex_;
  std::condition_variable changed_;
  uint32_t flags_ = 0;
  int waiters_ = 0;
};

struct ORMessage;

class ORMessageQueue : public ORObject {
 public:
  ORMessageQueue();
  // Senders still waiting are woken with kCancelled and their messages dropped; posted messages
  // still queued are freed. A receiver still waiting is a broken invariant.
  ~ORMessageQueue() override;

  // Queues the message and waits until the receiver releases it: 0; kTimedOut when the time-out
  // (0 = none) passes first (a message not yet taken is withdrawn); kCancelled when the queue is
  // destroyed meanwhile.
  PResult Send(uint32_t type, uint32_t data, uint64_t timeout_ns = 0);
  PResult Post(uint32_t type, uint32_t data);
  // The first queued message whose type shares a bit with mask (0 = all types), waiting up to
  // the time-out; null on time-out. One receiver at a time.
  ORMessage* Receive(uint32_t mask, uint64_t timeout_ns);
  // Without waiting; null when the queue is locked by another thread or a receiver waits.
  ORMessage* TryReceive(uint32_t mask);
  // Every received message must be released: this wakes its sender and frees it.
  PResult ReleaseMessage(ORMessage* message);
  // The lowest free type bit; all 32 taken is a broken invariant.
  uint32_t AllocateType();
  PResult FreeType(uint32_t bits);
  // Direct access to the queue under its lock.
  PResult Lock();
  PResult Unlock();
  uint32_t Count();
  ORMessage* PeekAt(uint32_t index);
  PResult ReplaceAt(uint32_t index, ORMessage* message);
  // Takes the message out without freeing it.
  PResult RemoveAt(uint32_t index);
  PResult InsertAt(uint32_t index, ORMessage* message);
  PResult Append(ORMessage* message);

 private:
  ORMessage* TakeFirst(uint32_t mask);
  PResult Queue(uint32_t type, uint32_t data, bool wait, uint64_t timeout_ns);
  std::recursive_mutex mutex_;
  std::condition_variable_any wake_;
  bool receiver_waiting_ = false;
  uint32_t receiver_mask_ = 0;
  uint32_t allocated_ = 0;
  RTList<ORMessage*> messages_{16, true};
};

// What a sender waits on; shared by the sender and its message so that either may go first.
struct SendWait {
  std::mutex mutex;
  std::condition_variable done_cv;
  bool released = false;
  bool cancelled = false;
};

struct ORMessage {
  uint32_t data = 0;
  uint32_t type = 0;
  std::shared_ptr<SendWait> sender;  // blocking Send only
};

using ThreadFunction = void (*)(void*);

// Thread states as GetState answers them.
constexpr uint32_t kThreadStateNone = 4;
constexpr uint32_t kThreadStateSuspended = 1;
constexpr uint32_t kThreadStateRunning = 5;

// A platform thread. The object is shared between its holder and its running thread: Release
// drops the holder's part and the object goes once the thread has ended too, so a thread
// (detached or not) never frees the object under a caller that still holds it.
class ORThread : public ORObject {
 public:
  // flags bit 0: start suspended until Resume.
  PResult Start(ThreadFunction function, void* argument, uint32_t stack_size, uint8_t priority, uint32_t flags,
                const char* name);
  // Start, with the object marked detached: nobody needs to Wait for it.
  PResult StartDetached(ThreadFunction function, void* argument, uint32_t stack_size, uint8_t priority, uint32_t flags,
                        const char* name);
  // Suspension is not provided: kThreadNone when not started, else kThreadFailed.
  PResult Suspend();
  PResult Resume();
  // 0 once the thread function has returned (at once when it already has); kThreadNone for an
  // object never started; kThreadSelfWait on the thread itself.
  PResult Wait();
  // Only on the calling thread's own object: sleeps (on the host clock) and answers 0.
  PResult Sleep(uint64_t ns);
  PResult SetPriority(uint8_t priority);
  uint8_t GetPriority();
  uint32_t GetState();
  // The name, "[unknown]" without one, null when there is no thread.
  const char* GetName();
  bool detached();

  // The object of the calling thread, or null for a thread not started through ORThread.
  static ORThread* Current();

  void Release() override;
  static ORThread* Create() { return new ORThread(); }

 private:
  ORThread() = default;
  ~ORThread() override = default;
  void Drop();
  static void Body(ORThread* self);

  std::atomic<int32_t> holds_{1};
  uint32_t state_word_ = 0;  // 2: detached
  uint32_t thread_id_ = 0;   // 0: no thread
  bool ever_started_ = false;
  ThreadFunction function_ = nullptr;
  void* argument_ = nullptr;
  std::mutex done_mutex_;
  std::condition_variable done_cv_;
  bool done_ = true;
  std::string name_;  // kept for GetName while the thread runs
};

// Win32-style priority classes and the mapping from the platform's priority byte.
enum class ThreadPriority : int8_t { kLowest = -2, kBelowNormal = -1, kNormal = 0, kAboveNormal = 1 };
ThreadPriority PlatformThreadPriority(uint8_t byte);
uint8_t PriorityByte(ThreadPriority p);

// The process-wide table of native threads the platform started, by platform thread id.
class ThreadTable {
 public:
  static ThreadTable& Get();
  // Starts a thread that runs body; with start_suspended it waits for Resume. Answers its id.
  uint32_t Create(std::function<void()> body, uint8_t priority, bool start_suspended, const char* name);
  // 1 resumed; 0 not suspended; 2 no entry.
  int Resume(uint32_t id);
  bool Known(uint32_t id);
  bool Suspended(uint32_t id);
  bool SetPriority(uint32_t id, ThreadPriority p);
  bool GetPriority(uint32_t id, ThreadPriority* p);
  // The calling thread's id, 0 for a thread the table did not start.
  static uint32_t CurrentId();
  // Waits for every thread still listed to end and joins it. Called at platform release.
  void JoinAll();
  size_t LiveCount();

 private:
  struct Entry;
  void ReapLocked(std::unique_lock<std::mutex>& lock);
  std::mutex mutex_;
  std::condition_variable ended_;
  RHashTable<uint32_t, std::shared_ptr<Entry>> entries_;
  std::vector<std::thread> finished_;
  uint32_t next_id_ = 1;
};

// The thread lock: guards the thread-object table and every ORThread operation.
std::recursive_mutex& ThreadLock();

// A thread with a start-up handshake: Start runs Init on the new thread and answers its result;
// Run and then Exit follow only when Init did not fail. Current() answers the object whose
// thread is calling while its ThreadMain runs.
class PlatformThread {
 public:
  explicit PlatformThread(const char* name);
  virtual ~PlatformThread();
  PlatformThread(const PlatformThread&) = delete;
  PlatformThread& operator=(const PlatformThread&) = delete;

  HRESULT Start();
  // Waits for the thread to end (after Run returns).
  void Join();
  static PlatformThread* Current();

 protected:
  virtual HRESULT Init() { return 0; }
  virtual void Run() = 0;
  virtual void Exit() {}

 private:
  void ThreadMain();
  std::thread thread_;
  std::mutex start_mutex_;
  std::condition_variable started_cv_;
  bool started_ = false;
  HRESULT init_result_ = 0;
};

// The 50 ms tick thread: until stopped, every period it counts a tick and, while enabled,
// calls the handler with the counter time. Stop wakes it at once and joins it.
class TickThread : public PlatformThread {
 public:
  using Handler = std::function<void(uint64_t counter_ns)>;
  explicit TickThread(uint64_t period_ns = 50000000);
  ~TickThread() override;
  void SetHandler(Handler h);
  void Enable(bool on);
  void Stop();
  uint64_t Ticks() const { return ticks_.load(); }

 protected:
  void Run() override;

 private:
  uint64_t period_ns_;
  std::mutex mutex_;
  std::condition_variable stop_cv_;
  bool stop_ = false;
  bool enabled_ = false;
  Handler handler_;
  std::atomic<uint64_t> ticks_{0};
};

}  // namespace ostak::platform
