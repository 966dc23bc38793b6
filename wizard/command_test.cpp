// Tests of the cross-thread commands: delivery on the receiver's thread, exactly once, and
// deletion of commands that are never executed or whose target is gone.
#include "wizard/command.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThread>
#include <atomic>
#include <thread>

#include "wizard/player_record.h"
#include "wizard/test_fakes.h"

namespace ostak::wizard {
namespace {

// Follows a command from CommandProxy::Post through Qt's event queue to a CommandReceiver, on the
// same thread and on a worker, and then runs the three result commands directly against a
// callback. Commands delete themselves out of reach, so the tests observe them through a separate
// Counters object that must outlive every command pointing at it. Its fields are atomic because a
// command may run and die on the worker while the test reads from its own thread. Freed records
// are seen indirectly, through the reference count of the device they hold.
struct Counters {
  std::atomic<int> executed{0};
  std::atomic<int> deleted{0};
  std::atomic<QThread*> thread{nullptr};
};

// Counts its deletion apart from its execution, so a test can tell a command that ran from one
// that was dropped unrun. The counters are borrowed, not owned.
class CountingCommand : public ICommand {
 public:
  explicit CountingCommand(Counters* c) : c_(c) {}
  ~CountingCommand() override { ++c_->deleted; }
  int Execute() override {
    ++c_->executed;
    c_->thread = QThread::currentThread();
    return 7;
  }

 private:
  Counters* c_;
};

TEST(CommandProxy, ExecutesOnceOnTheReceiversThreadAndDeletes) {
  CommandReceiver receiver;
  CommandProxy proxy;
  proxy.SetTarget(&receiver);
  Counters c;
  ASSERT_TRUE(proxy.Post(new CountingCommand(&c)));
  EXPECT_EQ(c.executed, 0);  // posted, not run at once
  QCoreApplication::sendPostedEvents(&receiver);
  // The second pass finds nothing queued; a command left in the queue or posted twice would raise
  // the count to 2.
  QCoreApplication::sendPostedEvents(&receiver);
  EXPECT_EQ(c.executed, 1);
  EXPECT_EQ(c.deleted, 1);
  EXPECT_EQ(c.thread.load(), QThread::currentThread());
}

TEST(CommandProxy, RunsOnTheWorkerThreadInPostingOrder) {
  QThread worker;
  auto* receiver = new CommandReceiver;
  // The move happens before any command is posted, so both commands are delivered by the worker's
  // event loop.
  receiver->moveToThread(&worker);
  worker.start();
  CommandProxy proxy;
  proxy.SetTarget(receiver);
  Counters a, b;
  std::atomic<int> order{0};
  struct Ordered : CountingCommand {
    Ordered(Counters* c, std::atomic<int>* order, int expect) : CountingCommand(c), order_(order), expect_(expect) {}
    int Execute() override {
      // The first command must read 0 and the second 1, leaving 2. In the wrong order, the second
      // command reads 0 instead of 1 and sets -100, and the first then reads -100 and sets it
      // again, so the final check for 2 fails.
      if (order_->fetch_add(1) != expect_) *order_ = -100;
      return CountingCommand::Execute();
    }
    std::atomic<int>* order_;
    int expect_;
  };
  proxy.Post(new Ordered(&a, &order, 0));
  proxy.Post(new Ordered(&b, &order, 1));
  // Queued behind the two commands, so the worker's loop runs both before it is told to quit.
  QMetaObject::invokeMethod(
      receiver, [&] { worker.quit(); }, Qt::QueuedConnection);
  ASSERT_TRUE(worker.wait(10000));
  EXPECT_EQ(order.load(), 2);
  EXPECT_EQ(a.thread.load(), &worker);
  EXPECT_EQ(a.deleted + b.deleted, 2);
  // The receiver belongs to the worker's thread; deleting it from here is allowed because wait()
  // has shown that thread finished.
  delete receiver;
}

TEST(CommandProxy, NullCommandIsIgnoredAndNoTargetDeletesTheCommand) {
  CommandReceiver receiver;
  CommandProxy proxy;
  proxy.SetTarget(&receiver);
  EXPECT_TRUE(proxy.Post(nullptr));
  QCoreApplication::sendPostedEvents(&receiver);
  EXPECT_EQ(receiver.ExecutedCount(), 1);  // delivered, nothing run

  CommandProxy untargeted;
  Counters c;
  // Post takes ownership even when it answers false, so the caller must not delete or reuse the
  // command.
  EXPECT_FALSE(untargeted.Post(new CountingCommand(&c)));
  EXPECT_EQ(c.executed, 0);
  EXPECT_EQ(c.deleted, 1);
}

TEST(CommandProxy, CommandsOfADestroyedReceiverAreDeletedUnexecuted) {
  Counters c;
  {
    auto* receiver = new CommandReceiver;
    CommandProxy proxy;
    proxy.SetTarget(receiver);
    proxy.Post(new CountingCommand(&c));
    proxy.Post(new CountingCommand(&c));
    // Destroying a QObject discards the events still posted to it, and each ProxyCommandEvent
    // deletes the command it carries.
    delete receiver;
  }
  QCoreApplication::sendPostedEvents();
  EXPECT_EQ(c.executed, 0);
  EXPECT_EQ(c.deleted, 2);
}

TEST(CommandProxy, TwoProxiesShareOneRegisteredType) {
  CommandProxy a;
  CommandProxy b;
  QEvent::Type t = ProxyCommandEventType();
  EXPECT_EQ(t, ProxyCommandEventType());
  EXPECT_GE(static_cast<int>(t), static_cast<int>(QEvent::User));
  ProxyCommandEvent ev(nullptr);
  EXPECT_EQ(ev.type(), t);
  EXPECT_EQ(RegisterEventTypeName("ostakCommandProxy"), t);
  // A different name must take a different type, or a receiver could mistake one event for
  // another.
  QEvent::Type other = RegisterEventTypeName("ostakSomethingElse");
  EXPECT_NE(other, t);
  EXPECT_EQ(RegisterEventTypeName("ostakSomethingElse"), other);
}

class RecordingCallback : public QObject, public IUpgradeCallback {
 public:
  int OnProgress(int32_t kind, uint32_t done, uint32_t total) override {
    progress.push_back({kind, done, total});
    return 0;
  }
  int OnJobFinished(int32_t kind, HRESULT result) override {
    finished.push_back({kind, result});
    return 0;
  }
  // Owns the record as the interface demands: the name is copied out before the record is deleted.
  int OnDeviceFound(PlayerRecord* record) override {
    found.push_back(record->name);
    delete record;
    return 0;
  }
  std::vector<std::tuple<int32_t, uint32_t, uint32_t>> progress;
  std::vector<std::pair<int32_t, HRESULT>> finished;
  std::vector<std::string> found;
};

TEST(ResultCommands, ReachTheTargetAndDoNothingOnceItIsGone) {
  RefPtr<IDevice> device(new testing::FakeDevice);
  // Each record holds a reference to the device, so the count is 2 while a record lives and
  // returns to 1 once it is freed.
  auto make_record = [&] {
    auto* r = new PlayerRecord;
    r->device = device;
    r->name = "x17";
    return r;
  };
  auto* cb = new RecordingCallback;
  CallbackTarget target{QPointer<QObject>(cb), cb};
  ProgressCommand(target, 1, 5, 10).Execute();
  JobFinishedCommand(target, 1, E_FAIL).Execute();
  DeviceFoundCommand(target, make_record()).Execute();
  ASSERT_EQ(cb->progress.size(), 1u);
  EXPECT_EQ(cb->progress[0], std::make_tuple(1, 5u, 10u));
  ASSERT_EQ(cb->finished.size(), 1u);
  EXPECT_EQ(cb->finished[0], std::make_pair(1, E_FAIL));
  EXPECT_EQ(cb->found, std::vector<std::string>{"x17"});
  EXPECT_EQ(device->RefCountForTesting(), 1);  // the callee freed the record

  // The QPointer in target turns null here while the raw callback pointer dangles, so the commands
  // must go through CallbackTarget::Get().
  delete cb;  // the sheet is gone
  EXPECT_EQ(ProgressCommand(target, 1, 1, 2).Execute(), 0);
  EXPECT_EQ(JobFinishedCommand(target, 1, 0).Execute(), 0);
  DeviceFoundCommand(target, make_record()).Execute();
  EXPECT_EQ(device->RefCountForTesting(), 1);  // the undelivered record was freed
  { DeviceFoundCommand never_run(target, make_record()); }
  EXPECT_EQ(device->RefCountForTesting(), 1);
}

}  // namespace
}  // namespace ostak::wizard
