// Commands that cross between the wizard's two threads. A command is a heap object posted to
// a receiver living on the other thread as a custom event of the registered type
// "ostakCommandProxy"; the receiver's thread executes it once and deletes it. A command whose
// event is never delivered (its receiver died, or its thread's loop ended) is deleted with
// the event, so nothing leaks and nothing runs late.
#pragma once

#include <QEvent>
#include <QObject>
#include <QPointer>
#include <atomic>
#include <cstdint>

#include "core/result.h"

namespace ostak::wizard {

class ICommand {
 public:
  virtual int Execute() = 0;
  virtual ~ICommand() = default;
};

// Registers a custom event type by name, as window messages are registered: the first call
// with a name takes a new type from Qt, later calls with the same name answer that type.
QEvent::Type RegisterEventTypeName(const char* name);

// The event type registered under the name "ostakCommandProxy" (once per process).
QEvent::Type ProxyCommandEventType();

// The event that carries one command; it owns the command until a receiver takes it.
class ProxyCommandEvent : public QEvent {
 public:
  explicit ProxyCommandEvent(ICommand* command) : QEvent(ProxyCommandEventType()), command_(command) {}
  ~ProxyCommandEvent() override { delete command_; }
  ICommand* Take() {
    ICommand* c = command_;
    command_ = nullptr;
    return c;
  }

 private:
  ICommand* command_;
};

// Executes a delivered command and deletes it; a null command is ignored.
void OnProxyCommand(ProxyCommandEvent* event);

// A QObject that executes the commands posted to it on the thread it lives in. Both the
// user-interface thread (the application's receiver) and the worker thread have one.
class CommandReceiver : public QObject {
 public:
  using QObject::QObject;
  bool event(QEvent* e) override;
  // Number of commands this receiver executed (for tests and traces).
  int ExecutedCount() const { return executed_.load(); }

 private:
  std::atomic<int> executed_{0};
};

// The posting handle: a target receiver, null until set.
class CommandProxy {
 public:
  CommandProxy();
  void SetTarget(QObject* target) { target_ = target; }
  QObject* Target() const { return target_; }
  // Posts the command to the target's thread; answers false (and deletes the command) when
  // there is no target. A null command is posted as is and ignored by the receiver.
  bool Post(ICommand* command) const;

 private:
  QObject* target_ = nullptr;
};

class PlayerRecord;

// The jobs a report is about.
enum JobKind : int32_t { kJobScan = 0, kJobUpgrade = 1 };

// The worker's reports. Kind 0 is the scan job, kind 1 the upgrade job. OnDeviceFound hands
// the record over: the callee deletes it.
class IUpgradeCallback {
 public:
  virtual int OnProgress(int32_t kind, uint32_t done, uint32_t total) = 0;
  virtual int OnJobFinished(int32_t kind, HRESULT result) = 0;
  virtual int OnDeviceFound(PlayerRecord* record) = 0;

 protected:
  ~IUpgradeCallback() = default;
};

// A callback target on the user-interface thread, guarded: once the QObject that implements
// it is destroyed, commands for it do nothing.
struct CallbackTarget {
  QPointer<QObject> guard;
  IUpgradeCallback* callback = nullptr;
  IUpgradeCallback* Get() const { return guard ? callback : nullptr; }
};

// The three result commands the worker's proxy posts to the user-interface thread.
class DeviceFoundCommand : public ICommand {
 public:
  // Holds the record until it has been handed to the target; a record that is never handed
  // over (target gone, command never executed) is deleted here.
  DeviceFoundCommand(CallbackTarget target, PlayerRecord* record) : target_(target), record_(record) {}
  ~DeviceFoundCommand() override;
  int Execute() override;

 private:
  CallbackTarget target_;
  PlayerRecord* record_;
};

class ProgressCommand : public ICommand {
 public:
  ProgressCommand(CallbackTarget target, int32_t kind, uint32_t done, uint32_t total)
      : target_(target), kind_(kind), done_(done), total_(total) {}
  int Execute() override;

 private:
  CallbackTarget target_;
  int32_t kind_;
  uint32_t done_;
  uint32_t total_;
};

class JobFinishedCommand : public ICommand {
 public:
  JobFinishedCommand(CallbackTarget target, int32_t kind, HRESULT result)
      : target_(target), kind_(kind), result_(result) {}
  int Execute() override;

 private:
  CallbackTarget target_;
  int32_t kind_;
  HRESULT result_;
};

}  // namespace ostak::wizard
