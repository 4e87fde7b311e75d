// A real Chromium, headless and driven by playwright-core
// (tests/browser/console_check.mjs), uses the gateway binary as the web
// console does: over HTTPS with a certificate it trusts through its NSS
// database, host names mapped to loopback by its resolver rules, GET /auth
// from the console's origin, then credentialed calls to instance host names.
// The checks are on what the browser itself did: its cookie jar, which calls
// passed its CORS checks, what a page of another site could read, and that it
// spoke HTTP/2 to the gateway.
// Skipped when Chromium, node, playwright-core or certutil is missing or
// Chromium cannot start (scripts/install-deps.sh browser installs them).
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/instance_server.h"
#include "support/rest_standin.h"
#include "support/test_certificates.h"

namespace zerith {
namespace {

using nlohmann::json;
using testing::ChildProcess;
using testing::InstanceReply;
using testing::InstanceServer;
using testing::RestStandIn;
using testing::TestCertificates;

// 443 on 127.0.0.1 belongs to the REST stand-in; the cookie ignores ports.
constexpr int kGatewayPort = 8443;
constexpr int kWebPort = 5001;
constexpr char kSiteAddress[] = "127.0.0.2";  // the console and the foreign site
constexpr char kConsoleOrigin[] = "https://console.gateway.test";
constexpr char kForeignOrigin[] = "https://evil.other.test";
constexpr char kResolverRules[] =
    "MAP console.gateway.test 127.0.0.2, MAP evil.other.test 127.0.0.2, MAP *.gateway.test 127.0.0.1";

constexpr char kChromium[] = "/usr/bin/chromium";
constexpr char kNode[] = "/usr/bin/node";
constexpr char kCertutil[] = "/usr/bin/certutil";
constexpr int kCannotStartBrowser = 3;  // console_check.mjs's status for it
// Bounds for the node script: each browser step (launch, navigation,
// screenshot), all calls of one page (each call gives up after 20 s), the
// whole run; the test itself waits a little longer before it kills node.
constexpr std::chrono::seconds kBrowserStepTimeout{30};
constexpr std::chrono::seconds kPageTimeout{90};
constexpr std::chrono::seconds kBrowserDeadline{200};
constexpr std::chrono::seconds kBrowserRunLimit{220};

constexpr char kTokenA[] = "console-token-a";
constexpr char kTokenB[] = "console-token-b";

// How the console's call to an instance ends, as its script sees it.
enum class Seen {
  answer,   // the instance's answer, readable
  refusal,  // the gateway's 403, readable
  blocked,  // a network error: the browser withheld the answer
};

struct Instance {
  const char* id;
  const char* address;
  const char* token;
  bool ownCors;  // the instance sends CORS headers of its own
  Seen seen;
};
constexpr Instance kInstances[] = {
    {"inst1", "127.0.0.3", kTokenA, false, Seen::answer},
    {"inst2", "127.0.0.4", kTokenA, false, Seen::answer},
    {"inst3", "127.0.0.5", kTokenB, false, Seen::refusal},  // the other token's
    // The gateway puts its CORS set on every forwarded answer, so an instance
    // that sends its own gives the browser two Access-Control-Allow-Origin
    // values, which it refuses although the origin is the right one.
    {"inst4", "127.0.0.6", kTokenA, true, Seen::blocked},
};

std::string browserFolder() { return std::string(ZERITH_SOURCE_DIR) + "/tests/browser"; }

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

void replaceAll(std::string& text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// What the browser test needs on the machine; the first thing missing, or "".
std::string missingBrowserTool() {
  for (const char* program : {kChromium, kNode, kCertutil}) {
    if (access(program, X_OK) != 0) return std::string(program) + " is not installed";
  }
  if (access((browserFolder() + "/node_modules/playwright-core/package.json").c_str(), R_OK) != 0) {
    return "playwright-core is not installed (npm ci in tests/browser)";
  }
  return std::string();
}

// A HOME whose NSS database trusts the test authority for TLS servers, the way
// a user adds a company root: Chromium then checks the gateway's certificate
// as it checks any other.
std::string homeTrusting(const TestCertificates& certificates) {
  const std::string home = testing::makeTempDirectory();
  const std::string database = home + "/.pki/nssdb";
  std::filesystem::create_directories(database);
  const std::vector<std::vector<std::string>> steps = {
      {"-N", "-d", "sql:" + database, "--empty-password"},
      {"-A", "-d", "sql:" + database, "-n", "zerith-test-ca", "-t", "C,,", "-i", certificates.caCertificate},
  };
  for (const auto& args : steps) {
    testing::RunResult result = testing::runToCompletion(kCertutil, args, {}, std::chrono::seconds(30));
    if (result.status != 0) throw std::runtime_error("certutil failed: " + result.errorOutput);
  }
  return home;
}

// The web console's site and a foreign site on one TLS server (127.0.0.2:443),
// told apart by the Host header. Both pages run their calls (tests/browser/
// calls.js) as soon as they load.
class WebSites {
 public:
  WebSites(const TestCertificates& certificates, const json& consoleCalls, const json& foreignCalls)
      : server_(certificates.serverCertificate.c_str(), certificates.serverKey.c_str()) {
    const std::string page = readFile(browserFolder() + "/page.html");
    consolePage_ = fill(page, "Zerith console", consoleCalls);
    foreignPage_ = fill(page, "Another site", foreignCalls);
    const std::string script = readFile(browserFolder() + "/calls.js");
    server_.Get("/", [this](const httplib::Request& request, httplib::Response& response) {
      const std::string host = request.get_header_value("Host");
      if (host == "console.gateway.test") {
        response.set_content(consolePage_, "text/html");
      } else if (host == "evil.other.test") {
        response.set_content(foreignPage_, "text/html");
      } else {
        response.status = 404;
      }
    });
    server_.Get("/calls.js", [script](const httplib::Request&, httplib::Response& response) {
      response.set_content(script, "text/javascript");
    });
    if (!server_.bind_to_port(kSiteAddress, 443)) throw std::runtime_error("cannot bind the web sites");
    listener_ = std::thread([this] { server_.listen_after_bind(); });
    server_.wait_until_ready();
  }
  ~WebSites() {
    server_.stop();
    listener_.join();
  }

 private:
  static std::string fill(std::string page, const std::string& title, const json& calls) {
    replaceAll(page, "__TITLE__", title);
    replaceAll(page, "__GATEWAY__", "gateway.test:" + std::to_string(kGatewayPort));
    replaceAll(page, "__CALLS__", calls.dump());
    return page;
  }

  httplib::SSLServer server_;
  std::string consolePage_;
  std::string foreignPage_;
  std::thread listener_;
};

std::string gatewayUrl(const std::string& hostLabel, const std::string& target) {
  return "https://" + hostLabel + ".gateway.test:" + std::to_string(kGatewayPort) + target;
}

// One entry of a page's call list: [name, url, fetch options].
json fetchCall(const std::string& name, const std::string& url, const json& init = json::object()) {
  return json::array({name, url, init});
}

json authCall() {
  return fetchCall("auth", gatewayUrl("api", "/auth"),
                   {{"headers", {{"Authorization", std::string("Bearer ") + kTokenA}}}});
}

std::string dataTarget(const std::string& page) { return "/data?from=" + page; }

std::string instanceAnswer(const Instance& instance) {
  return std::string(instance.id) + " answers from " + instance.address;
}

std::string artifactsFolder() {
  return std::filesystem::path(testing::gatewayBinary()).parent_path().string() + "/artifacts";
}

// A call's result as the page saw it, without its duration.
json outcome(const json& result) {
  json seen = result;
  seen.erase("ms");
  return seen;
}

json answer(int status, const std::string& body) { return {{"status", status}, {"body", body}}; }

// A fetch that rejected as a network error (the browser's CORS refusal among
// them), not one that timed out.
bool failedAsNetworkError(const json& result) {
  return result.contains("error") && result["error"].get<std::string>().rfind("TypeError:", 0) == 0;
}

TEST(BrowserTest, ConsoleSessionReachesOnlyItsOwnInstancesAndOtherSitesReadNothing) {
  const std::string missing = missingBrowserTool();
  if (!missing.empty()) GTEST_SKIP() << "browser test skipped: " << missing << " (scripts/install-deps.sh browser)";

  // One certificate for every TLS server here: the gateway, the two sites and
  // the REST stand-in (which the gateway reaches as localhost).
  const TestCertificates certificates =
      testing::makeTestCertificates({"console.gateway.test", "*.gateway.test", "evil.other.test", "localhost"});
  const std::string home = homeTrusting(certificates);

  RestStandIn standIn(certificates.serverCertificate, certificates.serverKey);
  json tokens = json::array(), routes = json::array();
  for (const char* token : {kTokenA, kTokenB}) tokens.push_back({{"token", token}});
  for (const Instance& instance : kInstances) {
    routes.push_back({{"token", instance.token}, {"instance_id", instance.id}, {"local_address", instance.address}});
  }
  standIn.setReply(RestStandIn::kTokensResource, 200, tokens.dump());
  standIn.setReply(RestStandIn::kRoutesResource, 200, routes.dump());

  std::vector<std::unique_ptr<InstanceServer>> instances;
  for (const Instance& instance : kInstances) {
    InstanceReply reply{200, {{"Content-Type", "text/plain"}}, instanceAnswer(instance)};
    if (instance.ownCors) {
      reply.headers.push_back({"Access-Control-Allow-Origin", kConsoleOrigin});
      reply.headers.push_back({"Access-Control-Allow-Credentials", "true"});
    }
    instances.push_back(std::make_unique<InstanceServer>(instance.address, kWebPort, reply));
  }

  ChildProcess gateway(
      testing::gatewayBinary(),
      {"--port", std::to_string(kGatewayPort), "--tls", certificates.serverCertificate, certificates.serverKey},
      {{"SUPABASE_URL", "https://localhost"},
       {"SUPABASE_API_KEY", "service-key"},
       {"SUPABASE_TOKEN_TABLE", std::nullopt},
       {"SUPABASE_TOKEN_INSTANCE_JOIN_FUNC", std::nullopt},
       {"SSL_CERT_FILE", certificates.caCertificate},
       {"GATEWAY_CONSOLE_ORIGIN", kConsoleOrigin},
       {"GATEWAY_COOKIE_DOMAIN", ".gateway.test"},
       {"GATEWAY_DEFAULT_TOKENS", std::nullopt}});
  for (const std::string& loaded :
       {std::string("Successfully loaded 2 tokens from Supabase\n"),
        "Successfully loaded " + std::to_string(std::size(kInstances)) + " routes from Supabase\n"}) {
    ASSERT_TRUE(gateway.waitForOutput(loaded, std::chrono::seconds(30))) << gateway.output() << gateway.errorOutput();
  }
  ASSERT_TRUE(testing::waitForPort("127.0.0.1", kGatewayPort, std::chrono::seconds(10)));

  json consoleCalls = json::array({authCall()});
  for (const Instance& instance : kInstances) {
    consoleCalls.push_back(fetchCall(instance.id, gatewayUrl(instance.id, dataTarget("console"))));
  }
  // The foreign site tries the console's own instances with the browser's
  // cookies, and the token exchange itself.
  json foreignCalls = json::array({fetchCall("inst1", gatewayUrl("inst1", dataTarget("foreign"))),
                                   fetchCall("inst2", gatewayUrl("inst2", dataTarget("foreign"))), authCall()});
  WebSites sites(certificates, consoleCalls, foreignCalls);

  std::filesystem::create_directories(artifactsFolder());
  const std::string screenshot = artifactsFolder() + "/browser-console.png";
  std::filesystem::remove(screenshot);
  const json settings = {
      {"chromium", kChromium},
      {"resolverRules", kResolverRules},
      {"consoleUrl", std::string(kConsoleOrigin) + "/"},
      {"foreignUrl", std::string(kForeignOrigin) + "/"},
      {"screenshot", screenshot},
      {"timeoutMs", std::chrono::milliseconds(kBrowserStepTimeout).count()},
      {"pageTimeoutMs", std::chrono::milliseconds(kPageTimeout).count()},
      {"deadlineMs", std::chrono::milliseconds(kBrowserDeadline).count()},
  };
  const std::time_t started = std::time(nullptr);
  ChildProcess browser(kNode, {browserFolder() + "/console_check.mjs", settings.dump()}, {{"HOME", home}});
  std::optional<int> status = browser.waitForExit(kBrowserRunLimit);
  if (!status) {
    browser.sendSignal(SIGTERM);  // playwright closes Chromium on SIGTERM
    status = browser.waitForExit(std::chrono::seconds(10));
    FAIL() << "the browser run overran " << kBrowserRunLimit.count() << " s\n" << browser.errorOutput();
  }
  const std::time_t finished = std::time(nullptr);
  if (*status == kCannotStartBrowser) GTEST_SKIP() << "browser test skipped: " << browser.errorOutput();
  ASSERT_EQ(*status, 0) << browser.errorOutput();
  // The report is the last line on standard output.
  std::string output = browser.output();
  while (!output.empty() && output.back() == '\n') output.pop_back();
  const json report = json::parse(output.substr(output.rfind('\n') + 1), nullptr, false);
  ASSERT_FALSE(report.is_discarded()) << output << browser.errorOutput();
  SCOPED_TRACE("browser report: " + report.dump(2));
  for (const char* page : {"console", "foreign"}) {
    for (const auto& [name, result] : report[page].items()) {
      std::cout << page << " " << name << ": " << result.dump() << std::endl;
    }
  }
  for (const json& event : report["network"]) {
    if (event.contains("console")) {
      std::cout << event["page"].get<std::string>() << " page said: " << event["console"].get<std::string>()
                << std::endl;
    }
  }

  // The cookie jar holds the session cookie for the whole parent domain, with
  // the attributes the browser enforces, and the foreign page added nothing.
  const json& cookies = report["cookies"];
  ASSERT_EQ(cookies.size(), 1u);
  const json& cookie = cookies[0];
  EXPECT_EQ(cookie["name"], "session");
  EXPECT_EQ(cookie["domain"], ".gateway.test");
  EXPECT_EQ(cookie["path"], "/");
  EXPECT_EQ(cookie["httpOnly"], true);
  EXPECT_EQ(cookie["secure"], true);
  EXPECT_EQ(cookie["sameSite"], "Lax");
  const double expires = cookie["expires"].get<double>();
  EXPECT_GE(expires, static_cast<double>(started + 3600 - 5));
  EXPECT_LE(expires, static_cast<double>(finished + 3600 + 5));
  EXPECT_EQ(report["cookiesAfterConsole"], cookies);
  const std::string sessionCookie = "session=" + cookie["value"].get<std::string>();

  // The console's credentialed calls passed the browser's CORS checks with
  // the gateway's headers alone: the answers were readable, the gateway's own
  // refusal included.
  const json& console = report["console"];
  EXPECT_EQ(outcome(console["auth"]), answer(200, "Authentication successful"));
  for (std::size_t i = 0; i < std::size(kInstances); ++i) {
    const Instance& instance = kInstances[i];
    SCOPED_TRACE(instance.id);
    const json& result = console[instance.id];
    switch (instance.seen) {
      case Seen::answer:
        EXPECT_EQ(outcome(result), answer(200, instanceAnswer(instance)));
        break;
      case Seen::refusal:
        EXPECT_EQ(outcome(result), answer(403, R"({"error": "Forbidden: Invalid or unauthorized instance id"})"));
        break;
      case Seen::blocked:
        EXPECT_TRUE(failedAsNetworkError(result));
        break;
    }
    // Forwarded once, from the console only, with the browser's cookie; the
    // foreign page's calls never got this far.
    const std::vector<testing::HttpMessage> received = instances[i]->requests();
    if (instance.seen == Seen::refusal) {
      EXPECT_TRUE(received.empty());
      continue;
    }
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].target(), dataTarget("console"));
    EXPECT_EQ(received[0].value("Cookie"), sessionCookie);
    EXPECT_EQ(received[0].value("Origin"), kConsoleOrigin);
  }

  // The foreign page read nothing: each fetch rejected as a network error,
  // and the token exchange failed its preflight.
  const json& foreign = report["foreign"];
  for (const char* name : {"inst1", "inst2", "auth"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(failedAsNetworkError(foreign[name]));
  }

  // Chromium spoke HTTP/2 to the gateway (ALPN "h2"), for every answer of
  // it that reached the browser's network layer.
  std::size_t overGateway = 0;
  for (const json& event : report["network"]) {
    if (!event.contains("protocol") || event["url"].get<std::string>().find(".gateway.test:") == std::string::npos) {
      continue;
    }
    ++overGateway;
    EXPECT_EQ(event["protocol"], "h2") << event.dump();
  }
  EXPECT_GE(overGateway, std::size(kInstances)) << "answers of the gateway with their protocol";

  const std::string png = readFile(screenshot);
  EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  std::cout << "Screenshot of the console page: " << screenshot << std::endl;

  gateway.sendSignal(SIGINT);
  EXPECT_EQ(gateway.waitForExit(std::chrono::seconds(10)), 0);
}

}  // namespace
}  // namespace zerith
