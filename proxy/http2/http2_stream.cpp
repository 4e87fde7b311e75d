/*
 * Converts between HTTP/2 frames and HTTP/1.1 text for one stream, through one buffer in each
 * direction. Request fields pass through addHeader, then headersDone settles the body's framing,
 * receiveData appends to the body and read takes from it. The answer runs the other way: write
 * feeds takeAnswer's state machine, submitHead sends the status and fields, and the rest lands in
 * answerBody, from where nghttp2 pulls it through readAnswer. Reader and writer wait on the same
 * fiberWakeup and check isClosed again after waking. finishAnswer belongs after the last write,
 * since it ends an answer of unknown length or resets an incomplete one.
 */
#include "proxy/http2/http2_stream.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "common/http_library.h"
#include "proxy/http2/http2_session.h"
#include "proxy/http/answer_head.h"
#include "proxy/http/request_head.h"

namespace zerith {

namespace {

Clock::duration toDuration(SocketTimeout timeout) {
  return std::chrono::seconds(timeout.seconds) + std::chrono::microseconds(timeout.microseconds);
}

// Headers of one hop only: never part of an HTTP/2 answer.
constexpr std::string_view kHopByHopHeaders[] = {"connection", "keep-alive", "proxy-connection",
                                                 "te",         "transfer-encoding", "upgrade"};

// Names listed in the answer's own Connection header count too: "Connection: x-trace" makes
// x-trace a header of one hop.
bool isHopByHop(std::string_view name, const std::vector<std::string_view>& connectionOptions) {
  for (std::string_view hop : kHopByHopHeaders) {
    if (equalsIgnoringCase(name, hop)) return true;
  }
  for (std::string_view option : connectionOptions) {
    if (equalsIgnoringCase(name, option)) return true;
  }
  return false;
}

// HTTP/2 field names must be lowercase. Changing ASCII letters by hand keeps the result
// independent of the locale.
std::string lowercase(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

// The result points into both strings, so they must stay in place until the submit call. With
// NGHTTP2_NV_FLAG_NONE nghttp2 makes its own copies then, and they may go afterwards.
nghttp2_nv field(const std::string& name, const std::string& value) {
  return {reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
          NGHTTP2_NV_FLAG_NONE};
}

ssize_t readAnswerCallback(nghttp2_session*, std::int32_t, std::uint8_t* buffer, std::size_t length,
                           std::uint32_t* flags, nghttp2_data_source* source, void*) {
  return static_cast<Http2Stream*>(source->ptr)->readAnswer(buffer, length, flags);
}

}  // namespace

Http2Stream::Http2Stream(Http2Session& session, std::int32_t id, SocketTimeout readTimeout,
                         SocketTimeout writeTimeout)
    : session(session), streamId(id), readTimeout(readTimeout), writeTimeout(writeTimeout) {}

// The total grows even when the field is refused, so once over the limit the later calls fail as
// well. ":method" with "GET" counts 7 + 3 + 32 = 42 bytes.
bool Http2Stream::addHeader(std::string_view name, std::string_view value, std::size_t maxBytes) {
  headerListBytes += name.size() + value.size() + 32;
  if (headerListBytes > maxBytes) return false;
  if (name == ":method") requestMethod = value;
  fields.push_back({std::string(name), std::string(value)});
  return true;
}

void Http2Stream::headersDone(bool endOfRequest) {
  headersReceived = true;
  bool hasLength = false;
  for (const Field& f : fields) hasLength = hasLength || f.name == "content-length";
  // This must be settled before endRequest() and receiveData(), which frame the body by it. A
  // request that ends with its headers gets no chunk framing, so no terminating chunk is put into
  // its body.
  chunkedBody = !endOfRequest && !hasLength;
  if (endOfRequest) endRequest();
}

void Http2Stream::receiveData(const std::uint8_t* data, std::size_t size) {
  if (isClosed || bodyEnded) return;
  // Counts the bare DATA bytes, without the chunk framing added below, because this is what the
  // flow-control window is owed.
  unconsumed += size;
  // The buffer is rewound once the reader has taken everything, so read bytes do not pile up in
  // front of new ones.
  if (bodyOffset == body.size()) {
    body.clear();
    bodyOffset = 0;
  }
  if (chunkedBody) {
    // A chunk of size zero would tell the reader that the body has ended, so an empty DATA frame
    // must add nothing.
    if (size == 0) return;
    // Five bytes of DATA become "5", CRLF, the five bytes and CRLF: ten bytes in the body, but
    // five in unconsumed.
    body += http_library::toHex(size) + "\r\n";
    body.append(reinterpret_cast<const char*>(data), size);
    body += "\r\n";
  } else {
    body.append(reinterpret_cast<const char*>(data), size);
  }
}

void Http2Stream::endRequest() {
  if (bodyEnded) return;
  bodyEnded = true;
  if (chunkedBody) body += "0\r\n\r\n";
}

// Zeroing the count means a second call returns 0, so the same bytes cannot be given back to the
// window twice.
std::size_t Http2Stream::close() {
  isClosed = true;
  std::size_t left = unconsumed;
  unconsumed = 0;
  return left;
}

// Builds the text from the collected fields without changing them. It relies on headersDone()
// having set chunkedBody, as the Transfer-Encoding line must match the framing that receiveData()
// applies.
std::string Http2Stream::requestHead() const {
  std::string_view path;
  std::string_view authority;
  std::string cookies;
  for (const Field& f : fields) {
    if (f.name == ":path") path = f.value;
    if (f.name == ":authority") authority = f.value;
  }
  // CONNECT names an authority, not a path; the routes refuse it as they
  // refuse it over HTTP/1.1.
  if (path.empty()) path = authority.empty() ? std::string_view("/") : authority;
  std::string head;
  head.reserve(256 + headerListBytes);
  head.append(requestMethod).append(" ").append(path).append(" HTTP/1.1\r\n");
  if (!authority.empty()) head.append("Host: ").append(authority).append("\r\n");
  for (const Field& f : fields) {
    // Pseudo-headers have no place among HTTP/1.1 header lines, and "te" concerns one hop only.
    if (f.name.empty() || f.name[0] == ':' || f.name == "te") continue;
    // The authority has already made the Host line; passing this one on would give the request
    // two.
    if (f.name == "host" && !authority.empty()) continue;
    // Cookie fields "a=1" and "b=2" are gathered here and leave as the single line "cookie: a=1;
    // b=2".
    if (f.name == "cookie") {
      if (!cookies.empty()) cookies += "; ";
      cookies += f.value;
      continue;
    }
    head.append(f.name).append(": ").append(f.value).append("\r\n");
  }
  if (!cookies.empty()) head.append("cookie: ").append(cookies).append("\r\n");
  if (chunkedBody) head.append("Transfer-Encoding: chunked\r\n");
  head += "\r\n";
  return head;
}

// --- Reading the body, in the serving fiber ---

bool Http2Stream::is_readable() const { return bodyOffset < body.size(); }

// Also true when the body has ended with nothing left, so that the caller goes on to read() and
// gets its 0. False means timeout or a closed stream.
bool Http2Stream::wait_readable() const {
  auto& self = const_cast<Http2Stream&>(*this);
  // Fixed once before the loop, so a wakeup that brings no data does not extend the wait.
  Clock::time_point deadline = Clock::now() + toDuration(readTimeout);
  if (latestWait) deadline = std::min(deadline, latestWait());
  while (!self.is_readable() && !bodyEnded && !isClosed) {
    if (!self.session.eventLoop().waitFor(self.fiberWakeup, deadline)) return false;
  }
  return !isClosed;
}

// Does not wait for room: write() buffers first and does its own waiting.
bool Http2Stream::wait_writable() const { return !isClosed; }

bool Http2Stream::is_peer_alive() const { return !isClosed; }

// Returns buffered bytes at once and waits only when there are none. The result is 0 at the end of
// the body and -1 on a timeout, a closed stream or a refusal by the beforeWait hook; only the
// timeout sets lastReadTimedOut.
ssize_t Http2Stream::read(char* data, size_t size) {
  lastReadTimedOut = false;
  if (bodyOffset == body.size() && !bodyEnded && !isClosed) {
    if (beforeWait && !beforeWait()) return -1;
    Clock::time_point deadline = Clock::now() + toDuration(readTimeout);
    if (latestWait) deadline = std::min(deadline, latestWait());
    while (bodyOffset == body.size() && !bodyEnded && !isClosed) {
      if (!session.eventLoop().waitFor(fiberWakeup, deadline)) {
        lastReadTimedOut = true;
        return -1;
      }
    }
  }
  // Checked after the wait, as the stream may have closed meanwhile; bytes still buffered are then
  // not delivered.
  if (isClosed) return -1;
  std::size_t count = std::min(size, body.size() - bodyOffset);
  if (count == 0) return 0;  // the body has ended
  std::memcpy(data, body.data() + bodyOffset, count);
  bodyOffset += count;
  // Chunk framing is counted too, which gives the window back a few bytes
  // early at most.
  std::size_t given = std::min(count, unconsumed);
  // Taking just the "5" and CRLF of a five-byte chunk already gives 3 back; the next 7 bytes give
  // the remaining 2, so the sum never exceeds what was received.
  unconsumed -= given;
  if (given > 0) session.consumed(*this, given);
  return static_cast<ssize_t>(count);
}

// The first hook is asked once per read() that has to wait, and false makes that read fail. The
// second can shorten the read timeout's deadline but not lengthen it.
void Http2Stream::setReadWaitHooks(std::function<bool()> beforeWaitHook, std::function<Clock::time_point()> latest) {
  beforeWait = std::move(beforeWaitHook);
  latestWait = std::move(latest);
}

void Http2Stream::clearReadWaitHooks() {
  beforeWait = nullptr;
  latestWait = nullptr;
}

// --- Writing the answer, in the serving fiber ---

ssize_t Http2Stream::write(const char* data, size_t size) {
  if (isClosed) return -1;
  // Takes the whole input, whatever its size; the limit is applied by the wait below. A 200 KiB
  // piece of body is buffered in full, and the write returns once no more than 64 KiB is left.
  if (!takeAnswer(data, size)) {
    close();
    nghttp2_submit_rst_stream(session.nghttp2(), NGHTTP2_FLAG_NONE, streamId, NGHTTP2_INTERNAL_ERROR);
    session.requestPump();
    return -1;
  }
  // Nothing can be announced before the final head is submitted, since nghttp2 has no data source
  // for the stream until then.
  if (answerSubmitted) session.answerReady(*this);
  const Clock::time_point deadline = Clock::now() + toDuration(writeTimeout);
  while (answerBody.size() - answerOffset > kAnswerBufferBytes && !isClosed) {
    // Tells readAnswer() that draining the buffer should wake this fiber.
    writerWaiting = true;
    bool woken = session.eventLoop().waitFor(fiberWakeup, deadline);
    writerWaiting = false;
    if (!woken) return -1;
  }
  // A stream closes as the end of its answer goes out, which may be during
  // this write: the answer has been written then, as an HTTP/1.1 answer has
  // once the socket took it, and the instance connection it came from may
  // serve the next request.
  if (isClosed && !answerComplete()) return -1;
  return static_cast<ssize_t>(size);
}

// The input may be cut anywhere, even inside a head or a chunk-size line, so the state and partial
// text are kept between calls. Each pass of the loop handles one element and leaves the rest of
// the input for the next state.
bool Http2Stream::takeAnswer(const char* data, std::size_t size) {
  std::string_view input(data, size);
  while (!input.empty()) {
    switch (answerState) {
      case AnswerState::Head: {
        const std::size_t before = answerHead.size();
        answerHead.append(input);
        HeadScan scan = scanHead(answerHead);
        if (scan.state == HeadScan::State::Invalid || (scan.state == HeadScan::State::Incomplete &&
                                                       answerHead.size() > 64 * 1024)) {
          return false;
        }
        if (scan.state == HeadScan::State::Incomplete) return true;
        std::string head = answerHead.substr(0, scan.length);
        // The first `before` bytes of the head came with earlier writes. With 30 held, a head of
        // 100 and 90 new bytes, 70 are removed and 20 remain as the start of the body.
        input.remove_prefix(scan.length - before);
        answerHead.clear();
        // Sets the state for what follows. After an interim answer it stays Head, so the final
        // head is parsed next.
        if (!submitHead(head)) return false;
        break;
      }
      case AnswerState::Length: {
        // The minimum is taken in 64 bits before narrowing, so a large announced length is not
        // truncated.
        std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, input.size()));
        appendBody(input.data(), count);
        input.remove_prefix(count);
        remaining -= count;
        if (remaining == 0) endAnswer();
        break;
      }
      case AnswerState::UntilEnd:
        appendBody(input.data(), input.size());
        input = {};
        break;
      case AnswerState::ChunkSize:
      case AnswerState::Trailers: {
        std::size_t end = input.find('\n');
        // Without a newline, `end` is npos and the rest of the input is kept until a later write
        // completes the line.
        chunkLine.append(input.substr(0, end));
        if (chunkLine.size() > 4096) return false;
        if (end == std::string_view::npos) return true;
        input.remove_prefix(end + 1);
        std::string_view line = chunkLine;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // Trailer fields are read and dropped; the empty line after them completes the answer.
        if (answerState == AnswerState::Trailers) {
          if (line.empty()) endAnswer();
          chunkLine.clear();
          break;
        }
        std::uint64_t chunkSize = 0;
        std::size_t digits = 0;
        for (char c : line) {
          int value = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                                                       : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
          // Leaves the digit loop, so a chunk extension is ignored: "1a;x" gives 1 * 16 + 10 = 26.
          if (value < 0) break;
          // Fifteen hex digits are 60 bits, which cannot overflow the 64-bit size.
          if (++digits > 15) return false;
          chunkSize = chunkSize * 16 + static_cast<std::uint64_t>(value);
        }
        if (digits == 0) return false;
        // `line` is a view into chunkLine, so this must come after the digits are read.
        chunkLine.clear();
        remaining = chunkSize;
        answerState = chunkSize == 0 ? AnswerState::Trailers : AnswerState::ChunkData;
        break;
      }
      case AnswerState::ChunkData: {
        std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, input.size()));
        appendBody(input.data(), count);
        input.remove_prefix(count);
        remaining -= count;
        if (remaining == 0) {
          answerState = AnswerState::ChunkEnd;
          chunkLine.clear();
        }
        break;
      }
      case AnswerState::ChunkEnd: {
        // The CRLF after a chunk's data.
        std::size_t end = input.find('\n');
        if (end == std::string_view::npos) {
          input = {};
          break;
        }
        input.remove_prefix(end + 1);
        answerState = AnswerState::ChunkSize;
        break;
      }
      case AnswerState::Done:
        return true;  // nothing of this request follows its answer
    }
  }
  return true;
}

// Translates one complete head and chooses how the bytes behind it are read. False makes write()
// reset the stream.
bool Http2Stream::submitHead(std::string_view head) {
  std::optional<StatusLine> status = parseStatusLine(startLine(head));
  if (!status) return false;
  const int code = status->code;
  std::vector<HeaderLine> lines = headerLines(head);
  const std::vector<std::string_view> options = connectionOptions(lines);
  bool chunked = false;
  std::optional<std::uint64_t> length;
  for (const HeaderLine& header : lines) {
    if (equalsIgnoringCase(header.name, "Transfer-Encoding")) chunked = true;
    if (equalsIgnoringCase(header.name, "Content-Length")) length = parseContentLength(header.value);
  }

  std::vector<std::string> names;
  std::vector<std::string> values;
  names.reserve(lines.size() + 1);
  values.reserve(lines.size() + 1);
  names.emplace_back(":status");
  values.emplace_back(std::to_string(code));
  for (const HeaderLine& header : lines) {
    if (isHopByHop(header.name, options)) continue;
    // The chunk framing decides where the body ends, so a length beside it is not passed on.
    if (chunked && equalsIgnoringCase(header.name, "Content-Length")) continue;
    names.push_back(lowercase(header.name));
    values.emplace_back(header.value);
  }
  std::vector<nghttp2_nv> fieldsOut;
  fieldsOut.reserve(names.size());
  // Pointers are taken only after both vectors are filled; a reallocation could move short strings
  // and leave the pointers dangling.
  for (std::size_t i = 0; i < names.size(); ++i) fieldsOut.push_back(field(names[i], values[i]));

  if (code < 200) {
    // An interim answer ("100 Continue") goes as HEADERS of its own; the
    // final one follows.
    if (code != 101) {
      nghttp2_submit_headers(session.nghttp2(), NGHTTP2_FLAG_NONE, streamId, nullptr, fieldsOut.data(),
                             fieldsOut.size(), nullptr);
      session.requestPump();
    }
    // HTTP/2 has no 101 upgrade, so such an answer counts as a failure.
    return code != 101;
  }
  // These answers carry no body even when a Content-Length is present; that header still goes to
  // the client.
  const bool noBody = requestMethod == "HEAD" || code == 204 || code == 304;
  if (noBody) {
    answerState = AnswerState::Done;
  } else if (chunked) {
    answerState = AnswerState::ChunkSize;
  } else if (length) {
    remaining = *length;
    answerState = *length == 0 ? AnswerState::Done : AnswerState::Length;
  } else {
    answerState = AnswerState::UntilEnd;
  }
  answerHasBody = answerState != AnswerState::Done;
  nghttp2_data_provider provider{};
  provider.source.ptr = this;
  provider.read_callback = readAnswerCallback;
  // Without a provider nghttp2 sets END_STREAM on the HEADERS frame, and no DATA follows.
  int result = nghttp2_submit_response(session.nghttp2(), streamId, fieldsOut.data(), fieldsOut.size(),
                                       answerHasBody ? &provider : nullptr);
  answerSubmitted = true;
  if (result != 0) return false;
  // An answer without a body does not pass through endAnswer(), so it is counted here.
  if (answerState == AnswerState::Done) session.noteCompleted();
  return true;
}

void Http2Stream::appendBody(const char* data, std::size_t size) {
  if (answerOffset == answerBody.size()) {
    answerBody.clear();
    answerOffset = 0;
  }
  answerBody.append(data, size);
}

void Http2Stream::endAnswer() {
  answerState = AnswerState::Done;
  session.noteCompleted();
}

void Http2Stream::finishAnswer() {
  // Without a length or chunks, the return of the serve function is the only sign that the body is
  // whole.
  if (answerState == AnswerState::UntilEnd) endAnswer();
  if (isClosed) return;
  if (answerState != AnswerState::Done) {
    // No whole answer: the client must not take a part for all of it.
    close();
    nghttp2_submit_rst_stream(session.nghttp2(), NGHTTP2_FLAG_NONE, streamId, NGHTTP2_INTERNAL_ERROR);
    session.requestPump();
    return;
  }
  // The end may become known after the last bytes were taken; nghttp2 must then ask once more to
  // get the EOF flag.
  if (answerHasBody) session.answerReady(*this);
}

// Called by nghttp2 for the payload of a DATA frame. The last bytes carry the EOF flag with them,
// or an empty call does if they had already gone.
ssize_t Http2Stream::readAnswer(std::uint8_t* buffer, std::size_t length, std::uint32_t* flags) {
  std::size_t available = answerBody.size() - answerOffset;
  std::size_t count = std::min(length, available);
  std::memcpy(buffer, answerBody.data() + answerOffset, count);
  answerOffset += count;
  if (answerOffset == answerBody.size() && answerState == AnswerState::Done) {
    *flags |= NGHTTP2_DATA_FLAG_EOF;
  } else if (count == 0) {
    // An empty buffer is not the end here: nghttp2 stops asking until the stream's data is
    // resumed.
    return NGHTTP2_ERR_DEFERRED;
  }
  // This runs inside nghttp2, so the waiting writer is only scheduled, not resumed on the spot.
  if (writerWaiting && answerBody.size() - answerOffset <= kAnswerBufferBytes) session.wakeLater(*this);
  return static_cast<ssize_t>(count);
}

void Http2Stream::get_remote_ip_and_port(std::string& ip, int& port) const {
  ip = session.clientConnection().remoteAddress;
  port = session.clientConnection().remotePort;
}

void Http2Stream::get_local_ip_and_port(std::string& ip, int& port) const {
  ip = session.clientConnection().localAddress;
  port = session.clientConnection().localPort;
}

// The descriptor belongs to the whole connection and is shared by its streams.
socket_t Http2Stream::socket() const { return session.clientConnection().fd; }

time_t Http2Stream::duration() const {
  return static_cast<time_t>(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - startTime).count());
}

// Applies from the next wait on; a wait in progress keeps the deadline it computed.
void Http2Stream::set_read_timeout(time_t seconds, time_t microseconds) { readTimeout = {seconds, microseconds}; }

}  // namespace zerith
