// A database instance for the demo: plain HTTP on its own loopback address at
// the two ports the gateway forwards to (5001 for browsers, 6666 for SDKs).
// Every answer is 200 with a short JSON that names the instance and echoes
// the method and target it received. Listening when the constructor returns;
// stopped and joined by the destructor.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace zerith::demo {

inline constexpr int kWebPort = 5001;
inline constexpr int kSdkPort = 6666;

class DemoInstance {
 public:
  // Throws std::runtime_error when a port cannot be bound.
  DemoInstance(std::string name, std::string address);
  ~DemoInstance();
  DemoInstance(const DemoInstance&) = delete;
  DemoInstance& operator=(const DemoInstance&) = delete;

  const std::string& name() const { return name_; }
  const std::string& address() const { return address_; }
  // Requests answered so far, on both ports.
  int requestCount() const { return answered_; }

 private:
  void listen(int port);
  void stopAll();

  const std::string name_;
  const std::string address_;
  std::vector<std::unique_ptr<httplib::Server>> servers_;
  std::vector<std::thread> listeners_;
  std::atomic<int> answered_{0};
};

// The body a DemoInstance answers with.
std::string instanceAnswer(const std::string& name, const std::string& address, int port, const std::string& method,
                           const std::string& target);

}  // namespace zerith::demo
