// The HTTP/2 side of one client connection: nghttp2 does the framing, HPACK
// and flow control; this glue feeds it what the socket brings, writes what it
// has to send without blocking the loop, serves every request stream in a
// fiber of its own (Http2Stream) and keeps the connection's limits:
//  - at most kMaxConcurrentStreams streams at once, kMaxStreamsPerConnection
//    in all (then GOAWAY, streams in flight finish);
//  - a header list no larger than the HTTP/1.1 head limit, and whole within
//    the head deadline (else GOAWAY);
//  - a client that cancels many more streams than it lets finish (rapid
//    reset) is sent GOAWAY, as is one that leaves SETTINGS unacknowledged
//    past the head deadline;
//  - an idle connection (no stream open) ends after the keep-alive wait.
// Memory: each stream's receive window is kStreamWindow (the body bytes it
// may hold unread), the connection's kConnectionWindow over all its streams,
// and each answer buffers at most Http2Stream::kAnswerBufferBytes; a client
// that opens no window makes the answer's writes wait for the write timeout,
// then its stream is reset.
// Output: the frames that the streams' fibers and the events of a loop turn
// make go out together at the end of the turn, in writes of about one TLS
// record.
// Used on its loop's thread only. The front keeps owning the socket and the
// TLS session; the session ends by calling `ended` at the end of a loop
// turn, once no fiber of its streams runs any more.
#pragma once

#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "proxy/http/fiber_stream.h"
#include "proxy/http2/http2_stream.h"
#include "proxy/net/client_connection.h"
#include "proxy/net/event_loop.h"

namespace zerith {

// Serves the one request of `stream` (its head in `connection.buffered`),
// in a fiber; `connection` carries the client connection's addresses.
using Http2StreamServe =
    std::function<bool(ClientConnection& connection, ClientStream& stream, const std::atomic<bool>& draining)>;

class Http2Session final : public Timer, private EventLoop::TurnEndTask {
 public:
  static constexpr std::uint32_t kMaxConcurrentStreams = 100;
  static constexpr std::size_t kMaxStreamsPerConnection = 1000;
  static constexpr std::int32_t kStreamWindow = 256 * 1024;
  static constexpr std::int32_t kConnectionWindow = 1024 * 1024;
  // Streams cancelled by the client beyond those it let finish.
  static constexpr std::size_t kMaxExcessCancels = 100;

  struct Settings {
    std::chrono::milliseconds headDeadline{10000};
    std::chrono::milliseconds idleTimeout{5000};
    std::size_t maxHeaderListBytes = 64 * 1024;
    SocketTimeout readTimeout{5, 0};
    SocketTimeout writeTimeout{5, 0};
  };

  // `connection` (its socket in the loop as `handle`) and `draining` must
  // outlive the session.
  Http2Session(EventLoop& loop, EventLoop::Handle& handle, ClientConnection& connection, const Settings& settings,
               Http2StreamServe serve, const std::atomic<bool>& draining, std::function<void()> ended);
  ~Http2Session() override;
  Http2Session(const Http2Session&) = delete;
  Http2Session& operator=(const Http2Session&) = delete;

  // Sends the server's SETTINGS and takes `received` (what the front read
  // already: the preface and perhaps more). False when the session cannot
  // be made.
  bool start(const std::string& received);
  // The socket may be read or written.
  void onReady();
  // GOAWAY: no new stream, those in flight finish.
  void beginDrain();

  // For the streams.
  EventLoop& eventLoop() { return loop; }
  const ClientConnection& clientConnection() const { return connection; }
  nghttp2_session* nghttp2() { return session; }
  // The stream's fiber has taken `size` body bytes.
  void consumed(Http2Stream& stream, std::size_t size);
  // The stream has answer bytes (or its answer's end) for nghttp2.
  void answerReady(Http2Stream& stream);
  // What nghttp2 has to send (frames the streams submitted) goes out at the
  // end of the loop's turn.
  void requestPump();
  // The stream's fiber is resumed, outside of fibers and of nghttp2.
  void wakeLater(Http2Stream& stream);
  void noteCompleted() { ++completedStreams; }

 protected:
  void fire() override;

 private:
  friend struct Http2Callbacks;
  Http2Stream* stream(std::int32_t id);
  void readInput();
  void readLater();
  bool feed(const std::uint8_t* data, std::size_t size);
  // Starts the streams whose headers are whole, resumes the fibers to wake
  // and, when `send`, flushes; until nothing is left to do.
  void pump(bool send = true);
  // Sends what nghttp2 has to send, as far as the socket takes it now.
  void flush();
  // False while some of `unsent` is left.
  bool writeUnsent();
  // EventLoop::TurnEndTask: the pump asked for in the turn.
  void run() override;
  void startStream(Http2Stream& stream);
  void streamFinished(std::int32_t id);
  void dropIfDone(std::int32_t id);
  void fail();
  void terminate(std::uint32_t errorCode);
  void armDeadline();
  void maybeEnd();

  EventLoop& loop;
  EventLoop::Handle& handle;
  ClientConnection& connection;
  const Settings settings;
  const Http2StreamServe serve;
  const std::atomic<bool>& draining;
  std::function<void()> ended;
  nghttp2_session* session = nullptr;

  std::map<std::int32_t, std::unique_ptr<Http2Stream>> streams;
  std::vector<std::int32_t> toStart;
  std::vector<std::int32_t> toWake;
  std::string unsent;  // output gathered, or that the socket did not take yet
  std::size_t openedStreams = 0;
  std::size_t completedStreams = 0;
  std::size_t cancelledStreams = 0;
  std::size_t runningFibers = 0;
  Clock::time_point idleSince = Clock::now();
  Clock::time_point settingsSentAt{};
  bool settingsUnacknowledged = false;
  bool goawaySent = false;
  bool closing = false;  // the client connection is done; waiting for fibers
  bool inNghttp2 = false;
  bool pumping = false;
  bool pumpAgain = false;
  bool readPosted = false;
  bool hasEnded = false;
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);  // for posted reads
};

}  // namespace zerith
