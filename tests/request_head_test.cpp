/*
 * Checks the functions that take a raw HTTP/1.x request head apart, mostly with tables of exact
 * input bytes and expected results. scanHead finds where a head ends, headerLines and startLine
 * split it, and requestTarget works on the start line. requestBodyFraming and connectionOptions
 * are fed the output of headerLines, so their tests depend on that split too. The tests share no
 * state and can run in any order.
 */
#include "proxy/http/request_head.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zerith {
namespace {

TEST(RequestHeadTest, ScanFindsTheEmptyLineAndRefusesLoneLineEnds) {
  struct Case {
    std::string bytes;
    HeadScan::State state;
    std::size_t length;
  };
  // The length of a complete head includes its empty line: 14 bytes of request line, 2 of line end
  // and 2 more make 18, and a 9-byte Host line makes 27. The first empty line ends the head, so
  // the one inside the body changes nothing.
  const Case cases[] = {
      {"", HeadScan::State::Incomplete, 0},
      {"GET / HTTP/1.1\r\nHost: a\r\n", HeadScan::State::Incomplete, 0},
      {"GET / HTTP/1.1\r\nHost: a\r\n\r", HeadScan::State::Incomplete, 0},
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", HeadScan::State::Complete, 27},
      {"GET / HTTP/1.1\r\n\r\nbody\r\n\r\n", HeadScan::State::Complete, 18},
      {"GET / HTTP/1.1\nHost: a\r\n\r\n", HeadScan::State::Invalid, 0},
      {"GET / HTTP/1.1\r\nX: a\rb\r\n\r\n", HeadScan::State::Invalid, 0},
      {"GET / HTTP/1.1\r\n\n", HeadScan::State::Invalid, 0},
  };
  for (const Case& c : cases) {
    HeadScan scan = scanHead(c.bytes);
    EXPECT_EQ(scan.state, c.state) << c.bytes;
    EXPECT_EQ(scan.length, c.length) << c.bytes;
  }
}

TEST(RequestHeadTest, HeaderLinesKeepTheirBytesAndOrder) {
  // Spaces and tabs around a value go, while the case of x-Lower and the undecoded %41 stay. The
  // line without a colon is dropped, and the two X-Dup lines are not joined.
  const std::string head =
      "POST /q?a=%41 HTTP/1.1\r\nHost: gw\r\nx-Lower:value\r\nX-Dup: 1\r\nno colon here\r\nX-Dup:  2 \t\r\n"
      "X-Empty:\r\nSet-Cookie: a=x%3B%20Domain\r\n\r\n";
  std::vector<HeaderLine> lines = headerLines(head);
  std::vector<std::pair<std::string, std::string>> seen;
  for (const HeaderLine& line : lines) seen.emplace_back(line.name, line.value);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"Host", "gw"}, {"x-Lower", "value"}, {"X-Dup", "1"},
      {"X-Dup", "2"}, {"X-Empty", ""},      {"Set-Cookie", "a=x%3B%20Domain"}};
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(startLine(head), "POST /q?a=%41 HTTP/1.1");
  EXPECT_EQ(requestTarget(startLine(head)), "/q?a=%41");
}

TEST(RequestHeadTest, TargetsAndWireSafety) {
  EXPECT_EQ(requestTarget("GET /x HTTP/1.1"), "/x");
  // Two spaces in a row enclose an empty target, and a line without a space has none; both give an
  // empty string.
  EXPECT_EQ(requestTarget("GET  HTTP/1.1"), "");
  EXPECT_EQ(requestTarget("GET"), "");
  EXPECT_TRUE(isWireSafeTarget("/a;b,c+d'e/%2F?q=1&r"));
  for (const char* unsafe : {"", "/a b", "/a\x01", "/caf\xc3\xa9", "/\x7f"}) EXPECT_FALSE(isWireSafeTarget(unsafe));
  EXPECT_TRUE(equalsIgnoringCase("Content-LENGTH", "content-length"));
  EXPECT_FALSE(equalsIgnoringCase("Content-Length", "Content-Lengt"));
}

TEST(RequestHeadTest, RequestLinesOfExactlyTheStrictForm) {
  struct Case {
    const char* line;
    bool strict;
  };
  // Exactly one space stands on each side of the target, and the version is HTTP/1.0 or HTTP/1.1
  // in capitals with nothing after it. A parenthesis is no token character, so PO(ST fails.
  const Case cases[] = {
      {"POST /sdk/q HTTP/1.1", true},   {"GET /a?b=%20c HTTP/1.0", true},      {"OPTIONS * HTTP/1.1", true},
      {"X-CUSTOM! /a HTTP/1.1", true},  // a token: the library decides which methods it knows
      {" POST /sdk/q HTTP/1.1", false}, {"\tPOST /sdk/q HTTP/1.1", false},     {"POST  /sdk/q HTTP/1.1", false},
      {"POST /sdk/q  HTTP/1.1", false}, {"POST /sdk/q HTTP/1.1 ", false},      {"POST\t/sdk/q HTTP/1.1", false},
      {"POST /sdk/q", false},           {"POST /sdk/q HTTP/1.2", false},       {"POST /sdk/q HTTP/2.0", false},
      {"POST /sdk/q http/1.1", false},  {"POST /sdk/q HTTP/1.1x", false},      {"PO(ST /sdk/q HTTP/1.1", false},
      {"POST /a\x01 HTTP/1.1", false},  {"POST /caf\xc3\xa9 HTTP/1.1", false}, {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isStrictRequestLine(c.line), c.strict) << "[" << c.line << "]";
}

TEST(RequestHeadTest, BodyFramingFromRawValues) {
  using Kind = BodyFraming::Kind;
  struct Case {
    std::string headers;
    bool http10;
    Kind kind;
    std::uint64_t length;
  };
  // Values are judged undecoded, so %35 is not the digit 5. Equal Content-Length lines count as
  // one, and a length of 0 is the same as no body. The 20-digit length is refused although it
  // would fit in 64 bits. Chunked beside any Content-Length, even 0, is Invalid; another coding
  // before a final chunked is well formed but Unsupported, whether on one line or two.
  const Case cases[] = {
      {"", false, Kind::None, 0},
      {"Content-Length: 0\r\n", false, Kind::None, 0},
      {"Content-Length: 12\r\n", false, Kind::Length, 12},
      {"content-length: 12\r\nContent-Length: 12\r\n", false, Kind::Length, 12},
      {"Content-Length: 12\r\nContent-Length: 13\r\n", false, Kind::Invalid, 0},
      {"Content-Length: %35\r\n", false, Kind::Invalid, 0},
      {"Content-Length: 5\r\nContent-Length: %35\r\n", false, Kind::Invalid, 0},
      {"Content-Length: +5\r\n", false, Kind::Invalid, 0},
      {"Content-Length: 5, 5\r\n", false, Kind::Invalid, 0},
      {"Content-Length: 12345678901234567890\r\n", false, Kind::Invalid, 0},
      {"Transfer-Encoding: chunked\r\n", false, Kind::Chunked, 0},
      {"transfer-encoding: CHUNKED\r\n", false, Kind::Chunked, 0},
      {"Transfer-Encoding: ch%75nked\r\n", false, Kind::Invalid, 0},
      {"Transfer-Encoding: chunked\r\n", true, Kind::Invalid, 0},
      {"Transfer-Encoding: chunked\r\nContent-Length: 0\r\n", false, Kind::Invalid, 0},
      {"Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", false, Kind::Invalid, 0},
      {"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", false, Kind::Invalid, 0},
      {"Transfer-Encoding: chunked, chunked\r\n", false, Kind::Invalid, 0},
      {"Transfer-Encoding: gzip\r\n", false, Kind::Invalid, 0},
      {"Transfer-Encoding: chunked, gzip\r\n", false, Kind::Invalid, 0},
      {"Transfer-Encoding: chunked;x=1\r\n", false, Kind::Invalid, 0},
      {"Transfer-Encoding: chunked,\r\n", false, Kind::Invalid, 0},
      {"Transfer-Encoding: \r\n", false, Kind::Invalid, 0},
      {"Transfer-Encoding: x y, chunked\r\n", false, Kind::Invalid, 0},
      {"Transfer-Encoding: gzip, chunked\r\n", false, Kind::Unsupported, 0},
      {"Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", false, Kind::Unsupported, 0},
      {"Transfer-Encoding: foo;q=1 ,chunked\r\n", false, Kind::Unsupported, 0},
  };
  for (const Case& c : cases) {
    // The start line says HTTP/1.1 in every case, because requestBodyFraming sees only the header
    // lines and learns the version from http10.
    const std::string head = "POST / HTTP/1.1\r\nHost: a\r\n" + c.headers + "\r\n";
    BodyFraming framing = requestBodyFraming(headerLines(head), c.http10);
    EXPECT_EQ(framing.kind, c.kind) << c.headers << (c.http10 ? " (HTTP/1.0)" : "");
    EXPECT_EQ(framing.length, c.length) << c.headers;
  }
}

TEST(RequestHeadTest, ConnectionOptionsOfEveryLine) {
  const std::string head =
      "GET / HTTP/1.1\r\nConnection: Close\r\nX: a\r\nconnection: keep-alive, X-Hop ,,\r\nConnection:\r\n\r\n";
  // Options of all Connection lines form one list in order, with their case kept and empty
  // elements dropped. They are views, so head must outlive the comparison.
  EXPECT_EQ(connectionOptions(headerLines(head)), (std::vector<std::string_view>{"Close", "keep-alive", "X-Hop"}));
}

}  // namespace
}  // namespace zerith
