// Settings of a deployment that are not command-line options: the web
// console's origin, the cookie domain, the default token list, the reuse of
// instance connections, the request body limit, the drain time, the session key file,
// the admin listener and the access log. Read from the environment once; the
// record is immutable afterwards.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/listen_address.h"

namespace zerith {

inline constexpr int kMaxInstanceKeepAlive = 10000;
inline constexpr std::uint64_t kDefaultMaxRequestBodyBytes = 100 * 1024 * 1024;
inline constexpr int kDefaultDrainSeconds = 30;

struct DeploymentSettings {
  std::string consoleOrigin;               // GATEWAY_CONSOLE_ORIGIN
  std::string cookieDomain;                // GATEWAY_COOKIE_DOMAIN
  std::vector<std::string> defaultTokens;  // GATEWAY_DEFAULT_TOKENS, comma-separated
  // GATEWAY_INSTANCE_KEEPALIVE: how many idle connections the process keeps
  // per instance address for reuse; 0: a new connection per forwarded request.
  int instanceKeepAlive = 0;
  // GATEWAY_MAX_WORKER_THREADS was set: it bounded a worker pool that the
  // gateway no longer has, and is ignored.
  bool maxWorkerThreadsIgnored = false;
  // GATEWAY_MAX_REQUEST_BODY_BYTES: larger request bodies are refused (413).
  std::uint64_t maxRequestBodyBytes = kDefaultMaxRequestBodyBytes;
  // GATEWAY_DRAIN_SECONDS: how long a SIGTERM waits for requests in progress.
  int drainSeconds = kDefaultDrainSeconds;
  // GATEWAY_SESSION_KEY_FILE: the keys that replicas share (see
  // crypto/session_key_file.h); empty (unset): a random key per process.
  std::string sessionKeyFile{};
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
// empty entries of the token list are dropped, the others used verbatim; the
// key file's name and the access log's destination are taken as they are
// (empty: none).
// Throws std::invalid_argument, with a message fit for the operator, when
// GATEWAY_INSTANCE_KEEPALIVE is set to anything but a whole number from 0 to
// 10000, GATEWAY_MAX_REQUEST_BODY_BYTES to anything but a whole number from 1
// to 2^53, GATEWAY_DRAIN_SECONDS to anything but a whole number from 1 to
// 3600, or GATEWAY_ADMIN_ADDRESS to anything but a numeric host and port; the
// empty text counts as unset.
DeploymentSettings readDeploymentSettings();

}  // namespace zerith
