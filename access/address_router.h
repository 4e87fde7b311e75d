// The instance route table: instance id -> the bearer token bound to the
// instance and the address of its server. Safe for concurrent access from
// multiple threads: lookups share one reader-writer lock and return a copy,
// so callers keep using a route without holding the lock; a replacement takes
// the lock exclusively only to swap in a table built beforehand.
#pragma once

#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>

namespace zerith {

struct RouteInfo {
  std::string token;
  std::string localAddress;  // host name or IP address, no port
};

using RouteMap = std::unordered_map<std::string, RouteInfo>;

class AddressRouter {
 public:
  AddressRouter() = default;
  AddressRouter(const AddressRouter&) = delete;
  AddressRouter& operator=(const AddressRouter&) = delete;

  // A copy of the route of `instanceId` (exact bytes), or nothing.
  std::optional<RouteInfo> getRoute(const std::string& instanceId) const;

  // Replaces the whole table with `routes`, moved in. The lock is held for
  // the swap alone; the old table is freed after it is released.
  void updateRoutes(RouteMap routes);

 private:
  RouteMap instanceRoutes;  // guarded by mutex
  mutable std::shared_mutex mutex;
};

}  // namespace zerith
