// The discovery registry and its process-wide instance (see discovery_registry.h).
#include "transport/net/discovery_registry.h"

#include <atomic>

namespace ostak {

namespace {
// Keeps announced URLs by service and key, each with an expiry time, and answers which are still
// live. One mutex guards the table in every method, so threads may share a registry. The
// process-wide pointer is atomic but not owning: whoever sets it must keep the registry alive
// while lookups can still use it.
std::atomic<DiscoveryRegistry*> g_registry{nullptr};
}

void DiscoveryRegistry::Announce(const std::string& service, const std::string& key, const std::string& url,
                                 const TimeValue& expiry) {
  std::lock_guard<std::mutex> guard(lock_);
  // Announcing the same key again replaces its URL and expiry, which is how an entry is renewed.
  services_[service][key] = Entry{url, expiry};
}

bool DiscoveryRegistry::Withdraw(const std::string& service, const std::string& key) {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = services_.find(service);
  // An unknown service and an unknown key both give false.
  return it != services_.end() && it->second.erase(key) > 0;
}

void DiscoveryRegistry::Clear() {
  std::lock_guard<std::mutex> guard(lock_);
  services_.clear();
}

bool DiscoveryRegistry::HasLiveEntry(const std::string& service, const std::string& url) {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = services_.find(service);
  if (it == services_.end()) return false;
  const TimeValue now = GetTimeNow();
  for (const auto& [key, entry] : it->second) {
    // Expired entries are passed over, not removed; they stay until withdrawn, replaced or
    // cleared.
    if (entry.url == url && TimeValueAfter(entry.expiry, now)) return true;
  }
  return false;
}

void DiscoveryRegistry::ListLiveEntries(const std::string& service, std::vector<std::string>* urls) {
  urls->clear();
  std::lock_guard<std::mutex> guard(lock_);
  auto it = services_.find(service);
  if (it == services_.end()) return;
  const TimeValue now = GetTimeNow();
  for (const auto& [key, entry] : it->second) {
    if (TimeValueNotBefore(entry.expiry, now)) urls->push_back(entry.url);
  }
}

DiscoveryRegistry* GetDiscoveryRegistry() { return g_registry.load(); }
void SetDiscoveryRegistry(DiscoveryRegistry* registry) { g_registry.store(registry); }

bool IsDeviceAnnounced(const std::string& service, const std::string& url, DiscoveryRegistry* registry) {
  // A registry passed in wins over the process-wide one; with neither, the answer is false.
  DiscoveryRegistry* r = registry != nullptr ? registry : GetDiscoveryRegistry();
  return r != nullptr && r->HasLiveEntry(service, url);
}

void ListAnnouncedDevices(const std::string& service, std::vector<std::string>* urls, DiscoveryRegistry* registry) {
  // Cleared here as well, so the list is empty when there is no registry to ask.
  urls->clear();
  DiscoveryRegistry* r = registry != nullptr ? registry : GetDiscoveryRegistry();
  if (r != nullptr) r->ListLiveEntries(service, urls);
}

}  // namespace ostak
