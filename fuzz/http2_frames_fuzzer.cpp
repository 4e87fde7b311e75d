// Feeds arbitrary bytes, after the client preface, to an HTTP/2 session of a
// loop over one end of a socket pair, with a serve function that reads the
// body and answers as the gateway's code does (an HTTP/1.1 answer, chunked).
// The session must neither crash nor leak, whatever the frames say, and every
// request head it builds must be a whole head.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_check.h"
#include "proxy/http2/http2_session.h"
#include "proxy/http/request_head.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zerith;
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair) != 0) return 0;
  {
    EventLoop loop;
    struct Sink final : EventLoop::Listener {
      void onReady() override {}
    } sink;
    EventLoop::Handle* handle = loop.watch(pair[0], &sink);
    FUZZ_CHECK(handle != nullptr);
    ClientConnection connection;
    connection.fd = pair[0];
    connection.channel.emplace(loop, *handle, nullptr);
    std::atomic<bool> draining{false};
    bool ended = false;
    (void)ended;
    auto serve = [](ClientConnection& stream, ClientStream& io, const std::atomic<bool>&) {
      FUZZ_CHECK(scanHead(stream.buffered).state == HeadScan::State::Complete);
      char body[4096];
      while (io.read(body, sizeof body) > 0) {
      }
      const std::string answer =
          "HTTP/1.1 200 OK\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n";
      io.write(answer.data(), answer.size());
      return false;
    };
    {
      Http2Session session(loop, *handle, connection, Http2Session::Settings{}, serve, draining,
                           [&ended] { ended = true; });
      std::string input = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
      input.append(reinterpret_cast<const char*>(data), size);
      session.start(input);
      session.beginDrain();
      // The client goes: every stream's fiber ends before the session does.
      ::close(pair[1]);
      pair[1] = -1;
      session.onReady();
    }
    loop.close(handle);
  }
  return 0;
}
