/*
 * Works from a copy of the pool's list and matches results back by host and port, since the list
 * may be replaced during a pass.
 */
#include "backends/health_checker.h"

#include <cerrno>
#include <ctime>

#include <httplib.h>

#include "backends/load_balancer.h"

namespace zerith {

namespace {

constexpr int kProbeConnectTimeoutSeconds = 2;
constexpr time_t kPauseSeconds = 10;

bool probe(const Backend& backend) {
  httplib::ClientImpl client(backend.host, backend.port);
  client.set_connection_timeout(kProbeConnectTimeoutSeconds, 0);
  httplib::Result result = client.Get("/health");
  // Without any response the result tests false, so the status is not read.
  return result && result->status == 200;
}

// The full pause, also when a signal interrupts the sleep.
void pauseBetweenPasses() {
  timespec remaining{kPauseSeconds, 0};
  // An interrupted nanosleep stores the unslept time back: stopped after 4 s, it resumes with 6.
  while (nanosleep(&remaining, &remaining) == -1 && errno == EINTR) {
  }
}

}  // namespace

void runHealthCheckPass(LoadBalancer& pool) {
  for (const Backend& backend : pool.getBackends()) {
    pool.setBackendHealth(backend.host, backend.port, probe(backend));
  }
}

void healthCheckLoop(LoadBalancer* pool, const std::atomic<bool>* running) {
  while (running->load()) {
    runHealthCheckPass(*pool);
    pauseBetweenPasses();
  }
}

}  // namespace zerith
