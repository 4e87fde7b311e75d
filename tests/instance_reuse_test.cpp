// Reuse of instance connections (GATEWAY_INSTANCE_KEEPALIVE) through an
// in-process gateway with one loop, against an instance stand-in that serves
// many requests per connection and records what each connection carried.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/deployment_settings.h"
#include "common/metrics.h"
#include "proxy/http_proxy.h"
#include "support/child_process.h"
#include "support/instance_server.h"

namespace zerith {
namespace {

using testing::HttpMessage;
using Clock = std::chrono::steady_clock;

constexpr int kGatewayPort = 8080;
constexpr int kSdkPort = 6666;
constexpr int kWebPort = 5001;
constexpr char kToken[] = "token-a";
constexpr char kInstanceAddress[] = "127.0.0.2";  // "inst1"
constexpr std::chrono::seconds kWait{10};

// What the instance does with one request.
enum class Reply {
  ok,                // 200 with a Content-Length ("answer <target>"; no body for a HEAD)
  chunked,           // 200, the same body in chunks
  connectionClose,   // 200 with "Connection: close", yet the instance keeps the connection open
  http10,            // an HTTP/1.0 200 with a length, the connection kept open
  untilClose,        // 200 without a length: the body ends where the connection does
  okThenClose,       // as ok, then the connection closes without a word (its end goes with the answer)
  notFoundWithBody,  // 404 with a body of its own
  notFoundEmpty,     // 404 with "Content-Length: 0"
  noContent,         // 204
  closeUnanswered,   // reads the request, then closes without a byte of answer
};

std::string answerBody(const HttpMessage& request) { return "answer " + request.target(); }

std::string replyBytes(Reply reply, const HttpMessage& request) {
  const std::string body = answerBody(request);
  const std::string length = "Content-Length: " + std::to_string(body.size()) + "\r\n";
  const std::string bodyUnlessHead = request.method() == "HEAD" ? std::string() : body;
  char chunkSize[16];
  snprintf(chunkSize, sizeof chunkSize, "%zx", body.size());
  switch (reply) {
    case Reply::ok:
    case Reply::okThenClose:
      return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n" + length + "\r\n" + bodyUnlessHead;
    case Reply::chunked:
      return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(chunkSize) + "\r\n" + body +
             "\r\n0\r\n\r\n";
    case Reply::connectionClose:
      return "HTTP/1.1 200 OK\r\nConnection: close\r\n" + length + "\r\n" + body;
    case Reply::http10:
      return "HTTP/1.0 200 OK\r\n" + length + "\r\n" + body;
    case Reply::untilClose:
      return "HTTP/1.1 200 OK\r\n\r\n" + body;
    case Reply::notFoundWithBody:
      return "HTTP/1.1 404 Not Found\r\nContent-Length: 10\r\n\r\nnot here\r\n";
    case Reply::notFoundEmpty:
      return "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
    case Reply::noContent:
      return "HTTP/1.1 204 No Content\r\n\r\n";
    case Reply::closeUnanswered:
      return std::string();
  }
  return std::string();
}

// An instance stand-in that speaks HTTP/1.1 keep-alive: a thread per accepted
// connection serves request after request on it, each with the Reply that the
// policy picks, and records per connection the requests it carried and who
// closed it. Safe to query from any thread; every wait is bounded, and the
// destructor ends the connections still open.
class KeepAliveInstance {
 public:
  // The reply to `request`, the `onConnection`-th (from 0) of its connection.
  using Policy = std::function<Reply(const HttpMessage& request, std::size_t onConnection)>;

  struct Connection {
    std::vector<HttpMessage> requests;
    bool open = true;
    bool closedByInstance = false;
  };

  // `idleClose` > 0: an idle connection is closed after that long.
  KeepAliveInstance(const std::string& address, int port, Policy policy,
                    std::chrono::milliseconds idleClose = std::chrono::milliseconds(0))
      : policy_(std::move(policy)), idleClose_(idleClose) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address.c_str(), &where.sin_addr);
    if (bind(listener_, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 || listen(listener_, 64) != 0) {
      close(listener_);
      throw std::runtime_error("cannot listen on " + address + ":" + std::to_string(port));
    }
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  ~KeepAliveInstance() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    acceptor_.join();
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      threads.swap(threads_);
    }
    for (std::thread& thread : threads) thread.join();
    close(listener_);
  }

  KeepAliveInstance(const KeepAliveInstance&) = delete;
  KeepAliveInstance& operator=(const KeepAliveInstance&) = delete;

  // Answers wait until this many requests have come in all (or kWait has
  // passed), so that that many are in flight at once.
  void holdAnswersUntil(std::size_t requests) {
    std::lock_guard<std::mutex> lock(mutex_);
    holdUntil_ = requests;
  }

  std::vector<Connection> connections() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return connections_;
  }

  std::size_t openConnections() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return countOpen();
  }

  // How often a request for `target` arrived, over all connections.
  std::size_t arrivals(const std::string& target) const {
    std::size_t count = 0;
    for (const Connection& connection : connections()) {
      for (const HttpMessage& request : connection.requests) count += request.target() == target ? 1 : 0;
    }
    return count;
  }

  // Until `condition` holds on the connections, or `timeout` passes.
  bool waitUntil(const std::function<bool(const std::vector<Connection>&)>& condition,
                 std::chrono::milliseconds timeout = kWait) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return condition(connections_); });
  }

  bool waitForOpenConnections(std::size_t count, std::chrono::milliseconds timeout = kWait) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return countOpen() == count; });
  }

 private:
  static constexpr std::chrono::milliseconds kSlice{50};
  static constexpr std::chrono::seconds kIdleBound{60};  // without idleClose

  enum class Wait { ready, timedOut, stopped };

  std::size_t countOpen() const {
    std::size_t open = 0;
    for (const Connection& connection : connections_) open += connection.open ? 1 : 0;
    return open;
  }

  bool stopping() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return stopping_;
  }

  // Polls in slices, so that the destructor is heard within one.
  Wait waitReadable(int fd, Clock::time_point deadline) const {
    for (;;) {
      if (stopping()) return Wait::stopped;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return Wait::timedOut;
      pollfd entry{fd, POLLIN, 0};
      if (poll(&entry, 1, static_cast<int>(std::min(left, std::chrono::milliseconds(kSlice)).count())) > 0) {
        return Wait::ready;
      }
    }
  }

  void acceptLoop() {
    for (;;) {
      Wait wait = waitReadable(listener_, Clock::now() + std::chrono::hours(1));
      if (wait != Wait::ready) return;
      int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard<std::mutex> lock(mutex_);
      std::size_t index = connections_.size();
      connections_.emplace_back();
      threads_.emplace_back([this, fd, index] { serve(fd, index); });
      changed_.notify_all();
    }
  }

  enum class Read { request, closed, idle, failed };

  // The next request of the connection: a head, and a body of its
  // Content-Length (the gateway frames what it forwards here so).
  Read readRequest(int fd, std::string& buffer, HttpMessage& request, Clock::time_point idleDeadline) const {
    const Clock::time_point deadline = Clock::now() + kWait;
    std::size_t headEnd;
    while ((headEnd = buffer.find("\r\n\r\n")) == std::string::npos) {
      Wait wait = waitReadable(fd, buffer.empty() ? idleDeadline : deadline);
      if (wait == Wait::stopped) return Read::failed;
      if (wait == Wait::timedOut) return buffer.empty() ? Read::idle : Read::failed;
      char chunk[16384];
      ssize_t got = recv(fd, chunk, sizeof chunk, 0);
      if (got <= 0) return buffer.empty() ? Read::closed : Read::failed;
      buffer.append(chunk, static_cast<std::size_t>(got));
    }
    std::string head = buffer.substr(0, headEnd);
    buffer.erase(0, headEnd + 4);
    std::size_t lineEnd = head.find("\r\n");
    request.startLine = head.substr(0, lineEnd);
    while (lineEnd != std::string::npos) {
      std::size_t next = head.find("\r\n", lineEnd + 2);
      std::string line = head.substr(lineEnd + 2, next == std::string::npos ? std::string::npos : next - lineEnd - 2);
      std::size_t colon = line.find(':');
      if (colon == std::string::npos) return Read::failed;
      std::size_t valueStart = line.find_first_not_of(' ', colon + 1);
      request.headers.push_back(
          {line.substr(0, colon), valueStart == std::string::npos ? std::string() : line.substr(valueStart)});
      lineEnd = next;
    }
    if (request.count("Transfer-Encoding") > 0) return Read::failed;
    const std::size_t length = std::strtoull(request.value("Content-Length").c_str(), nullptr, 10);
    while (buffer.size() < length) {
      if (waitReadable(fd, deadline) != Wait::ready) return Read::failed;
      char chunk[16384];
      ssize_t got = recv(fd, chunk, sizeof chunk, 0);
      if (got <= 0) return Read::failed;
      buffer.append(chunk, static_cast<std::size_t>(got));
    }
    request.body = buffer.substr(0, length);
    buffer.erase(0, length);
    return Read::request;
  }

  void serve(int fd, std::size_t index) {
    std::string buffer;
    bool byInstance = true;
    for (std::size_t onConnection = 0;; ++onConnection) {
      const Clock::time_point idleDeadline =
          Clock::now() + (idleClose_.count() > 0 ? idleClose_ : std::chrono::milliseconds(kIdleBound));
      HttpMessage request;
      Read read = readRequest(fd, buffer, request, idleDeadline);
      if (read != Read::request) {
        byInstance = read != Read::closed;
        break;
      }
      {
        std::unique_lock<std::mutex> lock(mutex_);
        connections_[index].requests.push_back(request);
        ++requestsSeen_;
        changed_.notify_all();
        changed_.wait_for(lock, kWait, [&] { return stopping_ || requestsSeen_ >= holdUntil_; });
      }
      Reply reply = policy_(request, onConnection);
      const bool closes =
          reply == Reply::closeUnanswered || reply == Reply::untilClose || reply == Reply::okThenClose;
      std::string bytes = replyBytes(reply, request);
      // Before a close the answer is held back, so that its last bytes and
      // the end of the connection arrive together, as one segment.
      const int flags = MSG_NOSIGNAL | (closes ? MSG_MORE : 0);
      if (!bytes.empty() && send(fd, bytes.data(), bytes.size(), flags) != static_cast<ssize_t>(bytes.size())) {
        break;
      }
      if (closes) break;
    }
    close(fd);
    std::lock_guard<std::mutex> lock(mutex_);
    connections_[index].open = false;
    connections_[index].closedByInstance = byInstance;
    changed_.notify_all();
  }

  const Policy policy_;
  const std::chrono::milliseconds idleClose_;
  int listener_ = -1;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Connection> connections_;  // guarded by mutex_
  std::vector<std::thread> threads_;     // guarded by mutex_
  std::size_t requestsSeen_ = 0;         // guarded by mutex_
  std::size_t holdUntil_ = 0;            // guarded by mutex_
  bool stopping_ = false;                // guarded by mutex_

  std::thread acceptor_;
};

KeepAliveInstance::Policy always(Reply reply) {
  return [reply](const HttpMessage&, std::size_t) { return reply; };
}

enum class Route { sdk, web };

int portOf(Route route) { return route == Route::sdk ? kSdkPort : kWebPort; }

// A gateway in this process on 127.0.0.1:8080 with one loop (which so keeps
// all `keepAlive` idle connections per address), its metrics in reach, and a
// route "inst1" to 127.0.0.2. Stops and joins on destruction.
class Gateway {
 public:
  explicit Gateway(int keepAlive) : proxy(settingsWith(keepAlive)) {
    proxy.setMetrics(&metrics);
    proxy.getAddressRouter()->updateRoutes({{"inst1", {kToken, kInstanceAddress}}});
    serving = std::thread([this] { proxy.start("127.0.0.1", kGatewayPort, 1); });
    if (!testing::waitForPort("127.0.0.1", kGatewayPort, kWait)) {
      proxy.stop();
      serving.join();
      throw std::runtime_error("the gateway does not listen on port " + std::to_string(kGatewayPort));
    }
    std::optional<HttpMessage> auth = testing::exchange(
        "127.0.0.1", kGatewayPort,
        std::string("GET /auth HTTP/1.1\r\nHost: gw\r\nAuthorization: Bearer ") + kToken + "\r\n\r\n");
    std::string cookie = auth ? auth->value("Set-Cookie") : std::string();
    if (cookie.compare(0, 8, "session=") == 0) session = cookie.substr(8, cookie.find(';') - 8);
  }

  ~Gateway() {
    proxy.stop();
    serving.join();
  }

  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  // `method` on the web route, or a POST on the SDK route; the client asks to
  // close its own connection, which is of its hop alone.
  std::string request(Route route, const std::string& method, const std::string& path,
                      const std::string& body = "select 1") const {
    std::string text;
    if (route == Route::sdk) {
      text = "POST /sdk" + path + " HTTP/1.1\r\nHost: gw.test:8080\r\nAuthorization: Bearer " + kToken +
             "\r\nZerith-Instance-Id: inst1\r\n";
    } else {
      text = method + " " + path + " HTTP/1.1\r\nHost: inst1.gw.test:8080\r\nCookie: session=" + session + "\r\n";
    }
    text += "Connection: close\r\n";
    if (method == "POST" || route == Route::sdk) {
      text += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    } else {
      text += "\r\n";
    }
    return text;
  }

  std::optional<HttpMessage> send(Route route, const std::string& method, const std::string& path) const {
    return testing::exchange("127.0.0.1", kGatewayPort, request(route, method, path), std::chrono::seconds(20));
  }

  std::uint64_t opened() const { return metrics.instanceConnections().opened.load(); }
  std::uint64_t reused() const { return metrics.instanceConnections().reused.load(); }
  std::uint64_t dropped() const { return metrics.instanceConnections().dropped.load(); }

  // Until the dropped counter reaches `count`.
  bool waitForDropped(std::uint64_t count) const {
    const Clock::time_point deadline = Clock::now() + kWait;
    while (dropped() < count && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return dropped() >= count;
  }

  std::string session;
  mutable Metrics metrics;  // before the proxy, which points at it

 private:
  static DeploymentSettings settingsWith(int keepAlive) {
    DeploymentSettings settings{"https://console.gw.test", ".gw.test", {kToken}};
    settings.instanceKeepAlive = keepAlive;
    return settings;
  }

  HttpProxy<httplib::Server> proxy;
  std::thread serving;
};

TEST(InstanceReuse, SequentialRequestsShareOneConnectionOnlyWithTheSetting) {
  constexpr std::size_t kRequests = 20;
  for (int keepAlive : {0, 4}) {
    SCOPED_TRACE("GATEWAY_INSTANCE_KEEPALIVE=" + std::to_string(keepAlive));
    KeepAliveInstance instance(kInstanceAddress, kSdkPort, always(Reply::ok));
    Gateway gateway(keepAlive);
    for (std::size_t i = 0; i < kRequests; ++i) {
      const std::string path = "/query" + std::to_string(i);
      std::optional<HttpMessage> answer = gateway.send(Route::sdk, "POST", path);
      ASSERT_TRUE(answer.has_value()) << path;
      EXPECT_EQ(answer->status(), 200) << path;
      EXPECT_EQ(answer->body, "answer " + path);
    }

    std::vector<KeepAliveInstance::Connection> connections = instance.connections();
    const std::size_t expectedConnections = keepAlive > 0 ? 1 : kRequests;
    ASSERT_EQ(connections.size(), expectedConnections);
    std::size_t seen = 0;
    for (const KeepAliveInstance::Connection& connection : connections) {
      for (const HttpMessage& request : connection.requests) {
        EXPECT_EQ(request.target(), "/query" + std::to_string(seen)) << "in order, none twice";
        EXPECT_EQ(request.body, "select 1");
        if (keepAlive > 0) {
          EXPECT_EQ(request.count("Connection"), 0u) << request.target();
        } else {
          EXPECT_EQ(request.values("Connection"), std::vector<std::string>{"close"}) << request.target();
        }
        ++seen;
      }
    }
    EXPECT_EQ(seen, kRequests);

    // The gateway closes each connection that it does not keep; a kept one
    // goes after its idle second.
    EXPECT_TRUE(instance.waitForOpenConnections(0));
    for (const KeepAliveInstance::Connection& connection : instance.connections()) {
      EXPECT_FALSE(connection.closedByInstance);
    }
    EXPECT_EQ(gateway.opened(), expectedConnections);
    EXPECT_EQ(gateway.reused(), kRequests - expectedConnections);
    EXPECT_TRUE(gateway.waitForDropped(keepAlive > 0 ? 1 : 0));
    EXPECT_EQ(gateway.dropped(), keepAlive > 0 ? 1u : 0u);
    std::string exposition = gateway.metrics.render({});
    EXPECT_NE(exposition.find("zerith_instance_connections_total{event=\"opened\"} " +
                              std::to_string(expectedConnections) + "\n"),
              std::string::npos)
        << exposition;
    EXPECT_NE(exposition.find("zerith_instance_connections_total{event=\"reused\"} " +
                              std::to_string(kRequests - expectedConnections) + "\n"),
              std::string::npos)
        << exposition;
  }
}

TEST(InstanceReuse, AnswerDecidesWhetherItsConnectionServesTheNextRequest) {
  struct Case {
    const char* name;
    const char* firstMethod;
    Reply firstReply;
    int firstStatus;
    bool reused;
  };
  const Case cases[] = {
      {"length", "GET", Reply::ok, 200, true},
      {"chunked", "GET", Reply::chunked, 200, true},
      {"HEAD with a length and no body", "HEAD", Reply::ok, 200, true},
      {"204", "GET", Reply::noContent, 204, true},
      {"404 without body", "GET", Reply::notFoundEmpty, 404, true},
      {"404 whose body the gateway never reads", "GET", Reply::notFoundWithBody, 404, false},
      {"Connection: close", "GET", Reply::connectionClose, 200, false},
      {"HTTP/1.0", "GET", Reply::http10, 200, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KeepAliveInstance instance(kInstanceAddress, kWebPort, [&c](const HttpMessage& request, std::size_t) {
      return request.target() == "/first" ? c.firstReply : Reply::ok;
    });
    Gateway gateway(4);
    std::optional<HttpMessage> first = gateway.send(Route::web, c.firstMethod, "/first");
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->status(), c.firstStatus);
    std::optional<HttpMessage> second = gateway.send(Route::web, "GET", "/second");
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->status(), 200);
    EXPECT_EQ(second->body, "answer /second");

    std::vector<KeepAliveInstance::Connection> connections = instance.connections();
    ASSERT_EQ(connections.size(), c.reused ? 1u : 2u);
    EXPECT_EQ(connections.back().requests.back().target(), "/second");
    EXPECT_EQ(gateway.reused(), c.reused ? 1u : 0u);
    // A connection that may not serve again is closed, never kept idle.
    EXPECT_EQ(gateway.dropped(), 0u);
    if (!c.reused) {
      EXPECT_TRUE(instance.waitUntil([](const std::vector<KeepAliveInstance::Connection>& all) {
        return !all.empty() && !all.front().open;
      })) << "the first connection stays open";
    }
  }
}

// An answer without a length ends where its connection does: it is relayed
// whole, and its connection never serves again.
TEST(InstanceReuse, AnswerFramedByItsCloseEndsWhenTheInstanceCloses) {
  KeepAliveInstance instance(kInstanceAddress, kWebPort, [](const HttpMessage& request, std::size_t) {
    return request.target() == "/first" ? Reply::untilClose : Reply::ok;
  });
  Gateway gateway(4);
  std::optional<HttpMessage> first = testing::exchange("127.0.0.1", kGatewayPort,
                                                       gateway.request(Route::web, "GET", "/first"), kWait);
  ASSERT_TRUE(first.has_value()) << "no whole answer within " << kWait.count() << " s";
  EXPECT_EQ(first->status(), 200);
  EXPECT_EQ(first->body, "answer /first");
  std::optional<HttpMessage> second = gateway.send(Route::web, "GET", "/second");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->body, "answer /second");
  EXPECT_EQ(instance.connections().size(), 2u);
  EXPECT_EQ(gateway.reused(), 0u);
}

// An instance may close a connection right after an answer that did not say
// so: its close came with the answer, long before the next request, and the
// check before reuse sees it.
TEST(InstanceReuse, ConnectionClosedTogetherWithItsAnswerIsNotReused) {
  struct Case {
    Route route;
    const char* method;
  };
  for (const Case& c : {Case{Route::sdk, "POST"}, Case{Route::web, "POST"}, Case{Route::web, "GET"}}) {
    SCOPED_TRACE(std::string(c.method) + (c.route == Route::sdk ? " on the SDK route" : " on the web route"));
    KeepAliveInstance instance(kInstanceAddress, portOf(c.route), [](const HttpMessage& request, std::size_t) {
      return request.target() == "/first" ? Reply::okThenClose : Reply::ok;
    });
    Gateway gateway(4);
    std::optional<HttpMessage> first = gateway.send(c.route, c.method, "/first");
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->status(), 200);
    ASSERT_TRUE(instance.waitUntil([](const std::vector<KeepAliveInstance::Connection>& all) {
      return all.size() == 1 && !all.front().open;
    }));
    std::optional<HttpMessage> second = gateway.send(c.route, c.method, "/second");
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->status(), 200);
    EXPECT_EQ(second->body, "answer /second");
    EXPECT_EQ(instance.connections().size(), 2u);
    EXPECT_EQ(instance.arrivals("/second"), 1u);
    EXPECT_EQ(gateway.reused(), 0u) << "a closed connection was taken for reuse";
  }
}

TEST(InstanceReuse, ConnectionsThatTheInstanceClosedWhileIdleCostNoRequest) {
  constexpr std::size_t kRequests = 5;
  struct Case {
    Route route;
    const char* method;
  };
  for (const Case& c : {Case{Route::web, "GET"}, Case{Route::sdk, "POST"}}) {
    SCOPED_TRACE(c.method);
    KeepAliveInstance instance(kInstanceAddress, portOf(c.route), always(Reply::ok), std::chrono::milliseconds(100));
    Gateway gateway(4);
    for (std::size_t i = 0; i < kRequests; ++i) {
      const std::string path = "/spaced" + std::to_string(i);
      std::optional<HttpMessage> answer = gateway.send(c.route, c.method, path);
      ASSERT_TRUE(answer.has_value()) << path;
      EXPECT_EQ(answer->status(), 200) << path;
      EXPECT_EQ(answer->body, "answer " + path);
      // The next request comes once the instance has closed this connection
      // (after its 100 ms), well within the gateway's idle second.
      ASSERT_TRUE(instance.waitUntil([i](const std::vector<KeepAliveInstance::Connection>& all) {
        return all.size() == i + 1 && !all.back().open && all.back().closedByInstance;
      }));
    }
    for (const KeepAliveInstance::Connection& connection : instance.connections()) {
      EXPECT_EQ(connection.requests.size(), 1u);
    }
    EXPECT_EQ(gateway.opened(), kRequests);
    EXPECT_EQ(gateway.reused(), 0u);
    EXPECT_GE(gateway.dropped(), kRequests - 1);  // each found closed just before its reuse
  }
}

TEST(InstanceReuse, RequestLostOnAConnectionIsSentAgainOnlyWhenItIsAGetOrHeadOnAReusedOne) {
  // "/first" is answered and leaves its connection idle (or, with
  // `firstCloses`, not reusable); "/second" is read and then its connection
  // closes without an answer, on every connection or only on a reused one.
  struct Case {
    const char* name;
    Route route;
    const char* method;
    bool firstCloses;
    bool lostEverywhere;
    int status;
    std::size_t connections;
    std::size_t arrivalsOfSecond;
  };
  const Case cases[] = {
      {"GET on a reused connection", Route::web, "GET", false, false, 200, 2, 2},
      {"HEAD on a reused connection", Route::web, "HEAD", false, false, 200, 2, 2},
      {"SDK POST on a reused connection", Route::sdk, "POST", false, false, 502, 1, 1},
      {"web POST on a reused connection", Route::web, "POST", false, false, 502, 1, 1},
      {"GET lost again on its new connection", Route::web, "GET", false, true, 502, 2, 2},
      {"GET on a new connection", Route::web, "GET", true, true, 502, 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KeepAliveInstance instance(kInstanceAddress, portOf(c.route), [&c](const HttpMessage& request,
                                                                       std::size_t onConnection) {
      if (request.target() == "/first") return c.firstCloses ? Reply::connectionClose : Reply::ok;
      return c.lostEverywhere || onConnection > 0 ? Reply::closeUnanswered : Reply::ok;
    });
    Gateway gateway(4);
    std::optional<HttpMessage> first = gateway.send(c.route, c.method, "/first");
    ASSERT_TRUE(first.has_value());
    ASSERT_EQ(first->status(), 200);
    std::optional<HttpMessage> second = gateway.send(c.route, c.method, "/second");
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->status(), c.status);
    if (c.status == 200 && std::string(c.method) == "GET") {
      EXPECT_EQ(second->body, "answer /second");
    }

    EXPECT_EQ(instance.connections().size(), c.connections);
    EXPECT_EQ(instance.arrivals("/second"), c.arrivalsOfSecond);
    if (std::string(c.method) == "POST") {
      EXPECT_EQ(instance.connections().front().requests.back().body, "select 1");
    }
  }
}

TEST(InstanceReuse, IdleConnectionsStayWithinTheSetting) {
  constexpr std::size_t kKept = 2;
  constexpr std::size_t kClients = 8;
  KeepAliveInstance instance(kInstanceAddress, kWebPort, always(Reply::ok));
  Gateway gateway(static_cast<int>(kKept));

  // A round of clients at once: the instance answers none until all their
  // requests are in, so each forwarding holds a connection of its own.
  auto round = [&](std::size_t number) {
    instance.holdAnswersUntil(number * kClients);
    std::vector<std::optional<HttpMessage>> answers(kClients);
    std::vector<std::thread> clients;
    for (std::size_t i = 0; i < kClients; ++i) {
      clients.emplace_back([&, i] {
        answers[i] = gateway.send(Route::web, "GET", "/round" + std::to_string(number) + "-" + std::to_string(i));
      });
    }
    for (std::thread& client : clients) client.join();
    for (std::size_t i = 0; i < kClients; ++i) {
      ASSERT_TRUE(answers[i].has_value()) << i;
      EXPECT_EQ(answers[i]->status(), 200) << i;
      EXPECT_EQ(answers[i]->body, "answer /round" + std::to_string(number) + "-" + std::to_string(i));
    }
  };

  round(1);
  EXPECT_EQ(instance.connections().size(), kClients);
  // All but kKept are closed as their exchanges end.
  EXPECT_TRUE(instance.waitForOpenConnections(kKept)) << instance.openConnections() << " open";
  EXPECT_EQ(gateway.dropped(), kClients - kKept);

  // The next round reuses exactly the kept ones and opens the rest anew.
  round(2);
  EXPECT_EQ(gateway.reused(), kKept);
  EXPECT_EQ(gateway.opened(), 2 * kClients - kKept);
  std::vector<KeepAliveInstance::Connection> connections = instance.connections();
  ASSERT_EQ(connections.size(), 2 * kClients - kKept);
  std::size_t servedTwice = 0;
  for (const KeepAliveInstance::Connection& connection : connections) {
    servedTwice += connection.requests.size() == 2 ? 1 : 0;
  }
  EXPECT_EQ(servedTwice, kKept);
  EXPECT_TRUE(instance.waitForOpenConnections(kKept)) << instance.openConnections() << " open";

  // Idle past a second, the kept ones go as well.
  EXPECT_TRUE(instance.waitForOpenConnections(0)) << instance.openConnections() << " open";
  for (const KeepAliveInstance::Connection& connection : instance.connections()) {
    EXPECT_FALSE(connection.closedByInstance);
  }
  EXPECT_TRUE(gateway.waitForDropped(2 * kClients - kKept));
  EXPECT_EQ(gateway.dropped(), 2 * kClients - kKept);
}

}  // namespace
}  // namespace zerith
