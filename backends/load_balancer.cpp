/*
 * Keeps the backend list behind one lock, taken exclusively to change it and shared to copy it
 * out.
 */
#include "backends/load_balancer.h"

#include <mutex>

namespace zerith {

void LoadBalancer::setBackends(const BackendAddressList& servers) {
  std::unique_lock lock(mutex);
  // Cleared and refilled under one exclusive lock, so readers never see a partly filled list.
  backends.clear();
  for (const auto& [host, port] : servers) backends.push_back(Backend{host, port, true});
}

std::vector<Backend> LoadBalancer::getBackends() const {
  std::shared_lock lock(mutex);
  return backends;
}

void LoadBalancer::setBackendHealth(const std::string& host, int port, bool healthy) {
  std::unique_lock lock(mutex);
  for (Backend& backend : backends) {
    if (backend.host == host && backend.port == port) {
      backend.healthy = healthy;
      return;
    }
  }
}

}  // namespace zerith
