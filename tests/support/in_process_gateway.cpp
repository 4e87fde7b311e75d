/*
 * Runs the proxy's listen loop on a thread and counts the gateway as up once a TCP connection to
 * its port succeeds.
 */
#include "support/in_process_gateway.h"

#include <chrono>
#include <stdexcept>

#include "support/child_process.h"
#include "support/instance_server.h"

namespace zerith::testing {

InProcessGateway::InProcessGateway(const DeploymentSettings& settings, int port, int workerCount)
    : port_(port), proxy_(std::make_unique<HttpProxy<httplib::Server>>(settings)) {
  listenLoop_ = std::thread([this, workerCount] { proxy_->start("127.0.0.1", port_, workerCount); });
  if (!waitForPort("127.0.0.1", port_, std::chrono::seconds(10))) {
    // The destructor does not run when a constructor throws, and destroying a thread that is still
    // joinable would terminate the process.
    proxy_->stop();
    listenLoop_.join();
    throw std::runtime_error("gateway did not open port " + std::to_string(port_));
  }
}

InProcessGateway::~InProcessGateway() {
  proxy_->stop();
  listenLoop_.join();
}

std::string InProcessGateway::sessionFor(const std::string& token) const {
  std::optional<HttpMessage> reply =
      exchange("127.0.0.1", port_, "GET /auth HTTP/1.1\r\nHost: gw\r\nAuthorization: Bearer " + token + "\r\n\r\n");
  if (!reply) return std::string();
  std::string cookie = reply->value("Set-Cookie");
  if (cookie.compare(0, 8, "session=") != 0) return std::string();
  // For "session=abc; Path=/" the semicolon is at 11, so 3 characters are taken; without one, the
  // rest is.
  return cookie.substr(8, cookie.find(';') - 8);
}

}  // namespace zerith::testing
