// An in-process proxy server object listening on a loopback address on a
// thread of its own, for HTTP-level tests. Stops and joins on destruction.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "proxy/http_proxy.h"
#include "support/child_process.h"

namespace zerith::testing {

template <typename ServerType = httplib::Server>
class RunningProxy {
 public:
  // Builds the proxy (extra constructor arguments go first, e.g. the TLS file
  // names) and starts it on host:port with `workers` threads; waits until it
  // accepts connections.
  template <typename... Args>
  RunningProxy(const std::string& host, int port, const DeploymentSettings& settings, Args&&... args);
  ~RunningProxy();
  RunningProxy(const RunningProxy&) = delete;
  RunningProxy& operator=(const RunningProxy&) = delete;

  HttpProxy<ServerType>& proxy() { return *proxy_; }
  const std::string& host() const { return host_; }
  int port() const { return port_; }

 private:
  std::string host_;
  int port_;
  std::unique_ptr<HttpProxy<ServerType>> proxy_;
  std::thread listener_;
};

template <typename ServerType>
template <typename... Args>
RunningProxy<ServerType>::RunningProxy(const std::string& host, int port, const DeploymentSettings& settings,
                                       Args&&... args)
    : host_(host), port_(port), proxy_(std::make_unique<HttpProxy<ServerType>>(std::forward<Args>(args)..., settings)) {
  listener_ = std::thread([this] { proxy_->start(host_, port_, 4); });
  waitForPort(host_, port_, std::chrono::seconds(10));
}

template <typename ServerType>
RunningProxy<ServerType>::~RunningProxy() {
  proxy_->stop();
  listener_.join();
}

}  // namespace zerith::testing
