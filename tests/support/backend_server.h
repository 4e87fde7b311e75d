// A stand-in for a configured backend server: a real HTTP server on a
// loopback address that answers every GET with the statuses of a script, in
// turn (the last one from then on), and records each request it gets.
// received() may be called from any thread.
#pragma once

#include <httplib.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zerith::testing {

struct ReceivedRequest {
  std::chrono::steady_clock::time_point at;
  std::string method;
  std::string path;
  int remotePort = 0;
  httplib::Headers headers;
  std::string body;
};

class BackendServer {
 public:
  // Listening when the constructor returns; throws when it cannot bind.
  BackendServer(const std::string& host, int port, std::vector<int> statusScript);
  ~BackendServer();
  BackendServer(const BackendServer&) = delete;
  BackendServer& operator=(const BackendServer&) = delete;

  std::vector<ReceivedRequest> received() const;

 private:
  const std::vector<int> statusScript_;
  mutable std::mutex mutex_;
  std::vector<ReceivedRequest> received_;  // guarded by mutex_
  httplib::Server server_;
  std::thread listener_;
};

}  // namespace zerith::testing
