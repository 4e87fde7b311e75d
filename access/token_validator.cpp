#include "access/token_validator.h"

#include <mutex>

namespace zerith {

TokenValidator::TokenValidator(const std::vector<std::string>& initialTokens)
    : validTokens(initialTokens.begin(), initialTokens.end()) {}

bool TokenValidator::validateToken(const std::string& token) const {
  std::shared_lock lock(mutex);
  return validTokens.count(token) != 0;
}

void TokenValidator::updateTokens(std::unordered_set<std::string> tokens) {
  {
    std::unique_lock lock(mutex);
    validTokens.swap(tokens);
  }
  // `tokens` holds the old set now and is freed on return, outside the lock.
}

}  // namespace zerith
