// DiscoveryRegistry: the process-wide list of announced network services, by service name
// (for example "urn:ostak-com:protocol2") and entry key, each entry a URL text with an expiry
// time. The finder's network search reads it; whoever hears announcements (or a test) fills
// it. Every operation holds the registry's lock for its whole run.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/time_value.h"

namespace ostak {

class DiscoveryRegistry {
 public:
  struct Entry {
    std::string url;
    TimeValue expiry;
  };

  // Adds or replaces the entry `key` of the service.
  void Announce(const std::string& service, const std::string& key, const std::string& url, const TimeValue& expiry);
  // Removes one entry; false when there was none.
  bool Withdraw(const std::string& service, const std::string& key);
  void Clear();

  // True when the service has an entry with exactly this URL whose expiry is later than now.
  bool HasLiveEntry(const std::string& service, const std::string& url);
  // Empties the list, then appends the URL of every entry of the service whose expiry is not
  // earlier than now, in key order.
  void ListLiveEntries(const std::string& service, std::vector<std::string>* urls);

 private:
  std::mutex lock_;
  std::map<std::string, std::map<std::string, Entry>> services_;
};

// The process-wide instance (nullptr unless one was installed) and its installer; the caller
// keeps the registry alive while it is installed.
DiscoveryRegistry* GetDiscoveryRegistry();
void SetDiscoveryRegistry(DiscoveryRegistry* registry);

// On the given registry, or the process-wide one when null; with neither they answer false and
// an empty list.
bool IsDeviceAnnounced(const std::string& service, const std::string& url, DiscoveryRegistry* registry = nullptr);
void ListAnnouncedDevices(const std::string& service, std::vector<std::string>* urls,
                          DiscoveryRegistry* registry = nullptr);

}  // namespace ostak
