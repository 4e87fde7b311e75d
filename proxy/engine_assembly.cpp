#include "proxy/engine_assembly.h"

#include <exception>
#include <string>
#include <string_view>

#include "common/access_log.h"
#include "common/http_library.h"
#include "common/metrics.h"
#include "proxy/http/request_head.h"

namespace zerith {

namespace {

// The exchange's line of the access log; its views point into `exchange`.
AccessLogEntry accessLogEntry(const Exchange& exchange) {
  AccessLogEntry entry;
  entry.time = exchange.arrived;
  entry.clientAddress = exchange.clientAddress;
  entry.method = exchange.method;
  entry.host = exchange.host;
  std::string_view target = requestTarget(startLine(exchange.head));
  entry.path = target.substr(0, target.find('?'));
  entry.status = exchange.status;
  entry.bytesSent = exchange.relayedBytes;
  entry.duration = std::chrono::steady_clock::now() - exchange.started;
  entry.instanceId = exchange.instanceId;
  return entry;
}

// The line of a request head that the front refused before any handler saw
// it: what can be read of its request line; the log escapes what it holds.
void logRefusal(AccessLog& log, int status, std::size_t bytesSent, const ClientConnection& connection) {
  std::string address;
  int port = 0;
  http_library::getRemoteAddress(connection.fd, address, port);
  std::string_view line = std::string_view(connection.buffered).substr(0, connection.buffered.find("\r\n"));
  std::string_view method = line.substr(0, line.find(' '));
  std::string_view target = method.size() < line.size() ? line.substr(method.size() + 1) : std::string_view();
  target = target.substr(0, target.find(' '));
  AccessLogEntry entry;
  entry.time = std::chrono::system_clock::now();
  entry.clientAddress = address;
  entry.method = method;
  entry.path = target.substr(0, target.find('?'));
  entry.status = status;
  entry.bytesSent = bytesSent;
  log.write(entry);
}

}  // namespace

std::unique_ptr<Engine> assembleEngine(const EngineParts& parts, Http1Front::ServeFunction serve) {
  Engine::Settings settings;
  settings.loops = parts.loops > 0 ? parts.loops : 1;
  settings.front.keepAliveTimeout = parts.keepAliveTimeout;
  settings.front.tlsContext = parts.tlsContext;
  settings.instanceKeepAlive = parts.instanceKeepAlive;
  Metrics* metrics = parts.metrics;
  AccessLog* log = parts.accessLog;
  if (metrics != nullptr) settings.instanceCounters = &metrics->instanceConnections();

  auto engine = std::make_unique<Engine>(
      settings, [metrics, serve = std::move(serve)](ClientConnection& connection, const std::atomic<bool>& draining) {
        if (metrics != nullptr) metrics->workerBusy();
        bool keepOpen = false;
        try {
          keepOpen = serve(connection, draining);
        } catch (const std::exception&) {
          keepOpen = false;  // a failure of this connection alone
        }
        if (metrics != nullptr) metrics->workerIdle();
        return keepOpen;
      });
  if (metrics != nullptr) {
    engine->setConnectionObserver([metrics](int change) {
      if (change > 0) {
        metrics->connectionOpened();
      } else {
        metrics->connectionClosed();
      }
    });
  }
  if (metrics != nullptr || log != nullptr) {
    engine->setRefusalObserver([metrics, log](int status, std::size_t bytesSent, const ClientConnection& connection) {
      if (metrics != nullptr) metrics->recordRequest(RouteKind::Other, status, connection.buffered.size(), bytesSent);
      if (log != nullptr) logRefusal(*log, status, bytesSent, connection);
    });
  }
  return engine;
}

std::function<void(const Exchange&)> requestRecorder(const EngineParts& parts) {
  Metrics* metrics = parts.metrics;
  AccessLog* log = parts.accessLog;
  if (metrics == nullptr && log == nullptr) return nullptr;
  return [metrics, log](const Exchange& exchange) {
    if (metrics != nullptr) {
      metrics->recordRequest(exchange.route, exchange.status, exchange.head.size() + exchange.bodyBytes,
                             exchange.relayedBytes);
      if (exchange.forwardDuration.count() > 0) metrics->recordForward(exchange.forwardDuration);
    }
    if (log != nullptr) log->write(accessLogEntry(exchange));
  };
}

}  // namespace zerith
