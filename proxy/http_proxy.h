// HttpProxy<httplib::Server> serves plain HTTP, HttpProxy<httplib::SSLServer>
// HTTPS; both register the same routes. The object owns its server, the
// session keys, the token store, the route table and the backend pool; route
// handlers run on the engine's loops and reach the shared members
// only through their own locks. The session keys and settings are const after
// construction.
#pragma once

#include <httplib.h>

#include <mutex>
#include <string>

#include "access/address_router.h"
#include "access/token_validator.h"
#include "backends/load_balancer.h"
#include "common/deployment_settings.h"
#include "crypto/session_cipher.h"
#include "proxy/forwarding.h"
#include "proxy/http_proxy_base.h"
#include "proxy/http/plain_server.h"
#include "proxy/http/tls_server.h"

namespace zerith {

class Engine;

// The server object behind each flavour: the library's server with the
// gateway's connection loop.
template <typename ServerType>
struct ServerImplementation;
template <>
struct ServerImplementation<httplib::Server> {
  using type = PlainServer;
};
template <>
struct ServerImplementation<httplib::SSLServer> {
  using type = TlsServer;
};

template <typename ServerType>
class HttpProxy final : public HttpProxyBase {
 public:
  // Plain flavour.
  explicit HttpProxy(const DeploymentSettings& settings);
  // TLS flavour: PEM certificate chain and private key. A pair that cannot be
  // loaded leaves the server invalid (see isValid), it does not throw.
  HttpProxy(const std::string& certificateFile, const std::string& keyFile, const DeploymentSettings& settings);
  HttpProxy(const HttpProxy&) = delete;
  HttpProxy& operator=(const HttpProxy&) = delete;

  void setBackends(const BackendAddressList& servers) override;
  void setupRoutes() override;
  void start(const std::string& host, int port, int workerCount) override;
  void stop() override;
  LoadBalancer* getLoadBalancer() override { return &loadBalancer; }
  const LoadBalancer* getLoadBalancer() const override { return &loadBalancer; }
  TokenValidator* getTokenValidator() override { return &tokenValidator; }
  const TokenValidator* getTokenValidator() const override { return &tokenValidator; }
  AddressRouter* getAddressRouter() override { return &addressRouter; }
  const AddressRouter* getAddressRouter() const override { return &addressRouter; }
  bool isValid() const override;
  void setMetrics(Metrics* metrics) override { this->metrics = metrics; }
  void setAccessLog(AccessLog* log) override { accessLog = log; }

  // True when `token` is non-empty and accepted; otherwise writes the 403
  // token reply and returns false.
  bool checkToken(const std::string& token, httplib::Response& response) const;

  // Sends the request to the instance `forward.instanceId` when its route
  // belongs to `forward.token`, and relays the answer. False when the reply
  // is one of the gateway's own errors (403 instance reply, 502, ...).
  bool forwardRequest(const httplib::Request& request, const ForwardTarget& forward, httplib::Response& response) const;

 private:
  Engine* runningEngine = nullptr;  // guarded by engineMutex
  bool stopRequested = false;       // guarded by engineMutex
  std::mutex engineMutex;

  void handleAuth(const httplib::Request& request, httplib::Response& response) const;
  void handleSdk(const httplib::Request& request, httplib::Response& response) const;
  void handleWeb(const httplib::Request& request, httplib::Response& response, const char* method) const;

  typename ServerImplementation<ServerType>::type server;
  const SessionKeyRing sessionKeys;
  TokenValidator tokenValidator;
  AddressRouter addressRouter;
  LoadBalancer loadBalancer;
  const DeploymentSettings settings;
  Metrics* metrics = nullptr;      // set before start()
  AccessLog* accessLog = nullptr;  // set before start()
};

template <>
HttpProxy<httplib::Server>::HttpProxy(const DeploymentSettings& settings);
template <>
HttpProxy<httplib::SSLServer>::HttpProxy(const std::string& certificateFile, const std::string& keyFile,
                                         const DeploymentSettings& settings);

extern template class HttpProxy<httplib::Server>;
extern template class HttpProxy<httplib::SSLServer>;

}  // namespace zerith
