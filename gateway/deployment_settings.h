// Settings of a deployment that are not command-line options: the web
// console's origin, the cookie domain and the default token list. Read from
// the environment once; the record is immutable afterwards.
#pragma once

#include <string>
#include <vector>

namespace zerith {

struct DeploymentSettings {
  std::string consoleOrigin;               // GATEWAY_CONSOLE_ORIGIN
  std::string cookieDomain;                // GATEWAY_COOKIE_DOMAIN
  std::vector<std::string> defaultTokens;  // GATEWAY_DEFAULT_TOKENS, comma-separated
};

inline constexpr char kDefaultConsoleOrigin[] = "https://console.example.com";
inline constexpr char kDefaultCookieDomain[] = ".example.com";

// Reads the three variables now. A set but empty origin or domain is kept as
// it is; empty entries of the token list are dropped, the others used verbatim.
DeploymentSettings readDeploymentSettings();

// The process-wide settings, read from the environment on first use.
// Thread-safe.
const DeploymentSettings& deploymentSettings();

}  // namespace zerith
