// Clients that keep the gateway waiting: idle kept-alive connections, request
// heads dripping in, TLS clients that never finish their handshake, instances
// that take seconds to answer, and more connections than descriptors. None of
// them may hold up an honest client; the slow ones are cut off at their
// deadline. The real binary with its default settings, except for the slow
// instance, which needs routes and runs the proxy in process.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/instance_server.h"
#include "support/running_proxy.h"
#include "support/test_certificates.h"

namespace zerith::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr char kHost[] = "127.0.0.1";
constexpr int kPort = 8080;
constexpr char kPreflight[] = "OPTIONS /anything HTTP/1.1\r\nHost: gateway.test\r\n\r\n";

std::map<std::string, std::optional<std::string>> cleanEnvironment() {
  return {
      {"SUPABASE_URL", std::nullopt}, {"SUPABASE_API_KEY", std::nullopt}, {"GATEWAY_MAX_WORKER_THREADS", std::nullopt}};
}

// A plain TCP connection that sends what the test says, when it says.
class Connection {
 public:
  Connection(const char* host, int port) : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, host, &address.sin_addr);
    connected_ = fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~Connection() {
    if (fd_ >= 0) close(fd_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool connected() const { return connected_; }
  int fd() const { return fd_; }
  bool send(const std::string& bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // Reads until `text` has arrived, the peer closes, or the time is up.
  std::string readUntil(const std::string& text, std::chrono::milliseconds timeout, bool* closed = nullptr) {
    std::string received;
    auto deadline = Clock::now() + timeout;
    while (received.find(text) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      pollfd watched{fd_, POLLIN, 0};
      if (left <= 0 || poll(&watched, 1, static_cast<int>(left)) <= 0) break;
      char buffer[4096];
      ssize_t count = recv(fd_, buffer, sizeof buffer, 0);
      if (count <= 0) {
        if (closed != nullptr) *closed = true;
        break;
      }
      received.append(buffer, static_cast<std::size_t>(count));
    }
    return received;
  }

 private:
  int fd_;
  bool connected_ = false;
};

// The honest client: one preflight on a new connection, answered within
// `timeout` or not at all.
bool preflightAnswered(std::chrono::milliseconds timeout) {
  Connection honest(kHost, kPort);
  if (!honest.connected() || !honest.send(kPreflight)) return false;
  return honest.readUntil("\r\n\r\n", timeout).rfind("HTTP/1.1 204", 0) == 0;
}

class GatewayBinary {
 public:
  explicit GatewayBinary(std::vector<std::string> args = {}, std::string launcher = {}) {
    args.insert(args.begin(), {"-p", std::to_string(kPort)});
    if (!launcher.empty()) {
      // prlimit-style launchers take the program and its arguments after their own.
      std::istringstream words(launcher);
      std::vector<std::string> launch;
      for (std::string word; words >> word;) launch.push_back(word);
      std::string program = launch.front();
      launch.erase(launch.begin());
      launch.push_back(gatewayBinary());
      launch.insert(launch.end(), args.begin(), args.end());
      process_ = std::make_unique<ChildProcess>(program, launch, cleanEnvironment());
    } else {
      process_ = std::make_unique<ChildProcess>(gatewayBinary(), args, cleanEnvironment());
    }
    if (!process_->waitForOutput("worker threads", 10s) || !waitForPort(kHost, kPort, 10s)) {
      throw std::runtime_error("gateway did not start: " + process_->errorOutput());
    }
  }
  ChildProcess& process() { return *process_; }

 private:
  std::unique_ptr<ChildProcess> process_;
};

TEST(WaitingClientsTest, IdleConnectionsBeyondTheWorkersDelayNoOne) {
  GatewayBinary gateway;
  // Each has been answered once and now waits, kept alive, for its next request.
  std::vector<std::unique_ptr<Connection>> idle;
  for (int i = 0; i < 64; ++i) {
    idle.push_back(std::make_unique<Connection>(kHost, kPort));
    ASSERT_TRUE(idle.back()->send(kPreflight));
    ASSERT_NE(idle.back()->readUntil("\r\n\r\n", 5s).find("204"), std::string::npos) << i;
  }
  for (int i = 0; i < 64; ++i) idle.push_back(std::make_unique<Connection>(kHost, kPort));  // never sent anything
  for (int round = 0; round < 5; ++round) EXPECT_TRUE(preflightAnswered(3s)) << round;
  // The kept connections still work.
  ASSERT_TRUE(idle.front()->send(kPreflight));
  EXPECT_NE(idle.front()->readUntil("\r\n\r\n", 3s).find("204"), std::string::npos);
}

TEST(WaitingClientsTest, SlowHeadSenderIsCutOffAtTheDeadlineWhileOthersAreServed) {
  GatewayBinary gateway;
  std::vector<std::unique_ptr<Connection>> slow;
  for (int i = 0; i < 4; ++i) slow.push_back(std::make_unique<Connection>(kHost, kPort));
  std::vector<std::string> answers(slow.size());
  std::vector<bool> closed(slow.size(), false);
  std::vector<Clock::duration> answeredAfter(slow.size(), Clock::duration::zero());
  const std::string head = "OPTIONS /drip HTTP/1.1\r\nHost: gateway.test\r\nX-Padding: ";
  // The first is a quick client before it drips: its worker waits a moment
  // for each next request, and the dripping head must still meet the deadline.
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(slow[0]->send(kPreflight));
    ASSERT_EQ(slow[0]->readUntil("\r\n\r\n", 3s).rfind("HTTP/1.1 204", 0), 0u) << i;
  }
  auto started = Clock::now();
  std::size_t sent = 0;
  // One byte a second from each, far longer than the head deadline allows;
  // each stops once it has been answered.
  while (Clock::now() - started < 14s) {
    for (std::size_t i = 0; i < slow.size(); ++i) {
      if (!answers[i].empty() || closed[i]) continue;
      slow[i]->send(std::string(1, head[sent % head.size()]));
      bool peerClosed = false;
      answers[i] = slow[i]->readUntil("\r\n\r\n", 10ms, &peerClosed);
      closed[i] = peerClosed;
      if (!answers[i].empty() || peerClosed) answeredAfter[i] = Clock::now() - started;
    }
    ++sent;
    if (sent % 3 == 0) {
      EXPECT_TRUE(preflightAnswered(3s)) << "after " << sent << " s";
    }
    std::this_thread::sleep_for(1s);
  }
  for (std::size_t i = 0; i < slow.size(); ++i) {
    EXPECT_EQ(answers[i].rfind("HTTP/1.1 408 Request Timeout\r\n", 0), 0u) << answers[i];
    bool peerClosed = closed[i];
    if (!peerClosed) slow[i]->readUntil("never", 5s, &peerClosed);
    EXPECT_TRUE(peerClosed);
    EXPECT_GE(answeredAfter[i], 9s);  // at the deadline, not before
  }
}

// Three preflights of an honest TLS client on one connection, each answered.
void expectHonestTlsClientServed(const TestCertificates& pki) {
  httplib::SSLClient honest(kHost, kPort);
  honest.set_ca_cert_path(pki.caCertificate);
  honest.set_read_timeout(2s);
  for (int round = 0; round < 3; ++round) {
    httplib::Result result = honest.Options("/anything");
    ASSERT_TRUE(result) << httplib::to_string(result.error());
    EXPECT_EQ(result->status, 204);
  }
}

TEST(WaitingClientsTest, SilentTlsClientsAreClosedAtTheDeadlineWhileOthersAreServed) {
  TestCertificates pki = makeTestCertificates({"localhost", "IP:127.0.0.1"});
  GatewayBinary gateway({"-t", pki.serverCertificate, pki.serverKey});
  Connection silent(kHost, kPort);     // no ClientHello at all
  Connection halfHello(kHost, kPort);  // a record header, then nothing
  ASSERT_TRUE(halfHello.send(std::string("\x16\x03\x01\x02\x00", 5)));
  auto started = Clock::now();
  expectHonestTlsClientServed(pki);
  for (Connection* connection : {&silent, &halfHello}) {
    bool closed = false;
    connection->readUntil("never", 15s, &closed);
    EXPECT_TRUE(closed);
  }
  EXPECT_GE(Clock::now() - started, 8s);  // closed at the deadline, not at once
}

// TLS clients answered once that then send the first bytes of a record and
// nothing more. No byte of a next request has arrived, so each waits without
// a thread like any idle connection and is closed at the end of its
// keep-alive wait.
TEST(WaitingClientsTest, TlsClientStallingMidRecordIsClosedAtTheDeadline) {
  TestCertificates pki = makeTestCertificates({"localhost", "IP:127.0.0.1"});
  GatewayBinary gateway({"-t", pki.serverCertificate, pki.serverKey});
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  ASSERT_TRUE(context);
  constexpr int kStalled = 4;
  std::vector<std::unique_ptr<Connection>> stalled;
  for (int i = 0; i < kStalled; ++i) {
    stalled.push_back(std::make_unique<Connection>(kHost, kPort));
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(context.get()), SSL_free);
    timeval timeout{5, 0};
    setsockopt(stalled.back()->fd(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    SSL_set_fd(ssl.get(), stalled.back()->fd());
    ASSERT_EQ(SSL_connect(ssl.get()), 1) << i;
    ASSERT_GT(SSL_write(ssl.get(), kPreflight, sizeof kPreflight - 1), 0);
    std::string answer;
    char buffer[4096];
    while (answer.find("\r\n\r\n") == std::string::npos) {
      int count = SSL_read(ssl.get(), buffer, sizeof buffer);
      ASSERT_GT(count, 0) << i;
      answer.append(buffer, static_cast<std::size_t>(count));
    }
    ASSERT_EQ(answer.rfind("HTTP/1.1 204", 0), 0u) << answer;
    ASSERT_TRUE(stalled.back()->send(std::string("\x17\x03\x03\x00\x40", 5)));  // 64 bytes promised, none sent
  }
  auto started = Clock::now();
  expectHonestTlsClientServed(pki);
  for (auto& connection : stalled) {
    bool closed = false;
    connection->readUntil("never", 15s, &closed);
    EXPECT_TRUE(closed);
  }
  EXPECT_GE(Clock::now() - started, 4s);  // not at once
}

// CPU time the process has used, from /proc.
std::chrono::milliseconds cpuTime(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  long long user = 0, system = 0;
  for (int index = 3; fields >> field; ++index) {
    if (index == 14) user = std::stoll(field);
    if (index == 15) {
      system = std::stoll(field);
      break;
    }
  }
  return std::chrono::milliseconds((user + system) * 1000 / sysconf(_SC_CLK_TCK));
}

TEST(WaitingClientsTest, ConnectionsBeyondTheDescriptorLimitWaitAndServingGoesOn) {
  GatewayBinary gateway({}, "/usr/bin/prlimit --nofile=100:100");
  std::vector<std::unique_ptr<Connection>> flood;
  for (int i = 0; i < 300; ++i) flood.push_back(std::make_unique<Connection>(kHost, kPort));
  // At the limit the listener rests instead of spinning.
  std::this_thread::sleep_for(500ms);
  auto before = cpuTime(gateway.process().pid());
  std::this_thread::sleep_for(2s);
  EXPECT_LT(cpuTime(gateway.process().pid()) - before, 500ms);
  flood.clear();
  auto deadline = Clock::now() + 10s;
  bool served = false;
  while (!served && Clock::now() < deadline) served = preflightAnswered(2s);
  EXPECT_TRUE(served);
  EXPECT_FALSE(gateway.process().waitForExit(0ms).has_value());
}

TEST(WaitingClientsTest, SlowInstanceDoesNotDelayAnotherInstancesClients) {
  constexpr char kToken[] = "token-1";
  InstanceReply slowReply;
  slowReply.body = "slow";
  slowReply.delay = 3s;
  InstanceServer slowInstance("127.0.0.2", 6666, slowReply);
  InstanceReply quickReply;
  quickReply.body = "quick";
  InstanceServer quickInstance("127.0.0.3", 6666, quickReply);
  DeploymentSettings settings{"https://console.gw.test", ".gw.test", {kToken}};
  RunningProxy<> proxy(kHost, kPort, settings);
  proxy.proxy().getAddressRouter()->updateRoutes(
      RouteMap{{"slow", RouteInfo{kToken, "127.0.0.2"}}, {"quick", RouteInfo{kToken, "127.0.0.3"}}});
  auto sdkRequest = [&](const char* instance) {
    return std::string("POST /sdk/q HTTP/1.1\r\nHost: gateway.test\r\nAuthorization: Bearer ") + kToken +
           "\r\nZerith-Instance-Id: " + instance + "\r\nContent-Length: 2\r\n\r\n{}";
  };
  // More slow requests than the pool holds serving loops without asking
  // whether more would help (8 for each of the 4 workers).
  constexpr int kSlowRequests = 40;
  std::vector<std::future<std::optional<HttpMessage>>> slowAnswers;
  for (int i = 0; i < kSlowRequests; ++i) {
    slowAnswers.push_back(
        std::async(std::launch::async, [&] { return exchange(kHost, kPort, sdkRequest("slow"), 10s); }));
  }
  ASSERT_TRUE(slowInstance.waitForRequests(kSlowRequests, 5s));
  for (int round = 0; round < 3; ++round) {
    std::optional<HttpMessage> quick = exchange(kHost, kPort, sdkRequest("quick"), 1500ms);
    ASSERT_TRUE(quick) << round;
    EXPECT_EQ(quick->body, "quick");
  }
  for (auto& answer : slowAnswers) {
    std::optional<HttpMessage> slow = answer.get();
    ASSERT_TRUE(slow);
    EXPECT_EQ(slow->body, "slow");
  }
}

}  // namespace
}  // namespace zerith::testing
