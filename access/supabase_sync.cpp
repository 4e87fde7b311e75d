#include "access/supabase_sync.h"

#include <cerrno>
#include <ctime>
#include <exception>
#include <iostream>
#include <optional>
#include <stdexcept>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "access/token_validator.h"
#include "common/output_line.h"

namespace zerith {

namespace {

constexpr char kHttpsScheme[] = "https://";
constexpr int kSupabasePort = 443;
constexpr int kConnectTimeoutSeconds = 10;
constexpr int kReadTimeoutSeconds = 30;
constexpr int kRefreshWaitRounds = 60;

struct SupabaseTarget {
  std::string host;
  std::string basePath;
};

// Splits "https://host/base" at the first "/" after the scheme; a port in the
// URL stays part of the host text.
SupabaseTarget splitUrl(const std::string& url) {
  const std::size_t schemeLength = sizeof kHttpsScheme - 1;
  std::size_t slash = url.find('/', schemeLength);
  if (slash == std::string::npos) return {url.substr(schemeLength), std::string()};
  return {url.substr(schemeLength, slash - schemeLength), url.substr(slash)};
}

// GET of `suffix` below the project URL. Writes the status line itself and
// returns the body of a 200 answer, or nothing.
std::optional<std::string> fetchFromSupabase(const SupabaseConfig& config, const std::string& suffix,
                                             const char* noun) {
  SupabaseTarget target = splitUrl(config.url);
  // Left at the library's defaults, the client verifies the certificate chain
  // and the host name against OpenSSL's default verify paths, so the system
  // trust store applies and SSL_CERT_FILE or SSL_CERT_DIR can replace it.
  httplib::SSLClient client(target.host, kSupabasePort);
  client.set_connection_timeout(kConnectTimeoutSeconds, 0);
  client.set_read_timeout(kReadTimeoutSeconds, 0);
  httplib::Headers headers{
      {"apikey", config.apiKey},
      {"Authorization", "Bearer " + config.apiKey},
      {"Content-Type", "application/json"},
  };
  httplib::Result result = client.Get(target.basePath + suffix, headers);
  if (!result || result->status != 200) {
    writeLine(std::cerr, std::string("Failed to fetch ") + noun + " from Supabase. Status: " +
                             (result ? std::to_string(result->status) : std::string("No response")));
    return std::nullopt;
  }
  return std::move(result->body);
}

// The rows of a reply: an array's elements, an object's member values in
// name order, nothing for null, a scalar as itself.
std::vector<nlohmann::json> replyElements(const nlohmann::json& reply) {
  if (reply.is_null()) return {};
  if (reply.is_array()) return reply.get<std::vector<nlohmann::json>>();
  if (reply.is_object()) {
    std::vector<nlohmann::json> values;
    for (const auto& [name, value] : reply.items()) values.push_back(value);  // std::map order
    return values;
  }
  return {reply};
}

const std::string& requireStringMember(const nlohmann::json& row, const char* name) {
  if (!row.is_object()) throw std::runtime_error("row is not an object");
  return row.at(name).get_ref<const std::string&>();
}

bool startsWithHttps(const std::string& url) { return url.compare(0, sizeof kHttpsScheme - 1, kHttpsScheme) == 0; }

void waitForNextRefresh(const std::atomic<bool>* running) {
  for (int round = 0; round < kRefreshWaitRounds && running->load(); ++round) {
    timespec remaining{1, 0};
    while (nanosleep(&remaining, &remaining) == -1 && errno == EINTR) {
    }
  }
}

template <typename Load>
void refreshLoop(const std::atomic<bool>* running, Load load, const char* refreshingLine, const char* failedLine) {
  load();
  while (running->load()) {
    waitForNextRefresh(running);
    if (!running->load()) break;
    writeLine(std::cout, refreshingLine);
    if (!load()) writeLine(std::cerr, failedLine);
  }
}

}  // namespace

std::unordered_set<std::string> parseTokenReply(const std::string& body) {
  std::unordered_set<std::string> tokens;
  for (const nlohmann::json& row : replyElements(nlohmann::json::parse(body))) {
    tokens.insert(requireStringMember(row, "token"));
  }
  return tokens;
}

RouteMap parseRouteReply(const std::string& body) {
  RouteMap routes;
  for (const nlohmann::json& row : replyElements(nlohmann::json::parse(body))) {
    const std::string& token = requireStringMember(row, "token");
    const std::string& instanceId = requireStringMember(row, "instance_id");
    const std::string& localAddress = requireStringMember(row, "local_address");
    routes[instanceId] = RouteInfo{token, localAddress};
  }
  return routes;
}

bool fetchTokensFromSupabase(TokenValidator* tokens, const SupabaseConfig* config) {
  if (!startsWithHttps(config->url)) {
    writeLine(std::cerr, "Invalid Supabase URL: must start with https://");
    return false;
  }
  try {
    std::optional<std::string> body =
        fetchFromSupabase(*config, "/rest/v1/" + config->tokenTable + "?select=token", "tokens");
    if (!body) return false;
    std::unordered_set<std::string> loaded = parseTokenReply(*body);
    if (loaded.empty()) {
      writeLine(std::cerr, "No valid tokens found in Supabase response");
      return false;
    }
    tokens->updateTokens(loaded);
    writeLine(std::cout, "Successfully loaded " + std::to_string(loaded.size()) + " tokens from Supabase");
    return true;
  } catch (const std::exception& error) {
    writeLine(std::cerr, std::string("Exception while fetching tokens from Supabase: ") + error.what());
    return false;
  }
}

bool fetchRoutesFromSupabase(AddressRouter* routes, const SupabaseConfig* config) {
  if (!startsWithHttps(config->url)) {
    writeLine(std::cerr, "Invalid Supabase URL: must start with https://");
    return false;
  }
  try {
    std::optional<std::string> body =
        fetchFromSupabase(*config, "/rest/v1/rpc/" + config->tokenInstanceJoinFunc, "routes");
    if (!body) return false;
    RouteMap loaded = parseRouteReply(*body);
    if (loaded.empty()) {
      writeLine(std::cerr, "No valid routes found in Supabase response");
      return false;
    }
    routes->updateRoutes(loaded);
    writeLine(std::cout, "Successfully loaded " + std::to_string(loaded.size()) + " routes from Supabase");
    return true;
  } catch (const std::exception& error) {
    writeLine(std::cerr, std::string("Exception while fetching routes from Supabase: ") + error.what());
    return false;
  }
}

void tokenSyncLoop(TokenValidator* tokens, const SupabaseConfig* config, const std::atomic<bool>* running) {
  refreshLoop(
      running, [&] { return fetchTokensFromSupabase(tokens, config); }, "Refreshing tokens from Supabase...",
      "Failed to refresh tokens, keeping existing tokens");
}

void routeSyncLoop(AddressRouter* routes, const SupabaseConfig* config, const std::atomic<bool>* running) {
  refreshLoop(
      running, [&] { return fetchRoutesFromSupabase(routes, config); }, "Refreshing routes from Supabase...",
      "Failed to refresh routes, keeping existing routes");
}

}  // namespace zerith
