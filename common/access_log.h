// The access log: one line per answered request, written to standard output
// or appended to a file that is reopened after a rotation. Safe for concurrent
// use: a line is formatted on the caller's thread and written whole, under a
// lock, with a single write, so lines never mix. Start-up owns the object for
// the whole run; the request path receives a pointer to it.
//
// A line holds, separated by single spaces: the time (UTC, RFC 3339 with
// milliseconds), the client address, the method, the Host, the path without
// its query, the protocol ("HTTP/1.0", "HTTP/1.1" or "HTTP/2"), the status,
// the bytes sent, the duration in milliseconds and the instance id. An empty field is written "-"; a byte outside printable ASCII,
// a space, '"', '\' and a field that is just "-" are written as \xHH, so a
// client can neither split a line nor forge a field. There is no field for a
// token, a cookie or a query string.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace zerith {

// One answered request. The views need only live until write() returns.
struct AccessLogEntry {
  std::chrono::system_clock::time_point time;  // when the request arrived
  std::string_view clientAddress;
  std::string_view method;
  std::string_view host;
  std::string_view path;  // anything from the first '?' on is left out
  std::string_view protocol;  // "HTTP/1.0", "HTTP/1.1" or "HTTP/2"; empty when unknown
  int status = 0;
  std::uint64_t bytesSent = 0;
  std::chrono::steady_clock::duration duration{};
  std::string_view instanceId;  // empty when the request named none
};

// The entry's line, with its line end.
std::string formatAccessLogLine(const AccessLogEntry& entry);

class AccessLog {
 public:
  // Opens `destination`: kAccessLogToStandardOutput or a file, created if
  // missing (mode 0640 before the umask) and appended to. When
  // `reopenRequested` (may be null) reads true at a write, the flag is cleared
  // and the file is opened again by its name first, so that a signal handler
  // can ask for a reopen after a rotation by setting the flag alone. Throws
  // std::runtime_error ("Cannot open access log <file>: <reason>") when the
  // file cannot be opened.
  AccessLog(std::string destination, std::atomic<bool>* reopenRequested);
  ~AccessLog();
  AccessLog(const AccessLog&) = delete;
  AccessLog& operator=(const AccessLog&) = delete;

  // Writes the entry's line. A write that fails (a full disk) loses the line
  // and never blocks or fails the request; a reopen that fails keeps the old
  // file and says so in one line on standard error.
  void write(const AccessLogEntry& entry);

 private:
  void reopen();  // with `mutex` held

  // const after construction
  const std::string destination;
  const bool toStandardOutput;
  std::atomic<bool>* const reopenRequested;  // set by a signal handler, cleared here

  std::mutex mutex;
  int descriptor = -1;  // guarded by mutex
};

}  // namespace zerith
