// The admin listener: its endpoints in-process (readiness against recorded
// loads and the draining flag, the metrics text, 404), and through the real
// binary (the setting, the start-up lines and refusals, readiness across the
// Supabase loads from the REST stand-in).
#include "gateway/admin_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "backends/load_balancer.h"
#include "common/metrics.h"
#include "support/child_process.h"
#include "support/promtool.h"
#include "support/raw_http.h"
#include "support/rest_standin.h"
#include "support/test_certificates.h"

namespace zerith {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using Environment = std::map<std::string, std::optional<std::string>>;

constexpr char kAdminHost[] = "127.0.0.1";
constexpr int kAdminPort = 9901;
constexpr int kGatewayPort = 9000;

struct Answer {
  int status = 0;  // 0: no answer
  std::string body;
  std::string contentType;
};

// Every call opens a new connection, so no check depends on one an earlier check left open. A
// refused connection, a timeout and a broken answer all come back as the default Answer, which
// lets a test expect status 0 where nobody listens.
Answer get(const std::string& target, const std::string& host = kAdminHost, int port = kAdminPort) {
  httplib::Client client(host, port);
  client.set_connection_timeout(5, 0);
  client.set_read_timeout(5, 0);
  httplib::Result result = client.Get(target);
  if (!result) return {};
  return {result->status, result->body, result->get_header_value("Content-Type")};
}

// Polls GET `target` until it answers `status`.
bool waitForStatus(const std::string& target, int status, std::chrono::milliseconds timeout) {
  // The deadline is looked at only after a probe that did not match, so even a zero timeout makes
  // one request. A probe that hangs has its own five-second limits, so the wait can overrun
  // `timeout` by that much.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (get(target).status != status) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// The skip returns from this helper alone: the calling test is marked skipped but still runs its
// remaining lines, so a caller may go on to stop its gateway afterwards.
void expectPromtoolAccepts(const std::string& exposition) {
  std::optional<testing::RunResult> check = testing::checkWithPromtool(exposition);
  if (!check) GTEST_SKIP() << "promtool not installed (scripts/install-deps.sh installs the prometheus package)";
  EXPECT_EQ(check->status, 0) << check->output << "\n" << exposition;
  // Anything printed counts as a failure, even with exit status 0, so remarks on the format are
  // caught as well as errors.
  EXPECT_EQ(check->output, "") << exposition;
}

// Each test builds its AdminServer as a local variable over pointers to these members. Locals of a
// test body are destroyed before the fixture, so the pointers outlive the server that uses them.
class AdminServerTest : public ::testing::Test {
 protected:
  AdminServerTest() { pool.setBackends({{"localhost", 8081}, {"127.0.0.2", 8082}}); }

  Metrics metrics;
  LoadBalancer pool;
  // Atomic because the test thread sets it while another thread is serving requests.
  std::atomic<bool> draining{false};
};

TEST_F(AdminServerTest, ReadinessWaitsForBothLoadsAndEndsWithTheDrain) {
  // The last setting makes readiness depend on the recorded loads; the other in-process tests pass
  // false.
  AdminServer admin({&metrics, &pool, &draining, true});
  ASSERT_TRUE(admin.start({kAdminHost, kAdminPort}));

  struct Step {
    const char* name;
    std::function<void()> change;
    int status;
    const char* body;
  };
  // The steps build on one another, so their order matters. A failed routes load does not count as
  // a load, but once both tables have loaded, a later tokens failure takes nothing back. Draining
  // comes last because it must win over two finished loads.
  const std::vector<Step> steps = {
      {"nothing loaded", [] {}, 503, "waiting for the first token and route loads\n"},
      {"tokens loaded", [&] { metrics.recordLoad(LoadTable::Tokens, true, 5); }, 503,
       "waiting for the first token and route loads\n"},
      {"routes failed", [&] { metrics.recordLoad(LoadTable::Routes, false, 0); }, 503,
       "waiting for the first token and route loads\n"},
      {"routes loaded", [&] { metrics.recordLoad(LoadTable::Routes, true, 3); }, 200, "ready\n"},
      {"a later failure", [&] { metrics.recordLoad(LoadTable::Tokens, false, 0); }, 200, "ready\n"},
      {"draining", [&] { draining = true; }, 503, "draining\n"},
  };
  for (const Step& step : steps) {
    step.change();
    Answer answer = get("/readyz");
    EXPECT_EQ(answer.status, step.status) << step.name;
    EXPECT_EQ(answer.body, step.body) << step.name;
    EXPECT_EQ(get("/livez").status, 200) << step.name;  // alive all along
  }
}

TEST_F(AdminServerTest, ReadyAtOnceWithoutLoadsUntilDraining) {
  AdminServer admin({&metrics, &pool, &draining, false});
  ASSERT_TRUE(admin.start({kAdminHost, kAdminPort}));
  EXPECT_EQ(get("/readyz").status, 200);
  // Draining turns readiness off here too, although no load was ever recorded or waited for.
  draining = true;
  EXPECT_EQ(get("/readyz").status, 503);
}

TEST_F(AdminServerTest, EndpointsAnswerAndEverythingElseIsNotFound) {
  pool.setBackendHealth("127.0.0.2", 8082, false);
  metrics.recordRequest(RouteKind::Sdk, 200, 10, 20);
  AdminServer admin({&metrics, &pool, &draining, false});
  ASSERT_TRUE(admin.start({kAdminHost, kAdminPort}));

  Answer livez = get("/livez");
  EXPECT_EQ(livez.status, 200);
  EXPECT_EQ(livez.body, "ok\n");

  Answer scrape = get("/metrics");
  EXPECT_EQ(scrape.status, 200);
  EXPECT_EQ(scrape.contentType, "text/plain; version=0.0.4");
  // The expected text is rendered from the same Metrics object after the scrape, so the check also
  // needs the requests to /livez and /metrics to leave the metrics unchanged. The backends are
  // listed in the pool's order, the second as down because of the call above.
  EXPECT_EQ(scrape.body, metrics.render({{"localhost:8081", true}, {"127.0.0.2:8082", false}}));

  // Paths are matched exactly: a trailing slash, other letter case or a longer path is a 404, and
  // so are paths that the proxied port handles.
  for (const char* target : {"/", "/livez/", "/LIVEZ", "/metrics/x", "/healthz", "/sdk/query", "/auth"}) {
    Answer answer = get(target);
    EXPECT_EQ(answer.status, 404) << target;
    EXPECT_EQ(answer.body, "not found\n") << target;
  }
  const std::string post =
      testing::sendRawRequest(kAdminHost, kAdminPort, "POST /metrics HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n");
  // A known path with another method gets 404, not 405.
  EXPECT_EQ(testing::statusOf(post), 404) << post;

  // One request per connection: an answer says so and the connection ends.
  const std::string twice = testing::sendRawRequest(
      kAdminHost, kAdminPort, "GET /livez HTTP/1.1\r\nHost: a\r\n\r\nGET /livez HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_NE(twice.find("Connection: close\r\n"), std::string::npos) << twice;
  // The search starts at offset 1 to step over the status line at offset 0, so a match would be
  // the answer to the second request.
  EXPECT_EQ(twice.find("HTTP/1.1", 1), std::string::npos) << twice;

  expectPromtoolAccepts(scrape.body);
}

// A client of the admin listener that sends the start of a request head and
// then one more byte every half second, for as long as the listener keeps it
// (at most half a minute).
class SlowClient {
 public:
  SlowClient() : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(kAdminPort);
    inet_pton(AF_INET, kAdminHost, &address.sin_addr);
    // The kernel completes a connection from the listen queue before the server accepts it, so
    // this can succeed even while the server has no slot free.
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    // Started only after the connection attempt is over, because drip() sends at once. If
    // connecting failed, its first send fails and the thread ends.
    dripper_ = std::thread([this] { drip(); });
  }
  ~SlowClient() {
    // The flag, the join and the close must stay in this order: closing first would let drip() use
    // a descriptor number that may already belong to another socket. The join can take about half
    // a second, the length of one poll.
    stopping_ = true;
    dripper_.join();
    close(fd_);
  }

  bool connected() const { return connected_; }
  // Whether the listener has closed the connection within `timeout`.
  bool closedWithin(std::chrono::milliseconds timeout) {
    // drip() sets closed_ on every way out, its own 30-second limit included, so the result speaks
    // of the listener only if this deadline falls before that limit.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!closed_ && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    return closed_;
  }

 private:
  void drip() {
    // The last header line has no line end, so each further byte only lengthens its value and the
    // head never becomes complete.
    std::string bytes = "GET /readyz HTTP/1.1\r\nHost: a\r\nX-Slow: ";
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!stopping_ && std::chrono::steady_clock::now() < deadline) {
      // MSG_NOSIGNAL turns a write to a closed connection into an error that ends the loop;
      // otherwise SIGPIPE would kill the whole test program.
      if (!bytes.empty() && send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) < 0) break;
      bytes = "x";
      // The listener's close shows as readable with nothing to read.
      pollfd readable{fd_, POLLIN, 0};
      char byte;
      // The poll is also the pace of the drip: with nothing to read it returns 0 after 500 ms and
      // the next byte goes out. Reading 0 is an orderly close and a negative result a reset; a
      // byte of an answer is dropped and the loop goes on.
      if (poll(&readable, 1, 500) > 0 && recv(fd_, &byte, 1, 0) <= 0) break;
    }
    closed_ = true;
  }

  int fd_;
  bool connected_ = false;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> closed_{false};
  std::thread dripper_;
};

// An answer within `timeout`, or status 0.
Answer getWithin(const std::string& target, std::chrono::seconds timeout) {
  httplib::Client client(kAdminHost, kAdminPort);
  // The limit holds for connecting and for each read separately, so the call as a whole may take
  // longer than `timeout`.
  client.set_connection_timeout(timeout.count(), 0);
  client.set_read_timeout(timeout.count(), 0);
  httplib::Result result = client.Get(target);
  if (!result) return {};
  return {result->status, result->body, result->get_header_value("Content-Type")};
}

TEST_F(AdminServerTest, SlowClientsCannotHoldBackTheHealthChecks) {
  AdminServer admin({&metrics, &pool, &draining, false});
  ASSERT_TRUE(admin.start({kAdminHost, kAdminPort}));
  // Held by pointer because a SlowClient cannot be moved: its thread has captured `this`, and its
  // atomics are not movable.
  std::vector<std::unique_ptr<SlowClient>> slow;
  for (int i = 0; i < 2; ++i) {
    slow.push_back(std::make_unique<SlowClient>());
    ASSERT_TRUE(slow.back()->connected());
  }
  // While they hold their connections, probes are answered as ever.
  for (int probe = 0; probe < 5; ++probe) {
    EXPECT_EQ(getWithin("/readyz", 1s).status, 200) << "probe " << probe;
    EXPECT_EQ(getWithin("/livez", 1s).status, 200) << "probe " << probe;
  }
  // A byte every half second does not keep a head open past its deadline.
  for (auto& client : slow) EXPECT_TRUE(client->closedWithin(AdminServer::kHeadDeadline + 3s));

  // More connections than are served at once: the rest wait for a slot,
  // which the head deadline frees, and the probe behind them is answered.
  slow.clear();
  for (std::size_t i = 0; i < AdminServer::kMaxConnections + 8; ++i) {
    slow.push_back(std::make_unique<SlowClient>());
    ASSERT_TRUE(slow.back()->connected());
  }
  // The bound allows for two rounds of the head deadline, one for the connections that took the
  // slots first and one for those that waited, with two seconds to spare.
  EXPECT_EQ(getWithin("/readyz", 2 * AdminServer::kHeadDeadline + 2s).status, 200);
  for (auto& client : slow) EXPECT_TRUE(client->closedWithin(2 * AdminServer::kHeadDeadline + 3s));
}

TEST_F(AdminServerTest, AnAddressInUseIsRefusedAndStopEndsServing) {
  AdminServer first({&metrics, &pool, &draining, false});
  ASSERT_TRUE(first.start({kAdminHost, kAdminPort}));
  AdminServer second({&metrics, &pool, &draining, false});
  EXPECT_FALSE(second.start({kAdminHost, kAdminPort}));     // no SO_REUSEPORT sharing
  EXPECT_FALSE(second.start({"203.0.113.1", kAdminPort}));  // not an address of this machine
  second.stop();                                            // harmless when not serving

  first.stop();
  // Status 0 shows that the listening socket itself is gone after stop(), not merely that requests
  // are refused with an error status.
  EXPECT_EQ(get("/livez").status, 0);
  AdminServer again({&metrics, &pool, &draining, false});
  EXPECT_TRUE(again.start({kAdminHost, kAdminPort}));  // the port is free again
}

// The real binary.

Environment withoutSupabase(const std::string& adminAddress) {
  return {{"SUPABASE_URL", std::nullopt},
          {"SUPABASE_API_KEY", std::nullopt},
          {"SUPABASE_TOKEN_TABLE", std::nullopt},
          {"SUPABASE_TOKEN_INSTANCE_JOIN_FUNC", std::nullopt},
          {"GATEWAY_ADMIN_ADDRESS", adminAddress}};
}

TEST(AdminListenerTest, BinaryServesTheEndpointsOnItsOwnAddress) {
  ChildProcess gateway(testing::gatewayBinary(), {"-p", std::to_string(kGatewayPort)},
                       withoutSupabase("127.0.0.1:9901"));
  ASSERT_TRUE(gateway.waitForOutput(" worker threads\n", 10s)) << gateway.output() << gateway.errorOutput();
  // Both lines are searched for as one string, so they must be printed directly after each other
  // and in this order.
  EXPECT_NE(gateway.output().find("Using default backend servers (localhost:8081, localhost:8082, localhost:8083)\n"
                                  "Admin listener on 127.0.0.1:9901\n"),
            std::string::npos)
      << gateway.output();

  EXPECT_EQ(get("/livez").status, 200);
  EXPECT_EQ(get("/readyz").status, 200);  // no Supabase: nothing to wait for
  EXPECT_EQ(get("/nothing").status, 404);
  Answer scrape = get("/metrics");
  EXPECT_EQ(scrape.status, 200);
  EXPECT_EQ(scrape.contentType, "text/plain; version=0.0.4");
  // The leading line break ties each match to the start of a line. The health lines stop before
  // their value, since nothing here settles whether a backend listens on those ports, while the
  // load counter must be exactly 0.
  for (const char* line : {"\nzerith_backend_healthy{backend=\"localhost:8081\"} ",
                           "\nzerith_backend_healthy{backend=\"localhost:8083\"} ",
                           "\nzerith_supabase_loads_total{table=\"tokens\",result=\"success\"} 0\n"}) {
    EXPECT_NE(scrape.body.find(line), std::string::npos) << line << "\n" << scrape.body;
  }
  // The proxied port does not serve them.
  EXPECT_EQ(get("/metrics", "127.0.0.1", kGatewayPort).body.find("zerith_"), std::string::npos);
  expectPromtoolAccepts(scrape.body);

  gateway.sendSignal(SIGINT);
  EXPECT_EQ(gateway.waitForExit(testing::kExitAfterInterrupt), 0);
  EXPECT_EQ(gateway.errorOutput(), "");
}

TEST(AdminListenerTest, BinaryServesOnIpv6Loopback) {
  // The setting needs brackets to separate the IPv6 address from the port; the client below takes
  // the bare address.
  ChildProcess gateway(testing::gatewayBinary(), {"-p", std::to_string(kGatewayPort)}, withoutSupabase("[::1]:9901"));
  ASSERT_TRUE(gateway.waitForOutput(" worker threads\n", 10s)) << gateway.output() << gateway.errorOutput();
  EXPECT_NE(gateway.output().find("Admin listener on [::1]:9901\n"), std::string::npos) << gateway.output();
  EXPECT_EQ(get("/livez", "::1").status, 200);
  EXPECT_EQ(get("/livez", "127.0.0.1").status, 0);  // IPv6 only
  gateway.sendSignal(SIGINT);
  EXPECT_EQ(gateway.waitForExit(testing::kExitAfterInterrupt), 0);
}

TEST(AdminListenerTest, BinaryRefusesBadOrSharedAdminAddresses) {
  // Holds 127.0.0.1:9902 so that the admin listener cannot bind it.
  httplib::Server occupant;
  // Bound but never served: the address stays taken for as long as `occupant` lives, which covers
  // all the cases below.
  ASSERT_TRUE(occupant.bind_to_port(kAdminHost, 9902));

  const std::string invalid =
      "Invalid GATEWAY_ADMIN_ADDRESS (expected a numeric host and port, such as 127.0.0.1:9901 or [::1]:9901): ";
  struct Case {
    std::string address;
    std::string port;
    std::string error;
  };
  const Case cases[] = {
      {"localhost:9901", "9000", invalid + "localhost:9901\n"},
      {"127.0.0.1", "9000", invalid + "127.0.0.1\n"},
      {"127.0.0.1:9000", "9000",
       "GATEWAY_ADMIN_ADDRESS 127.0.0.1:9000 would share port 9000 with the gateway's listener on 0.0.0.0\n"},
      {"0.0.0.0:8080", "8080",
       "GATEWAY_ADMIN_ADDRESS 0.0.0.0:8080 would share port 8080 with the gateway's listener on 0.0.0.0\n"},
      {"[::]:9000", "9000",
       "GATEWAY_ADMIN_ADDRESS [::]:9000 would share port 9000 with the gateway's listener on 0.0.0.0\n"},
      {"127.0.0.1:9902", "9000",
       "Failed to start admin listener\nCannot listen on 127.0.0.1:9902: Address already in use\n"},
      {"203.0.113.1:9901", "9000",
       "Failed to start admin listener\nCannot listen on 203.0.113.1:9901: Cannot assign requested address\n"},
  };
  for (const Case& c : cases) {
    testing::RunResult result =
        testing::runToCompletion(testing::gatewayBinary(), {"-p", c.port}, withoutSupabase(c.address), 20s);
    EXPECT_EQ(result.status, 1) << c.address;
    // Standard error is compared whole, so an extra line fails the case. The two searches below
    // show that the refusal comes before either listener is announced.
    EXPECT_EQ(result.errorOutput, c.error) << c.address;
    EXPECT_EQ(result.output.find("Admin listener on"), std::string::npos) << c.address;
    EXPECT_EQ(result.output.find("Starting HTTP Proxy Server"), std::string::npos) << c.address;
  }
}

TEST(AdminListenerTest, BinaryIsReadyOnceTokensAndRoutesHaveLoaded) {
  const testing::TestCertificates certificates = testing::makeTestCertificates({"localhost", "IP:127.0.0.1"});
  testing::RestStandIn standIn(certificates.serverCertificate, certificates.serverKey);
  // The loads answer late, the routes later than the tokens, so that each
  // state can be seen.
  standIn.setReply(testing::RestStandIn::kTokensResource, 200, R"([{"token":"token-1"}])", 2s);
  standIn.setReply(testing::RestStandIn::kRoutesResource, 200,
                   R"([{"token":"token-1","instance_id":"inst1","local_address":"127.0.0.2"}])", 5s);

  Environment environment = withoutSupabase("127.0.0.1:9901");
  // These assignments replace entries that withoutSupabase() put in the map; the table and
  // function names stay without a value.
  environment["SUPABASE_URL"] = "https://localhost";
  environment["SUPABASE_API_KEY"] = "service-key";
  environment["SSL_CERT_FILE"] = certificates.caCertificate;
  ChildProcess gateway(testing::gatewayBinary(), {"-p", std::to_string(kGatewayPort)}, environment);
  // Waits only for the admin listener's line, because the first readiness check has to come before
  // the delayed token reply.
  ASSERT_TRUE(gateway.waitForOutput("Admin listener on 127.0.0.1:9901\n", 10s))
      << gateway.output() << gateway.errorOutput();

  Answer before = get("/readyz");
  EXPECT_EQ(before.status, 503);
  EXPECT_EQ(get("/livez").status, 200);
  ASSERT_TRUE(gateway.waitForOutput("Successfully loaded 1 tokens from Supabase\n", 15s))
      << gateway.output() << gateway.errorOutput();
  // The tokens' line is out and the routes are still held back by their longer delay, so one load
  // alone must not be enough.
  EXPECT_EQ(get("/readyz").status, 503) << "the routes have not loaded yet";
  ASSERT_TRUE(gateway.waitForOutput("Successfully loaded 1 routes from Supabase\n", 15s))
      << gateway.output() << gateway.errorOutput();
  // Polled, not asked once, so the test does not depend on whether the load is recorded before or
  // after its line is printed.
  EXPECT_TRUE(waitForStatus("/readyz", 200, 5s));

  const std::string scrape = get("/metrics").body;
  for (const char* line : {"\nzerith_supabase_loads_total{table=\"tokens\",result=\"success\"} 1\n",
                           "\nzerith_supabase_loads_total{table=\"routes\",result=\"success\"} 1\n",
                           "\nzerith_supabase_rows_loaded{table=\"routes\"} 1\n"}) {
    EXPECT_NE(scrape.find(line), std::string::npos) << line << "\n" << scrape;
  }

  gateway.sendSignal(SIGINT);
  EXPECT_EQ(gateway.waitForExit(testing::kExitAfterInterrupt), 0);
}

}  // namespace
}  // namespace zerith
