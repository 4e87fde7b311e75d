/*
 * Turns one answered request into a line of text and appends it to a file or standard output.
 * write() formats first, outside the lock, then takes the mutex, which covers both the descriptor
 * and the output. A pending reopen request is honoured at that point, before the new line goes
 * out. The descriptor is opened in the constructor, replaced only by reopen() and closed in the
 * destructor.
 */
#include "common/access_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <stdexcept>

#include "common/deployment_settings.h"
#include "common/output_line.h"

namespace zerith {

namespace {

constexpr mode_t kFileMode = 0640;

int openForAppending(const std::string& file) {
  // O_CREAT lets a reopen after a rename start a new file under the old name. O_APPEND puts each
  // write at the current end of the file, and O_CLOEXEC keeps the descriptor out of programs
  // started by exec.
  return ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kFileMode);
}

void appendTime(std::string& line, std::chrono::system_clock::time_point time) {
  const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
  // Floor division, so that a time before 1970 still gets 0 to 999 ms.
  std::time_t seconds = static_cast<std::time_t>(milliseconds / 1000);
  long long fraction = milliseconds % 1000;
  // For -1 ms, division and remainder give 0 and -1; the correction makes them -1 s and 999 ms,
  // printed as 1969-12-31T23:59:59.999Z.
  if (fraction < 0) {
    fraction += 1000;
    --seconds;
  }
  std::tm utc{};
  // gmtime_r fills the caller's own struct, which matters because lines are formatted by several
  // threads before the lock is taken.
  gmtime_r(&seconds, &utc);
  char text[48];
  int length = std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03lldZ", utc.tm_year + 1900,
                             utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, fraction);
  line.append(text, static_cast<std::size_t>(length));
}

// The backslash must be escaped too, or a client's literal \x20 would look like an escaped space.
// The parameter is unsigned so that bytes from 0x80 up compare as large, not negative.
bool needsEscape(unsigned char c) { return c <= ' ' || c >= 0x7f || c == '"' || c == '\\'; }

void appendField(std::string& line, std::string_view field) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  line += ' ';
  if (field.empty()) {
    line += '-';
    return;
  }
  if (field == "-") {
    line += "\\x2D";  // keeps "-" meaning "empty"
    return;
  }
  for (char c : field) {
    auto byte = static_cast<unsigned char>(c);
    if (needsEscape(byte)) {
      line += "\\x";
      // The high half of the byte comes first: a space, 0x20, gives digits 2 and 0, so "a b"
      // becomes a\x20b.
      line += kHex[byte >> 4];
      line += kHex[byte & 0xf];
    } else {
      line += c;
    }
  }
}

}  // namespace

std::string formatAccessLogLine(const AccessLogEntry& entry) {
  std::string line;
  line.reserve(160);
  appendTime(line, entry.time);
  appendField(line, entry.clientAddress);
  appendField(line, entry.method);
  appendField(line, entry.host);
  // Without a '?', find() returns npos and substr() keeps the whole path.
  appendField(line, entry.path.substr(0, entry.path.find('?')));
  appendField(line, entry.protocol);
  line += ' ';
  line += std::to_string(entry.status);
  line += ' ';
  line += std::to_string(entry.bytesSent);
  char duration[32];
  const double milliseconds = std::chrono::duration<double, std::milli>(entry.duration).count();
  // A negative duration is written as 0.000. The leading space in the format is the field
  // separator.
  int length = std::snprintf(duration, sizeof duration, " %.3f", milliseconds < 0 ? 0.0 : milliseconds);
  line.append(duration, static_cast<std::size_t>(length));
  appendField(line, entry.instanceId);
  line += '\n';
  return line;
}

// The comparison reads the member `destination`, not the moved-from parameter, and relies on
// `destination` being declared before `toStandardOutput` in the class.
AccessLog::AccessLog(std::string destinationName, std::atomic<bool>* reopenFlag)
    : destination(std::move(destinationName)),
      toStandardOutput(destination == kAccessLogToStandardOutput),
      reopenRequested(reopenFlag) {
  if (toStandardOutput) {
    descriptor = STDOUT_FILENO;
    return;
  }
  descriptor = openForAppending(destination);
  if (descriptor < 0) {
    throw std::runtime_error("Cannot open access log " + destination + ": " + std::strerror(errno));
  }
}

AccessLog::~AccessLog() {
  // Standard output belongs to the process and stays open.
  if (!toStandardOutput && descriptor >= 0) ::close(descriptor);
}

void AccessLog::reopen() {
  if (toStandardOutput) return;
  // The new file is opened before the old one is closed, so a failure leaves a working descriptor
  // in place.
  int fresh = openForAppending(destination);
  if (fresh < 0) {
    writeLine(std::cerr, "Cannot reopen access log " + destination + ": " + std::strerror(errno));
    return;
  }
  ::close(descriptor);
  descriptor = fresh;
}

void AccessLog::write(const AccessLogEntry& entry) {
  const std::string line = formatAccessLogLine(entry);
  std::lock_guard<std::mutex> lock(mutex);
  // The plain load spares ordinary writes the costlier exchange. The flag is cleared before the
  // reopen, so a request arriving during it stays set for the next write. A failed reopen is not
  // retried until the flag is set again.
  if (reopenRequested != nullptr && reopenRequested->load(std::memory_order_relaxed) &&
      reopenRequested->exchange(false, std::memory_order_acq_rel)) {
    reopen();
  }
  std::size_t written = 0;
  // A write may take only part of the line: after 50 of 120 bytes, the next pass sends the
  // remaining 70 from offset 50. The lock is held throughout, so no other thread's line gets in
  // between.
  while (written < line.size()) {
    ssize_t n = ::write(descriptor, line.data() + written, line.size() - written);
    if (n < 0 && errno == EINTR) continue;
    // A result of 0 also gives up, since retrying it could loop forever.
    if (n <= 0) return;
    written += static_cast<std::size_t>(n);
  }
}

}  // namespace zerith
