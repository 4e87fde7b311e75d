/*
 * Runs tables of cases through the reading of an HTTP answer's head: the status line alone, the
 * scan that passes over interim answers to find the final head, and the choice of how the final
 * body is delimited. All of it works on strings in memory, so no socket is involved. A refusal
 * shows as an empty optional for the status line and the framing, and as State::Invalid for the
 * scan, which also has a state for bytes that are still incomplete.
 */
#include "proxy/http/answer_head.h"

#include <gtest/gtest.h>

#include <string>

namespace zerith {
namespace {

TEST(AnswerHeadTest, StatusLines) {
  struct Case {
    const char* line;
    int code;  // 0: refused
    const char* reason;
  };
  // The reason may be empty, with or without the space before it. The code must be exactly three
  // digits and at least 100, so 099, 20 and 2000 are refused, as are a second space, a lower-case
  // protocol name and a version that is not 1 and a digit.
  const Case cases[] = {
      {"HTTP/1.1 200 OK", 200, "OK"},
      {"HTTP/1.0 404 Not Found", 404, "Not Found"},
      {"HTTP/1.1 204", 204, ""},
      {"HTTP/1.1 200 ", 200, ""},
      {"HTTP/1.1 599 Whatever it says", 599, "Whatever it says"},
      {"HTTP/1.1 100 Continue", 100, "Continue"},
      {"HTTP/1.1 099 Low", 0, ""},
      {"HTTP/1.1 20 OK", 0, ""},
      {"HTTP/1.1 2000 OK", 0, ""},
      {"HTTP/1.1 2x0 OK", 0, ""},
      {"HTTP/2 200 OK", 0, ""},
      {"HTTP/1.x 200 OK", 0, ""},
      {"HTTP/1.1  200 OK", 0, ""},
      {"http/1.1 200 OK", 0, ""},
      {"", 0, ""},
  };
  for (const Case& c : cases) {
    std::optional<StatusLine> status = parseStatusLine(c.line);
    EXPECT_EQ(status ? status->code : 0, c.code) << c.line;
    if (status) {
      EXPECT_EQ(status->reason, c.reason) << c.line;
    }
  }
}

// The default answer is 25 bytes long, so ten of them put the final head at offset 250.
std::string interim(int count, const std::string& line = "HTTP/1.1 100 Continue\r\n\r\n") {
  std::string bytes;
  for (int i = 0; i < count; ++i) bytes += line;
  return bytes;
}

TEST(AnswerHeadTest, InterimAnswersArePassedOverUpToTheirLimit) {
  using State = AnswerHeadScan::State;
  const std::string final = "HTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\n";
  struct Case {
    const char* name;
    std::string bytes;
    // Interim answers counted by earlier scans. The limit covers them too: ten before and one now
    // is refused, nine before and one now is accepted.
    std::size_t interimBefore;
    State state;
    // The running total, earlier ones included, whereas `begin` is an offset into the present
    // bytes only.
    std::size_t interimAnswers;
    std::size_t begin;
  };
  const std::size_t continueBytes = interim(1).size();
  // Ten interim answers are allowed and the eleventh is refused. The early hints answer takes 26 +
  // 12 + 2 = 40 bytes, hence its `begin`. A 101 is refused, not counted as interim. An unfinished
  // head is Incomplete only while it is short enough; past the size limit it is Invalid, so a
  // reader does not wait for an end without bound.
  const Case cases[] = {
      {"final only", final + "{}", 0, State::Complete, 0, 0},
      {"one interim", interim(1) + final, 0, State::Complete, 1, continueBytes},
      {"early hints with headers", "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n" + final, 0, State::Complete, 1, 40},
      {"ten interim", interim(10) + final, 0, State::Complete, 10, 10 * continueBytes},
      {"eleven interim", interim(11) + final, 0, State::Invalid, 11, 10 * continueBytes},
      {"ten before, one now", interim(1) + final, 10, State::Invalid, 11, 0},
      {"nine before, one now", interim(1) + final, 9, State::Complete, 10, continueBytes},
      {"interim, final to come", interim(2) + "HTTP/1.1 200", 0, State::Incomplete, 2, 2 * continueBytes},
      {"nothing yet", "", 0, State::Incomplete, 0, 0},
      {"switching protocols", "HTTP/1.1 101 Switching Protocols\r\n\r\n", 0, State::Invalid, 0, 0},
      {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", 0, State::Invalid, 0, 0},
      {"bare LF", "HTTP/1.1 200 OK\nContent-Length: 0\r\n\r\n", 0, State::Invalid, 0, 0},
      {"head too long", "HTTP/1.1 200 OK\r\nX: " + std::string(kMaxAnswerHeadBytes, 'a'), 0, State::Invalid, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AnswerHeadScan scan = scanAnswerHead(c.bytes, c.interimBefore);
    EXPECT_EQ(scan.state, c.state);
    EXPECT_EQ(scan.interimAnswers, c.interimAnswers);
    // For a refused answer the offset in the table is not compared, but the count above is.
    if (c.state != State::Invalid) {
      EXPECT_EQ(scan.begin, c.begin);
    }
    if (c.state == State::Complete) {
      EXPECT_EQ(scan.status.code, 201);
      // The length takes in the empty line that ends the head and leaves out the body bytes "{}"
      // behind it.
      EXPECT_EQ(c.bytes.substr(scan.begin, scan.length), final);
    }
  }
  EXPECT_EQ(scanAnswerHead(final + "{}").status.code, 201);
}

TEST(AnswerHeadTest, FramingOfTheFinalAnswer) {
  using Kind = AnswerFraming::Kind;
  struct Case {
    std::string headers;
    int code;
    bool headRequest;
    std::optional<Kind> kind;  // nothing: refused
    std::uint64_t length;
  };
  // Repeated lengths pass only if they agree. A final chunked coding wins over Content-Length, and
  // another coding means reading until the close. A 204, a 304 or the answer to a HEAD request has
  // no body whatever its headers say, so its length is 0, not 5.
  const Case cases[] = {
      {"Content-Length: 5\r\n", 200, false, Kind::Length, 5},
      {"Content-Length: 5\r\ncontent-length: 5\r\n", 200, false, Kind::Length, 5},
      {"Content-Length: 5\r\nContent-Length: 6\r\n", 200, false, std::nullopt, 0},
      {"Content-Length: 0x5\r\n", 200, false, std::nullopt, 0},
      {"Transfer-Encoding: chunked\r\n", 200, false, Kind::Chunked, 0},
      {"Transfer-Encoding: gzip, Chunked\r\n", 200, false, Kind::Chunked, 0},
      {"Transfer-Encoding: gzip\r\n", 200, false, Kind::UntilClose, 0},
      {"Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", 200, false, Kind::Chunked, 0},
      {"", 200, false, Kind::UntilClose, 0},
      {"Content-Length: 5\r\n", 204, false, Kind::None, 0},
      {"Content-Length: 5\r\n", 304, false, Kind::None, 0},
      {"Content-Length: 5\r\n", 200, true, Kind::None, 0},
  };
  for (const Case& c : cases) {
    const std::string head = "HTTP/1.1 " + std::to_string(c.code) + " X\r\n" + c.headers + "\r\n";
    std::optional<AnswerFraming> framing = answerFraming(headerLines(head), c.code, c.headRequest);
    // Must be an ASSERT: the lines below dereference c.kind, which is empty for a refused case.
    ASSERT_EQ(framing.has_value(), c.kind.has_value()) << c.headers;
    if (!framing) continue;
    EXPECT_EQ(framing->kind, *c.kind) << c.headers;
    EXPECT_EQ(framing->length, c.length) << c.headers;
  }
}

}  // namespace
}  // namespace zerith
