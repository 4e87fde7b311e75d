#include "gateway/gateway.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "access/supabase_sync.h"
#include "backends/health_checker.h"
#include "common/access_log.h"
#include "common/deployment_settings.h"
#include "common/metrics.h"
#include "common/output_line.h"
#include "common/processor_count.h"
#include "gateway/admin_server.h"
#include "gateway/backend_list.h"
#include "gateway/configuration_check.h"
#include "gateway/listen_failure.h"
#include "gateway/settings.h"
#include "gateway/tls_files.h"
#include "proxy/http_proxy_base.h"

namespace zerith {

namespace {

// Written by the SIGTERM handler, read by the drain thread.
int drainPipe[2] = {-1, -1};

void onTerminate(int) {
  const char byte = 1;
  ssize_t ignored = write(drainPipe[1], &byte, 1);
  (void)ignored;
}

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

// Every waiting client holds a descriptor, so the gateway takes all that the
// hard limit allows.
void raiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  rlim_t soft = limit.rlim_cur;
  limit.rlim_cur = limit.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    writeLine(std::cerr, "Could not raise the open file limit from " + std::to_string(soft) + " to " +
                             std::to_string(limit.rlim_max) + ": " + std::strerror(errno));
  }
}

// The processors the process may run on (affinity, cgroup quota).
int detectWorkerCount() {
  unsigned int cores = processorCount();
  return cores == 0 ? 4 : static_cast<int>(cores);
}

BackendAddressList defaultBackends() { return {{"localhost", 8081}, {"localhost", 8082}, {"localhost", 8083}}; }

}  // namespace

int runGateway(int argc, const char* const argv[]) {
  const CommandLineSettings options = parseCommandLine(argc, argv);
  if (options.check) return checkConfiguration(options);
  raiseDescriptorLimit();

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
  if (deployment.maxWorkerThreadsIgnored) {
    writeLine(std::cerr,
              "GATEWAY_MAX_WORKER_THREADS is ignored: requests are served on one event loop per processor, "
              "which waits for slow clients and instances without a thread of its own");
  }

  // Operators' view of the run: the metrics, the admin listener on an address
  // of its own and the access log.
  Metrics metrics;
  std::atomic<bool> draining{false};  // true once a stop has begun: /readyz answers 503
  if (std::optional<std::string> conflict = adminAddressConflict(deployment.adminAddress, options.port)) {
    writeLine(std::cerr, *conflict);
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

  // Checked before the server is built: its own load of the files says
  // nothing about what is wrong, and would prompt for a key's passphrase.
  if (options.servesTls()) {
    if (std::optional<std::string> fault = tlsFilesFault(options.certificateFile, options.keyFile)) {
      writeLine(std::cerr, kTlsServerNotValidLine);
      writeLine(std::cerr, *fault);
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
    std::cerr << (options.servesTls() ? kTlsServerNotValidLine : "Normal server isn't valid") << std::endl;
    return 1;
  }
  proxy->setMetrics(&metrics);
  proxy->setAccessLog(accessLog.get());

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

  if (pipe2(drainPipe, O_CLOEXEC) != 0) {
    writeLine(std::cerr, std::string("Cannot set up the drain on SIGTERM: ") + std::strerror(errno));
    return 1;
  }
  AdminServer admin({&metrics, proxy->getLoadBalancer(), &draining, isSupabaseConfigured(supabase)});
  if (deployment.adminAddress) {
    if (!admin.start(*deployment.adminAddress)) {
      writeLine(std::cerr, "Failed to start admin listener");
      writeLine(std::cerr, "Cannot listen on " + toText(*deployment.adminAddress) + ": " +
                               listenFailureReason(*deployment.adminAddress));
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
    if (std::optional<std::string> warning = placeholderUrlWarning(supabase)) writeLine(std::cerr, *warning);
    tokenSync = std::thread(tokenSyncLoop, proxy->getTokenValidator(), &supabase, &tokenSyncRunning, &metrics);
    routeSync = std::thread(routeSyncLoop, proxy->getAddressRouter(), &supabase, &routeSyncRunning, &metrics);
  }

  // SIGTERM drains: the listener closes at once, /readyz answers 503, the
  // requests in progress and those that arrive on open connections are
  // served, and the process ends with status 0 once no connection is left,
  // or after the drain time at the latest.
  std::thread drainer([&] {
    char byte = 0;
    ssize_t received;
    do {
      received = read(drainPipe[0], &byte, 1);
    } while (received < 0 && errno == EINTR);
    if (received != 1) return;  // start-up ends by itself
    writeLine(std::cout, "Draining proxy server...");
    draining.store(true);
    proxy->stop();
    std::this_thread::sleep_for(std::chrono::seconds(deployment.drainSeconds));
    writeLine(std::cout, "Drain time over, stopping");
    _exit(0);
  });
  std::signal(SIGTERM, onTerminate);
  std::signal(SIGINT, onInterrupt);
  // Log rotation sends SIGHUP to every gateway it knows of; one without an
  // access log has nothing to reopen and must not end.
  std::signal(SIGHUP, accessLog ? onHangUp : SIG_IGN);

  proxy->start(kListenAddress, options.port, workerCount);

  if (draining.load()) {
    // Every connection has ended. The health checks and the loads hold
    // nothing that must finish, and their pauses last up to a minute.
    std::cout.flush();
    std::cerr.flush();
    _exit(0);
  }

  // start() returned by itself: the server could not listen (it has said
  // why). The background threads finish their passes, and the status tells a
  // supervisor that the gateway did not run.
  std::signal(SIGTERM, SIG_DFL);
  close(drainPipe[1]);
  drainer.join();
  healthCheckRunning = false;
  tokenSyncRunning = false;
  routeSyncRunning = false;
  healthChecker.join();
  if (tokenSync.joinable()) tokenSync.join();
  if (routeSync.joinable()) routeSync.join();
  admin.stop();
  proxy.reset();
  return 1;
}

}  // namespace zerith
