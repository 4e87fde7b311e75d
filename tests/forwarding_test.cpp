// Forwarding through an in-process gateway to instance stand-ins on
// 127.0.0.2 and 127.0.0.3 (ports 6666 and 5001), with raw sockets on both
// sides so the tests see the bytes on the wire.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/deployment_settings.h"
#include "proxy/replies.h"
#include "support/instance_server.h"
#include "support/running_proxy.h"

namespace zerith {
namespace {

using testing::exchange;
using testing::HeaderLine;
using testing::HttpMessage;
using testing::InstanceReply;
using testing::InstanceServer;
using testing::RunningProxy;

// The port is fixed, so one gateway can be up at a time, and expectAddressHeaders relies on the
// same number when it checks LOCAL_PORT.
constexpr int kGatewayPort = 8080;
constexpr int kSdkPort = 6666;
constexpr int kWebPort = 5001;
// Given to the gateway as a setting and expected back unchanged in Access-Control-Allow-Origin on
// web replies.
constexpr char kOrigin[] = "https://console.gw.test";
constexpr char kTokenA[] = "token-a";
constexpr char kTokenB[] = "token-b";
constexpr char kHomeAddress[] = "127.0.0.2";     // "inst1", bound to token-a
constexpr char kForeignAddress[] = "127.0.0.3";  // "inst2", bound to token-b

// The two ways into the gateway. An SDK request is a POST below /sdk/ with a bearer token and an
// instance id header. A web request carries the session cookie and names the instance in its Host.
// They also differ in replies: the gateway adds its CORS headers on the web route alone.
enum class Route { sdk, web };

const char* routeName(Route route) { return route == Route::sdk ? "sdk" : "web"; }

// A request as raw text; a Content-Length is added for a body unless the
// headers already frame it.
std::string rawRequest(const std::string& requestLine, const std::vector<HeaderLine>& headers,
                       const std::string& body = std::string()) {
  // Headers go out exactly as listed, with repeats, order and letter case kept, so a test can send
  // forged or doubled names that an HTTP client library might tidy up.
  std::string text = requestLine + "\r\n";
  bool framed = false;
  for (const HeaderLine& header : headers) {
    text += header.name + ": " + header.value + "\r\n";
    // The comparison is case-sensitive. A caller that frames the body itself must use one of these
    // two spellings, or a second, conflicting length is added below.
    framed = framed || header.name == "Content-Length" || header.name == "Transfer-Encoding";
  }
  // "select 1" gives "Content-Length: 8". An empty body gives no length at all, which lets the GET
  // tests check that the instance receives none either.
  if (!body.empty() && !framed) text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return text + "\r\n" + body;
}

// For headers whose relative order does not matter but whose number does: the values "2", "1"
// equal {"1", "2"}, while a value that was lost or sent twice makes the sets differ.
std::multiset<std::string> valueSet(const HttpMessage& message, const std::string& name) {
  std::vector<std::string> values = message.values(name);
  return {values.begin(), values.end()};
}

// The standard fixes the output of mt19937, so a size and seed give the same bytes on every run
// and a failure can be repeated. The bytes take the full range from 0 to 255, so code that treats
// a body as text or stops at a zero byte would damage them.
std::string randomBytes(std::size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (char& byte : bytes) byte = static_cast<char>(generator() & 0xff);
  return bytes;
}

// The origin is compared as a whole list, so a second Access-Control-Allow-Origin fails here. A
// test whose instance sends one of its own has to compare the values itself, as
// InstanceCorsHeadersAndCookiesStandBesideTheGateways does.
void expectGatewayCors(const HttpMessage& reply) {
  EXPECT_EQ(reply.values("Access-Control-Allow-Origin"), std::vector<std::string>{kOrigin});
  EXPECT_EQ(reply.value("Access-Control-Allow-Credentials"), "true");
  EXPECT_EQ(reply.value("Access-Control-Allow-Methods"), "GET, POST, PUT, DELETE, OPTIONS");
  EXPECT_EQ(reply.value("Access-Control-Allow-Headers"), "Content-Type, Authorization, X-Requested-With");
  EXPECT_EQ(reply.value("Access-Control-Max-Age"), "86400");
}

// An instance's own CORS headers are relayed and would be counted here too, so this check suits
// replies in which the instance sets none.
void expectNoCors(const HttpMessage& reply) {
  for (const char* name : {"Access-Control-Allow-Origin", "Access-Control-Allow-Credentials",
                           "Access-Control-Allow-Methods", "Access-Control-Allow-Headers", "Access-Control-Max-Age"}) {
    EXPECT_EQ(reply.count(name), 0u) << name;
  }
}

// An error made by the gateway itself has a fixed JSON body and exactly one Content-Type. The
// route matters because a web client gets the CORS headers even on an error, and an SDK client
// does not.
void expectGatewayError(const HttpMessage& reply, int status, const char* body, Route route) {
  EXPECT_EQ(reply.status(), status);
  EXPECT_EQ(reply.body, body);
  EXPECT_EQ(reply.values("Content-Type"), std::vector<std::string>{"application/json"});
  if (route == Route::web) {
    expectGatewayCors(reply);
  } else {
    expectNoCors(reply);
  }
}

// The instance sees the address pseudo-headers once each, with the gateway's
// view of the client connection, whatever the client sent under those names.
void expectAddressHeaders(const HttpMessage& received, int clientPort) {
  // Whole lists are compared, so a forged value fails the test both when it replaces the gateway's
  // and when it stands beside it. The client port differs from one connection to the next, so
  // `clientPort` must come from the same exchange as `received`.
  EXPECT_EQ(received.values("REMOTE_ADDR"), std::vector<std::string>{"127.0.0.1"});
  EXPECT_EQ(received.values("REMOTE_PORT"), std::vector<std::string>{std::to_string(clientPort)});
  EXPECT_EQ(received.values("LOCAL_ADDR"), std::vector<std::string>{"127.0.0.1"});
  EXPECT_EQ(received.values("LOCAL_PORT"), std::vector<std::string>{std::to_string(kGatewayPort)});
}

const std::vector<HeaderLine> kForgedAddressHeaders = {
    {"REMOTE_ADDR", "6.6.6.6"}, {"remote_port", "1"}, {"Local_Addr", "6.6.6.6"}, {"LOCAL_PORT", "1"}};

// GET /auth with `token`: the sealed value of the session cookie set, or "".
std::string sessionFor(const std::string& token) {
  std::optional<HttpMessage> reply = exchange(
      "127.0.0.1", kGatewayPort, "GET /auth HTTP/1.1\r\nHost: gw\r\nAuthorization: Bearer " + token + "\r\n\r\n");
  // A missing reply and a missing cookie both end as an empty string; the caller has to check for
  // it.
  if (!reply) return std::string();
  std::string cookie = reply->value("Set-Cookie");
  if (cookie.compare(0, 8, "session=") != 0) return std::string();
  // For "session=abc; Path=/" the semicolon is at 11, so 11 - 8 = 3 characters are taken: "abc".
  // Without a semicolon, npos - 8 is still far larger than the string, and substr stops at its
  // end.
  return cookie.substr(8, cookie.find(';') - 8);
}

// GoogleTest builds a new fixture for each test, so every test starts with its own gateway, a
// fresh route table and a new session for token-a. The tests act as the holder of token-a
// throughout. The leading "::" is needed because zerith has a testing namespace of its own, which
// would otherwise be found first.
class ForwardingTest : public ::testing::Test {
 protected:
  ForwardingTest() : gateway("127.0.0.1", kGatewayPort, DeploymentSettings{kOrigin, ".gw.test", {kTokenA, kTokenB}}) {
    gateway.proxy().getAddressRouter()->updateRoutes({
        {"inst1", {kTokenA, kHomeAddress}},
        {"inst2", {kTokenB, kForeignAddress}},
        {"down", {kTokenA, "127.0.0.9"}},
        {"unresolvable", {kTokenA, "instance.invalid"}},
        {"with-port", {kTokenA, std::string(kHomeAddress) + ":5001"}},
        {"empty-address", {kTokenA, ""}},
        {"by-name", {kTokenA, "localhost"}},
    });
    // This is a real request, so the gateway must already be running. ASSERT macros cannot be used
    // in a constructor; if the login fails, the session stays empty and SessionCookieComesFromAuth
    // reports it.
    session = sessionFor(kTokenA);
  }

  // The default of 20 s is shorter than the gateway's 30 s wait for an instance, so a request that
  // hangs unexpectedly fails its test as a missing reply. A test that wants to see the timeout
  // itself has to pass a longer limit.
  std::optional<HttpMessage> send(const std::string& request, int* clientPort = nullptr,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    return exchange("127.0.0.1", kGatewayPort, request, timeout, clientPort);
  }

  // Credential and routing headers of a request for `instanceId` on `route`.
  std::vector<HeaderLine> credentials(Route route, const std::string& instanceId) const {
    // The token is token-a whatever the instance, so asking for "inst2" gives a valid token with
    // someone else's instance.
    if (route == Route::sdk) {
      std::vector<HeaderLine> headers = {{"Host", "gw.test:8080"}, {"Authorization", std::string("Bearer ") + kTokenA}};
      if (!instanceId.empty()) headers.push_back({"Zerith-Instance-Id", instanceId});
      return headers;
    }
    // The instance id travels as the first label of the host name: "inst1" becomes
    // "inst1.gw.test:8080".
    std::string host = instanceId.empty() ? "localhost:8080" : instanceId + ".gw.test:8080";
    return {{"Host", host}, {"Cookie", "session=" + session}};
  }

  // A POST of `body` to `instanceId`: /sdk/<path> on the SDK route, /<path> on the web route.
  std::string post(Route route, const std::string& instanceId, const std::string& path, const std::string& body,
                   std::vector<HeaderLine> extra = {}) const {
    // The extra headers come after the credentials and reach rawRequest with them, so a
    // Transfer-Encoding passed here also keeps a Content-Length from being added.
    std::vector<HeaderLine> headers = credentials(route, instanceId);
    headers.insert(headers.end(), extra.begin(), extra.end());
    std::string target = (route == Route::sdk ? "/sdk/" : "/") + path;
    return rawRequest("POST " + target + " HTTP/1.1", headers, body);
  }

  static int portOf(Route route) { return route == Route::sdk ? kSdkPort : kWebPort; }

  RunningProxy<> gateway;
  // The bare sealed value; users put "session=" in front of it. The constructor fills it once.
  std::string session;
};

// Names the cause when the login is broken. Without it, the web tests would merely report 500
// replies, which is what a request without a usable session gets.
TEST_F(ForwardingTest, SessionCookieComesFromAuth) { ASSERT_FALSE(session.empty()); }

TEST_F(ForwardingTest, SdkRequestIsReplayedOnPort6666WithoutItsPrefix) {
  // The status is 201 because a gateway that answered with a plain 200 of its own would then be
  // noticed. The repeated X-Dup shows whether headers of one name are merged or dropped on the way
  // back.
  const InstanceReply reply{
      201,
      {{"Content-Type", "application/json"}, {"X-Instance", "one"}, {"X-Dup", "1"}, {"X-Dup", "2"}},
      R"({"rows":1})"};
  InstanceServer instance(kHomeAddress, kSdkPort, reply);

  struct Case {
    const char* target;
    const char* sent;
  };
  // "/sdk" is cut off and the slash after it stays, so "/sdk/" becomes "/" and not an empty
  // target. In the last case a decoded "%2F" would turn into a path separator and a decoded "%20"
  // would break the request line.
  const Case cases[] = {
      {"/sdk/query?x=1", "/query?x=1"},
      {"/sdk/", "/"},
      // Characters that a client would escape in a path stay as they came.
      {"/sdk/a;b,c+d'e/%2F%20x?q=1&r", "/a;b,c+d'e/%2F%20x?q=1&r"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    std::vector<HeaderLine> headers = {{"Host", "gw.test:8080"},
                                       {"Connection", "keep-alive"},
                                       {"Authorization", std::string("Bearer ") + kTokenA},
                                       {"Zerith-Instance-Id", "inst1"},
                                       {"Content-Type", "application/sql"},
                                       {"X-Client-Dup", "1"},
                                       {"X-Client-Dup", "2"}};
    headers.insert(headers.end(), kForgedAddressHeaders.begin(), kForgedAddressHeaders.end());
    // One server handles all cases and keeps counting, so the check below is relative to this
    // number.
    std::size_t before = instance.requestCount();
    int clientPort = 0;
    ::testing::internal::CaptureStdout();
    std::optional<HttpMessage> answer =
        send(rawRequest(std::string("POST ") + c.target + " HTTP/1.1", headers, "select 1"), &clientPort);
    // The gateway runs in this process, so the capture holds what it printed during the exchange.
    // The capture must end before the first ASSERT: a failed one returns from the test with stdout
    // still captured, and GoogleTest aborts when a second capture is started.
    std::string printed = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(printed, "\n");  // one empty line per SDK request

    // This has to be an ASSERT. If nothing arrived, back() would be undefined on an empty list or
    // would return the previous case's request.
    ASSERT_EQ(instance.requestCount(), before + 1);
    const HttpMessage received = instance.requests().back();
    EXPECT_EQ(received.startLine, std::string("POST ") + c.sent + " HTTP/1.1");
    EXPECT_EQ(received.body, "select 1");
    EXPECT_EQ(received.values("Content-Type"), std::vector<std::string>{"application/sql"});
    // 8 is the length of "select 1". A body that came with a length goes on with that length and
    // is not turned into chunks.
    EXPECT_EQ(received.values("Content-Length"), std::vector<std::string>{"8"});
    EXPECT_EQ(received.count("Transfer-Encoding"), 0u);
    // The client's "gw.test:8080" is replaced by the address and port that the gateway connects
    // to.
    EXPECT_EQ(received.values("Host"), std::vector<std::string>{"127.0.0.2:6666"});
    EXPECT_EQ(received.values("Connection"), std::vector<std::string>{"close"});  // the client's own, not "keep-alive"
    EXPECT_EQ(received.value("Authorization"), std::string("Bearer ") + kTokenA);
    EXPECT_EQ(received.value("Zerith-Instance-Id"), "inst1");
    EXPECT_EQ(valueSet(received, "X-Client-Dup"), (std::multiset<std::string>{"1", "2"}));
    expectAddressHeaders(received, clientPort);

    EXPECT_EQ(answer->status(), 201);
    EXPECT_EQ(answer->body, reply.body);
    EXPECT_EQ(answer->values("Content-Type"), std::vector<std::string>{"application/json"});
    // The JSON body has 10 bytes, and the list must hold that one value: a relayed length beside
    // the gateway's own would make two.
    EXPECT_EQ(answer->values("Content-Length"), std::vector<std::string>{std::to_string(reply.body.size())});
    EXPECT_EQ(answer->value("X-Instance"), "one");
    EXPECT_EQ(valueSet(*answer, "X-Dup"), (std::multiset<std::string>{"1", "2"}));
    expectNoCors(*answer);
  }
}

TEST_F(ForwardingTest, WebGetGoesToPort5001WithItsQueryString) {
  const InstanceReply reply{200, {{"Content-Type", "text/csv"}, {"X-Instance", "one"}}, "a,b\n1,2\n"};
  InstanceServer instance(kHomeAddress, kWebPort, reply);

  // The client's Host, in any letter case, gives way to the instance's.
  struct Case {
    const char* hostHeaderName;
    std::vector<std::string> hostsReceived;
  };
  const Case cases[] = {{"Host", {"127.0.0.2:5001"}}, {"host", {"127.0.0.2:5001"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hostHeaderName);
    std::vector<HeaderLine> headers = {{c.hostHeaderName, "inst1.gw.test:8080"},
                                       {"Cookie", "session=" + session},
                                       {"Connection", "keep-alive"},
                                       {"Accept", "text/csv"}};
    headers.insert(headers.end(), kForgedAddressHeaders.begin(), kForgedAddressHeaders.end());
    std::size_t before = instance.requestCount();
    int clientPort = 0;
    // "flag" has no equals sign. A query string rebuilt from parsed parameters could come out as
    // "flag=" or in another order, so the target is expected exactly as sent.
    std::optional<HttpMessage> answer = send(rawRequest("GET /data/x?x=1&y=two&flag HTTP/1.1", headers), &clientPort);
    ASSERT_TRUE(answer.has_value());

    ASSERT_EQ(instance.requestCount(), before + 1);
    const HttpMessage received = instance.requests().back();
    EXPECT_EQ(received.startLine, "GET /data/x?x=1&y=two&flag HTTP/1.1");
    EXPECT_EQ(received.body, "");
    // A GET without a body must not gain framing headers on the way, or the instance could wait
    // for a body that does not come.
    EXPECT_EQ(received.count("Content-Length"), 0u);
    EXPECT_EQ(received.count("Transfer-Encoding"), 0u);
    // A filter that knew just the spelling "Host" would relay the lower-case one beside the
    // gateway's, and the list would then have two entries.
    EXPECT_EQ(received.values("Host"), c.hostsReceived);
    // The instance receives the session cookie in its sealed form, as the client sent it.
    EXPECT_EQ(received.values("Cookie"), std::vector<std::string>{"session=" + session});
    EXPECT_EQ(received.values("Accept"), std::vector<std::string>{"text/csv"});
    EXPECT_EQ(received.values("Connection"), std::vector<std::string>{"close"});
    expectAddressHeaders(received, clientPort);

    EXPECT_EQ(answer->status(), 200);
    EXPECT_EQ(answer->body, reply.body);
    EXPECT_EQ(answer->values("Content-Type"), std::vector<std::string>{"text/csv"});
    EXPECT_EQ(answer->value("X-Instance"), "one");
    expectGatewayCors(*answer);
  }
}

TEST_F(ForwardingTest, HeadIsForwardedAsHeadAndAnsweredWithoutBody) {
  const InstanceReply reply{200, {{"X-Instance", "one"}, {"Content-Type", "text/html"}}, "<html>page</html>"};
  InstanceServer instance(kHomeAddress, kWebPort, reply);

  std::optional<HttpMessage> answer = send(rawRequest("HEAD /page?v=2 HTTP/1.1", credentials(Route::web, "inst1")));
  ASSERT_TRUE(answer.has_value());
  ASSERT_EQ(instance.requestCount(), 1u);
  // The method must stay HEAD. Sent on as GET, the request would make the instance produce the
  // whole page.
  EXPECT_EQ(instance.requests()[0].startLine, "HEAD /page?v=2 HTTP/1.1");
  EXPECT_EQ(answer->status(), 200);
  EXPECT_EQ(answer->value("X-Instance"), "one");
  EXPECT_EQ(answer->value("Content-Type"), "text/html");
  // A HEAD answer states the length that the body would have, here 17 bytes, so the instance's
  // value must survive although no 17 bytes follow it.
  EXPECT_EQ(answer->value("Content-Length"), std::to_string(reply.body.size()));
  expectGatewayCors(*answer);
}

TEST_F(ForwardingTest, WebPostsIncludingAuthAndSdkWithoutSlashGoToPort5001) {
  InstanceServer web(kHomeAddress, kWebPort, InstanceReply{200, {{"Content-Type", "text/plain"}}, "posted"});
  // Runs so that a request sent to the wrong port is counted here instead of ending as a refused
  // connection.
  InstanceServer sdk(kHomeAddress, kSdkPort);
  // GET /auth hands out the session, but a POST to the same path is ordinary web traffic. "/sdk"
  // without the slash does not match the SDK prefix, so it too goes to the web port with its path
  // unchanged.
  for (const char* target : {"/auth", "/sdk", "/graphql?op=q1"}) {
    SCOPED_TRACE(target);
    std::size_t before = web.requestCount();
    std::vector<HeaderLine> headers = credentials(Route::web, "inst1");
    headers.push_back({"Content-Type", "application/json"});
    std::optional<HttpMessage> answer = send(rawRequest(std::string("POST ") + target + " HTTP/1.1", headers, "{}"));
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status(), 200);
    EXPECT_EQ(answer->body, "posted");
    expectGatewayCors(*answer);
    ASSERT_EQ(web.requestCount(), before + 1);
    const HttpMessage received = web.requests().back();
    EXPECT_EQ(received.startLine, std::string("POST ") + target + " HTTP/1.1");
    EXPECT_EQ(received.body, "{}");
    EXPECT_EQ(received.values("Content-Type"), std::vector<std::string>{"application/json"});
  }
  EXPECT_EQ(sdk.requestCount(), 0u);
}

TEST_F(ForwardingTest, ForeignOrUnknownInstanceGetsTheInstanceReply) {
  // Servers listen on both addresses and both ports, so a request that slipped through would be
  // answered with 200 and counted.
  InstanceServer homeSdk(kHomeAddress, kSdkPort), homeWeb(kHomeAddress, kWebPort);
  InstanceServer foreignSdk(kForeignAddress, kSdkPort), foreignWeb(kForeignAddress, kWebPort);
  struct Case {
    Route route;
    const char* instanceId;  // "" sends no id: no SDK header, a Host without a dot
  };
  // "inst2" exists but is bound to token-b, "nope" has no route, and the empty id names no
  // instance. All three get the same 403, so the reply does not tell a client whether another
  // client's instance exists.
  const Case cases[] = {{Route::sdk, "inst2"}, {Route::sdk, "nope"}, {Route::sdk, ""},
                        {Route::web, "inst2"}, {Route::web, "nope"}, {Route::web, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(routeName(c.route)) + " '" + c.instanceId + "'");
    std::optional<HttpMessage> answer = send(post(c.route, c.instanceId, "q", "select 1"));
    ASSERT_TRUE(answer.has_value());
    expectGatewayError(*answer, 403, kInvalidInstanceBody, c.route);
  }
  for (const InstanceServer* server : {&homeSdk, &homeWeb, &foreignSdk, &foreignWeb}) {
    EXPECT_EQ(server->requestCount(), 0u) << server->address() << ":" << server->port();
  }
}

TEST_F(ForwardingTest, UnreachableInstanceGives502) {
  const Route routes[] = {Route::sdk, Route::web};
  for (Route route : routes) {
    // No listener; a name that does not resolve; addresses with a port or none.
    for (const char* instanceId : {"down", "unresolvable", "with-port", "empty-address"}) {
      SCOPED_TRACE(std::string(routeName(route)) + " " + instanceId);
      // These ids are bound to token-a, so the request passes the access checks and the failure
      // comes from reaching the address. No instance server runs in this test.
      std::optional<HttpMessage> answer = send(post(route, instanceId, "q", "select 1"));
      ASSERT_TRUE(answer.has_value());
      expectGatewayError(*answer, 502, kBadGatewayBody, route);
    }
  }
}

// Numeric addresses are connected directly; a host name is looked up first.
TEST_F(ForwardingTest, InstanceNamedByHostNameIsReached) {
  InstanceReply reply;
  reply.body = "answered by name";
  // Listens on IPv4 alone. Where "localhost" also resolves to ::1, the gateway still has to arrive
  // at this address.
  InstanceServer instance("127.0.0.1", kSdkPort, reply);
  std::optional<HttpMessage> answer = send(post(Route::sdk, "by-name", "q", "select 1"));
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status(), 200);
  EXPECT_EQ(answer->body, "answered by name");
  ASSERT_EQ(instance.requests().size(), 1u);
  EXPECT_EQ(instance.requests()[0].body, "select 1");
}

TEST_F(ForwardingTest, InstanceStatusesAreRelayedAnd404GetsTheGatewayBody) {
  InstanceServer instance(kHomeAddress, kWebPort);
  // `headers` and `body` are what the instance sends; the fields ending in Received are what the
  // client must get. An empty list there means that the header must be absent.
  struct Case {
    int status;
    std::vector<HeaderLine> headers;
    std::string body;
    std::string bodyReceived;
    std::vector<std::string> contentTypesReceived;
    std::vector<std::string> encodingsReceived;
  };
  // Of these statuses just 404 has its body replaced, and the Content-Type changes with it; its
  // other headers, such as X-Kept, are still relayed. 500 and 418 pass with their own bodies, so
  // being an error is not enough to trigger the replacement.
  const Case cases[] = {
      {404, {{"Content-Type", "text/html"}, {"X-Kept", "yes"}}, "<p>gone</p>", kNotFoundBody, {"application/json"}, {}},
      // The gateway's body replaces a compressed one, so its encoding goes too.
      {404, {{"Content-Encoding", "gzip"}, {"X-Kept", "yes"}}, "\x1f\x8b\x08", kNotFoundBody, {"application/json"}, {}},
      {500, {{"Content-Type", "text/plain"}, {"X-Kept", "yes"}}, "boom", "boom", {"text/plain"}, {}},
      {418,
       {{"Content-Type", "text/plain"}, {"X-Kept", "yes"}},
       "short and stout",
       "short and stout",
       {"text/plain"},
       {}},
      {200,
       {{"Content-Type", "text/plain"}, {"X-Kept", "yes"}, {"Content-Encoding", "identity"}},
       "fine",
       "fine",
       {"text/plain"},
       {"identity"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    // The running server takes its new answer from here, so this has to come before the request.
    instance.setReply(InstanceReply{c.status, c.headers, c.body});
    std::optional<HttpMessage> answer = send(rawRequest("GET /thing HTTP/1.1", credentials(Route::web, "inst1")));
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status(), c.status);
    EXPECT_EQ(answer->body, c.bodyReceived);
    EXPECT_EQ(answer->values("Content-Type"), c.contentTypesReceived);
    EXPECT_EQ(answer->values("Content-Encoding"), c.encodingsReceived);
    EXPECT_EQ(answer->value("X-Kept"), "yes");
    expectGatewayCors(*answer);
  }
}

TEST_F(ForwardingTest, InstanceCorsHeadersAndCookiesStandBesideTheGateways) {
  const InstanceReply reply{200,
                            {{"Access-Control-Allow-Origin", "https://other.test"},
                             {"Set-Cookie", "a=1; Path=/"},
                             {"Set-Cookie", "b=2; HttpOnly"}},
                            "ok"};
  InstanceServer sdk(kHomeAddress, kSdkPort, reply), web(kHomeAddress, kWebPort, reply);
  for (Route route : {Route::sdk, Route::web}) {
    SCOPED_TRACE(routeName(route));
    std::optional<HttpMessage> answer = send(post(route, "inst1", "q", "x"));
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status(), 200);
    // Cookies must stay on separate lines: a Set-Cookie value may itself contain commas, so two
    // joined into one could not be split reliably.
    EXPECT_EQ(valueSet(*answer, "Set-Cookie"), (std::multiset<std::string>{"a=1; Path=/", "b=2; HttpOnly"}));
    std::multiset<std::string> origins{"https://other.test"};
    // The web route adds its own origin and keeps the instance's, which gives two values; the SDK
    // route relays the instance's alone. As multisets they compare equal in either order.
    if (route == Route::web) origins.insert(kOrigin);
    EXPECT_EQ(valueSet(*answer, "Access-Control-Allow-Origin"), origins);
  }
}

TEST_F(ForwardingTest, MissingOrTamperedSessionCookieGives500WithTheCipherMessage) {
  InstanceServer instance(kHomeAddress, kWebPort);
  std::string tampered = session;
  // Writes 'A', or 'B' where an 'A' already stands, so the value is sure to change while its
  // length stays the same. The session must have at least 11 characters for index 10 to exist.
  tampered[10] = tampered[10] == 'A' ? 'B' : 'A';
  struct Case {
    const char* name;
    std::vector<HeaderLine> cookie;
    const char* message;
  };
  // Cookie names are case-sensitive, so "Session" counts as missing even though its value is good,
  // and it gives the same message as no cookie at all. An altered value gets as far as the
  // cipher's integrity check and has a message of its own.
  const Case cases[] = {
      {"missing", {}, "Invalid encrypted data"},
      {"name in capitals", {{"Cookie", "theme=dark; Session=" + session}}, "Invalid encrypted data"},
      {"tampered", {{"Cookie", "session=" + tampered}}, "Authentication failed - data corrupted or tampered"},
  };
  for (const char* method : {"GET", "POST"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(method) + " " + c.name);
      // Built by hand because credentials() would add the valid cookie.
      std::vector<HeaderLine> headers = {{"Host", "inst1.gw.test"}};
      headers.insert(headers.end(), c.cookie.begin(), c.cookie.end());
      std::optional<HttpMessage> answer = send(rawRequest(std::string(method) + " /data HTTP/1.1", headers, "x"));
      ASSERT_TRUE(answer.has_value());
      EXPECT_EQ(answer->status(), 500);
      // The reason travels in this header and the body stays empty, unlike the 403 and 502
      // replies, which carry a JSON body.
      EXPECT_EQ(answer->values("EXCEPTION_WHAT"), std::vector<std::string>{c.message});
      EXPECT_EQ(answer->body, "");
      expectGatewayCors(*answer);
    }
  }
  // The cookie is checked before anything is forwarded, so the instance sees none of the six
  // requests.
  EXPECT_EQ(instance.requestCount(), 0u);
}

TEST_F(ForwardingTest, ChunkedRequestBodyIsStreamedInChunks) {
  InstanceServer sdk(kHomeAddress, kSdkPort), web(kHomeAddress, kWebPort);
  // Chunks of 5, 7 and 1 bytes make the 13 bytes of "hello, world!"; the chunk of size 0 ends the
  // body.
  const std::string chunkedBody = "5\r\nhello\r\n7\r\n, world\r\n1\r\n!\r\n0\r\n\r\n";
  for (Route route : {Route::sdk, Route::web}) {
    SCOPED_TRACE(routeName(route));
    std::optional<HttpMessage> answer =
        send(post(route, "inst1", "ingest", chunkedBody, {{"Transfer-Encoding", "chunked"}}));
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status(), 200);
    const InstanceServer& instance = route == Route::sdk ? sdk : web;
    ASSERT_EQ(instance.requestCount(), 1u);
    const HttpMessage received = instance.requests()[0];
    EXPECT_EQ(received.body, "hello, world!");
    // The total is unknown until the last chunk arrives, so a streaming gateway must forward
    // chunks. One that collected the body first could send "Content-Length: 13" instead, and this
    // check would fail.
    EXPECT_TRUE(received.chunked);
    EXPECT_EQ(received.values("Transfer-Encoding"), std::vector<std::string>{"chunked"});
    EXPECT_EQ(received.count("Content-Length"), 0u);
  }
}

TEST_F(ForwardingTest, GetWithBodyIsForwardedWithoutBodyOrLength) {
  InstanceServer instance(kHomeAddress, kWebPort, InstanceReply{200, {}, "answered"});
  std::vector<HeaderLine> headers = credentials(Route::web, "inst1");
  headers.push_back({"Content-Type", "text/plain"});
  // A gateway that forwarded the length without the body would leave the
  // instance waiting; the exchange would then end in a 502 after 30 s.
  std::optional<HttpMessage> answer =
      send(rawRequest("GET /data HTTP/1.1", headers, "hello"), nullptr, std::chrono::seconds(10));
  // With the limit of 10 s a stalled exchange shows up here as a missing reply, before the
  // gateway's own timeout turns it into a 502.
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status(), 200);
  EXPECT_EQ(answer->body, "answered");
  ASSERT_EQ(instance.requestCount(), 1u);
  const HttpMessage received = instance.requests()[0];
  EXPECT_EQ(received.method(), "GET");
  EXPECT_EQ(received.body, "");
  EXPECT_EQ(received.count("Content-Length"), 0u);
  EXPECT_EQ(received.count("Transfer-Encoding"), 0u);
}

TEST_F(ForwardingTest, MultipartBodyArrivesByteForByte) {
  InstanceServer sdk(kHomeAddress, kSdkPort), web(kHomeAddress, kWebPort);
  const std::string boundary = "----gwtest7MA4YWxkTrZu0gW";
  // The explicit length is needed because the literal contains a zero byte, at which a plain
  // conversion would stop after "bin". 30 covers its 29 characters and the terminating zero; with
  // the last two bytes the file has 32. The line beginning with "--" looks like a delimiter but
  // does not match the boundary.
  const std::string fileContent = std::string("bin\0ary\r\n--not-the-boundary\r\n", 30) + "\xff\xfe";
  // `headers` must end with a line break of its own; the one added after it makes the empty line
  // that separates part headers from content.
  auto part = [&](const std::string& headers, const std::string& content) {
    return "--" + boundary + "\r\n" + headers + "\r\n" + content + "\r\n";
  };
  // Sent in this order: names out of order, two parts of one name, a file,
  // an extra part header.
  const std::string sent = part("Content-Disposition: form-data; name=\"zeta\"\r\n", "last") +
                           part(
                               "Content-Disposition: form-data; name=\"doc\"; filename=\"report.bin\"\r\n"
                               "Content-Type: application/octet-stream\r\n",
                               fileContent) +
                           part("Content-Disposition: form-data; name=\"alpha\"\r\nX-Part: kept\r\n", "1") +
                           part("Content-Disposition: form-data; name=\"alpha\"\r\n", "2") + "--" + boundary + "--\r\n";
  // What arrives must equal what was sent. A gateway that parsed the form and built it again could
  // change the order of parts, join the two named "alpha" or lose the X-Part header.
  const std::string& expected = sent;
  const std::string contentType = "multipart/form-data; boundary=" + boundary;

  for (Route route : {Route::sdk, Route::web}) {
    SCOPED_TRACE(routeName(route));
    std::optional<HttpMessage> answer = send(post(route, "inst1", "upload", sent, {{"Content-Type", contentType}}));
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status(), 200);
    const InstanceServer& instance = route == Route::sdk ? sdk : web;
    ASSERT_EQ(instance.requestCount(), 1u);
    const HttpMessage received = instance.requests()[0];
    // The boundary in this header has to match the one in the body, or the instance could not take
    // the parts apart.
    EXPECT_EQ(received.values("Content-Type"), std::vector<std::string>{contentType});
    EXPECT_EQ(received.values("Content-Length"), std::vector<std::string>{std::to_string(expected.size())});
    EXPECT_EQ(received.body, expected);
  }
}

TEST_F(ForwardingTest, CompressedAnswersAreRelayedAsTheyAre) {
  InstanceServer instance(kHomeAddress, kWebPort);
  // Random bytes take the place of compressed data. A gateway that tried to decode them according
  // to Content-Encoding could not hand them back unchanged.
  const std::string compressed = randomBytes(3000, 7);
  for (const char* encoding : {"gzip", "deflate", "br", "zstd"}) {
    SCOPED_TRACE(encoding);
    instance.setReply(
        InstanceReply{200, {{"Content-Encoding", encoding}, {"Content-Type", "application/json"}}, compressed});
    std::vector<HeaderLine> headers = credentials(Route::web, "inst1");
    headers.push_back({"Accept-Encoding", encoding});
    std::optional<HttpMessage> answer = send(rawRequest("GET /export HTTP/1.1", headers));
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status(), 200);
    EXPECT_EQ(answer->values("Content-Encoding"), std::vector<std::string>{encoding});
    // EXPECT_TRUE on the comparison keeps a failure from printing the binary bodies, which
    // EXPECT_EQ would do.
    EXPECT_TRUE(answer->body == compressed);
    EXPECT_EQ(instance.requests().back().value("Accept-Encoding"), encoding);
  }
}

TEST_F(ForwardingTest, FiveMegabytesTravelIntactBothWays) {
  const std::string upload = randomBytes(5 * 1024 * 1024, 1);
  // Three bytes longer than the upload and from another seed, so a body that was echoed or mixed
  // up cannot pass for the right one.
  const std::string download = randomBytes(5 * 1024 * 1024 + 3, 2);
  InstanceReply reply{200, {{"Content-Type", "application/octet-stream"}}, download};
  InstanceServer sdk(kHomeAddress, kSdkPort, reply), web(kHomeAddress, kWebPort, reply);
  for (Route route : {Route::sdk, Route::web}) {
    SCOPED_TRACE(routeName(route));
    std::optional<HttpMessage> answer =
        send(post(route, "inst1", "blob", upload, {{"Content-Type", "application/octet-stream"}}), nullptr,
             std::chrono::seconds(60));
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status(), 200);
    // The size is checked first because it tells a truncated body from one with altered bytes,
    // which the comparison below cannot do.
    EXPECT_EQ(answer->body.size(), download.size());
    EXPECT_TRUE(answer->body == download);
    const InstanceServer& instance = route == Route::sdk ? sdk : web;
    ASSERT_EQ(instance.requestCount(), 1u);
    const HttpMessage received = instance.requests()[0];
    EXPECT_EQ(received.body.size(), upload.size());
    EXPECT_TRUE(received.body == upload);
    // The client sent no "Expect", so none goes on: an instance that never
    // answers "100 Continue" would otherwise hold every large body for 1 s.
    EXPECT_EQ(received.count("Expect"), 0u);
  }
}

TEST_F(ForwardingTest, InstanceThatFailsBeforeItsAnswerGives502AndASlowOneIsWaitedFor) {
  InstanceServer instance(kHomeAddress, kSdkPort);
  struct Case {
    const char* name;
    InstanceReply reply;
    int status;
  };
  InstanceReply closes, halfway, slow;
  closes.delivery = InstanceReply::Delivery::closeWithoutReply;
  // Long enough to be a noticeable wait, yet far below the gateway's 30 s limit, so patience is
  // expected here and not a 502.
  slow.delay = std::chrono::milliseconds(1500);
  slow.body = "late but fine";
  // The failing case comes first, so the second one also shows that the gateway can still reach
  // the instance after a broken exchange.
  const Case cases[] = {{"closes without reply", closes, 502}, {"slow", slow, 200}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    instance.setReply(c.reply);
    std::optional<HttpMessage> answer = send(post(Route::sdk, "inst1", "q", "select 1"));
    ASSERT_TRUE(answer.has_value());
    if (c.status == 502) {
      expectGatewayError(*answer, 502, kBadGatewayBody, Route::sdk);
    } else {
      EXPECT_EQ(answer->status(), c.status);
      EXPECT_EQ(answer->body, c.reply.body);
    }
  }
}

TEST_F(ForwardingTest, SilentInstanceGives502AfterTheReadTimeout) {
  InstanceReply silent;
  silent.delivery = InstanceReply::Delivery::never;
  InstanceServer instance(kHomeAddress, kWebPort, silent);
  auto started = std::chrono::steady_clock::now();
  std::optional<HttpMessage> answer =
      send(rawRequest("GET /slow HTTP/1.1", credentials(Route::web, "inst1")), nullptr, std::chrono::seconds(60));
  auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(answer.has_value());
  expectGatewayError(*answer, 502, kBadGatewayBody, Route::web);
  // The lower bound proves that the 502 came from waiting and not from a failed connection; it is
  // one second short of 30 to allow for timing differences.
  EXPECT_GE(waited, std::chrono::seconds(29));
  // Exactly one: a request that timed out must not be sent again, since the instance may already
  // have acted on it.
  EXPECT_EQ(instance.requestCount(), 1u);
}

TEST_F(ForwardingTest, InstanceFramingAndConnectionHeadersNeverReachTheClient) {
  InstanceServer instance(kHomeAddress, kWebPort);
  const std::string body = "framed by the gateway";
  InstanceReply chunkedReply{200, {{"X-Case", "chunked"}}, body};
  // Here the instance server does the chunking itself, whereas the replies marked asGiven bring
  // their framing along in their headers and body.
  chunkedReply.framing = InstanceReply::Framing::chunked;
  // Header names in lower case, which a case-sensitive filter would pass.
  InstanceReply lowerChunked{200, {{"transfer-encoding", "chunked"}}, "15\r\n" + body + "\r\n0\r\n\r\n"};
  // The body already holds its chunk framing: hexadecimal 15 is 21, the length of "framed by the
  // gateway".
  lowerChunked.framing = InstanceReply::Framing::asGiven;
  InstanceReply lowerLength{200, {{"content-length", std::to_string(body.size())}}, body};
  lowerLength.framing = InstanceReply::Framing::asGiven;
  // A header listed in Connection applies to one hop, so X-Hop must be removed together with the
  // header that names it. There are two Connection headers in different letter case, so handling
  // just one of them would leave something behind.
  InstanceReply connection{200, {{"connection", "keep-alive, X-Hop"}, {"Connection", "upgrade"}, {"X-Hop", "1"}}, body};
  for (const InstanceReply* replyPointer : {&chunkedReply, &lowerChunked, &lowerLength, &connection}) {
    // A reference and not a copy: the addresses are compared further down to tell which replies
    // are chunked.
    const InstanceReply& reply = *replyPointer;
    SCOPED_TRACE(reply.headers[0].name);
    instance.setReply(reply);
    std::optional<HttpMessage> answer = send(rawRequest("GET /f HTTP/1.1", credentials(Route::web, "inst1")));
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status(), 200);
    EXPECT_EQ(answer->body, body);
    // A chunked answer streams on in chunks, a length stays a length; either
    // way the framing headers are the gateway's, one of them, never both.
    bool chunked = &reply == &chunkedReply || &reply == &lowerChunked;
    EXPECT_EQ(answer->chunked, chunked);
    EXPECT_EQ(answer->values("Transfer-Encoding"),
              chunked ? std::vector<std::string>{"chunked"} : std::vector<std::string>{});
    EXPECT_EQ(answer->values("Content-Length"),
              chunked ? std::vector<std::string>{} : std::vector<std::string>{std::to_string(body.size())});
    EXPECT_EQ(answer->count("X-Hop"), 0u);
    EXPECT_EQ(answer->count("Connection"), 0u);  // kept alive: the gateway says "Keep-Alive" only
  }
}

TEST_F(ForwardingTest, HeaderValuesPassUndecodedBothWays) {
  // Percent escapes are data: decoded, "%0D%0A" would split a header and
  // "%3B%20Domain" would add a cookie attribute.
  InstanceServer instance(kHomeAddress, kWebPort,
                          InstanceReply{200,
                                        {{"X-Evil", "a%0D%0ASet-Cookie: evil=1"},
                                         {"Set-Cookie", "a=x%3B%20Domain%3D.example.com"},
                                         {"ETag", "\"%41\""},
                                         {"Link", "</p%20q>; rel=next"}},
                                        "ok"});
  std::vector<HeaderLine> headers = credentials(Route::web, "inst1");
  // Decoded, this value would end its line early and start a header named X-Injected, which is
  // looked for at the end of the test.
  headers.push_back({"X-Sneaky", "a%0D%0AX-Injected: 1"});
  headers.push_back({"If-None-Match", "\"%41\""});
  std::optional<HttpMessage> answer = send(rawRequest("GET /h HTTP/1.1", headers));
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status(), 200);
  // One cookie with its escapes intact. If the gateway decoded X-Evil, "evil=1" would appear here
  // as a second value.
  EXPECT_EQ(answer->values("Set-Cookie"), std::vector<std::string>{"a=x%3B%20Domain%3D.example.com"});
  EXPECT_EQ(answer->value("X-Evil"), "a%0D%0ASet-Cookie: evil=1");
  EXPECT_EQ(answer->value("ETag"), "\"%41\"");
  EXPECT_EQ(answer->value("Link"), "</p%20q>; rel=next");
  ASSERT_EQ(instance.requestCount(), 1u);
  const HttpMessage received = instance.requests()[0];
  EXPECT_EQ(received.count("X-Injected"), 0u);
  EXPECT_EQ(received.value("X-Sneaky"), "a%0D%0AX-Injected: 1");
  // Entity tags are compared character by character. If "%41" became "A" in either direction, the
  // instance would no longer recognise its own tag.
  EXPECT_EQ(received.value("If-None-Match"), "\"%41\"");
}

TEST_F(ForwardingTest, RangeRequestIsAnsweredByTheInstanceAlone) {
  const std::string part = randomBytes(100, 3);
  // The instance has already cut out the 100 bytes. A gateway that applied the client's Range once
  // more would look for bytes 100 to 199 in a body whose last index is 99.
  InstanceServer instance(kHomeAddress, kWebPort, InstanceReply{206, {{"Content-Range", "bytes 100-199/1000"}}, part});
  std::vector<HeaderLine> headers = credentials(Route::web, "inst1");
  headers.push_back({"Range", "bytes=100-199"});
  std::optional<HttpMessage> answer = send(rawRequest("GET /file HTTP/1.1", headers));
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status(), 206);
  EXPECT_TRUE(answer->body == part);
  EXPECT_EQ(answer->values("Content-Range"), std::vector<std::string>{"bytes 100-199/1000"});
  ASSERT_EQ(instance.requestCount(), 1u);
  // The instance must see the range itself, because it is the one that selects the bytes.
  EXPECT_EQ(instance.requests()[0].value("Range"), "bytes=100-199");
}

}  // namespace
}  // namespace zerith
