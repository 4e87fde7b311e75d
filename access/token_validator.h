// The token store: the set of bearer tokens the gateway accepts. Safe for
// concurrent access from multiple threads without external synchronisation:
// lookups share one reader-writer lock, a replacement takes it exclusively
// only to swap in a set built beforehand, so a lookup sees the whole old set or
// the whole new one and never waits for a copy.
#pragma once

#include <shared_mutex>
#include <string>
#include <unordered_set>
#include <vector>

namespace zerith {

class TokenValidator {
 public:
  // Starts with `initialTokens` (the deployment's default list).
  explicit TokenValidator(const std::vector<std::string>& initialTokens);
  TokenValidator(const TokenValidator&) = delete;
  TokenValidator& operator=(const TokenValidator&) = delete;

  // Exact, case-sensitive comparison of the whole text.
  bool validateToken(const std::string& token) const;

  // Replaces the whole set with `tokens`, moved in. The lock is held for the
  // swap alone; the old set is freed after it is released.
  void updateTokens(std::unordered_set<std::string> tokens);

 private:
  std::unordered_set<std::string> validTokens;  // guarded by mutex
  mutable std::shared_mutex mutex;
};

}  // namespace zerith
