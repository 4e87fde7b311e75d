/*
 * Exercises the pool's list of backends through its three operations: replacing the list,
 * recording a health result and taking a snapshot. The single-threaded tests fix the rules: order
 * and duplicates are kept, new entries start healthy, and a result reaches one exact match or
 * nothing. The last test runs both kinds of writer against a reader to show that a snapshot comes
 * from one list only.
 */
#include "backends/load_balancer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace zerith {
namespace {

struct Entry {
  std::string host;
  int port;
  bool healthy;
  bool operator==(const Entry& other) const {
    return host == other.host && port == other.port && healthy == other.healthy;
  }
};

// GoogleTest finds this by argument-dependent lookup and uses it in failure messages; the quotes
// make a trailing space, as in "db ", visible.
std::ostream& operator<<(std::ostream& out, const Entry& entry) {
  return out << '"' << entry.host << "\":" << entry.port << (entry.healthy ? " healthy" : " unhealthy");
}

std::vector<Entry> entries(const LoadBalancer& pool) {
  std::vector<Entry> result;
  for (const Backend& backend : pool.getBackends()) result.push_back({backend.host, backend.port, backend.healthy});
  return result;
}

// An empty host, port 70000 and port -1 are all stored as given, so a caller that needs valid
// addresses must check them before setBackends.
TEST(LoadBalancerTest, KeepsEntriesInOrderWithDuplicatesAndValidatesNothing) {
  LoadBalancer pool;
  EXPECT_TRUE(pool.getBackends().empty());

  pool.setBackends({{"localhost", 8081}, {"localhost", 8082}, {"localhost", 8083}});
  EXPECT_EQ(entries(pool),
            (std::vector<Entry>{{"localhost", 8081, true}, {"localhost", 8082, true}, {"localhost", 8083, true}}));

  pool.setBackends({{"db", 8081}, {"", 0}, {"db", 8081}, {"DB", 70000}, {"db", -1}});
  EXPECT_EQ(entries(pool),
            (std::vector<Entry>{
                {"db", 8081, true}, {"", 0, true}, {"db", 8081, true}, {"DB", 70000, true}, {"db", -1, true}}));

  pool.setBackends({});
  EXPECT_TRUE(pool.getBackends().empty());
  pool.setBackendHealth("db", 8081, false);  // nothing to change, nothing to fail
  EXPECT_TRUE(pool.getBackends().empty());
}

TEST(LoadBalancerTest, HealthGoesToTheFirstExactMatchOnly) {
  LoadBalancer pool;
  pool.setBackends({{"db", 8081}, {"db", 8081}, {"Db", 8082}, {"db ", 8083}});

  // Near misses: letter case, trailing space, other port, unknown host.
  pool.setBackendHealth("DB", 8081, false);
  // Host and port must match in the same entry: "db" exists and port 8082 exists, but only under
  // "Db", so nothing changes.
  pool.setBackendHealth("db", 8082, false);
  pool.setBackendHealth("db", 8083, false);
  pool.setBackendHealth("db  ", 8083, false);
  pool.setBackendHealth("other", 8081, false);
  EXPECT_EQ(entries(pool),
            (std::vector<Entry>{{"db", 8081, true}, {"db", 8081, true}, {"Db", 8082, true}, {"db ", 8083, true}}));

  // Of two equal entries only the first takes the result.
  pool.setBackendHealth("db", 8081, false);
  pool.setBackendHealth("Db", 8082, false);
  pool.setBackendHealth("db ", 8083, false);
  EXPECT_EQ(entries(pool),
            (std::vector<Entry>{{"db", 8081, false}, {"db", 8081, true}, {"Db", 8082, false}, {"db ", 8083, false}}));

  // Recovery follows the same first-match rule, so the first "db" turns healthy again and its
  // duplicate is not involved.
  pool.setBackendHealth("db", 8081, true);
  EXPECT_EQ(entries(pool).front(), (Entry{"db", 8081, true}));
}

TEST(LoadBalancerTest, ReplacementResetsHealthAndDropsOldEntries) {
  LoadBalancer pool;
  pool.setBackends({{"a", 1}, {"b", 2}});
  pool.setBackendHealth("a", 1, false);
  pool.setBackendHealth("b", 2, false);

  // "b" was unhealthy and is in both lists, yet it comes back healthy: health is not carried over
  // a replacement, even for an unchanged address.
  pool.setBackends({{"b", 2}, {"c", 3}});
  EXPECT_EQ(entries(pool), (std::vector<Entry>{{"b", 2, true}, {"c", 3, true}}));

  // A late result for an entry that is gone is dropped.
  pool.setBackendHealth("a", 1, false);
  EXPECT_EQ(entries(pool), (std::vector<Entry>{{"b", 2, true}, {"c", 3, true}}));
}

TEST(LoadBalancerTest, SnapshotsAreCopies) {
  LoadBalancer pool;
  pool.setBackends({{"db", 8081}});
  std::vector<Backend> before = pool.getBackends();

  pool.setBackendHealth("db", 8081, false);
  ASSERT_EQ(before.size(), 1u);
  EXPECT_TRUE(before[0].healthy);
  EXPECT_FALSE(pool.getBackends()[0].healthy);

  // Changing a snapshot changes nothing in the pool.
  std::vector<Backend> after = pool.getBackends();
  after[0].healthy = true;
  after[0].host = "changed";
  after.push_back(Backend{"extra", 1, true});
  EXPECT_EQ(entries(pool), (std::vector<Entry>{{"db", 8081, false}}));
}

// Readers never see a half-replaced list while writers replace it and record
// health results.
TEST(LoadBalancerTest, SnapshotsAreWholeWhileOtherThreadsWrite) {
  // The lists differ in length and in host name, so the size of a snapshot tells which list it
  // should be and a mixed one shows up in its hosts.
  const BackendAddressList small = {{"s", 1}, {"s", 2}};
  const BackendAddressList large = {{"l", 1}, {"l", 2}, {"l", 3}, {"l", 4}, {"l", 5}};
  LoadBalancer pool;
  pool.setBackends(small);

  std::atomic<bool> stop{false};
  std::thread replacer([&] {
    for (int i = 0; i < 2000 && !stop; ++i) pool.setBackends(i % 2 ? small : large);
  });
  std::thread recorder([&] {
    // Ports cycle from 1 to 5 while the host alternates, so some results hit an entry and others,
    // such as "s" with port 3 at i = 7, match nothing in either list.
    for (int i = 0; i < 20000 && !stop; ++i) pool.setBackendHealth(i % 2 ? "s" : "l", 1 + i % 5, i % 3 != 0);
  });

  // Mismatches are counted rather than asserted in the loop: a fatal assertion would return while
  // the threads are still joinable, and destroying such a std::thread ends the program.
  int torn = 0;
  for (int i = 0; i < 5000; ++i) {
    std::vector<Backend> snapshot = pool.getBackends();
    // Two entries must be the small list; with any other size the snapshot is held against the
    // large one, so three entries, for example, count as torn.
    const BackendAddressList& expected = snapshot.size() == small.size() ? small : large;
    if (snapshot.size() != expected.size()) {
      ++torn;
      continue;
    }
    for (std::size_t k = 0; k < snapshot.size(); ++k) {
      if (snapshot[k].host != expected[k].first || snapshot[k].port != expected[k].second) ++torn;
    }
  }
  // Set before the joins so that writers with rounds left stop early; both loops are bounded and
  // would end without it.
  stop = true;
  replacer.join();
  recorder.join();
  EXPECT_EQ(torn, 0);
}

}  // namespace
}  // namespace zerith
