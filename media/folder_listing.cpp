// Folder listing for the scan walk and its read-ahead thread (see folder_listing.h).
#include "media/folder_listing.h"

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <system_error>

#include "core/paths.h"
#include "host/last_error.h"
#include "media/file_scan.h"
#include "media/file_source.h"

namespace ostak {
namespace {

std::atomic<bool (*)(const std::string&)> g_list_fault{nullptr};
// Set by tests only, before a walk starts.
const ReadAheadLimits* g_limits = nullptr;

// ASCII case only, whatever the C locale: the walk's order is that of the players' FAT volumes.
int LowerByte(unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }

bool LessNoCase(std::string_view a, std::string_view b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return LowerByte(static_cast<unsigned char>(x)) < LowerByte(static_cast<unsigned char>(y));
  });
}

DIR* OpenFolder(const std::string& path, const std::string& host) {
  bool (*fails)(const std::string&) = g_list_fault.load();
  if (fails != nullptr && fails(path)) {
    errno = EIO;
    return nullptr;
  }
  return opendir(host.c_str());
}

}  // namespace

std::string ChildHostPath(const std::string& parent_host, const std::string& name) {
  std::string host = parent_host;
  if (host.empty() || host.back() != '/') host.push_back('/');
  return host += name;
}

void SetScanListFaultForTesting(bool (*fails)(const std::string& library_path)) { g_list_fault = fails; }

void SetReadAheadLimitsForTesting(const ReadAheadLimits* limits) {
  static ReadAheadLimits held;
  if (limits != nullptr) held = *limits;
  g_limits = limits ? &held : nullptr;
}

void ListFolder(const std::string& path, const std::string& host, uint32_t flags, FolderListing* out) {
  out->path = path;
  out->error = 0;
  out->entries.clear();
  DIR* dir = OpenFolder(path, host);
  if (dir == nullptr) {
    out->error = errno ? errno : ENOENT;
    return;
  }
  const std::string prefix = WithTrailingSeparator(path);
  while (true) {
    errno = 0;
    const dirent* d = readdir(dir);
    if (d == nullptr) break;
    std::string entry = d->d_name;
    if (IsDotEntry(entry)) continue;
    if ((flags & kScanSkipHidden) && entry[0] == '.') continue;
    FolderEntry e;
    // Relative to the open folder: the same answer as stat of the full path, without the
    // kernel walking that path again for every entry.
    e.stated = fstatat(dirfd(dir), entry.c_str(), &e.st, 0) == 0;
    e.folder = e.stated ? S_ISDIR(e.st.st_mode) : d->d_type == DT_DIR;
    e.plain_folder = e.stated && e.folder && d->d_type == DT_DIR;
    e.path = prefix + entry;
    e.name = std::move(entry);
    out->entries.push_back(std::move(e));
  }
  closedir(dir);
  // Every path of the folder begins with the same prefix, so the names decide the order.
  std::stable_sort(out->entries.begin(), out->entries.end(), [](const FolderEntry& a, const FolderEntry& b) {
    if (a.folder != b.folder) return a.folder;
    return LessNoCase(a.name, b.name);
  });
}

bool ReachFolderEntry(const FolderEntry& entry, const std::string& parent_host, std::string* host, struct stat* st,
                      HRESULT* error) {
  if (entry.plain_folder) {
    *host = ChildHostPath(parent_host, entry.name);
    *st = entry.st;
    return true;
  }
  if (!LibraryPathToHost(entry.path, host)) {
    *error = HResultFromWin32(host::ERROR_PATH_NOT_FOUND);
    return false;
  }
  if (stat(host->c_str(), st) != 0) {
    *error = HResultFromErrno(errno ? errno : ENOENT);
    return false;
  }
  return true;
}

// ---- FolderReadAhead ------------------------------------------------------------------------

FolderReadAhead::FolderReadAhead(std::string root_path, std::string root_host, const struct stat& root_st,
                                 uint32_t flags, const IReadAheadPolicy* policy, const ReadAheadLimits* limits)
    : root_path_(std::move(root_path)),
      root_host_(std::move(root_host)),
      flags_(flags),
      policy_(policy),
      limits_(limits     ? *limits
              : g_limits ? *g_limits
                         : ReadAheadLimits{}) {
  visited_.insert({root_st.st_dev, root_st.st_ino});
  // Without threads (the process may not start more) the walk simply does everything itself.
  try {
    threads_.emplace_back([this] { List(); });
    const unsigned cores = std::thread::hardware_concurrency();
    if (policy_ != nullptr) {
      const unsigned readers = std::clamp(cores > 2 ? cores - 2 : 1u, 1u, kMaxTagReaders);
      for (unsigned i = 0; i < readers; ++i) threads_.emplace_back([this] { ReadTagsLoop(); });
    }
    // Listing is the kernel's work on many small folders: each helper lists another folder the
    // lister reaches next. One helper alone only adds a hand-over to each folder, so there are
    // none or at least two.
    const unsigned spare = cores > 2 ? cores - 2 : 0;
    const unsigned helpers = spare >= 2 ? std::min(spare, kMaxListHelpers) : 0;
    for (unsigned i = 0; i < helpers; ++i) threads_.emplace_back([this] { HelpLoop(); });
  } catch (const std::system_error&) {
    Stop();  // those that started see it and end
  }
}

FolderReadAhead::~FolderReadAhead() {
  Stop();
  for (std::thread& t : threads_) t.join();
}

void FolderReadAhead::Stop() {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    StopHeld();
    for_walk_.notify_all();
  }
  std::lock_guard<std::mutex> hold(prefetch_mutex_);
  prefetch_stopped_ = true;
  for_helpers_.notify_all();
  for_prefetch_.notify_all();
}

void FolderReadAhead::StopHeld() {
  stopped_ = true;
  for_lister_.notify_all();
  for_readers_.notify_all();
}

void FolderReadAhead::List() {
  Produce(root_path_, root_host_);
  {
    std::lock_guard<std::mutex> hold(mutex_);
    listed_ = true;
    for_walk_.notify_all();
    for_readers_.notify_all();
  }
  std::lock_guard<std::mutex> hold(prefetch_mutex_);
  prefetch_stopped_ = true;  // nothing more will be taken
  for_helpers_.notify_all();
}

void FolderReadAhead::ListAndPlan(const std::string& path, const std::string& host, FolderListing* out) const {
  ListFolder(path, host, flags_, out);
  if (policy_ == nullptr) return;
  for (FolderEntry& e : out->entries) {
    if (!e.folder && e.stated && !policy_->Plan(&e)) e.plan_later = out->plan_later = true;
  }
}

FolderListing* FolderReadAhead::ClaimUnplanned() {
  if (plan_later_ == 0 || stopped_ || policy_ == nullptr || !policy_->Ready()) return nullptr;
  // The walk's next listing is left to it: it is about to be taken.
  size_t i = std::max<size_t>(planned_front_, 1);
  while (i < listings_.size() && !listings_[i].plan_later) ++i;
  planned_front_ = i;
  for (; i < listings_.size(); ++i) {
    FolderListing& listing = listings_[i];
    if (listing.plan_later && !listing.planning) {
      listing.planning = true;
      return &listing;
    }
  }
  return nullptr;
}

void FolderReadAhead::PlanClaimed(FolderListing* listing, std::unique_lock<std::mutex>& hold) {
  // The walk only takes from the front, and waits for a listing being planned when it gets
  // there: the listing stays where it is while it is planned without the lock.
  hold.unlock();
  for (FolderEntry& e : listing->entries) {
    if (!e.plan_later) continue;
    e.plan_later = false;
    policy_->Plan(&e);
    e.tags_planned = false;  // no read is queued for it: the walk reads its tags
  }
  hold.lock();
  listing->plan_later = false;
  listing->planning = false;
  --plan_later_;
  if (walk_waits_) for_walk_.notify_one();
}

void FolderReadAhead::PlanQueued(std::unique_lock<std::mutex>& hold) {
  while (FolderListing* listing = ClaimUnplanned()) PlanClaimed(listing, hold);
}

void FolderReadAhead::AppendPlainSubfolders(const FolderListing& listing, const std::string& host, bool but_first,
                                            std::vector<std::pair<std::string, std::string>>* out) {
  // Links are left to the lister: a helper never follows one, so it cannot loop.
  const size_t from = out->size();
  bool first = true;
  for (const FolderEntry& e : listing.entries) {
    if (!e.folder || !e.plain_folder) continue;
    if (!(first && but_first)) out->emplace_back(e.path, ChildHostPath(host, e.name));
    first = false;
  }
  std::reverse(out->begin() + static_cast<std::ptrdiff_t>(from), out->end());  // the next one walked last
}

void FolderReadAhead::Offer(const FolderListing& listing, const std::string& host) {
  if (flags_ & kScanNoDescend) return;
  std::vector<std::pair<std::string, std::string>> folders;
  AppendPlainSubfolders(listing, host, true, &folders);
  OfferFolders(folders);
}

void FolderReadAhead::ReleasePrefetched(size_t listings) {
  // Every helper held up by the bound looks again: a subtree frees less room than a helper
  // holds for one, so waking one would leave the others asleep while there is room for them.
  const bool was_full = prefetch_ready_ >= kMaxPrefetched;
  prefetch_ready_ -= listings;
  if (was_full && prefetch_ready_ < kMaxPrefetched && helpers_waiting_ != 0) for_helpers_.notify_all();
}

void FolderReadAhead::OfferFolders(std::vector<std::pair<std::string, std::string>>& folders) {
  size_t offered = 0;
  for (auto& [path, host] : folders) {
    if (offered_.size() >= kMaxOffered || prefetched_.count(path)) continue;
    auto prefetch = std::make_shared<Prefetch>();
    prefetch->path = std::move(path);
    prefetch->host = std::move(host);
    prefetched_.emplace(prefetch->path, prefetch);
    offered_.push_back(std::move(prefetch));
    ++offered;
  }
  // As many idle helpers as there are new folders for them.
  for (unsigned i = 0; i < std::min<size_t>(offered, helpers_waiting_); ++i) for_helpers_.notify_one();
}

void FolderReadAhead::ListSubtree(const std::string& path, const std::string& host,
                                  std::vector<FolderListing>* listings,
                                  std::vector<std::pair<std::string, std::string>>* rest) const {
  // Depth first with the next folder walked on top: the listings come in walk order.
  std::vector<std::pair<std::string, std::string>>& pending = *rest;
  pending.emplace_back(path, host);
  while (!pending.empty() && listings->size() < kSubtreeListings) {
    const auto [folder, folder_host] = std::move(pending.back());
    pending.pop_back();
    FolderListing& listing = listings->emplace_back();
    ListAndPlan(folder, folder_host, &listing);
    if (!(flags_ & kScanNoDescend)) AppendPlainSubfolders(listing, folder_host, false, &pending);
  }
}

void FolderReadAhead::HelpLoop() {
  std::unique_lock<std::mutex> hold(prefetch_mutex_);
  while (true) {
    const auto ready = [&] { return prefetch_stopped_ || (!offered_.empty() && prefetch_ready_ < kMaxPrefetched); };
    if (!ready()) {
      ++helpers_waiting_;
      for_helpers_.wait(hold, ready);
      --helpers_waiting_;
    }
    if (prefetch_stopped_) return;
    std::shared_ptr<Prefetch> next = std::move(offered_.back());
    offered_.pop_back();
    if (next->started) continue;  // the lister took it back
    next->started = true;
    prefetch_ready_ += kSubtreeListings;  // at most what the subtree holds, until it is known
    hold.unlock();
    std::vector<FolderListing> listings;
    std::vector<std::pair<std::string, std::string>> rest;
    ListSubtree(next->path, next->host, &listings, &rest);
    hold.lock();
    ReleasePrefetched(kSubtreeListings - listings.size());
    next->listings = std::move(listings);
    next->done = true;
    if (lister_waits_for_ == next.get()) for_prefetch_.notify_one();
    OfferFolders(rest);
  }
}

bool FolderReadAhead::TakePrefetched(const std::string& path, FolderListing* out) {
  std::unique_lock<std::mutex> hold(prefetch_mutex_);
  const auto it = prefetched_.find(path);
  if (it == prefetched_.end()) return false;
  const std::shared_ptr<Prefetch> prefetch = it->second;
  prefetched_.erase(it);
  if (!prefetch->started) {
    prefetch->started = true;  // the lister is as near: it lists the folder itself
    return false;
  }
  if (!prefetch->done && !prefetch_stopped_) {
    lister_waits_for_ = prefetch.get();
    for_prefetch_.wait(hold, [&] { return prefetch->done || prefetch_stopped_; });
    lister_waits_for_ = nullptr;
  }
  if (!prefetch->done) return false;
  std::vector<FolderListing>& listings = prefetch->listings;
  ReleasePrefetched(listings.size());
  hold.unlock();
  *out = std::move(listings.front());
  for (size_t i = 1; i < listings.size(); ++i) {
    std::string key = listings[i].path;
    subtree_.emplace(std::move(key), std::move(listings[i]));
  }
  return true;
}

void FolderReadAhead::ReadTagsLoop() {
  std::unique_lock<std::mutex> hold(mutex_);
  while (true) {
    std::shared_ptr<TagJob> job;
    FolderListing* unplanned = nullptr;
    const auto ready = [&] {
      if (stopped_ || spent_.size() >= kFreeSpent) return true;
      for (const auto& j : jobs_) {
        if (!j->claimed) {
          job = j;
          return true;
        }
      }
      unplanned = ClaimUnplanned();
      return unplanned != nullptr || listed_;
    };
    if (!ready()) {
      ++readers_waiting_;
      for_readers_.wait(hold, ready);
      --readers_waiting_;
    }
    if (!stopped_ && spent_.size() >= kFreeSpent) {
      std::vector<FolderListing> spent;
      spent.swap(spent_);
      hold.unlock();
      spent.clear();
      hold.lock();
      continue;
    }
    if (unplanned != nullptr) {
      PlanClaimed(unplanned, hold);
      continue;
    }
    if (job == nullptr) return;
    job->claimed = true;
    hold.unlock();
    RefPtr<IAttributeSet> tags;
    const HRESULT result = policy_->ReadTags(job->path, &tags);
    hold.lock();
    job->result = result;
    job->tags = std::move(tags);
    job->done = true;
    if (walk_waits_ && !jobs_.empty() && jobs_.front() == job) for_walk_.notify_one();
  }
}

void FolderReadAhead::WaitForRoom(std::unique_lock<std::mutex>& hold, bool listings,
                                  const std::function<bool()>& room) {
  if (room()) return;
  PlanQueued(hold);  // while there is no room, the lister plans what it listed early
  if (room()) return;
  lister_waits_ = true;
  lister_waits_listings_ = listings;
  // Whatever is ready goes to a waiting walk now rather than when a batch is full.
  if (walk_waits_) for_walk_.notify_one();
  for_lister_.wait(hold, [&] { return stopped_ || room(); });
  lister_waits_ = false;
  lister_waits_listings_ = false;
}

bool FolderReadAhead::WaitForThreads(std::unique_lock<std::mutex>& hold) {
  if (for_walk_.wait_for(hold, kMostPatience) == std::cv_status::no_timeout) return true;
  // Nothing came for that long (a folder or file that takes that long to read, or a walk the
  // threads cannot follow): the walk goes on by itself.
  walk_waits_ = false;
  StopHeld();
  return false;
}

void FolderReadAhead::WakeLister() {
  // Once the queue it waits for is half empty, so that it is not woken for every item.
  if (!lister_waits_) return;
  if (lister_waits_listings_ ? listings_.size() <= limits_.listings / 2 && listed_entries_ <= limits_.entries / 2
                             : jobs_.size() <= limits_.tags / 2) {
    for_lister_.notify_one();
  }
}

bool FolderReadAhead::Produce(const std::string& path, const std::string& host) {
  FolderListing listing;
  if (const auto it = subtree_.find(path); it != subtree_.end()) {
    listing = std::move(it->second);
    subtree_.erase(it);
  } else if (!TakePrefetched(path, &listing)) {
    ListAndPlan(path, host, &listing);
    // The helpers list this folder's subfolders after the first, which the lister reaches
    // next; a helper listed those of the folders it listed, or offered them.
    std::lock_guard<std::mutex> hold(prefetch_mutex_);
    Offer(listing, host);
  }
  // What the walk below needs of this listing once it is handed over.
  std::vector<FolderEntry> folders;
  std::vector<std::string> planned;
  for (const FolderEntry& e : listing.entries) {
    if (e.folder) {
      if (!(flags_ & kScanNoDescend)) folders.push_back(e);
    } else if (e.tags_planned) {
      planned.push_back(e.path);
    }
  }
  if (!Push(std::move(listing))) return false;
  for (const FolderEntry& e : folders) {
    std::string child_host;
    struct stat st;
    HRESULT error = S_OK;
    // The walk sends an entry it cannot reach, or that is no folder after all, to its callbacks
    // and lists nothing for it; a folder reached before is not walked again.
    if (!ReachFolderEntry(e, host, &child_host, &st, &error) || !S_ISDIR(st.st_mode)) continue;
    if (!visited_.insert({st.st_dev, st.st_ino}).second) continue;
    if (!Produce(e.path, child_host)) return false;
  }
  // The walk reaches this folder's files after everything under its subfolders.
  for (std::string& file : planned) {
    if (!Push(std::move(file))) return false;
  }
  return true;
}

bool FolderReadAhead::Push(FolderListing listing) {
  std::unique_lock<std::mutex> hold(mutex_);
  WaitForRoom(hold, true, [&] {
    return listings_.empty() || (listings_.size() < limits_.listings && listed_entries_ < limits_.entries);
  });
  if (stopped_) return false;
  listed_entries_ += listing.entries.size();
  plan_later_ += listing.plan_later;
  listings_.push_back(std::move(listing));
  if (walk_waits_ && listings_.size() >= kWakeListings) for_walk_.notify_one();
  return true;
}

bool FolderReadAhead::Push(std::string file) {
  std::unique_lock<std::mutex> hold(mutex_);
  WaitForRoom(hold, false, [&] { return jobs_.size() < limits_.tags; });
  if (stopped_) return false;
  auto job = std::make_shared<TagJob>();
  job->path = std::move(file);
  jobs_.push_back(std::move(job));
  if (readers_waiting_ != 0) for_readers_.notify_one();
  return true;
}

bool FolderReadAhead::TakeListing(const std::string& path, FolderListing* out) {
  std::unique_lock<std::mutex> hold(mutex_);
  if (listings_.empty()) {
    walk_waits_ = true;
    while (!(stopped_ || listed_ || listings_.size() >= kWakeListings || (lister_waits_ && !listings_.empty()))) {
      // Tag jobs made while no listing waits are for files the walk has passed (every job made
      // before the listing it waits for is for a file before it in walk order): they go, so
      // the threads are never held up by them.
      if (listings_.empty() && !jobs_.empty()) {
        jobs_.clear();
        WakeLister();
      }
      if (!WaitForThreads(hold)) return false;
    }
    walk_waits_ = false;
  }
  if (stopped_ || listings_.empty()) return false;
  if (listings_.front().path != path) {
    StopHeld();  // the walk went another way: it lists for itself from here on
    return false;
  }
  while (listings_.front().planning) {
    walk_waits_ = true;
    for_walk_.wait(hold);  // PlanClaimed plans a listing's files and then wakes the walk
    walk_waits_ = false;
  }
  // Once the policy can plan, idle tag readers plan what was listed before it could.
  if (plan_later_ != 0 && !readers_woken_to_plan_ && readers_waiting_ != 0 && policy_->Ready()) {
    readers_woken_to_plan_ = true;
    for_readers_.notify_all();
  }
  *out = std::move(listings_.front());
  listings_.pop_front();
  listed_entries_ -= out->entries.size();
  plan_later_ -= out->plan_later;
  if (planned_front_ != 0) --planned_front_;
  WakeLister();
  return true;
}

void FolderReadAhead::Discard(FolderListing&& listing) {
  if (policy_ == nullptr) return;
  std::lock_guard<std::mutex> hold(mutex_);
  if (stopped_ || spent_.size() >= kMostSpent) return;
  spent_.push_back(std::move(listing));
  if (spent_.size() == kFreeSpent && readers_waiting_ != 0) for_readers_.notify_one();
}

bool FolderReadAhead::TakeTags(const std::string& path, HRESULT* result, RefPtr<IAttributeSet>* tags) {
  std::unique_lock<std::mutex> hold(mutex_);
  while (true) {
    // Jobs come in walk order: those before this file's are for files the walk passed.
    while (!jobs_.empty() && jobs_.front()->path != path) jobs_.pop_front();
    if (!jobs_.empty() && jobs_.front()->done) break;
    if (stopped_ || (jobs_.empty() && listed_)) return false;
    if (jobs_.empty() && lister_waits_listings_) {
      // The lister can make this file's job only once the walk takes listings it is not going
      // to take (it went another way): the read-ahead ends here.
      StopHeld();
      return false;
    }
    WakeLister();
    walk_waits_ = true;
    const bool woken = WaitForThreads(hold);
    walk_waits_ = false;
    if (!woken) return false;
  }
  *result = jobs_.front()->result;
  *tags = std::move(jobs_.front()->tags);
  jobs_.pop_front();
  WakeLister();
  return true;
}

}  // namespace ostak
