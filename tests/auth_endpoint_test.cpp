// GET and HEAD /auth against a running plain-HTTP proxy on loopback. Whether
// a cookie opens to the token it was issued for is seen from outside: a web
// request carrying it reaches an instance only when the token inside equals
// the token that the instance's route is bound to.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "proxy/http_proxy.h"
#include "proxy/replies.h"
#include "support/running_proxy.h"

namespace zerith {
namespace {

using namespace std::chrono_literals;

constexpr char kGatewayAddress[] = "127.0.0.1";
constexpr int kGatewayPort = 8080;
constexpr char kInstanceAddress[] = "127.0.0.2";
constexpr int kInstancePort = 5001;
constexpr char kConsoleOrigin[] = "https://console.auth-test.example";
constexpr char kCookieDomain[] = ".auth-test.example";
// Ends with the text of kCookieDomain written out again, so the two must change together. It is
// compared as one string, which makes the order and spacing of the attributes count.
constexpr char kCookieAttributes[] =
    "; HttpOnly; Secure; SameSite=Lax; Max-Age=3600; Path=/; Domain=.auth-test.example";
const std::string kTokenA = "token-alpha";
const std::string kTokenB = "token-beta-\xc3\xa9";

// The condition is tested before the deadline, so it runs at least once and a success counts even
// when time is up. The wait can overrun the timeout by one sleep plus the time the condition
// takes.
bool pollUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

httplib::Headers bearer(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }

// A database instance stand-in on 127.0.0.2:5001 that answers every GET and
// records the paths it was asked for.
class InstanceServer {
 public:
  // The handler is registered before the thread starts, and the thread starts in the body, when
  // the mutex and the path list declared after it already exist. listen() blocks until the server
  // stops, or returns early when it cannot bind; either way finished is set afterwards.
  InstanceServer() {
    server.Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
      std::lock_guard<std::mutex> lock(mutex);
      paths.push_back(request.path);
      response.set_content("instance answer", "text/plain");
    });
    thread = std::thread([this] {
      server.listen(kInstanceAddress, kInstancePort);
      finished = true;
    });
  }
  // Waiting for finished as well as is_running() keeps a failed bind from costing the full ten
  // seconds. The join must come before the members are destroyed, since the thread uses them.
  ~InstanceServer() {
    // stop() only ends a loop that has begun.
    pollUntil([this] { return server.is_running() || finished; }, 10s);
    server.stop();
    thread.join();
  }

  bool waitUntilListening() {
    return pollUntil([this] { return server.is_running(); }, 10s);
  }

  std::vector<std::string> receivedPaths() {
    std::lock_guard<std::mutex> lock(mutex);
    return paths;
  }

 private:
  httplib::Server server;
  std::atomic<bool> finished{false};
  std::thread thread;
  std::mutex mutex;
  std::vector<std::string> paths;  // guarded by mutex
};

class AuthEndpointTest : public ::testing::Test {
 protected:
  httplib::Result call(const std::string& method, const httplib::Headers& headers) {
    return method == "HEAD" ? client.Head("/auth", headers) : client.Get("/auth", headers);
  }

  // The sealed value of the one Set-Cookie header, after checking the
  // cookie's name and its attributes, in order.
  static std::string sealedValueOf(const httplib::Response& reply, const std::string& token) {
    EXPECT_EQ(reply.get_header_value_count("Set-Cookie"), 1u);
    const std::string cookie = reply.get_header_value("Set-Cookie");
    EXPECT_EQ(cookie.rfind("session=", 0), 0u) << cookie;
    const std::size_t end = cookie.find(';');
    // "session=" is 8 characters long, so a semicolon before index 8 would make end - 8 wrap
    // around in the substr call below.
    if (end == std::string::npos || end < 8) {
      ADD_FAILURE() << "no attributes after the value: " << cookie;
      return std::string();
    }
    EXPECT_EQ(cookie.substr(end), kCookieAttributes);
    std::string sealed = cookie.substr(8, end - 8);
    // Base64 turns every started group of 3 bytes into 4 characters, and 28 bytes are expected on
    // top of the token's own. For kTokenA that is 28 + 11 = 39 bytes, 13 groups, 52 characters;
    // for kTokenB 41 bytes, 14 groups, 56 characters.
    EXPECT_EQ(sealed.size(), 4 * ((28 + token.size() + 2) / 3)) << sealed;
    EXPECT_EQ(sealed.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
              std::string::npos)
        << sealed;
    return sealed;
  }

  static void expectCorsHeaders(const httplib::Response& reply) {
    const std::pair<const char*, const char*> expected[] = {
        {"Access-Control-Allow-Origin", kConsoleOrigin},
        {"Access-Control-Allow-Credentials", "true"},
        {"Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS"},
        {"Access-Control-Allow-Headers", "Content-Type, Authorization, X-Requested-With"},
        {"Access-Control-Max-Age", "86400"},
    };
    for (const auto& [name, value] : expected) {
      // get_header_value returns only the first match, so the count is what catches a header sent
      // twice.
      EXPECT_EQ(reply.get_header_value_count(name), 1u) << name;
      EXPECT_EQ(reply.get_header_value(name), value) << name;
    }
  }

  // Declared before the client so that the client is destroyed first and the proxy after it.
  // GoogleTest builds a new fixture for each test, so each one gets its own proxy on the same
  // port.
  testing::RunningProxy<> running{kGatewayAddress, kGatewayPort,
                                  DeploymentSettings{kConsoleOrigin, kCookieDomain, {kTokenA, kTokenB}}};
  httplib::Client client{kGatewayAddress, kGatewayPort};
};

TEST_F(AuthEndpointTest, ValidBearerTokenGetsCorsHeadersAndSessionCookie) {
  for (const char* method : {"GET", "HEAD"}) {
    SCOPED_TRACE(method);
    httplib::Result reply = call(method, bearer(kTokenA));
    ASSERT_TRUE(reply) << httplib::to_string(reply.error());
    EXPECT_EQ(reply->status, 200);
    expectCorsHeaders(*reply);
    EXPECT_EQ(reply->get_header_value("Content-Type"), "text/plain");
    EXPECT_EQ(reply->body, std::string(method) == "GET" ? "Authentication successful" : "");
    sealedValueOf(*reply, kTokenA);
  }
  // The query string plays no part.
  httplib::Result withQuery = client.Get("/auth?x=1", bearer(kTokenA));
  ASSERT_TRUE(withQuery);
  EXPECT_EQ(withQuery->status, 200);
  sealedValueOf(*withQuery, kTokenA);
}

TEST_F(AuthEndpointTest, EveryIssuedCookieOpensToThePresentedToken) {
  InstanceServer instance;
  ASSERT_TRUE(instance.waitUntilListening());
  // Both routes lead to one address, so only the token bound to the host name can decide whether a
  // cookie gets through.
  running.proxy().getAddressRouter()->updateRoutes(
      {{"inst-a", {kTokenA, kInstanceAddress}}, {"inst-b", {kTokenB, kInstanceAddress}}});
  struct Holder {
    const std::string& token;
    const char* ownInstance;
    const char* otherInstance;
  };
  std::set<std::string> issued;
  int forwarded = 0;
  for (const Holder& holder : {Holder{kTokenA, "inst-a", "inst-b"}, Holder{kTokenB, "inst-b", "inst-a"}}) {
    // GET appears twice so that the same request with the same token must yield two different
    // cookie values; HEAD must yield a usable one too.
    for (const char* method : {"GET", "GET", "HEAD"}) {
      SCOPED_TRACE(std::string(method) + " for " + holder.ownInstance);
      httplib::Result reply = call(method, bearer(holder.token));
      ASSERT_TRUE(reply);
      ASSERT_EQ(reply->status, 200);
      const std::string sealed = sealedValueOf(*reply, holder.token);
      EXPECT_TRUE(issued.insert(sealed).second) << "cookie value issued twice: " << sealed;

      // The number makes each path unique, from /probe-0 to /probe-5 for two holders with three
      // calls each.
      const std::string path = "/probe-" + std::to_string(forwarded);
      httplib::Result own = client.Get(
          path, {{"Host", std::string(holder.ownInstance) + ".auth-test.example"}, {"Cookie", "session=" + sealed}});
      ASSERT_TRUE(own);
      EXPECT_EQ(own->status, 200);
      EXPECT_EQ(own->body, "instance answer");
      ++forwarded;

      // Same cookie, other host name: the proxy must answer by itself. A request forwarded by
      // mistake would leave /never in the recorded paths and fail the last check.
      httplib::Result other = client.Get("/never", {{"Host", std::string(holder.otherInstance) + ".auth-test.example"},
                                                    {"Cookie", "session=" + sealed}});
      ASSERT_TRUE(other);
      EXPECT_EQ(other->status, 403);
      EXPECT_EQ(other->body, kInvalidInstanceBody);
    }
  }
  std::vector<std::string> expectedPaths;
  for (int i = 0; i < forwarded; ++i) expectedPaths.push_back("/probe-" + std::to_string(i));
  // The order can be compared because the calls run one after another and the handler records a
  // path before it answers.
  EXPECT_EQ(instance.receivedPaths(), expectedPaths);
}

TEST_F(AuthEndpointTest, BadOrMissingBearerTokenGetsTokenReplyWithoutCookie) {
  struct Case {
    const char* method;
    httplib::Headers headers;
  };
  // Near misses: an unknown token, a known one short of its last letter, another scheme with a
  // right token, the scheme without its space, and the token with no scheme.
  const Case cases[] = {
      {"GET", {}},
      {"HEAD", {}},
      {"GET", bearer("token-gamma")},
      {"HEAD", bearer("token-gamma")},
      {"GET", bearer("token-alph")},
      {"GET", {{"Authorization", "Basic " + kTokenA}}},
      {"GET", {{"Authorization", "Bearer" + kTokenA}}},
      {"GET", {{"Authorization", kTokenA}}},
  };
  for (const Case& c : cases) {
    const std::string authorization = c.headers.empty() ? "<none>" : c.headers.begin()->second;
    SCOPED_TRACE(std::string(c.method) + " with Authorization " + authorization);
    httplib::Result reply = call(c.method, c.headers);
    ASSERT_TRUE(reply) << httplib::to_string(reply.error());
    EXPECT_EQ(reply->status, 403);
    expectCorsHeaders(*reply);
    EXPECT_EQ(reply->get_header_value("Content-Type"), "application/json");
    EXPECT_EQ(reply->body, std::string(c.method) == "GET" ? kInvalidTokenBody : "");
    EXPECT_FALSE(reply->has_header("Set-Cookie"));
  }
}

}  // namespace
}  // namespace zerith
