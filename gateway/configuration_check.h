// `zerith-gateway --check`, as `nginx -t` is for nginx: reads the command
// line, the environment, the TLS certificate and key, the backend list file,
// the session key file, the admin address and the access log as start-up
// does, with the same code, and says what it found. It listens on nothing
// and does not call Supabase. Also the checks that start-up shares with it.
#pragma once

#include <optional>
#include <string>

#include "common/listen_address.h"
#include "common/supabase_config.h"
#include "gateway/settings.h"

namespace zerith {

// The line that refuses an admin address whose listener would receive the
// gateway's own connections, or the other way round; nothing when it is
// apart (or unset).
std::optional<std::string> adminAddressConflict(const std::optional<ListenAddress>& adminAddress, int port);

// The warning for a configured key whose loads go to the placeholder URL
// (SUPABASE_URL unset), or nothing.
std::optional<std::string> placeholderUrlWarning(const SupabaseConfig& supabase);

// Runs every check, each whether or not another failed. What was found goes
// to standard output, each fault to standard error in the words start-up
// would use; the last line says whether the configuration holds. Returns the
// exit status: 0 when it does, 1 otherwise.
int checkConfiguration(const CommandLineSettings& options);

}  // namespace zerith
