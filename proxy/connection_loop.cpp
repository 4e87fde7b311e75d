#include "proxy/connection_loop.h"

namespace zerith {

namespace {

// The library says "Connection: close" after every error answer and does not
// tell its caller; requests already sent behind such an answer must not be
// served, since the client takes them as never received. The header writer is
// shared by all connections, so the note is kept per thread: it is read on the
// thread that has just written the answer.
thread_local bool lastAnswerClosesConnection = false;

}  // namespace

// Only ever sets the note, so it must be cleared before each request or an earlier answer's close
// would end a later connection served by this thread. The whole value is compared, ignoring case.
ssize_t writeHeadersNotingClose(httplib::Stream& stream, httplib::Headers& headers) {
  auto [begin, end] = headers.equal_range("Connection");
  for (auto header = begin; header != end; ++header) {
    if (httplib::detail::case_ignore::equal(header->second, "close")) lastAnswerClosesConnection = true;
  }
  return httplib::detail::write_headers(stream, headers);
}

void forgetAnswerClosesConnection() { lastAnswerClosesConnection = false; }

bool answerClosesConnection() { return lastAnswerClosesConnection; }

}  // namespace zerith
