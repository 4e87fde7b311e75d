// The idle instance connections of one event loop, by instance address, for
// requests of that loop to reuse. A connection is checked just before it is
// handed out (an instance that closed it or sent anything since shows it as a
// readable event, or to a peek) and is closed after kIdleTimeout unused.
// Each loop's pool holds its share of the process's N connections per address
// (shareOf), so that the whole process keeps at most N. Used on its loop's
// thread only; the counters are the process's and safe anywhere.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/metrics.h"
#include "proxy/net/event_loop.h"

namespace zerith {

class InstancePool {
 public:
  // Shorter than the idle timeouts that instance servers commonly use (2 s of
  // gunicorn, 5 s of Node.js, Apache and uvicorn, 75 s of nginx), so that an
  // instance seldom closes a connection just as it is reused.
  static constexpr std::chrono::milliseconds kIdleTimeout{1000};

  // The share of loop `index` of `total` per address over `loops` loops.
  static std::size_t shareOf(std::size_t total, std::size_t loops, std::size_t index);

  // `capacityPerAddress` 0: nothing is kept. `counters` may be null; else it
  // must outlive the pool.
  InstancePool(EventLoop& loop, std::size_t capacityPerAddress, InstanceConnectionCounters* counters);
  ~InstancePool();  // closes every idle connection
  InstancePool(const InstancePool&) = delete;
  InstancePool& operator=(const InstancePool&) = delete;

  // The pool of the loop running on this thread, or null.
  static InstancePool* onThisThread();
  // Makes this pool the thread's (null: none).
  static void setOnThisThread(InstancePool* pool);

  // An idle connection to `address` (its key, as "host:port") that is still
  // open and silent, handed to the caller; null when there is none.
  EventLoop::Handle* take(const std::string& address);
  // Keeps a connection whose exchange ended cleanly, or closes it when the
  // address has its share already.
  void give(const std::string& address, EventLoop::Handle* handle);

  bool keepsConnections() const { return capacity > 0; }
  // Counts a new instance connection.
  void noteOpened() { note(&InstanceConnectionCounters::opened); }

 private:
  class Idle;
  void dropIdle(Idle* idle);
  void note(std::atomic<std::uint64_t> InstanceConnectionCounters::*counter) {
    if (counterSet != nullptr) (counterSet->*counter).fetch_add(1, std::memory_order_relaxed);
  }

  EventLoop& loop;
  const std::size_t capacity;
  InstanceConnectionCounters* const counterSet;  // may be null
  // Most recently used last.
  std::unordered_map<std::string, std::vector<Idle*>> byAddress;
};

}  // namespace zerith
