// The folder read-ahead: a walk over a tree larger than its queues sees every folder and file
// in the order of a walk without it; tags are handed over only for the file they were read for;
// a walk that stops early, goes another way, or never takes what was read ahead ends without
// waiting for ever.
#include "media/folder_listing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/attribute_bag.h"
#include "core/paths.h"
#include "media/file_scan.h"
#include "testing/temp_dir.h"

namespace ostak {
namespace {

namespace fs = std::filesystem;

// Reads every file's "tags" as its own name, and counts the reads.
class NamePolicy : public IReadAheadPolicy {
 public:
  bool Plan(FolderEntry* file) const override {
    file->tags_planned = file->name.find(".mp3") != std::string::npos;
    return true;
  }
  HRESULT ReadTags(const std::string& path, RefPtr<IAttributeSet>* tags) const override {
    ++reads;
    RefPtr<IAttributeSet> bag;
    AttributeBag::Create(&bag);
    bag->SetString("title", path);
    *tags = bag;
    return S_OK;
  }
  mutable std::atomic<int> reads{0};
};

// Limits that the test trees exceed, so that the read-ahead's queues fill and drain.
constexpr ReadAheadLimits kSmall{/*listings=*/16, /*entries=*/40, /*tags=*/8};

class FolderListingTest : public ::testing::Test {
 protected:
  // 150 folders (more than kSmall allows) of three files each, in nested groups; upper and
  // lower case names, so that the order is the walk's own.
  void SetUp() override {
    for (int g = 0; g < 5; ++g) {
      for (int f = 0; f < 30; ++f) {
        const fs::path dir = Root() / ("Group " + std::to_string(g)) / ((f % 2 ? "b" : "A") + std::to_string(f));
        fs::create_directories(dir);
        for (const char* name : {"x.mp3", "Y.mp3", "z.txt"}) std::ofstream(dir / name) << name;
      }
    }
  }
  fs::path Root() const { return temp_.path() / "tree"; }

  // The tree's library path ("C:\...").
  std::string Library() const { return LibraryPathOf(Root().string()); }
  // The walk without read-ahead: ListFolder, folders first, depth first.
  void Expected(const std::string& path, const std::string& host, std::vector<std::string>* out) {
    FolderListing listing;
    ListFolder(path, host, 0, &listing);
    out->push_back("enter " + path);
    for (const FolderEntry& e : listing.entries) {
      if (e.folder) {
        Expected(e.path, host + "/" + e.name, out);
      } else {
        out->push_back("file " + e.path);
      }
    }
  }

  test_support::TempDir temp_{"folder-listing"};
};

class Recorder : public IScanCallback {
 public:
  HRESULT OnFile(const std::string& path, const std::string&) override {
    calls.push_back("file " + path);
    return ++files == stop_after ? E_CANCELLED : S_OK;
  }
  HRESULT OnEnterDirectory(const std::string& path, const std::string&) override {
    calls.push_back("enter " + path);
    return S_OK;
  }
  std::vector<std::string> calls;
  size_t files = 0;
  size_t stop_after = 0;  // files; 0: never
};

TEST_F(FolderListingTest, AWalkLargerThanTheQueuesSeesWhatAWalkWithoutReadAheadSees) {
  std::vector<std::string> expected;
  Expected(Library(), Root().string(), &expected);
  ASSERT_EQ(expected.size(), 1u + 5 + 150 + 450);
  NamePolicy policy;
  for (const ReadAheadLimits* limits : {&kSmall, static_cast<const ReadAheadLimits*>(nullptr)}) {
    SetReadAheadLimitsForTesting(limits);
    for (const IReadAheadPolicy* with :
         {static_cast<const IReadAheadPolicy*>(nullptr), static_cast<const IReadAheadPolicy*>(&policy)}) {
      Recorder recorder;
      ASSERT_EQ(ScanDirectoryTree(&recorder, Library(), kScanReportFolder, with), S_OK);
      EXPECT_EQ(recorder.calls, expected);
    }
  }
  SetReadAheadLimitsForTesting(nullptr);
}

TEST_F(FolderListingTest, AWalkThatStopsEarlyEndsAtOnce) {
  NamePolicy policy;
  Recorder recorder;
  recorder.stop_after = 3;
  EXPECT_EQ(ScanDirectoryTree(&recorder, Library(), kScanReportFolder, &policy), E_CANCELLED);
}

// Drives a read-ahead by hand, as the walk does.
struct HandWalk {
  explicit HandWalk(const fs::path& root, const IReadAheadPolicy* policy) {
    struct stat st;
    ::stat(root.c_str(), &st);
    ahead = std::make_unique<FolderReadAhead>(LibraryPathOf(root.string()), root.string(), st, 0, policy, &kSmall);
  }
  std::unique_ptr<FolderReadAhead> ahead;
};

TEST_F(FolderListingTest, TagsGoOnlyToTheFileTheyWereReadForAndSkippedOnesDoNotHoldTheWalkUp) {
  // A folder of more files than the tag queue holds, none of which the walk takes.
  fs::create_directories(Root() / "Group 2" / "many");
  for (int i = 0; i < 30; ++i) std::ofstream(Root() / "Group 2" / "many" / ("m" + std::to_string(i) + ".mp3")) << i;
  NamePolicy policy;
  HandWalk walk(Root(), &policy);
  // Every listing taken in order; tags taken for one file in three (the others passed by).
  std::function<void(const std::string&)> visit = [&](const std::string& path) {
    FolderListing here;
    ASSERT_TRUE(walk.ahead->TakeListing(path, &here)) << path;
    for (const FolderEntry& e : here.entries) {
      if (e.folder) {
        visit(e.path);
      } else if (e.tags_planned && e.name == "Y.mp3") {
        HRESULT result = E_FAIL;
        RefPtr<IAttributeSet> tags;
        ASSERT_TRUE(walk.ahead->TakeTags(e.path, &result, &tags)) << e.path;
        EXPECT_EQ(result, S_OK);
        EXPECT_EQ(tags->GetString("title"), e.path);
      }
    }
  };
  visit(Library());
}

// A policy that cannot plan until it is told it can (a scan whose stored records are still
// being read): the files listed before then are planned again once it can, by the threads
// that have nothing else to do, for their notes only (no tags are read for them: the reads
// follow the walk's order), most of them before the walk gets there. A file the walk finds
// marked for reading always gets its tags.
class LatePolicy : public NamePolicy {
 public:
  bool Plan(FolderEntry* file) const override {
    if (!ready) return false;
    NamePolicy::Plan(file);
    file->memo = 1;
    return true;
  }
  bool Ready() const override { return ready; }
  std::atomic<bool> ready{false};
};

TEST_F(FolderListingTest, FilesListedBeforeThePolicyCouldPlanArePlannedOnceItCan) {
  LatePolicy policy;
  HandWalk walk(Root(), &policy);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the queues fill meanwhile
  policy.ready = true;
  int listings = 0, files = 0, noted = 0;
  std::function<void(const std::string&)> visit = [&](const std::string& path) {
    FolderListing here;
    ASSERT_TRUE(walk.ahead->TakeListing(path, &here)) << path;
    ++listings;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));  // a walk with work to do
    for (const FolderEntry& e : here.entries) {
      if (e.folder) {
        visit(e.path);
        continue;
      }
      if (listings > 4) {
        ++files;
        noted += e.memo != 0;
      }
      if (e.tags_planned) {
        HRESULT result = E_FAIL;
        RefPtr<IAttributeSet> tags;
        ASSERT_TRUE(walk.ahead->TakeTags(e.path, &result, &tags)) << e.path;
        EXPECT_EQ(tags->GetString("title"), e.path);
      }
    }
  };
  visit(Library());
  EXPECT_GT(files, 0);
  EXPECT_GT(noted, files / 2);
}

TEST_F(FolderListingTest, AWalkThatGoesAnotherWayStopsTheReadAhead) {
  NamePolicy policy;
  {
    // Asked for a listing out of order: no listing now or later.
    HandWalk walk(Root(), &policy);
    FolderListing listing;
    EXPECT_FALSE(walk.ahead->TakeListing(Library() + "\\Group 3", &listing));
    EXPECT_FALSE(walk.ahead->TakeListing(Library(), &listing));
  }
  {
    // The walk never takes the folders' listings but waits for the tags of a file after them:
    // the lister, its queue full, cannot get there, so the walk is told to read for itself.
    std::ofstream(Root() / "zz.mp3") << "zz";
    HandWalk walk(Root(), &policy);
    FolderListing listing;
    ASSERT_TRUE(walk.ahead->TakeListing(Library(), &listing));
    HRESULT result = S_OK;
    RefPtr<IAttributeSet> tags;
    EXPECT_FALSE(walk.ahead->TakeTags(Library() + "\\zz.mp3", &result, &tags));
  }
}

}  // namespace
}  // namespace ostak
