/*
 * Binds on the constructing thread, so a port that cannot be had reaches the caller as an
 * exception, then serves from a listener thread. The handler records each request under mutex_ and
 * picks its status by the number recorded so far.
 */
#include "support/backend_server.h"

#include <algorithm>
#include <stdexcept>

namespace zerith::testing {

BackendServer::BackendServer(const std::string& host, int port, std::vector<int> statusScript)
    : statusScript_(std::move(statusScript)) {
  if (statusScript_.empty()) throw std::invalid_argument("empty status script");
  server_.Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
    std::lock_guard lock(mutex_);
    received_.push_back({std::chrono::steady_clock::now(), request.method, request.path, request.remote_port,
                         request.headers, request.body});
    // This request is already in received_, so the size is its turn counted from 1: with the
    // script {500, 200}, requests 1, 2 and 3 use indexes 0, 1 and 1.
    response.status = statusScript_[std::min(received_.size(), statusScript_.size()) - 1];
    if (response.status / 100 == 3) response.set_header("Location", "/elsewhere");
  });
  if (!server_.bind_to_port(host, port)) {
    throw std::runtime_error("cannot bind " + host + ":" + std::to_string(port));
  }
  listener_ = std::thread([this] { server_.listen_after_bind(); });
  server_.wait_until_ready();
}

BackendServer::~BackendServer() {
  server_.stop();
  listener_.join();
}

std::vector<ReceivedRequest> BackendServer::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

}  // namespace zerith::testing
