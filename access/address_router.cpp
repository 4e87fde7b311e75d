#include "access/address_router.h"

#include <mutex>

namespace zerith {

std::optional<RouteInfo> AddressRouter::getRoute(const std::string& instanceId) const {
  std::shared_lock lock(mutex);
  auto found = instanceRoutes.find(instanceId);
  if (found == instanceRoutes.end()) return std::nullopt;
  return found->second;
}

void AddressRouter::updateRoutes(RouteMap routes) {
  {
    std::unique_lock lock(mutex);
    instanceRoutes.swap(routes);
  }
  // `routes` holds the old table now and is freed on return, outside the lock.
}

}  // namespace zerith
