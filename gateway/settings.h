// The gateway's command line and its Supabase environment settings.
#pragma once

#include <string>
#include <vector>

#include "common/supabase_config.h"

namespace zerith {

// Reads SUPABASE_URL, SUPABASE_API_KEY, SUPABASE_TOKEN_TABLE and
// SUPABASE_TOKEN_INSTANCE_JOIN_FUNC. A set variable is used unchanged, even
// when empty; an unset one takes its default.
SupabaseConfig readSupabaseConfig();

// Where the gateway listens: every IPv4 interface, on the port of --port.
inline constexpr char kListenAddress[] = "0.0.0.0";

struct CommandLineSettings {
  std::string backendsFile;  // empty: the three default backends
  int port = 8080;
  std::string certificateFile;
  std::string keyFile;
  bool check = false;  // --check: check the configuration instead of serving

  bool servesTls() const { return !certificateFile.empty() && !keyFile.empty(); }
};

// Parses argv. --help (the options, then every environment variable with its
// default) and --version print and end the process with status 0;
// a bad command line, a port outside 1 to 65535 included, prints the error and
// the help text on standard error and ends the process with status 1.
CommandLineSettings parseCommandLine(int argc, const char* const argv[]);

}  // namespace zerith
