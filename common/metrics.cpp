/*
 * Counts what the gateway does and writes the totals as Prometheus text. Figures recorded per
 * request go to the calling thread's shard, while load results and instance connection counts sit
 * in single atomics shared by all threads. render() adds the shards up without stopping the
 * recording threads, so its figures are not a snapshot of one instant. Apart from the load
 * timestamps, the atomics use relaxed order, because each is a figure of its own that publishes no
 * other data.
 */
#include "common/metrics.h"

#include <cstdio>

namespace zerith {

namespace {

// Indexed by the numeric value of RouteKind, as kTableNames is by LoadTable, so the names must
// stay in the order of the enumerators. A new enumerator needs its name here and a larger count in
// the header.
constexpr const char* kRouteNames[kRouteKindCount] = {"preflight", "auth", "sdk", "web", "other"};
constexpr const char* kTableNames[kLoadTableCount] = {"tokens", "routes"};

std::int64_t steadyNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Nine significant digits without trailing zeros, so the bucket bounds read as "0.0005", "2.5" and
// "10".
std::string number(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.9g", value);
  return text;
}

// A label value: backslash, double quote and line end escaped.
std::string labelValue(const std::string& text) {
  std::string escaped;
  for (char c : text) {
    if (c == '\\' || c == '"') {
      escaped += '\\';
      escaped += c;
    } else if (c == '\n') {
      escaped += "\\n";
    } else {
      escaped += c;
    }
  }
  return escaped;
}

// Must come once per metric name, before that metric's samples.
void header(std::string& out, const char* name, const char* type, const char* help) {
  out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
}

}  // namespace

Metrics::Metrics() {
  // These arrays have no initializers in the class, and before C++20 a default-constructed atomic
  // holds no defined value. The zeros in `lastGoodLoad` also carry meaning: no good load yet.
  for (auto& table : loads) {
    for (auto& count : table) count.store(0, std::memory_order_relaxed);
  }
  for (auto& rows : rowsLoaded) rows.store(0, std::memory_order_relaxed);
  for (auto& when : lastGoodLoad) when.store(0, std::memory_order_relaxed);
}

Metrics::Shard& Metrics::shard() {
  static std::atomic<std::size_t> nextShard{0};
  // A thread draws its index on first use and keeps it for life. Indexes wrap around: the 17th
  // thread gets 16 % 16 = 0 and shares a shard with the first, which is why the shard fields must
  // still be atomic.
  thread_local const std::size_t index = nextShard.fetch_add(1, std::memory_order_relaxed) % kShards;
  return shards[index];
}

template <typename Field>
auto Metrics::sum(Field Shard::*field) const {
  // The total takes the field's own value type, so the signed gauges are added as signed numbers
  // and the byte counters as unsigned ones.
  decltype((shards[0].*field).load()) total = 0;
  for (const Shard& each : shards) total += (each.*field).load(std::memory_order_relaxed);
  return total;
}

void Metrics::recordRequest(RouteKind route, int status, std::uint64_t in, std::uint64_t out) {
  // Status 404 lands at index 304. A status outside 100 to 599, such as 0, goes to the last index,
  // 499, and is shown as 599.
  int index =
      status >= kLowestStatus && status < kLowestStatus + kStatusCount ? status - kLowestStatus : kStatusCount - 1;
  Shard& mine = shard();
  mine.requests[static_cast<std::size_t>(route)][static_cast<std::size_t>(index)].fetch_add(1,
                                                                                            std::memory_order_relaxed);
  mine.bytesIn.fetch_add(in, std::memory_order_relaxed);
  mine.bytesOut.fetch_add(out, std::memory_order_relaxed);
}

void Metrics::recordForward(std::chrono::steady_clock::duration duration) {
  auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(duration).count();
  // A negative value would turn into a huge number in the unsigned sum below.
  if (nanoseconds < 0) nanoseconds = 0;
  double seconds = static_cast<double>(nanoseconds) / 1e9;
  // Finds the first bound that is not below the duration, so bounds are inclusive: 3 ms passes
  // 0.0005, 0.001 and 0.0025 and stops at index 3, the 0.005 bucket. Anything above 10 s ends at
  // index 14, the extra +Inf slot. Just one bucket is raised here; render() makes the counts
  // cumulative.
  std::size_t bucket = 0;
  while (bucket < kLatencyBuckets.size() && seconds > kLatencyBuckets[bucket]) ++bucket;
  Shard& mine = shard();
  mine.latencyBuckets[bucket].fetch_add(1, std::memory_order_relaxed);
  mine.latencySumNanoseconds.fetch_add(static_cast<std::uint64_t>(nanoseconds), std::memory_order_relaxed);
}

void Metrics::recordLoad(LoadTable table, bool succeeded, std::size_t rows) {
  auto index = static_cast<std::size_t>(table);
  loads[index][succeeded ? 1 : 0].fetch_add(1, std::memory_order_relaxed);
  // A failed load is counted but leaves the row count and time of the last good one standing.
  if (!succeeded) return;
  rowsLoaded[index].store(rows, std::memory_order_relaxed);
  std::int64_t now = steadyNanoseconds();
  // A clock reading of exactly 0 is stored as 1, since 0 means never loaded. The release store
  // comes after the row count and pairs with the acquire in hasLoaded(), so a thread that sees the
  // time also sees that count or a newer one.
  lastGoodLoad[index].store(now == 0 ? 1 : now, std::memory_order_release);
}

bool Metrics::hasLoaded(LoadTable table) const {
  return lastGoodLoad[static_cast<std::size_t>(table)].load(std::memory_order_acquire) != 0;
}

std::string Metrics::render(const std::vector<BackendHealth>& backends) const {
  std::string out;
  header(out, "zerith_requests_total", "counter", "Requests answered, by route and status.");
  for (std::size_t route = 0; route < kRouteKindCount; ++route) {
    for (int index = 0; index < kStatusCount; ++index) {
      std::uint64_t count = 0;
      for (const Shard& each : shards) {
        count += each.requests[route][static_cast<std::size_t>(index)].load(std::memory_order_relaxed);
      }
      // There are 2500 route and status pairs, so those never seen are left out; a series first
      // appears with its first request.
      if (count == 0) continue;
      out += std::string("zerith_requests_total{route=\"") + kRouteNames[route] + "\",status=\"" +
             std::to_string(kLowestStatus + index) + "\"} " + std::to_string(count) + "\n";
    }
  }

  header(out, "zerith_forward_duration_seconds", "histogram",
         "Time from the start of a forwarding to the instance's answer head.");
  // Never reset between buckets, because each "le" bucket must include all the shorter durations:
  // single counts of 2, 0 and 1 are written as 2, 2 and 3.
  std::uint64_t cumulative = 0;
  for (std::size_t bucket = 0; bucket <= kLatencyBuckets.size(); ++bucket) {
    for (const Shard& each : shards) cumulative += each.latencyBuckets[bucket].load(std::memory_order_relaxed);
    std::string bound = bucket < kLatencyBuckets.size() ? number(kLatencyBuckets[bucket]) : "+Inf";
    out += "zerith_forward_duration_seconds_bucket{le=\"" + bound + "\"} " + std::to_string(cumulative) + "\n";
  }
  out += "zerith_forward_duration_seconds_sum " +
         number(static_cast<double>(sum(&Shard::latencySumNanoseconds)) / 1e9) + "\n";
  // The count is the +Inf bucket, so that the two always agree.
  out += "zerith_forward_duration_seconds_count " + std::to_string(cumulative) + "\n";

  header(out, "zerith_received_bytes_total", "counter", "Bytes of requests read from clients.");
  out += "zerith_received_bytes_total " + std::to_string(sum(&Shard::bytesIn)) + "\n";
  header(out, "zerith_sent_bytes_total", "counter", "Bytes of answers written to clients.");
  out += "zerith_sent_bytes_total " + std::to_string(sum(&Shard::bytesOut)) + "\n";
  header(out, "zerith_open_connections", "gauge", "Client connections open now.");
  // A connection may be opened on one thread and closed on another, leaving one shard at 1 and
  // another at -1. Only the sum over the shards is meaningful, which is why these fields are
  // signed.
  out += "zerith_open_connections " + std::to_string(sum(&Shard::openConnections)) + "\n";
  header(out, "zerith_busy_workers", "gauge", "Requests being served now: HTTP/1.1 connections with a request in progress and HTTP/2 streams.");
  out += "zerith_busy_workers " + std::to_string(sum(&Shard::busyWorkers)) + "\n";
  // These three counters are not sharded; they are raised through the reference that
  // instanceConnections() hands out.
  const std::pair<const char*, const std::atomic<std::uint64_t>*> instanceCounters[] = {
      {"opened", &instanceConnectionCounters.opened},
      {"reused", &instanceConnectionCounters.reused},
      {"dropped", &instanceConnectionCounters.dropped}};
  header(out, "zerith_instance_connections_total", "counter",
         "Instance connections: opened anew, reused when idle, and idle ones dropped unused.");
  for (const auto& [event, counter] : instanceCounters) {
    out += std::string("zerith_instance_connections_total{event=\"") + event + "\"} " +
           std::to_string(counter->load(std::memory_order_relaxed)) + "\n";
  }

  header(out, "zerith_supabase_loads_total", "counter", "Supabase loads, by table and result.");
  for (std::size_t table = 0; table < kLoadTableCount; ++table) {
    // The loop value doubles as the array index, 1 for success and 0 for failure, matching
    // recordLoad(). Both series are written even at zero, unlike the request counts.
    for (int succeeded = 1; succeeded >= 0; --succeeded) {
      out += std::string("zerith_supabase_loads_total{table=\"") + kTableNames[table] + "\",result=\"" +
             (succeeded ? "success" : "failure") + "\"} " +
             std::to_string(loads[table][static_cast<std::size_t>(succeeded)].load(std::memory_order_relaxed)) + "\n";
    }
  }
  header(out, "zerith_supabase_rows_loaded", "gauge", "Rows in the last good load, by table.");
  for (std::size_t table = 0; table < kLoadTableCount; ++table) {
    out += std::string("zerith_supabase_rows_loaded{table=\"") + kTableNames[table] + "\"} " +
           std::to_string(rowsLoaded[table].load(std::memory_order_relaxed)) + "\n";
  }
  header(out, "zerith_supabase_seconds_since_last_good_load", "gauge",
         "Seconds since the last good load, by table; absent before the first one.");
  // Read once, so that the ages of both tables are measured against the same moment. The steady
  // clock keeps them unaffected by changes to the system time.
  std::int64_t now = steadyNanoseconds();
  for (std::size_t table = 0; table < kLoadTableCount; ++table) {
    std::int64_t when = lastGoodLoad[table].load(std::memory_order_acquire);
    if (when == 0) continue;
    out += std::string("zerith_supabase_seconds_since_last_good_load{table=\"") + kTableNames[table] + "\"} " +
           number(static_cast<double>(now - when) / 1e9) + "\n";
  }

  header(out, "zerith_backend_healthy", "gauge", "Result of the latest health probe of each backend (1 healthy).");
  for (const BackendHealth& backend : backends) {
    // The address is the one label value not taken from a fixed list or a number, so it alone goes
    // through the escaping.
    out += "zerith_backend_healthy{backend=\"" + labelValue(backend.address) + "\"} " + (backend.healthy ? "1" : "0") +
           "\n";
  }
  return out;
}

}  // namespace zerith
