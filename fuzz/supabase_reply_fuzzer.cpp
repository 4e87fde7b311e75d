// Reads arbitrary bytes as the body of a token reply and of a route reply.
// Either step gives a result or throws a std::exception, never anything else;
// a body the JSON parser refuses is always refused; and writing a result back
// as a plain array of rows and reading it again gives the same set or table.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "access/supabase_sync.h"
#include "fuzz/fuzz_check.h"

namespace {

bool isJson(const std::string& text) { return nlohmann::json::accept(text); }

void checkTokens(const std::string& body) {
  std::unordered_set<std::string> tokens;
  try {
    tokens = zerith::parseTokenReply(body);
  } catch (const std::exception&) {
    return;
  }
  FUZZ_CHECK(isJson(body));
  nlohmann::json rows = nlohmann::json::array();
  for (const std::string& token : tokens) rows.push_back({{"token", token}});
  FUZZ_CHECK(zerith::parseTokenReply(rows.dump()) == tokens);
}

void checkRoutes(const std::string& body) {
  zerith::RouteMap routes;
  try {
    routes = zerith::parseRouteReply(body);
  } catch (const std::exception&) {
    return;
  }
  FUZZ_CHECK(isJson(body));
  nlohmann::json rows = nlohmann::json::array();
  for (const auto& [instanceId, route] : routes) {
    rows.push_back({{"token", route.token}, {"instance_id", instanceId}, {"local_address", route.localAddress}});
  }
  zerith::RouteMap again = zerith::parseRouteReply(rows.dump());
  FUZZ_CHECK(again.size() == routes.size());
  for (const auto& [instanceId, route] : routes) {
    auto found = again.find(instanceId);
    FUZZ_CHECK(found != again.end());
    FUZZ_CHECK(found->second.token == route.token && found->second.localAddress == route.localAddress);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  checkTokens(body);
  checkRoutes(body);
  return 0;
}
