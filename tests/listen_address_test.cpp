// Listener addresses as operators write them, and when two listeners would
// take each other's connections.
#include "common/listen_address.h"

#include <gtest/gtest.h>

namespace zerith {
namespace {

// Accepted text is a numeric IPv4 host, or an IPv6 host in brackets, followed by a port from 1 to
// 65535. The brackets are dropped from the parsed host.
TEST(ListenAddressTest, ParsesNumericHostAndPort) {
  struct Case {
    const char* text;
    const char* host;  // nullptr: refused
    int port;
  };
  const Case cases[] = {
      {"127.0.0.1:9901", "127.0.0.1", 9901},
      {"0.0.0.0:1", "0.0.0.0", 1},
      {"10.1.2.3:65535", "10.1.2.3", 65535},
      {"[::1]:9901", "::1", 9901},
      {"[::]:9901", "::", 9901},
      {"[fe80::1:2]:80", "fe80::1:2", 80},
      {"[::ffff:127.0.0.1]:9901", "::ffff:127.0.0.1", 9901},
      {"127.0.0.1:09901", "127.0.0.1", 9901},
      {"", nullptr, 0},
      {"127.0.0.1", nullptr, 0},
      {"127.0.0.1:", nullptr, 0},
      {"127.0.0.1:0", nullptr, 0},
      {"127.0.0.1:65536", nullptr, 0},
      {"127.0.0.1:123456", nullptr, 0},
      {"127.0.0.1:-1", nullptr, 0},
      {"127.0.0.1:+80", nullptr, 0},
      {"127.0.0.1:80x", nullptr, 0},
      {"127.0.0.1:8 0", nullptr, 0},
      {" 127.0.0.1:9901", nullptr, 0},
      {"127.0.0.1:9901 ", nullptr, 0},
      {"localhost:9901", nullptr, 0},
      {"127.1:9901", nullptr, 0},
      {"256.0.0.1:9901", nullptr, 0},
      {"::1:9901", nullptr, 0},
      {"[::1]", nullptr, 0},
      {"[::1]:", nullptr, 0},
      {"[::1]9901", nullptr, 0},
      {"[127.0.0.1]:9901", nullptr, 0},
      {"[::1:9901", nullptr, 0},
      {"[]:9901", nullptr, 0},
      {":9901", nullptr, 0},
  };
  for (const Case& c : cases) {
    std::optional<ListenAddress> parsed = parseListenAddress(c.text);
    if (c.host == nullptr) {
      EXPECT_FALSE(parsed.has_value()) << '"' << c.text << '"';
      continue;
    }
    // Ends the test here on failure, since the next lines would otherwise dereference an empty
    // optional.
    ASSERT_TRUE(parsed.has_value()) << c.text;
    EXPECT_EQ(parsed->host, c.host) << c.text;
    EXPECT_EQ(parsed->port, c.port) << c.text;
  }
}

// Writing is more lenient than parsing: "localhost" is written as it stands, although
// parseListenAddress refuses it.
TEST(ListenAddressTest, WritesIpv6HostsInBrackets) {
  EXPECT_EQ(toText({"127.0.0.1", 9901}), "127.0.0.1:9901");
  EXPECT_EQ(toText({"::1", 9901}), "[::1]:9901");
  EXPECT_EQ(toText({"localhost", 8081}), "localhost:8081");
}

// Two listeners overlap when their ports are equal and one host is the other's address or a
// wildcard that covers it. Numeric hosts are compared as addresses rather than as text, so "::1"
// and "0:0:0:0:0:0:0:1" match.
TEST(ListenAddressTest, OverlapNeedsTheSamePortAndACoveringHost) {
  struct Case {
    ListenAddress first;
    ListenAddress second;
    bool overlap;
  };
  const Case cases[] = {
      {{"0.0.0.0", 8080}, {"127.0.0.1", 8080}, true},
      {{"0.0.0.0", 8080}, {"10.0.0.7", 8080}, true},
      {{"0.0.0.0", 8080}, {"0.0.0.0", 8080}, true},
      {{"0.0.0.0", 8080}, {"::", 8080}, true},  // :: takes IPv4 connections too
      {{"0.0.0.0", 8080}, {"::ffff:127.0.0.1", 8080}, true},
      {{"127.0.0.1", 8080}, {"127.0.0.1", 8080}, true},
      {{"127.0.0.1", 8080}, {"::", 8080}, true},
      {{"::1", 8080}, {"::", 8080}, true},
      {{"::1", 8080}, {"0:0:0:0:0:0:0:1", 8080}, true},
      {{"0.0.0.0", 8080}, {"127.0.0.1", 9901}, false},
      {{"0.0.0.0", 8080}, {"::1", 8080}, false},  // IPv6 only: never reaches the IPv4 listener
      {{"127.0.0.1", 8080}, {"127.0.0.2", 8080}, false},
      {{"127.0.0.1", 8080}, {"::1", 8080}, false},
      {{"localhost", 8080}, {"localhost", 8080}, true},  // no lookup: the same text
      {{"localhost", 8080}, {"127.0.0.1", 8080}, false},
  };
  for (const Case& c : cases) {
    // Checked in both orders, because the answer must not depend on which listener is named first.
    EXPECT_EQ(listenersOverlap(c.first, c.second), c.overlap) << toText(c.first) << " / " << toText(c.second);
    EXPECT_EQ(listenersOverlap(c.second, c.first), c.overlap) << toText(c.second) << " / " << toText(c.first);
  }
}

}  // namespace
}  // namespace zerith
