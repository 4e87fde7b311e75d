/*
 * Plays both ends of raw HTTP/1.1 for tests, a scripted server and a one-shot client, on plain
 * sockets with poll() ahead of each read and write. An acceptor thread starts one thread per
 * connection; that thread reads a request, records it, copies the currently chosen reply and sends
 * it as the test asked. Both ends parse through the same buffered reader, which may hold bytes
 * read ahead, so one reader must serve a connection from start to finish. A single mutex guards
 * the shared server state, and its condition variable announces both new requests and shutdown.
 */
#include "support/instance_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace zerith::testing {

namespace {

using Clock = std::chrono::steady_clock;

// A connection is given this long for one request and its reply at most.
constexpr std::chrono::seconds kConnectionDeadline{90};

bool sameName(const std::string& a, const std::string& b) {
  // The size check comes first because std::equal takes b's length on trust. The casts keep
  // tolower defined for bytes above 127, which are negative where char is signed.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string trimmed(const std::string& text) {
  std::size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string::npos) return std::string();
  std::size_t end = text.find_last_not_of(" \t");
  // Once begin is found, end exists too. For " a b\t" begin is 1 and end is 3, which gives the
  // three characters "a b".
  return text.substr(begin, end - begin + 1);
}

// Reads from a socket through a buffer, never past a deadline.
class SocketReader {
 public:
  SocketReader(int fd, Clock::time_point deadline) : fd_(fd), deadline_(deadline) {}

  // Bytes after the CRLF stay in buffer_ for the next call, so a body that arrived together with
  // its headers is not lost.
  bool readLine(std::string& line) {
    for (;;) {
      std::size_t end = buffer_.find("\r\n");
      if (end != std::string::npos) {
        line = buffer_.substr(0, end);
        buffer_.erase(0, end + 2);
        return true;
      }
      if (!fill()) return false;
    }
  }

  // Appends to out rather than replacing it, which lets readChunkedBody gather all chunks in one
  // string. On failure out is untouched.
  bool readExactly(std::size_t count, std::string& out) {
    while (buffer_.size() < count) {
      if (!fill()) return false;
    }
    out.append(buffer_, 0, count);
    buffer_.erase(0, count);
    return true;
  }

  void readToEnd(std::string& out) {
    while (fill()) {
    }
    // The buffer may already hold body bytes that came in with the header section, so it is added
    // even when the first fill() brings nothing.
    out += buffer_;
    buffer_.clear();
  }

 private:
  bool fill() {
    // The time left is worked out afresh on each call, so a peer that trickles bytes cannot
    // stretch the deadline. The cast rounds down, so less than a millisecond counts as expired.
    auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
    if (remaining <= 0) return false;
    pollfd entry{fd_, POLLIN, 0};
    if (poll(&entry, 1, static_cast<int>(remaining)) <= 0) return false;
    char chunk[65536];
    ssize_t got = recv(fd_, chunk, sizeof(chunk), 0);
    if (got <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(got));
    return true;
  }

  int fd_;
  Clock::time_point deadline_;
  std::string buffer_;
};

// send() may take only part of the data, so the loop goes on from the count sent so far. False can
// therefore mean that a first part did go out.
bool writeAll(int fd, const std::string& data, Clock::time_point deadline) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (remaining <= 0) return false;
    pollfd entry{fd, POLLOUT, 0};
    if (poll(&entry, 1, static_cast<int>(remaining)) <= 0) return false;
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
    // could end the whole test process.
    ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

bool readHead(SocketReader& reader, HttpMessage& message) {
  if (!reader.readLine(message.startLine)) return false;
  std::string line;
  for (;;) {
    if (!reader.readLine(line)) return false;
    if (line.empty()) return true;
    std::size_t colon = line.find(':');
    if (colon == std::string::npos) return false;
    message.headers.push_back({line.substr(0, colon), trimmed(line.substr(colon + 1))});
  }
}

bool readChunkedBody(SocketReader& reader, std::string& body) {
  std::string line;
  for (;;) {
    if (!reader.readLine(line)) return false;
    char* end = nullptr;
    // Parsing stops at the first character that is not a hex digit, which skips chunk extensions:
    // "1a;x=1" gives 26. If nothing was parsed, end still points at the start and the body is
    // rejected.
    unsigned long size = std::strtoul(line.c_str(), &end, 16);
    if (end == line.c_str()) return false;
    if (size == 0) break;
    std::string crlf;
    // The CRLF after the chunk data is not part of the announced size, so it is read separately
    // and must match, or the next size line would be misread.
    if (!reader.readExactly(size, body) || !reader.readExactly(2, crlf) || crlf != "\r\n") return false;
  }
  do {  // trailer section
    if (!reader.readLine(line)) return false;
  } while (!line.empty());
  return true;
}

// Says what a message without framing headers means: a request then has no body, while a reply may
// run until the connection closes.
enum class BodyWithoutLength { none, untilClose };

// Reads the body that the framing headers announce: chunked, a length, or
// (when neither is present) nothing or everything up to the close.
bool readBody(SocketReader& reader, HttpMessage& message, BodyWithoutLength withoutLength) {
  // Checked before Content-Length, so chunked framing wins when a message carries both. All header
  // lines are searched, since the header may be repeated or list several encodings.
  for (const std::string& encoding : message.values("Transfer-Encoding")) {
    std::string lower(encoding);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (lower.find("chunked") != std::string::npos) {
      message.chunked = true;
      return readChunkedBody(reader, message.body);
    }
  }
  if (message.count("Content-Length") > 0) {
    return reader.readExactly(std::strtoull(message.value("Content-Length").c_str(), nullptr, 10), message.body);
  }
  if (withoutLength == BodyWithoutLength::untilClose) reader.readToEnd(message.body);
  return true;
}

std::string reasonPhrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 404: return "Not Found";
    case 418: return "I'm a teapot";
    case 500: return "Internal Server Error";
    // Lets a test choose a status that is not listed: 503 goes out as "HTTP/1.1 503 Status".
    default: return "Status";
  }
}

std::string chunked(const std::string& body) {
  constexpr std::size_t kChunk = 4096;
  std::string out;
  char size[32];
  // A body of 10000 bytes becomes chunks of 4096, 4096 and 1808 bytes, with the size lines "1000",
  // "1000" and "710". An empty body skips the loop and leaves only the final zero chunk.
  for (std::size_t at = 0; at < body.size(); at += kChunk) {
    std::size_t length = std::min(kChunk, body.size() - at);
    snprintf(size, sizeof(size), "%zx\r\n", length);
    out += size;
    out.append(body, at, length);
    out += "\r\n";
  }
  return out + "0\r\n\r\n";
}

// The reply bytes up to the end of the header section, and the body bytes.
std::pair<std::string, std::string> replyBytes(const InstanceReply& reply) {
  std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + reasonPhrase(reply.status) + "\r\n";
  for (const HeaderLine& header : reply.headers) head += header.name + ": " + header.value + "\r\n";
  std::string body = reply.body;
  // With asGiven neither branch runs, so the test's own headers are the only framing the client
  // sees, even if they contradict the body.
  if (reply.framing == InstanceReply::Framing::contentLength) {
    head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
  } else if (reply.framing == InstanceReply::Framing::chunked) {
    head += "Transfer-Encoding: chunked\r\n";
    body = chunked(reply.body);
  }
  // Head and body stay apart so that serve() can cut the body in half and still send the header
  // section whole.
  return {head + "\r\n", body};
}

}  // namespace

std::string HttpMessage::method() const { return startLine.substr(0, startLine.find(' ')); }

std::string HttpMessage::target() const {
  std::size_t first = startLine.find(' ');
  if (first == std::string::npos) return std::string();
  std::size_t second = startLine.find(' ', first + 1);
  // For "POST /query?x=1 HTTP/1.1" the spaces are at 4 and 15, so ten characters from position 5
  // are returned. Without a second space the rest of the line is the target.
  return startLine.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
}

int HttpMessage::status() const {
  if (startLine.compare(0, 5, "HTTP/") != 0) return -1;
  std::size_t space = startLine.find(' ');
  // atoi stops at the space after the number, so "HTTP/1.1 200 OK" gives 200.
  return space == std::string::npos ? -1 : std::atoi(startLine.c_str() + space + 1);
}

std::size_t HttpMessage::count(const std::string& name) const {
  return static_cast<std::size_t>(std::count_if(headers.begin(), headers.end(),
                                                [&](const HeaderLine& h) { return sameName(h.name, name); }));
}

std::string HttpMessage::value(const std::string& name) const {
  for (const HeaderLine& header : headers) {
    if (sameName(header.name, name)) return header.value;
  }
  return std::string();
}

std::vector<std::string> HttpMessage::values(const std::string& name) const {
  std::vector<std::string> found;
  for (const HeaderLine& header : headers) {
    if (sameName(header.name, name)) found.push_back(header.value);
  }
  return found;
}

InstanceServer::InstanceServer(std::string address, int port, InstanceReply reply)
    : address_(std::move(address)), port_(port), reply_(std::move(reply)) {
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) throw std::runtime_error("instance server: socket failed");
  int yes = 1;
  // Lets a new server bind the port while closed connections of an earlier one are still in
  // TIME_WAIT.
  setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(static_cast<uint16_t>(port_));
  if (inet_pton(AF_INET, address_.c_str(), &where.sin_addr) != 1 ||
      bind(listener_, reinterpret_cast<sockaddr*>(&where), sizeof(where)) != 0 || listen(listener_, 128) != 0) {
    // The destructor does not run for a constructor that throws, so the socket is closed by hand.
    close(listener_);
    throw std::runtime_error("instance server: cannot listen on " + address_ + ":" + std::to_string(port_));
  }
  // Started last, so the thread finds a listening socket, and no failure above can leave a running
  // thread behind.
  acceptor_ = std::thread([this] { acceptLoop(); });
}

InstanceServer::~InstanceServer() {
  std::vector<std::thread> connections;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    // Wakes threads blocked in poll() on their sockets. Holding the lock matters: serve() removes
    // and closes its descriptor under the same lock, so no number in this list can already belong
    // to something else.
    for (int fd : openConnections_) shutdown(fd, SHUT_RDWR);
  }
  changed_.notify_all();
  shutdown(listener_, SHUT_RDWR);  // wakes the blocked accept
  acceptor_.join();
  // Closed only after the acceptor has ended; otherwise accept4 could be called on a descriptor
  // number that has been reused.
  close(listener_);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The threads are moved out and joined without the lock, because serve() needs mutex_ to
    // finish and joining under it would deadlock. The acceptor is gone, so no thread can be added
    // after the swap.
    connections.swap(connections_);
  }
  for (std::thread& connection : connections) connection.join();
}

void InstanceServer::setReply(InstanceReply reply) {
  std::lock_guard<std::mutex> lock(mutex_);
  reply_ = std::move(reply);
}

std::vector<HttpMessage> InstanceServer::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

std::size_t InstanceServer::requestCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_.size();
}

bool InstanceServer::waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // The count covers everything since construction: to wait for a second request, pass 2. It
  // returns at once if enough have arrived, and false if the timeout passes first.
  return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

void InstanceServer::acceptLoop() {
  for (;;) {
    int connection = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    std::lock_guard<std::mutex> lock(mutex_);
    // Tested before the accept result, because shutting down the listener makes accept4 fail. A
    // client accepted just as the server stops is closed here, since the destructor has already
    // gone through the open connections.
    if (stopping_) {
      if (connection >= 0) close(connection);
      return;
    }
    if (connection < 0) {
      // An interrupted call or a client that gave up early leaves the listener usable; other
      // errors end accepting for good.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    // Registered under the same lock as the stopping_ test, so the destructor either finds this
    // connection in the list or the acceptor sees the flag.
    openConnections_.push_back(connection);
    connections_.emplace_back([this, connection] { serve(connection); });
  }
}

void InstanceServer::serve(int connection) {
  const Clock::time_point deadline = Clock::now() + kConnectionDeadline;
  SocketReader reader(connection, deadline);
  HttpMessage request;
  bool complete = readHead(reader, request);
  // Such a client may hold its body back until the interim reply arrives, so this must go out
  // between reading the head and reading the body.
  if (complete && sameName(request.value("Expect"), "100-continue")) {
    complete = writeAll(connection, "HTTP/1.1 100 Continue\r\n\r\n", deadline);
  }
  complete = complete && readBody(reader, request, BodyWithoutLength::none);

  InstanceReply reply;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (complete) requests_.push_back(request);
    // Copied under the lock after the request is read, so a later setReply() does not alter an
    // answer already under way.
    reply = reply_;
    changed_.notify_all();
    // The wait releases the mutex, so other connections go on meanwhile. Its condition is
    // stopping_ alone: notifications about new requests do not shorten the delay.
    if (complete && reply.delay.count() > 0) changed_.wait_for(lock, reply.delay, [&] { return stopping_; });
    if (complete && reply.delivery == InstanceReply::Delivery::never) {
      changed_.wait_until(lock, deadline, [&] { return stopping_; });
    }
  }

  if (complete && (reply.delivery == InstanceReply::Delivery::whole ||
                   reply.delivery == InstanceReply::Delivery::closeHalfway)) {
    auto [head, body] = replyBytes(reply);
    // Only what follows the headers is halved: for "hello" with a length header, two bytes go out
    // while Content-Length still says 5. A chunked body is cut after encoding, so the cut can fall
    // inside a chunk.
    if (reply.delivery == InstanceReply::Delivery::closeHalfway) body.resize(body.size() / 2);
    writeAll(connection, head + body, deadline);
  }
  shutdown(connection, SHUT_WR);

  std::lock_guard<std::mutex> lock(mutex_);
  // Removal and close share one lock hold, so the destructor never shuts down a descriptor that is
  // closed or reused.
  openConnections_.erase(std::find(openConnections_.begin(), openConnections_.end(), connection));
  close(connection);
}

std::optional<HttpMessage> exchange(const std::string& host, int port, const std::string& request,
                                    std::chrono::milliseconds timeout, int* localPort) {
  const Clock::time_point deadline = Clock::now() + timeout;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(static_cast<uint16_t>(port));
  std::optional<HttpMessage> reply;
  if (inet_pton(AF_INET, host.c_str(), &where.sin_addr) == 1 &&
      connect(fd, reinterpret_cast<sockaddr*>(&where), sizeof(where)) == 0) {
    if (localPort != nullptr) {
      sockaddr_in local{};
      socklen_t length = sizeof(local);
      getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
      *localPort = ntohs(local.sin_port);
    }
    SocketReader reader(fd, deadline);
    HttpMessage message;
    bool complete = writeAll(fd, request, deadline) && readHead(reader, message);
    // Interim 1xx replies (other than 101) precede the real one.
    while (complete && message.status() >= 100 && message.status() < 200 && message.status() != 101) {
      // readHead appends headers, so a fresh message keeps those of the interim reply out of the
      // final one.
      message = HttpMessage();
      complete = readHead(reader, message);
    }
    int status = message.status();
    // After the loop, a status below 200 is either 101 or one that could not be read as a normal
    // code, such as -1; no body is read for these.
    bool bodyless = request.compare(0, 5, "HEAD ") == 0 || status == 204 || status == 304 || status < 200;
    if (complete && (bodyless || readBody(reader, message, BodyWithoutLength::untilClose))) reply = message;
  }
  close(fd);
  return reply;
}

}  // namespace zerith::testing
