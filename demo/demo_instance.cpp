/*
 * Runs one HTTP server per port, each on its own thread, and answers GET and POST requests with
 * JSON about the request. The constructor calls listen() for the two ports in turn; stopAll() ends
 * them for the destructor and for a constructor that fails halfway.
 */
#include "demo/demo_instance.h"

#include <httplib.h>

#include <nlohmann/json.hpp>
#include <stdexcept>

namespace zerith::demo {

std::string instanceAnswer(const std::string& name, const std::string& address, int port, const std::string& method,
                           const std::string& target) {
  nlohmann::ordered_json answer;
  answer["instance"] = name;
  answer["address"] = address + ":" + std::to_string(port);
  answer["method"] = method;
  answer["target"] = target;
  return answer.dump();
}

DemoInstance::DemoInstance(std::string name, std::string address)
    : name_(std::move(name)), address_(std::move(address)) {
  try {
    listen(kWebPort);
    listen(kSdkPort);
  } catch (...) {
    stopAll();  // a constructor that throws gets no destructor call
    throw;
  }
}

DemoInstance::~DemoInstance() { stopAll(); }

void DemoInstance::stopAll() {
  // Stopping comes first because a listener thread returns only once its server stops; joining
  // before that would wait forever.
  for (const auto& server : servers_) server->stop();
  for (std::thread& listener : listeners_) {
    if (listener.joinable()) listener.join();
  }
}

void DemoInstance::listen(int port) {
  auto server = std::make_unique<httplib::Server>();
  auto answer = [this, port](const httplib::Request& request, httplib::Response& response) {
    response.set_content(instanceAnswer(name_, address_, port, request.method, request.target), "application/json");
    ++answered_;
  };
  server->Get(".*", answer);
  server->Post(".*", answer);
  if (!server->bind_to_port(address_, port)) {
    throw std::runtime_error("cannot listen on " + address_ + ":" + std::to_string(port));
  }
  // The unique_ptr moves into the vector but the server itself stays where it is, so this
  // reference holds while servers_ grows.
  httplib::Server& listening = *server;
  servers_.push_back(std::move(server));
  listeners_.emplace_back([&listening] { listening.listen_after_bind(); });
  listening.wait_until_ready();
}

}  // namespace zerith::demo
