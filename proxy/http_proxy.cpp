#include "proxy/http_proxy.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <iostream>
#include <type_traits>

#include "common/output_line.h"
#include "crypto/session_key_file.h"
#include "proxy/http/chunked_decoder.h"
#include "proxy/engine_assembly.h"
#include "proxy/http/engine.h"
#include "proxy/http/exchange.h"
#include "proxy/forwarding.h"
#include "proxy/replies.h"
#include "proxy/request_credentials.h"
#include "proxy/http/request_head.h"

namespace zerith {

namespace {

// Called as each answer of the library's is written: notes on the current
// exchange what the request was, which route took it, and the status of its
// answer.
void noteAnswer(const httplib::Request& request, const httplib::Response& response) {
  Exchange* exchange = currentExchange();
  if (exchange == nullptr) return;
  exchange->status = response.status;
  exchange->method = request.method;
  exchange->host = request.get_header_value("Host");
  if (request.method == "OPTIONS") {
    exchange->route = RouteKind::Preflight;
  } else if (request.matched_route == "/auth") {
    exchange->route = RouteKind::Auth;
  } else if (request.matched_route == "/sdk/(.*)") {
    exchange->route = RouteKind::Sdk;
    exchange->instanceId = extractInstanceId(request);
  } else if (request.matched_route == "/(.*)") {
    exchange->route = RouteKind::Web;
    exchange->instanceId = extractSubdomain(request);
  }
}

constexpr int kSdkInstancePort = 6666;
constexpr int kWebInstancePort = 5001;

// Headers that a request may carry once: with two, the gateway could check
// one and the instance act on the other.
constexpr const char* kSingleHeaders[] = {"Host", "Authorization", "Zerith-Instance-Id", "Cookie"};

// Whether the chunked body bytes that came with the head are already not a
// chunked body: then the request is refused before an instance is asked.
bool heldChunksInvalid(const Exchange& exchange) {
  if (exchange.framing != Exchange::Framing::Chunked || exchange.client == nullptr) return false;
  ChunkedDecoder decoder;
  std::string_view held = exchange.client->unread();
  for (;;) {
    ChunkedDecoder::Piece piece = decoder.decode(held);
    if (piece.kind != ChunkedDecoder::Piece::Kind::Content) return piece.kind == ChunkedDecoder::Piece::Kind::Invalid;
  }
}

// The status that refuses a request before any route sees it, or 0: it could
// be read more than one way, it breaks a rule of HTTP/1.1 that a recipient
// must enforce (RFC 9112 3, 3.2, 6), or its body is framed in a way the
// gateway does not implement.
int refusalStatus(const httplib::Request& request) {
  for (const char* name : kSingleHeaders) {
    if (request.get_header_value_count(name) > 1) return 400;
  }
  if (request.version == "HTTP/1.1" && !request.has_header("Host")) return 400;
  const Exchange* exchange = currentExchange();
  if (exchange == nullptr) return 0;
  if (!isStrictRequestLine(startLine(exchange->head)) || exchange->framing == Exchange::Framing::Invalid ||
      heldChunksInvalid(*exchange)) {
    return 400;
  }
  return exchange->framing == Exchange::Framing::Unsupported ? 501 : 0;
}

// The request target exactly as the client sent it.
std::string rawTarget() {
  const Exchange* exchange = currentExchange();
  return exchange != nullptr ? std::string(requestTarget(startLine(exchange->head))) : std::string();
}

std::string sessionCookieText(const std::string& sealed, const std::string& cookieDomain) {
  return "session=" + sealed + "; HttpOnly; Secure; SameSite=Lax; Max-Age=3600; Path=/; Domain=" + cookieDomain;
}

}  // namespace

// The constructors are specialised because each flavour's server takes different arguments. In the
// initialiser list `settings` is the parameter, not the member, so the keys and tokens can be read
// from it although the member is initialised last. An exception from loadSessionKeys leaves before
// any route is registered.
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
  // The library calls its logger under one lock for the whole process; the
  // hook that sees each answer just before it is written takes none.
  server.set_post_routing_handler([](const httplib::Request& req, httplib::Response& res) { noteAnswer(req, res); });
  server.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    const int status = refusalStatus(req);
    if (status == 0) return httplib::Server::HandlerResponse::Unhandled;
    if (status == 501) {
      setErrorReply(res, status, kNotImplementedBody);
    } else {
      res.status = status;
    }
    return httplib::Server::HandlerResponse::Handled;
  });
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

  EngineParts parts;
  parts.loops = workerCount > 0 ? static_cast<std::size_t>(workerCount) : 1;
  parts.keepAliveTimeout = std::chrono::seconds(server.keepAliveTimeoutSeconds());
  parts.tlsContext = server.sslContext();
  parts.instanceKeepAlive = static_cast<std::size_t>(settings.instanceKeepAlive);
  parts.metrics = metrics;
  parts.accessLog = accessLog;
  std::unique_ptr<Engine> running = assembleEngine(
      parts,
      [this](ClientConnection& connection, const std::atomic<bool>& draining) {
        return server.serve(connection, draining);
      },
      [this](ClientConnection& connection, ClientStream& stream, const std::atomic<bool>& draining) {
        return server.serveStream(connection, stream, draining);
      });
  Engine& engine = *running;
  server.setRequestObserver(requestRecorder(parts));
  if (!engine.listen(host, port)) {
    const int error = errno;
    writeLine(std::cerr, "Failed to start server");
    writeLine(std::cerr, "Cannot listen on " + host + ":" + std::to_string(port) + ": " + std::strerror(error));
    return;
  }

  {
    std::lock_guard<std::mutex> lock(engineMutex);
    runningEngine = &engine;
    if (stopRequested) engine.stop();
  }
  engine.run();
  std::lock_guard<std::mutex> lock(engineMutex);
  runningEngine = nullptr;
}

template <typename ServerType>
void HttpProxy<ServerType>::stop() {
  std::lock_guard<std::mutex> lock(engineMutex);
  stopRequested = true;
  if (runningEngine != nullptr) runningEngine->stop();
}

template <typename ServerType>
bool HttpProxy<ServerType>::isValid() const {
  return server.is_valid();
}

template <typename ServerType>
bool HttpProxy<ServerType>::checkToken(const std::string& token, httplib::Response& response) const {
  // An empty token is refused without asking the validator, so a request that yields no token ends
  // in the same 403 as one with a wrong token.
  if (!token.empty() && tokenValidator.validateToken(token)) return true;
  setErrorReply(response, 403, kInvalidTokenBody);
  return false;
}

template <typename ServerType>
bool HttpProxy<ServerType>::forwardRequest(const httplib::Request& request, const ForwardTarget& forward,
                                           httplib::Response& response) const {
  ForwardLimits limits;
  limits.maxRequestBodyBytes = settings.maxRequestBodyBytes;
  return forwardToInstance(addressRouter, forward, limits, request, response);
}

template <typename ServerType>
void HttpProxy<ServerType>::handleAuth(const httplib::Request& request, httplib::Response& response) const {
  // Added before the token check, so that the 403 reply carries the CORS headers as well.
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
  // One empty line per SDK request whose token passed, written before the
  // answer starts to stream (the relay writes what is owed first; a reply of
  // the gateway's own is written once this handler has returned).
  const EmptyLineTicket emptyLine = oweEmptyLine();
  // "/sdk" off the raw target, query string and percent-encoding untouched.
  std::string target = rawTarget();
  forwardRequest(request,
                 {"POST", target.size() >= 4 ? target.substr(4) : std::string(), token, instanceId, kSdkInstancePort,
                  emptyLine},
                 response);
  writeEmptyLineOf(emptyLine);
}

template <typename ServerType>
void HttpProxy<ServerType>::handleWeb(const httplib::Request& request, httplib::Response& response,
                                      const char* method) const {
  addCorsHeaders(response, settings.consoleOrigin);
  std::string token = decryptToken(sessionKeys, extractSessionCookie(request));
  if (!checkToken(token, response)) return;
  // A HEAD goes on as a HEAD, so that no body is sent or read for it.
  std::string forwardedMethod = request.method == "HEAD" ? "HEAD" : method;
  forwardRequest(request, {forwardedMethod, rawTarget(), token, extractSubdomain(request), kWebInstancePort}, response);
}

// The member templates are defined in this source file and the header declares both instantiations
// extern, so other units link against these two. A further server type would need its own line
// here.
template class HttpProxy<httplib::Server>;
template class HttpProxy<httplib::SSLServer>;

std::unique_ptr<HttpProxyBase> makeHttpProxy(const std::string& certificateFile, const std::string& keyFile,
                                             const DeploymentSettings& settings) {
  // A certificate without a key, or a key without a certificate, selects plain HTTP and raises no
  // error here.
  if (!certificateFile.empty() && !keyFile.empty()) {
    return std::make_unique<HttpProxy<httplib::SSLServer>>(certificateFile, keyFile, settings);
  }
  return std::make_unique<HttpProxy<httplib::Server>>(settings);
}

}  // namespace zerith
