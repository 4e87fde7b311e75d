// The serving engine: one event loop per serving thread, each watching the
// shared listening socket (see listener.h), with its own client connections
// and their fibers, so that a connection lives on one thread from accept to close and
// nothing on the path of a request waits for another thread. "Loop" names a
// serving thread with its event loop throughout.
//
// Thread-safety: listen() and run() are called by the one thread that starts
// the engine; stop() and stopping() from any thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "proxy/http/http1_front.h"
#include "proxy/net/instance_pool.h"
#include "proxy/net/listener.h"

namespace zerith {

class Engine {
 public:
  struct Settings {
    Http1Front::Settings front;
    std::size_t loops = 1;
    // Idle instance connections the process keeps per instance address,
    // shared out over the loops; 0: none.
    std::size_t instanceKeepAlive = 0;
    // Where the loops count instance connections; null: nowhere. Must
    // outlive the engine.
    InstanceConnectionCounters* instanceCounters = nullptr;
  };

  Engine(const Settings& settings, Http1Front::ServeFunction serve);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Binds the listening sockets; false (with errno set) when it cannot.
  bool listen(const std::string& host, int port);

  // Serves on the loops (the calling thread runs one of them) until stop()
  // has drained them: the listeners close at once, requests that arrive on
  // open connections are still served (their answers end the connection),
  // idle connections close at the end of their keep-alive wait at the latest,
  // and run() returns once no connection is left.
  void run();

  // Starts the drain; thread-safe and idempotent, also before run().
  void stop();
  bool stopping() const { return stopRequested.load(std::memory_order_acquire); }

  // Set before run(); called on the loops' threads.
  void setConnectionObserver(std::function<void(int)> observer) { connectionObserver = std::move(observer); }
  void setRefusalObserver(Http1Front::RefusalObserver observer) { refusalObserver = std::move(observer); }
  // Serves the streams of HTTP/2 connections; without it they are closed.
  void setStreamServe(Http2StreamServe serve) { streamServe = std::move(serve); }

 private:
  struct Loop;
  void runLoop(std::size_t index);
  std::size_t loopCount() const;
  Http1Front::Settings frontSettings();

  const Settings settings;
  const Http1Front::ServeFunction serve;
  std::function<void(int)> connectionObserver;
  Http1Front::RefusalObserver refusalObserver;
  Http2StreamServe streamServe;
  ListenerGroup listeners;
  ConnectionBudget budget;
  std::atomic<std::size_t> pendingHeadBytes{0};  // of every loop's front
  std::atomic<bool> stopRequested{false};

  std::mutex loopsMutex;
  std::vector<Loop*> runningLoops;  // guarded by loopsMutex
};

}  // namespace zerith
