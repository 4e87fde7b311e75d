// The abstract proxy server object that start-up holds: one HTTP or HTTPS
// server with the gateway's routes, and the session keys, token store, route
// table and backend pool that its handlers and background threads share.
// The object owns all of them; the accessors hand out plain pointers that stay
// valid for the object's lifetime.
#pragma once

#include <memory>
#include <string>

#include "backends/load_balancer.h"

namespace zerith {

class TokenValidator;
class AddressRouter;
struct DeploymentSettings;
class Metrics;
class AccessLog;

class HttpProxyBase {
 public:
  virtual ~HttpProxyBase() = default;

  virtual void setBackends(const BackendAddressList& servers) = 0;
  virtual void setupRoutes() = 0;
  // Prints the two start lines, installs a pool of `workerCount` threads and
  // runs the listen loop on the calling thread until the server stops.
  // Returns after stop(), or by itself when the server cannot listen (or its
  // listen loop fails): then it has written "Failed to start server" and, on
  // the next line, the reason, to standard error. Start-up takes a return
  // without stop() for a failure and ends with status 1.
  virtual void start(const std::string& host, int port, int workerCount) = 0;
  // Thread-safe: makes a running start() return.
  virtual void stop() = 0;

  virtual LoadBalancer* getLoadBalancer() = 0;
  virtual const LoadBalancer* getLoadBalancer() const = 0;
  virtual TokenValidator* getTokenValidator() = 0;
  virtual const TokenValidator* getTokenValidator() const = 0;
  virtual AddressRouter* getAddressRouter() = 0;
  virtual const AddressRouter* getAddressRouter() const = 0;
  virtual bool isValid() const = 0;
  // The counters that the server records into from now on; null records
  // nothing. Call before start(); `metrics` must outlive the server.
  virtual void setMetrics(Metrics* metrics) = 0;
  // Where a line for every answered request goes from now on; null writes
  // none. Call before start(); `log` must outlive the server.
  virtual void setAccessLog(AccessLog* log) = 0;
};

// Builds the TLS flavour when both file names are non-empty, the plain one
// otherwise. Throws std::runtime_error when the session key cannot be made or
// the session key file cannot be used (its message is the line to print).
std::unique_ptr<HttpProxyBase> makeHttpProxy(const std::string& certificateFile, const std::string& keyFile,
                                             const DeploymentSettings& settings);

}  // namespace zerith
