/*
 * Maps the library's stream calls onto channel operations that carry deadlines. read() hands out
 * what readBuffer holds between readOffset and readEnd, and calls receive() only once that is used
 * up. Before it reads from the channel, receive() sends pendingWrite, because the peer may be
 * waiting for those bytes before it answers. write() either adds to pendingWrite or flushes it and
 * then sends directly, which keeps the bytes in order.
 */
#include "proxy/http/fiber_stream.h"

#include <algorithm>
#include <cstring>

#include "common/http_library.h"

namespace zerith {

namespace {

Clock::duration toDuration(SocketTimeout timeout) {
  return std::chrono::seconds(timeout.seconds) + std::chrono::microseconds(timeout.microseconds);
}

}  // namespace

FiberStream::FiberStream(Channel& channel, SocketTimeout readTimeout, SocketTimeout writeTimeout, WriteMode writeMode)
    : channel(channel), readTimeout(readTimeout), writeTimeout(writeTimeout), writeMode(writeMode) {}

bool FiberStream::is_readable() const { return readOffset < readEnd || channel.hasPending(); }

bool FiberStream::wait_readable() const {
  if (is_readable()) return true;
  // The library declares this method const, yet held-back writes must leave before the wait.
  auto& self = const_cast<FiberStream&>(*this);
  if (!self.flush()) return false;
  return self.channel.waitReadable(readDeadline());
}

bool FiberStream::wait_writable() const { return true; }  // each write waits for itself

bool FiberStream::is_peer_alive() const { return http_library::isSocketAlive(channel.fd()); }

Clock::time_point FiberStream::readDeadline() const {
  Clock::time_point deadline = Clock::now() + toDuration(readTimeout);
  // The earlier limit wins: a 5 s read timeout with latestWait() 2 s away waits 2 s.
  if (latestWait) deadline = std::min(deadline, latestWait());
  return deadline;
}

ssize_t FiberStream::receive(char* data, size_t size) {
  lastReadTimedOut = false;
  if (!flush()) return -1;
  if (beforeWait) {
    // What is there already is read without the hook; only a read that has
    // to wait runs it first.
    ssize_t received = channel.read(data, size, Clock::time_point{});
    // The deadline above has already passed, so a timeout here only means that nothing was there
    // yet; data, end of stream and real errors return at once.
    if (received >= 0 || !channel.timedOut()) return received;
    if (!beforeWait()) return -1;
  }
  // The deadline is computed after the hook, so time spent in it does not shorten the read
  // timeout.
  ssize_t received = channel.read(data, size, readDeadline());
  if (received < 0 && channel.timedOut()) lastReadTimedOut = true;
  return received;
}

ssize_t FiberStream::read(char* data, size_t size) {
  if (readOffset == readEnd) {
    // With the buffer empty, a read of 4096 bytes or more goes straight to the caller's memory and
    // saves a copy.
    if (size >= readBuffer.size()) return receive(data, size);
    ssize_t received = receive(readBuffer.data(), readBuffer.size());
    if (received <= 0) return received;
    readOffset = 0;
    readEnd = static_cast<std::size_t>(received);
  }
  // May return less than asked: with 300 bytes buffered, a read of 1000 returns 300 without
  // waiting.
  std::size_t count = std::min(size, readEnd - readOffset);
  std::memcpy(data, readBuffer.data() + readOffset, count);
  readOffset += count;
  return static_cast<ssize_t>(count);
}

ssize_t FiberStream::write(const char* data, size_t size) {
  // With 16000 bytes held, 500 more would exceed 16384, so the held bytes go first and the 500
  // follow directly. Success for a held write only means it was stored; a send error shows in a
  // later flush.
  if (writeMode == WriteMode::Coalesced && pendingWrite.size() + size <= kCoalescedWriteCapacity) {
    pendingWrite.append(data, size);
    return static_cast<ssize_t>(size);
  }
  if (!flush()) return -1;
  return channel.write(data, size, Clock::now() + toDuration(writeTimeout));
}

bool FiberStream::flush() {
  if (pendingWrite.empty()) return true;
  bool sent = channel.write(pendingWrite.data(), pendingWrite.size(), Clock::now() + toDuration(writeTimeout)) >= 0;
  // Cleared on failure too, so a partly sent buffer is never sent again; only this call reports
  // the error.
  pendingWrite.clear();
  return sent;
}

void FiberStream::get_remote_ip_and_port(std::string& ip, int& port) const {
  http_library::getRemoteAddress(channel.fd(), ip, port);
}

void FiberStream::get_local_ip_and_port(std::string& ip, int& port) const {
  http_library::getLocalAddress(channel.fd(), ip, port);
}

socket_t FiberStream::socket() const { return channel.fd(); }

time_t FiberStream::duration() const {
  return static_cast<time_t>(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - startTime).count());
}

void FiberStream::set_read_timeout(time_t seconds, time_t microseconds) { readTimeout = {seconds, microseconds}; }

std::string FiberStream::takeBuffered() {
  // Buffered bytes were read earlier than those pending in the channel, so they come first.
  std::string rest(readBuffer.data() + readOffset, readEnd - readOffset);
  readOffset = readEnd = 0;
  rest += channel.takePending();
  return rest;
}

void FiberStream::setReadWaitHooks(std::function<bool()> beforeWaitHook, std::function<Clock::time_point()> latest) {
  beforeWait = std::move(beforeWaitHook);
  latestWait = std::move(latest);
}

// The stream can outlast a relay, and hooks left set would run in later reads.
void FiberStream::clearReadWaitHooks() {
  beforeWait = nullptr;
  latestWait = nullptr;
}

}  // namespace zerith
