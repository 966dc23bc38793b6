// The wizard's worker: CUpgradeThread runs its own event loop on a second thread, owns every
// library object the wizard uses and runs the two jobs the pages ask for (find the players;
// send the firmware to one of them). It reports through IUpgradeCallback, whose calls its
// UpgradeCallbackProxy posts to the user-interface thread as commands.
#pragma once

#include <QThread>
#include <atomic>
#include <functional>
#include <memory>
#include <vector>

#include "core/callbacks.h"
#include "player/channel.h"
#include "player/device.h"
#include "wizard/command.h"
#include "wizard/player_record.h"

namespace ostak::wizard {

// What the sheet needs from its worker; the page tests put a fake in its place.
class IUpgradeWorker {
 public:
  virtual ~IUpgradeWorker() = default;
  // Where reports go: a receiver on the user-interface thread and the sheet's callback.
  virtual void SetTargets(QObject* ui_receiver, CallbackTarget callback) = 0;
  virtual void Start() = 0;
  virtual void PostScan() = 0;
  virtual void PostUpgrade(const PlayerRecord& record) = 0;
  // Ends the worker when the sheet closes; see CUpgradeThread::Terminate. A worker inside a
  // job ends the process at once with `exit_code`.
  virtual void Terminate(int exit_code) = 0;
};

// Posts each report as a command for the target callback on the user-interface thread.
class UpgradeCallbackProxy : public IUpgradeCallback {
 public:
  int OnProgress(int32_t kind, uint32_t done, uint32_t total) override;
  int OnJobFinished(int32_t kind, HRESULT result) override;
  int OnDeviceFound(PlayerRecord* record) override;

  CommandProxy& Proxy() { return proxy_; }
  void SetTarget(CallbackTarget target) { target_ = std::move(target); }

 private:
  CommandProxy proxy_;
  CallbackTarget target_;
};

// Forwards Progress(done, total) as OnProgress(1, done, total) and answers 0.
class WizardProgressSink : public IProgressSink {
 public:
  explicit WizardProgressSink(IUpgradeCallback* callback) : callback_(callback) {}
  HRESULT Progress(uint32_t done, uint32_t total) override;

 private:
  IUpgradeCallback* callback_;
};

// Opens the device's channel, retrying every 100 ms for at most 5 s while the device answers
// busy (0xC0004007). Deadline and sleeps use the injectable monotonic clock.
HRESULT OpenChannelWhenReady(RefPtr<IDevice> device, IChannel** channel);

// The product ids the scan looks for: non-zero words are ids, a 0 ends a group, two 0s end
// the list. This build: one group holding the x17.
extern const std::vector<uint16_t> kScanProductIds;

// Reports each found player as a PlayerRecord.
class ScanListener : public IDeviceListener {
 public:
  explicit ScanListener(IUpgradeCallback* callback) : callback_(callback) {}
  HRESULT DeviceFound(RefPtr<IDevice> device) override;
  void SetGroup(int32_t group) { group_ = group; }

 private:
  IUpgradeCallback* callback_;
  int32_t group_ = 0;
};

// The jobs, with the library entry points they use passed in so tests can fake them.
struct WorkerLibrary {
  std::function<IDeviceFinder*(IDeviceListener*)> create_finder;
  std::vector<uint16_t> scan_ids = kScanProductIds;
  uint32_t scan_delay_ms = 500;
};
// The real library: CreateDeviceFinder without a discovery context (default_library.cpp, linked
// into the program and the tests that use the real library only).
WorkerLibrary DefaultWorkerLibrary();

void RunScanJob(const WorkerLibrary& library, IUpgradeCallback* callback);
void RunUpgradeJob(const PlayerRecord& record, IUpgradeCallback* callback);

class CUpgradeThread;

class ScanCommand : public ICommand {
 public:
  explicit ScanCommand(CUpgradeThread* thread) : thread_(thread) {}
  int Execute() override;

 private:
  CUpgradeThread* thread_;
};

class UpgradeCommand : public ICommand {
 public:
  UpgradeCommand(CUpgradeThread* thread, const PlayerRecord& record) : thread_(thread), record_(record) {}
  int Execute() override;

 private:
  CUpgradeThread* thread_;
  PlayerRecord record_;
};

// The worker thread: QThread::run's event loop executes the job commands posted to its
// receiver, one at a time in posting order.
class CUpgradeThread : public QThread, public IUpgradeWorker {
 public:
  explicit CUpgradeThread(WorkerLibrary library);
  ~CUpgradeThread() override;

  void SetTargets(QObject* ui_receiver, CallbackTarget callback) override;
  void Start() override;
  void PostScan() override;
  void PostUpgrade(const PlayerRecord& record) override;
  // Stops an idle worker cleanly. A worker inside a job cannot be stopped safely (it may
  // be in the middle of a firmware transfer, holding the player's volumes); the process then
  // ends at once with `exit_code` (the program's, which the sheet decides), as the thread's
  // termination and the process exit would have done, without running code the worker may
  // still be inside.
  void Terminate(int exit_code) override;

  void ScanForPlayers();
  void UpgradePlayer(const PlayerRecord& record);

  bool InJob() const { return in_job_.load(); }
  UpgradeCallbackProxy& CallbackProxy() { return callback_proxy_; }

  // What Terminate does when a job is running; tests replace it.
  static void (*end_process_hook)(int exit_code);

 private:
  friend class ScanCommand;
  friend class UpgradeCommand;
  // Marks a job as running unless the sheet is closing; false: skip the job.
  bool EnterJob();
  void LeaveJob();

  WorkerLibrary library_;
  UpgradeCallbackProxy callback_proxy_;
  CommandProxy job_proxy_;
  std::unique_ptr<CommandReceiver> receiver_;
  std::atomic<bool> in_job_{false};
  std::atomic<bool> stopping_{false};
  bool started_ = false;
};

}  // namespace ostak::wizard
