// The admin listener: liveness, readiness and the metrics, for load balancers,
// supervisors and Prometheus, on an address of its own that never carries the
// proxied routes. GET /livez answers 200 while the process runs; GET /readyz
// 200 once both Supabase tables have loaded (at once when no loads run) and
// 503 while draining; GET /metrics the Prometheus text; anything else 404.
// One request per connection. A thread of its own waits on every connection
// at once, without blocking on any: a request head must arrive whole within
// kHeadDeadline and its answer be taken within kAnswerDeadline, and at most
// kMaxConnections are open (more wait in the listen queue), so that clients
// that send slowly, or not at all, cannot keep a health check from being
// answered. The object owns its socket, the library's server that makes the
// answers and the thread; start and stop are called by start-up only.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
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

  static constexpr std::size_t kMaxConnections = 64;
  static constexpr std::chrono::seconds kHeadDeadline{2};    // from the connection's accept
  static constexpr std::chrono::seconds kAnswerDeadline{5};  // from the head's arrival
  static constexpr std::size_t kMaxHeadBytes = 8 * 1024;

  explicit AdminServer(const Sources& sources);
  ~AdminServer();  // stops
  AdminServer(const AdminServer&) = delete;
  AdminServer& operator=(const AdminServer&) = delete;

  // Binds `address`, listens and serves on a thread of its own. False when
  // the address cannot be bound (in use, not local); nothing runs then.
  bool start(const ListenAddress& address);
  // Makes the server stop and joins its thread; does nothing when not serving.
  void stop();

 private:
  class Answers;  // the HTTP library's server, kept out of this header
  struct Connection;

  void run();

  const Sources sources;
  // Owned by start-up; read by the thread while it runs.
  std::unique_ptr<Answers> answers;
  int listener = -1;
  int wakeUp = -1;  // an eventfd that stop() writes
  std::thread thread;
};

}  // namespace zerith
