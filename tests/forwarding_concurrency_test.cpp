// Forwarded requests in parallel while the route table and the token store
// are replaced again and again. The old tables send every instance to server
// A under token T1 and accept only T1; the new ones send it to server B under
// T2 and accept only T2. A request that saw a route mixed from both tables
// (T1 with B's address, T2 with A's) would reach the wrong server.
#include <atomic>
#include <chrono>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

#include "access/address_router.h"
#include "access/token_validator.h"
#include "common/deployment_settings.h"
#include "proxy/replies.h"
#include "support/instance_server.h"
#include "support/running_proxy.h"

namespace zerith {
namespace {

using testing::exchange;
using testing::HttpMessage;
using testing::InstanceReply;
using testing::InstanceServer;
using testing::RunningProxy;

constexpr int kGatewayPort = 8080;
constexpr char kOldToken[] = "T1";
constexpr char kNewToken[] = "T2";
constexpr int kInstances = 16;
constexpr int kClients = 6;
constexpr int kRequestsPerClient = 60;
constexpr int kReplacements = 40;

std::string instanceId(int index) { return "inst" + std::to_string(index); }

TEST(ForwardingConcurrencyTest, EveryRequestSeesTheOldOrTheNewTablesNeverAMixture) {
  InstanceServer serverA("127.0.0.2", 6666, InstanceReply{200, {}, "A"});
  InstanceServer serverB("127.0.0.3", 6666, InstanceReply{200, {}, "B"});
  RunningProxy<> gateway("127.0.0.1", kGatewayPort, DeploymentSettings{"https://console.gw.test", ".gw.test", {kOldToken}});

  RouteMap oldRoutes, newRoutes;
  for (int i = 0; i < kInstances; ++i) {
    oldRoutes[instanceId(i)] = {kOldToken, "127.0.0.2"};
    newRoutes[instanceId(i)] = {kNewToken, "127.0.0.3"};
  }
  const std::unordered_set<std::string> oldTokens{kOldToken}, newTokens{kNewToken};
  AddressRouter& routes = *gateway.proxy().getAddressRouter();
  TokenValidator& tokens = *gateway.proxy().getTokenValidator();
  routes.updateRoutes(oldRoutes);

  std::atomic<int> completed{0}, reachedA{0}, reachedB{0}, refused{0};
  std::mutex failuresMutex;
  std::vector<std::string> failures;  // guarded by failuresMutex
  auto fail = [&](const std::string& what) {
    std::lock_guard<std::mutex> lock(failuresMutex);
    failures.push_back(what);
  };

  std::vector<std::thread> clients;
  for (int client = 0; client < kClients; ++client) {
    clients.emplace_back([&, client] {
      for (int n = 0; n < kRequestsPerClient; ++n) {
        const bool old = (client + n) % 2 == 0;
        const std::string token = old ? kOldToken : kNewToken;
        const std::string request = "POST /sdk/q HTTP/1.1\r\nHost: gw\r\nAuthorization: Bearer " + token +
                                    "\r\nZerith-Instance-Id: " + instanceId((client * 7 + n) % kInstances) +
                                    "\r\nContent-Length: 8\r\n\r\nselect 1";
        std::optional<HttpMessage> reply =
            exchange("127.0.0.1", kGatewayPort, request, std::chrono::seconds(60));
        ++completed;
        if (!reply) {
          fail("no reply for " + token);
        } else if (reply->status() == 200 && reply->body == (old ? "A" : "B")) {
          ++(old ? reachedA : reachedB);
        } else if (reply->status() == 403 && (reply->body == kInvalidTokenBody || reply->body == kInvalidInstanceBody)) {
          ++refused;
        } else {
          fail(token + " got " + std::to_string(reply->status()) + " " + reply->body);
        }
      }
    });
  }

  // Each replacement waits for a few requests to finish under it, so that
  // every state is seen by some requests.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
  constexpr int kTotal = kClients * kRequestsPerClient;
  for (int round = 1; round <= kReplacements && completed < kTotal; ++round) {
    const bool useNew = round % 2 == 1;
    routes.updateRoutes(useNew ? newRoutes : oldRoutes);
    tokens.updateTokens(useNew ? newTokens : oldTokens);
    const int target = completed + 6;
    while (completed < target && completed < kTotal && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  for (std::thread& client : clients) client.join();

  std::cout << "reached A " << reachedA << ", reached B " << reachedB << ", refused " << refused << std::endl;
  EXPECT_TRUE(failures.empty()) << failures.size() << " wrong outcomes, first: " << failures.front();
  EXPECT_EQ(reachedA + reachedB + refused, kTotal);
  EXPECT_GT(reachedA, 0);
  EXPECT_GT(reachedB, 0);
  // Nothing that reached a server was turned away there: counts agree.
  EXPECT_EQ(serverA.requestCount(), static_cast<std::size_t>(reachedA));
  EXPECT_EQ(serverB.requestCount(), static_cast<std::size_t>(reachedB));
}

}  // namespace
}  // namespace zerith
