// Loads the accepted tokens and the instance routes from the Supabase REST
// interface, at start and then about once a minute, each on a thread of its
// own. A load reads every row, page by page, and then replaces the whole store
// or table, or changes nothing and writes one line on standard error (and,
// when no answer came, a second line with the cause). The fetch and loop
// functions let no exception out.
#pragma once

#include <atomic>
#include <cstddef>
#include <optional>
#include <string>
#include <unordered_set>

#include "access/address_router.h"
#include "common/supabase_config.h"

namespace zerith {

class Metrics;
class TokenValidator;

// Rows asked for per request: Supabase's default max_rows, the most that a
// project answers at once unless its owner changed it.
inline constexpr std::size_t kSupabasePageRows = 1000;

// Where a project's REST interface lives, from "https://host[:port][/base]".
struct SupabaseTarget {
  std::string host;  // an IPv6 literal without its brackets
  int port = 443;
  std::string basePath;  // "" or "/base", never ending in "/"
};

// Throws std::invalid_argument for a URL that does not start with
// "https://", has no host, an unclosed "[" or a port that is not 1 to 65535.
SupabaseTarget splitSupabaseUrl(const std::string& url);

// The total after the "/" of a Content-Range answer ("0-999/2500",
// "*/0"); nothing when it is "*" or the header is not of that form.
std::optional<std::size_t> contentRangeTotal(const std::string& contentRange);

// The steps between a page's body and the loaded set or table. The rows of a
// reply are an array's elements, an object's member values, nothing for null,
// or a scalar on its own. Both throw (a JSON error or std::runtime_error) for
// a body that is not JSON and for a row that is not an object with string
// members "token" (and "instance_id", "local_address"); of routes with the
// same instance id the last row counts.
std::unordered_set<std::string> parseTokenReply(const std::string& body);
RouteMap parseRouteReply(const std::string& body);

// True when the store was replaced with a non-empty token set. `metrics` may
// be null; otherwise the load is recorded there, as a good one also when it
// is the table's first answer and holds no rows (what readiness waits for).
bool fetchTokensFromSupabase(TokenValidator* tokens, const SupabaseConfig* config, Metrics* metrics);

// True when the table was replaced with a non-empty route map.
bool fetchRoutesFromSupabase(AddressRouter* routes, const SupabaseConfig* config, Metrics* metrics);

// Thread entries: one load at once, then one after each wait of up to 60 s,
// until *running reads false. Every argument must outlive the thread.
void tokenSyncLoop(TokenValidator* tokens, const SupabaseConfig* config, const std::atomic<bool>* running,
                   Metrics* metrics);
void routeSyncLoop(AddressRouter* routes, const SupabaseConfig* config, const std::atomic<bool>* running,
                   Metrics* metrics);

}  // namespace zerith
