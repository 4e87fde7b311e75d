// Loads the accepted tokens and the instance routes from the Supabase REST
// interface, at start and then about once a minute, each on a thread of its
// own. A load replaces the whole store or table, or changes nothing and
// writes one line on standard error. The fetch and loop functions let no
// exception out.
#pragma once

#include <atomic>
#include <string>
#include <unordered_set>

#include "access/address_router.h"
#include "common/supabase_config.h"

namespace zerith {

class TokenValidator;

// The steps between a 200 answer's body and the loaded set or table. The rows
// of a reply are an array's elements, an object's member values, nothing for
// null, or a scalar on its own. Both throw (a JSON error or
// std::runtime_error) for a body that is not JSON and for a row that is not an
// object with string members "token" (and "instance_id", "local_address");
// of routes with the same instance id the last row counts.
std::unordered_set<std::string> parseTokenReply(const std::string& body);
RouteMap parseRouteReply(const std::string& body);

// True when the store was replaced with a non-empty token set.
bool fetchTokensFromSupabase(TokenValidator* tokens, const SupabaseConfig* config);

// True when the table was replaced with a non-empty route map.
bool fetchRoutesFromSupabase(AddressRouter* routes, const SupabaseConfig* config);

// Thread entries: one load at once, then one after each wait of up to 60 s,
// until *running reads false. Every argument must outlive the thread.
void tokenSyncLoop(TokenValidator* tokens, const SupabaseConfig* config, const std::atomic<bool>* running);
void routeSyncLoop(AddressRouter* routes, const SupabaseConfig* config, const std::atomic<bool>* running);

}  // namespace zerith
