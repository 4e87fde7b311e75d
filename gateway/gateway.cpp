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
#include "common/deployment_settings.h"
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

  std::unique_ptr<HttpProxyBase> proxy;
  try {
    proxy = makeHttpProxy(options.certificateFile, options.keyFile, deployment);
  } catch (const std::exception& error) {
    std::cerr << error.what() << std::endl;
    return 1;
  }

  if (!proxy->isValid()) {
    std::cerr << (options.servesTls() ? "SSL server is not valid! Check certificate files."
                                      : "Normal server isn't valid")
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
    tokenSync = std::thread(tokenSyncLoop, proxy->getTokenValidator(), &supabase, &tokenSyncRunning, nullptr);
    routeSync = std::thread(routeSyncLoop, proxy->getAddressRouter(), &supabase, &routeSyncRunning, nullptr);
  }

  std::signal(SIGINT, onInterrupt);

  proxy->start(kListenAddress, options.port, workerCount);

  healthCheckRunning = false;
  tokenSyncRunning = false;
  routeSyncRunning = false;
  healthChecker.join();
  if (tokenSync.joinable()) tokenSync.join();
  if (routeSync.joinable()) routeSync.join();
  proxy.reset();
  return 0;
}

}  // namespace zerith
