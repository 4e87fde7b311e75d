// The real binary against requests that one reader could take one way and
// another reader another way: percent-escaped credentials and framing
// headers, request lines and chunk sizes of a looser form than HTTP/1.1
// allows, connection options in capitals, headers that pose as the gateway's
// address headers; and against an instance that sends interim answers without
// end. Nothing that is refused reaches the instance.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/instance_server.h"
#include "support/raw_http.h"
#include "support/rest_standin.h"
#include "support/test_certificates.h"

namespace zerith::testing {
namespace {

using namespace std::chrono_literals;

constexpr char kGateway[] = "127.0.0.1";
constexpr int kGatewayPort = 8080;
constexpr char kInstanceAddress[] = "127.0.0.2";
constexpr int kSdkPort = 6666;
constexpr int kWebPort = 5001;
constexpr char kBadGatewayBody[] = R"({"error": "Bad Gateway: Backend connection failed"})";

std::string sdkHead(const std::string& headers, const std::string& requestLine = "POST /sdk/q HTTP/1.1") {
  return requestLine + "\r\nHost: gw.example.com\r\n" + headers + "\r\n";
}

const std::string kSdkCredentials = "Authorization: Bearer tok1\r\nZerith-Instance-Id: inst1\r\n";

std::string chunkedSdkRequest(const std::string& body, const std::string& version = "HTTP/1.1") {
  return sdkHead(kSdkCredentials + "Transfer-Encoding: chunked\r\n", "POST /sdk/q " + version) + body;
}

// The gateway binary with tok1's route to inst1 on 127.0.0.2, loaded from the
// REST stand-in.
class StrictRequestsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    certificates = makeTestCertificates({"localhost", "IP:127.0.0.1"});
    standIn = std::make_unique<RestStandIn>(certificates.serverCertificate, certificates.serverKey);
    standIn->setReply(RestStandIn::kTokensResource, 200, R"([{"token":"tok1"}])");
    standIn->setReply(RestStandIn::kRoutesResource, 200,
                      R"([{"token":"tok1","instance_id":"inst1","local_address":"127.0.0.2"}])");
  }

  void startGateway() {
    gateway = std::make_unique<ChildProcess>(
        gatewayBinary(), std::vector<std::string>{"-p", std::to_string(kGatewayPort)},
        std::map<std::string, std::optional<std::string>>{{"SUPABASE_URL", "https://localhost"},
                                                          {"SUPABASE_API_KEY", "service-key"},
                                                          {"SUPABASE_TOKEN_TABLE", std::nullopt},
                                                          {"SUPABASE_TOKEN_INSTANCE_JOIN_FUNC", std::nullopt},
                                                          {"SSL_CERT_FILE", certificates.caCertificate},
                                                          {"GATEWAY_COOKIE_DOMAIN", ".example.com"}});
    ASSERT_TRUE(gateway->waitForOutput("Successfully loaded 1 routes from Supabase\n", 20s))
        << gateway->output() << gateway->errorOutput();
    ASSERT_TRUE(gateway->waitForOutput("Successfully loaded 1 tokens from Supabase\n", 20s))
        << gateway->output() << gateway->errorOutput();
    ASSERT_TRUE(waitForPort(kGateway, kGatewayPort, 10s));
  }

  // The sealed session value for tok1.
  std::string sessionValue() {
    std::optional<HttpMessage> auth = exchange(
        kGateway, kGatewayPort, "GET /auth HTTP/1.1\r\nHost: gw.example.com\r\nAuthorization: Bearer tok1\r\n\r\n");
    if (!auth) return std::string();
    std::string cookie = auth->value("Set-Cookie");
    return cookie.substr(8, cookie.find(';') - 8);
  }

  TestCertificates certificates;
  std::unique_ptr<RestStandIn> standIn;
  std::unique_ptr<ChildProcess> gateway;
};

TEST_F(StrictRequestsTest, EscapedAndLooseRequestsAreRefusedAndNeverForwarded) {
  InstanceServer sdk(kInstanceAddress, kSdkPort);
  InstanceServer web(kInstanceAddress, kWebPort);
  startGateway();
  const std::string session = sessionValue();
  ASSERT_FALSE(session.empty());
  char escapedFirst[4];
  std::snprintf(escapedFirst, sizeof escapedFirst, "%%%02X", static_cast<unsigned char>(session[0]));
  const std::string webHead = "GET /data HTTP/1.1\r\nCookie: session=" + session + "\r\n";

  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  // An SDK request with `headers` and a body of two bytes.
  auto sdkWith = [](const std::string& headers) { return sdkHead(headers + "Content-Length: 2\r\n") + "{}"; };
  const Case cases[] = {
      // Read as they arrived, the library's decoding would have let these pass.
      {"escaped token", sdkWith("Authorization: Bearer tok%31\r\nZerith-Instance-Id: inst1\r\n"), 403},
      {"escaped space", sdkWith("Authorization: Bearer%20tok1\r\nZerith-Instance-Id: inst1\r\n"), 403},
      {"NUL in token", sdkWith("Authorization: Bearer tok1%00junk\r\nZerith-Instance-Id: inst1\r\n"), 403},
      {"escaped instance id", sdkWith("Authorization: Bearer tok1\r\nZerith-Instance-Id: inst%31\r\n"), 403},
      {"NUL in instance id", sdkWith("Authorization: Bearer tok1\r\nZerith-Instance-Id: inst1%00inst2\r\n"), 403},
      {"escaped host label", webHead + "Host: inst%31.example.com\r\n\r\n", 403},
      {"escaped session cookie",
       "GET /data HTTP/1.1\r\nHost: inst1.example.com\r\nCookie: session=" + std::string(escapedFirst) +
           session.substr(1) + "\r\n\r\n",
       500},
      {"escaped chunked", sdkHead(kSdkCredentials + "Transfer-Encoding: ch%75nked\r\n") + "2\r\n{}\r\n0\r\n\r\n", 400},
      {"escaped length", sdkHead(kSdkCredentials + "Content-Length: %32\r\n") + "{}", 400},
      {"escaped length beside a plain one",
       sdkHead(kSdkCredentials + "Content-Length: 2\r\nContent-Length: %32\r\n") + "{}", 400},
      {"unknown transfer coding", sdkHead(kSdkCredentials + "Transfer-Encoding: gzip, chunked\r\n") + "0\r\n\r\n", 501},
      // Request lines of a looser form than RFC 9112 allows.
      {"space before the method", sdkHead(kSdkCredentials, " POST /sdk/q HTTP/1.1"), 400},
      {"two spaces after the method", sdkHead(kSdkCredentials, "POST  /sdk/q HTTP/1.1"), 400},
      {"space after the version", sdkHead(kSdkCredentials, "POST /sdk/q HTTP/1.1 "), 400},
      {"tab for a space", sdkHead(kSdkCredentials, "POST /sdk/q\tHTTP/1.1"), 400},
      // Chunk sizes of another form than 1*HEXDIG [chunk-ext] CRLF.
      {"0x size", chunkedSdkRequest("0x5\r\nhello\r\n0\r\n\r\n"), 400},
      {"signed size", chunkedSdkRequest("+5\r\nhello\r\n0\r\n\r\n"), 400},
      {"negative size", chunkedSdkRequest("-5\r\nhello\r\n0\r\n\r\n"), 400},
      {"space before the size", chunkedSdkRequest(" 5\r\nhello\r\n0\r\n\r\n"), 400},
      {"junk after the size", chunkedSdkRequest("5zz\r\nhello\r\n0\r\n\r\n"), 400},
      {"size of 16 digits", chunkedSdkRequest("1000000000000005\r\nhello\r\n0\r\n\r\n"), 400},
      {"bare LF after the size", chunkedSdkRequest("5\nhello\r\n0\r\n\r\n"), 400},
      {"bad size after a good chunk", chunkedSdkRequest("2\r\n{}\r\n0x0\r\n\r\n"), 400},
      // Rules of HTTP/1.1 that a recipient must enforce.
      {"HTTP/1.1 without Host", "POST /sdk/q HTTP/1.1\r\n" + kSdkCredentials + "Content-Length: 2\r\n\r\n{}", 400},
      {"chunked in HTTP/1.0", chunkedSdkRequest("2\r\n{}\r\n0\r\n\r\n", "HTTP/1.0"), 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Well inside the 5 s a read of the client may wait: each is refused at
    // once, not after a timeout.
    const std::size_t forwardedBefore = sdk.requestCount() + web.requestCount();
    const std::string answer = sendRawRequest(kGateway, kGatewayPort, c.request, 3s);
    EXPECT_EQ(statusOf(answer), c.status) << answer;
    EXPECT_EQ(sdk.requestCount() + web.requestCount(), forwardedBefore);
  }

  // The same requests written plainly are forwarded, so the rows above were
  // refused for what they differ in.
  const Case plain[] = {
      {"plain SDK request", sdkWith(kSdkCredentials), 200},
      {"plain chunked SDK request", chunkedSdkRequest("2\r\n{}\r\n0\r\n\r\n"), 200},
      {"plain web request", webHead + "Host: inst1.example.com\r\n\r\n", 200},
      // An escaped expectation is none: no "100 Continue" comes first.
      {"escaped expectation", sdkWith(kSdkCredentials + "Expect: 100-contin%75e\r\n"), 200},
  };
  for (const Case& c : plain) {
    SCOPED_TRACE(c.name);
    std::optional<HttpMessage> answer = exchange(kGateway, kGatewayPort, c.request, 5s);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status(), c.status);
  }
  EXPECT_EQ(sdk.requestCount(), 3u);
  EXPECT_EQ(web.requestCount(), 1u);
}

TEST_F(StrictRequestsTest, ABadChunkSizeThatComesLaterIsRefusedAtOnce) {
  InstanceServer sdk(kInstanceAddress, kSdkPort);
  startGateway();
  for (const char* badChunk : {"5zz\r\n", "0x5\r\n", "5\n", " 5"}) {
    SCOPED_TRACE(badChunk);
    RawConnection client(kGateway, kGatewayPort);
    // The checks pass and the gateway asks for the body.
    client.send(sdkHead(kSdkCredentials + "Transfer-Encoding: chunked\r\nExpect: 100-continue\r\n"));
    ASSERT_TRUE(client.readUntil("100 Continue\r\n\r\n", 5s)) << client.received;
    client.received.clear();
    client.send(badChunk);
    // Well inside the 5 s a read of the client may wait.
    EXPECT_TRUE(client.readUntil("\r\n\r\n", 3s)) << client.received;
    EXPECT_EQ(statusOf(client.received), 400) << client.received;
    EXPECT_FALSE(client.readUntil("never", 3s));
    EXPECT_TRUE(client.closed);  // the rest of the body is never taken for a request
  }
  EXPECT_EQ(sdk.requestCount(), 0u);  // no whole request reached it
}

TEST_F(StrictRequestsTest, ConnectionOptionsInAnyLetterCaseAreObeyed) {
  InstanceServer sdk(kInstanceAddress, kSdkPort);
  startGateway();
  const std::string next = sdkHead(kSdkCredentials + "Content-Length: 2\r\n") + "{}";
  struct Case {
    const char* name;
    std::string head;  // without its last CRLF
    std::string body;
    std::size_t forwarded;
  };
  const Case cases[] = {
      {"relayed answer", "POST /sdk/q HTTP/1.1\r\nHost: gw.example.com\r\n" + kSdkCredentials + "Content-Length: 2\r\n",
       "{}", 1},
      {"the gateway's own answer", "GET /auth HTTP/1.1\r\nHost: gw.example.com\r\nAuthorization: Bearer tok1\r\n", "",
       0},
  };
  for (const Case& c : cases) {
    for (const char* option : {"close", "Close", "CLOSE", "keep-alive, Close"}) {
      SCOPED_TRACE(std::string(c.name) + ", Connection: " + option);
      const std::size_t before = sdk.requestCount();
      // A second request right behind the first must not be served: the
      // client asked for the connection to end after the first.
      const std::string answer =
          sendRawRequest(kGateway, kGatewayPort, c.head + "Connection: " + option + "\r\n\r\n" + c.body + next, 5s);
      EXPECT_EQ(statusOf(answer), 200) << answer;
      EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos) << answer;
      EXPECT_EQ(answer.find("HTTP/1.1", 1), std::string::npos) << answer;
      EXPECT_EQ(sdk.requestCount(), before + c.forwarded);
    }
  }
}

TEST_F(StrictRequestsTest, HeadersPosingAsTheAddressHeadersAreDropped) {
  InstanceServer sdk(kInstanceAddress, kSdkPort);
  startGateway();
  const std::string lookalikes =
      "Remote-Addr: 7.7.7.7\r\nremote_port: 1\r\nLocal-Addr: 7.7.7.8\r\nlocal-PORT: 2\r\nREMOTE_ADDR: 7.7.7.9\r\n"
      "Remote_Addr: 7.7.7.10\r\nX-Remote-Addr: kept\r\nRemote-Address: kept\r\n";
  std::optional<HttpMessage> answer =
      exchange(kGateway, kGatewayPort, sdkHead(kSdkCredentials + lookalikes + "Content-Length: 2\r\n") + "{}");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status(), 200);
  ASSERT_EQ(sdk.requestCount(), 1u);
  const HttpMessage received = sdk.requests().front();
  std::vector<std::string> addressLike;
  for (const HeaderLine& line : received.headers) {
    std::string variable = line.name;
    for (char& c : variable) c = c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (variable == "REMOTE_ADDR" || variable == "REMOTE_PORT" || variable == "LOCAL_ADDR" ||
        variable == "LOCAL_PORT") {
      addressLike.push_back(line.name + ": " + line.value);
    }
  }
  ASSERT_EQ(addressLike.size(), 4u) << ::testing::PrintToString(addressLike);
  EXPECT_EQ(addressLike[0], "REMOTE_ADDR: 127.0.0.1");
  EXPECT_EQ(addressLike[1].rfind("REMOTE_PORT: ", 0), 0u);
  EXPECT_EQ(addressLike[2], "LOCAL_ADDR: 127.0.0.1");
  EXPECT_EQ(addressLike[3], "LOCAL_PORT: " + std::to_string(kGatewayPort));
  EXPECT_EQ(received.values("X-Remote-Addr"), std::vector<std::string>{"kept"});
  EXPECT_EQ(received.values("Remote-Address"), std::vector<std::string>{"kept"});
}

// An instance's SDK port that reads a request and then answers with one
// interim answer after another, every `interval`, until the gateway closes
// the connection (or a minute has passed).
class EndlessInterimInstance {
 public:
  EndlessInterimInstance(std::string interimAnswer, std::chrono::milliseconds interval)
      : interimAnswer_(std::move(interimAnswer)), interval_(interval) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(kSdkPort);
    inet_pton(AF_INET, kInstanceAddress, &address.sin_addr);
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener_, 4) != 0) {
      throw std::runtime_error("cannot listen on the instance port");
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~EndlessInterimInstance() {
    stopping_ = true;
    thread_.join();
    close(listener_);
  }

  // Whether the gateway closes the connection within `timeout`.
  bool waitUntilClosedByGateway(std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!closedByGateway_ && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    return closedByGateway_;
  }
  // How many interim answers it has sent.
  int sent() const { return sent_; }

 private:
  void serve() {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    pollfd waiting{listener_, POLLIN, 0};
    while (!stopping_ && poll(&waiting, 1, 100) == 0) {
      if (std::chrono::steady_clock::now() > deadline) return;
    }
    if (stopping_) return;
    int connection = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) return;
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd readable{connection, POLLIN, 0};
      if (poll(&readable, 1, 100) <= 0) continue;
      ssize_t count = recv(connection, buffer, sizeof buffer, 0);
      if (count <= 0) break;
      request.append(buffer, static_cast<std::size_t>(count));
    }
    while (!stopping_ && std::chrono::steady_clock::now() < deadline) {
      if (::send(connection, interimAnswer_.data(), interimAnswer_.size(), MSG_NOSIGNAL) < 0) {
        closedByGateway_ = true;
        break;
      }
      ++sent_;
      // The gateway's close shows as readable with nothing to read.
      pollfd readable{connection, POLLIN, 0};
      if (poll(&readable, 1, static_cast<int>(interval_.count())) > 0 &&
          recv(connection, buffer, sizeof buffer, 0) <= 0) {
        closedByGateway_ = true;
        break;
      }
    }
    close(connection);
  }

  const std::string interimAnswer_;
  const std::chrono::milliseconds interval_;
  int listener_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> closedByGateway_{false};
  std::atomic<int> sent_{0};
  std::thread thread_;
};

TEST_F(StrictRequestsTest, InterimAnswersWithoutEndEndInABadGateway) {
  startGateway();
  struct Case {
    const char* name;
    std::string interimAnswer;
    std::chrono::milliseconds interval;
    std::chrono::seconds within;  // well before the instance would give up by itself
    bool endedByCount;
  };
  const Case cases[] = {
      // As fast as the instance can send them: the eleventh ends the wait.
      {"100 Continue without pause", "HTTP/1.1 100 Continue\r\n\r\n", 1ms, 10s, true},
      // Fewer than ten in 30 s, each well inside the read timeout: only the
      // bound on the whole answer head ends the wait.
      {"103 every 4 s", "HTTP/1.1 103 Early Hints\r\nLink: </style.css>\r\n\r\n", 4s, 50s, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EndlessInterimInstance instance(c.interimAnswer, c.interval);
    std::optional<HttpMessage> answer =
        exchange(kGateway, kGatewayPort, sdkHead(kSdkCredentials + "Content-Length: 2\r\n") + "{}", c.within);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status(), 502);
    EXPECT_EQ(answer->body, kBadGatewayBody);
    EXPECT_TRUE(instance.waitUntilClosedByGateway(10s));
    if (c.endedByCount) {
      EXPECT_GE(instance.sent(), 11);
    } else {
      EXPECT_LT(instance.sent(), 10);
    }
  }
}

}  // namespace
}  // namespace zerith::testing
