// Puts the serving engine together for the proxy server object: the engine's
// settings from the server's and the deployment's, and what it and the
// server report to the metrics and the access log. The server object hands
// it the function that serves a connection. Called by start() on its thread.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <functional>
#include <memory>

#include "common/deployment_settings.h"
#include "proxy/http/exchange.h"
#include "proxy/http/engine.h"

namespace zerith {

class AccessLog;
class Metrics;

struct EngineParts {
  std::size_t loops = 1;
  std::chrono::seconds keepAliveTimeout{5};
  SSL_CTX* tlsContext = nullptr;  // null for plain HTTP
  std::size_t instanceKeepAlive = 0;
  Metrics* metrics = nullptr;      // may be null; must outlive the engine
  AccessLog* accessLog = nullptr;  // may be null; must outlive the engine
};

// The engine, serving each HTTP/1.1 connection with `serve` and each HTTP/2
// stream with `serveStream`; escaped exceptions end that connection or stream
// alone. Both count as busy in the metrics while they serve.
std::unique_ptr<Engine> assembleEngine(const EngineParts& parts, Http1Front::ServeFunction serve,
                                       Http2StreamServe serveStream);

// What the server's connection loop reports of each answered request; empty
// when there is nowhere to report to.
std::function<void(const Exchange&)> requestRecorder(const EngineParts& parts);

}  // namespace zerith
