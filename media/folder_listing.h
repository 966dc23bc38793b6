// Folder listing for the scan walk, and the read-ahead that runs the walk's listings and the
// tag reads of the files it will store on threads of their own, one step ahead of the scan.
//
// A scan spends its time in three kinds of work: listing folders and stating their entries (the
// kernel's), reading tags, and storing records with their index keys. The last must stay on the
// scan's thread, in walk order; the first two need nothing from it. FolderReadAhead walks the
// same tree in the same order as the scan (folders first, then names without regard to ASCII
// case; a folder reached twice is walked once) on a lister thread, with up to six helpers that
// list the folders it reaches next (a small tree at a time), and up to three readers that read
// the tags of each file its policy says the scan will read; it hands both over when the scan
// gets there. It is a cache, never a second opinion: what it has not prepared, or prepared for
// a walk that went another way, the scan does itself, and the first time the scan asks for a
// listing out of order (or waits kMostPatience for nothing) the read-ahead stops. It holds at
// most the listings, entries and tag sets its ReadAheadLimits allow, and kMaxPrefetched helper
// listings the scan has not taken, so memory is bounded by those and the folders' sizes, not
// by the tree's.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/attribute_set.h"
#include "core/object.h"
#include "core/result.h"

namespace ostak {

// One entry of a listed folder.
struct FolderEntry {
  std::string path;  // library path: the folder's path, a separator, the name
  std::string name;
  bool folder = false;
  bool stated = false;  // st holds the entry's status (links followed)
  struct stat st {};
  bool plain_folder = false;     // a folder that is no link, with its status
  bool tags_planned = false;     // the read-ahead reads this file's tags
  bool plan_later = false;       // listed before the policy could plan it (see IReadAheadPolicy)
  bool path_is_working = false;  // the policy found the path to be the one the walk works with
  uint64_t memo = 0;             // the read-ahead policy's note on the file for the walk (0: none)
};

// A folder's entries in walk order (folders first, then by name without regard to ASCII case),
// or the errno of a folder that cannot be listed.
struct FolderListing {
  std::string path;  // library path of the folder
  int error = 0;
  std::vector<FolderEntry> entries;
  bool plan_later = false;  // some of its files were listed before the policy could plan them
  bool planning = false;    // a read-ahead thread plans them now
};

using FolderIds = std::set<std::pair<dev_t, ino_t>>;

// Lists the folder at `host` (library path `path`): every entry but "." and ".." (and, with
// kScanSkipHidden, those whose names begin with '.'), each stated relative to the open folder.
void ListFolder(const std::string& path, const std::string& host, uint32_t flags, FolderListing* out);

// The host path of the entry `name` of the folder at `parent_host`.
std::string ChildHostPath(const std::string& parent_host, const std::string& name);

// The host path of a folder entry the walk descends into, and its status: a plain folder's
// follow from its parent's host path and listing; any other is mapped and stated again. False
// when it cannot be reached (*error: an HRESULT for the walk's OnError).
bool ReachFolderEntry(const FolderEntry& entry, const std::string& parent_host, std::string* host, struct stat* st,
                      HRESULT* error);

// What the read-ahead does for a file; both are called on its thread, so they may use only what
// the scan does not change while it runs.
class IReadAheadPolicy {
 public:
  // For a listed file (stated): sets tags_planned when the scan will read its tags, and may
  // leave the walk a note in memo (and path_is_working). False when the policy cannot plan yet
  // (what it needs is still being read): the file is planned again once Ready() answers true,
  // for its memo only (its tags are then left to the walk, whose order the reads keep).
  virtual bool Plan(FolderEntry* file) const = 0;
  virtual bool Ready() const { return true; }
  // Reads them, as the scan would.
  virtual HRESULT ReadTags(const std::string& path, RefPtr<IAttributeSet>* tags) const = 0;
  virtual ~IReadAheadPolicy() = default;
};

// How far the read-ahead may run ahead of the walk: listings and their entries not yet taken
// (a listing is let in while the queue is empty, however large), and tag sets not yet taken.
// The defaults let it list far enough ahead to hide the listing of a tree whose files the walk
// passes quickly (an unchanged rescan), in a few megabytes.
struct ReadAheadLimits {
  size_t listings = 4096;
  size_t entries = 16384;
  size_t tags = 512;
};

// Tests: the limits of every read-ahead started from now on without limits of its own (the
// walk's); null restores the defaults.
void SetReadAheadLimitsForTesting(const ReadAheadLimits* limits);

class FolderReadAhead {
 public:
  static constexpr unsigned kMaxTagReaders = 3;
  static constexpr size_t kWakeListings = 8;
  static constexpr std::chrono::seconds kMostPatience{5};

  // Starts at the root folder the walk has just stated and entered (its device and inode are in
  // the walk's set already). `policy` may be null: listings only. `limits` null: the defaults.
  FolderReadAhead(std::string root_path, std::string root_host, const struct stat& root_st, uint32_t flags,
                  const IReadAheadPolicy* policy, const ReadAheadLimits* limits = nullptr);
  ~FolderReadAhead();
  FolderReadAhead(const FolderReadAhead&) = delete;
  FolderReadAhead& operator=(const FolderReadAhead&) = delete;

  // The listing of the folder `path`, when it is the next one in walk order (waits for it);
  // false when the read-ahead has stopped, or now stops because the walk asked out of order.
  bool TakeListing(const std::string& path, FolderListing* out);
  // The tags read for a file whose entry had tags_planned (waits for them); false when they
  // were not read (the scan reads them itself).
  bool TakeTags(const std::string& path, HRESULT* result, RefPtr<IAttributeSet>* tags);
  // Takes a listing the walk is done with, for a tag reader with nothing to read to free (a
  // folder's entries are many small allocations); leaves it to the caller when no reader will.
  void Discard(FolderListing&& listing);

 private:
  // One file's tags, read by whichever reader claims it first.
  struct TagJob {
    std::string path;
    bool claimed = false;
    bool done = false;
    HRESULT result = S_OK;
    RefPtr<IAttributeSet> tags;
  };
  // A folder the lister will reach soon, listed (its files planned) beforehand by a helper,
  // with the plain folders under it in walk order while kSubtreeListings allow: one hand-over
  // for a small tree (an artist's albums) instead of one per folder.
  struct Prefetch {
    std::string path;
    std::string host;
    bool started = false;  // a helper lists it, or the lister took it back to list it itself
    bool done = false;
    std::vector<FolderListing> listings;  // the folder's first
  };
  void List();
  void ReadTagsLoop();
  void HelpLoop();
  // Lists a folder and plans its files.
  void ListAndPlan(const std::string& path, const std::string& host, FolderListing* out) const;
  // With mutex_ held, once the policy is ready: a queued listing (after the walk's next one)
  // with files listed before it was, marked as being planned; null when there is none.
  FolderListing* ClaimUnplanned();
  // Plans a claimed listing's files without the lock (the tag readers while they have nothing
  // to read, the lister while it waits for room).
  void PlanClaimed(FolderListing* listing, std::unique_lock<std::mutex>& hold);
  void PlanQueued(std::unique_lock<std::mutex>& hold);
  // With prefetch_mutex_ held: offers the plain subfolders of a listing the lister made to the
  // helpers, but the first, which the lister lists next itself.
  void Offer(const FolderListing& listing, const std::string& host);
  // With prefetch_mutex_ held: offers folders (library path, host path), the last on top.
  void OfferFolders(std::vector<std::pair<std::string, std::string>>& folders);
  // Appends the plain folders of a listing (all, or all but the first) as (library path, host
  // path), in reverse walk order: the next one walked comes last, on top of a stack.
  static void AppendPlainSubfolders(const FolderListing& listing, const std::string& host, bool but_first,
                                    std::vector<std::pair<std::string, std::string>>* out);
  // With prefetch_mutex_ held: that many listings fewer count against kMaxPrefetched.
  void ReleasePrefetched(size_t listings);
  // Lists a folder a helper took and the plain folders under it, in walk order, while the
  // budget lasts; the folders it did not reach are left in *rest, the next one walked last.
  void ListSubtree(const std::string& path, const std::string& host, std::vector<FolderListing>* listings,
                   std::vector<std::pair<std::string, std::string>>* rest) const;
  // The listing of `path` when a helper made or is making it (waits for it), the rest of the
  // helper's listings kept for the lister in subtree_; false when the lister lists it itself.
  bool TakePrefetched(const std::string& path, FolderListing* out);
  // Lists `path` and everything under it, in walk order; false once stopped.
  bool Produce(const std::string& path, const std::string& host);
  bool Push(FolderListing listing);
  bool Push(std::string file);
  // With the lock held: the lister waits for room in a queue (the walk is woken first).
  void WaitForRoom(std::unique_lock<std::mutex>& hold, bool listings, const std::function<bool()>& room);
  void WakeLister();
  // The walk sleeps until a thread wakes it: false (and the read-ahead stopped) when none did
  // within kMostPatience.
  bool WaitForThreads(std::unique_lock<std::mutex>& hold);
  void Stop();
  // With mutex_ held: stops the lister and the readers (the walk, the caller, goes on alone).
  void StopHeld();

  const std::string root_path_;
  const std::string root_host_;
  const uint32_t flags_;
  const IReadAheadPolicy* const policy_;
  const ReadAheadLimits limits_;
  FolderIds visited_;  // the listing thread's own
  // The lister's own: listings of folders under one it took from a helper, by library path.
  std::unordered_map<std::string, FolderListing> subtree_;

  std::mutex mutex_;
  // Each side sleeps on its own condition and is woken only when it can go on: the walk once a
  // few listings are ready (or the lister is held up, or done) or its file's tags are read; the
  // lister once the queues have room again; a reader when there is a file to read.
  std::condition_variable for_walk_;
  std::condition_variable for_lister_;
  std::condition_variable for_readers_;
  bool walk_waits_ = false;
  bool lister_waits_ = false;           // for room in either queue
  bool lister_waits_listings_ = false;  // for room in the listings queue
  unsigned readers_waiting_ = 0;
  std::deque<FolderListing> listings_;
  size_t listed_entries_ = 0;  // the entries of listings_
  size_t plan_later_ = 0;      // listings_ with files to plan again
  size_t planned_front_ = 0;   // leading listings_ known to have none
  bool readers_woken_to_plan_ = false;
  // Tag jobs in walk order: the front ones done or being read, the rest waiting for a reader.
  std::deque<std::shared_ptr<TagJob>> jobs_;
  // Listings the walk is done with, freed by a reader once there are kFreeSpent of them; the
  // walk frees its own while kMostSpent wait.
  static constexpr size_t kFreeSpent = 16;
  static constexpr size_t kMostSpent = 64;
  std::vector<FolderListing> spent_;
  bool listed_ = false;   // the listing thread has walked everything
  bool stopped_ = false;  // stop now
  std::vector<std::thread> threads_;

  // The listing helpers' side, under a lock of its own. At most kMaxPrefetched listings (and
  // the subtrees being listed) are made and not yet taken, and at most kMaxOffered folders
  // wait for a helper.
  static constexpr size_t kMaxPrefetched = 256;
  static constexpr size_t kSubtreeListings = 16;
  static constexpr size_t kMaxOffered = 4096;
  static constexpr unsigned kMaxListHelpers = 6;
  std::mutex prefetch_mutex_;
  // Helpers sleep until a folder is offered (or room is made); the lister, when it waits for a
  // helper's listing, until that one is done.
  std::condition_variable for_helpers_;
  std::condition_variable for_prefetch_;
  unsigned helpers_waiting_ = 0;
  const Prefetch* lister_waits_for_ = nullptr;
  std::unordered_map<std::string, std::shared_ptr<Prefetch>> prefetched_;  // by library path
  std::vector<std::shared_ptr<Prefetch>> offered_;                         // the top is listed first
  size_t prefetch_ready_ = 0;
  bool prefetch_stopped_ = false;
};

}  // namespace ostak
