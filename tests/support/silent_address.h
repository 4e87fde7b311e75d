// An address whose connection attempts go unanswered: a listener that never
// accepts, with its accept queue full, so the kernel drops every further SYN.
// Not thread-safe; owns its descriptors.
#pragma once

#include <string>
#include <vector>

namespace zerith::testing {

class SilentAddress {
 public:
  // Throws std::runtime_error when it cannot listen, or attempts do not hang.
  SilentAddress(const std::string& host, int port);
  ~SilentAddress();
  SilentAddress(const SilentAddress&) = delete;
  SilentAddress& operator=(const SilentAddress&) = delete;

 private:
  int listenerFd = -1;
  std::vector<int> fillers;  // connections that fill the accept queue
};

}  // namespace zerith::testing
