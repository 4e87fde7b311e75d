// Loads the accepted tokens and the instance routes from the Supabase REST
// interface, at start and then about once a minute, each on a thread of its
// own. A load replaces the whole store or table, or changes nothing and
// writes one line on standard error. No function here lets an exception out.
#pragma once

#include <atomic>

#include "gateway/settings.h"

namespace zerith {

class TokenValidator;
class AddressRouter;

// True when the store was replaced with a non-empty token set.
bool fetchTokensFromSupabase(TokenValidator* tokens, const SupabaseConfig* config);

// True when the table was replaced with a non-empty route map.
bool fetchRoutesFromSupabase(AddressRouter* routes, const SupabaseConfig* config);

// Thread entries: one load at once, then one after each wait of up to 60 s,
// until *running reads false. Every argument must outlive the thread.
void tokenSyncLoop(TokenValidator* tokens, const SupabaseConfig* config, const std::atomic<bool>* running);
void routeSyncLoop(AddressRouter* routes, const SupabaseConfig* config, const std::atomic<bool>* running);

}  // namespace zerith
