#include "proxy/http2/http2_session.h"

#include <openssl/err.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "common/http_library.h"
#include "proxy/net/fiber.h"

namespace zerith {

// nghttp2's callbacks, turned into calls of the session.
struct Http2Callbacks {
  static Http2Session& of(void* data) { return *static_cast<Http2Session*>(data); }

  static int beginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* data) {
    Http2Session& self = of(data);
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    const std::int32_t id = frame->hd.stream_id;
    auto stream = std::make_unique<Http2Stream>(self, id, self.settings.readTimeout, self.settings.writeTimeout);
    stream->headersDeadline = Clock::now() + self.settings.headDeadline;
    nghttp2_session_set_stream_user_data(self.session, id, stream.get());
    self.streams.emplace(id, std::move(stream));
    if (++self.openedStreams == Http2Session::kMaxStreamsPerConnection && !self.goawaySent) {
      // The last stream this connection takes; the client opens a new one.
      nghttp2_submit_goaway(self.session, NGHTTP2_FLAG_NONE, id, NGHTTP2_NO_ERROR, nullptr, 0);
      self.goawaySent = true;
    }
    return 0;
  }

  static int header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t nameLength,
                    const std::uint8_t* value, std::size_t valueLength, std::uint8_t, void* data) {
    Http2Session& self = of(data);
    Http2Stream* stream = self.stream(frame->hd.stream_id);
    if (stream == nullptr) return 0;
    if (stream->headersComplete()) return 0;  // trailers of the request: not passed on
    if (!stream->addHeader(std::string_view(reinterpret_cast<const char*>(name), nameLength),
                           std::string_view(reinterpret_cast<const char*>(value), valueLength),
                           self.settings.maxHeaderListBytes)) {
      // A header list this large is no request the gateway serves; going on
      // decoding it is what a flood of CONTINUATION frames wants.
      self.terminate(NGHTTP2_ENHANCE_YOUR_CALM);
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    return 0;
  }

  static int frameReceived(nghttp2_session*, const nghttp2_frame* frame, void* data) {
    Http2Session& self = of(data);
    switch (frame->hd.type) {
      case NGHTTP2_SETTINGS:
        if (frame->hd.flags & NGHTTP2_FLAG_ACK) self.settingsUnacknowledged = false;
        return 0;
      case NGHTTP2_RST_STREAM: {
        Http2Stream* stream = self.stream(frame->hd.stream_id);
        if (stream != nullptr && !stream->answerComplete()) {
          ++self.cancelledStreams;
          if (self.cancelledStreams > self.completedStreams + Http2Session::kMaxExcessCancels) {
            self.terminate(NGHTTP2_ENHANCE_YOUR_CALM);
          }
        }
        return 0;
      }
      case NGHTTP2_HEADERS:
      case NGHTTP2_DATA:
        break;
      default:
        return 0;
    }
    Http2Stream* stream = self.stream(frame->hd.stream_id);
    if (stream == nullptr) return 0;
    const bool endOfRequest = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    if (frame->hd.type == NGHTTP2_HEADERS && !stream->headersComplete()) {
      stream->headersDone(endOfRequest);
      self.toStart.push_back(stream->id());
      return 0;
    }
    if (endOfRequest) {
      stream->endRequest();
      self.wakeLater(*stream);
    }
    return 0;
  }

  static int dataChunk(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* bytes, std::size_t size,
                       void* data) {
    Http2Session& self = of(data);
    Http2Stream* stream = self.stream(id);
    if (stream == nullptr || stream->closed() || stream->requestEnded()) {
      nghttp2_session_consume_connection(self.session, size);  // nobody reads it
      return 0;
    }
    if (stream->fiberDone) {
      // Answered without its body: the client may send the rest, to nobody,
      // as an HTTP/1.1 client's body is read and dropped before a close.
      nghttp2_session_consume(self.session, id, size);
      return 0;
    }
    stream->receiveData(bytes, size);
    self.wakeLater(*stream);
    return 0;
  }

  static int frameSent(nghttp2_session*, const nghttp2_frame* frame, void* data) {
    Http2Session& self = of(data);
    if (frame->hd.type == NGHTTP2_SETTINGS && !(frame->hd.flags & NGHTTP2_FLAG_ACK)) {
      self.settingsUnacknowledged = true;
      self.settingsSentAt = Clock::now();
    }
    return 0;
  }

  static int streamClosed(nghttp2_session*, std::int32_t id, std::uint32_t, void* data) {
    Http2Session& self = of(data);
    Http2Stream* stream = self.stream(id);
    if (stream == nullptr) return 0;
    std::size_t unread = stream->close();
    if (unread > 0) nghttp2_session_consume_connection(self.session, unread);
    self.wakeLater(*stream);
    self.dropIfDone(id);
    return 0;
  }
};

Http2Session::Http2Session(EventLoop& loop, EventLoop::Handle& handle, ClientConnection& connection,
                           const Settings& settings, Http2StreamServe serve, const std::atomic<bool>& draining,
                           std::function<void()> ended)
    : loop(loop),
      handle(handle),
      connection(connection),
      settings(settings),
      serve(std::move(serve)),
      draining(draining),
      ended(std::move(ended)) {}

Http2Session::~Http2Session() {
  Timer::cancel();
  *alive = false;
  if (session != nullptr) nghttp2_session_del(session);
}

bool Http2Session::start(const std::string& received) {
  if (connection.remotePort == 0) {
    http_library::getRemoteAddress(connection.fd, connection.remoteAddress, connection.remotePort);
    http_library::getLocalAddress(connection.fd, connection.localAddress, connection.localPort);
  }
  nghttp2_session_callbacks* callbacks = nullptr;
  if (nghttp2_session_callbacks_new(&callbacks) != 0) return false;
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, Http2Callbacks::beginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, Http2Callbacks::header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, Http2Callbacks::frameReceived);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, Http2Callbacks::dataChunk);
  nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, Http2Callbacks::frameSent);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, Http2Callbacks::streamClosed);
  nghttp2_option* options = nullptr;
  if (nghttp2_option_new(&options) != 0) {
    nghttp2_session_callbacks_del(callbacks);
    return false;
  }
  // Windows open as the handlers read, so that a body waits in the client,
  // not in the gateway.
  nghttp2_option_set_no_auto_window_update(options, 1);
  // At most this many entries in one SETTINGS frame (nghttp2 answers more
  // with GOAWAY).
  nghttp2_option_set_max_settings(options, 32);
  int made = nghttp2_session_server_new2(&session, callbacks, this, options);
  nghttp2_option_del(options);
  nghttp2_session_callbacks_del(callbacks);
  if (made != 0) return false;
  if (SSL* ssl = connection.ssl.get()) {
    // A write that has to wait is tried again with what is left of the
    // output, which may have moved, and takes what the socket takes.
    SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  }

  const nghttp2_settings_entry entries[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(kStreamWindow)},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(settings.maxHeaderListBytes)},
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
  };
  if (nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, entries, sizeof entries / sizeof entries[0]) != 0 ||
      nghttp2_session_set_local_window_size(session, NGHTTP2_FLAG_NONE, 0, kConnectionWindow) != 0) {
    return false;
  }
  if (draining.load(std::memory_order_acquire)) beginDrain();
  if (!received.empty() &&
      !feed(reinterpret_cast<const std::uint8_t*>(received.data()), received.size())) {
    nghttp2_session_terminate_session(session, NGHTTP2_PROTOCOL_ERROR);
    flush();
    fail();
    return true;
  }
  readInput();
  pump();
  return true;
}

Http2Stream* Http2Session::stream(std::int32_t id) {
  auto found = streams.find(id);
  return found == streams.end() ? nullptr : found->second.get();
}

bool Http2Session::feed(const std::uint8_t* data, std::size_t size) {
  inNghttp2 = true;
  ssize_t result = nghttp2_session_mem_recv(session, data, size);
  inNghttp2 = false;
  return result >= 0;
}

void Http2Session::onReady() {
  if (closing) return;
  readInput();
  pump();
}

void Http2Session::readInput() {
  // What has to go out first: a client that does not read what it is sent
  // gets no more of its frames read.
  constexpr std::size_t kMaxUnsent = 256 * 1024;
  // Read in one turn at most, so that one busy client leaves the loop to the
  // others; the rest is read in the loop's next turn.
  constexpr std::size_t kMaxReadPerTurn = 256 * 1024;
  SSL* ssl = connection.ssl.get();
  std::uint8_t chunk[16 * 1024];
  std::size_t readThisTurn = 0;
  while (!closing && unsent.size() < kMaxUnsent) {
    if (readThisTurn >= kMaxReadPerTurn) {
      readLater();
      return;
    }
    ssize_t received = connection.channel->readNow(reinterpret_cast<char*>(chunk), sizeof chunk);
    if (received == Channel::kWouldBlock) return;
    if (received <= 0) {
      fail();
      return;
    }
    readThisTurn += static_cast<std::size_t>(received);
    if (!feed(chunk, static_cast<std::size_t>(received))) {
      // A connection error: GOAWAY, unless nghttp2 has queued one already.
      nghttp2_session_terminate_session(session, NGHTTP2_PROTOCOL_ERROR);
      flush();
      fail();
      return;
    }
    // Frames that came in that read are served before the next read; what
    // they make the gateway send goes after the last read.
    pump(false);
    // A short read of a plain socket has emptied it. A TLS session gives one
    // record a read, and the records after it may wait in the session or in
    // the socket, where no new event tells of them: it is read until it has
    // to wait.
    if (ssl == nullptr && static_cast<std::size_t>(received) < sizeof chunk) {
      handle.noteReadBlocked();
      return;
    }
  }
}

void Http2Session::readLater() {
  if (readPosted) return;
  readPosted = true;
  std::weak_ptr<bool> token = alive;
  loop.post([this, token] {
    if (token.expired()) return;
    readPosted = false;
    onReady();
  });
}

bool Http2Session::writeUnsent() {
  SSL* ssl = connection.ssl.get();
  std::size_t done = 0;
  while (done < unsent.size()) {
    const char* data = unsent.data() + done;
    const std::size_t size = unsent.size() - done;
    ssize_t sent;
    if (ssl != nullptr) {
      ERR_clear_error();
      int result = SSL_write(ssl, data, static_cast<int>(std::min<std::size_t>(size, 1 << 30)));
      if (result <= 0) {
        int error = SSL_get_error(ssl, result);
        if (error == SSL_ERROR_WANT_WRITE) handle.noteWriteBlocked();
        if (error == SSL_ERROR_WANT_READ) handle.noteReadBlocked();
        if (error != SSL_ERROR_WANT_WRITE && error != SSL_ERROR_WANT_READ) closing = true;
        break;
      }
      sent = result;
    } else {
      sent = send(connection.fd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (sent < 0 && errno == EINTR) continue;
      if (sent < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          handle.noteWriteBlocked();
        } else {
          closing = true;
        }
        break;
      }
    }
    done += static_cast<std::size_t>(sent);
  }
  unsent.erase(0, done);
  return unsent.empty();
}

void Http2Session::flush() {
  if (session == nullptr || inNghttp2) return;
  // The frames nghttp2 has go out together, in writes of kWriteBytes or so:
  // the answers of many streams in one TLS record and one system call.
  constexpr std::size_t kWriteBytes = 16 * 1024;
  while (!closing && writeUnsent()) {
    while (unsent.size() < kWriteBytes) {
      const std::uint8_t* data = nullptr;
      inNghttp2 = true;
      ssize_t size = nghttp2_session_mem_send(session, &data);
      inNghttp2 = false;
      if (size < 0) {
        closing = true;
        return;
      }
      if (size == 0) break;
      unsent.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size));
    }
    if (unsent.empty()) return;
  }
}

void Http2Session::consumed(Http2Stream& stream, std::size_t size) {
  if (stream.closed()) return;
  nghttp2_session_consume(session, stream.id(), size);
  requestPump();
}

void Http2Session::answerReady(Http2Stream& stream) {
  if (stream.closed()) return;
  nghttp2_session_resume_data(session, stream.id());
  requestPump();
}

void Http2Session::wakeLater(Http2Stream& stream) {
  if (stream.wakeup().waiting()) toWake.push_back(stream.id());
  requestPump();
}

void Http2Session::requestPump() {
  // A pump that runs goes round once more for it; otherwise the loop pumps
  // at the end of its turn, once the fibers and events of the turn have had
  // their say, so that their frames leave together. Fibers are resumed from
  // the loop only, outside of nghttp2.
  if (pumping) {
    pumpAgain = true;
    return;
  }
  loop.atTurnEnd(*this);
}

void Http2Session::run() {
  if (hasEnded) {
    std::function<void()> end = std::move(ended);
    end();  // destroys this session
    return;
  }
  pump();
}

void Http2Session::startStream(Http2Stream& stream) {
  const std::int32_t id = stream.id();
  stream.fiberRunning = true;
  ++runningFibers;
  bool spawned = loop.spawn(
      [this, &stream] {
        ClientConnection forStream;
        forStream.fd = connection.fd;
        forStream.remoteAddress = connection.remoteAddress;
        forStream.remotePort = connection.remotePort;
        forStream.localAddress = connection.localAddress;
        forStream.localPort = connection.localPort;
        forStream.buffered = stream.requestHead();
        try {
          serve(forStream, stream, draining);
        } catch (const std::exception&) {
          // a failure of this stream alone: it is reset below
        }
        stream.finishAnswer();
      },
      [this, id] { streamFinished(id); });
  if (!spawned) {
    --runningFibers;
    stream.fiberRunning = false;
    stream.fiberDone = true;
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, id, NGHTTP2_REFUSED_STREAM);
  }
}

void Http2Session::streamFinished(std::int32_t id) {
  --runningFibers;
  if (Http2Stream* done = stream(id)) {
    done->fiberRunning = false;
    done->fiberDone = true;
    std::size_t unread = done->takeUnconsumed();
    if (unread > 0 && !done->closed()) nghttp2_session_consume(session, id, unread);
  }
  dropIfDone(id);
  pump();
}

void Http2Session::dropIfDone(std::int32_t id) {
  Http2Stream* done = stream(id);
  if (done == nullptr || !done->closed() || done->fiberRunning) return;
  if (session != nullptr && !closing) nghttp2_session_set_stream_user_data(session, id, nullptr);
  streams.erase(id);
  if (streams.empty()) idleSince = Clock::now();
}

void Http2Session::pump(bool send) {
  if (pumping) {
    pumpAgain = true;
    return;
  }
  pumping = true;
  do {
    pumpAgain = false;
    std::vector<std::int32_t> starting;
    starting.swap(toStart);
    for (std::int32_t id : starting) {
      Http2Stream* ready = stream(id);
      if (ready != nullptr && !ready->closed() && !closing) startStream(*ready);
    }
    std::vector<std::int32_t> waking;
    waking.swap(toWake);
    for (std::int32_t id : waking) {
      if (Http2Stream* waiting = stream(id)) loop.wake(waiting->wakeup());
    }
    if (send && !closing) flush();
  } while (pumpAgain || !toStart.empty() || !toWake.empty());
  // An idle connection keeps no output buffer.
  if (streams.empty() && unsent.empty()) std::string().swap(unsent);
  pumping = false;
  armDeadline();
  maybeEnd();
}

void Http2Session::beginDrain() {
  if (goawaySent || session == nullptr) return;
  goawaySent = true;
  nghttp2_submit_goaway(session, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session),
                        NGHTTP2_NO_ERROR, nullptr, 0);
  pump();
}

void Http2Session::terminate(std::uint32_t errorCode) {
  goawaySent = true;
  nghttp2_session_terminate_session(session, errorCode);
}

void Http2Session::fail() {
  if (closing && toWake.empty()) {
    maybeEnd();
    return;
  }
  closing = true;
  // Every stream is gone with the connection; fibers that wait for the
  // client end now, those that wait for an instance at their own deadline.
  for (auto& [id, open] : streams) {
    open->close();
    if (open->wakeup().waiting()) toWake.push_back(id);
  }
  pump();
}

void Http2Session::armDeadline() {
  if (closing) {
    Timer::cancel();
    return;
  }
  Clock::time_point deadline = Clock::time_point::max();
  if (streams.empty()) deadline = idleSince + settings.idleTimeout;
  if (settingsUnacknowledged) deadline = std::min(deadline, settingsSentAt + settings.headDeadline);
  for (const auto& [id, open] : streams) {
    if (!open->headersComplete()) deadline = std::min(deadline, open->headersDeadline);
  }
  if (deadline == Clock::time_point::max()) {
    Timer::cancel();
  } else if (!Timer::armed() || Timer::when() != deadline) {
    Timer::arm(loop, deadline);
  }
}

void Http2Session::fire() {
  if (closing) return;
  const Clock::time_point now = Clock::now();
  if (streams.empty() && now >= idleSince + settings.idleTimeout) {
    nghttp2_submit_goaway(session, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session),
                          NGHTTP2_NO_ERROR, nullptr, 0);
    flush();
    fail();
    return;
  }
  if (settingsUnacknowledged && now >= settingsSentAt + settings.headDeadline) {
    terminate(NGHTTP2_SETTINGS_TIMEOUT);
    flush();
    fail();
    return;
  }
  for (const auto& [id, open] : streams) {
    if (!open->headersComplete() && now >= open->headersDeadline) {
      terminate(NGHTTP2_ENHANCE_YOUR_CALM);
      flush();
      fail();
      return;
    }
  }
  armDeadline();
}

void Http2Session::maybeEnd() {
  if (hasEnded || pumping) return;
  if (!closing && (nghttp2_session_want_read(session) || nghttp2_session_want_write(session) || !unsent.empty())) {
    return;
  }
  if (!closing) {
    closing = true;
    for (auto& [id, open] : streams) {
      open->close();
      if (open->wakeup().waiting()) toWake.push_back(id);
    }
    if (!toWake.empty()) {
      pump();
      return;
    }
  }
  if (runningFibers > 0) return;
  hasEnded = true;
  Timer::cancel();
  // Ended from the loop itself at the end of its turn, so that no caller of
  // this session is left inside it once it is gone, and the session goes
  // only once the loop holds it for no other turn-end work.
  loop.atTurnEnd(*this);
}

}  // namespace zerith
