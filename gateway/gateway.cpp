#include "gateway/gateway.h"

#include <unistd.h>

#include <atomic>
#include <csignal>
#include <exception>
#include <iostream>
#include <memory>
#include <thread>

#include "access/supabase_sync.h"
#include "backends/health_checker.h"
#include "common/access_log.h"
#include "common/deployment_settings.h"
#include "common/metrics.h"
#include "gateway/admin_server.h"
#include "gateway/backend_list.h"
#include "gateway/settings.h"
#include "proxy/http_proxy_base.h"

namespace zerith {

namespace {

constexpr char kListenAddress[] = "0.0.0.0";

void onInterrupt(int) {
  // Only async-signal-safe calls here.
  static const char kLine[] = "\nShutting down proxy server...\n";
  ssize_t ignored = write(STDOUT_FILENO, kLine, sizeof kLine - 1);
  (void)ignored;
  _exit(0);
}

// Set by SIGHUP (log rotation): the access log reopens its file at its next
// write. A lock-free atomic, so the handler may set it.
std::atomic<bool> accessLogReopenRequested{false};

void onHangUp(int) { accessLogReopenRequested.store(true, std::memory_order_relaxed); }

int detectWorkerCount() {
  unsigned int cores = std::thread::hardware_concurrency();
  return cores == 0 ? 4 : static_cast<int>(cores);
}

BackendAddressList defaultBackends() { return {{"localhost", 8081}, {"localhost", 8082}, {"localhost", 8083}}; }

}  // namespace

int runGateway(int argc, const char* const argv[]) {
  const CommandLineSettings options = parseCommandLine(argc, argv);

  const int workerCount = detectWorkerCount();
  std::cout << "Detected " << workerCount << " CPU cores" << std::endl;

  const SupabaseConfig supabase = readSupabaseConfig();
  DeploymentSettings deployment;
  try {
    deployment = readDeploymentSettings();  // read once, before anything is built
  } catch (const std::exception& error) {
    std::cerr << error.what() << std::endl;
    return 1;
  }

  // Operators' view of the run: the metrics, the admin listener on an address
  // of its own and the access log.
  Metrics metrics;
  std::atomic<bool> draining{false};  // true once a stop has begun: /readyz answers 503
  if (deployment.adminAddress && listenersOverlap(*deployment.adminAddress, {kListenAddress, options.port})) {
    std::cerr << "GATEWAY_ADMIN_ADDRESS " << toText(*deployment.adminAddress) << " would share port " << options.port
              << " with the gateway's listener on " << kListenAddress << std::endl;
    return 1;
  }
  std::unique_ptr<AccessLog> accessLog;
  if (!deployment.accessLog.empty()) {
    try {
      accessLog = std::make_unique<AccessLog>(deployment.accessLog, &accessLogReopenRequested);
    } catch (const std::exception& error) {
      std::cerr << error.what() << std::endl;
      return 1;
    }
  }

  std::unique_ptr<HttpProxyBase> proxy;
  try {
    proxy = makeHttpProxy(options.certificateFile, options.keyFile, deployment);
  } catch (const std::exception& error) {
    std::cerr << error.what() << std::endl;
    return 1;
  }

  if (!proxy->isValid()) {
    std::cerr << (options.servesTls() ? "SSL server is not valid! Check certificate files." : "Normal server isn't valid")
              << std::endl;
    return 1;
  }

  if (!options.backendsFile.empty()) {
    BackendAddressList servers;
    loadBackendServers(options.backendsFile, servers);
    if (servers.empty()) {
      std::cerr << "Error: No valid backend servers found in file" << std::endl;
      return 1;
    }
    proxy->setBackends(servers);
  } else {
    std::cout << "Using default backend servers (localhost:8081, localhost:8082, localhost:8083)" << std::endl;
    proxy->setBackends(defaultBackends());
  }

  AdminServer admin({&metrics, proxy->getLoadBalancer(), &draining, isSupabaseConfigured(supabase)});
  if (deployment.adminAddress) {
    if (!admin.start(*deployment.adminAddress)) {
      std::cerr << "Failed to start admin listener" << std::endl;
      return 1;
    }
    std::cout << "Admin listener on " << toText(*deployment.adminAddress) << std::endl;
  }

  std::atomic<bool> healthCheckRunning{true};
  std::thread healthChecker(healthCheckLoop, proxy->getLoadBalancer(), &healthCheckRunning);

  std::atomic<bool> tokenSyncRunning{true};
  std::atomic<bool> routeSyncRunning{true};
  std::thread tokenSync;
  std::thread routeSync;
  if (!isSupabaseConfigured(supabase)) {
    std::cout << "Warning: Supabase not configured. Using default tokens only." << std::endl;
    std::cout << "Set SUPABASE_URL and SUPABASE_API_KEY environment variables to enable token sync." << std::endl;
  } else {
    std::cout << "Starting Supabase token synchronization..." << std::endl;
    tokenSync = std::thread(tokenSyncLoop, proxy->getTokenValidator(), &supabase, &tokenSyncRunning);
    routeSync = std::thread(routeSyncLoop, proxy->getAddressRouter(), &supabase, &routeSyncRunning);
  }

  std::signal(SIGINT, onInterrupt);
  if (accessLog) std::signal(SIGHUP, onHangUp);

  proxy->start(kListenAddress, options.port, workerCount);

  healthCheckRunning = false;
  tokenSyncRunning = false;
  routeSyncRunning = false;
  healthChecker.join();
  if (tokenSync.joinable()) tokenSync.join();
  if (routeSync.joinable()) routeSync.join();
  admin.stop();
  proxy.reset();
  return 0;
}

}  // namespace zerith
