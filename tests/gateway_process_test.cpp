// The real binary: command line, start-up lines, exit statuses, interrupt.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "common/processor_count.h"
#include "proxy/replies.h"
#include "support/child_process.h"
#include "support/scratch_directory.h"
#include "support/test_certificates.h"

namespace zerith::testing {
namespace {

using namespace std::chrono_literals;
using Environment = std::map<std::string, std::optional<std::string>>;

// The Supabase variables unset, so that no test reaches for the network, and
// no session key file.
Environment cleanEnvironment() {
  // Each call returns a new map, so a test can set or clear single entries in its own copy without
  // touching what the other tests pass to their gateways.
  return {{"SUPABASE_URL", std::nullopt},
          {"SUPABASE_API_KEY", std::nullopt},
          {"SUPABASE_TOKEN_TABLE", std::nullopt},
          {"SUPABASE_TOKEN_INSTANCE_JOIN_FUNC", std::nullopt},
          {"GATEWAY_SESSION_KEY_FILE", std::nullopt}};
}

// The worker count the gateway derives from the processor count.
std::string expectedWorkers() {
  // A count of 0 becomes 4, so a machine that reports nothing is expected to show 4 and one with 8
  // processors shows 8. The "Detected" and "Using" lines are both compared with this text.
  unsigned int cores = processorCount();  // the processors the process may run on
  return std::to_string(cores == 0 ? 4 : cores);
}

std::size_t countOf(const std::string& text, const std::string& needle) {
  std::size_t count = 0;
  // The search goes on one character after the last match, so overlapping matches count too: "aa"
  // occurs twice in "aaa".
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
  // The "Detected" line opens a normal start, so its absence shows that --help ends the program
  // before start-up begins.
  EXPECT_EQ(help.output.find("Detected"), std::string::npos);

  for (const char* flag : {"--version", "-v"}) {
    RunResult version = runToCompletion(gatewayBinary(), {flag}, cleanEnvironment());
    EXPECT_EQ(version.status, 0);
    // Compared whole, unlike the help text, so one more line on standard output would fail here.
    EXPECT_EQ(version.output, "1.0\n");
  }
}

TEST(GatewayProcessTest, BadCommandLinesEndWithMessageAndHelpOnStandardError) {
  // The port values cover no digits at all, digits with a letter behind them, and a number too
  // large for a 32-bit int. Then come options that lack a value, -t with one of its two files, an
  // unknown option and a stray argument.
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
    // This has to stop the test: npos is the largest size value, so the "greater than 0" check
    // below would pass even if the usage text were missing.
    ASSERT_NE(usage, std::string::npos) << shown << ": " << result.errorOutput;
    // Offset 0 would mean that the help was printed with no message ahead of it.
    EXPECT_GT(usage, 0u) << shown << ": the message line comes first";
    EXPECT_NE(result.errorOutput.find("Specify Port Number Of Gateway"), std::string::npos) << shown;
  }
}

// Starts the binary and waits for its "Using N worker threads" line.
std::unique_ptr<ChildProcess> startGateway(const std::vector<std::string>& args, Environment environment) {
  // Ownership goes to the caller, which sends the signal and checks the exit status itself.
  auto process = std::make_unique<ChildProcess>(gatewayBinary(), args, environment);
  // The leading space leaves the number out of the match. ASSERT cannot be used in a function that
  // returns a value, so on a timeout the failure is recorded and the process is still returned.
  // The awaited line is the last one of start-up, so a caller can then read the complete start-up
  // output.
  EXPECT_TRUE(process->waitForOutput(" worker threads\n", 10s)) << process->output() << process->errorOutput();
  return process;
}

TEST(GatewayProcessTest, PortFormsAllSelectTheSamePort) {
  // The number's prefix selects its base: 0x2328 is 8192 + 768 + 32 + 8 = 9000, and 010 is octal,
  // hence 8 and not 10. The empty argument list gives the default port.
  const std::vector<std::pair<std::vector<std::string>, int>> cases = {
      {{}, 8080},           {{"-p", "9000"}, 9000}, {{"--port", "9000"}, 9000}, {{"--port=9000"}, 9000},
      {{"-p", "0x2328"}, 9000}, {{"-p", "010"}, 8},
  };
  for (const auto& [args, port] : cases) {
    auto gateway = startGateway(args, cleanEnvironment());
    std::string line = "Starting HTTP Proxy Server on 0.0.0.0:" + std::to_string(port) + "\n";
    EXPECT_NE(gateway->output().find(line), std::string::npos) << gateway->output();
    // The "Starting" line is printed even when listening fails, as the port-in-use test in
    // gateway_backends_process_test.cpp expects, so a real connection has to prove that the port
    // is open.
    EXPECT_TRUE(waitForPort("127.0.0.1", port, 5s)) << port;
    gateway->sendSignal(SIGINT);
    // Waiting for the exit also frees the port: four of the cases use 9000 one after the other.
    EXPECT_EQ(gateway->waitForExit(kExitAfterInterrupt), 0);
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
  // Equality over the whole output fixes the order of the lines and rules out extra ones. It
  // relies on startGateway having waited for the last of them.
  EXPECT_EQ(gateway->output(), expected);
  EXPECT_EQ(gateway->errorOutput(), "");

  // The interrupt line, and status 0 at once.
  gateway->sendSignal(SIGINT);
  EXPECT_EQ(gateway->waitForExit(kExitAfterInterrupt), 0);
  EXPECT_EQ(gateway->output(), expected + "\nShutting down proxy server...\n");
}

TEST(GatewayProcessTest, TerminateDrainsAndExitsZero) {
  auto gateway = startGateway({"-p", "9000"}, cleanEnvironment());
  ASSERT_TRUE(waitForPort("127.0.0.1", 9000, 5s));
  // An idle kept-alive connection: a request answered, then nothing.
  httplib::Client kept("127.0.0.1", 9000);
  // The client lives until the end of the test and does not close its socket after the reply, so
  // the connection is still open when SIGTERM arrives.
  kept.set_keep_alive(true);
  httplib::Result answered = kept.Options("/x");
  // A Result without a response converts to false, and reading its status would then dereference
  // null.
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->status, 204);

  gateway->sendSignal(SIGTERM);
  // The limit is part of the check: an idle connection must not hold up the drain for longer than
  // this.
  EXPECT_EQ(gateway->waitForExit(10s), 0);
  EXPECT_NE(gateway->output().find("Draining proxy server...\n"), std::string::npos) << gateway->output();
  // SIGTERM and SIGINT have different messages, so this shows that the signal did not take the
  // interrupt path.
  EXPECT_EQ(gateway->output().find("Shutting down proxy server..."), std::string::npos);
  EXPECT_FALSE(waitForPort("127.0.0.1", 9000, 200ms));  // the listener is gone
}

TEST(GatewayProcessTest, ApiKeyStartsSynchronisationAndPlaceholderDoesNot) {
  Environment environment = cleanEnvironment();
  environment["SUPABASE_API_KEY"] = "some-key";
  // Nothing listens on 443 in this namespace: the loads fail fast and say so.
  environment["SUPABASE_URL"] = "https://127.0.0.1";
  auto gateway = startGateway({"-p", "9000"}, environment);
  // The searched text spans two lines, which proves that the synchronisation line comes directly
  // before the server line and not just somewhere in the output.
  EXPECT_NE(gateway->output().find("Starting Supabase token synchronization...\nStarting HTTP Proxy Server"),
            std::string::npos)
      << gateway->output();
  EXPECT_EQ(gateway->output().find("Warning: Supabase not configured"), std::string::npos);
  // Tokens and routes are loaded separately and each failure has its own message, so both are
  // awaited. The gateway keeps running after them and still ends with status 0 on SIGINT.
  EXPECT_TRUE(gateway->waitForError("Failed to fetch tokens from Supabase. Status: No response\n", 15s))
      << gateway->errorOutput();
  EXPECT_TRUE(gateway->waitForError("Failed to fetch routes from Supabase. Status: No response\n", 15s))
      << gateway->errorOutput();
  gateway->sendSignal(SIGINT);
  EXPECT_EQ(gateway->waitForExit(kExitAfterInterrupt), 0);

  // The URL stays set, so the key alone makes the difference between this gateway and the one
  // before.
  environment["SUPABASE_API_KEY"] = "YOUR_API_KEY";
  auto placeholder = startGateway({"-p", "9001"}, environment);
  EXPECT_NE(placeholder->output().find("Warning: Supabase not configured. Using default tokens only.\n"),
            std::string::npos);
  placeholder->sendSignal(SIGINT);
  EXPECT_EQ(placeholder->waitForExit(kExitAfterInterrupt), 0);
}

TEST(GatewayProcessTest, TlsFilesDecideTheFlavourAndAreChecked) {
  TestCertificates pki = makeTestCertificates({"localhost", "IP:127.0.0.1"});
  // The temporary stream is closed at the end of this statement, so the line is on disk before a
  // gateway can read the file.
  std::ofstream(pki.directory + "/servers.txt") << "localhost:8081\n";

  // A valid pair serves HTTPS.
  auto tls = startGateway({"-p", "9443", "-t", pki.serverCertificate, pki.serverKey}, cleanEnvironment());
  EXPECT_NE(tls->output().find("Starting HTTPS Proxy Server on 0.0.0.0:9443\n"), std::string::npos);
  tls->sendSignal(SIGINT);
  EXPECT_EQ(tls->waitForExit(kExitAfterInterrupt), 0);

  // An empty certificate name means plain HTTP.
  auto plain = startGateway({"-p", "9080", "-t", "", pki.serverKey}, cleanEnvironment());
  EXPECT_NE(plain->output().find("Starting HTTP Proxy Server on 0.0.0.0:9080\n"), std::string::npos);
  plain->sendSignal(SIGINT);
  EXPECT_EQ(plain->waitForExit(kExitAfterInterrupt), 0);

  // Missing or mismatched files: the validity error before the backends file is read.
  const std::vector<std::vector<std::string>> invalid = {
      {"-t", pki.directory + "/missing.pem", pki.serverKey, "-b", pki.directory + "/servers.txt"},
      {"-t", pki.serverCertificate, pki.otherKey, "-b", pki.directory + "/servers.txt"},
  };
  for (const auto& args : invalid) {
    RunResult result = runToCompletion(gatewayBinary(), args, cleanEnvironment());
    EXPECT_EQ(result.status, 1);
    // Then the file at fault and the reason (startup_faults_test.cpp).
    const std::string invalid = "SSL server is not valid! Check certificate files.\n";
    // In this loop body the name invalid means the expected message and hides the list of argument
    // sets. Only the start of the output is compared, because more text follows it.
    EXPECT_EQ(result.errorOutput.substr(0, invalid.size()), invalid);
    EXPECT_EQ(result.output.find("Added backend server"), std::string::npos);
    EXPECT_EQ(countOf(result.output, "\n"), 1u) << result.output;  // only the "Detected" line
  }
}

// Exactly 64 hexadecimal digits. The cases below cut or extend it, so its length must stay as it
// is.
const std::string kKey = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

TEST(GatewayProcessTest, SessionKeyFileThatCannotBeUsedEndsStartUpWithOneLine) {
  ScratchDirectory scratch;
  struct Case {
    const char* name;                    // also the file's name; "" stands for the folder itself
    std::optional<std::string> content;  // nothing: no such file
    mode_t mode;
    std::string afterPath;  // the rest of the line after the file's path
  };
  const std::string noKey = " holds no key";
  auto notAKey = [](int line) { return ": line " + std::to_string(line) + " is not a key of 64 hexadecimal digits"; };
  auto openTo = [](const char* mode) {
    return std::string(" is open to group or others (mode ") + mode + "): allow its owner only (chmod 600)";
  };
  const Case cases[] = {
      {"missing", std::nullopt, 0600, ": No such file or directory"},
      {"", std::nullopt, 0700, ": Is a directory"},
      {"empty", "", 0600, noKey},
      {"only-comments", "# keys for the gateway\n\n  # none yet\n", 0600, noKey},
      {"malformed-third-line", "# new key first\n" + kKey + "\nsecret words\n", 0600, notAKey(3)},
      {"63-digits", kKey.substr(1) + "\n", 0600, notAKey(1)},
      {"not-hex", "\n" + kKey.substr(2) + "xy\n", 0600, notAKey(2)},
      {"group-readable", kKey + "\n", 0640, openTo("0640")},
      {"world-readable", kKey + "\n", 0604, openTo("0604")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool isFolder = *c.name == '\0';
    const std::string path = isFolder ? scratch.path() : scratch.path() + "/" + c.name;
    if (c.content) scratch.write(c.name, *c.content);
    // The mode is set explicitly, since a umask can alter the one a file is created with. The
    // missing file is left out because chmod would fail on it.
    if (c.content || isFolder) {
      ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
    }
    // The missing file and the folder have no content to judge and get the "Cannot read" opening;
    // a file that was read or examined gets the other.
    const char* start = c.content ? "Session key file " : "Cannot read session key file ";

    Environment environment = cleanEnvironment();
    environment["GATEWAY_SESSION_KEY_FILE"] = path;
    RunResult result = runToCompletion(gatewayBinary(), {"-p", "9000"}, environment);
    EXPECT_EQ(result.status, 1);
    // Equality also shows that the text of a bad line, such as "secret words", is not repeated in
    // the message.
    EXPECT_EQ(result.errorOutput, start + path + c.afterPath + "\n");
    // No backend line follows, so the key file is checked before the backend pool is filled.
    EXPECT_EQ(result.output, "Detected " + expectedWorkers() + " CPU cores\n");
  }
}

TEST(GatewayProcessTest, GatewaysSharingAKeyFileOpenEachOthersCookies) {
  ScratchDirectory scratch;
  const std::string keyFile = scratch.write("keys", kKey + "\n");
  // Read permission for the owner alone is enough; the file need not be writable.
  ASSERT_EQ(chmod(keyFile.c_str(), 0400), 0);
  Environment environment = cleanEnvironment();
  // All three gateways accept this token, so a different answer from the third can come only from
  // its key.
  environment["GATEWAY_DEFAULT_TOKENS"] = "shared-token";
  environment["GATEWAY_SESSION_KEY_FILE"] = keyFile;
  auto sealing = startGateway({"-p", "9000"}, environment);
  auto sharing = startGateway({"-p", "9001"}, environment);
  // startGateway took its environment by value, so this change reaches the third gateway and not
  // the two already running.
  environment["GATEWAY_SESSION_KEY_FILE"] = std::nullopt;
  auto ownKey = startGateway({"-p", "9002"}, environment);
  for (int port : {9000, 9001, 9002}) ASSERT_TRUE(waitForPort("127.0.0.1", port, 5s)) << port;

  httplib::Result auth = httplib::Client("127.0.0.1", 9000).Get("/auth", {{"Authorization", "Bearer shared-token"}});
  ASSERT_TRUE(auth);
  const std::string cookie = auth->get_header_value("Set-Cookie");
  // Searching backwards from position 0 can match at the very start only, which makes this a
  // prefix test.
  ASSERT_EQ(cookie.rfind("session=", 0), 0u) << cookie;
  // A browser sends back the name and value without the attributes, so the text is cut at the
  // first semicolon. Without a semicolon, find gives npos and substr keeps the whole text.
  const httplib::Headers webRequest = {{"Host", "inst1.example.com"}, {"Cookie", cookie.substr(0, cookie.find(';'))}};

  // The token inside opens and passes the check; no route is loaded, so the
  // reply is the instance refusal. A gateway with a key of its own cannot
  // open the cookie at all.
  for (int port : {9000, 9001}) {
    httplib::Result reply = httplib::Client("127.0.0.1", port).Get("/data", webRequest);
    ASSERT_TRUE(reply) << port;
    EXPECT_EQ(reply->status, 403) << port;
    EXPECT_EQ(reply->body, kInvalidInstanceBody) << port;
  }
  httplib::Result refused = httplib::Client("127.0.0.1", 9002).Get("/data", webRequest);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 500);
  EXPECT_EQ(refused->get_header_value("EXCEPTION_WHAT"), "Authentication failed - data corrupted or tampered");

  for (ChildProcess* gateway : {sealing.get(), sharing.get(), ownKey.get()}) {
    gateway->sendSignal(SIGINT);
    EXPECT_EQ(gateway->waitForExit(kExitAfterInterrupt), 0);
    // Read after the exit, so text written during shutdown is covered too. For the third gateway
    // it also shows that the cookie it could not open left nothing on standard error.
    EXPECT_EQ(gateway->errorOutput(), "");
    // The first 16 digits are enough to find the key even if just a part of it were printed.
    EXPECT_EQ(gateway->output().find(kKey.substr(0, 16)), std::string::npos);
  }
}

}  // namespace
}  // namespace zerith::testing
