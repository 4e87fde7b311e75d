// Clients of a valid token that send a request head and then their body a
// byte now and then hold no thread: other clients are answered at once
// while hundreds of such bodies are pending, and each of them ends with 408
// once it falls below the minimum rate, a second or so after it began.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "support/instance_server.h"
#include "support/raw_http.h"
#include "support/running_proxy.h"

namespace zerith {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::InstanceServer;
using testing::RunningProxy;

constexpr char kProxyHost[] = "127.0.0.1";
constexpr int kProxyPort = 8080;
constexpr int kSdkPort = 6666;
constexpr char kToken[] = "token-1";
constexpr int kSlowClients = 300;

// A plain connection that sends what it is told, when it is told.
class SlowClient {
 public:
  SlowClient() {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(kProxyPort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected = fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~SlowClient() {
    if (fd >= 0) close(fd);
  }
  bool send(const std::string& bytes) const {
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // What has come back so far, without waiting.
  std::string drain() {
    char buffer[4096];
    ssize_t received;
    while ((received = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0) {
      answer.append(buffer, static_cast<std::size_t>(received));
    }
    return answer;
  }

  int fd = -1;
  bool connected = false;
  std::string answer;
};

std::string sdkHead(const std::string& instance, std::size_t length) {
  return "POST /sdk/query HTTP/1.1\r\nHost: gw.test\r\nAuthorization: Bearer " + std::string(kToken) +
         "\r\nZerith-Instance-Id: " + instance + "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

TEST(SlowBodiesTest, HundredsOfDribblingBodiesStopNobodyAndEachEndsWith408) {
  // The dribblers' instance holds a thread of its own for each of their
  // requests; the honest client's instance is another one.
  InstanceServer dribblersInstance("127.0.0.2", kSdkPort, {200, {}, "never"});
  InstanceServer honestInstance("127.0.0.3", kSdkPort, {200, {}, "honest answer"});
  RunningProxy<> gateway(kProxyHost, kProxyPort, DeploymentSettings{"https://console.example.com", ".example.com",
                                                                    {kToken}});
  gateway.proxy().getAddressRouter()->updateRoutes(
      RouteMap{{"slow", RouteInfo{kToken, "127.0.0.2"}}, {"fast", RouteInfo{kToken, "127.0.0.3"}}});

  std::vector<std::unique_ptr<SlowClient>> dribblers;
  for (int i = 0; i < kSlowClients; ++i) {
    dribblers.push_back(std::make_unique<SlowClient>());
    ASSERT_TRUE(dribblers.back()->connected) << i;
    ASSERT_TRUE(dribblers.back()->send(sdkHead("slow", 1000) + "x")) << i;
  }
  const Clock::time_point dribblingSince = Clock::now();

  // Every dribbler is mid-body now; an honest request is answered at once,
  // again and again while they go on.
  httplib::Client honest(kProxyHost, kProxyPort);
  honest.set_read_timeout(1, 0);
  for (int round = 0; round < 5; ++round) {
    const Clock::time_point sent = Clock::now();
    httplib::Result result = honest.Post(
        "/sdk/query", httplib::Headers{{"Authorization", std::string("Bearer ") + kToken}, {"Zerith-Instance-Id", "fast"}},
        "{}", "application/json");
    ASSERT_TRUE(result) << "round " << round << ": " << httplib::to_string(result.error());
    EXPECT_EQ(result->status, 200);
    EXPECT_EQ(result->body, "honest answer");
    EXPECT_LT(Clock::now() - sent, 1s) << "round " << round;
    for (auto& dribbler : dribblers) dribbler->send("x");
    std::this_thread::sleep_for(100ms);
  }

  // A byte now and then is far below the rate a body must keep up: each
  // dribbler is told 408 and its connection ends.
  std::size_t refused = 0;
  const Clock::time_point deadline = dribblingSince + 10s;
  while (refused < dribblers.size() && Clock::now() < deadline) {
    refused = 0;
    for (auto& dribbler : dribblers) {
      if (testing::statusOf(dribbler->drain()) == 408) ++refused;
    }
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(refused, dribblers.size());
  EXPECT_LT(Clock::now() - dribblingSince, 5s);
  EXPECT_EQ(dribblersInstance.requestCount(), 0u);  // no body arrived whole
}

}  // namespace
}  // namespace zerith
