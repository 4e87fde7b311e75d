// A plain-HTTP proxy object of the gateway run inside the test process: its
// listen loop runs on a thread of its own and accepts connections on
// 127.0.0.1:port when the constructor returns; the destructor stops it and
// joins the thread. One owner; the proxy object itself is thread-safe as
// the gateway uses it.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include <httplib.h>

#include "gateway/deployment_settings.h"
#include "proxy/http_proxy.h"

namespace zerith::testing {

class InProcessGateway {
 public:
  // Throws std::runtime_error when the port does not open within 10 s.
  InProcessGateway(const DeploymentSettings& settings, int port, int workerCount = 4);
  ~InProcessGateway();
  InProcessGateway(const InProcessGateway&) = delete;
  InProcessGateway& operator=(const InProcessGateway&) = delete;

  HttpProxy<httplib::Server>& proxy() { return *proxy_; }
  int port() const { return port_; }

  // GET /auth with `token` as bearer token: the sealed value of the session
  // cookie that the gateway set, or "" when it set none.
  std::string sessionFor(const std::string& token) const;

 private:
  const int port_;
  std::unique_ptr<HttpProxy<httplib::Server>> proxy_;
  std::thread listenLoop_;
};

}  // namespace zerith::testing
