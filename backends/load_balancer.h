// The backend pool: the backend servers the gateway was started with, each
// with the result of its latest health probe. Safe for concurrent use from
// several threads: one reader-writer lock guards the list, and getBackends
// hands out a copy so callers can probe without holding it.
#pragma once

#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

namespace zerith {

// Ordered (host, port) pairs, as read from the backend list file.
using BackendAddressList = std::vector<std::pair<std::string, int>>;

struct Backend {
  std::string host;
  int port = 0;
  bool healthy = true;
};

class LoadBalancer {
 public:
  LoadBalancer() = default;
  LoadBalancer(const LoadBalancer&) = delete;
  LoadBalancer& operator=(const LoadBalancer&) = delete;

  // Replaces the whole list; every entry starts healthy.
  void setBackends(const BackendAddressList& servers);

  // A snapshot of every entry with its current flag.
  std::vector<Backend> getBackends() const;

  // Sets the flag of the first entry whose host (exact bytes) and port match;
  // does nothing when none does.
  void setBackendHealth(const std::string& host, int port, bool healthy);

 private:
  mutable std::shared_mutex mutex;
  std::vector<Backend> backends;  // guarded by mutex
};

}  // namespace zerith
