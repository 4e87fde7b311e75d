// The health checker thread: probes every backend of the pool with
// "GET /health" over plain HTTP, one after the other, and records whether each
// answered 200; then pauses for ten seconds. It prints nothing.
#pragma once

#include <atomic>

namespace zerith {

class LoadBalancer;

// One pass over a snapshot of the pool. No lock is held while probing.
void runHealthCheckPass(LoadBalancer& pool);

// Thread entry: passes until *running reads false at the start of a pass.
// `pool` and `running` must outlive the thread.
void healthCheckLoop(LoadBalancer* pool, const std::atomic<bool>* running);

}  // namespace zerith
