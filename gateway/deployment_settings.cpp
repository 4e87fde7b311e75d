/*
 * Collects the deployment's settings from environment variables, with built-in defaults for unset
 * ones. readDeploymentSettings reads them afresh on each call, while deploymentSettings keeps the
 * result of its first call, so later changes to the environment don't show there.
 */
#include "gateway/deployment_settings.h"

#include <cstdlib>

namespace zerith {

namespace {

std::string envOr(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string(value) : std::string(fallback);
}

std::vector<std::string> splitTokenList(const std::string& list) {
  std::vector<std::string> tokens;
  std::string::size_type start = 0;
  // For "a,,b" start goes 0, 2, 3: the empty middle entry is dropped, and start 5 ends the loop.
  while (start <= list.size()) {
    std::string::size_type comma = list.find(',', start);
    if (comma == std::string::npos) comma = list.size();
    if (comma > start) tokens.push_back(list.substr(start, comma - start));
    start = comma + 1;
  }
  return tokens;
}

}  // namespace

DeploymentSettings readDeploymentSettings() {
  DeploymentSettings settings;
  settings.consoleOrigin = envOr("GATEWAY_CONSOLE_ORIGIN", kDefaultConsoleOrigin);
  settings.cookieDomain = envOr("GATEWAY_COOKIE_DOMAIN", kDefaultCookieDomain);
  settings.defaultTokens = splitTokenList(envOr("GATEWAY_DEFAULT_TOKENS", ""));
  return settings;
}

const DeploymentSettings& deploymentSettings() {
  static const DeploymentSettings settings = readDeploymentSettings();
  return settings;
}

}  // namespace zerith
