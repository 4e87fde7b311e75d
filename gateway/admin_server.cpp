#include "gateway/admin_server.h"

#include <httplib.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "backends/load_balancer.h"
#include "common/metrics.h"

namespace zerith {

namespace {

constexpr char kTextType[] = "text/plain";
constexpr char kMetricsType[] = "text/plain; version=0.0.4";
// Two workers, so that a scrape and a health check never wait for each
// other; a connection waits at most kIdleSeconds for its one request.
constexpr std::size_t kWorkerCount = 2;
constexpr time_t kIdleSeconds = 2;
constexpr time_t kTimeoutSeconds = 5;

std::vector<BackendHealth> backendHealth(const LoadBalancer& pool) {
  std::vector<BackendHealth> health;
  for (const Backend& backend : pool.getBackends()) {
    ListenAddress address{backend.host, backend.port};
    health.push_back(BackendHealth{toText(address), backend.healthy});
  }
  return health;
}

// The reason the gateway is not ready, or nothing when it is.
const char* notReadyReason(const AdminServer::Sources& sources) {
  if (sources.draining->load(std::memory_order_acquire)) return "draining\n";
  if (sources.waitsForLoads &&
      !(sources.metrics->hasLoaded(LoadTable::Tokens) && sources.metrics->hasLoaded(LoadTable::Routes))) {
    return "waiting for the first token and route loads\n";
  }
  return nullptr;
}

}  // namespace

struct AdminServer::Server {
  httplib::Server http;
};

AdminServer::AdminServer(const Sources& sourcesIn) : sources(sourcesIn) {}

AdminServer::~AdminServer() { stop(); }

bool AdminServer::start(const ListenAddress& address) {
  server = std::make_unique<Server>();
  httplib::Server& http = server->http;
  http.new_task_queue = [] { return new httplib::ThreadPool(kWorkerCount); };
  http.set_keep_alive_max_count(1);
  http.set_keep_alive_timeout(kIdleSeconds);
  http.set_read_timeout(kTimeoutSeconds, 0);
  http.set_write_timeout(kTimeoutSeconds, 0);
  // SO_REUSEADDR only: unlike the library's default (SO_REUSEPORT), a second
  // process cannot bind the same address and take a share of the scrapes.
  http.set_socket_options([](socket_t sock) { httplib::set_socket_opt(sock, SOL_SOCKET, SO_REUSEADDR, 1); });

  http.Get("/livez",
           [](const httplib::Request&, httplib::Response& response) { response.set_content("ok\n", kTextType); });
  http.Get("/readyz", [this](const httplib::Request&, httplib::Response& response) {
    const char* reason = notReadyReason(sources);
    response.status = reason == nullptr ? 200 : 503;
    response.set_content(reason == nullptr ? "ready\n" : reason, kTextType);
  });
  http.Get("/metrics", [this](const httplib::Request&, httplib::Response& response) {
    response.set_content(sources.metrics->render(backendHealth(*sources.pool)), kMetricsType);
  });
  http.set_error_handler([](const httplib::Request&, httplib::Response& response) {
    if (response.status == 404) response.set_content("not found\n", kTextType);
  });

  if (!http.bind_to_port(address.host, address.port)) {
    server.reset();
    return false;
  }
  listener = std::thread([&http] { http.listen_after_bind(); });
  http.wait_until_ready();
  return true;
}

void AdminServer::stop() {
  if (!server) return;
  server->http.stop();
  if (listener.joinable()) listener.join();
  server.reset();
}

}  // namespace zerith
