// The cross-thread command machinery: event type registration, delivery and the result
// commands.
#include "wizard/command.h"

#include <QCoreApplication>
#include <map>
#include <mutex>
#include <string>

#include "wizard/player_record.h"

namespace ostak::wizard {

QEvent::Type RegisterEventTypeName(const char* name) {
  // Qt numbers custom events instead of naming them; the names are kept here.
  static std::mutex mutex;
  static std::map<std::string, QEvent::Type> types;
  std::lock_guard<std::mutex> lock(mutex);
  auto [it, inserted] = types.try_emplace(name, QEvent::None);
  if (inserted) it->second = static_cast<QEvent::Type>(QEvent::registerEventType());
  return it->second;
}

QEvent::Type ProxyCommandEventType() {
  // Registered the first time a proxy or receiver needs it, then shared by all of them.
  static const QEvent::Type type = RegisterEventTypeName("ostakCommandProxy");
  return type;
}

void OnProxyCommand(ProxyCommandEvent* event) {
  ICommand* command = event->Take();
  if (!command) return;
  (void)command->Execute();
  delete command;
}

bool CommandReceiver::event(QEvent* e) {
  if (e->type() == ProxyCommandEventType()) {
    auto* ev = static_cast<ProxyCommandEvent*>(e);
    ++executed_;
    OnProxyCommand(ev);
    return true;
  }
  return QObject::event(e);
}

CommandProxy::CommandProxy() { (void)ProxyCommandEventType(); }

bool CommandProxy::Post(ICommand* command) const {
  if (!target_) {
    delete command;
    return false;
  }
  // postEvent takes the event; Qt deletes undelivered events when the receiver is destroyed
  // or the application ends, and the event deletes its command.
  QCoreApplication::postEvent(target_, new ProxyCommandEvent(command));
  return true;
}

DeviceFoundCommand::~DeviceFoundCommand() { delete record_; }

int DeviceFoundCommand::Execute() {
  IUpgradeCallback* cb = target_.Get();
  if (!cb) return 0;
  PlayerRecord* r = record_;
  record_ = nullptr;
  return cb->OnDeviceFound(r);
}

int ProgressCommand::Execute() {
  IUpgradeCallback* cb = target_.Get();
  return cb ? cb->OnProgress(kind_, done_, total_) : 0;
}

int JobFinishedCommand::Execute() {
  IUpgradeCallback* cb = target_.Get();
  return cb ? cb->OnJobFinished(kind_, result_) : 0;
}

}  // namespace ostak::wizard
