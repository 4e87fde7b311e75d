// One stream of an HTTP/2 connection, served as an HTTP/1.1 request by the
// same code as any other: the session fills in the request's headers and
// body as frames arrive; the fiber that serves the stream reads an HTTP/1.1
// head (requestHead()) and then the body through this stream, and writes the
// HTTP/1.1 answer that the library or the relay produces, which the stream
// turns into a HEADERS frame and the DATA behind it. Used on its loop's
// thread only; the session owns it.
#pragma once

#include <nghttp2/nghttp2.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "proxy/http/fiber_stream.h"
#include "proxy/net/event_loop.h"

namespace zerith {

class Http2Session;

class Http2Stream final : public ClientStream {
 public:
  // What the answer's body buffer holds at most before a write waits for the
  // client to take it: the memory of one stream's answer.
  static constexpr std::size_t kAnswerBufferBytes = 64 * 1024;

  Http2Stream(Http2Session& session, std::int32_t id, SocketTimeout readTimeout, SocketTimeout writeTimeout);

  std::int32_t id() const { return streamId; }

  // --- Filled in by the session from the frames (on the loop) ---
  // False once the header list has outgrown `maxBytes` (counted as RFC 9113
  // counts it: name, value and 32 bytes per field).
  bool addHeader(std::string_view name, std::string_view value, std::size_t maxBytes);
  void headersDone(bool endOfRequest);
  bool headersComplete() const { return headersReceived; }
  void receiveData(const std::uint8_t* data, std::size_t size);
  void endRequest();
  // The stream is gone (reset by the client, closed, or the connection
  // ended): reads and writes fail from now on. Returns the body bytes
  // received but never consumed, which the connection's window must get back.
  std::size_t close();
  bool closed() const { return isClosed; }
  // The body bytes received and not read, from now on not to be read.
  std::size_t takeUnconsumed() {
    std::size_t left = unconsumed;
    unconsumed = 0;
    return left;
  }
  bool requestEnded() const { return bodyEnded; }

  // The request as an HTTP/1.1 head: the pseudo-headers make the request line
  // and Host, several cookie fields are one Cookie line, and a body of no
  // announced length comes chunked.
  std::string requestHead() const;
  const std::string& method() const { return requestMethod; }

  // --- The answer, for nghttp2's data source (on the loop) ---
  ssize_t readAnswer(std::uint8_t* buffer, std::size_t length, std::uint32_t* flags);
  bool answerComplete() const { return answerState == AnswerState::Done; }
  bool answerStarted() const { return answerSubmitted; }

  // --- In the serving fiber ---
  // After the serve function has returned: an answer without its end is cut
  // off with RST_STREAM, as a cut-off HTTP/1.1 answer ends its connection.
  void finishAnswer();

  EventLoop::Wakeup& wakeup() { return fiberWakeup; }
  bool waitsForAnswerRoom() const { return writerWaiting; }
  bool fiberRunning = false;
  bool fiberDone = false;
  Clock::time_point headersDeadline;

  // httplib::Stream
  bool is_readable() const override;
  bool wait_readable() const override;
  bool wait_writable() const override;
  bool is_peer_alive() const override;
  ssize_t read(char* data, size_t size) override;
  ssize_t write(const char* data, size_t size) override;
  void get_remote_ip_and_port(std::string& ip, int& port) const override;
  void get_local_ip_and_port(std::string& ip, int& port) const override;
  socket_t socket() const override;
  time_t duration() const override;
  void set_read_timeout(time_t seconds, time_t microseconds) override;
  // ClientStream
  void setReadWaitHooks(std::function<bool()> beforeWait, std::function<Clock::time_point()> latest) override;
  void clearReadWaitHooks() override;
  bool readTimedOut() const override { return lastReadTimedOut; }

 private:
  enum class AnswerState { Head, Length, ChunkSize, ChunkData, ChunkEnd, Trailers, UntilEnd, Done };
  // Takes answer bytes as the HTTP/1.1 writer framed them; false when they
  // cannot be read as an answer.
  bool takeAnswer(const char* data, std::size_t size);
  bool submitHead(std::string_view head);
  void appendBody(const char* data, std::size_t size);
  void endAnswer();

  Http2Session& session;
  const std::int32_t streamId;
  SocketTimeout readTimeout;
  const SocketTimeout writeTimeout;
  const Clock::time_point startTime = Clock::now();

  // The request.
  struct Field {
    std::string name;
    std::string value;
  };
  std::vector<Field> fields;
  std::string requestMethod;
  std::size_t headerListBytes = 0;
  bool headersReceived = false;
  bool chunkedBody = false;  // no content-length: the body is passed on in chunks
  bool bodyEnded = false;
  std::string body;  // received, framed for the reader, not read yet
  std::size_t bodyOffset = 0;
  std::size_t unconsumed = 0;  // DATA bytes not given back to the client's window yet
  bool isClosed = false;

  std::function<bool()> beforeWait;
  std::function<Clock::time_point()> latestWait;
  bool lastReadTimedOut = false;

  // The answer.
  AnswerState answerState = AnswerState::Head;
  std::string answerHead;        // while the head is incomplete
  std::string chunkLine;         // a chunk-size or trailer line being read
  std::uint64_t remaining = 0;   // of a length or a chunk
  std::string answerBody;        // DATA not taken by nghttp2 yet
  std::size_t answerOffset = 0;
  bool answerSubmitted = false;
  bool answerHasBody = false;
  bool writerWaiting = false;

  EventLoop::Wakeup fiberWakeup;
};

}  // namespace zerith
