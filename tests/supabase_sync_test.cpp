#include "access/supabase_sync.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <streambuf>
#include <thread>

#include "access/address_router.h"
#include "access/token_validator.h"
#include "common/metrics.h"
#include "support/postgres_server.h"
#include "support/rest_standin.h"
#include "support/silent_address.h"
#include "support/test_certificates.h"

namespace zerith {
namespace {

using testing::PostgresServer;
using testing::RecordedRequest;
using testing::RestStandIn;
using testing::TestCertificates;

constexpr char kApiKey[] = "service-key";
// The whole result, which the stand-in pages, and what makes it the first
// page's target, which the stand-in answers exactly as set.
constexpr const char* kTokensTarget = RestStandIn::kTokensResource;
constexpr const char* kRoutesTarget = RestStandIn::kRoutesResource;
// Begins with '&' because the resources already carry a query, such as
// "?select=token&order=token". The 1000 is the number of rows the client asks for per page, and
// the row counts in the paging tests are chosen around it.
constexpr char kFirstPage[] = "&limit=1000&offset=0";
// Only the start of the line that is printed: the text of the caught exception follows.
// TokenReplies recognises such a prefix by its closing ": ", so that ending has to stay.
constexpr char kTokenException[] = "Exception while fetching tokens from Supabase: ";
constexpr char kRouteException[] = "Exception while fetching routes from Supabase: ";
constexpr char kInvalidUrl[] = "Invalid Supabase URL: must start with https://\n";

// A stream buffer that several threads may write to at once.
class LockedStringBuffer : public std::streambuf {
 public:
  // Returns a copy made under the lock, so a test can read the text while the loops' threads are
  // still writing.
  std::string text() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return text_;
  }

 protected:
  // No put area is ever set up, so a single character always arrives here and a longer text goes
  // to xsputn. Nothing is held in an unlocked buffer, and text() sees each write as soon as it is
  // done.
  int_type overflow(int_type c) override {
    // An eof argument carries no character to store; returning something other than eof reports
    // success, as the streambuf contract asks.
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    std::lock_guard<std::mutex> lock(mutex_);
    text_.push_back(traits_type::to_char_type(c));
    return c;
  }
  // One call appends its whole text under one lock, so that piece stays together. Pieces from
  // separate calls on different threads may still interleave.
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::lock_guard<std::mutex> lock(mutex_);
    text_.append(s, static_cast<std::size_t>(n));
    return n;
  }

 private:
  mutable std::mutex mutex_;
  std::string text_;
};

// Catches what the synchronisation writes on std::cout and std::cerr.
class CapturedOutput {
 public:
  // Swaps the buffers in the initialiser list, which relies on out_ and err_ being declared before
  // oldOut_ and oldErr_: members are initialised in declaration order, so the new buffers exist
  // before the streams point at them.
  CapturedOutput() : oldOut_(std::cout.rdbuf(&out_)), oldErr_(std::cerr.rdbuf(&err_)) {}
  // Puts the former buffers back before out_ and err_ are destroyed; otherwise later output would
  // go to dead objects. Captures that nest must end in reverse order, as each restores what it
  // found.
  ~CapturedOutput() {
    std::cout.rdbuf(oldOut_);
    std::cerr.rdbuf(oldErr_);
  }
  std::string out() const { return out_.text(); }
  std::string err() const { return err_.text(); }

 private:
  // Texts read through out() and err() have to be fetched while the capture lives, which is why
  // several tests copy them into outer strings at the end of a block.
  LockedStringBuffer out_;
  LockedStringBuffer err_;
  std::streambuf* oldOut_;
  std::streambuf* oldErr_;
};

// The throw-away CA is trusted through SSL_CERT_FILE, as the gateway's
// client loads OpenSSL's default verify paths.
class SupabaseSyncTest : public ::testing::Test {
 protected:
  SupabaseSyncTest()
      : certificates_(testing::makeTestCertificates({"localhost", "IP:127.0.0.1"})),
        standIn_(certificates_.serverCertificate, certificates_.serverKey) {
    setenv("SSL_CERT_FILE", certificates_.caCertificate.c_str(), 1);
  }
  ~SupabaseSyncTest() override { unsetenv("SSL_CERT_FILE"); }

  static SupabaseConfig config(const std::string& url = "https://localhost") {
    return SupabaseConfig{url, kApiKey, "bearer_tokens", "routes"};
  }

  // The same key has to appear twice, plain in "apikey" and as a bearer token in "Authorization".
  // The helper assumes kApiKey, so tests with another key check the headers themselves.
  static void expectSupabaseHeaders(const RecordedRequest& request) {
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.header("apikey"), kApiKey);
    EXPECT_EQ(request.header("Authorization"), std::string("Bearer ") + kApiKey);
    EXPECT_EQ(request.header("Content-Type"), "application/json");
  }

  TestCertificates certificates_;
  RestStandIn standIn_;
};

// Each reply goes to a store that holds the default tokens "default-1" and
// "default-2"; `accepted` is what the store holds afterwards.
TEST_F(SupabaseSyncTest, TokenReplies) {
  // `out` is compared whole, while `err` has two modes. An expected text that ends in a newline
  // must match exactly; one that ends in ": " is a prefix, since the wording of the exception
  // behind it is not fixed here.
  struct Case {
    const char* name;
    int status;
    std::string body;
    bool result;
    std::string out;
    std::string err;  // the whole standard error, or its first line's prefix when it ends in ": "
    std::set<std::string> accepted;
  };
  const std::set<std::string> defaults{"default-1", "default-2"};
  const std::string failed = "Failed to fetch tokens from Supabase. Status: ";
  // One bad row rejects the whole reply: in "token null" the valid "t1" ahead of it must not be
  // taken over. The printed number counts distinct tokens, so two rows with "same" give 1. An
  // empty token text is a valid string and is kept. Of the statuses, 200 and 206 are accepted, 206
  // being what a counted part of a result may carry, while 201 is refused even with a well-formed
  // body.
  const Case cases[] = {
      {"empty array", 200, "[]", false, "", "No valid tokens found in Supabase response\n", defaults},
      {"null", 200, "null", false, "", "No valid tokens found in Supabase response\n", defaults},
      {"rows",
       200,
       R"([{"token":"t1"},{"token":"t2","label":"ignored"}])",
       true,
       "Successfully loaded 2 tokens from Supabase\n",
       "",
       {"t1", "t2"}},
      {"object of rows",
       200,
       R"({"b":{"token":"t2"},"a":{"token":"t1"}})",
       true,
       "Successfully loaded 2 tokens from Supabase\n",
       "",
       {"t1", "t2"}},
      {"duplicate tokens",
       200,
       R"([{"token":"same"},{"token":"same"}])",
       true,
       "Successfully loaded 1 tokens from Supabase\n",
       "",
       {"same"}},
      {"empty token text", 200, R"([{"token":""}])", true, "Successfully loaded 1 tokens from Supabase\n", "", {""}},
      {"white space around the value",
       200,
       " \n[{\"token\":\"t1\"}]\n ",
       true,
       "Successfully loaded 1 tokens from Supabase\n",
       "",
       {"t1"}},
      {"token null", 200, R"([{"token":"t1"},{"token":null}])", false, "", kTokenException, defaults},
      {"token number", 200, R"([{"token":"t1"},{"token":42}])", false, "", kTokenException, defaults},
      {"row missing token", 200, R"([{"token":"t1"},{"name":"t2"}])", false, "", kTokenException, defaults},
      {"row not an object", 200, R"([{"token":"t1"},"t2"])", false, "", kTokenException, defaults},
      {"scalar reply", 200, R"("t1")", false, "", kTokenException, defaults},
      {"not JSON", 200, "[{\"token\":", false, "", kTokenException, defaults},
      {"text after the value", 200, R"([{"token":"t1"}] x)", false, "", kTokenException, defaults},
      {"status 401", 401, R"({"message":"Invalid API key"})", false, "", failed + "401\n", defaults},
      {"status 404", 404, "[]", false, "", failed + "404\n", defaults},
      {"status 201", 201, R"([{"token":"t1"}])", false, "", failed + "201\n", defaults},
      {"status 206, a counted part",
       206,
       R"([{"token":"t1"}])",
       true,
       "Successfully loaded 1 tokens from Supabase\n",
       "",
       {"t1"}},
      {"status 416", 416, R"({"code":"PGRST103"})", false, "", failed + "416\n", defaults},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    standIn_.setReply(std::string(kTokensTarget) + kFirstPage, c.status, c.body);
    standIn_.clearRequests();
    // A fresh store for each case, so tokens loaded by an earlier case cannot make a later one
    // pass.
    TokenValidator store({"default-1", "default-2"});
    const SupabaseConfig settings = config();
    bool result;
    std::string out, err;
    {
      CapturedOutput captured;
      result = fetchTokensFromSupabase(&store, &settings, nullptr);
      out = captured.out();
      err = captured.err();
    }
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(out, c.out);
    // Chooses the comparison for `err`. The size test comes first because a successful case
    // expects "", where size() - 2 would wrap around to a huge position.
    if (c.err.size() >= 2 && c.err.compare(c.err.size() - 2, 2, ": ") == 0) {
      EXPECT_EQ(err.rfind(c.err, 0), 0u) << err;
      // The extra 1 stands for the closing newline, so at least one character of message must lie
      // between the prefix and the line end.
      EXPECT_GT(err.size(), c.err.size() + 1) << "the error's message follows the prefix";
      EXPECT_EQ(err.find('\n'), err.size() - 1) << "one line";
    } else {
      EXPECT_EQ(err, c.err);
    }
    // Goes through every token that occurs in any case, so absence is checked as well as presence.
    // After "rows", for example, "t1" must be valid and "default-1" must be gone, which shows that
    // a load replaces the set and does not merge into it.
    for (const char* token : {"default-1", "default-2", "t1", "t2", "same", ""}) {
      EXPECT_EQ(store.validateToken(token), c.accepted.count(token) == 1) << '"' << token << '"';
    }
    std::vector<RecordedRequest> requests = standIn_.requests();
    // Exactly one request means that a failed load is not tried again within the call, and that a
    // reply with fewer rows than a page ends the load. It is an ASSERT because requests[0] is read
    // next.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, std::string(kTokensTarget) + kFirstPage);
    expectSupabaseHeaders(requests[0]);
  }
}

// Each reply goes to a table that holds the route "old"; `routes` is the
// table afterwards, as id -> token and address.
TEST_F(SupabaseSyncTest, RouteReplies) {
  using Routes = std::map<std::string, std::pair<std::string, std::string>>;
  // `err` is either a whole text or exactly kRouteException, which the check below treats as a
  // prefix. `routes` lists the complete expected table, so an id that is missing from it must be
  // missing from the router too.
  struct Case {
    const char* name;
    int status;
    std::string body;
    bool result;
    std::string out;
    std::string err;
    Routes routes;
  };
  const Routes previous{{"old", {"old-token", "127.0.0.9"}}};
  const std::string failed = "Failed to fetch routes from Supabase. Status: ";
  // Routes are keyed by instance id, so the printed number counts distinct ids: two rows for "i"
  // report 1 route and keep the second row's token and address. Unknown members such as "extra"
  // are ignored, but a missing, null or non-text member rejects the whole reply, including the
  // good row before it. Empty texts pass, even as the id.
  const Case cases[] = {
      {"empty array", 200, "[]", false, "", "No valid routes found in Supabase response\n", previous},
      {"null", 200, "null", false, "", "No valid routes found in Supabase response\n", previous},
      {"two instances, one token",
       200,
       R"([{"token":"t","instance_id":"i1","local_address":"127.0.0.2","extra":1},
           {"token":"t","instance_id":"i2","local_address":"127.0.0.3"}])",
       true,
       "Successfully loaded 2 routes from Supabase\n",
       "",
       {{"i1", {"t", "127.0.0.2"}}, {"i2", {"t", "127.0.0.3"}}}},
      {"last row wins",
       200,
       R"([{"token":"t1","instance_id":"i","local_address":"127.0.0.2"},
           {"token":"t2","instance_id":"i","local_address":"127.0.0.3"}])",
       true,
       "Successfully loaded 1 routes from Supabase\n",
       "",
       {{"i", {"t2", "127.0.0.3"}}}},
      // Member values are taken in name order, so "b" comes last and wins.
      {"object of rows",
       200,
       R"({"b":{"token":"t2","instance_id":"i","local_address":"127.0.0.3"},
           "a":{"token":"t1","instance_id":"i","local_address":"127.0.0.2"}})",
       true,
       "Successfully loaded 1 routes from Supabase\n",
       "",
       {{"i", {"t2", "127.0.0.3"}}}},
      {"empty texts kept",
       200,
       R"([{"token":"","instance_id":"","local_address":""}])",
       true,
       "Successfully loaded 1 routes from Supabase\n",
       "",
       {{"", {"", ""}}}},
      {"local_address missing", 200,
       R"([{"token":"t","instance_id":"i1","local_address":"127.0.0.2"},{"token":"t","instance_id":"i2"}])", false, "",
       kRouteException, previous},
      {"local_address null", 200,
       R"([{"token":"t","instance_id":"i1","local_address":"127.0.0.2"},
           {"token":"t","instance_id":"i2","local_address":null}])",
       false, "", kRouteException, previous},
      {"instance_id number", 200, R"([{"token":"t","instance_id":7,"local_address":"127.0.0.2"}])", false, "",
       kRouteException, previous},
      {"row not an object", 200, R"([["t","i","127.0.0.2"]])", false, "", kRouteException, previous},
      {"not JSON", 200, "<html>", false, "", kRouteException, previous},
      {"status 401", 401, "{}", false, "", failed + "401\n", previous},
      {"status 404", 404, "{}", false, "", failed + "404\n", previous},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    standIn_.setReply(std::string(kRoutesTarget) + kFirstPage, c.status, c.body);
    standIn_.clearRequests();
    AddressRouter table;
    // Seeds the table with the route that a failed load must leave behind and a successful one
    // must remove.
    table.updateRoutes({{"old", RouteInfo{"old-token", "127.0.0.9"}}});
    const SupabaseConfig settings = config();
    bool result;
    std::string out, err;
    {
      CapturedOutput captured;
      result = fetchRoutesFromSupabase(&table, &settings, nullptr);
      out = captured.out();
      err = captured.err();
    }
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(out, c.out);
    if (c.err == kRouteException) {
      EXPECT_EQ(err.rfind(c.err, 0), 0u) << err;
      EXPECT_GT(err.size(), c.err.size() + 1);
      EXPECT_EQ(err.find('\n'), err.size() - 1);
    } else {
      EXPECT_EQ(err, c.err);
    }
    // These are all the ids used in the cases, "" included, so leftovers of the old table and
    // wrongly accepted rows both show up.
    for (const char* id : {"old", "i", "i1", "i2", ""}) {
      std::optional<RouteInfo> route = table.getRoute(id);
      auto expected = c.routes.find(id);
      // Has to stop the test on a mismatch: with a route that nobody expected, `expected` would be
      // end() and the lines below would dereference it.
      ASSERT_EQ(route.has_value(), expected != c.routes.end()) << '"' << id << '"';
      if (route) {
        EXPECT_EQ(route->token, expected->second.first);
        EXPECT_EQ(route->localAddress, expected->second.second);
      }
    }
    std::vector<RecordedRequest> requests = standIn_.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, std::string(kRoutesTarget) + kFirstPage);
    expectSupabaseHeaders(requests[0]);
  }
}

// How SUPABASE_URL splits into the client's host and port and the base path
// that "/rest/v1/..." follows.
TEST(SupabaseUrlTest, SplitsIntoHostPortAndBasePath) {
  struct Case {
    const char* url;
    const char* host;
    int port;
    const char* basePath;
  };
  // All trailing slashes go, so "/project//" becomes "/project" and a path beginning with "/" can
  // be appended directly. A missing port and an empty one after ":" both mean 443. The brackets of
  // an IPv6 literal are dropped from the host, since they only separate its colons from the port.
  const Case cases[] = {
      {"https://db.example", "db.example", 443, ""},
      {"https://db.example/", "db.example", 443, ""},
      {"https://db.example:8443", "db.example", 8443, ""},
      {"https://db.example:8443/", "db.example", 8443, ""},
      {"https://db.example:443/project/x", "db.example", 443, "/project/x"},
      {"https://db.example/project/x/", "db.example", 443, "/project/x"},
      {"https://db.example/project//", "db.example", 443, "/project"},
      {"https://db.example:", "db.example", 443, ""},
      {"https://127.0.0.1:1/base", "127.0.0.1", 1, "/base"},
      {"https://[::1]", "::1", 443, ""},
      {"https://[::1]:8443", "::1", 8443, ""},
      {"https://[2001:db8::5]:65535/base/", "2001:db8::5", 65535, "/base"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const SupabaseTarget target = splitSupabaseUrl(c.url);
    EXPECT_EQ(target.host, c.host);
    EXPECT_EQ(target.port, c.port);
    EXPECT_EQ(target.basePath, c.basePath);
  }
  // Ports just outside 1 to 65535 are refused at both ends, and so is anything but digits: "84a3"
  // must not be read as 84. An unclosed bracket, text after the closing one, an empty host and any
  // scheme other than https throw as well.
  for (const char* url : {"https://db.example:0", "https://db.example:65536", "https://db.example:84a3",
                          "https://db.example:-1", "https://db.example:8443:1", "https://[::1", "https://[::1]x",
                          "https://", "https:///base", "https://:8443", "http://db.example", ""}) {
    SCOPED_TRACE(url);
    EXPECT_THROW(splitSupabaseUrl(url), std::invalid_argument);
  }
}

TEST(SupabaseUrlTest, ContentRangeGivesTheTotal) {
  const std::pair<const char*, std::optional<std::size_t>> cases[] = {
      {"0-999/2500", 2500},          {"*/0", 0},
      {"1000-1999/*", std::nullopt}, {"", std::nullopt},
      {"0-999", std::nullopt},       {"0-9/1x", std::nullopt},
      {"0-9/", std::nullopt},        {"0-9/99999999999999999999", std::nullopt},
  };
  for (const auto& [header, total] : cases) EXPECT_EQ(contentRangeTotal(header), total) << header;
}

// Where each URL and name leads: the request target the stand-in sees, or no
// request at all with the line that says why.
TEST_F(SupabaseSyncTest, UrlsAndNamesGiveTheRequestTargets) {
  // Both targets of a case are either set or empty together; the code below looks at tokensTarget
  // alone to decide whether replies are needed and whether two requests must have arrived.
  struct Case {
    std::string url;
    std::string tokenTable;
    std::string routeFunction;
    std::string tokensTarget;  // the first page's; empty: no request reaches the stand-in
    std::string routesTarget;
    std::string tokensErr;
    std::string routesErr;
  };
  const std::string noTokens = "Failed to fetch tokens from Supabase. Status: No response\n";
  const std::string noRoutes = "Failed to fetch routes from Supabase. Status: No response\n";
  const std::string tokensPage = std::string(kTokensTarget) + kFirstPage;
  const std::string routesPage = std::string(kRoutesTarget) + kFirstPage;
  const Case cases[] = {
      {"https://localhost", "bearer_tokens", "routes", tokensPage, routesPage, "", ""},
      {"https://localhost/", "bearer_tokens", "routes", tokensPage, routesPage, "", ""},
      {"https://localhost:443", "bearer_tokens", "routes", tokensPage, routesPage, "", ""},
      {"https://localhost/project/x", "bearer_tokens", "routes", "/project/x" + tokensPage, "/project/x" + routesPage,
       "", ""},
      {"https://127.0.0.1/base/", "api_tokens", "instance_routes",
       "/base/rest/v1/api_tokens?select=token&order=token&limit=1000&offset=0",
       "/base/rest/v1/rpc/instance_routes?order=instance_id,token,local_address&limit=1000&offset=0", "", ""},
      {"http://localhost", "bearer_tokens", "routes", "", "", kInvalidUrl, kInvalidUrl},
      {"HTTPS://localhost", "bearer_tokens", "routes", "", "", kInvalidUrl, kInvalidUrl},
      {"https:/localhost", "bearer_tokens", "routes", "", "", kInvalidUrl, kInvalidUrl},
      {"", "bearer_tokens", "routes", "", "", kInvalidUrl, kInvalidUrl},
      // Nothing listens on 127.0.0.2:443 or on 127.0.0.1:8443.
      {"https://127.0.0.2", "bearer_tokens", "routes", "", "", noTokens + "connection refused by 127.0.0.2:443\n",
       noRoutes + "connection refused by 127.0.0.2:443\n"},
      {"https://localhost:8443", "bearer_tokens", "routes", "", "", noTokens + "connection refused by localhost:8443\n",
       noRoutes + "connection refused by localhost:8443\n"},
      {"https://localhost:99999", "bearer_tokens", "routes", "", "", kTokenException, kRouteException},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    if (!c.tokensTarget.empty()) {
      standIn_.setReply(c.tokensTarget, 200, R"([{"token":"loaded"}])");
      standIn_.setReply(c.routesTarget, 200, R"([{"token":"loaded","instance_id":"i","local_address":"a"}])");
    }
    standIn_.clearRequests();
    const SupabaseConfig settings{c.url, kApiKey, c.tokenTable, c.routeFunction};
    TokenValidator store({"default"});
    AddressRouter table;
    bool tokensLoaded, routesLoaded;
    std::string tokensErr, routesErr;
    {
      CapturedOutput captured;
      tokensLoaded = fetchTokensFromSupabase(&store, &settings, nullptr);
      tokensErr = captured.err();
    }
    {
      CapturedOutput captured;
      routesLoaded = fetchRoutesFromSupabase(&table, &settings, nullptr);
      routesErr = captured.err();
    }
    // Compares the start only, because the exception cases go on with a message. With an empty
    // expectation this holds for any text; the checks of tokensErr.empty() and routesErr.empty()
    // below cover that case.
    EXPECT_EQ(tokensErr.substr(0, c.tokensErr.size()), c.tokensErr);
    EXPECT_EQ(routesErr.substr(0, c.routesErr.size()), c.routesErr);
    EXPECT_EQ(tokensLoaded, !c.tokensTarget.empty());
    EXPECT_EQ(routesLoaded, !c.routesTarget.empty());
    EXPECT_EQ(tokensErr.empty(), tokensLoaded);
    EXPECT_EQ(routesErr.empty(), routesLoaded);
    // The two token checks are opposites: either "loaded" has replaced "default" or "default" is
    // still there, never both.
    EXPECT_EQ(store.validateToken("loaded"), tokensLoaded);
    EXPECT_EQ(store.validateToken("default"), !tokensLoaded);
    EXPECT_EQ(table.getRoute("i").has_value(), routesLoaded);

    std::vector<RecordedRequest> requests = standIn_.requests();
    if (c.tokensTarget.empty()) {
      EXPECT_TRUE(requests.empty());
    } else {
      // The fetches ran one after the other, so the token request is first. Two requests in total
      // also show that a one-row reply needs no second page.
      ASSERT_EQ(requests.size(), 2u);
      EXPECT_EQ(requests[0].target, c.tokensTarget);
      EXPECT_EQ(requests[1].target, c.routesTarget);
      for (const RecordedRequest& request : requests) expectSupabaseHeaders(request);
    }
  }
}

// The port written in the URL is the one connected to, and the Host header
// names it.
TEST_F(SupabaseSyncTest, APortInTheUrlIsUsed) {
  RestStandIn otherPort(certificates_.serverCertificate, certificates_.serverKey, 8443);
  otherPort.setReply("/base" + std::string(kTokensTarget), 200, R"([{"token":"loaded"}])");
  const SupabaseConfig settings = config("https://localhost:8443/base/");
  TokenValidator store({"default"});
  CapturedOutput captured;
  EXPECT_TRUE(fetchTokensFromSupabase(&store, &settings, nullptr)) << captured.err();
  EXPECT_TRUE(store.validateToken("loaded"));
  const std::vector<RecordedRequest> requests = otherPort.requests();
  ASSERT_EQ(requests.size(), 1u);
  // HTTP leaves the port out of Host only when it is the scheme's default, so 8443 has to appear
  // here.
  EXPECT_EQ(requests[0].header("Host"), "localhost:8443");
  EXPECT_TRUE(standIn_.requests().empty());
}

// `count` rows of either table, numbered from 0: token "t<n>", instance
// "i<n>" at "10.0.0.1".
std::string rowsReply(LoadTable table, std::size_t count) {
  nlohmann::json rows = nlohmann::json::array();
  for (std::size_t n = 0; n < count; ++n) {
    const std::string number = std::to_string(n);
    if (table == LoadTable::Tokens) {
      // A braced list of pairs that each start with a string becomes a JSON object, so this
      // appends {"token":"t0"} and not a nested array.
      rows.push_back({{"token", "t" + number}});
    } else {
      rows.push_back({{"token", "t" + number}, {"instance_id", "i" + number}, {"local_address", "10.0.0.1"}});
    }
  }
  return rows.dump();
}

// Whole loads of several pages, for both tables. Each goes to a store and a
// table that hold "old" and must keep it when any page fails.
TEST_F(SupabaseSyncTest, LoadsReadEveryPage) {
  // `rows` is the size of the whole result and `offsets` the exact sequence of pages the client
  // must ask for, including the page that fails and nothing after it.
  struct Case {
    const char* name;
    std::size_t rows;
    std::size_t maxRows;  // the project's
    // Pages answered exactly as set, by offset, instead of from the whole result.
    std::map<std::size_t, std::pair<int, std::string>> pages;
    std::vector<std::size_t> offsets;  // of the requests sent
    std::string err;                   // its start; "": the load succeeds
  };
  // The next offset grows by the rows received, not by the 1000 asked for. With max_rows 400 and
  // 1000 rows, the pages start at 0, 400 and 800 and hold 400, 400 and 200, so a page shorter than
  // the limit does not end a counted load. With a known total of 1000, one full page is enough;
  // without a total, the client has to ask at offset 1000 and get an empty page to know that it is
  // done.
  const Case cases[] = {
      {"two pages", 1500, 1000, {}, {0, 1000}, ""},
      {"three pages", 2500, 1000, {}, {0, 1000, 2000}, ""},
      {"one full page, counted", 1000, 1000, {}, {0}, ""},
      // A server that gives no total: a full page, then an empty one.
      {"one full page, not counted", 1000, 1000, {{0, {200, "<full page>"}}, {1000, {200, "[]"}}}, {0, 1000}, ""},
      {"a project whose max_rows is lower", 1000, 400, {}, {0, 400, 800}, ""},
      {"second page fails",
       2500,
       1000,
       {{1000, {500, R"({"message":"boom"})"}}},
       {0, 1000},
       "Failed to fetch @ from Supabase. Status: 500\n"},
      {"second page is not JSON",
       2500,
       1000,
       {{1000, {200, "[{"}}},
       {0, 1000},
       "Exception while fetching @ from Supabase: "},
  };
  // Runs every case for both tables, so the two fetch functions are held to the same paging rules.
  for (LoadTable table : {LoadTable::Tokens, LoadTable::Routes}) {
    const bool tokens = table == LoadTable::Tokens;
    const std::string noun = tokens ? "tokens" : "routes";
    const std::string resource = tokens ? kTokensTarget : kRoutesTarget;
    for (const Case& c : cases) {
      SCOPED_TRACE(noun + ": " + c.name);
      RestStandIn standIn(certificates_.serverCertificate, certificates_.serverKey, 8443);
      standIn.setMaxRows(c.maxRows);
      standIn.setReply(resource, 200, rowsReply(table, c.rows));
      for (const auto& [offset, reply] : c.pages) {
        const std::string page = resource + "&limit=1000&offset=" + std::to_string(offset);
        // "<full page>" is a marker: the case table serves tokens and routes alike, so the 1000
        // rows can only be built here, where the table is known.
        standIn.setReply(page, reply.first, reply.second == "<full page>" ? rowsReply(table, 1000) : reply.second);
      }

      TokenValidator store({"old"});
      AddressRouter routes;
      routes.updateRoutes({{"old", RouteInfo{"old", "10.0.0.9"}}});
      const SupabaseConfig settings = config("https://localhost:8443");
      CapturedOutput captured;
      const bool loaded = tokens ? fetchTokensFromSupabase(&store, &settings, nullptr)
                                 : fetchRoutesFromSupabase(&routes, &settings, nullptr);
      std::string err = c.err;
      // Fills in the noun, so "Failed to fetch @ from" becomes "Failed to fetch tokens from".
      // Every non-empty `err` in the cases needs an '@', because replace throws when find returns
      // npos.
      if (!err.empty()) err.replace(err.find('@'), 1, noun);
      EXPECT_EQ(loaded, err.empty());
      EXPECT_EQ(captured.err().substr(0, err.size()), err);
      EXPECT_EQ(captured.out(),
                loaded ? "Successfully loaded " + std::to_string(c.rows) + " " + noun + " from Supabase\n" : "");
      // The last row lies on the last page that has rows: with 2500 rows it is "t2499", fetched at
      // offset 2000. Together with row 0 it shows that the first and the last page were both kept.
      const std::string last = std::to_string(c.rows - 1);
      if (tokens) {
        EXPECT_EQ(store.validateToken("old"), !loaded);
        // When the second page fails, "t0" must be absent although page one arrived intact:
        // nothing reaches the store until all pages have been read.
        EXPECT_EQ(store.validateToken("t0"), loaded);
        EXPECT_EQ(store.validateToken("t" + last), loaded);
      } else {
        EXPECT_EQ(routes.getRoute("old").has_value(), !loaded);
        EXPECT_EQ(routes.getRoute("i0").has_value(), loaded);
        EXPECT_EQ(routes.getRoute("i" + last).has_value(), loaded);
      }

      const std::vector<RecordedRequest> requests = standIn.requests();
      // Must stop on a mismatch, as the loop below indexes c.offsets by request number.
      ASSERT_EQ(requests.size(), c.offsets.size());
      for (std::size_t n = 0; n < requests.size(); ++n) {
        EXPECT_EQ(requests[n].target, resource + "&limit=1000&offset=" + std::to_string(c.offsets[n]));
        EXPECT_EQ(requests[n].header("Prefer"), n == 0 ? "count=exact" : "") << "only the first page is counted";
        expectSupabaseHeaders(requests[n]);
      }
    }
  }
}

// Of routes with the same instance id on different pages, the later counts.
TEST_F(SupabaseSyncTest, ARouteOnALaterPageWins) {
  nlohmann::json rows = nlohmann::json::parse(rowsReply(LoadTable::Routes, 1000));
  // Makes 1001 rows, so this second entry for "i0" is alone on the page at offset 1000. The load
  // then reports 1000 routes, the number of distinct ids, and takes 2 requests.
  rows.push_back({{"token", "later"}, {"instance_id", "i0"}, {"local_address", "10.0.0.2"}});
  standIn_.setReply(kRoutesTarget, 200, rows.dump());
  AddressRouter routes;
  const SupabaseConfig settings = config();
  CapturedOutput captured;
  EXPECT_TRUE(fetchRoutesFromSupabase(&routes, &settings, nullptr));
  EXPECT_EQ(captured.out(), "Successfully loaded 1000 routes from Supabase\n");
  EXPECT_EQ(standIn_.requests().size(), 2u);
  const std::optional<RouteInfo> route = routes.getRoute("i0");
  ASSERT_TRUE(route.has_value());
  EXPECT_EQ(route->token, "later");
  EXPECT_EQ(route->localAddress, "10.0.0.2");
}

// The line after "No response" says what kept the answer away.
TEST(SupabaseFailureTest, NoResponseIsFollowedByItsCause) {
  const testing::SilentAddress silent("127.0.0.3", 443);
  struct Case {
    std::string url;
    std::string cause;  // how the second line begins
  };
  // Names under .invalid are reserved and do not resolve. That cause ends at "(" because the
  // resolver's own text follows and may differ between systems. An IPv6 host is stored without
  // brackets but shown with them, as "[::1]:8443", so that the port can be told apart.
  const Case cases[] = {
      {"https://no-such-host.invalid", "name not resolved: no-such-host.invalid ("},
      {"https://127.0.0.3", "timed out after 10 s connecting to 127.0.0.3:443\n"},
      {"https://[::1]:8443", "connection refused by [::1]:8443\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const SupabaseConfig settings{c.url, kApiKey, "bearer_tokens", "routes"};
    TokenValidator store({"default"});
    CapturedOutput captured;
    EXPECT_FALSE(fetchTokensFromSupabase(&store, &settings, nullptr));
    const std::string err = captured.err();
    const std::string expected = "Failed to fetch tokens from Supabase. Status: No response\n" + c.cause;
    EXPECT_EQ(err.substr(0, expected.size()), expected);
    // Exactly two line ends, so the status line is followed by one cause line and nothing more,
    // even where the cause is compared only by its beginning.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
  }
}

// An empty key goes out as it is, so that the project refuses it at once.
TEST_F(SupabaseSyncTest, AnEmptyApiKeyIsSentAndRefused) {
  standIn_.setReply(std::string(kTokensTarget) + kFirstPage, 401, R"({"message":"No API key found in request"})");
  const SupabaseConfig settings{"https://localhost", "", "bearer_tokens", "routes"};
  TokenValidator store({"default"});
  CapturedOutput captured;
  EXPECT_FALSE(fetchTokensFromSupabase(&store, &settings, nullptr));
  EXPECT_EQ(captured.err(), "Failed to fetch tokens from Supabase. Status: 401\n");
  const std::vector<RecordedRequest> requests = standIn_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("apikey"), "");
  // The value is built as "Bearer " plus an empty key; white space at the end of an HTTP header
  // value does not belong to it, so the server sees the word alone.
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer");
}

// A project that answers but holds no rows yet has loaded, as far as
// readiness goes, on its first such answer; the store and table are left as
// they were, and a later empty answer is a failed load.
TEST_F(SupabaseSyncTest, AFirstAnswerWithoutRowsCountsAsLoaded) {
  standIn_.setReply(kTokensTarget, 200, "[]");
  standIn_.setReply(kRoutesTarget, 503, "{}");
  const SupabaseConfig settings = config();
  TokenValidator store({"default"});
  AddressRouter routes;
  Metrics metrics;
  CapturedOutput captured;
  // A 503 is no answer from the project, so it counts as a failure and leaves the table not
  // loaded. It does not use up the allowance either: the first "[]" further down still counts as
  // the first answer.
  EXPECT_FALSE(fetchRoutesFromSupabase(&routes, &settings, &metrics));
  EXPECT_FALSE(metrics.hasLoaded(LoadTable::Routes)) << "no answer with rows or without";
  // The return value and the metrics differ on purpose here: the call returns false because the
  // store got no rows, yet hasLoaded becomes true.
  EXPECT_FALSE(fetchTokensFromSupabase(&store, &settings, &metrics));
  EXPECT_TRUE(metrics.hasLoaded(LoadTable::Tokens));
  EXPECT_TRUE(store.validateToken("default"));
  standIn_.setReply(kRoutesTarget, 200, "[]");
  EXPECT_FALSE(fetchRoutesFromSupabase(&routes, &settings, &metrics));
  EXPECT_TRUE(metrics.hasLoaded(LoadTable::Routes));
  EXPECT_FALSE(fetchTokensFromSupabase(&store, &settings, &metrics));
  EXPECT_EQ(captured.err(),
            "Failed to fetch routes from Supabase. Status: 503\n"
            "No valid tokens found in Supabase response\n"
            "No valid routes found in Supabase response\n"
            "No valid tokens found in Supabase response\n");
  const std::string text = metrics.render({});
  // The tokens had two empty answers, the first counted as a success and the second as a failure.
  // The routes had a 503, counted as a failure, and then their first empty answer, counted as a
  // success. The row gauge reads 0, as no load brought any rows.
  for (const char* line : {
           "zerith_supabase_loads_total{table=\"tokens\",result=\"success\"} 1\n",
           "zerith_supabase_loads_total{table=\"tokens\",result=\"failure\"} 1\n",
           "zerith_supabase_loads_total{table=\"routes\",result=\"success\"} 1\n",
           "zerith_supabase_loads_total{table=\"routes\",result=\"failure\"} 1\n",
           "zerith_supabase_rows_loaded{table=\"tokens\"} 0\n",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line << text;
  }
}

// Every load is counted by table and result, with the rows of a good one.
TEST_F(SupabaseSyncTest, LoadsAreRecordedInTheMetrics) {
  standIn_.setReply(kTokensTarget, 200, rowsReply(LoadTable::Tokens, 3));
  standIn_.setReply(kRoutesTarget, 200, rowsReply(LoadTable::Routes, 2));
  const SupabaseConfig settings = config();
  TokenValidator store({"default"});
  AddressRouter routes;
  Metrics metrics;
  CapturedOutput captured;
  EXPECT_TRUE(fetchTokensFromSupabase(&store, &settings, &metrics));
  EXPECT_TRUE(fetchRoutesFromSupabase(&routes, &settings, &metrics));
  // After a load with rows, an empty answer is no longer a first one, so the two "[]" replies for
  // routes both count as failures, while the 500 is the only failure for tokens.
  standIn_.setReply(kTokensTarget, 500, "{}");
  standIn_.setReply(kRoutesTarget, 200, "[]");
  EXPECT_FALSE(fetchTokensFromSupabase(&store, &settings, &metrics));
  EXPECT_FALSE(fetchRoutesFromSupabase(&routes, &settings, &metrics));
  EXPECT_FALSE(fetchRoutesFromSupabase(&routes, &settings, &metrics));
  const std::string text = metrics.render({});
  // The gauges stay at 3 and 2 after the failures: they describe the last good load, which is also
  // what the store and the table still hold.
  for (const char* line : {
           "zerith_supabase_loads_total{table=\"tokens\",result=\"success\"} 1\n",
           "zerith_supabase_loads_total{table=\"tokens\",result=\"failure\"} 1\n",
           "zerith_supabase_loads_total{table=\"routes\",result=\"success\"} 1\n",
           "zerith_supabase_loads_total{table=\"routes\",result=\"failure\"} 2\n",
           "zerith_supabase_rows_loaded{table=\"tokens\"} 3\n",
           "zerith_supabase_rows_loaded{table=\"routes\"} 2\n",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line << text;
  }
}

// The server certificate must chain to a trusted authority and name the host.
TEST(SupabaseTlsTest, UntrustedOrMisnamedCertificatesGetNoResponse) {
  // Trust and name are varied separately, so each cause has a case in which it is the only thing
  // wrong.
  struct Case {
    const char* name;
    std::vector<std::string> certificateNames;
    bool trustServerAuthority;
    std::string cause;  // the line after "No response"
  };
  const Case cases[] = {
      {"trusted, names localhost", {"localhost", "IP:127.0.0.1"}, true, ""},
      {"authority not trusted",
       {"localhost", "IP:127.0.0.1"},
       false,
       "certificate verify failed: unable to get local issuer certificate\n"},
      {"trusted, another host name",
       {"gateway-test.invalid"},
       true,
       "certificate verify failed: the certificate of localhost:443 does not name localhost\n"},
  };
  // A second, unrelated authority. Pointing SSL_CERT_FILE at it leaves the client with a readable
  // CA file that simply lacks the issuer of the server's certificate.
  const TestCertificates otherAuthority = testing::makeTestCertificates({"localhost"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TestCertificates server = testing::makeTestCertificates(c.certificateNames);
    // Has to come before the fetch, and is set anew for each case because every case makes its own
    // server certificate and authority.
    setenv("SSL_CERT_FILE", (c.trustServerAuthority ? server : otherAuthority).caCertificate.c_str(), 1);
    RestStandIn standIn(server.serverCertificate, server.serverKey);
    standIn.setReply(kTokensTarget, 200, R"([{"token":"loaded"}])");
    const bool valid = c.trustServerAuthority && c.certificateNames.front() == "localhost";

    TokenValidator store({"default"});
    const SupabaseConfig settings{"https://localhost", kApiKey, "bearer_tokens", "routes"};
    CapturedOutput captured;
    EXPECT_EQ(fetchTokensFromSupabase(&store, &settings, nullptr), valid);
    EXPECT_EQ(captured.err(), valid ? "" : "Failed to fetch tokens from Supabase. Status: No response\n" + c.cause);
    // Zero requests for a refused certificate: the handshake fails before any HTTP is sent, so the
    // API key never reaches that server.
    EXPECT_EQ(standIn.requests().size(), valid ? 1u : 0u);
    EXPECT_EQ(store.validateToken("loaded"), valid);
  }
  unsetenv("SSL_CERT_FILE");
}

// Calls both loops directly on the test's thread with the flag already false. Each must load once
// before it looks at the flag and then return; a loop that did not heed the flag would hang the
// test here. One load each gives the 2 requests.
TEST_F(SupabaseSyncTest, LoopsMakeTheirFirstLoadEvenWhenAlreadyStopped) {
  standIn_.setReply(kTokensTarget, 200, R"([{"token":"loaded"}])");
  standIn_.setReply(kRoutesTarget, 200, R"([{"token":"loaded","instance_id":"i","local_address":"a"}])");
  const SupabaseConfig settings = config();
  TokenValidator store({"default"});
  AddressRouter table;
  const std::atomic<bool> running{false};
  CapturedOutput captured;
  tokenSyncLoop(&store, &settings, &running, nullptr);
  routeSyncLoop(&table, &settings, &running, nullptr);
  EXPECT_EQ(captured.out(), "Successfully loaded 1 tokens from Supabase\nSuccessfully loaded 1 routes from Supabase\n");
  EXPECT_EQ(captured.err(), "");
  EXPECT_EQ(standIn_.requests().size(), 2u);
  EXPECT_TRUE(store.validateToken("loaded"));
  EXPECT_TRUE(table.getRoute("i").has_value());
}

// One refresh period of both loops: the first loads succeed, the refreshes
// fail and keep what was loaded, and clearing the stop flags ends both
// threads during their next wait.
TEST_F(SupabaseSyncTest, FailedRefreshKeepsTheLoadedDataAndTheStopFlagEndsTheLoops) {
  // Both first replies are complete and differ from the defaults, so the test can tell the initial
  // state, the loaded state and a wrongly applied refresh apart.
  standIn_.setReply(kTokensTarget, 200, R"([{"token":"first"}])");
  standIn_.setReply(kRoutesTarget, 200, R"([{"token":"first","instance_id":"i","local_address":"127.0.0.2"}])");
  const SupabaseConfig settings = config();
  TokenValidator store({"default"});
  AddressRouter table;
  std::atomic<bool> tokenSyncRunning{true};
  std::atomic<bool> routeSyncRunning{true};
  // Declared before the futures so that it is destroyed after them. A future from std::async waits
  // for its thread in its destructor, so both loops have ended before the streams get their old
  // buffers back.
  CapturedOutput captured;
  auto tokenSync = std::async(std::launch::async, tokenSyncLoop, &store, &settings, &tokenSyncRunning, nullptr);
  auto routeSync = std::async(std::launch::async, routeSyncLoop, &table, &settings, &routeSyncRunning, nullptr);
  // Stops both loops however the test leaves, before the futures wait for them.
  struct StopLoops {
    std::atomic<bool>& tokens;
    std::atomic<bool>& routes;
    ~StopLoops() {
      tokens = false;
      routes = false;
    }
  } stopLoops{tokenSyncRunning, routeSyncRunning};

  // Polls every 50 ms until the text appears or the limit passes. Captured text only grows, so a
  // line written before the call is found at once and the order of the two loops does not matter.
  auto waitFor = [&captured](const std::string& text, bool onError, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while ((onError ? captured.err() : captured.out()).find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  };
  ASSERT_TRUE(waitFor("Successfully loaded 1 tokens from Supabase\n", false, std::chrono::seconds(20)));
  ASSERT_TRUE(waitFor("Successfully loaded 1 routes from Supabase\n", false, std::chrono::seconds(20)));
  // Changed only after both first loads are seen to be complete, or a first load could receive the
  // bad reply. The two refreshes then fail in different ways: tokens by status, routes by a row
  // without local_address, which raises an exception.
  standIn_.setReply(kTokensTarget, 503, "{}");
  standIn_.setReply(kRoutesTarget, 200, R"([{"token":"second","instance_id":"i"}])");
  EXPECT_FALSE(store.validateToken("default"));

  // About 60 s after the first loads.
  ASSERT_TRUE(waitFor("Failed to refresh tokens, keeping existing tokens\n", true, std::chrono::seconds(90)));
  // A shorter limit is enough, because the route loop started at nearly the same moment and its
  // period is almost over as well.
  ASSERT_TRUE(waitFor("Failed to refresh routes, keeping existing routes\n", true, std::chrono::seconds(30)));
  const std::string out = captured.out();
  EXPECT_NE(out.find("Refreshing tokens from Supabase...\n"), std::string::npos);
  EXPECT_NE(out.find("Refreshing routes from Supabase...\n"), std::string::npos);
  // The two loops write concurrently, so a route line may fall between the
  // token loop's two lines.
  const std::string err = captured.err();
  // The position is the starting point of the next search, which thereby checks the order: the
  // fetch reports its status first, and the loop says afterwards that it keeps the tokens.
  const size_t fetchFailed = err.find("Failed to fetch tokens from Supabase. Status: 503\n");
  ASSERT_NE(fetchFailed, std::string::npos) << err;
  EXPECT_NE(err.find("Failed to refresh tokens, keeping existing tokens\n", fetchFailed), std::string::npos) << err;
  EXPECT_NE(err.find(kRouteException), std::string::npos) << err;
  EXPECT_TRUE(store.validateToken("first"));
  std::optional<RouteInfo> route = table.getRoute("i");
  ASSERT_TRUE(route.has_value());
  // The failed reply offered "second" for the same id, so finding "first" shows that the
  // incomplete row was not applied, not even in part.
  EXPECT_EQ(route->token, "first");
  EXPECT_EQ(route->localAddress, "127.0.0.2");

  tokenSyncRunning = false;
  routeSyncRunning = false;
  // Three seconds is far below the refresh period of about 60 s, so a loop has to notice the flag
  // during its wait and cannot sleep through to the end of it.
  EXPECT_EQ(tokenSync.wait_for(std::chrono::seconds(3)), std::future_status::ready);
  EXPECT_EQ(routeSync.wait_for(std::chrono::seconds(3)), std::future_status::ready);
  // The first and the last occurrence being the same means the line appears once; that it appears
  // at all was checked above.
  EXPECT_EQ(captured.out().find("Refreshing tokens from Supabase...\n"),
            captured.out().rfind("Refreshing tokens from Supabase...\n"))
      << "one refresh only";
  // Two first loads and one refresh of each table. A failed refresh is not repeated at once; the
  // loop goes back to waiting.
  EXPECT_EQ(standIn_.requests().size(), 4u);
}

// The shipped migration in a real PostgreSQL, read through the stand-in as the
// hosted interface would: the service_role key reads tokens and routes, the
// anon and authenticated keys read nothing.
TEST(SupabaseDatabaseTest, LoadsWhatTheDatabaseHolds) {
  PostgresServer database;
  testing::loadGatewayMigrations(database);
  // "token-idle" has no instance: it has to load as a token without producing a route. "token-a"
  // has two instances, so it appears in two routes. The address "db3.internal" shows that
  // local_address is passed on as text and need not be an IP address.
  database.execute(
      "insert into bearer_tokens (token) values ('token-a'), ('token-b'), ('token-idle');"
      "insert into instances (instance_id, token, local_address) values "
      "('inst-1', 'token-a', '127.0.0.2'), ('inst-2', 'token-a', '127.0.0.3'), ('inst-3', 'token-b', 'db3.internal');");

  const TestCertificates certificates = testing::makeTestCertificates({"localhost", "IP:127.0.0.1"});
  setenv("SSL_CERT_FILE", certificates.caCertificate.c_str(), 1);
  // Maps each API key to the database role its requests run under, so what a key can read is
  // decided by the migration's grants and not by replies set in the test.
  RestStandIn standIn(certificates.serverCertificate, certificates.serverKey, database,
                      {{"service-key", "service_role"}, {"anon-key", "anon"}, {"user-key", "authenticated"}});

  TokenValidator store({"default"});
  AddressRouter table;
  SupabaseConfig settings{"https://localhost", "service-key", "bearer_tokens", "routes"};
  {
    CapturedOutput captured;
    EXPECT_TRUE(fetchTokensFromSupabase(&store, &settings, nullptr));
    EXPECT_TRUE(fetchRoutesFromSupabase(&table, &settings, nullptr));
    EXPECT_EQ(captured.out(),
              "Successfully loaded 3 tokens from Supabase\nSuccessfully loaded 3 routes from Supabase\n");
    EXPECT_EQ(captured.err(), "");
  }
  for (const char* token : {"token-a", "token-b", "token-idle"}) EXPECT_TRUE(store.validateToken(token)) << token;
  EXPECT_FALSE(store.validateToken("default"));
  struct Expected {
    const char* instanceId;
    const char* token;
    const char* localAddress;
  };
  for (const Expected& e : {Expected{"inst-1", "token-a", "127.0.0.2"}, Expected{"inst-2", "token-a", "127.0.0.3"},
                            Expected{"inst-3", "token-b", "db3.internal"}}) {
    std::optional<RouteInfo> route = table.getRoute(e.instanceId);
    ASSERT_TRUE(route.has_value()) << e.instanceId;
    EXPECT_EQ(route->token, e.token);
    EXPECT_EQ(route->localAddress, e.localAddress);
  }

  // Deleting a token takes its instances with it.
  database.execute("delete from bearer_tokens where token = 'token-a';");
  {
    CapturedOutput captured;
    EXPECT_TRUE(fetchTokensFromSupabase(&store, &settings, nullptr));
    EXPECT_TRUE(fetchRoutesFromSupabase(&table, &settings, nullptr));
    // Two tokens remain, "token-b" and "token-idle", and one route, "inst-3". Both of the deleted
    // token's instances are gone from the table as well, since each load replaces the earlier
    // contents.
    EXPECT_EQ(captured.out(),
              "Successfully loaded 2 tokens from Supabase\nSuccessfully loaded 1 routes from Supabase\n");
  }
  EXPECT_FALSE(store.validateToken("token-a"));
  EXPECT_FALSE(table.getRoute("inst-1").has_value());
  EXPECT_TRUE(table.getRoute("inst-3").has_value());

  // The public keys are turned away and nothing changes.
  for (const auto& [key, status] : {std::pair<std::string, int>{"anon-key", 401}, {"user-key", 403}, {"wrong", 401}}) {
    SCOPED_TRACE(key);
    settings.apiKey = key;
    CapturedOutput captured;
    EXPECT_FALSE(fetchTokensFromSupabase(&store, &settings, nullptr));
    EXPECT_FALSE(fetchRoutesFromSupabase(&table, &settings, nullptr));
    EXPECT_EQ(captured.err(), "Failed to fetch tokens from Supabase. Status: " + std::to_string(status) +
                                  "\nFailed to fetch routes from Supabase. Status: " + std::to_string(status) + "\n");
  }
  EXPECT_TRUE(store.validateToken("token-b"));
  EXPECT_TRUE(table.getRoute("inst-3").has_value());

  // Names that the project does not have.
  settings = SupabaseConfig{"https://localhost", "service-key", "no_such_table", "no_such_function"};
  {
    CapturedOutput captured;
    EXPECT_FALSE(fetchTokensFromSupabase(&store, &settings, nullptr));
    EXPECT_FALSE(fetchRoutesFromSupabase(&table, &settings, nullptr));
    EXPECT_EQ(captured.err(),
              "Failed to fetch tokens from Supabase. Status: 404\nFailed to fetch routes from Supabase. Status: 404\n");
  }
  unsetenv("SSL_CERT_FILE");
}

}  // namespace
}  // namespace zerith
