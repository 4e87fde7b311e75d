// The real binary: command line, start-up lines, exit statuses, interrupt.
#include <signal.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "support/child_process.h"
#include "support/test_certificates.h"

namespace zerith::testing {
namespace {

using namespace std::chrono_literals;
using Environment = std::map<std::string, std::optional<std::string>>;

// The Supabase variables unset, so that no test reaches for the network.
Environment cleanEnvironment() {
  return {{"SUPABASE_URL", std::nullopt},
          {"SUPABASE_API_KEY", std::nullopt},
          {"SUPABASE_TOKEN_TABLE", std::nullopt},
          {"SUPABASE_TOKEN_INSTANCE_JOIN_FUNC", std::nullopt}};
}

// The worker count the gateway derives from the processor count.
std::string expectedWorkers() {
  unsigned int cores = std::thread::hardware_concurrency();
  return std::to_string(cores == 0 ? 4 : cores);
}

std::size_t countOf(const std::string& text, const std::string& needle) {
  std::size_t count = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
  return count;
}

TEST(GatewayProcessTest, HelpAndVersionPrintOnStandardOutputAndExitZero) {
  RunResult help = runToCompletion(gatewayBinary(), {"--help"}, cleanEnvironment());
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.errorOutput, "");
  EXPECT_NE(help.output.find("Usage: " + gatewayBinary()), std::string::npos) << help.output;
  for (const char* text : {"shows help message and exits", "prints version information and exits",
                           "-b, --backends FILE", "File containing backend servers (one per line, format: host:port)",
                           "-p, --port PORT", "Specify Port Number Of Gateway", "-t, --tls",
                           "Run Gateway as a https server", "CERT_FILE KEY_FILE"}) {
    EXPECT_NE(help.output.find(text), std::string::npos) << text;
  }
  EXPECT_EQ(help.output.find("Detected"), std::string::npos);

  for (const char* flag : {"--version", "-v"}) {
    RunResult version = runToCompletion(gatewayBinary(), {flag}, cleanEnvironment());
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.output, "1.0\n");
  }
}

TEST(GatewayProcessTest, BadCommandLinesEndWithMessageAndHelpOnStandardError) {
  const std::vector<std::vector<std::string>> cases = {
      {"-p", "abc"}, {"-p", "80x"}, {"-p", "99999999999"}, {"-p"},           {"--port"},
      {"-t", "cert.pem"}, {"--unknown"},  {"surplus"},          {"-b"},
  };
  for (const auto& args : cases) {
    RunResult result = runToCompletion(gatewayBinary(), args, cleanEnvironment());
    std::string shown = args[0] + (args.size() > 1 ? " " + args[1] : "");
    EXPECT_EQ(result.status, 1) << shown;
    EXPECT_EQ(result.output, "") << shown;
    std::string::size_type usage = result.errorOutput.find("Usage: ");
    ASSERT_NE(usage, std::string::npos) << shown << ": " << result.errorOutput;
    EXPECT_GT(usage, 0u) << shown << ": the message line comes first";
    EXPECT_NE(result.errorOutput.find("Specify Port Number Of Gateway"), std::string::npos) << shown;
  }
}

// Starts the binary and waits for its "Using N worker threads" line.
std::unique_ptr<ChildProcess> startGateway(const std::vector<std::string>& args, Environment environment) {
  auto process = std::make_unique<ChildProcess>(gatewayBinary(), args, environment);
  EXPECT_TRUE(process->waitForOutput(" worker threads\n", 10s)) << process->output() << process->errorOutput();
  return process;
}

TEST(GatewayProcessTest, PortFormsAllSelectTheSamePort) {
  const std::vector<std::pair<std::vector<std::string>, int>> cases = {
      {{}, 8080},           {{"-p", "9000"}, 9000}, {{"--port", "9000"}, 9000}, {{"--port=9000"}, 9000},
      {{"-p", "0x2328"}, 9000}, {{"-p", "010"}, 8},
  };
  for (const auto& [args, port] : cases) {
    auto gateway = startGateway(args, cleanEnvironment());
    std::string line = "Starting HTTP Proxy Server on 0.0.0.0:" + std::to_string(port) + "\n";
    EXPECT_NE(gateway->output().find(line), std::string::npos) << gateway->output();
    EXPECT_TRUE(waitForPort("127.0.0.1", port, 5s)) << port;
    gateway->sendSignal(SIGINT);
    EXPECT_EQ(gateway->waitForExit(5s), 0);
  }
}

TEST(GatewayProcessTest, StartUpLinesWithoutSupabaseInOrder) {
  auto gateway = startGateway({"-p", "9000"}, cleanEnvironment());
  const std::string expected =
      "Detected " + expectedWorkers() + " CPU cores\n" +
      "Using default backend servers (localhost:8081, localhost:8082, localhost:8083)\n"
      "Warning: Supabase not configured. Using default tokens only.\n"
      "Set SUPABASE_URL and SUPABASE_API_KEY environment variables to enable token sync.\n"
      "Starting HTTP Proxy Server on 0.0.0.0:9000\n"
      "Using " + expectedWorkers() + " worker threads\n";
  EXPECT_EQ(gateway->output(), expected);
  EXPECT_EQ(gateway->errorOutput(), "");

  // The interrupt line, and status 0 at once.
  gateway->sendSignal(SIGINT);
  EXPECT_EQ(gateway->waitForExit(5s), 0);
  EXPECT_EQ(gateway->output(), expected + "\nShutting down proxy server...\n");
}

TEST(GatewayProcessTest, TerminateDrainsAndExitsZero) {
  auto gateway = startGateway({"-p", "9000"}, cleanEnvironment());
  ASSERT_TRUE(waitForPort("127.0.0.1", 9000, 5s));
  // An idle kept-alive connection: a request answered, then nothing.
  httplib::Client kept("127.0.0.1", 9000);
  kept.set_keep_alive(true);
  httplib::Result answered = kept.Options("/x");
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->status, 204);

  gateway->sendSignal(SIGTERM);
  EXPECT_EQ(gateway->waitForExit(10s), 0);
  EXPECT_NE(gateway->output().find("Draining proxy server...\n"), std::string::npos) << gateway->output();
  EXPECT_EQ(gateway->output().find("Shutting down proxy server..."), std::string::npos);
  EXPECT_FALSE(waitForPort("127.0.0.1", 9000, 200ms));  // the listener is gone
}

TEST(GatewayProcessTest, ApiKeyStartsSynchronisationAndPlaceholderDoesNot) {
  Environment environment = cleanEnvironment();
  environment["SUPABASE_API_KEY"] = "some-key";
  // Nothing listens on 443 in this namespace: the loads fail fast and say so.
  environment["SUPABASE_URL"] = "https://127.0.0.1";
  auto gateway = startGateway({"-p", "9000"}, environment);
  EXPECT_NE(gateway->output().find("Starting Supabase token synchronization...\nStarting HTTP Proxy Server"),
            std::string::npos)
      << gateway->output();
  EXPECT_EQ(gateway->output().find("Warning: Supabase not configured"), std::string::npos);
  EXPECT_TRUE(gateway->waitForError("Failed to fetch tokens from Supabase. Status: No response\n", 15s))
      << gateway->errorOutput();
  EXPECT_TRUE(gateway->waitForError("Failed to fetch routes from Supabase. Status: No response\n", 15s))
      << gateway->errorOutput();
  gateway->sendSignal(SIGINT);
  EXPECT_EQ(gateway->waitForExit(5s), 0);

  environment["SUPABASE_API_KEY"] = "YOUR_API_KEY";
  auto placeholder = startGateway({"-p", "9001"}, environment);
  EXPECT_NE(placeholder->output().find("Warning: Supabase not configured. Using default tokens only.\n"),
            std::string::npos);
  placeholder->sendSignal(SIGINT);
  EXPECT_EQ(placeholder->waitForExit(5s), 0);
}

TEST(GatewayProcessTest, TlsFilesDecideTheFlavourAndAreChecked) {
  TestCertificates pki = makeTestCertificates({"localhost", "IP:127.0.0.1"});
  std::ofstream(pki.directory + "/servers.txt") << "localhost:8081\n";

  // A valid pair serves HTTPS.
  auto tls = startGateway({"-p", "9443", "-t", pki.serverCertificate, pki.serverKey}, cleanEnvironment());
  EXPECT_NE(tls->output().find("Starting HTTPS Proxy Server on 0.0.0.0:9443\n"), std::string::npos);
  tls->sendSignal(SIGINT);
  EXPECT_EQ(tls->waitForExit(5s), 0);

  // An empty certificate name means plain HTTP.
  auto plain = startGateway({"-p", "9080", "-t", "", pki.serverKey}, cleanEnvironment());
  EXPECT_NE(plain->output().find("Starting HTTP Proxy Server on 0.0.0.0:9080\n"), std::string::npos);
  plain->sendSignal(SIGINT);
  EXPECT_EQ(plain->waitForExit(5s), 0);

  // Missing or mismatched files: the validity error before the backends file is read.
  const std::vector<std::vector<std::string>> invalid = {
      {"-t", pki.directory + "/missing.pem", pki.serverKey, "-b", pki.directory + "/servers.txt"},
      {"-t", pki.serverCertificate, pki.otherKey, "-b", pki.directory + "/servers.txt"},
  };
  for (const auto& args : invalid) {
    RunResult result = runToCompletion(gatewayBinary(), args, cleanEnvironment());
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.errorOutput, "SSL server is not valid! Check certificate files.\n");
    EXPECT_EQ(result.output.find("Added backend server"), std::string::npos);
    EXPECT_EQ(countOf(result.output, "\n"), 1u) << result.output;  // only the "Detected" line
  }
}

}  // namespace
}  // namespace zerith::testing
