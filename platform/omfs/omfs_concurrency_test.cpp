// Two callers on one OMFS volume, on two threads, over a disk that answers busy (the scheduler's
// "device not free") to one caller's requests until the test lets it go: the held caller has
// given way in the middle of its work while the other runs. A read of bytes whose cache entry is
// still being read, a write into such an entry, and a check started while a write holds blocks it
// has allocated but not yet linked must each wait for the held caller instead of using its
// half-done state. Images come from the independent builder (tools/omfs_image.py), which checks
// them afterwards.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/fs/file_system.h"
#include "platform/omfs/omfs_driver.h"
#include "platform/omfs/volume_admin.h"
#include "platform/testdata/mem_fs.h"
#include "platform/time_service.h"
#include "testing/omfs_image_tool.h"

namespace ostak::platform::omfs {
namespace {

using ::ostak::test_support::TempDir;

// What marks the write after which a thread's requests are held.
using WriteMark = std::function<bool(const uint8_t* buffer, uint32_t length)>;

// A disk that reports itself busy to the requests of one thread while held.
class GatedDisk : public memfs::MemBlockDevice {
 public:
  GatedDisk() : MemBlockDevice("GATEDISK", 0, 0) {}
  bool IsFree() override {
    if (state_.load() != kHeld || std::this_thread::get_id() != held_thread_) return true;
    ++refused_;
    return false;
  }
  uint32_t Write(uint64_t pos, const void* buf, uint32_t len, uint32_t flags) override {
    if (state_.load() == kWaitingForMark && std::this_thread::get_id() == held_thread_ &&
        after_(static_cast<const uint8_t*>(buf), len))
      state_.store(kHeld);
    return MemBlockDevice::Write(pos, buf, len, flags);
  }
  // Holds the calling thread's requests: at once, or from the request after its first write that
  // `after` marks.
  void Hold(WriteMark after) {
    held_thread_ = std::this_thread::get_id();
    after_ = std::move(after);
    refused_ = 0;
    state_.store(after_ ? kWaitingForMark : kHeld);
  }
  void Release() { state_.store(kReleased); }
  // Whether a request of the held thread was turned away: it has given way.
  bool Refused() const { return refused_.load() > 0; }

 private:
  static constexpr int kIdle = 0, kWaitingForMark = 1, kHeld = 2, kReleased = 3;
  std::atomic<int> state_{kIdle};
  std::atomic<int> refused_{0};
  std::thread::id held_thread_;  // written by Hold before state_ leaves kIdle or kReleased
  WriteMark after_;
};

class OmfsConcurrencyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs_ = std::make_unique<IRFileSystem>(&time_, &devices_);
    ASSERT_EQ(fs_->AddMod(&omfs_), kOk);
  }
  void TearDown() override { fs_.reset(); }

  void Build(const std::string& geometry, const std::vector<std::string>& items) {
    std::string bytes;
    ASSERT_TRUE(test_support::BuildOmfsImage(dir_, geometry + " vol", items, &bytes)) << bytes;
    disk_.bytes.assign(bytes.begin(), bytes.end());
    ASSERT_EQ(fs_->Mount("GATEDISK:0", 0, disk_.bytes.size(), 0, nullptr, 0), kOk);
  }
  // The checker's listing of the disk, or "BAD ...".
  std::string Check() {
    return test_support::CheckOmfsImage(
        dir_, std::string_view(reinterpret_cast<const char*>(disk_.bytes.data()), disk_.bytes.size()));
  }
  FsHandle* Open(const char* path, uint32_t mode = kModeRead) {
    FsHandle* h = nullptr;
    EXPECT_EQ(fs_->Open(&h, path, nullptr, mode), kOk) << path;
    return h;
  }

  // Runs `held` on a thread whose device requests the disk refuses (from the request after the
  // write `after` marks, when given) until it has given way and `other` (on a second thread) has
  // either finished or blocked waiting for it; then lets the disk go and joins both. Answers
  // whether `other` finished before the disk was let go, that is, without waiting for the held
  // caller.
  bool RunHeldAgainst(const std::function<void()>& held, const std::function<void()>& other,
                      WriteMark after = nullptr) {
    std::atomic<bool> held_started{false}, held_done{false}, other_done{false};
    std::thread a([&] {
      disk_.Hold(after);
      held_started.store(true);
      held();
      held_done.store(true);
    });
    while (!held_started.load() || (!disk_.Refused() && !held_done.load()))
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(disk_.Refused()) << "the held caller never gave way";
    std::thread b([&] {
      other();
      other_done.store(true);
    });
    while (!other_done.load() && fs_->scheduler()->BlockedForTesting() == 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const bool finished_first = other_done.load();
    disk_.Release();
    a.join();
    b.join();
    return finished_first;
  }

  TempDir dir_{"omfs-concurrency"};
  TimeService time_;
  IRBlockDevice devices_;
  GatedDisk disk_;
  OmfsDriver omfs_;
  std::unique_ptr<IRFileSystem> fs_;
};

// A partial-block read takes a cache entry for a new block and gives way before its device read;
// a whole-block read of the same bytes waits for that read instead of copying the entry's old
// buffer; a whole-block write into it waits too, so the pending read cannot overwrite it.
TEST_F(OmfsConcurrencyTest, WholeBlockTransfersWaitForAnEntryWhoseReadIsInFlight) {
  // Blocks of 1024 bytes on a disk of 512-byte blocks: a cache entry holds two device blocks.
  Build("1024 100 1 1024 1", {"f:data:" + std::string(4096, 'Z')});  // 'Z' is 0x5A
  for (const bool write : {false, true}) {
    SCOPED_TRACE(write ? "write" : "read");
    FsHandle* a = Open("/root/vol/data");
    FsHandle* b = Open("/root/vol/data", write ? kModeRead | kModeWrite : kModeRead);
    ASSERT_TRUE(a && b);
    // A reads 10 bytes of the block's first device block; B moves the whole second one.
    const int64_t at = write ? 2048 : 1024;  // a block no earlier round has cached
    uint64_t position = 0;
    ASSERT_EQ(fs_->Seek(a, at + 100, 0, &position), kOk);
    ASSERT_EQ(fs_->Seek(b, at + 512, 0, &position), kOk);
    std::string part(10, '?'), whole(512, '?');
    PResult ra = kFsBadParameter, rb = kFsBadParameter;
    uint32_t na = 0, nb = 0;
    const std::string fresh(512, '\xC3');
    const bool unwaited = RunHeldAgainst(
        [&] { ra = fs_->ReadFile(a, part.data(), 10, &na); },
        [&] { rb = write ? fs_->WriteFile(b, fresh.data(), 512, &nb) : fs_->ReadFile(b, whole.data(), 512, &nb); });
    EXPECT_FALSE(unwaited);
    EXPECT_EQ(ra, kOk);
    EXPECT_EQ(part, std::string(10, 'Z'));  // read before the write began
    EXPECT_EQ(rb, kOk);
    EXPECT_EQ(nb, 512u);
    EXPECT_EQ(whole, write ? std::string(512, '?') : std::string(512, 'Z'));
    fs_->Close(a);
    fs_->Close(b);
  }
  ASSERT_EQ(fs_->Unmount("GATEDISK:0", 0, 0), kOk);
  const std::string content = std::string(2560, 'Z') + std::string(512, '\xC3') + std::string(1024, 'Z');
  std::string listing = Check();
  EXPECT_EQ(listing.find("BAD"), std::string::npos) << listing;
  ASSERT_EQ(fs_->Mount("GATEDISK:0", 0, disk_.bytes.size(), 0, nullptr, 0), kOk);
  FsHandle* h = Open("/root/vol/data");
  std::string back(4096, '?');
  uint32_t n = 0;
  ASSERT_EQ(fs_->ReadFile(h, back.data(), 4096, &n), kOk);
  EXPECT_EQ(back, content);  // the write was not lost to the pending read
  fs_->Close(h);
}

// A write into a file whose extent tables are full gives way inside Pop, after its re-spread has
// written the new continuation blocks and before the entry block links them: those blocks and the
// new data run are set in the live bitmap while the list on disk does not hold them. A check
// started then waits for the write to finish instead of freeing those blocks, so no later
// allocation hands them out a second time.
TEST_F(OmfsConcurrencyTest, ACheckWaitsForAWriteThatHoldsUnlinkedBlocks) {
  // 92 runs of one block and the end hole fill the entry block's table (34) and one continuation
  // block (59): the new run does not fit, and the re-spread makes two new continuation blocks.
  std::string source(92 * 1024, 0);
  for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<char>(i * 31 / 1024);
  ASSERT_TRUE(test_support::WriteFileBytes(dir_.File("src.bin"), source));
  Build("1024 600 1 1024 1", {"s:big:" + dir_.File("src.bin"), "f:small:x"});
  FsHandle* w = Open("/root/vol/big", kModeRead | kModeWrite);
  FsHandle* root = Open("/root/vol");
  ASSERT_TRUE(w && root);
  // Everything the write reads is in the cache first: its first device request is then the
  // write of the new continuation block that Pop's re-spread makes.
  std::string all(source.size(), '?');
  uint32_t n = 0;
  ASSERT_EQ(fs_->ReadFile(w, all.data(), static_cast<uint32_t>(all.size()), &n), kOk);
  ASSERT_EQ(all, source);
  uint64_t position = 0;
  ASSERT_EQ(fs_->Seek(w, 200 * 1024, 0, &position), kOk);  // far past the end: a new run
  const std::string tail(1024, 'T');
  PResult rw = kFsBadParameter, rc = kFsBadParameter;
  // Held from the request after the last new continuation block (the one whose next is none).
  const WriteMark last_continuation = [](const uint8_t* buffer, uint32_t length) {
    if (length != 1024 || buffer[17] != kTypeContinuation) return false;
    std::vector<uint8_t> copy(buffer, buffer + length);
    return ExtentTable(copy.data(), 1024, true).next() == kNone;
  };
  const bool unwaited = RunHeldAgainst([&] { rw = fs_->WriteFile(w, tail.data(), 1024, &n); },
                                       [&] { rc = fs_->Debug(root, kDebugCheck, 0, 0); }, last_continuation);
  EXPECT_FALSE(unwaited);
  EXPECT_EQ(rw, kOk);
  EXPECT_EQ(rc, kOk);
  fs_->Close(w);
  fs_->Close(root);
  // New files take blocks; none may be one the big file holds.
  for (int i = 0; i < 4; ++i) {
    FsHandle* h = nullptr;
    ASSERT_EQ(fs_->CreateFile(&h, ("/root/vol/n" + std::to_string(i)).c_str(), nullptr, kModeRead | kModeWrite), kOk);
    ASSERT_EQ(fs_->WriteFile(h, tail.data(), 1024, &n), kOk);
    fs_->Close(h);
  }
  ASSERT_EQ(fs_->Unmount("GATEDISK:0", 0, 0), kOk);
  const std::string listing = Check();
  EXPECT_EQ(listing.find("BAD"), std::string::npos) << listing;
}

}  // namespace
}  // namespace ostak::platform::omfs
