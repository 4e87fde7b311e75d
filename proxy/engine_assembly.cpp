#include "proxy/engine_assembly.h"

#include <exception>
#include <string>
#include <string_view>

#include "common/access_log.h"
#include "common/http_library.h"
#include "common/metrics.h"
#include "proxy/http/request_head.h"
#include "proxy/http2/http2_stream.h"

namespace zerith {

namespace {

// What a request line names after its target ("HTTP/1.1"); empty when the
// line has no third word.
std::string_view protocolOf(std::string_view requestLine) {
  std::size_t afterMethod = requestLine.find(' ');
  if (afterMethod == std::string_view::npos) return {};
  std::size_t afterTarget = requestLine.find(' ', afterMethod + 1);
  if (afterTarget == std::string_view::npos) return {};
  return requestLine.substr(afterTarget + 1);
}

// A stream of an HTTP/2 connection is served as an HTTP/1.1 request; its
// line says what the client spoke.
std::string_view protocolOf(const Exchange& exchange) {
  if (dynamic_cast<const Http2Stream*>(exchange.clientSocket) != nullptr) return "HTTP/2";
  return protocolOf(startLine(exchange.head));
}

// The exchange's line of the access log; its views point into `exchange`.
AccessLogEntry accessLogEntry(const Exchange& exchange) {
  AccessLogEntry entry;
  entry.time = exchange.arrived;
  entry.clientAddress = exchange.clientAddress;
  entry.method = exchange.method;
  entry.host = exchange.host;
  std::string_view target = requestTarget(startLine(exchange.head));
  entry.path = target.substr(0, target.find('?'));
  entry.protocol = protocolOf(exchange);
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
  // Up to the first line end, bare LF included: a head that ends its lines
  // in LF alone is one the front refuses.
  const std::size_t lineEnd = connection.buffered.find('\n');
  std::string_view line = std::string_view(connection.buffered).substr(0, lineEnd);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  std::string_view method = line.substr(0, line.find(' '));
  std::string_view target = method.size() < line.size() ? line.substr(method.size() + 1) : std::string_view();
  target = target.substr(0, target.find(' '));
  AccessLogEntry entry;
  entry.time = std::chrono::system_clock::now();
  entry.clientAddress = address;
  entry.method = method;
  entry.path = target.substr(0, target.find('?'));
  // Only a line that has ended names its protocol whole.
  if (lineEnd != std::string::npos) entry.protocol = protocolOf(line);
  entry.status = status;
  entry.bytesSent = bytesSent;
  log.write(entry);
}

// Serves with `serve` counted as busy; an escaped exception is a failure of
// that connection or stream alone.
template <typename Serve>
bool servedBusy(Metrics* metrics, const Serve& serve) {
  if (metrics != nullptr) metrics->workerBusy();
  bool keepOpen = false;
  try {
    keepOpen = serve();
  } catch (const std::exception&) {
    keepOpen = false;
  }
  if (metrics != nullptr) metrics->workerIdle();
  return keepOpen;
}

}  // namespace

std::unique_ptr<Engine> assembleEngine(const EngineParts& parts, Http1Front::ServeFunction serve,
                                       Http2StreamServe serveStream) {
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
        return servedBusy(metrics, [&] { return serve(connection, draining); });
      });
  engine->setStreamServe([metrics, serveStream = std::move(serveStream)](
                             ClientConnection& connection, ClientStream& stream, const std::atomic<bool>& draining) {
    return servedBusy(metrics, [&] { return serveStream(connection, stream, draining); });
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
