// The admin listener: liveness, readiness and the metrics, for load balancers,
// supervisors and Prometheus, on an address of its own that never carries the
// proxied routes. GET /livez answers 200 while the process runs; GET /readyz
// 200 once both Supabase tables have loaded (at once when no loads run) and
// 503 while draining; GET /metrics the Prometheus text; anything else 404.
// Two worker threads answer one request per connection each, so an idle
// client holds neither for long. The object owns its server and listening thread; start and stop
// are called by start-up only.
#pragma once

#include <atomic>
#include <memory>
#include <thread>

#include "common/listen_address.h"

namespace zerith {

class LoadBalancer;
class Metrics;

class AdminServer {
 public:
  // What the answers are made of; each pointer must outlive the object.
  struct Sources {
    const Metrics* metrics = nullptr;
    const LoadBalancer* pool = nullptr;           // its health flags go into the metrics
    const std::atomic<bool>* draining = nullptr;  // owned by start-up; true: not ready
    bool waitsForLoads = false;                   // readiness waits for the first good token and route loads
  };

  explicit AdminServer(const Sources& sources);
  ~AdminServer();  // stops
  AdminServer(const AdminServer&) = delete;
  AdminServer& operator=(const AdminServer&) = delete;

  // Binds `address` and serves on a thread of its own. False when the address
  // cannot be bound (in use, not local); nothing runs then.
  bool start(const ListenAddress& address);
  // Makes the server stop and joins its thread; does nothing when not serving.
  void stop();

 private:
  struct Server;  // the HTTP library's server, kept out of this header

  const Sources sources;
  std::unique_ptr<Server> server;
  std::thread listener;
};

}  // namespace zerith
