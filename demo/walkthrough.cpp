#include "demo/walkthrough.h"

#include <signal.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "demo/console.h"
#include "demo/demo_instance.h"
#include "demo/http_reply.h"
#include "demo/interrupt.h"
#include "demo/shell_command.h"
#include "support/child_process.h"
#include "support/postgres_server.h"
#include "support/rest_standin.h"
#include "support/test_certificates.h"

namespace zerith::demo {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::seconds;

constexpr int kGatewayPort = 8443;
constexpr char kGatewayAddress[] = "127.0.0.1";
constexpr char kDomain[] = "zerith.test";
constexpr char kCookieDomain[] = ".zerith.test";
constexpr char kConsoleOrigin[] = "https://console.zerith.test";
constexpr char kSupabaseUrl[] = "https://localhost";
constexpr char kServiceRoleKey[] = "demo-service-role-key";
constexpr char kServiceRole[] = "service_role";
constexpr char kDatabaseSuperuser[] = "postgres";

constexpr seconds kRefreshPeriod{60};
constexpr seconds kStartLimit{30};
constexpr seconds kRefreshLimit{2 * kRefreshPeriod + seconds(10)};  // a refresh that missed the change, then one more
constexpr seconds kCommandLimit{20};
constexpr seconds kGatewayStopLimit{5};
constexpr auto kPollInterval = std::chrono::milliseconds(200);

// A bearer token and the one instance it owns.
struct Tenant {
  const char* token;
  const char* instanceId;
  const char* address;
};
constexpr Tenant kAlpha{"token-alpha", "alpha", "127.0.0.2"};
constexpr Tenant kBeta{"token-beta", "beta", "127.0.0.3"};
constexpr char kUnknownToken[] = "token-unknown";

constexpr char kTokenRefusal[] = R"({"error": "Forbidden: Invalid or missing token"})";
constexpr char kInstanceRefusal[] = R"({"error": "Forbidden: Invalid or unauthorized instance id"})";

constexpr char kSdkBody[] = R"({"sql": "select 1"})";

class StepFailed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

void expect(bool condition, const std::string& failure) {
  if (!condition) throw StepFailed(failure);
}

std::string hostName(const std::string& label) { return label + "." + kDomain; }

std::string inSeconds(Clock::duration duration) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(duration).count()) + " s";
}

// True when this network namespace has no interface but the loopback one.
bool inPrivateNetworkNamespace() {
  std::ifstream devices("/proc/net/dev");
  std::string line;
  int lineNumber = 0;
  bool sawLoopback = false;
  while (std::getline(devices, line)) {
    if (++lineNumber <= 2) continue;  // two header lines
    const std::size_t start = line.find_first_not_of(' ');
    const std::size_t colon = line.find(':');
    if (start == std::string::npos || colon == std::string::npos) continue;
    if (line.substr(start, colon - start) != "lo") return false;
    sawLoopback = true;
  }
  return sawLoopback;
}

// Removes a folder and says whether it is gone.
bool removeFolder(const std::string& path) {
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
  return !std::filesystem::exists(path, ignored);
}

class Demo {
 public:
  explicit Demo(Console& console) : console_(console) {}
  ~Demo() { stopEverything(); }
  Demo(const Demo&) = delete;
  Demo& operator=(const Demo&) = delete;

  void run();

  // Ends the gateway with Ctrl-C (SIGINT), then stops the instances, the REST
  // stand-in and PostgreSQL and removes the folders. Says what it did; false
  // when a folder could not be removed. Safe to call more than once.
  bool stopEverything();

  // The gateway's standard output and error, also after it has ended.
  const std::string& gatewayOutput() const { return gatewayOutput_; }
  const std::string& gatewayErrors() const { return gatewayErrors_; }
  std::optional<int> gatewayExitStatus() const { return gatewayExitStatus_; }

 private:
  void startDatabase();
  void makeCertificates();
  void startRestStandIn();
  void startInstances();
  void startGateway();
  void waitForRefresh(std::size_t outputBefore);

  void step(const std::string& title);
  ShellCommand curl(const std::string& host, const std::string& target,
                    std::vector<std::vector<std::string>> options) const;
  ShellCommand sdkRequest(const std::string& token, const std::string& instanceId) const;
  HttpReply send(const ShellCommand& command, std::initializer_list<const char*> shownHeaders = {});
  void expectInstanceAnswer(const HttpReply& reply, const Tenant& tenant, int port, const std::string& method,
                            const std::string& target);
  void expectRefusal(const HttpReply& reply, const std::string& body, const std::string& why);
  int instanceRequests() const;

  // Waits until the gateway's standard output holds `line` at or after
  // `from`; false when `deadline` passes first. Calls `tick` between polls.
  bool waitForGatewayLine(const std::string& line, std::size_t from, Clock::time_point deadline,
                          const std::function<void()>& tick = {});

  Console& console_;
  int stepNumber_ = 0;
  int instanceRequestsBeforeSend_ = 0;
  Clock::time_point loadedAt_;  // the gateway's first load from the database

  // Started in this order, stopped in the reverse one.
  std::unique_ptr<testing::PostgresServer> database_;
  std::string databaseDirectory_;
  testing::TestCertificates certificates_;
  std::unique_ptr<testing::RestStandIn> standIn_;
  std::vector<std::unique_ptr<DemoInstance>> instances_;
  std::unique_ptr<testing::ChildProcess> gateway_;

  std::string gatewayOutput_;
  std::string gatewayErrors_;
  std::optional<int> gatewayExitStatus_;
};

void Demo::run() {
  console_.heading("Starting the system");
  makeCertificates();
  startDatabase();
  startRestStandIn();
  startInstances();
  startGateway();

  step("A browser signs in: GET /auth with a bearer token");
  console_.say(
      std::string("The gateway checks the token against those it loaded from the database and seals it into a\n") +
      "session cookie for every host under " + kCookieDomain + ". Nothing is forwarded.");
  const HttpReply auth =
      send(curl(hostName("gateway"), "/auth", {{"-H", std::string("Authorization: Bearer ") + kAlpha.token}}),
           {"Set-Cookie"});
  const std::string cookie = auth.header("Set-Cookie");
  expect(auth.status == 200 && cookie.rfind("session=", 0) == 0 &&
             cookie.find(std::string("; Domain=") + kCookieDomain) != std::string::npos,
         "expected 200 with a session cookie for " + std::string(kCookieDomain) + ", got " + auth.statusLine);
  expect(instanceRequests() == instanceRequestsBeforeSend_, "GET /auth reached an instance");
  const std::string session = cookie.substr(8, cookie.find(';') - 8);
  console_.pass("200 and a sealed session cookie; the token itself is not readable in it");

  step("A browser request by host name, with the cookie");
  console_.say(
      std::string("The first label of the host name names the instance, and the cookie's token must own it.\n") +
      "The gateway forwards the request to alpha's address on port 5001 and relays the answer.");
  expectInstanceAnswer(send(curl(hostName(kAlpha.instanceId), "/tables?limit=5", {{"--cookie", "session=" + session}})),
                       kAlpha, kWebPort, "GET", "/tables?limit=5");

  step("An SDK request: bearer token and Zerith-Instance-Id");
  console_.say("POST /sdk/... goes to the named instance on port 6666, without the /sdk in front.");
  expectInstanceAnswer(send(sdkRequest(kBeta.token, kBeta.instanceId)), kBeta, kSdkPort, "POST", "/query");

  step("A token that the database does not hold is refused");
  expectRefusal(send(sdkRequest(kUnknownToken, kAlpha.instanceId)), kTokenRefusal, "the token is unknown");

  step("Another token's instance is refused");
  console_.say(std::string("The browser sends the cookie to every host under ") + kCookieDomain +
               ", beta's too; but beta belongs to " + kBeta.token + ".");
  expectRefusal(send(curl(hostName(kBeta.instanceId), "/tables", {{"--cookie", "session=" + session}})),
                kInstanceRefusal, "the instance belongs to another token");

  step(std::string("Revoking ") + kAlpha.token + " in the database");
  console_.say(std::string("Deleting a token deletes its instances too. The gateway keeps what it loaded until its\n") +
               "next refresh.");
  const std::size_t outputBefore = gateway_->output().size();
  const ShellCommand revoke{"psql",
                            {{"-h", databaseDirectory_, "-U", kDatabaseSuperuser, "-d", kDatabaseSuperuser},
                             {"-c", std::string("delete from bearer_tokens where token = '") + kAlpha.token + "'"}}};
  console_.command(revoke);
  const testing::RunResult deleted = runShellCommand(revoke, kCommandLimit);
  throwIfInterrupted();
  console_.output(deleted.output + deleted.errorOutput);
  expect(deleted.status == 0 && deleted.output == "DELETE 1\n", "psql did not delete the token");
  console_.pass(std::string("the row is gone, and with it instance ") + kAlpha.instanceId);

  step("Waiting for the gateway's next refresh");
  console_.say("The gateway reloads tokens and routes from the database about once a minute.");
  waitForRefresh(outputBefore);

  step("The revoked token is refused, and so is its session");
  expectRefusal(send(curl(hostName(kAlpha.instanceId), "/tables?limit=5", {{"--cookie", "session=" + session}})),
                kTokenRefusal, "the session's token was revoked");
  expectRefusal(send(sdkRequest(kAlpha.token, kAlpha.instanceId)), kTokenRefusal, "the token was revoked");
  console_.say(std::string("Meanwhile ") + kBeta.token + " is served as before:");
  expectInstanceAnswer(send(sdkRequest(kBeta.token, kBeta.instanceId)), kBeta, kSdkPort, "POST", "/query");
}

void Demo::makeCertificates() {
  certificates_ = testing::makeTestCertificates({"localhost", std::string("*.") + kDomain, kDomain});
  console_.pass("a throw-away CA and one certificate for *." + std::string(kDomain) + " and localhost, in " +
                certificates_.directory);
}

void Demo::startDatabase() {
  database_ = std::make_unique<testing::PostgresServer>();
  databaseDirectory_ = database_->directory();
  throwIfInterrupted();
  testing::loadGatewayMigrations(*database_);
  database_->execute(std::string("insert into bearer_tokens (token) values ('") + kAlpha.token + "'), ('" +
                     kBeta.token + "');" + "insert into instances (instance_id, token, local_address) values ('" +
                     kAlpha.instanceId + "', '" + kAlpha.token + "', '" + kAlpha.address + "'), ('" + kBeta.instanceId +
                     "', '" + kBeta.token + "', '" + kBeta.address + "');");
  throwIfInterrupted();
  console_.pass("PostgreSQL 15 in " + databaseDirectory_ + " (Unix socket only), with supabase/migrations/ applied");
  console_.pass(std::string("rows: ") + kAlpha.token + " owns instance " + kAlpha.instanceId + " at " + kAlpha.address +
                ", " + kBeta.token + " owns " + kBeta.instanceId + " at " + kBeta.address);
}

void Demo::startRestStandIn() {
  standIn_ =
      std::make_unique<testing::RestStandIn>(certificates_.serverCertificate, certificates_.serverKey, *database_,
                                             std::map<std::string, std::string>{{kServiceRoleKey, kServiceRole}});
  console_.pass(std::string("Supabase REST stand-in on ") + kSupabaseUrl + " (127.0.0.1:443), answering from " +
                "PostgreSQL as " + kServiceRole);
}

void Demo::startInstances() {
  for (const Tenant& tenant : {kAlpha, kBeta}) {
    instances_.push_back(std::make_unique<DemoInstance>(tenant.instanceId, tenant.address));
    console_.pass(std::string("instance ") + tenant.instanceId + " on " + tenant.address + ":" +
                  std::to_string(kWebPort) + " (browsers) and :" + std::to_string(kSdkPort) + " (SDKs)");
  }
}

void Demo::startGateway() {
  const std::string port = std::to_string(kGatewayPort);
  const std::vector<std::string> arguments{"--port", port, "--tls", certificates_.serverCertificate,
                                           certificates_.serverKey};
  console_.say("The gateway, started as:");
  console_.command(ShellCommand{
      "env",
      {{std::string("SUPABASE_URL=") + kSupabaseUrl, std::string("SUPABASE_API_KEY=") + kServiceRoleKey},
       {"SSL_CERT_FILE=" + certificates_.caCertificate},
       {std::string("GATEWAY_COOKIE_DOMAIN=") + kCookieDomain, std::string("GATEWAY_CONSOLE_ORIGIN=") + kConsoleOrigin},
       {testing::gatewayBinary(), "--port", port},
       {"--tls", certificates_.serverCertificate, certificates_.serverKey}}});
  // Settings of the caller's environment that would change the walk-through are left out.
  const std::map<std::string, std::optional<std::string>> environment{
      {"SUPABASE_URL", kSupabaseUrl},
      {"SUPABASE_API_KEY", kServiceRoleKey},
      {"SUPABASE_TOKEN_TABLE", std::nullopt},
      {"SUPABASE_TOKEN_INSTANCE_JOIN_FUNC", std::nullopt},
      {"SSL_CERT_FILE", certificates_.caCertificate},
      {"SSL_CERT_DIR", std::nullopt},
      {"GATEWAY_COOKIE_DOMAIN", kCookieDomain},
      {"GATEWAY_CONSOLE_ORIGIN", kConsoleOrigin},
      {"GATEWAY_DEFAULT_TOKENS", std::nullopt},
      {"GATEWAY_MAX_WORKER_THREADS", std::nullopt}};
  gateway_ = std::make_unique<testing::ChildProcess>(testing::gatewayBinary(), arguments, environment);

  const Clock::time_point deadline = Clock::now() + kStartLimit;
  const bool loaded = waitForGatewayLine("Successfully loaded 2 tokens from Supabase\n", 0, deadline) &&
                      waitForGatewayLine("Successfully loaded 2 routes from Supabase\n", 0, deadline);
  loadedAt_ = Clock::now();
  expect(loaded, "the gateway did not load the 2 tokens and 2 routes within " + inSeconds(kStartLimit) + ": " +
                     gateway_->errorOutput());
  expect(testing::waitForPort(kGatewayAddress, kGatewayPort, std::chrono::seconds(10)),
         "the gateway does not accept connections on port " + port);
  console_.pass("zerith-gateway (pid " + std::to_string(gateway_->pid()) + ") on port " + port +
                ": loaded 2 tokens and 2 routes from the database");
}

void Demo::waitForRefresh(std::size_t outputBefore) {
  const Clock::time_point deadline = Clock::now() + kRefreshLimit;
  auto drawBar = [this] {
    console_.progress(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - loadedAt_), kRefreshPeriod);
  };
  drawBar();
  const bool refreshed =
      waitForGatewayLine("Successfully loaded 1 tokens from Supabase\n", outputBefore, deadline, drawBar) &&
      waitForGatewayLine("Successfully loaded 1 routes from Supabase\n", outputBefore, deadline, drawBar);
  expect(refreshed, "the gateway did not load the changed tables within " + inSeconds(kRefreshLimit) + ": " +
                        gateway_->errorOutput());
  console_.endProgress("refreshed " + inSeconds(Clock::now() - loadedAt_) + " after its first load; it printed:");
  std::istringstream printed(gateway_->output().substr(outputBefore));
  for (std::string line; std::getline(printed, line);) {
    if (!line.empty()) console_.dim(line);  // the empty lines are the SDK requests'
  }
  console_.pass("the gateway now holds 1 token and 1 route");
}

void Demo::step(const std::string& title) { console_.step(++stepNumber_, title); }

ShellCommand Demo::curl(const std::string& host, const std::string& target,
                        std::vector<std::vector<std::string>> options) const {
  const std::string port = std::to_string(kGatewayPort);
  ShellCommand command{"curl",
                       {{"-sS", "-i", "--cacert", certificates_.caCertificate},
                        {"--resolve", host + ":" + port + ":" + kGatewayAddress}}};
  for (std::vector<std::string>& line : options) command.lines.push_back(std::move(line));
  command.lines.push_back({"https://" + host + ":" + port + target});
  return command;
}

ShellCommand Demo::sdkRequest(const std::string& token, const std::string& instanceId) const {
  return curl(hostName("gateway"), "/sdk/query",
              {{"-H", "Authorization: Bearer " + token, "-H", "Zerith-Instance-Id: " + instanceId},
               {"-H", "Content-Type: application/json", "--data", kSdkBody}});
}

HttpReply Demo::send(const ShellCommand& command, std::initializer_list<const char*> shownHeaders) {
  console_.command(command);
  instanceRequestsBeforeSend_ = instanceRequests();
  const testing::RunResult run = runShellCommand(command, kCommandLimit);
  throwIfInterrupted();
  std::optional<HttpReply> reply = parseCurlReply(run.output);
  expect(run.status == 0 && reply.has_value(),
         "curl gave no HTTP answer (exit status " + std::to_string(run.status) + "): " + run.errorOutput);
  std::string shown = reply->statusLine;
  for (const char* name : shownHeaders) {
    const std::string value = reply->header(name);
    if (!value.empty()) shown += "\n" + std::string(name) + ": " + value;
  }
  if (!reply->body.empty()) shown += "\n" + reply->body;
  console_.output(shown);
  return *reply;
}

void Demo::expectInstanceAnswer(const HttpReply& reply, const Tenant& tenant, int port, const std::string& method,
                                const std::string& target) {
  const std::string where = std::string(tenant.address) + ":" + std::to_string(port);
  expect(reply.status == 200 && reply.body == instanceAnswer(tenant.instanceId, tenant.address, port, method, target),
         "expected instance " + std::string(tenant.instanceId) + " on " + where + " to answer " + method + " " +
             target + ", got " + reply.statusLine);
  expect(instanceRequests() == instanceRequestsBeforeSend_ + 1, "expected exactly one request at the instances");
  console_.pass("200 from instance " + std::string(tenant.instanceId) + " (" + where + "), which received " + method +
                " " + target);
}

void Demo::expectRefusal(const HttpReply& reply, const std::string& body, const std::string& why) {
  expect(reply.status == 403 && reply.body == body, "expected 403 " + body + ", got " + reply.statusLine);
  expect(instanceRequests() == instanceRequestsBeforeSend_, "the refused request reached an instance");
  console_.pass("403 from the gateway: " + why);
}

int Demo::instanceRequests() const {
  int total = 0;
  for (const auto& instance : instances_) total += instance->requestCount();
  return total;
}

bool Demo::waitForGatewayLine(const std::string& line, std::size_t from, Clock::time_point deadline,
                              const std::function<void()>& tick) {
  for (;;) {
    throwIfInterrupted();
    if (gateway_->output().find(line, from) != std::string::npos) return true;
    if (std::optional<int> status = gateway_->waitForExit(std::chrono::milliseconds(0))) {
      throw StepFailed("the gateway ended with status " + std::to_string(*status) + ": " + gateway_->errorOutput());
    }
    if (Clock::now() >= deadline) return false;
    if (tick) tick();
    std::this_thread::sleep_for(kPollInterval);
  }
}

bool Demo::stopEverything() {
  std::vector<std::string> stopped;
  if (gateway_) {
    gateway_->sendSignal(SIGINT);
    gatewayExitStatus_ = gateway_->waitForExit(kGatewayStopLimit);
    gatewayOutput_ = gateway_->output();
    gatewayErrors_ = gateway_->errorOutput();
    gateway_.reset();  // ends it for good if SIGINT did not
    stopped.push_back(gatewayExitStatus_
                          ? "the gateway (Ctrl-C, exit status " + std::to_string(*gatewayExitStatus_) + ")"
                          : "the gateway (killed)");
  }
  if (!instances_.empty()) stopped.push_back("the instances");
  instances_.clear();
  if (standIn_) stopped.push_back("the REST stand-in");
  standIn_.reset();
  if (database_) stopped.push_back("PostgreSQL");
  database_.reset();  // removes its folder

  std::vector<std::string> removed;
  bool allRemoved = true;
  for (std::string* folder : {&databaseDirectory_, &certificates_.directory}) {
    if (folder->empty()) continue;
    if (removeFolder(*folder)) {
      removed.push_back(*folder);
    } else {
      console_.fail("could not remove " + *folder);
      allRemoved = false;
    }
    folder->clear();
  }
  if (stopped.empty() && removed.empty()) return allRemoved;

  auto joined = [](const std::vector<std::string>& items) {
    std::string text;
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i > 0) text += i + 1 == items.size() ? " and " : ", ";
      text += items[i];
    }
    return text;
  };
  console_.heading("Stopping");
  if (!stopped.empty()) console_.pass("stopped " + joined(stopped));
  if (!removed.empty()) console_.pass("removed " + joined(removed));
  return allRemoved;
}

void printGatewayLog(Console& console, const Demo& demo) {
  console.heading("What the gateway printed");
  console.say("Standard output (each SDK request writes an empty line):");
  std::string output = demo.gatewayOutput();
  while (!output.empty() && output.back() == '\n') output.pop_back();
  std::string marked;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) marked += "| " + line + "\n";
  if (!marked.empty()) marked.pop_back();
  console.dim(marked);
  if (!demo.gatewayErrors().empty()) {
    console.say("Standard error:");
    console.dim(demo.gatewayErrors());
  }
}

constexpr char kUsage[] =
    "usage: zerith-demo [--help]\n"
    "Starts PostgreSQL, a Supabase REST stand-in, two instances and zerith-gateway in this network\n"
    "namespace and walks through sign-in, forwarding, refusals and a revocation (about 70 s).\n"
    "Run it in a private network namespace: make demo, or tests/in-netns.sh build/zerith-demo\n";

}  // namespace

int runDemo(int argc, const char* const argv[]) {
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::cout << kUsage;
    return 0;
  }
  if (argc != 1) {
    std::cerr << kUsage;
    return 2;
  }
  if (!inPrivateNetworkNamespace()) {
    std::cerr << "zerith-demo binds 127.0.0.1:443, port 8443 and 127.0.0.2-3 at ports 5001 and 6666,\n"
              << "so it runs only in a private network namespace: make demo, or tests/in-netns.sh build/zerith-demo\n";
    return 2;
  }
  installInterruptHandlers();

  const Clock::time_point started = Clock::now();
  Console console;
  console.title("zerith-gateway demo");
  console.say("Everything runs in a private network namespace and is stopped and removed at the end (Ctrl-C too).");

  std::string failure;
  {
    Demo demo(console);
    try {
      demo.run();
    } catch (const std::exception& error) {
      if (interruptSignal() != 0) {
        console.heading(std::string("Interrupted (") + (interruptSignal() == SIGINT ? "Ctrl-C" : "SIGTERM") + ")");
      } else {
        failure = error.what();
        console.fail(failure);
      }
    }
    if (!demo.stopEverything() && failure.empty()) failure = "a temporary folder is left behind";
    if (failure.empty() && demo.gatewayExitStatus() != 0) failure = "the gateway did not end with status 0 on Ctrl-C";
    if (failure.empty() && !demo.gatewayErrors().empty()) failure = "the gateway reported errors";
    if (interruptSignal() == 0 && !demo.gatewayOutput().empty()) printGatewayLog(console, demo);
  }

  const int signal = interruptSignal();
  if (signal != 0) {
    std::cerr << "zerith-demo: interrupted; everything it started is stopped and its folders are removed\n";
    return 128 + signal;
  }
  if (!failure.empty()) {
    std::cerr << "zerith-demo: FAILED: " << failure << '\n';
    return 1;
  }
  console.heading("Every step behaved as expected (" + inSeconds(Clock::now() - started) + ").");
  return 0;
}

}  // namespace zerith::demo
