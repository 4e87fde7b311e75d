// The route table, CORS headers, token check and error replies, over HTTP
// against a running proxy.
#include <gtest/gtest.h>

#include "support/raw_http.h"
#include "support/running_proxy.h"

namespace zerith::testing {
namespace {

constexpr char kOrigin[] = "https://console.test";
constexpr char kToken[] = "token-1";

// The origin is the one handed to the proxy in the fixture; the other values are fixed texts that
// must match to the letter.
const std::vector<std::pair<std::string, std::string>> kCorsHeaders = {
    {"Access-Control-Allow-Origin", kOrigin},
    {"Access-Control-Allow-Credentials", "true"},
    {"Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS"},
    {"Access-Control-Allow-Headers", "Content-Type, Authorization, X-Requested-With"},
    {"Access-Control-Max-Age", "86400"},
};

// Every test gets a fresh proxy that knows a single token. The port is fixed and repeated in
// client() and in the raw requests, so a change has to be made in all of them.
class RoutesTest : public ::testing::Test {
 protected:
  RoutesTest() : running("127.0.0.1", 18080, DeploymentSettings{kOrigin, ".console.test", {kToken}}) {}

  httplib::Client client() { return httplib::Client("127.0.0.1", 18080); }

  // When the headers are expected, each must appear exactly once: a handler and a shared step that
  // both set them would otherwise go unnoticed, and browsers reject a doubled Allow-Origin. When
  // they are not, none may appear.
  static void expectCors(const httplib::Response& response, bool present) {
    for (const auto& [name, value] : kCorsHeaders) {
      if (present) {
        EXPECT_EQ(response.get_header_value(name), value) << name;
        EXPECT_EQ(response.get_header_value_count(name), 1u) << name;
      } else {
        EXPECT_FALSE(response.has_header(name)) << name;
      }
    }
  }

  RunningProxy<> running;
};

TEST_F(RoutesTest, PreflightOnAnyPathAnswers204WithCors) {
  for (const char* path : {"/", "/auth", "/sdk/query", "/no/such/route?x=1"}) {
    httplib::Client http = client();
    // Bad credentials are sent on purpose: a preflight must be answered before any token or cookie
    // is looked at, even on a path that has no route of its own.
    httplib::Headers credentials{{"Authorization", "Bearer wrong"}, {"Cookie", "session=junk"}};
    httplib::Result result = http.Options(path, credentials);
    ASSERT_TRUE(result) << path;
    EXPECT_EQ(result->status, 204) << path;
    EXPECT_EQ(result->body, "") << path;
    expectCors(*result, true);
  }
}

TEST_F(RoutesTest, UnregisteredMethodsGetTheJsonNotFoundWithoutCors) {
  for (const char* method : {"PUT", "DELETE", "PATCH"}) {
    // The token is a valid one, so the 404 can only come from the missing route and not from the
    // token check.
    std::string answer = sendRawRequest("127.0.0.1", 18080,
                                        std::string(method) +
                                            " /auth HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer token-1\r\n"
                                            "Content-Length: 0\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(statusOf(answer), 404) << method << answer;
    EXPECT_NE(answer.find("\r\nContent-Type: application/json\r\n"), std::string::npos) << answer;
    // The JSON body is 41 characters long. Comparing the tail of the answer shows that nothing
    // follows it, and the size check comes first because a shorter answer would make the
    // subtraction wrap around and substr throw.
    EXPECT_TRUE(answer.size() > 41 && answer.substr(answer.size() - 41) == R"({"error": "Not Found: Unsupported route"})")
        << answer;
    EXPECT_EQ(answer.find("Access-Control-"), std::string::npos) << answer;
  }
}

TEST_F(RoutesTest, UnknownMethodsAndPathsWithoutSlashGetTheLibraryAnswers) {
  // These are answered with a plain 400 before the proxy's own routing, which is why neither the
  // CORS headers nor the JSON error body may show up.
  for (const char* method : {"TRACE", "CONNECT"}) {
    std::string answer = sendRawRequest("127.0.0.1", 18080,
                                        std::string(method) + " /x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(statusOf(answer), 400) << method << answer;
    EXPECT_EQ(answer.find("Access-Control-"), std::string::npos) << answer;
    EXPECT_EQ(answer.find("{\"error\""), std::string::npos) << answer;
  }
  // A GET whose target is not a path matches no route: 404 with the JSON body.
  std::string answer =
      sendRawRequest("127.0.0.1", 18080, "GET * HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  // Either outcome is accepted, since it depends on the HTTP library whether such a target gets as
  // far as routing.
  if (statusOf(answer) == 404) {
    EXPECT_NE(answer.find(R"({"error": "Not Found: Unsupported route"})"), std::string::npos) << answer;
  } else {
    EXPECT_EQ(statusOf(answer), 400) << answer;  // the library refuses the target before routing
  }
}

TEST_F(RoutesTest, RejectedTokenGetsThe403ReplyWithCorsOnlyOffTheSdkRoute) {
  struct Case {
    const char* method;
    const char* path;
    httplib::Headers headers;
    bool cors;
  };
  // Near misses are refused like a missing token: a lower-case scheme, a second space that becomes
  // part of the token, a scheme without a token, and the right token under another scheme. The
  // last column is false for the SDK route, whose replies carry no CORS headers.
  const Case cases[] = {
      {"GET", "/auth", {}, true},
      {"GET", "/auth", {{"Authorization", "Bearer wrong"}}, true},
      {"GET", "/auth", {{"Authorization", "bearer token-1"}}, true},
      {"GET", "/auth", {{"Authorization", "Bearer  token-1"}}, true},
      {"GET", "/auth?x=1", {{"Authorization", "Bearer"}}, true},
      {"POST", "/sdk/query", {}, false},
      {"POST", "/sdk/query", {{"Authorization", "Bearer wrong"}}, false},
      {"POST", "/sdk/", {{"Authorization", "Token token-1"}, {"Zerith-Instance-Id", "i"}}, false},
  };
  for (const Case& c : cases) {
    httplib::Client http = client();
    httplib::Result result = std::string(c.method) == "GET" ? http.Get(c.path, c.headers)
                                                            : http.Post(c.path, c.headers, "{}", "application/json");
    ASSERT_TRUE(result) << c.method << " " << c.path;
    EXPECT_EQ(result->status, 403) << c.method << " " << c.path;
    EXPECT_EQ(result->body, R"({"error": "Forbidden: Invalid or missing token"})");
    EXPECT_EQ(result->get_header_value("Content-Type"), "application/json");
    // Guards against a default content type being sent next to the one that the reply sets.
    EXPECT_EQ(result->get_header_value_count("Content-Type"), 1u);
    EXPECT_FALSE(result->has_header("Set-Cookie"));
    expectCors(*result, c.cors);
  }
}

TEST_F(RoutesTest, DispatchFollowsTheRouteOrder) {
  // Each handler leaves its own mark on a request without credentials:
  // GET /auth: 403 token reply; web routes: 500 from the unopenable cookie;
  // the SDK route: 403 without CORS.
  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* handler;
  };
  // The table marks the borders between routes. "/auth" matches with or without a query, but
  // "/auth/" already belongs to the web route. The SDK route needs both POST and the slash after
  // "/sdk", so a GET to "/sdk/query" and a POST to "/sdk" are web requests. HEAD is dispatched
  // like GET.
  const Case cases[] = {
      {"GET", "/auth", 403, "auth"},         {"GET", "/auth?x=1", 403, "auth"},  {"HEAD", "/auth", 403, "auth"},
      {"GET", "/auth/", 500, "web"},         {"GET", "/sdk/query", 500, "web"},  {"POST", "/auth", 500, "web"},
      {"POST", "/sdk", 500, "web"},          {"POST", "/sdk/query", 403, "sdk"}, {"POST", "/sdk/", 403, "sdk"},
      {"HEAD", "/anything", 500, "web"},
  };
  for (const Case& c : cases) {
    // Sent raw so that the test sees the bytes as they arrive, which the check for a HEAD reply
    // without a body needs.
    std::string answer = sendRawRequest(
        "127.0.0.1", 18080,
        std::string(c.method) + " " + c.path + " HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    SCOPED_TRACE(std::string(c.method) + " " + c.path + "\n" + answer);
    EXPECT_EQ(statusOf(answer), c.status);
    bool cors = answer.find("Access-Control-Allow-Origin: https://console.test") != std::string::npos;
    EXPECT_EQ(cors, std::string(c.handler) != "sdk");
    if (std::string(c.handler) == "web") {
      // The web handler puts the reason into a header, and this tells its 500 from one raised
      // elsewhere.
      EXPECT_NE(answer.find("\r\nEXCEPTION_WHAT: Invalid encrypted data\r\n"), std::string::npos);
    }
    if (std::string(c.method) == "HEAD") {
      // The 4 skips the empty line that ends the head; whatever comes after it would be a body.
      EXPECT_EQ(answer.substr(answer.find("\r\n\r\n") + 4), "");  // no body
    }
  }
}

TEST_F(RoutesTest, ValidTokenOnAuthPassesTheCheck) {
  httplib::Client http = client();
  // The header name is in lower case here, unlike the scheme, which the rejected cases show to be
  // case-sensitive.
  httplib::Result result = http.Get("/auth", {{"authorization", "Bearer token-1"}});
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 200);
  expectCors(*result, true);
}

}  // namespace
}  // namespace zerith::testing
