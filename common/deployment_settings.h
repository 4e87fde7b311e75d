// Settings of a deployment that are not command-line options: the web
// console's origin, the cookie domain, the default token list, the worker
// pool's limit, the admin listener and the access log. Read from the
// environment once; the record is immutable afterwards.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/listen_address.h"

namespace zerith {

struct DeploymentSettings {
  std::string consoleOrigin;               // GATEWAY_CONSOLE_ORIGIN
  std::string cookieDomain;                // GATEWAY_COOKIE_DOMAIN
  std::vector<std::string> defaultTokens;  // GATEWAY_DEFAULT_TOKENS, comma-separated
  // GATEWAY_MAX_WORKER_THREADS: how far the worker pool may grow beyond one
  // thread per processor while connections wait; 0 (unset) keeps it fixed.
  int maxWorkerThreads = 0;
  // GATEWAY_ADMIN_ADDRESS: where the admin listener (liveness, readiness,
  // metrics) serves; none when unset or empty.
  std::optional<ListenAddress> adminAddress{};
  // GATEWAY_ACCESS_LOG: kAccessLogToStandardOutput, or a file to append to;
  // empty (unset): no access log.
  std::string accessLog{};
};

inline constexpr char kAccessLogToStandardOutput[] = "-";

inline constexpr char kDefaultConsoleOrigin[] = "https://console.example.com";
inline constexpr char kDefaultCookieDomain[] = ".example.com";

// Reads the variables now. A set but empty origin or domain is kept as it is;
// empty entries of the token list are dropped, the others used verbatim.
// Throws std::invalid_argument, with a message fit for the operator, when
// GATEWAY_MAX_WORKER_THREADS is set to anything but a whole number from 1 to
// 10000 (or the empty text), or GATEWAY_ADMIN_ADDRESS to anything but a
// numeric host and port (or the empty text).
DeploymentSettings readDeploymentSettings();

}  // namespace zerith
