#include "proxy/http_proxy.h"

#include <iostream>
#include <type_traits>

#include "common/output_line.h"
#include "crypto/session_key_file.h"
#include "proxy/forwarding.h"
#include "proxy/replies.h"
#include "proxy/request_credentials.h"
#include "proxy/worker_pool.h"

namespace zerith {

namespace {

constexpr int kSdkInstancePort = 6666;
constexpr int kWebInstancePort = 5001;
// How long a thread the pool grew by waits for work before it ends.
constexpr std::chrono::seconds kExtraWorkerIdleTimeout{5};

// The server library's task queue interface over the gateway's pool.
class WorkerTaskQueue final : public httplib::TaskQueue {
 public:
  WorkerTaskQueue(std::size_t baseThreads, std::size_t maxThreads)
      : pool(baseThreads, maxThreads, kExtraWorkerIdleTimeout) {}
  bool enqueue(std::function<void()> job) override { return pool.enqueue(std::move(job)); }
  void shutdown() override { pool.shutdown(); }

 private:
  WorkerPool pool;
};

std::string sessionCookieText(const std::string& sealed, const std::string& cookieDomain) {
  return "session=" + sealed + "; HttpOnly; Secure; SameSite=Lax; Max-Age=3600; Path=/; Domain=" + cookieDomain;
}

}  // namespace

template <>
HttpProxy<httplib::Server>::HttpProxy(const DeploymentSettings& settings)
    : server(),
      sessionKeys(loadSessionKeys(settings.sessionKeyFile)),
      tokenValidator(settings.defaultTokens),
      settings(settings) {
  setupRoutes();
}

template <>
HttpProxy<httplib::SSLServer>::HttpProxy(const std::string& certificateFile, const std::string& keyFile,
                                         const DeploymentSettings& settings)
    : server(certificateFile.c_str(), keyFile.c_str()),
      sessionKeys(loadSessionKeys(settings.sessionKeyFile)),
      tokenValidator(settings.defaultTokens),
      settings(settings) {
  setupRoutes();
}

template <typename ServerType>
void HttpProxy<ServerType>::setBackends(const BackendAddressList& servers) {
  loadBalancer.setBackends(servers);
}

template <typename ServerType>
void HttpProxy<ServerType>::setupRoutes() {
  const std::string& origin = settings.consoleOrigin;
  server.Options(".*", [&origin](const httplib::Request&, httplib::Response& res) { handlePreflight(res, origin); });
  server.Get("/auth", [this](const httplib::Request& req, httplib::Response& res) { handleAuth(req, res); });
  server.Post("/sdk/(.*)", [this](const httplib::Request& req, httplib::Response& res) { handleSdk(req, res); });
  server.Get("/(.*)", [this](const httplib::Request& req, httplib::Response& res) { handleWeb(req, res, "GET"); });
  server.Post("/(.*)", [this](const httplib::Request& req, httplib::Response& res) { handleWeb(req, res, "POST"); });
  server.set_error_handler([](const httplib::Request&, httplib::Response& res) { applyNotFoundBody(res); });
  // The library answers an escaped exception with a bare 500; the gateway's
  // reply names the error in "EXCEPTION_WHAT".
  server.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr error) {
    replyToEscapedException(res, error);
  });
}

template <typename ServerType>
void HttpProxy<ServerType>::start(const std::string& host, int port, int workerCount) {
  constexpr bool kTls = std::is_same_v<ServerType, httplib::SSLServer>;
  // The synchronisation threads may already be writing: whole lines only.
  writeLine(std::cout, std::string("Starting ") + (kTls ? "HTTPS" : "HTTP") + " Proxy Server on " + host + ":" +
                           std::to_string(port));
  writeLine(std::cout, "Using " + std::to_string(workerCount) + " worker threads");

  // Every connection holds a worker while it is open; the pool may grow up to
  // maxWorkerThreads when the operator allows it.
  std::size_t baseThreads = workerCount > 0 ? static_cast<std::size_t>(workerCount) : 1;
  std::size_t maxThreads = settings.maxWorkerThreads > workerCount ? static_cast<std::size_t>(settings.maxWorkerThreads) : 0;
  server.new_task_queue = [baseThreads, maxThreads] { return new WorkerTaskQueue(baseThreads, maxThreads); };

  if (!server.listen(host, port)) writeLine(std::cerr, "Failed to start server");
}

template <typename ServerType>
void HttpProxy<ServerType>::stop() {
  server.stop();
}

template <typename ServerType>
bool HttpProxy<ServerType>::isValid() const {
  return server.is_valid();
}

template <typename ServerType>
bool HttpProxy<ServerType>::checkToken(const std::string& token, httplib::Response& response) const {
  if (!token.empty() && tokenValidator.validateToken(token)) return true;
  setErrorReply(response, 403, kInvalidTokenBody);
  return false;
}

template <typename ServerType>
bool HttpProxy<ServerType>::forwardRequest(const httplib::Request& request, const std::string& method,
                                           const std::string& path, const std::string& token,
                                           const std::string& instanceId, int port,
                                           httplib::Response& response) const {
  return forwardToInstance(addressRouter, request, method, path, token, instanceId, port, response);
}

template <typename ServerType>
void HttpProxy<ServerType>::handleAuth(const httplib::Request& request, httplib::Response& response) const {
  addCorsHeaders(response, settings.consoleOrigin);
  std::string token = extractBearerToken(request);
  if (!checkToken(token, response)) return;
  std::string sealed = encryptToken(sessionKeys, token);
  response.headers.emplace("Set-Cookie", sessionCookieText(sealed, settings.cookieDomain));
  response.set_content("Authentication successful", "text/plain");
}

template <typename ServerType>
void HttpProxy<ServerType>::handleSdk(const httplib::Request& request, httplib::Response& response) const {
  std::string instanceId = extractInstanceId(request);
  std::string token = extractBearerToken(request);
  if (!checkToken(token, response)) return;
  // "/sdk" off the raw target, query string and percent-encoding untouched.
  std::string path = request.target.size() >= 4 ? request.target.substr(4) : std::string();
  forwardRequest(request, "POST", path, token, instanceId, kSdkInstancePort, response);
  writeLine(std::cout, "");
}

template <typename ServerType>
void HttpProxy<ServerType>::handleWeb(const httplib::Request& request, httplib::Response& response,
                                      const char* method) const {
  addCorsHeaders(response, settings.consoleOrigin);
  std::string token = decryptToken(sessionKeys, extractSessionCookie(request));
  if (!checkToken(token, response)) return;
  forwardRequest(request, method, request.target, token, extractSubdomain(request), kWebInstancePort, response);
}

template class HttpProxy<httplib::Server>;
template class HttpProxy<httplib::SSLServer>;

std::unique_ptr<HttpProxyBase> makeHttpProxy(const std::string& certificateFile, const std::string& keyFile,
                                             const DeploymentSettings& settings) {
  if (!certificateFile.empty() && !keyFile.empty()) {
    return std::make_unique<HttpProxy<httplib::SSLServer>>(certificateFile, keyFile, settings);
  }
  return std::make_unique<HttpProxy<httplib::Server>>(settings);
}

}  // namespace zerith
