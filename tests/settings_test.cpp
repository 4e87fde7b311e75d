// Environment settings: the Supabase record and the deployment settings.
#include "gateway/settings.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "common/deployment_settings.h"

namespace zerith {
namespace {

// A null value means unset, which the tests keep apart from set but empty. The environment belongs
// to the whole process, so each case must set or unset every variable it depends on, and no other
// thread may read the environment meanwhile.
void setOrUnset(const char* name, const char* value) {
  if (value != nullptr) {
    setenv(name, value, 1);
  } else {
    unsetenv(name);
  }
}

TEST(SettingsTest, SupabaseConfigFromEnvironment) {
  struct Case {
    const char* url;
    const char* apiKey;
    const char* table;
    const char* func;
    SupabaseConfig expected;
    bool configured;
  };
  // Only unset variables get defaults, and blanks are not trimmed. The placeholder key is what
  // counts as not configured: with the URL unset, YOUR_API_KEY gives false but your_api_key gives
  // true, so the comparison is case-sensitive and a default URL alone does not matter.
  const Case cases[] = {
      {nullptr,
       nullptr,
       nullptr,
       nullptr,
       {"https://your-project.supabase.co", "YOUR_API_KEY", "bearer_tokens", "routes"},
       false},
      {"https://p.supabase.co", "key", "tokens", "join", {"https://p.supabase.co", "key", "tokens", "join"}, true},
      {"", "", "", "", {"", "", "", ""}, true},  // set but empty: kept, not defaulted
      {nullptr,
       "YOUR_API_KEY",
       nullptr,
       nullptr,
       {"https://your-project.supabase.co", "YOUR_API_KEY", "bearer_tokens", "routes"},
       false},
      {nullptr,
       "your_api_key",
       nullptr,
       nullptr,
       {"https://your-project.supabase.co", "your_api_key", "bearer_tokens", "routes"},
       true},
      {" https://x ", " k ", nullptr, nullptr, {" https://x ", " k ", "bearer_tokens", "routes"}, true},
  };
  for (const Case& c : cases) {
    setOrUnset("SUPABASE_URL", c.url);
    setOrUnset("SUPABASE_API_KEY", c.apiKey);
    setOrUnset("SUPABASE_TOKEN_TABLE", c.table);
    setOrUnset("SUPABASE_TOKEN_INSTANCE_JOIN_FUNC", c.func);
    SupabaseConfig config = readSupabaseConfig();
    EXPECT_EQ(config.url, c.expected.url);
    EXPECT_EQ(config.apiKey, c.expected.apiKey);
    EXPECT_EQ(config.tokenTable, c.expected.tokenTable);
    EXPECT_EQ(config.tokenInstanceJoinFunc, c.expected.tokenInstanceJoinFunc);
    EXPECT_EQ(isSupabaseConfigured(config), c.configured) << config.apiKey;
  }
}

TEST(SettingsTest, DeploymentSettingsFromEnvironment) {
  struct Case {
    const char* origin;
    const char* domain;
    const char* tokens;
    DeploymentSettings expected;
  };
  // The token list is split at commas and empty pieces are dropped, but blanks stay: ",a,,b ,"
  // gives "a" and "b " with its space, and a single space is a token.
  const Case cases[] = {
      {nullptr, nullptr, nullptr, {"https://console.example.com", ".example.com", {}}},
      {"https://c.test", ".c.test", "a,b,c", {"https://c.test", ".c.test", {"a", "b", "c"}}},
      {"", "", "", {"", "", {}}},
      {nullptr, nullptr, ",a,,b ,", {"https://console.example.com", ".example.com", {"a", "b "}}},
      {nullptr, nullptr, " ", {"https://console.example.com", ".example.com", {" "}}},
  };
  for (const Case& c : cases) {
    setOrUnset("GATEWAY_CONSOLE_ORIGIN", c.origin);
    setOrUnset("GATEWAY_COOKIE_DOMAIN", c.domain);
    setOrUnset("GATEWAY_DEFAULT_TOKENS", c.tokens);
    DeploymentSettings settings = readDeploymentSettings();
    EXPECT_EQ(settings.consoleOrigin, c.expected.consoleOrigin);
    EXPECT_EQ(settings.cookieDomain, c.expected.cookieDomain);
    EXPECT_EQ(settings.defaultTokens, c.expected.defaultTokens);
  }
}

TEST(SettingsTest, InstanceKeepAlive) {
  // Empty counts as unset here, and both ends of the accepted range, 0 and 10000, are covered.
  const std::pair<const char*, int> valid[] = {{nullptr, 0}, {"", 0}, {"0", 0}, {"1", 1}, {"64", 64}, {"10000", 10000}};
  for (const auto& [text, expected] : valid) {
    setOrUnset("GATEWAY_INSTANCE_KEEPALIVE", text);
    EXPECT_EQ(readDeploymentSettings().instanceKeepAlive, expected) << (text ? text : "(unset)");
  }
  // Signs, leading blanks and trailing letters are refused and not skipped, 10001 is one past the
  // limit, and the last number is too large for 64 bits.
  for (const char* text : {"-1", "abc", "12x", " 8", "+8", "10001", "99999999999999999999"}) {
    setOrUnset("GATEWAY_INSTANCE_KEEPALIVE", text);
    EXPECT_THROW(readDeploymentSettings(), std::invalid_argument) << text;
  }
  // readDeploymentSettings reads all the settings at once, so the bad value left by the loop would
  // make it throw in every later test of this process.
  unsetenv("GATEWAY_INSTANCE_KEEPALIVE");
}

// The setting of the worker pool that the gateway no longer has is accepted
// whatever it says, and noted so that start-up can say it is ignored.
TEST(SettingsTest, RetiredMaxWorkerThreadsIsNotedAndIgnored) {
  // "abc" must not throw, unlike in the settings still in use, and an empty value is not noted.
  const std::pair<const char*, bool> cases[] = {{nullptr, false}, {"", false}, {"64", true}, {"abc", true}};
  for (const auto& [text, ignored] : cases) {
    setOrUnset("GATEWAY_MAX_WORKER_THREADS", text);
    EXPECT_EQ(readDeploymentSettings().maxWorkerThreadsIgnored, ignored) << (text ? text : "(unset)");
  }
  unsetenv("GATEWAY_MAX_WORKER_THREADS");
}

TEST(SettingsTest, MaxRequestBodyBytes) {
  // 5000000000 is more than 32 bits can hold, so a narrower type on the way would change it.
  const std::pair<const char*, std::uint64_t> valid[] = {
      {nullptr, kDefaultMaxRequestBodyBytes}, {"", kDefaultMaxRequestBodyBytes}, {"1", 1}, {"5000000000", 5000000000}};
  for (const auto& [text, expected] : valid) {
    setOrUnset("GATEWAY_MAX_REQUEST_BODY_BYTES", text);
    EXPECT_EQ(readDeploymentSettings().maxRequestBodyBytes, expected) << (text ? text : "(unset)");
  }
  // Zero is refused, so it cannot stand for "no limit". The last number fits in 64 bits and is
  // still refused, so the upper limit lies below it.
  for (const char* text : {"0", "-1", "1e6", "9007199254740993"}) {
    setOrUnset("GATEWAY_MAX_REQUEST_BODY_BYTES", text);
    EXPECT_THROW(readDeploymentSettings(), std::invalid_argument) << text;
  }
  unsetenv("GATEWAY_MAX_REQUEST_BODY_BYTES");
}

TEST(SettingsTest, SessionKeyFileNameIsTakenAsItIs) {
  // The trailing space in "keys " survives, and the test creates neither file, so reading the
  // settings does not depend on their being there.
  const std::pair<const char*, const char*> cases[] = {
      {nullptr, ""},
      {"", ""},
      {"/etc/zerith-gateway/session.keys", "/etc/zerith-gateway/session.keys"},
      {"keys ", "keys "}};
  for (const auto& [text, expected] : cases) {
    setOrUnset("GATEWAY_SESSION_KEY_FILE", text);
    EXPECT_EQ(readDeploymentSettings().sessionKeyFile, expected) << (text ? text : "(unset)");
  }
  unsetenv("GATEWAY_SESSION_KEY_FILE");
}

TEST(SettingsTest, AdminAddressAndAccessLog) {
  // Clears what the surroundings may have set, so that the first read shows the defaults.
  unsetenv("GATEWAY_ADMIN_ADDRESS");
  unsetenv("GATEWAY_ACCESS_LOG");
  DeploymentSettings unset = readDeploymentSettings();
  EXPECT_FALSE(unset.adminAddress.has_value());
  EXPECT_EQ(unset.accessLog, "");

  // The brackets only separate an IPv6 host from its port: the host comes back as ::1, without
  // them.
  setenv("GATEWAY_ADMIN_ADDRESS", "[::1]:9901", 1);
  setenv("GATEWAY_ACCESS_LOG", "-", 1);
  DeploymentSettings set = readDeploymentSettings();
  ASSERT_TRUE(set.adminAddress.has_value());
  EXPECT_EQ(set.adminAddress->host, "::1");
  EXPECT_EQ(set.adminAddress->port, 9901);
  EXPECT_EQ(set.accessLog, kAccessLogToStandardOutput);

  setenv("GATEWAY_ADMIN_ADDRESS", "", 1);  // empty: none, like unset
  EXPECT_FALSE(readDeploymentSettings().adminAddress.has_value());
  // A host name, a port without a host, and port 0 are each refused.
  for (const char* text : {"localhost:9901", "9901", "127.0.0.1:0"}) {
    setenv("GATEWAY_ADMIN_ADDRESS", text, 1);
    try {
      readDeploymentSettings();
      // Reached only if nothing was thrown. The exception is caught by hand because its whole text
      // is compared, including the rejected value at its end.
      ADD_FAILURE() << text;
    } catch (const std::invalid_argument& error) {
      EXPECT_EQ(std::string(error.what()),
                std::string("Invalid GATEWAY_ADMIN_ADDRESS (expected a numeric host and port, such as "
                            "127.0.0.1:9901 or [::1]:9901): ") +
                    text);
    }
  }
  // The last address tried is invalid and would make later reads of the settings throw.
  unsetenv("GATEWAY_ADMIN_ADDRESS");
  unsetenv("GATEWAY_ACCESS_LOG");
}

}  // namespace
}  // namespace zerith
