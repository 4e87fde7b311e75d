/*
 * Builds the settings record from environment variables, one field after another. Each variable is
 * fetched as text by envOr(), then kept as it is, split into tokens, or checked and converted. The
 * first bad value throws, so a caller gets either a complete record or none. Nothing here locks
 * the environment, so no other thread may change it during the read.
 */
#include "common/deployment_settings.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>

namespace zerith {

namespace {

// Only an unset variable gives the fallback; a set but empty one gives the empty string. The
// result is a copy, so it does not depend on later changes to the environment.
std::string envOr(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string(value) : std::string(fallback);
}

std::vector<std::string> splitTokenList(const std::string& list) {
  std::vector<std::string> tokens;
  std::string::size_type start = 0;
  // "a,,b," gives "a" and "b": the empty stretch between the commas and the one after the last
  // comma fail the comma > start test. The last entry ends at list.size(), and the step past it
  // ends the loop. Spaces are not trimmed.
  while (start <= list.size()) {
    std::string::size_type comma = list.find(',', start);
    if (comma == std::string::npos) comma = list.size();
    if (comma > start) tokens.push_back(list.substr(start, comma - start));
    start = comma + 1;
  }
  return tokens;
}

// A whole number from 1 to `limit` in decimal digits; the empty text gives
// `fallback`.
std::uint64_t parseWholeNumber(const char* name, const std::string& text, std::uint64_t limit, std::uint64_t fallback,
                               std::uint64_t minimum = 1) {
  // The fallback is returned without a range check, so callers must pass one that suits them.
  if (text.empty()) return fallback;
  char* end = nullptr;
  // strtoull reports overflow through errno but does not clear it on success, so an older error
  // would otherwise be taken for this one.
  errno = 0;
  unsigned long long value = std::strtoull(text.c_str(), &end, 10);
  // The end check rejects trailing text such as "30s". The first-digit check is needed because
  // strtoull skips leading spaces and accepts a sign, wrapping negative numbers:
  // "-18446744073709551615" would come out as 1.
  if (errno != 0 || *end != '\0' || !std::isdigit(static_cast<unsigned char>(text[0])) || value < minimum ||
      value > limit) {
    throw std::invalid_argument(std::string("Invalid ") + name + " (expected " + std::to_string(minimum) + " to " +
                                std::to_string(limit) + "): " + text);
  }
  return value;
}

std::optional<ListenAddress> parseAdminAddress(const std::string& text) {
  // Empty text means no admin listener, while text that does not parse stops the read instead of
  // quietly turning the listener off.
  if (text.empty()) return std::nullopt;
  std::optional<ListenAddress> address = parseListenAddress(text);
  if (!address) {
    throw std::invalid_argument(
        "Invalid GATEWAY_ADMIN_ADDRESS (expected a numeric host and port, such as "
        "127.0.0.1:9901 or [::1]:9901): " +
        text);
  }
  return address;
}

}  // namespace

DeploymentSettings readDeploymentSettings() {
  DeploymentSettings settings;
  settings.consoleOrigin = envOr("GATEWAY_CONSOLE_ORIGIN", kDefaultConsoleOrigin);
  settings.cookieDomain = envOr("GATEWAY_COOKIE_DOMAIN", kDefaultCookieDomain);
  settings.defaultTokens = splitTokenList(envOr("GATEWAY_DEFAULT_TOKENS", ""));
  // The last two arguments are the fallback and the minimum, both 0, so an explicit "0" is
  // accepted here, unlike in the other numeric settings. The upper limit keeps the value within
  // int.
  settings.instanceKeepAlive = static_cast<int>(parseWholeNumber(
      "GATEWAY_INSTANCE_KEEPALIVE", envOr("GATEWAY_INSTANCE_KEEPALIVE", ""), kMaxInstanceKeepAlive, 0, 0));
  // Any non-empty text sets this, even one that is not a number, because the value is never
  // parsed.
  settings.maxWorkerThreadsIgnored = !envOr("GATEWAY_MAX_WORKER_THREADS", "").empty();
  settings.maxRequestBodyBytes =
      parseWholeNumber("GATEWAY_MAX_REQUEST_BODY_BYTES", envOr("GATEWAY_MAX_REQUEST_BODY_BYTES", ""),
                       std::uint64_t{1} << 53, kDefaultMaxRequestBodyBytes);
  settings.drainSeconds = static_cast<int>(
      parseWholeNumber("GATEWAY_DRAIN_SECONDS", envOr("GATEWAY_DRAIN_SECONDS", ""), 3600, kDefaultDrainSeconds));
  settings.sessionKeyFile = envOr("GATEWAY_SESSION_KEY_FILE", "");
  settings.adminAddress = parseAdminAddress(envOr("GATEWAY_ADMIN_ADDRESS", ""));
  settings.accessLog = envOr("GATEWAY_ACCESS_LOG", "");
  return settings;
}

}  // namespace zerith
