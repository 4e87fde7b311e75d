// The Supabase loads at size: 100,000 tokens and 100,000 routes in a real
// PostgreSQL holding the shipped migrations, read through the test suite's
// REST stand-in over TLS, all pages. Reports
//  - the time of each load and of both together on two threads, as the
//    gateway runs them, against a reference measured in the same run: the
//    same pages read with a bare HTTP client that parses nothing;
//  - the longest lookup (validateToken, getRoute) on two reader threads while
//    the new tables are swapped in, and, for comparison, while they are not;
//  - the resident memory that 100,000 routes hold.
// Runs inside a private network namespace (the stand-in binds 127.0.0.1:443):
//   tests/in-netns.sh build-bench/sync_bench [--rounds N] [--write docs/benchmarks.md]
// With --write it replaces the "## Supabase loads" section of that file.
#include <httplib.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "access/address_router.h"
#include "access/supabase_sync.h"
#include "access/token_validator.h"
#include "support/postgres_server.h"
#include "support/rest_standin.h"
#include "support/test_certificates.h"

namespace {

using Clock = std::chrono::steady_clock;
using zerith::AddressRouter;
using zerith::RouteInfo;
using zerith::RouteMap;
using zerith::SupabaseConfig;
using zerith::TokenValidator;

constexpr int kRows = 100000;
constexpr int kSwapsPerTable = 20;
constexpr char kSection[] = "## Supabase loads";

std::string tokenOf(int n) {
  char text[48];
  std::snprintf(text, sizeof text, "token-%07d-a3f9c2e81b7d4f60", n);
  return text;
}

std::string instanceOf(int n) {
  char text[32];
  std::snprintf(text, sizeof text, "inst-%07d", n);
  return text;
}

// 100000 as "100,000".
std::string withCommas(long number) {
  std::string text = std::to_string(number);
  for (int at = static_cast<int>(text.size()) - 3; at > 0; at -= 3) text.insert(static_cast<std::size_t>(at), ",");
  return text;
}

std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string oneMinute;
  in >> oneMinute;
  return oneMinute;
}

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

std::string spread(const std::vector<double>& values, double scale, int decimals) {
  char text[96];
  std::snprintf(text, sizeof text, "%.*f (%.*f … %.*f)", decimals, median(values) * scale, decimals,
                *std::min_element(values.begin(), values.end()) * scale, decimals,
                *std::max_element(values.begin(), values.end()) * scale);
  return text;
}

long residentKilobytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

// Reads every page of `resource` as the loads do, without parsing a body.
void readPagesBare(const std::string& resource) {
  httplib::SSLClient client("localhost", 443);
  client.set_keep_alive(true);
  const httplib::Headers headers{{"apikey", "service-key"}, {"Authorization", "Bearer service-key"}};
  for (int offset = 0; offset < kRows; offset += 1000) {
    httplib::Result result = client.Get(resource + "&limit=1000&offset=" + std::to_string(offset), headers);
    if (!result || result->status != 200) throw std::runtime_error("a bare page read failed");
  }
}

// Two threads that look tokens and routes up until told to stop, about every
// quarter of a millisecond each (as a busy gateway does; looking up without a
// pause would take both processors from the loads), keeping
// the longest lookup that overlapped a swap and the longest other one.
class Readers {
 public:
  Readers(const TokenValidator& tokens, const AddressRouter& routes) {
    threads_.emplace_back([this, &tokens] { run([&](int n) { return tokens.validateToken(tokenOf(n)); }); });
    threads_.emplace_back([this, &routes] { run([&](int n) { return routes.getRoute(instanceOf(n)).has_value(); }); });
  }
  ~Readers() { stop(); }

  void stop() {
    running_ = false;
    for (std::thread& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
  }
  void setSwapping(bool swapping) { swapping_ = swapping; }
  void reset() {
    longestDuring_ = 0;
    longestOutside_ = 0;
    lookupsDuring_ = 0;
  }
  double longestDuring() const { return longestDuring_ / 1e9; }
  double longestOutside() const { return longestOutside_ / 1e9; }
  long lookupsDuring() const { return lookupsDuring_; }

 private:
  void run(const std::function<bool(int)>& lookup) {
    for (int n = 0; running_; n = (n + 7919) % kRows) {
      const bool before = swapping_;
      const Clock::time_point start = Clock::now();
      lookup(n);
      const long nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
      const bool during = before || swapping_;
      std::atomic<long>& longest = during ? longestDuring_ : longestOutside_;
      long seen = longest.load();
      while (nanoseconds > seen && !longest.compare_exchange_weak(seen, nanoseconds)) {
      }
      if (during) ++lookupsDuring_;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }

  std::atomic<bool> running_{true};
  std::atomic<bool> swapping_{false};
  std::atomic<long> longestDuring_{0};
  std::atomic<long> longestOutside_{0};
  std::atomic<long> lookupsDuring_{0};
  std::vector<std::thread> threads_;
};

void replaceSection(const std::string& path, const std::string& section) {
  std::string text;
  {
    std::ifstream in(path);
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::size_t start = text.find(std::string("\n") + kSection + "\n");
  if (start == std::string::npos) {
    while (!text.empty() && text.back() == '\n') text.pop_back();
    text += "\n";
  } else {
    std::size_t next = text.find("\n## ", start + 1);
    text.erase(start, next == std::string::npos ? std::string::npos : next - start);
  }
  const std::size_t at = start == std::string::npos ? text.size() : start;
  text.insert(at, "\n" + section);
  std::ofstream(path) << text;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5;
  std::string writePath;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
    if (option == "--write") writePath = argv[i + 1];
  }

  std::cerr << "Filling PostgreSQL with " << kRows << " tokens and routes...\n";
  zerith::testing::PostgresServer database;
  zerith::testing::loadGatewayMigrations(database);
  database.execute(
      "insert into bearer_tokens (token) select 'token-' || lpad(n::text, 7, '0') || "
      "'-a3f9c2e81b7d4f60' from generate_series(0, " +
      std::to_string(kRows - 1) +
      ") as n;"
      "insert into instances (instance_id, token, local_address) select 'inst-' || lpad(n::text, 7, '0'), "
      "'token-' || lpad(n::text, 7, '0') || '-a3f9c2e81b7d4f60', '10.' || (n / 65536) || '.' || "
      "(n / 256 % 256) || '.' || (n % 256) from generate_series(0, " +
      std::to_string(kRows - 1) + ") as n;");
  // What autovacuum soon does on a live project: statistics, and the
  // visibility map that lets a page be read from an index alone.
  database.execute("vacuum analyze;");
  const zerith::testing::TestCertificates certificates =
      zerith::testing::makeTestCertificates({"localhost", "IP:127.0.0.1"});
  setenv("SSL_CERT_FILE", certificates.caCertificate.c_str(), 1);
  zerith::testing::RestStandIn standIn(certificates.serverCertificate, certificates.serverKey, database,
                                       {{"service-key", "service_role"}});
  const SupabaseConfig settings{"https://localhost", "service-key", "bearer_tokens", "routes"};

  TokenValidator tokens({});
  AddressRouter routes;
  // The first loads warm the database's cache and the stand-in's sessions, and
  // give the route table its size for the memory figure: resident memory with
  // the table, then without it.
  std::cout.setstate(std::ios::failbit);  // the loads' success lines
  malloc_trim(0);
  if (!zerith::fetchRoutesFromSupabase(&routes, &settings, nullptr) ||
      !zerith::fetchTokensFromSupabase(&tokens, &settings, nullptr)) {
    std::cerr << "a load failed\n";
    return 1;
  }
  malloc_trim(0);
  const long withRoutes = residentKilobytes();
  routes.updateRoutes({});
  malloc_trim(0);
  const long routesKilobytes = withRoutes - residentKilobytes();
  zerith::fetchRoutesFromSupabase(&routes, &settings, nullptr);

  const std::string startLoad = loadAverage();
  Readers readers(tokens, routes);
  std::vector<double> tokenLoads, routeLoads, bothLoads, bareTokenReads, bareRouteReads;
  for (int round = 0; round < rounds; ++round) {
    std::cerr << "Round " << round + 1 << " of " << rounds << "\n";
    Clock::time_point start = Clock::now();
    readPagesBare(zerith::testing::RestStandIn::kTokensResource);
    bareTokenReads.push_back(secondsSince(start));
    start = Clock::now();
    readPagesBare(zerith::testing::RestStandIn::kRoutesResource);
    bareRouteReads.push_back(secondsSince(start));
    start = Clock::now();
    zerith::fetchTokensFromSupabase(&tokens, &settings, nullptr);
    tokenLoads.push_back(secondsSince(start));
    start = Clock::now();
    zerith::fetchRoutesFromSupabase(&routes, &settings, nullptr);
    routeLoads.push_back(secondsSince(start));
    start = Clock::now();
    std::thread tokenLoad([&] { zerith::fetchTokensFromSupabase(&tokens, &settings, nullptr); });
    zerith::fetchRoutesFromSupabase(&routes, &settings, nullptr);
    tokenLoad.join();
    bothLoads.push_back(secondsSince(start));
  }
  const double longestDuringLoads = std::max(readers.longestDuring(), readers.longestOutside());

  // The swap the loads end with, timed on its own: tables built beforehand,
  // moved in while the readers run. The window also covers freeing the old
  // table, which happens after the lock is released.
  std::unordered_set<std::string> builtTokens;
  RouteMap builtRoutes;
  for (int n = 0; n < kRows; ++n) {
    builtTokens.insert(tokenOf(n));
    builtRoutes[instanceOf(n)] = RouteInfo{tokenOf(n), "10.0.0.1"};
  }
  readers.reset();
  for (int swap = 0; swap < kSwapsPerTable; ++swap) {
    std::unordered_set<std::string> nextTokens(builtTokens);
    RouteMap nextRoutes(builtRoutes);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    readers.setSwapping(true);
    tokens.updateTokens(std::move(nextTokens));
    routes.updateRoutes(std::move(nextRoutes));
    readers.setSwapping(false);
  }
  readers.stop();
  std::cout.clear();

  std::ostringstream section;
  section << kSection << "\n\n"
          << "Written by `make bench-sync` (`bench/sync_bench.cpp`): " << withCommas(kRows) << " tokens and "
          << withCommas(kRows)
          << " routes in PostgreSQL 15 with the shipped migrations, read through the test suite's REST stand-in over "
             "TLS (one database session per request in flight, as PostgREST keeps a pool), pages of 1,000 rows. "
             "Two reader threads look tokens and routes up the whole time, each about 4,000 times a second. "
             "Rounds: "
          << rounds << "; medians with (min … max). " << std::thread::hardware_concurrency()
          << " processors, shared with other work (load average " << startLoad << " when the rounds began).\n\n"
          << "| what | seconds |\n|---|---:|\n"
          << "| token load, all pages | " << spread(tokenLoads, 1, 3) << " |\n"
          << "| reference: the same pages read with a bare client that parses nothing | "
          << spread(bareTokenReads, 1, 3) << " |\n"
          << "| route load, all pages | " << spread(routeLoads, 1, 3) << " |\n"
          << "| reference: the same pages read with a bare client | " << spread(bareRouteReads, 1, 3) << " |\n"
          << "| both loads on two threads, as the gateway runs them (goal: under 2 s) | " << spread(bothLoads, 1, 3)
          << " |\n\n";
  char text[640];
  std::snprintf(text, sizeof text,
                "Longest lookup while a table was swapped in (%d swaps of each table, %s lookups overlapped one; "
                "goal: at most 1 ms): %.3f ms; longest lookup at any other time in that phase: %.3f ms; longest "
                "lookup during the timed loads, when PostgreSQL, the stand-in and the loads keep both processors busy "
                "and a reader also waits for a processor: %.3f ms.\n\n",
                kSwapsPerTable, withCommas(readers.lookupsDuring()).c_str(), readers.longestDuring() * 1e3,
                readers.longestOutside() * 1e3, longestDuringLoads * 1e3);
  section << text;
  std::snprintf(text, sizeof text,
                "Resident memory of %s routes in the route table (resident size with the table loaded, less after it "
                "was emptied): %.1f MB, %.0f bytes a route.\n",
                withCommas(kRows).c_str(), routesKilobytes / 1024.0, routesKilobytes * 1024.0 / kRows);
  section << text;
  std::cout << section.str();
  if (!writePath.empty()) replaceSection(writePath, section.str());
  return 0;
}
