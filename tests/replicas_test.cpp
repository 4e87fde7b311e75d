// Two gateways as replicas behind HAProxy from Debian, as an operator runs
// them: one session key file, round robin, health checks on /readyz of the
// admin listener. A cookie sealed by one replica opens on the other, a
// SIGTERM to one replica under load costs the clients no request, and a POST
// held by a replica that dies reaches the instance at most once.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "support/child_process.h"
#include "support/instance_server.h"
#include "support/rest_standin.h"
#include "support/scratch_directory.h"
#include "support/test_certificates.h"

namespace zerith::testing {
namespace {

using namespace std::chrono_literals;
using Environment = std::map<std::string, std::optional<std::string>>;

constexpr char kHaproxy[] = "/usr/sbin/haproxy";
constexpr int kBalancerPort = 8080;
constexpr char kKey[] = "8f1c2a9e4b7d6053a1e2f3c4d5b6a7988776655443322110ffeeddccbbaa9988";

// A file that cannot be opened gives an empty string rather than an error. For the HAProxy
// configuration, the first replace then fails and names the text that it did not find.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Changes the first occurrence only. A text that is not there fails the test, so an edit to the
// example configuration cannot silently leave a production address or port in place. The ASSERT
// leaves only this function; the caller goes on with its other replacements.
void replace(std::string& text, const std::string& from, const std::string& to) {
  std::string::size_type at = text.find(from);
  ASSERT_NE(at, std::string::npos) << from;
  text.replace(at, from.size(), to);
}

// The example configuration that the README describes, on loopback: plain
// HTTP in front, both replicas on this machine.
std::string haproxyConfiguration() {
  std::string configuration = readFile(std::string(ZERITH_SOURCE_DIR) + "/deploy/haproxy.cfg");
  // Failed requests only, for the test's own report.
  replace(configuration, "local0 warning", "local0 info");
  replace(configuration, "option httplog", "option httplog\n    option dontlog-normal");
  replace(configuration, "bind :443 ssl crt /etc/haproxy/certs/gateway.pem alpn http/1.1",
          "bind 127.0.0.1:" + std::to_string(kBalancerPort));
  replace(configuration, "10.0.0.11:8080 check port 9901", "127.0.0.1:9001 check port 9901");
  replace(configuration, "10.0.0.12:8080 check port 9901", "127.0.0.1:9002 check port 9902");
  // The instance sees which replica forwarded a request.
  replace(configuration, "balance roundrobin", "balance roundrobin\n    http-send-name-header X-Replica");
  return configuration;
}

class ReplicasTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(access(kHaproxy, X_OK), 0) << kHaproxy << " is missing: scripts/install-deps.sh installs haproxy";
    certificates = makeTestCertificates({"localhost", "IP:127.0.0.1"});
    standIn = std::make_unique<RestStandIn>(certificates.serverCertificate, certificates.serverKey);
    // Exactly one token and one route: startReplica waits for log lines that carry these counts,
    // so adding a row here means changing those lines too.
    standIn->setReply(RestStandIn::kTokensResource, 200, R"([{"token":"token-1"}])");
    standIn->setReply(RestStandIn::kRoutesResource, 200,
                      R"([{"token":"token-1","instance_id":"inst1","local_address":"127.0.0.2"}])");
    InstanceReply reply;
    reply.body = "answered";
    reply.delay = 20ms;  // so that requests are in progress when a replica stops
    sdkInstance = std::make_unique<InstanceServer>("127.0.0.2", 6666, reply);
    webInstance = std::make_unique<InstanceServer>("127.0.0.2", 5001, reply);

    // Both replicas get this same file, which is what lets one open a cookie that the other has
    // sealed. The first line also shows that a comment in the key file is accepted.
    keyFile = scratch.write("session.keys", std::string("# shared by the replicas\n") + kKey + "\n");
    ASSERT_EQ(chmod(keyFile.c_str(), 0600), 0);
    // Each call returns only after the replica has logged both loads, or after its wait has run
    // out with a failure noted.
    replicaA = startReplica(9001, 9901);
    replicaB = startReplica(9002, 9902);

    const std::string configuration = scratch.write("haproxy.cfg", haproxyConfiguration());
    // The -db option keeps HAProxy in the foreground, so the child process started here is the
    // balancer itself and can be signalled and waited for.
    balancer = std::make_unique<ChildProcess>(kHaproxy, std::vector<std::string>{"-db", "-f", configuration});
    // The replicas are ready before HAProxy starts, and it starts with
    // every server in rotation.
    ASSERT_TRUE(waitForPort("127.0.0.1", kBalancerPort, 10s)) << balancer->errorOutput();
  }

  // Both replicas differ only in their two ports. The drain limit of 10 seconds has to stay below
  // the 15 seconds that the load test allows for the exit.
  std::unique_ptr<ChildProcess> startReplica(int port, int adminPort) {
    Environment environment = {{"SUPABASE_URL", "https://localhost"},
                               {"SUPABASE_API_KEY", "service-key"},
                               {"SUPABASE_TOKEN_TABLE", std::nullopt},
                               {"SUPABASE_TOKEN_INSTANCE_JOIN_FUNC", std::nullopt},
                               {"SSL_CERT_FILE", certificates.caCertificate},
                               {"GATEWAY_SESSION_KEY_FILE", keyFile},
                               {"GATEWAY_ADMIN_ADDRESS", "127.0.0.1:" + std::to_string(adminPort)},
                               {"GATEWAY_DRAIN_SECONDS", "10"}};
    auto replica = std::make_unique<ChildProcess>(gatewayBinary(), std::vector<std::string>{"-p", std::to_string(port)},
                                                  environment);
    // The function returns a value, so a fatal ASSERT cannot be used here. EXPECT records the
    // failure with the replica's output and the set-up goes on.
    for (const char* loaded : {"Successfully loaded 1 tokens from Supabase\n", "Successfully loaded 1 routes from Supabase\n"}) {
      EXPECT_TRUE(replica->waitForOutput(loaded, 15s)) << replica->output() << replica->errorOutput();
    }
    return replica;
  }

  // The token and the instance id are those of the single route row in SetUp; with other values
  // the gateway would have no instance to forward to.
  static httplib::Result sdkRequest(httplib::Client& client) {
    return client.Post("/sdk/q", {{"Authorization", "Bearer token-1"}, {"Zerith-Instance-Id", "inst1"}}, "{}",
                       "application/json");
  }

  // Members are destroyed in reverse order of declaration: the balancer goes first, then the
  // replicas, then the servers behind them, and the scratch directory with the key file and
  // configuration last. Keep that order when adding a member.
  ScratchDirectory scratch;
  TestCertificates certificates;
  std::string keyFile;
  std::unique_ptr<RestStandIn> standIn;
  std::unique_ptr<InstanceServer> sdkInstance;
  std::unique_ptr<InstanceServer> webInstance;
  std::unique_ptr<ChildProcess> replicaA;
  std::unique_ptr<ChildProcess> replicaB;
  std::unique_ptr<ChildProcess> balancer;
};

// The first replica is asked directly, not through the balancer, so that it is certain which one
// sealed the cookie.
TEST_F(ReplicasTest, CookieSealedByOneReplicaOpensOnTheOther) {
  httplib::Result auth =
      httplib::Client("127.0.0.1", 9001).Get("/auth", {{"Authorization", "Bearer token-1"}});
  ASSERT_TRUE(auth);
  const std::string setCookie = auth->get_header_value("Set-Cookie");
  ASSERT_EQ(setCookie.rfind("session=", 0), 0u) << setCookie;
  // A browser sends back only the name and value, so everything from the first ";" on, the
  // cookie's attributes, is cut off. The unrelated theme cookie in front checks that the session
  // is found among others, and the first label of the host, inst1, names the instance.
  const httplib::Headers browser = {{"Host", "inst1.example.com"},
                                    {"Cookie", "theme=dark; " + setCookie.substr(0, setCookie.find(';'))}};

  // Straight to the other replica, and through the balancer, which
  // alternates between the two.
  httplib::Result other = httplib::Client("127.0.0.1", 9002).Get("/data", browser);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 200);
  EXPECT_EQ(other->body, "answered");
  httplib::Client client("127.0.0.1", kBalancerPort);
  // With round robin over two servers, four requests reach each replica more than once, the one
  // that sealed the cookie as well as the other.
  for (int i = 0; i < 4; ++i) {
    httplib::Result reply = client.Get("/data", browser);
    ASSERT_TRUE(reply) << i;
    EXPECT_EQ(reply->status, 200) << i;
  }
}

// Eight clients send without pause while one replica is told to stop. Every reply that is not a
// 200 with the instance's body counts as a failure, whether it is an error status or a broken
// connection.
TEST_F(ReplicasTest, TerminatingOneReplicaUnderLoadFailsNoRequest) {
  constexpr int kClients = 8;
  std::atomic<bool> loading{true};
  std::atomic<int> answered{0};
  std::atomic<int> failed{0};
  // Starts an hour ahead, so a failure from before the signal is reported with a large negative
  // number of milliseconds and is easy to tell from one caused by the shutdown. It is atomic
  // because the clients read it while the main thread sets it.
  std::atomic<std::chrono::steady_clock::time_point> terminatedAt{std::chrono::steady_clock::now() + 1h};
  // Each client writes only to its own entry and the main thread reads them after the join, so no
  // lock is needed.
  std::vector<std::string> failures[kClients];
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    // The index is captured by value, because the loop variable changes while the threads run.
    clients.emplace_back([&, i] {
      httplib::Client client("127.0.0.1", kBalancerPort);
      client.set_keep_alive(true);
      // Bounds how long a request can hang, so that the join below comes to an end even if a reply
      // never arrives.
      client.set_read_timeout(10, 0);
      while (loading.load()) {
        httplib::Result reply = sdkRequest(client);
        if (reply && reply->status == 200 && reply->body == "answered") {
          answered.fetch_add(1);
          continue;
        }
        failed.fetch_add(1);
        // Five messages per client are enough to see the pattern; the failed counter still covers
        // them all.
        if (failures[i].size() < 5) {
          const auto since = std::chrono::steady_clock::now() - terminatedAt.load();
          failures[i].push_back(std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(since).count()) +
                                " ms after the SIGTERM: " +
                                (reply ? std::to_string(reply->status) + " " + reply->body
                                       : httplib::to_string(reply.error())));
        }
      }
    });
  }
  std::this_thread::sleep_for(1s);
  const int beforeStop = answered.load();
  // Stored before the signal is sent, so that no failure caused by the signal is dated before it.
  terminatedAt.store(std::chrono::steady_clock::now());
  replicaA->sendSignal(SIGTERM);
  const std::optional<int> status = replicaA->waitForExit(15s);
  std::this_thread::sleep_for(1s);  // the other replica carries on alone
  loading.store(false);
  for (std::thread& client : clients) client.join();

  // The replica must end by itself with exit code 0. An empty status does not equal 0, so it fails
  // here as well.
  EXPECT_EQ(status, 0) << replicaA->output() << replicaA->errorOutput();
  EXPECT_NE(replicaA->output().find("Draining proxy server...\n"), std::string::npos) << replicaA->output();
  // The first check shows that there was load before the signal, the second that requests were
  // still answered afterwards. Without them, zero failures could also mean that nothing was sent.
  EXPECT_GT(beforeStop, 0);
  EXPECT_GT(answered.load(), beforeStop);
  EXPECT_EQ(failed.load(), 0);
  for (int i = 0; i < kClients; ++i) {
    for (const std::string& failure : failures[i]) ADD_FAILURE() << "client " << i << ": " << failure;
  }
  // The survivor still answers, and counted what it forwarded.
  httplib::Client client("127.0.0.1", kBalancerPort);
  httplib::Result after = sdkRequest(client);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
  // Port 9902 is the admin listener of the second replica, the one still running.
  httplib::Result scrape = httplib::Client("127.0.0.1", 9902).Get("/metrics");
  ASSERT_TRUE(scrape);
  // The leading newline ties each name to the start of a line, and the trailing space puts the
  // value right behind the match, where stol reads it up to the line's end.
  for (const char* sample : {"\nzerith_requests_total{route=\"sdk\",status=\"200\"} ",
                             "\nzerith_forward_duration_seconds_count "}) {
    const std::string::size_type at = scrape->body.find(sample);
    ASSERT_NE(at, std::string::npos) << sample << "\n" << scrape->body;
    EXPECT_GT(std::stol(scrape->body.substr(at + std::string(sample).size())), 0) << sample;
  }
  // This comes last because it stops the balancer that the checks above still use. Its log is read
  // after the wait for its exit, so that the final lines are in it.
  if (failed.load() > 0) {
    balancer->sendSignal(SIGTERM);
    balancer->waitForExit(5s);
    ADD_FAILURE() << "HAProxy's log of failed requests:\n" << balancer->errorOutput();
  }
}

// A replica killed while it holds a POST: HAProxy must not send the POST
// again to the other replica, since the instance may have acted on it. The
// request goes out in one write, as curl sends a small POST, so that HAProxy
// holds all of it and could resend it.
TEST_F(ReplicasTest, PostHeldByAKilledReplicaReachesTheInstanceAtMostOnce) {
  InstanceReply slow;
  slow.body = "answered";
  slow.delay = 5s;  // long enough for the replica to die while it waits
  sdkInstance->setReply(slow);
  std::optional<HttpMessage> reply;
  std::thread client([&reply] {
    reply = exchange("127.0.0.1", kBalancerPort,
                     "POST /sdk/q HTTP/1.1\r\nHost: gateway.test\r\nAuthorization: Bearer token-1\r\n"
                     "Zerith-Instance-Id: inst1\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}",
                     20s);
  });
  ASSERT_TRUE(sdkInstance->waitForRequests(1, 10s));
  const std::string holder = sdkInstance->requests()[0].value("X-Replica");
  ChildProcess* replica = holder == "replica-1" ? replicaA.get() : holder == "replica-2" ? replicaB.get() : nullptr;
  if (replica == nullptr) {
    client.join();
    FAIL() << "X-Replica: '" << holder << "'";
  }
  replica->sendSignal(SIGKILL);
  client.join();

  // Had HAProxy resent it, the other replica would have forwarded it and the
  // client would have its answer only after the instance's second one.
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status(), 502) << reply->body;
  EXPECT_EQ(sdkInstance->requestCount(), 1u);
  EXPECT_EQ(replica->waitForExit(5s), 128 + SIGKILL);
}

}  // namespace
}  // namespace zerith::testing
