/*
 * Checks that a TokenValidator accepts exact matches from its current set, that an update replaces
 * the set as a whole, and that lookups on another thread do not see a half-made replacement.
 */
#include "access/token_validator.h"
#include "common/deployment_settings.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace zerith {
namespace {

TEST(TokenValidatorTest, AcceptsExactlyTheInitialTokens) {
  TokenValidator store({"alpha", "beta", "alpha", ""});
  struct Case {
    const char* token;
    bool accepted;
  };
  const Case cases[] = {
      {"alpha", true}, {"beta", true},   {"", true},       // the empty text is an ordinary member
      {"Alpha", false}, {"alpha ", false}, {" alpha", false}, {"alph", false}, {"gamma", false},
  };
  for (const Case& c : cases) EXPECT_EQ(store.validateToken(c.token), c.accepted) << '"' << c.token << '"';
}

TEST(TokenValidatorTest, UpdateReplacesTheWholeSet) {
  TokenValidator store({"default-1", "default-2"});
  store.updateTokens({"loaded"});
  EXPECT_FALSE(store.validateToken("default-1"));
  EXPECT_FALSE(store.validateToken("default-2"));
  EXPECT_TRUE(store.validateToken("loaded"));
  store.updateTokens({"loaded"});
  EXPECT_TRUE(store.validateToken("loaded"));
  // The explicit length of 8 keeps the text after the NUL; the plain literal would stop at "nul",
  // which must not match.
  store.updateTokens({std::string("nul\0byte", 8)});
  EXPECT_TRUE(store.validateToken(std::string("nul\0byte", 8)));
  EXPECT_FALSE(store.validateToken("nul"));
}

TEST(TokenValidatorTest, UnsetDeploymentTokenListBuildsNothingIn) {
  // The settings are read from the environment, so this test holds only where that variable is
  // unset.
  TokenValidator store(readDeploymentSettings().defaultTokens);  // GATEWAY_DEFAULT_TOKENS unset here
  EXPECT_FALSE(store.validateToken(""));
  EXPECT_FALSE(store.validateToken("YOUR_API_KEY"));
}

TEST(TokenValidatorTest, LookupsDuringReplacementNeverSeeAPartialSet) {
  // "shared" is in both sets; a replacement that cleared and refilled the
  // store in steps would let a lookup miss it.
  std::unordered_set<std::string> oldSet{"shared"}, newSet{"shared"};
  for (int i = 0; i < 500; ++i) {
    oldSet.insert("old-" + std::to_string(i));
    newSet.insert("new-" + std::to_string(i));
  }
  TokenValidator store(std::vector<std::string>(oldSet.begin(), oldSet.end()));
  std::atomic<bool> done{false};
  std::thread writer([&] {
    // Even rounds install newSet and odd rounds oldSet, so the contents really change each time
    // while "shared" stays a member.
    for (int round = 0; round < 500; ++round) store.updateTokens(round % 2 ? oldSet : newSet);
    done = true;
  });
  // A plain counter is enough, as only this thread touches it; the atomic `done` ends the loop
  // after the last update.
  long misses = 0;
  while (!done) {
    if (!store.validateToken("shared")) ++misses;
  }
  writer.join();
  EXPECT_EQ(misses, 0);
}

}  // namespace
}  // namespace zerith
