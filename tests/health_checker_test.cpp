#include "backends/health_checker.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "backends/load_balancer.h"
#include "support/backend_server.h"
#include "support/silent_address.h"

namespace zerith {
namespace {

using testing::BackendServer;
using testing::ReceivedRequest;
using testing::SilentAddress;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

std::vector<bool> healthFlags(const LoadBalancer& pool) {
  std::vector<bool> flags;
  for (const Backend& backend : pool.getBackends()) flags.push_back(backend.healthy);
  return flags;
}

milliseconds timedPass(LoadBalancer& pool) {
  Clock::time_point start = Clock::now();
  runHealthCheckPass(pool);
  return std::chrono::duration_cast<milliseconds>(Clock::now() - start);
}

TEST(HealthCheckerTest, HealthyExactlyOnStatus200) {
  struct StatusCase {
    const char* host;
    int status;
    bool healthy;
  };
  const StatusCase cases[] = {
      {"127.0.0.2", 200, true}, {"127.0.0.3", 204, false}, {"127.0.0.4", 302, false}, {"127.0.0.5", 503, false}};
  std::vector<std::unique_ptr<BackendServer>> servers;
  BackendAddressList list;
  std::vector<bool> expected;
  for (const StatusCase& c : cases) {
    servers.push_back(std::make_unique<BackendServer>(c.host, 8081, std::vector<int>{c.status}));
    list.emplace_back(c.host, 8081);
    expected.push_back(c.healthy);
  }
  LoadBalancer pool;
  pool.setBackends(list);

  runHealthCheckPass(pool);
  EXPECT_EQ(healthFlags(pool), expected);

  for (std::size_t i = 0; i < servers.size(); ++i) {
    SCOPED_TRACE(cases[i].status);
    std::vector<ReceivedRequest> probes = servers[i]->received();
    // One plain GET /health without a body, credentials or redirect following.
    ASSERT_EQ(probes.size(), 1u);
    EXPECT_EQ(probes[0].method, "GET");
    EXPECT_EQ(probes[0].path, "/health");
    EXPECT_EQ(probes[0].body, "");
    EXPECT_EQ(probes[0].headers.count("Authorization"), 0u);
    EXPECT_EQ(probes[0].headers.count("Cookie"), 0u);
    EXPECT_EQ(probes[0].headers.count("Content-Length"), 0u);
  }
}

TEST(HealthCheckerTest, EqualEntriesAreProbedSeparatelyAndReportToTheFirst) {
  // The first probe gets 200, the second 503: the later outcome stands on the
  // first entry, and the second entry keeps its flag.
  BackendServer server("127.0.0.2", 8081, {200, 503});
  LoadBalancer pool;
  pool.setBackends({{"127.0.0.2", 8081}, {"127.0.0.2", 8081}});

  runHealthCheckPass(pool);
  EXPECT_EQ(healthFlags(pool), (std::vector<bool>{false, true}));
  std::vector<ReceivedRequest> probes = server.received();
  ASSERT_EQ(probes.size(), 2u);
  EXPECT_NE(probes[0].remotePort, probes[1].remotePort) << "each probe uses a connection of its own";
}

TEST(HealthCheckerTest, RefusedPortIsUnhealthyWithoutWaiting) {
  BackendServer after("127.0.0.3", 8081, {200});
  LoadBalancer pool;
  pool.setBackends({{"127.0.0.2", 8081}, {"127.0.0.3", 8081}});

  milliseconds took = timedPass(pool);
  EXPECT_EQ(healthFlags(pool), (std::vector<bool>{false, true}));
  // Far below the 2 s connection timeout: a refusal ends the probe at once.
  EXPECT_LT(took, milliseconds(1000));
}

TEST(HealthCheckerTest, UnansweredConnectionAttemptIsUnhealthyAfterTheConnectionTimeout) {
  SilentAddress silent("127.0.0.9", 8081);
  BackendServer after("127.0.0.3", 8081, {200});
  LoadBalancer pool;
  pool.setBackends({{"127.0.0.9", 8081}, {"127.0.0.3", 8081}});

  milliseconds took = timedPass(pool);
  EXPECT_EQ(healthFlags(pool), (std::vector<bool>{false, true}));
  EXPECT_GE(took, milliseconds(1900));
  EXPECT_LT(took, milliseconds(5000));
  EXPECT_EQ(after.received().size(), 1u) << "the entry behind it is probed in the same pass";
}

TEST(HealthCheckerTest, BackendThatComesBackIsHealthyInTheNextPass) {
  LoadBalancer pool;
  pool.setBackends({{"127.0.0.2", 8081}, {"127.0.0.3", 8081}});
  BackendServer failing("127.0.0.3", 8081, {503, 200});

  // 127.0.0.2 is down, 127.0.0.3 answers 503.
  runHealthCheckPass(pool);
  EXPECT_EQ(healthFlags(pool), (std::vector<bool>{false, false}));

  // Both come back: one starts listening, the other answers 200 now.
  BackendServer started("127.0.0.2", 8081, {200});
  runHealthCheckPass(pool);
  EXPECT_EQ(healthFlags(pool), (std::vector<bool>{true, true}));

  // Another pass probes healthy entries too.
  runHealthCheckPass(pool);
  EXPECT_EQ(started.received().size(), 2u);
  EXPECT_EQ(failing.received().size(), 3u);
}

TEST(HealthCheckerTest, ClearFlagAtStartMeansNoPass) {
  BackendServer server("127.0.0.2", 8081, {503});
  LoadBalancer pool;
  pool.setBackends({{"127.0.0.2", 8081}});
  std::atomic<bool> running{false};

  std::thread checker(healthCheckLoop, &pool, &running);
  checker.join();  // returns at once: no probe and no pause
  EXPECT_TRUE(server.received().empty());
  EXPECT_EQ(healthFlags(pool), (std::vector<bool>{true}));
}

void ignoreSignal(int) {}

// The loop's timing: the first pass at once, then the full ten-second pause,
// also while signals interrupt it; a flag cleared during the pause ends the
// thread when the pause is over, without another pass.
TEST(HealthCheckerTest, LoopProbesAtOnceAndStopsAfterThePause) {
  struct sigaction action {};
  action.sa_handler = ignoreSignal;  // no SA_RESTART: the sleep is interrupted
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &action, nullptr), 0);

  BackendServer server("127.0.0.2", 8081, {503});
  // Shared with the thread so that a test failing on a hung loop can leave it.
  auto pool = std::make_shared<LoadBalancer>();
  pool->setBackends({{"127.0.0.2", 8081}});
  auto running = std::make_shared<std::atomic<bool>>(true);
  auto ended = std::make_shared<std::promise<Clock::time_point>>();
  std::future<Clock::time_point> endedAt = ended->get_future();

  Clock::time_point startedAt = Clock::now();
  std::thread checker([pool, running, ended] {
    healthCheckLoop(pool.get(), running.get());
    ended->set_value(Clock::now());
  });

  // The first probe's outcome reaches the pool, then the pause begins.
  Clock::time_point deadline = startedAt + seconds(5);
  while (healthFlags(*pool) != std::vector<bool>{false} && Clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  ASSERT_EQ(server.received().size(), 1u);
  Clock::time_point firstProbe = server.received()[0].at;
  EXPECT_LT(firstProbe - startedAt, milliseconds(1000)) << "no delay before the first pass";
  *running = false;

  int signalsSent = 0;
  while (endedAt.wait_for(milliseconds(200)) == std::future_status::timeout &&
         Clock::now() < firstProbe + seconds(15)) {
    pthread_kill(checker.native_handle(), SIGUSR1);
    ++signalsSent;
  }
  if (endedAt.wait_for(milliseconds(0)) != std::future_status::ready) {
    checker.detach();
    FAIL() << "the loop did not end within 15 s of its first pass";
  }
  checker.join();

  milliseconds pause = std::chrono::duration_cast<milliseconds>(endedAt.get() - firstProbe);
  EXPECT_GE(signalsSent, 20);
  EXPECT_GE(pause, milliseconds(10000) - milliseconds(50));
  EXPECT_LT(pause, milliseconds(12000));
  EXPECT_EQ(server.received().size(), 1u) << "no pass after the flag was cleared";
}

}  // namespace
}  // namespace zerith
