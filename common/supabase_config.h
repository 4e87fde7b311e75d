// The Supabase connection settings, filled once from the environment before
// any thread starts and read-only afterwards.
#pragma once

#include <string>

namespace zerith {

struct SupabaseConfig {
  std::string url;
  std::string apiKey;
  std::string tokenTable;
  std::string tokenInstanceJoinFunc;
};

// An API key equal to this text means that Supabase is not configured.
inline constexpr char kApiKeyPlaceholder[] = "YOUR_API_KEY";
inline constexpr char kPlaceholderProjectUrl[] = "https://your-project.supabase.co";

inline bool isSupabaseConfigured(const SupabaseConfig& config) { return config.apiKey != kApiKeyPlaceholder; }

}  // namespace zerith
