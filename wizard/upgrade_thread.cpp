// The worker thread, its proxy back to the user-interface thread and the two jobs.
#include "wizard/upgrade_thread.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "core/attribute_bag.h"
#include "core/streams.h"
#include "core/time_value.h"
#include "core/trace.h"
#include "host/clock.h"
#include "wizard/resources.h"

namespace ostak::wizard {

// Runs the wizard's two slow jobs on a second thread and carries their reports back as posted
// commands. PostScan and PostUpgrade queue a command on receiver_, and the worker's event loop
// executes it, running RunScanJob or RunUpgradeJob between EnterJob and LeaveJob. Both jobs report
// through UpgradeCallbackProxy and close with OnJobFinished, whether they succeeded or not.
// SetTargets has to come before the first job, since the worker reads the targets without a lock.
// The atomics in_job_ and stopping_ let Terminate choose between a clean stop and ending the
// process.
const std::vector<uint16_t> kScanProductIds = {0x7100, 0, 0};

// ---------------------------------------------------------------------------------------
int UpgradeCallbackProxy::OnProgress(int32_t kind, uint32_t done, uint32_t total) {
  return proxy_.Post(new (std::nothrow) ProgressCommand(target_, kind, done, total)) ? 1 : 0;
}

int UpgradeCallbackProxy::OnJobFinished(int32_t kind, HRESULT result) {
  return proxy_.Post(new (std::nothrow) JobFinishedCommand(target_, kind, result)) ? 1 : 0;
}

// Takes over the record from the caller, which must not touch it afterwards.
int UpgradeCallbackProxy::OnDeviceFound(PlayerRecord* record) {
  auto* command = new (std::nothrow) DeviceFoundCommand(target_, record);
  if (!command) delete record;  // nobody else would ever free it
  return proxy_.Post(command) ? 1 : 0;
}

// The answer of OnProgress is dropped, so a report that could not be posted does not reach the
// sender of the data as an error.
HRESULT WizardProgressSink::Progress(uint32_t done, uint32_t total) {
  callback_->OnProgress(kJobUpgrade, done, total);
  return S_OK;
}

// ---------------------------------------------------------------------------------------
HRESULT OpenChannelWhenReady(RefPtr<IDevice> device, IChannel** channel) {
  *channel = nullptr;
  // The deadline is tested before each open and the sleep follows every answer, so even an
  // immediate success costs 100 ms.
  MonotonicDeadline deadline(5000);
  HRESULT result;
  do {
    if (deadline.Passed()) {
      result = E_BUSY;
      break;
    }
    result = device->OpenChannel(channel);
    host::Sleep(100);
  } while (result == E_BUSY);
  device.Reset();
  return result;
}

HRESULT ScanListener::DeviceFound(RefPtr<IDevice> device) {
  std::unique_ptr<PlayerRecord> record(new (std::nothrow) PlayerRecord);
  if (!record || !device) return S_OK;
  record->device = device;
  record->group = group_;
  IChannel* raw = nullptr;
  HRESULT r = OpenChannelWhenReady(device, &raw);
  // Owns the channel from here, so the early returns below cannot leak it.
  std::unique_ptr<IChannel> channel(raw);
  if (Failed(r) || !channel) return S_OK;  // left out of the list
  int32_t product_id = 0;
  if (Failed(channel->GetProductId(&product_id))) return S_OK;
  record->product_id = product_id;
  AttributeBagHolder holder;
  // A player whose information cannot be read is still reported, with placeholder texts and an
  // empty serial.
  if (Failed(channel->GetDeviceInfo(&holder))) {
    record->name = LoadString(kIdsUnknownPlayerName).toStdString();
    record->firmware_version = LoadString(kIdsUnknownVersion).toStdString();
    record->serial.clear();
  } else {
    record->name = holder.GetString("name");
    record->firmware_version = holder.GetString("firmware_version");
    record->serial = holder.GetString("serial");
  }
  callback_->OnDeviceFound(record.release());
  return S_OK;
}

void RunScanJob(const WorkerLibrary& library, IUpgradeCallback* callback) {
  ScanListener listener(callback);
  host::Sleep(library.scan_delay_ms);
  std::unique_ptr<IDeviceFinder> finder(library.create_finder ? library.create_finder(&listener) : nullptr);
  HRESULT a = S_OK;
  if (!finder) {
    // The page waits for the end of the scan; it must come even without a finder.
    a = E_OUTOFMEMORY;
  } else {
    const std::vector<uint16_t>& ids = library.scan_ids;
    size_t i = 0;
    int32_t group = 0;
    // A zero starts a new group only when a non-zero word follows it: {0x7100, 0, 0x5210, 0, 0}
    // searches 0x7100 as group 0 and 0x5210 as group 1, then stops at the double zero.
    // E_END_OF_FILE is thus the result of a complete scan, while a failed FindByProductId ends the
    // loop with its own code.
    while (Succeeded(a)) {
      if (i >= ids.size()) {
        a = E_END_OF_FILE;
        break;
      }
      uint16_t word = ids[i++];
      if (word != 0) {
        listener.SetGroup(group);
        a = finder->FindByProductId(word);
        continue;
      }
      if (i >= ids.size() || ids[i] == 0) {
        a = E_END_OF_FILE;
        break;
      }
      ++group;
    }
  }
  callback->OnJobFinished(kJobScan, a);
}

void RunUpgradeJob(const PlayerRecord& record, IUpgradeCallback* callback) {
  RefPtr<IDevice> device = record.device;
  AttributeBagHolder holder;
  IChannel* raw = nullptr;
  HRESULT result = device ? OpenChannelWhenReady(device, &raw) : E_BAD_PARAMETER;
  std::unique_ptr<IChannel> channel(raw);
  if (Succeeded(result) && !channel) result = E_FAIL;
  if (Succeeded(result)) result = channel->GetDeviceInfo(&holder);
  if (Succeeded(result) && !TokenListContains(holder.GetString("capabilities"), "firmware"))
    result = E_NOT_FIRMWARE_MODE;
  if (Succeeded(result)) {
    ResourceBytes image;
    result = FindResource("FIRMWARE", static_cast<uint16_t>(kFirmwareResourceBase + record.group), &image);
    // An empty image would be "sent" in no time and reported as a success.
    if (Succeeded(result) && (!image.data || image.size == 0)) result = E_FAIL;
    if (Succeeded(result)) {
      MemoryDataSource source(image.data, image.size);
      WizardProgressSink sink(callback);
      // A failed format does not stop the upgrade. Only the two lowest flag bits are passed on, so
      // flags of 0x103 still upgrade with 3.
      if (record.flags & kFlagFormat) (void)channel->Format(0, &sink);
      result = channel->UpgradeFirmware(&source, record.flags & 3, &sink);
    }
  }
  // Released before the report, so the channel is gone by the time the callback learns of the end.
  channel.reset();
  OSTAK_TRACE("firmware upgrade finished: 0x%08x\n", static_cast<unsigned>(result));
  callback->OnJobFinished(kJobUpgrade, result);
}

// ---------------------------------------------------------------------------------------
int ScanCommand::Execute() {
  if (!thread_->EnterJob()) return 0;
  thread_->ScanForPlayers();
  thread_->LeaveJob();
  return 0;
}

int UpgradeCommand::Execute() {
  if (!thread_->EnterJob()) return 0;
  thread_->UpgradePlayer(record_);
  thread_->LeaveJob();
  return 0;
}

namespace {
// _Exit runs no destructors or exit handlers, which could touch objects the worker is still using.
// It need not flush stdio either, hence the explicit flush.
void EndProcess(int exit_code) {
  std::fflush(nullptr);
  std::_Exit(exit_code);
}
}  // namespace

void (*CUpgradeThread::end_process_hook)(int) = &EndProcess;

CUpgradeThread::CUpgradeThread(WorkerLibrary library)
    : library_(std::move(library)), receiver_(std::make_unique<CommandReceiver>()) {
  setObjectName(QStringLiteral("CUpgradeThread"));
  // The thread object itself belongs to the thread that created it, so job commands need a
  // receiver of their own that lives on the worker.
  receiver_->moveToThread(this);
  job_proxy_.SetTarget(receiver_.get());
}

CUpgradeThread::~CUpgradeThread() { Terminate(0); }

void CUpgradeThread::SetTargets(QObject* ui_receiver, CallbackTarget callback) {
  callback_proxy_.Proxy().SetTarget(ui_receiver);
  callback_proxy_.SetTarget(std::move(callback));
}

void CUpgradeThread::Start() {
  if (started_) return;
  started_ = true;
  start();
}

void CUpgradeThread::PostScan() { job_proxy_.Post(new (std::nothrow) ScanCommand(this)); }

void CUpgradeThread::PostUpgrade(const PlayerRecord& record) {
  job_proxy_.Post(new (std::nothrow) UpgradeCommand(this, record));
}

// The flag goes up before stopping_ is read. In the reverse order Terminate could run between the
// two steps, see no job and start waiting while this one begins.
bool CUpgradeThread::EnterJob() {
  in_job_.store(true);
  if (stopping_.load()) {
    in_job_.store(false);
    return false;
  }
  return true;
}

void CUpgradeThread::LeaveJob() { in_job_.store(false); }

void CUpgradeThread::Terminate(int exit_code) {
  // A null receiver_ means the worker has already been ended, so the destructor can follow an
  // explicit Terminate.
  if (!receiver_) return;
  // The two flags are stored before the other is read (sequentially consistent), so either
  // this thread sees the job running or the worker sees the stop and skips its next job.
  stopping_.store(true);
  if (in_job_.load()) {
    OSTAK_TRACE("ending the process with the worker inside a job\n");
    end_process_hook(exit_code);
    return;  // only a test's hook returns
  }
  // After wait no command can be executing, so receiver_ can be destroyed from this thread. A
  // worker that was never started skips both calls.
  if (isRunning()) {
    quit();
    wait();
  }
  receiver_.reset();  // undelivered job commands are deleted with their events
}

void CUpgradeThread::ScanForPlayers() { RunScanJob(library_, &callback_proxy_); }

void CUpgradeThread::UpgradePlayer(const PlayerRecord& record) { RunUpgradeJob(record, &callback_proxy_); }

}  // namespace ostak::wizard
