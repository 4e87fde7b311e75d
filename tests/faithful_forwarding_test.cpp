// What passes through the gateway is the client's bytes and the instance's:
// targets and header lines unchanged, bodies as they came and streamed, hop-by-
// hop headers replaced, requests that could be read two ways refused, bodies
// of refused requests never read.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/instance_server.h"
#include "support/raw_http.h"
#include "support/running_proxy.h"
#include "support/test_certificates.h"

namespace zerith {
namespace {

using namespace std::chrono_literals;
using testing::exchange;
using testing::HeaderLine;
using testing::HttpMessage;
using testing::InstanceReply;
using testing::InstanceServer;
using testing::RunningProxy;

constexpr char kGateway[] = "127.0.0.1";
constexpr int kGatewayPort = 8080;
constexpr char kInstanceAddress[] = "127.0.0.2";
constexpr int kSdkPort = 6666;
constexpr char kToken[] = "token-a";

// Ends with a line break but not the blank line, so callers can append more header lines.
std::string credentials() {
  return std::string("Authorization: Bearer ") + kToken + "\r\nZerith-Instance-Id: inst1\r\n";
}

// `headers` must be empty or whole lines, each ending in CRLF. Content-Length is counted from the
// body, 2 for "{}", so callers must not pass their own.
std::string sdkRequest(const std::string& target, const std::string& headers, const std::string& body) {
  return "POST " + target + " HTTP/1.1\r\nHost: gw.test\r\n" + credentials() + headers +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Keeps order, spelling and repeats, so one vector comparison checks all three.
std::vector<std::string> names(const HttpMessage& message) {
  std::vector<std::string> result;
  for (const HeaderLine& line : message.headers) result.push_back(line.name);
  return result;
}

class FaithfulForwardingTest : public ::testing::Test {
 protected:
  FaithfulForwardingTest()
      : gateway(kGateway, kGatewayPort, DeploymentSettings{"https://console.gw.test", ".gw.test", {kToken}}) {
    // Routes are set directly, with no database involved. inst1 is tied to the same token that
    // credentials() sends.
    gateway.proxy().getAddressRouter()->updateRoutes({{"inst1", {kToken, kInstanceAddress}}});
  }
  RunningProxy<> gateway;
};

TEST_F(FaithfulForwardingTest, TargetsAndHeaderLinesArriveAsSent) {
  InstanceServer instance(kInstanceAddress, kSdkPort);
  struct Case {
    std::string target;
    std::string sent;
  };
  // Only the "/sdk" prefix may go. Decoding and encoding again would show: %41 would become "A",
  // "+" might become a space, and %2F would turn one path segment into two.
  const Case cases[] = {
      {"/sdk/q?name=O%27Brien%20x", "/q?name=O%27Brien%20x"},
      {"/sdk/q?y=%41&z=a+b", "/q?y=%41&z=a+b"},
      {"/sdk/p%2Fq;x=1", "/p%2Fq;x=1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    // Spelling, order and repeats of the client's headers, and the hop-by-hop
    // ones that must not pass: Connection and what it names, Keep-Alive, TE,
    // Upgrade, Proxy-Connection.
    const std::string headers =
        "x-lower: a\r\nX-Repeat: 1\r\nCONTENT-type: text/x\r\nX-Repeat: 2\r\nConnection: keep-alive, X-Hop\r\n"
        "X-Hop: gone\r\nKeep-Alive: timeout=9\r\nTE: trailers\r\nUpgrade: websocket\r\nProxy-Connection: x\r\n"
        "X-Spaces:   padded value  \r\n";
    std::optional<HttpMessage> answer = exchange(kGateway, kGatewayPort, sdkRequest(c.target, headers, "{}"));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status(), 200);
    // The answer has already arrived, so the newest recorded request belongs to this case,
    // although the instance serves all three.
    const HttpMessage received = instance.requests().back();
    EXPECT_EQ(received.startLine, "POST " + c.sent + " HTTP/1.1");
    // Of the 15 lines sent, six hop-by-hop ones vanish and seven keep their order at the front.
    // Host and Content-Length move into the gateway's own group, which with the address lines and
    // its defaults adds ten names, 17 in all.
    const std::vector<std::string> expectedNames = {
        "Authorization", "Zerith-Instance-Id", "x-lower",     "X-Repeat",   "CONTENT-type",  "X-Repeat",
        "X-Spaces",      "REMOTE_ADDR",        "REMOTE_PORT", "LOCAL_ADDR", "LOCAL_PORT",    "Host",
        "Accept",        "Accept-Encoding",    "User-Agent",  "Connection", "Content-Length"};
    EXPECT_EQ(names(received), expectedNames);
    EXPECT_EQ(received.values("X-Repeat"), (std::vector<std::string>{"1", "2"}));
    // In HTTP the spaces around a header value are not part of it; the one inside is and must
    // survive.
    EXPECT_EQ(received.value("X-Spaces"), "padded value");
    // The client asked for keep-alive, but the gateway states its own choice for its connection to
    // the instance.
    EXPECT_EQ(received.value("Connection"), "close");
  }
}

TEST_F(FaithfulForwardingTest, BodiesOfAnyEncodingAndSizeArriveUntouched) {
  InstanceServer instance(kInstanceAddress, kSdkPort);
  // The explicit length is needed because the data holds zero bytes; without it the string would
  // end after the first three.
  const std::string gzipBody("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\x4b\x04\x00\x43\xbe\xb7\xe8\x01\x00\x00\x00",
                             21);
  // 2 + 20000 + 6 = 20008 bytes, above the 8192 that cpp-httplib accepts by default for a form
  // body. The %41 would turn into "A" if the form were parsed and rebuilt.
  const std::string form = "a=" + std::string(20000, 'x') + "&b=%41";
  struct Case {
    const char* name;
    std::string headers;
    std::string body;
  };
  const Case cases[] = {
      {"gzip", "Content-Encoding: gzip\r\nContent-Type: application/json\r\n", gzipBody},
      {"large form", "Content-Type: application/x-www-form-urlencoded\r\n", form},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<HttpMessage> answer = exchange(kGateway, kGatewayPort, sdkRequest("/sdk/in", c.headers, c.body));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status(), 200);
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing binary data or 20,008
    // characters.
    EXPECT_TRUE(instance.requests().back().body == c.body);
  }
}

TEST_F(FaithfulForwardingTest, AmbiguousRequestsAreRefusedAndNeverForwarded) {
  InstanceServer instance(kInstanceAddress, kSdkPort);
  // Stops before any length or blank line, so each case that uses it supplies its own body
  // framing.
  const std::string head = "POST /sdk/q HTTP/1.1\r\nHost: gw.test\r\n" + credentials();
  struct Case {
    const char* name;
    std::string request;
  };
  // Two readers could disagree about each of these. With "chunked and a zero length", one reads a
  // chunked body that ends at "0", while the other sees no body and takes those last five bytes as
  // the start of another request. In "\x01z" the z also ends the hex escape; a hex digit there
  // would become part of it.
  const Case cases[] = {
      {"two Host", head + "Host: other.test\r\nContent-Length: 2\r\n\r\n{}"},
      {"two Authorization", head + "Authorization: Bearer " + kToken + "\r\nContent-Length: 2\r\n\r\n{}"},
      {"two instance ids", head + "Zerith-Instance-Id: inst1\r\nContent-Length: 2\r\n\r\n{}"},
      {"two Cookie", head + "Cookie: a=1\r\nCookie: b=2\r\nContent-Length: 2\r\n\r\n{}"},
      {"Transfer-Encoding not chunked", head + "Transfer-Encoding: gzip\r\n\r\n{}"},
      {"chunked and a zero length", head + "Transfer-Encoding: chunked\r\nContent-Length: 0\r\n\r\n0\r\n\r\n"},
      {"chunked twice", head + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
      {"control byte in target", "POST /sdk/a\x01z HTTP/1.1\r\nHost: gw.test\r\n" + credentials() + "\r\n"},
      {"non-ASCII target", "POST /sdk/caf\xc3\xa9 HTTP/1.1\r\nHost: gw.test\r\n" + credentials() + "\r\n"},
      {"bare LF",
       "POST /sdk/q HTTP/1.1\r\nHost: gw.test\r\n" + credentials() + "X-A: 1\nZerith-Instance-Id: x\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string answer = testing::sendRawRequest(kGateway, kGatewayPort, c.request, 5s);
    EXPECT_EQ(testing::statusOf(answer), 400) << answer;
  }
  // Checked once after the loop: the instance outlives all the cases, so a single forwarded
  // request would show here.
  EXPECT_EQ(instance.requestCount(), 0u);
}

TEST_F(FaithfulForwardingTest, RefusedRequestsAreAnsweredWithoutReadingTheirBody) {
  InstanceServer instance(kInstanceAddress, kSdkPort);
  // A body of 100 MB announced, a few bytes of it sent: the answer comes at
  // once, and the connection ends so the rest is never taken as a request.
  std::string refused =
      "POST /sdk/q HTTP/1.1\r\nHost: gw.test\r\nAuthorization: Bearer wrong\r\n"
      "Zerith-Instance-Id: inst1\r\nContent-Length: 104857600\r\n\r\n" +
      std::string(4096, 'x');
  // Only 4096 of 104,857,600 bytes are sent. A gateway that waited for the rest would give no
  // status within the 5 s.
  std::string answer = testing::sendRawRequest(kGateway, kGatewayPort, refused, 5s);
  EXPECT_EQ(testing::statusOf(answer), 403) << answer;

  // "Expect: 100-continue" is answered by the gateway, after its checks only.
  std::string waiting =
      "POST /sdk/q HTTP/1.1\r\nHost: gw.test\r\nAuthorization: Bearer wrong\r\n"
      "Zerith-Instance-Id: inst1\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n";
  answer = testing::sendRawRequest(kGateway, kGatewayPort, waiting, 5s);
  EXPECT_EQ(testing::statusOf(answer), 403) << answer;
  // An interim 100 would invite the client to send a body that is going to be refused anyway.
  EXPECT_EQ(answer.find("100 Continue"), std::string::npos);
  EXPECT_EQ(instance.requestCount(), 0u);
}

// A raw client connection for the steps of an exchange.
class Client {
 public:
  Client() : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(kGatewayPort);
    inet_pton(AF_INET, kGateway, &address.sin_addr);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) throw std::runtime_error("connect");
  }
  ~Client() { close(fd_); }
  // MSG_NOSIGNAL makes a write to a closed connection fail with an error; otherwise SIGPIPE would
  // end the whole test process. The leading :: is needed because this method hides the system
  // call's name.
  void send(const std::string& bytes) { ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  // Reads until `text` is in what was read, the peer closes or the time is up.
  bool readUntil(const std::string& text, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // The search covers everything received so far, so text from an earlier call matches without
    // another read, and text split across two reads is still found.
    while (received.find(text) == std::string::npos) {
      // Recomputed on each pass, so many small reads cannot stretch the total beyond `timeout`.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd watched{fd_, POLLIN, 0};
      if (left.count() <= 0 || poll(&watched, 1, static_cast<int>(left.count())) <= 0) return false;
      char buffer[65536];
      ssize_t count = recv(fd_, buffer, sizeof buffer, 0);
      // Zero is an orderly close and a negative count an error such as a reset; both count as
      // closed. A timeout also returns false but leaves `closed` unset, which lets callers tell
      // the two apart.
      if (count <= 0) {
        closed = true;
        return false;
      }
      received.append(buffer, static_cast<std::size_t>(count));
    }
    return true;
  }
  // Grows over the life of the connection and is not cleared between calls.
  std::string received;
  bool closed = false;

 private:
  int fd_;
};

TEST_F(FaithfulForwardingTest, ExpectContinueIsAnsweredOnceTheChecksHavePassed) {
  InstanceServer instance(kInstanceAddress, kSdkPort, InstanceReply{200, {}, "stored"});
  Client client;
  // Only the head goes out. A gateway that waited for the 5 announced bytes before answering would
  // make the next wait run out.
  client.send("POST /sdk/q HTTP/1.1\r\nHost: gw.test\r\n" + credentials() +
              "Expect: 100-continue\r\nContent-Length: 5\r\n\r\n");
  ASSERT_TRUE(client.readUntil("HTTP/1.1 100 Continue\r\n\r\n", 5s)) << client.received;
  client.send("hello");
  ASSERT_TRUE(client.readUntil("stored", 5s)) << client.received;
  EXPECT_EQ(instance.requests().back().body, "hello");
  // The gateway has already answered the expectation itself, so it must not pass it on to the
  // instance.
  EXPECT_EQ(instance.requests().back().count("Expect"), 0u);
}

// An instance that answers in two pieces and sends the second only when told.
class StreamingInstance {
 public:
  StreamingInstance() : listener_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    int yes = 1;
    // Each case opens a new listener on the same address and port straight after the last one;
    // connections still in TIME_WAIT could otherwise make bind() fail.
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(kSdkPort);
    inet_pton(AF_INET, kInstanceAddress, &address.sin_addr);
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener_, 4) != 0) {
      throw std::runtime_error("cannot listen");
    }
    // Started last, once the socket is listening. A client may connect before accept() is reached,
    // because the backlog holds the connection.
    thread_ = std::thread([this] { serve(); });
  }
  // The order matters: release() frees a thread waiting to send its second piece, shutdown() wakes
  // one still in accept(), and the descriptor is closed only after the join, when the thread no
  // longer uses it.
  ~StreamingInstance() {
    release();
    shutdown(listener_, SHUT_RDWR);
    thread_.join();
    close(listener_);
  }
  // The answer's head and first piece go out; the second waits for release().
  void setAnswer(std::string head, std::string first, std::string second, bool dieInstead) {
    // Written without the lock, so this must be called before a client connects; serve() reads the
    // values after accept() returns.
    head_ = std::move(head);
    first_ = std::move(first);
    second_ = std::move(second);
    dieInstead_ = dieInstead;
  }
  // The flag stays set, so a release that comes before serve() starts waiting is not lost. It also
  // means that one object can hold back only one answer.
  void release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  // Handles a single connection and then ends, which is why each case builds a new instance.
  void serve() {
    int connection = accept(listener_, nullptr, nullptr);
    if (connection < 0) return;
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      ssize_t count = recv(connection, buffer, sizeof buffer, 0);
      if (count <= 0) break;
      request.append(buffer, static_cast<std::size_t>(count));
    }
    // Head and first piece leave together, before the wait, so the gateway has something to pass
    // on while the rest is held back.
    std::string start = head_ + first_;
    ::send(connection, start.data(), start.size(), MSG_NOSIGNAL);
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // The 10 s limit keeps a test that never calls release() from hanging; after it the answer
      // simply continues.
      changed_.wait_for(lock, 10s, [this] { return released_; });
    }
    // When the instance is to die, closing here leaves 5 of the 11 announced bytes, or a chunked
    // body without its last chunk.
    if (!dieInstead_) ::send(connection, second_.data(), second_.size(), MSG_NOSIGNAL);
    close(connection);
  }

  int listener_;
  std::string head_, first_, second_;
  bool dieInstead_ = false;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool released_ = false;
  std::thread thread_;
};

TEST_F(FaithfulForwardingTest, AnswersStreamAsTheyArriveAndACutAnswerLooksCut) {
  struct Case {
    const char* name;
    std::string head;
    std::string first, second;
    bool dies;
    const char* firstSeen;  // what the client sees before the instance sends its second piece
  };
  // "first" and "second" are 5 and 6 bytes, which gives the chunk sizes and the length of 11. In
  // the length cases firstSeen includes the blank line, so the match shows that the body starts
  // directly after the head.
  const Case cases[] = {
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", "5\r\nfirst\r\n", "6\r\nsecond\r\n0\r\n\r\n",
       false, "5\r\nfirst\r\n"},
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n", "first", "second", false, "\r\n\r\nfirst"},
      {"length, instance dies", "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n", "first", "second", true,
       "\r\n\r\nfirst"},
      {"chunked, instance dies", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", "5\r\nfirst\r\n", "", true,
       "5\r\nfirst\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StreamingInstance instance;
    instance.setAnswer(c.head, c.first, c.second, c.dies);
    Client client;
    client.send(sdkRequest("/sdk/stream", "", "{}"));
    // Must come before release(). The 5 s here are shorter than the instance's own 10 s, so a
    // match cannot be owed to the second piece having been sent.
    EXPECT_TRUE(client.readUntil(c.firstSeen, 5s)) << client.received;
    instance.release();
    if (!c.dies) {
      // For a chunked answer the end is the last chunk; for a fixed length it is both pieces
      // joined, with nothing in between.
      EXPECT_TRUE(client.readUntil(c.head.find("chunked") != std::string::npos ? "0\r\n\r\n" : "firstsecond", 5s))
          << client.received;
      EXPECT_FALSE(client.closed);
    } else {
      // Cut short: the connection ends without the rest of the length or the last chunk.
      EXPECT_FALSE(client.readUntil("never sent", 5s));
      EXPECT_TRUE(client.closed);
      // The body begins 4 characters after the start of the blank line. A last chunk in it would
      // make the cut answer look complete.
      std::string body = client.received.substr(client.received.find("\r\n\r\n") + 4);
      EXPECT_EQ(body.find("0\r\n\r\n"), std::string::npos) << body;
      EXPECT_EQ(body.find("second"), std::string::npos) << body;
    }
  }
}

// The same over HTTPS, where the answer leaves through the TLS stream: the
// first piece reaches the client while the instance holds back the second,
// and an instance that dies leaves the client with a failed read, never a
// complete-looking answer.
TEST(FaithfulForwardingOverTlsTest, AnswersStreamAsTheyArriveAndACutAnswerFails) {
  const testing::TestCertificates pki = testing::makeTestCertificates({"localhost", "IP:127.0.0.1"});
  RunningProxy<httplib::SSLServer> gateway(kGateway, 8443,
                                           DeploymentSettings{"https://console.gw.test", ".gw.test", {kToken}},
                                           pki.serverCertificate, pki.serverKey);
  gateway.proxy().getAddressRouter()->updateRoutes({{"inst1", {kToken, kInstanceAddress}}});

  for (bool dies : {false, true}) {
    SCOPED_TRACE(dies ? "instance dies" : "whole answer");
    StreamingInstance instance;
    instance.setAnswer("HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n", "first", "second", dies);
    httplib::SSLClient client(kGateway, 8443);
    client.set_ca_cert_path(pki.caCertificate);
    client.set_read_timeout(5, 0);

    // Guards `received`, which this thread fills inside client.send() while the releaser thread
    // reads it.
    std::mutex mutex;
    std::condition_variable arrived;
    std::string received;
    httplib::Request request;
    request.method = "POST";
    request.path = "/sdk/stream";
    request.headers = {{"Authorization", std::string("Bearer ") + kToken}, {"Zerith-Instance-Id", "inst1"}};
    request.body = "{}";
    // Called with body bytes as they arrive, so the first piece can be seen before send() returns;
    // returning true keeps the transfer going.
    request.content_receiver = [&](const char* data, size_t length, uint64_t, uint64_t) {
      std::lock_guard<std::mutex> lock(mutex);
      received.append(data, length);
      arrived.notify_all();
      return true;
    };
    // client.send() blocks until the answer ends, so another thread has to watch for the first
    // piece and release the second. If nothing arrives in 5 s it releases anyway, and the test
    // fails instead of hanging.
    std::thread releaser([&] {
      std::unique_lock<std::mutex> lock(mutex);
      arrived.wait_for(lock, 5s, [&] { return !received.empty(); });
      EXPECT_EQ(received, "first");  // seen before the instance sends the rest
      // Unlocked first, so the receiver can append the second piece without waiting for this
      // thread.
      lock.unlock();
      instance.release();
    });
    httplib::Response response;
    httplib::Error error = httplib::Error::Success;
    const bool answered = client.send(request, response, error);
    // After the join `received` can be read without the lock, and the thread no longer refers to
    // locals of this pass.
    releaser.join();
    if (dies) {
      // Only 5 of 11 bytes came, so send() must report failure even though a 200 head had already
      // arrived.
      EXPECT_FALSE(answered);
      EXPECT_EQ(received, "first");
    } else {
      EXPECT_TRUE(answered) << httplib::to_string(error);
      EXPECT_EQ(response.status, 200);
      EXPECT_EQ(received, "firstsecond");
    }
  }
}

}  // namespace
}  // namespace zerith
