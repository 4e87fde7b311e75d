// The metrics registry: what is recorded comes out in the Prometheus text
// format, which Prometheus's own checker accepts.
#include "common/metrics.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/promtool.h"

namespace zerith {
namespace {

using namespace std::chrono_literals;

// Lines of `text` that start with `prefix`, in order.
std::vector<std::string> linesStartingWith(const std::string& text, const std::string& prefix) {
  // Each line comes back without its newline. A prefix that matches nothing gives an empty vector,
  // and the tests use that to show that a metric has no sample at all.
  std::vector<std::string> lines;
  std::string::size_type start = 0;
  while (start < text.size()) {
    std::string::size_type end = text.find('\n', start);
    // The last line may lack a newline. Taking the text's end instead keeps that line, and start =
    // end + 1 then ends the loop.
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    // With start position 0, rfind can match only at the very beginning of the line, so a metric
    // name inside a "# HELP" or "# TYPE" line is not picked up.
    if (line.rfind(prefix, 0) == 0) lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

// Call this last in a test: GTEST_SKIP returns from this helper only, not from the test that
// called it. By then the test's own expectations have run, and a failure among them still counts,
// although a missing promtool marks the test as skipped.
void expectPromtoolAccepts(const std::string& exposition) {
  std::optional<testing::RunResult> check = testing::checkWithPromtool(exposition);
  if (!check) GTEST_SKIP() << "promtool not installed (scripts/install-deps.sh installs the prometheus package)";
  EXPECT_EQ(check->status, 0) << check->output << "\n" << exposition;
  EXPECT_EQ(check->output, "") << exposition;  // no lint findings either
}

// Each group of calls below feeds one or more metrics, and the table further down holds the exact
// lines that must result. A change to any figure here has to be carried over to that table.
TEST(MetricsTest, RecordedFiguresComeOutAsSamples) {
  Metrics metrics;
  // The last two arguments are bytes received and bytes sent, summed over all routes: 100 + 50 +
  // 10 + 1 = 161 received and 1000 + 500 + 20 + 2 = 1522 sent. The two requests to the same route
  // with the same status share one sample with the value 2.
  metrics.recordRequest(RouteKind::Sdk, 200, 100, 1000);
  metrics.recordRequest(RouteKind::Sdk, 200, 50, 500);
  metrics.recordRequest(RouteKind::Web, 403, 10, 20);
  metrics.recordRequest(RouteKind::Preflight, 204, 1, 2);
  // Both odd codes are counted under status 599 rather than dropped, so the "other" route shows
  // one sample with the value 2.
  metrics.recordRequest(RouteKind::Other, 42, 0, 0);   // outside 100 to 599
  metrics.recordRequest(RouteKind::Other, 700, 0, 0);  // likewise
  // The sum is 0.0003 + 0.002 + 3 + 20 + 0 = 23.0023 seconds. The 20 s forward is longer than the
  // largest finite bucket, 10 s, so it appears only under "+Inf".
  metrics.recordForward(300us);
  metrics.recordForward(2ms);
  metrics.recordForward(3s);
  metrics.recordForward(20s);
  metrics.recordForward(-5ms);  // a clock oddity counts as no time at all
  // Two opened and one closed leave the gauge at 1.
  metrics.connectionOpened();
  metrics.connectionOpened();
  metrics.connectionClosed();
  metrics.workerBusy();
  // Tokens get one success and one failure and still show 2500 rows, not 7. Routes only fail, so
  // their row count stays 0.
  metrics.recordLoad(LoadTable::Tokens, true, 2500);
  metrics.recordLoad(LoadTable::Tokens, false, 7);  // a failure keeps the rows of the last good load
  metrics.recordLoad(LoadTable::Routes, false, 0);
  // The third backend name holds a quote, a backslash and a newline, the three characters that a
  // label value must escape. Left raw, the newline would split the sample over two lines.
  const std::string text =
      metrics.render({{"localhost:8081", true}, {"[::1]:8082", false}, {"odd\"name\\with\nbreak:1", true}});

  struct Case {
    // The closing "{" or " " ends the name, so a metric whose name merely begins the same way is
    // not matched.
    std::string prefix;                 // metric name with "{" or " "
    std::vector<std::string> expected;  // every line that starts with it, in order
  };
  // Histogram buckets are cumulative: each counts every forward up to its bound. The first holds 2
  // (300 us and the negative one taken as zero), 2 ms makes it 3 from le="0.0025" on, 3 s makes it
  // 4 from le="5" on, and "+Inf" equals the total count of 5.
  const std::vector<Case> cases = {
      {"zerith_requests_total{",
       {R"(zerith_requests_total{route="preflight",status="204"} 1)",
        R"(zerith_requests_total{route="sdk",status="200"} 2)", R"(zerith_requests_total{route="web",status="403"} 1)",
        R"(zerith_requests_total{route="other",status="599"} 2)"}},
      {"zerith_forward_duration_seconds_bucket{",
       {R"(zerith_forward_duration_seconds_bucket{le="0.0005"} 2)",
        R"(zerith_forward_duration_seconds_bucket{le="0.001"} 2)",
        R"(zerith_forward_duration_seconds_bucket{le="0.0025"} 3)",
        R"(zerith_forward_duration_seconds_bucket{le="0.005"} 3)",
        R"(zerith_forward_duration_seconds_bucket{le="0.01"} 3)",
        R"(zerith_forward_duration_seconds_bucket{le="0.025"} 3)",
        R"(zerith_forward_duration_seconds_bucket{le="0.05"} 3)",
        R"(zerith_forward_duration_seconds_bucket{le="0.1"} 3)",
        R"(zerith_forward_duration_seconds_bucket{le="0.25"} 3)",
        R"(zerith_forward_duration_seconds_bucket{le="0.5"} 3)", R"(zerith_forward_duration_seconds_bucket{le="1"} 3)",
        R"(zerith_forward_duration_seconds_bucket{le="2.5"} 3)", R"(zerith_forward_duration_seconds_bucket{le="5"} 4)",
        R"(zerith_forward_duration_seconds_bucket{le="10"} 4)",
        R"(zerith_forward_duration_seconds_bucket{le="+Inf"} 5)"}},
      {"zerith_forward_duration_seconds_sum ", {"zerith_forward_duration_seconds_sum 23.0023"}},
      {"zerith_forward_duration_seconds_count ", {"zerith_forward_duration_seconds_count 5"}},
      {"zerith_received_bytes_total ", {"zerith_received_bytes_total 161"}},
      {"zerith_sent_bytes_total ", {"zerith_sent_bytes_total 1522"}},
      {"zerith_open_connections ", {"zerith_open_connections 1"}},
      {"zerith_busy_workers ", {"zerith_busy_workers 1"}},
      {"zerith_supabase_loads_total{",
       {R"(zerith_supabase_loads_total{table="tokens",result="success"} 1)",
        R"(zerith_supabase_loads_total{table="tokens",result="failure"} 1)",
        R"(zerith_supabase_loads_total{table="routes",result="success"} 0)",
        R"(zerith_supabase_loads_total{table="routes",result="failure"} 1)"}},
      {"zerith_supabase_rows_loaded{",
       {R"(zerith_supabase_rows_loaded{table="tokens"} 2500)", R"(zerith_supabase_rows_loaded{table="routes"} 0)"}},
      {"zerith_backend_healthy{",
       {R"(zerith_backend_healthy{backend="localhost:8081"} 1)", R"(zerith_backend_healthy{backend="[::1]:8082"} 0)",
        R"(zerith_backend_healthy{backend="odd\"name\\with\nbreak:1"} 1)"}},
  };
  // The whole list is compared, so a missing, extra or reordered sample fails as well as a wrong
  // value.
  for (const Case& c : cases) {
    EXPECT_EQ(linesStartingWith(text, c.prefix), c.expected) << c.prefix;
  }

  // Only the table that has loaded has an age, and it is a fresh one.
  const std::vector<std::string> ages = linesStartingWith(text, "zerith_supabase_seconds_since_last_good_load{");
  // Fatal, because the lines below read ages[0]. Routes never loaded here, so a second line would
  // mean that an age was made up for them.
  ASSERT_EQ(ages.size(), 1u) << text;
  const std::string tokensAge = R"(zerith_supabase_seconds_since_last_good_load{table="tokens"} )";
  ASSERT_EQ(ages[0].rfind(tokensAge, 0), 0u) << ages[0];
  // The age depends on the clock, so only its range is checked: not negative, and well under a
  // minute, since the load was recorded moments ago.
  const double age = std::stod(ages[0].substr(tokensAge.size()));
  EXPECT_GE(age, 0.0);
  EXPECT_LT(age, 60.0);

  expectPromtoolAccepts(text);
}

// Request samples appear only once a route and status have been seen, and the age only after a
// good load, whereas the histogram count is there from the start with the value 0.
TEST(MetricsTest, EmptyRegistryIsValidText) {
  Metrics metrics;
  const std::string text = metrics.render({});
  EXPECT_TRUE(linesStartingWith(text, "zerith_requests_total{").empty());
  EXPECT_TRUE(linesStartingWith(text, "zerith_supabase_seconds_since_last_good_load{").empty());
  EXPECT_EQ(linesStartingWith(text, "zerith_forward_duration_seconds_count "),
            std::vector<std::string>{"zerith_forward_duration_seconds_count 0"});
  expectPromtoolAccepts(text);
}

// The two tables are tracked apart: a good load of one says nothing about the other, and a failed
// first load leaves hasLoaded false.
TEST(MetricsTest, ReadinessInputsFollowGoodLoadsOnly) {
  Metrics metrics;
  EXPECT_FALSE(metrics.hasLoaded(LoadTable::Tokens));
  EXPECT_FALSE(metrics.hasLoaded(LoadTable::Routes));
  metrics.recordLoad(LoadTable::Routes, false, 0);
  EXPECT_FALSE(metrics.hasLoaded(LoadTable::Routes));
  metrics.recordLoad(LoadTable::Routes, true, 3);
  EXPECT_TRUE(metrics.hasLoaded(LoadTable::Routes));
  EXPECT_FALSE(metrics.hasLoaded(LoadTable::Tokens));
  metrics.recordLoad(LoadTable::Routes, false, 0);  // a later failure does not undo it
  EXPECT_TRUE(metrics.hasLoaded(LoadTable::Routes));
}

// Four threads update the same counters with no lock of their own, so an update that is lost
// inside Metrics shows up as a total below 4 * 20000 = 80000.
TEST(MetricsTest, ConcurrentRecordsAllCount) {
  Metrics metrics;
  constexpr int kThreads = 4;
  constexpr int kEach = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Only metrics needs capturing; kEach is a compile-time constant that the lambda can use
    // directly.
    threads.emplace_back([&metrics] {
      for (int i = 0; i < kEach; ++i) {
        metrics.connectionOpened();
        metrics.recordRequest(RouteKind::Sdk, 200, 1, 2);
        metrics.recordForward(1ms);
        metrics.connectionClosed();
      }
    });
  }
  // All threads must have ended before render, or the totals would still be moving.
  for (std::thread& thread : threads) thread.join();
  const std::string text = metrics.render({});
  const std::string total = std::to_string(kThreads * kEach);
  EXPECT_EQ(linesStartingWith(text, "zerith_requests_total{"),
            std::vector<std::string>{R"(zerith_requests_total{route="sdk",status="200"} )" + total});
  EXPECT_EQ(linesStartingWith(text, "zerith_forward_duration_seconds_count "),
            std::vector<std::string>{"zerith_forward_duration_seconds_count " + total});
  // Each request received 1 byte, so the byte total equals the number of requests. Every opened
  // connection was closed by the same thread, so the gauge below must be back at 0.
  EXPECT_EQ(linesStartingWith(text, "zerith_received_bytes_total "),
            std::vector<std::string>{"zerith_received_bytes_total " + total});
  EXPECT_EQ(linesStartingWith(text, "zerith_open_connections "), std::vector<std::string>{"zerith_open_connections 0"});
}

}  // namespace
}  // namespace zerith
