// The gateway's command line and its Supabase environment settings.
#pragma once

#include <string>
#include <vector>

namespace zerith {

// Supabase connection settings, filled once from the environment before any
// thread starts and read-only afterwards.
struct SupabaseConfig {
  std::string url;
  std::string apiKey;
  std::string tokenTable;
  std::string tokenInstanceJoinFunc;
};

// An API key equal to this text means that Supabase is not configured.
inline constexpr char kApiKeyPlaceholder[] = "YOUR_API_KEY";
inline constexpr char kPlaceholderProjectUrl[] = "https://your-project.supabase.co";

// Reads SUPABASE_URL, SUPABASE_API_KEY, SUPABASE_TOKEN_TABLE and
// SUPABASE_TOKEN_INSTANCE_JOIN_FUNC. A set variable is used unchanged, even
// when empty; an unset one takes its default.
SupabaseConfig readSupabaseConfig();

bool isSupabaseConfigured(const SupabaseConfig& config);

struct CommandLineSettings {
  std::string backendsFile;  // empty: the three default backends
  int port = 8080;
  std::string certificateFile;
  std::string keyFile;

  bool servesTls() const { return !certificateFile.empty() && !keyFile.empty(); }
};

// Parses argv. --help and --version print and end the process with status 0;
// a bad command line prints the error and the help text on standard error and
// ends the process with status 1.
CommandLineSettings parseCommandLine(int argc, const char* const argv[]);

}  // namespace zerith
