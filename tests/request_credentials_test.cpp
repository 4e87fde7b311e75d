/*
 * Pins down how the gateway reads a caller's credentials and target instance from request headers.
 * Each test feeds a table of header sets through one extractor and compares the string that comes
 * back; there is no server and no shared state. A missing or malformed header gives an empty
 * string rather than an error, so callers cannot tell "absent" from "empty".
 */
#include "proxy/request_credentials.h"

#include <httplib.h>
#include <gtest/gtest.h>

namespace zerith {
namespace {

httplib::Request requestWith(const httplib::Headers& headers) {
  httplib::Request request;
  request.headers = headers;
  return request;
}

struct Case {
  httplib::Headers headers;
  std::string expected;
};

TEST(RequestCredentialsTest, BearerToken) {
  // The scheme is matched with its exact case and exactly one space is removed: "Bearer  abc "
  // yields " abc ". Of two Authorization headers the last one counts.
  const Case cases[] = {
      {{{"Authorization", "Bearer abc"}}, "abc"},
      {{{"authorization", "Bearer abc"}}, "abc"},
      {{{"Authorization", "Bearer  abc "}}, " abc "},
      {{{"Authorization", "Bearer "}}, ""},
      {{{"Authorization", "Bearer"}}, ""},
      {{{"Authorization", "bearer abc"}}, ""},
      {{{"Authorization", "Basic abc"}}, ""},
      {{{"Authorization", "Bearerabc"}}, ""},
      {{{"Authorization", ""}}, ""},
      {{}, ""},
      {{{"Authorization", "Bearer first"}, {"Authorization", "Bearer last"}}, "last"},
  };
  for (const Case& c : cases) EXPECT_EQ(extractBearerToken(requestWith(c.headers)), c.expected);
}

TEST(RequestCredentialsTest, SessionCookie) {
  // Cookie names match exactly and with case, so "sessionid" and "Session" are passed over. Within
  // one header the first session wins, even when it is empty, but of two Cookie headers the last
  // is used.
  const Case cases[] = {
      {{{"Cookie", "session=abc=="}}, "abc=="},
      {{{"cookie", "session=abc"}}, "abc"},
      {{{"Cookie", "session=abc; theme=dark"}}, "abc"},
      {{{"Cookie", "theme=dark; session=abc; lang=en"}}, "abc"},
      {{{"Cookie", "theme=dark;session=abc"}}, "abc"},
      {{{"Cookie", "theme=dark; session=abc;"}}, "abc"},
      {{{"Cookie", "a=b=c; session=x=y"}}, "x=y"},
      {{{"Cookie", "flag; session=abc"}}, "abc"},
      {{{"Cookie", "session; theme=dark"}}, ""},
      {{{"Cookie", "sessionid=abc; session=def"}}, "def"},
      {{{"Cookie", "my-session=abc"}}, ""},
      {{{"Cookie", "Session=abc"}}, ""},
      {{{"Cookie", "SESSION=abc; theme=dark"}}, ""},
      {{{"Cookie", "Session=abc; session=def"}}, "def"},
      {{{"Cookie", "session=first; session=second"}}, "first"},
      {{{"Cookie", "session=; session=abc"}}, ""},
      {{{"Cookie", "session ="}}, ""},
      {{{"Cookie", "session="}}, ""},
      {{{"Cookie", "session"}}, ""},
      {{{"Cookie", ""}}, ""},
      {{}, ""},
      {{{"Cookie", "session=first"}, {"Cookie", "session=last"}}, "last"},
  };
  for (const Case& c : cases) {
    // The message shows the header's value, since the cases have no names; an empty set has no
    // first element to show.
    EXPECT_EQ(extractSessionCookie(requestWith(c.headers)), c.expected)
        << (c.headers.empty() ? "<no header>" : c.headers.begin()->second);
  }
}

TEST(RequestCredentialsTest, InstanceId) {
  // The value is returned as sent, with spaces and case untouched.
  const Case cases[] = {
      {{{"Zerith-Instance-Id", "inst-1"}}, "inst-1"},
      {{{"zerith-instance-id", " Inst 1 "}}, " Inst 1 "},
      {{{"Zerith-Instance-Id", ""}}, ""},
      {{}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(extractInstanceId(requestWith(c.headers)), c.expected);
}

TEST(RequestCredentialsTest, Subdomain) {
  // The result is the text before the first dot, with its case kept. A host without a dot gives
  // nothing, while an IPv4 address gives its first number, "10".
  const Case cases[] = {
      {{{"Host", "inst1.gateway.example.com"}}, "inst1"},
      {{{"Host", "inst1.example.com:8443"}}, "inst1"},
      {{{"host", "Inst1.example.com"}}, "Inst1"},
      {{{"Host", "localhost"}}, ""},
      {{{"Host", "localhost:8080"}}, ""},
      {{{"Host", ".example.com"}}, ""},
      {{{"Host", "10.1.2.3"}}, "10"},
      {{{"Host", ""}}, ""},
      {{}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(extractSubdomain(requestWith(c.headers)), c.expected);
}

}  // namespace
}  // namespace zerith
