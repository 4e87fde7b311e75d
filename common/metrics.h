// The gateway's counters for operators: requests by route and status, forward
// latency, bytes, connections, busy workers and the Supabase loads, written
// out in the Prometheus text format. Every record call is a few relaxed atomic
// additions and never blocks, so the request path may call it freely; safe for
// concurrent use from any number of threads. The counters of the request path
// are kept in shards, one per thread as far as there are shards, so that
// threads do not take turns at the same cache lines; a rendering adds them up. One object lives for the whole
// run; components receive a pointer to it (a null pointer records nothing).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zerith {

// One backend's "host:port" and the result of its latest health probe.
struct BackendHealth {
  std::string address;
  bool healthy = true;
};

// Which of the gateway's routes answered a request.
enum class RouteKind { Preflight, Auth, Sdk, Web, Other };
inline constexpr std::size_t kRouteKindCount = 5;

// The two Supabase loads.
enum class LoadTable { Tokens, Routes };
inline constexpr std::size_t kLoadTableCount = 2;

// What happened to connections to instances: opened anew, reused from the
// idle ones, and idle ones closed unused (stale, past their idle time, or
// beyond the number kept).
struct InstanceConnectionCounters {
  std::atomic<std::uint64_t> opened{0};
  std::atomic<std::uint64_t> reused{0};
  std::atomic<std::uint64_t> dropped{0};
};

class Metrics {
 public:
  // Upper bounds of the forward latency histogram, in seconds.
  static constexpr std::array<double, 14> kLatencyBuckets = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                             0.1,    0.25,  0.5,    1,     2.5,  5,     10};

  Metrics();
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  // One answered request: its route, the status sent, and the bytes read from
  // and written to the client for it (head and body).
  void recordRequest(RouteKind route, int status, std::uint64_t bytesIn, std::uint64_t bytesOut);
  // Time from the start of a forwarding to the instance's answer head.
  void recordForward(std::chrono::steady_clock::duration duration);

  void connectionOpened() { shard().openConnections.fetch_add(1, std::memory_order_relaxed); }
  void connectionClosed() { shard().openConnections.fetch_sub(1, std::memory_order_relaxed); }
  void workerBusy() { shard().busyWorkers.fetch_add(1, std::memory_order_relaxed); }
  void workerIdle() { shard().busyWorkers.fetch_sub(1, std::memory_order_relaxed); }
  InstanceConnectionCounters& instanceConnections() { return instanceConnectionCounters; }

  // One Supabase load; `rows` counts only when it succeeded.
  void recordLoad(LoadTable table, bool succeeded, std::size_t rows);
  // Whether each table has loaded at least once.
  bool hasLoaded(LoadTable table) const;

  // The whole exposition, with one gauge per backend for its health flag.
  std::string render(const std::vector<BackendHealth>& backends) const;

 private:
  static constexpr int kLowestStatus = 100;
  static constexpr int kStatusCount = 500;  // 100 to 599; anything else counts as 599

  struct alignas(64) Shard {
    std::array<std::array<std::atomic<std::uint64_t>, kStatusCount>, kRouteKindCount> requests{};
    std::array<std::atomic<std::uint64_t>, kLatencyBuckets.size() + 1> latencyBuckets{};  // last: +Inf
    std::atomic<std::uint64_t> latencySumNanoseconds{0};
    std::atomic<std::uint64_t> bytesIn{0};
    std::atomic<std::uint64_t> bytesOut{0};
    std::atomic<std::int64_t> openConnections{0};
    std::atomic<std::int64_t> busyWorkers{0};
  };
  static constexpr std::size_t kShards = 16;
  // The calling thread's shard.
  Shard& shard();
  template <typename Field>
  auto sum(Field Shard::*field) const;

  std::array<Shard, kShards> shards;
  InstanceConnectionCounters instanceConnectionCounters;
  std::array<std::array<std::atomic<std::uint64_t>, 2>, kLoadTableCount> loads;  // [table][succeeded]
  std::array<std::atomic<std::uint64_t>, kLoadTableCount> rowsLoaded;
  // Steady-clock time of the last good load in nanoseconds; 0: none yet.
  std::array<std::atomic<std::int64_t>, kLoadTableCount> lastGoodLoad;
};

}  // namespace zerith
