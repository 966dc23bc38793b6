// Tests of the worker: the busy retry, the scan and upgrade jobs against fake devices, the
// embedded image and the worker thread's start, reports and end.
#include "wizard/upgrade_thread.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>

#include "host/clock.h"
#include "wizard/resources.h"
#include "wizard/test_fakes.h"

namespace ostak::wizard {
namespace {

using testing::ChannelScript;
using testing::FakeDevice;
using testing::FakeFinder;

// Checks the worker from the inside out: first the busy retry and the two jobs, called directly on
// the test's thread against scripted devices, then the real thread with its event loop. Recorder
// stands at the receiving end and keeps each report, so the tests can compare order, count and
// content; it copies a found record and deletes the original, because the callback owns it. In the
// thread tests the reports arrive only while the test pumps events through RunUntil or
// sendPostedEvents. GateDevice holds the worker inside a job so that Terminate can be tried at a
// known moment.
class Recorder : public IUpgradeCallback {
 public:
  int OnProgress(int32_t kind, uint32_t done, uint32_t total) override {
    progress.push_back({kind, done, total});
    return 0;
  }
  int OnJobFinished(int32_t kind, HRESULT result) override {
    finished.push_back({kind, result});
    return 0;
  }
  int OnDeviceFound(PlayerRecord* record) override {
    found.push_back(*record);
    delete record;
    return 0;
  }
  std::vector<std::tuple<int32_t, uint32_t, uint32_t>> progress;
  std::vector<std::pair<int32_t, HRESULT>> finished;
  std::vector<PlayerRecord> found;
};

// The jobs' sleeps and deadlines run on the fake clock, so the tests can compare elapsed times
// exactly. scoped_ takes the address of clock_ and must stay declared after it, so that it is
// destroyed first.
class WorkerTest : public ::testing::Test {
 protected:
  host::FakeClock clock_;
  host::ScopedClock scoped_{&clock_};
  uint64_t NowMs() { return host::MonotonicMs(); }
};

TEST_F(WorkerTest, OpenChannelRetriesWhileBusyForAtMostFiveSeconds) {
  RefPtr<FakeDevice> device(new FakeDevice);
  // Three busy answers and then a success make four opens, each followed by a 100 ms sleep.
  device->busy_opens = 3;
  IChannel* channel = nullptr;
  uint64_t start = NowMs();
  EXPECT_EQ(OpenChannelWhenReady(RefPtr<IDevice>(device), &channel), S_OK);
  ASSERT_NE(channel, nullptr);
  delete channel;
  EXPECT_EQ(device->opens, 4);
  EXPECT_EQ(NowMs() - start, 400u);  // 100 ms after each answer, the success included
  // Back to the test's own reference: the helper gave up the one it was passed.
  EXPECT_EQ(device->RefCountForTesting(), 1);

  // A count no loop here can use up, so the device stays busy until the deadline.
  device->busy_opens = 1 << 30;
  device->opens = 0;
  start = NowMs();
  EXPECT_EQ(OpenChannelWhenReady(RefPtr<IDevice>(device), &channel), E_BUSY);
  EXPECT_EQ(channel, nullptr);
  EXPECT_GE(NowMs() - start, 5000u);
  EXPECT_LE(NowMs() - start, 5100u);
  // Opens happen at 0, 100, and so on up to 5000 ms, which makes 51. The sleep after the last one
  // leads to 5100 ms, where the deadline has passed.
  EXPECT_EQ(device->opens, 51);

  device->busy_opens = 0;
  device->opens = 0;
  device->open_result = E_PLAYER_GONE;
  EXPECT_EQ(OpenChannelWhenReady(RefPtr<IDevice>(device), &channel), E_PLAYER_GONE);
  EXPECT_EQ(device->opens, 1);  // other failures are not retried
}

// Builds a library whose finder offers the given devices. The lambda copies the list, so the
// library holds a reference to each device until it is destroyed. asked, which may be null,
// receives the ids searched for and has to outlive the scan.
WorkerLibrary FinderOf(std::vector<RefPtr<IDevice>> devices, std::vector<int32_t>* asked,
                       std::vector<uint16_t> ids = kScanProductIds) {
  WorkerLibrary library;
  library.scan_ids = std::move(ids);
  library.create_finder = [devices, asked](IDeviceListener* l) -> IDeviceFinder* {
    return new FakeFinder(l, devices, asked);
  };
  return library;
}

TEST_F(WorkerTest, ScanJobReportsEachReadablePlayer) {
  ChannelScript no_info;
  no_info.info_result = E_DEVICE_INFO;
  ChannelScript no_id;
  no_id.product_id_result = E_PLAYER_COMMUNICATION;
  // One device for each way through DeviceFound: good is reported in full, unavailable with
  // placeholder texts, mute is dropped for want of a product id and busy is dropped once its
  // retries run out.
  RefPtr<FakeDevice> good(new FakeDevice), unavailable(new FakeDevice(no_info)), mute(new FakeDevice(no_id)),
      busy(new FakeDevice);
  busy->busy_opens = 1 << 30;
  std::vector<int32_t> asked;
  Recorder rec;
  uint64_t start = NowMs();
  RunScanJob(FinderOf({good, unavailable, mute, busy}, &asked), &rec);
  EXPECT_GE(NowMs() - start, 500u + 5000u);  // the initial wait and the busy player's 5 s
  EXPECT_EQ(asked, std::vector<int32_t>{0x7100});
  ASSERT_EQ(rec.found.size(), 2u);
  EXPECT_EQ(rec.found[0].name, "x17");
  EXPECT_EQ(rec.found[0].firmware_version, "1.02");
  EXPECT_EQ(rec.found[0].serial, "SN1");
  EXPECT_EQ(rec.found[0].product_id, 0x7100);
  EXPECT_EQ(rec.found[0].group, 0);
  EXPECT_EQ(rec.found[0].flags, 3u);
  EXPECT_EQ(rec.found[0].device.get(), good.get());
  EXPECT_EQ(rec.found[1].name, "Player");
  EXPECT_EQ(rec.found[1].firmware_version, "Unavailable");
  EXPECT_EQ(rec.found[1].serial, "");
  ASSERT_EQ(rec.finished.size(), 1u);
  EXPECT_EQ(rec.finished[0], std::make_pair(0, E_END_OF_FILE));
  // The records hold references to their devices. With them gone, and the temporary library
  // destroyed after the scan, a count of 1 shows that neither the job nor the listener kept one.
  rec.found.clear();
  for (auto* d : {good.get(), unavailable.get(), mute.get(), busy.get()}) EXPECT_EQ(d->RefCountForTesting(), 1);
}

TEST_F(WorkerTest, ScanJobWalksGroupsAndEndsWithoutAFinder) {
  ChannelScript other;
  other.product_id = 0x5210;
  RefPtr<FakeDevice> x17(new FakeDevice), disk(new FakeDevice(other));
  std::vector<int32_t> asked;
  Recorder rec;
  // The single zero after 0x7100 raises the group to 1 for 0x5210, and the pair of zeros ends the
  // list.
  RunScanJob(FinderOf({x17, disk}, &asked, {0x7100, 0, 0x5210, 0, 0}), &rec);
  EXPECT_EQ(asked, (std::vector<int32_t>{0x7100, 0x5210}));
  ASSERT_EQ(rec.found.size(), 2u);
  EXPECT_EQ(rec.found[0].group, 0);
  EXPECT_EQ(rec.found[1].group, 1);
  EXPECT_EQ(rec.finished.back(), std::make_pair(0, E_END_OF_FILE));

  Recorder none;
  // A search that finds nobody ends like any complete scan, with E_END_OF_FILE and no records.
  RunScanJob(FinderOf({}, nullptr), &none);
  EXPECT_TRUE(none.found.empty());
  EXPECT_EQ(none.finished, (std::vector<std::pair<int32_t, HRESULT>>{{0, E_END_OF_FILE}}));

  Recorder no_finder;
  // A default library has an empty create_finder. The job must still send its one finish report,
  // this time with a failure, or the page would wait forever.
  RunScanJob(WorkerLibrary{}, &no_finder);
  ASSERT_EQ(no_finder.finished.size(), 1u);
  EXPECT_EQ(no_finder.finished[0].first, 0);
  EXPECT_TRUE(Failed(no_finder.finished[0].second));
}

TEST(FirmwareResource, TheBuildsImageIsEmbeddedUnchanged) {
  ResourceBytes image;
  ASSERT_EQ(FindResource("FIRMWARE", 8269, &image), S_OK);
  ASSERT_NE(image.data, nullptr);
  std::ifstream in(OSTAK_TEST_FIRMWARE_FILE, std::ios::binary);
  ASSERT_TRUE(in) << OSTAK_TEST_FIRMWARE_FILE;
  std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(image.size, file.size());
  EXPECT_EQ(std::memcmp(image.data, file.data(), file.size()), 0);
  if (OSTAK_TEST_FIRMWARE_IS_STANDIN) {
    EXPECT_EQ(image.size, 2236416u);  // 273 blocks of 8192 bytes
    EXPECT_EQ(std::memcmp(image.data, "OSTAK-X17-STANDIN\n", 18), 0);
  }
  // The code tells a missing id under a known type, 0x80070716, from a type that has no resources
  // at all, 0x80070715.
  EXPECT_EQ(FindResource("FIRMWARE", 8270, &image), static_cast<HRESULT>(0x80070716));
  EXPECT_EQ(FindResource("AVI", 8270, &image), static_cast<HRESULT>(0x80070715));
}

// One row of the upgrade table: what the player claims and answers, what the record asks for, and
// the result and device calls that must follow. An empty calls list means the job has to stop
// before it formats or sends anything.
struct UpgradeCase {
  const char* what;
  std::string capabilities;
  int32_t group;
  uint32_t flags;
  HRESULT format_result;
  HRESULT upgrade_result;
  HRESULT expected;
  std::vector<std::string> calls;
};

TEST_F(WorkerTest, UpgradeJobTable) {
  const UpgradeCase cases[] = {
      {"success", ";firmware;", 0, 3, S_OK, S_OK, S_OK, {"upgrade"}},
      {"no firmware token", ";format;playlists;", 0, 3, S_OK, S_OK, E_NOT_FIRMWARE_MODE, {}},
      {"no capabilities", "", 0, 3, S_OK, S_OK, E_NOT_FIRMWARE_MODE, {}},
      {"group 1 has no image", ";firmware;", 1, 3, S_OK, S_OK, static_cast<HRESULT>(0x80070716), {}},
      {"format first", ";firmware;", 0, 0x103, S_OK, S_OK, S_OK, {"format", "upgrade"}},
      {"failed format does not stop", ";firmware;", 0, 0x103, E_FAIL, S_OK, S_OK, {"format", "upgrade"}},
      {"player refuses", ";firmware;", 0, 3, S_OK, E_PLAYER_IN_USE, E_PLAYER_IN_USE, {"upgrade"}},
  };
  ResourceBytes image;
  ASSERT_EQ(FindResource("FIRMWARE", 8269, &image), S_OK);
  for (const UpgradeCase& c : cases) {
    ChannelScript script;
    script.capabilities = c.capabilities;
    script.format_result = c.format_result;
    script.upgrade_result = c.upgrade_result;
    // Sets how many progress reports the fake upgrade makes; the expected counts below are built
    // on this number.
    script.progress_blocks = 273;
    RefPtr<FakeDevice> device(new FakeDevice(script));
    PlayerRecord record;
    record.device = device;
    record.group = c.group;
    record.flags = c.flags;
    Recorder rec;
    RunUpgradeJob(record, &rec);
    // Exactly one finish report per job, on the failing paths too.
    ASSERT_EQ(rec.finished.size(), 1u) << c.what;
    EXPECT_EQ(rec.finished[0], std::make_pair(1, c.expected)) << c.what;
    EXPECT_EQ(device->log.calls, c.calls) << c.what;
    // Rows that stop before the transfer must not have shown any progress either.
    if (!device->log.upgrades) {
      EXPECT_TRUE(rec.progress.empty()) << c.what;
      continue;
    }
    // Also holds for the rows with flags 0x103: the format bit is masked off before the flags
    // reach the player.
    EXPECT_EQ(device->log.upgrade_flags, 3u) << c.what;
    ASSERT_EQ(device->log.image.size(), image.size) << c.what;
    EXPECT_EQ(std::memcmp(device->log.image.data(), image.data, image.size), 0) << c.what;
    // Formatting adds one report of its own through the same sink, so those rows expect 274 and
    // the others 273.
    size_t expected_progress = 273 + (c.flags & 0x100 ? 1 : 0);  // every Progress, none merged
    EXPECT_EQ(rec.progress.size(), expected_progress) << c.what;
    EXPECT_EQ(rec.progress.back(), std::make_tuple(1, 273u, 273u)) << c.what;
  }

  Recorder busy_rec;
  RefPtr<FakeDevice> busy(new FakeDevice);
  busy->busy_opens = 1 << 30;
  PlayerRecord record;
  record.device = busy;
  // The open fails before the capabilities are read, and the job passes E_BUSY on as its result.
  RunUpgradeJob(record, &busy_rec);
  EXPECT_EQ(busy_rec.finished, (std::vector<std::pair<int32_t, HRESULT>>{{1, E_BUSY}}));
}

// A device whose OpenChannel waits until the test lets it go, to hold the worker in a job.
class GateDevice : public FakeDevice {
 public:
  // Runs on the worker thread. It announces under the mutex that the job has begun, then waits.
  // The wait releases the mutex, which lets the test take it to set open. Both sides share one
  // condition variable, so each waits with a predicate of its own.
  HRESULT OpenChannel(IChannel** channel) override {
    std::unique_lock<std::mutex> lock(m);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
    return FakeDevice::OpenChannel(channel);
  }
  std::mutex m;
  std::condition_variable cv;
  bool entered = false;
  bool open = false;
};

// Reports are posted to a receiver on the test's thread, so they are delivered only while that
// thread processes events; a plain sleep would never see them. The predicate is asked once more at
// the end, so a condition met just at the limit still counts.
template <typename Pred>
bool RunUntil(Pred pred) {
  // Bounded by time, not by rounds: a fast loop must still outwait the scan's 500 ms.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!pred() && std::chrono::steady_clock::now() < end) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return pred();
}

// The hook is a plain function pointer and cannot capture, so its calls are recorded in globals.
int g_end_process_calls = 0;
int g_end_process_code = -1;
// Returns instead of ending the process, which makes Terminate come back early and leaves the
// worker running for the rest of the test.
void RecordEndProcess(int exit_code) {
  ++g_end_process_calls;
  g_end_process_code = exit_code;
}

TEST_F(WorkerTest, ThreadRunsJobsAndReportsOnTheUserInterfaceThread) {
  CommandReceiver ui;
  QObject guard;
  Recorder rec;
  RefPtr<FakeDevice> device(new FakeDevice);
  auto thread = std::make_unique<CUpgradeThread>(FinderOf({device}, nullptr));
  thread->SetTargets(&ui, CallbackTarget{QPointer<QObject>(&guard), &rec});
  thread->Start();
  thread->PostScan();
  ASSERT_TRUE(RunUntil([&] { return !rec.finished.empty(); }));
  ASSERT_EQ(rec.found.size(), 1u);
  EXPECT_EQ(rec.finished[0], std::make_pair(0, E_END_OF_FILE));
  // A copy, because the records in rec are cleared before the reference count is checked.
  PlayerRecord chosen = rec.found[0];
  thread->PostUpgrade(chosen);
  ASSERT_TRUE(RunUntil([&] { return rec.finished.size() == 2; }));
  EXPECT_EQ(rec.finished[1], std::make_pair(1, S_OK));
  thread->Terminate(0);
  EXPECT_FALSE(thread->isRunning());
  // Each holder of the device lets go in turn: the recorded records, the chosen copy, and then the
  // thread, whose library keeps the device list. Only the test's own reference may remain.
  rec.found.clear();
  chosen.Reset();
  thread.reset();
  EXPECT_EQ(device->RefCountForTesting(), 1);
}

TEST_F(WorkerTest, TerminateDuringAJobEndsTheProcessAndSkipsLaterJobs) {
  CommandReceiver ui;
  QObject guard;
  Recorder rec;
  RefPtr<GateDevice> device(new GateDevice);
  // This library has no finder, so a scan that did run would still add a second finish report,
  // which the last count would catch.
  auto thread = std::make_unique<CUpgradeThread>(WorkerLibrary{});
  thread->SetTargets(&ui, CallbackTarget{QPointer<QObject>(&guard), &rec});
  auto old_hook = CUpgradeThread::end_process_hook;
  CUpgradeThread::end_process_hook = &RecordEndProcess;
  g_end_process_calls = 0;
  thread->Start();
  PlayerRecord record;
  record.device = device;
  thread->PostUpgrade(record);
  thread->PostScan();  // queued behind the upgrade
  {
    std::unique_lock<std::mutex> lock(device->m);
    // Once the device has been entered, in_job_ is certainly set, so the Terminate below must take
    // the hook's path. The predicate also covers a worker that got there first.
    device->cv.wait(lock, [&] { return device->entered; });
  }
  EXPECT_TRUE(thread->InJob());
  thread->Terminate(2);
  EXPECT_EQ(g_end_process_calls, 1);  // a real program would have ended here
  EXPECT_EQ(g_end_process_code, 2);   // with the exit code the sheet asked for
  {
    std::lock_guard<std::mutex> lock(device->m);
    device->open = true;
  }
  device->cv.notify_all();
  // The finish report is posted from inside the job and can arrive before LeaveJob clears the
  // flag. Waiting for both makes sure the next Terminate finds the worker idle.
  ASSERT_TRUE(RunUntil([&] { return !thread->InJob() && !rec.finished.empty(); }));
  thread->Terminate(2);  // now idle: a clean stop
  EXPECT_EQ(g_end_process_calls, 1);
  EXPECT_FALSE(thread->isRunning());
  // Delivers whatever is still queued for ui, so a late report from the scan could not escape the
  // count.
  QCoreApplication::sendPostedEvents(&ui);
  EXPECT_EQ(rec.finished.size(), 1u);  // the queued scan never ran
  // The hook is static and shared by all threads of this class, so the real one has to be back for
  // later tests.
  CUpgradeThread::end_process_hook = old_hook;
}

}  // namespace
}  // namespace ostak::wizard

namespace ostak::wizard {
namespace {

// The real end: the sheet closes while the worker is inside a job, and the process ends with
// the exit code the sheet gives (an interrupted upgrade's) instead of waiting for, or
// cancelling, the worker.
TEST(CUpgradeThreadDeathTest, ClosingDuringAJobEndsTheProcess) {
  // The threadsafe style runs the statement in a freshly started copy of the test program, instead
  // of forking one that may already have other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The hook is left alone here, so Terminate really ends the child with code 2. If it returned,
  // abort would end the child by a signal and the exit code check would fail. The message expected
  // on stderr shows that the child got as far as closing with the job under way.
  EXPECT_EXIT(
      {
        CommandReceiver ui;
        QObject guard;
        Recorder rec;
        RefPtr<GateDevice> device(new GateDevice);  // never let go: the job cannot end
        CUpgradeThread thread{WorkerLibrary{}};
        thread.SetTargets(&ui, CallbackTarget{QPointer<QObject>(&guard), &rec});
        thread.Start();
        PlayerRecord record;
        record.device = device;
        thread.PostUpgrade(record);
        {
          std::unique_lock<std::mutex> lock(device->m);
          device->cv.wait(lock, [&] { return device->entered; });
        }
        std::fprintf(stderr, "closing the sheet\n");
        thread.Terminate(2);
        std::fprintf(stderr, "still running\n");
        std::abort();
      },
      ::testing::ExitedWithCode(2), "closing the sheet");
}

}  // namespace
}  // namespace ostak::wizard
