// The real gateway binary against a real PostgreSQL holding the shipped
// migration, reached through the REST stand-in over TLS, with two instance
// servers: tokens and routes come from the database, more of them than one
// page holds, and follow its changes.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "support/child_process.h"
#include "support/postgres_server.h"
#include "support/rest_standin.h"
#include "support/test_certificates.h"

namespace zerith {
namespace {

using testing::ChildProcess;
using testing::PostgresServer;
using testing::RestStandIn;
using testing::TestCertificates;

constexpr int kGatewayPort = 8080;
constexpr int kSdkPort = 6666;
constexpr int kWebPort = 5001;

// A database instance's server on one address and port that names itself,
// the method and the target in every answer.
class InstanceServer {
 public:
  // Binding happens on the calling thread, so a port already in use throws here instead of failing
  // unseen in the listener. The handler captures `this`, so the object must stay where it was
  // built.
  InstanceServer(std::string address, int port) : address_(std::move(address)), port_(port) {
    auto answer = [this](const httplib::Request& request, httplib::Response& response) {
      response.set_content(address_ + ":" + std::to_string(port_) + " " + request.method + " " + request.target,
                           "text/plain");
    };
    // The pattern matches any path, and request.target keeps the query, which is why expected
    // bodies end in "/query?limit=1".
    server_.Get(".*", answer);
    server_.Post(".*", answer);
    if (!server_.bind_to_port(address_, port_)) throw std::runtime_error("cannot bind " + address_);
    listener_ = std::thread([this] { server_.listen_after_bind(); });
    // Once this returns, requests can be served, and the destructor's stop() has a running loop to
    // end.
    server_.wait_until_ready();
  }
  // stop() makes listen_after_bind() return; the join must come before the members go, because the
  // thread still uses server_.
  ~InstanceServer() {
    server_.stop();
    listener_.join();
  }

 private:
  std::string address_;
  int port_;
  httplib::Server server_;
  std::thread listener_;
};

struct Reply {
  int status = 0;  // 0: no reply
  std::string body;
};

// A failed exchange becomes status 0, which matches no expected status, so callers can compare
// without first testing for a result.
Reply toReply(const httplib::Result& result) { return result ? Reply{result->status, result->body} : Reply{}; }

// A new client for each call, so no open connection carries over from one request to the next. The
// timeouts turn a hanging gateway into a failed check.
httplib::Client gatewayClient() {
  httplib::Client client("127.0.0.1", kGatewayPort);
  client.set_connection_timeout(5, 0);
  client.set_read_timeout(10, 0);
  return client;
}

Reply sdkRequest(const std::string& token, const std::string& instanceId) {
  httplib::Client client = gatewayClient();
  return toReply(client.Post("/sdk/query?limit=1",
                             {{"Authorization", "Bearer " + token}, {"Zerith-Instance-Id", instanceId}}, "{}",
                             "application/json"));
}

// GET /auth with the token; the sealed session value, or nothing.
std::optional<std::string> sessionFor(const std::string& token) {
  httplib::Client client = gatewayClient();
  httplib::Result result = client.Get("/auth", {{"Authorization", "Bearer " + token}});
  if (!result || result->status != 200) return std::nullopt;
  const std::string cookie = result->get_header_value("Set-Cookie");
  if (cookie.rfind("session=", 0) != 0) return std::nullopt;
  // "session=" is 8 characters: in "session=abc; Path=/" the semicolon is at 11, so 3 characters,
  // "abc", are taken. With no semicolon the count is huge and substr() takes the rest.
  return cookie.substr(8, cookie.find(';') - 8);
}

// The Host header chooses the instance here: "inst1.example.com" is inst1 under the cookie domain
// given to the gateway. Without it the client would send the address it connected to.
Reply webRequest(const std::string& session, const std::string& host) {
  httplib::Client client = gatewayClient();
  return toReply(client.Get("/data", {{"Host", host}, {"Cookie", "session=" + session}}));
}

// Polls the gateway's standard output until `line` appears after `after`.
bool waitForLineAfter(ChildProcess& gateway, const std::string& after, const std::string& line,
                      std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const std::string output = gateway.output();
    // The search for `line` starts at the first `after`, so the same text printed by an earlier
    // load does not count. The deadline is tested after the search, so the output is examined at
    // least once.
    std::size_t marker = output.find(after);
    if (marker != std::string::npos && output.find(line, marker) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

TEST(EndToEndTest, RequestsFollowTheDatabaseAcrossARefresh) {
  PostgresServer database;
  testing::loadGatewayMigrations(database);
  // Three named rows and 2497 generated ones make the 2500 that the log lines must report for each
  // table. lpad turns 4 into "0004", so text order agrees with numeric order.
  database.execute(
      "insert into bearer_tokens (token) values ('token-1'), ('token-2'), ('token-gone');"
      "insert into instances (instance_id, token, local_address) values "
      "('inst1', 'token-1', '127.0.0.2'), ('inst2', 'token-2', '127.0.0.3'), ('inst3', 'token-gone', '127.0.0.3');"
      // 2,497 more of each, so that every load takes three pages; in the
      // order of the loads "instance-2500" comes last.
      "insert into bearer_tokens (token) select 'bulk-token-' || n from generate_series(4, 2500) as n;"
      "insert into instances (instance_id, token, local_address) "
      "select 'instance-' || lpad(n::text, 4, '0'), 'bulk-token-' || n, '127.0.0.3' from generate_series(4, 2500) as "
      "n;");

  const TestCertificates certificates = testing::makeTestCertificates({"localhost", "IP:127.0.0.1"});
  RestStandIn standIn(certificates.serverCertificate, certificates.serverKey, database,
                      {{"service-key", "service_role"}});
  // An SDK and a web server on each of two addresses, so moving an instance changes the reply on
  // both ports.
  InstanceServer sdk2("127.0.0.2", kSdkPort), web2("127.0.0.2", kWebPort);
  InstanceServer sdk3("127.0.0.3", kSdkPort), web3("127.0.0.3", kWebPort);

  ChildProcess gateway(testing::gatewayBinary(), {"--port", std::to_string(kGatewayPort)},
                       {{"SUPABASE_URL", "https://localhost"},
                        {"SUPABASE_API_KEY", "service-key"},
                        {"SUPABASE_TOKEN_TABLE", std::nullopt},
                        {"SUPABASE_TOKEN_INSTANCE_JOIN_FUNC", std::nullopt},
                        {"SSL_CERT_FILE", certificates.caCertificate},
                        {"GATEWAY_COOKIE_DOMAIN", ".example.com"},
                        {"GATEWAY_DEFAULT_TOKENS", "default-token"}});
  // Both loads must be complete before the first request; until then the routes below may be
  // missing.
  ASSERT_TRUE(gateway.waitForOutput("Successfully loaded 2500 tokens from Supabase\n", std::chrono::seconds(30)))
      << gateway.output() << gateway.errorOutput();
  ASSERT_TRUE(gateway.waitForOutput("Successfully loaded 2500 routes from Supabase\n", std::chrono::seconds(30)))
      << gateway.output() << gateway.errorOutput();
  ASSERT_TRUE(testing::waitForPort("127.0.0.1", kGatewayPort, std::chrono::seconds(10)));
  EXPECT_NE(gateway.output().find("Starting Supabase token synchronization...\n"), std::string::npos);

  struct SdkCase {
    const char* token;
    const char* instanceId;
    int status;
    std::string body;  // the instance's answer; empty: the gateway's own reply
  };
  auto checkSdk = [](const SdkCase& c) {
    SCOPED_TRACE(std::string(c.token) + " -> " + c.instanceId);
    Reply reply = sdkRequest(c.token, c.instanceId);
    EXPECT_EQ(reply.status, c.status);
    // Refusals leave the body empty, and then only the status is compared.
    if (!c.body.empty()) {
      EXPECT_EQ(reply.body, c.body);
    }
  };
  // Row 2500 is the last one loaded, so its 200 shows that paging reached the end. bulk-token-4
  // and instance-2500 both exist, yet together they get 403: the token must be the one stored with
  // that instance.
  for (const SdkCase& c :
       {SdkCase{"token-1", "inst1", 200, "127.0.0.2:6666 POST /query?limit=1"},
        SdkCase{"token-2", "inst2", 200, "127.0.0.3:6666 POST /query?limit=1"},
        SdkCase{"token-gone", "inst3", 200, "127.0.0.3:6666 POST /query?limit=1"},
        SdkCase{"bulk-token-2500", "instance-2500", 200, "127.0.0.3:6666 POST /query?limit=1"},
        SdkCase{"bulk-token-4", "instance-2500", 403, ""}, SdkCase{"token-1", "inst2", 403, ""},  // not its instance
        SdkCase{"default-token", "inst1", 403, ""}}) {  // dropped by the first load
    checkSdk(c);
  }

  // These sessions are kept for use after the refresh, when token-gone can no longer obtain one.
  const std::optional<std::string> session1 = sessionFor("token-1");
  const std::optional<std::string> session2 = sessionFor("token-2");
  const std::optional<std::string> sessionGone = sessionFor("token-gone");
  ASSERT_TRUE(session1 && session2 && sessionGone);
  EXPECT_EQ(webRequest(*session1, "inst1.example.com").body, "127.0.0.2:5001 GET /data");
  EXPECT_EQ(webRequest(*session2, "inst2.example.com").body, "127.0.0.3:5001 GET /data");
  EXPECT_EQ(webRequest(*sessionGone, "inst3.example.com").body, "127.0.0.3:5001 GET /data");
  EXPECT_EQ(webRequest(*session2, "inst1.example.com").status, 403);

  // Change the database before the first refresh, which comes about 60 s
  // after start. Until then the gateway keeps what it loaded.
  ASSERT_EQ(gateway.output().find("Refreshing"), std::string::npos) << "the refresh came too early for this test";
  // One removal, which lowers the count to 2499, and one move, which leaves the count alone and
  // shows only in where inst2's requests land.
  database.execute(
      "delete from bearer_tokens where token = 'token-gone';"
      "update instances set local_address = '127.0.0.2' where instance_id = 'inst2';");
  checkSdk({"token-2", "inst2", 200, "127.0.0.3:6666 POST /query?limit=1"});
  checkSdk({"token-gone", "inst3", 200, "127.0.0.3:6666 POST /query?limit=1"});

  // 100 s leaves room for the roughly 60 s before the refresh begins.
  ASSERT_TRUE(waitForLineAfter(gateway, "Refreshing tokens from Supabase...\n",
                               "Successfully loaded 2499 tokens from Supabase\n", std::chrono::seconds(100)))
      << gateway.output() << gateway.errorOutput();
  // Tokens and routes are reported separately, so both are awaited. The delete named only
  // bearer_tokens, yet the route count must drop too.
  ASSERT_TRUE(waitForLineAfter(gateway, "Refreshing routes from Supabase...\n",
                               "Successfully loaded 2499 routes from Supabase\n", std::chrono::seconds(30)))
      << gateway.output() << gateway.errorOutput();

  // The moved instance is followed on both ports; the deleted token is refused
  // on every path, its session included.
  checkSdk({"token-2", "inst2", 200, "127.0.0.2:6666 POST /query?limit=1"});
  checkSdk({"token-1", "inst1", 200, "127.0.0.2:6666 POST /query?limit=1"});
  checkSdk({"token-gone", "inst3", 403, ""});
  // This session was sealed before the move and still works, now reaching the new address.
  EXPECT_EQ(webRequest(*session2, "inst2.example.com").body, "127.0.0.2:5001 GET /data");
  EXPECT_EQ(webRequest(*sessionGone, "inst3.example.com").status, 403);
  EXPECT_FALSE(sessionFor("token-gone").has_value());
  EXPECT_EQ(gateway.errorOutput(), "");

  // An interrupt must end the gateway within 10 s with exit code 0.
  gateway.sendSignal(SIGINT);
  EXPECT_EQ(gateway.waitForExit(std::chrono::seconds(10)), 0) << gateway.errorOutput();
}

}  // namespace
}  // namespace zerith
