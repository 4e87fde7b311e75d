// Start-ups that must fail, against the real binary: each writes its fixed
// first line on standard error, then a line that gives the reason, and ends
// with status 1, so that a supervisor sees the failure and an operator sees
// its cause. --check on a good and on a bad configuration. And a signal that
// must not end a running gateway.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/rest_standin.h"
#include "support/scratch_directory.h"
#include "support/test_certificates.h"

namespace zerith::testing {
namespace {

using namespace std::chrono_literals;
using Environment = std::map<std::string, std::optional<std::string>>;

// Nothing of the test's environment reaches the gateway's settings.
Environment cleanEnvironment() {
  Environment environment;
  for (const char* name :
       {"SUPABASE_URL", "SUPABASE_API_KEY", "SUPABASE_TOKEN_TABLE", "SUPABASE_TOKEN_INSTANCE_JOIN_FUNC",
        "GATEWAY_SESSION_KEY_FILE", "GATEWAY_ADMIN_ADDRESS", "GATEWAY_ACCESS_LOG", "CREDENTIALS_DIRECTORY"}) {
    environment[name] = std::nullopt;
  }
  return environment;
}

// A listening socket on host:port, without address reuse, for the test's life.
class TakenAddress {
 public:
  TakenAddress(const char* host, int port) : fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, host, &address.sin_addr);
    bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && listen(fd, 4) == 0;
  }
  ~TakenAddress() { close(fd); }
  TakenAddress(const TakenAddress&) = delete;
  TakenAddress& operator=(const TakenAddress&) = delete;

  const int fd;
  bool bound = false;
};

TEST(StartupFaultsTest, EachFaultNamesItsCauseAndEndsWithStatusOne) {
  const TestCertificates pki = makeTestCertificates({"localhost"});
  const std::string& certificate = pki.serverCertificate;
  const std::string lockedKey = pki.directory + "/locked.key";
  ASSERT_EQ(std::system(("openssl pkey -in " + pki.serverKey + " -aes256 -passout pass:secret -out " + lockedKey +
                         " 2>/dev/null")
                            .c_str()),
            0);
  const TakenAddress gatewayPort("0.0.0.0", 8080);
  const TakenAddress adminPort("127.0.0.1", 9901);
  ASSERT_TRUE(gatewayPort.bound && adminPort.bound);

  const std::string tlsInvalid = "SSL server is not valid! Check certificate files.\n";
  const std::string adminFailed = "Failed to start admin listener\n";
  auto badPort = [](const char* port) {
    return std::string("Invalid --port (expected 1 to 65535): ") + port + "\nUsage: ";
  };
  struct BadStart {
    const char* name;
    std::vector<std::string> args;
    Environment environment;  // on top of the clean one
    std::string errorStart;   // the first line and the reason, as standard error begins
  };
  const BadStart cases[] = {
      {"port above 65535", {"-p", "70000"}, {}, badPort("70000")},
      {"port 65536", {"--port", "65536"}, {}, badPort("65536")},
      {"port 0", {"-p", "0"}, {}, badPort("0")},
      {"negative port", {"--port", "-1"}, {}, badPort("-1")},
      {"certificate missing",
       {"-t", pki.directory + "/missing.pem", pki.serverKey},
       {},
       tlsInvalid + "Cannot read TLS certificate file " + pki.directory + "/missing.pem: No such file or directory\n"},
      {"key is a folder",
       {"-t", certificate, pki.directory},
       {},
       tlsInvalid + "Cannot read TLS key file " + pki.directory + ": Is a directory\n"},
      {"certificate file holds a key",
       {"-t", pki.serverKey, pki.serverKey},
       {},
       tlsInvalid + "TLS certificate file " + pki.serverKey +
           " holds no usable PEM certificate: no start line (PEM routines)\n"},
      {"key of another certificate",
       {"-t", certificate, pki.otherKey},
       {},
       tlsInvalid + "TLS key file " + pki.otherKey + " does not belong to the certificate in " + certificate +
           ": key values mismatch (x509 certificate routines)\n"},
      {"key with a passphrase, never prompted for",
       {"-t", certificate, lockedKey},
       {},
       tlsInvalid + "TLS key file " + lockedKey +
           " is protected by a passphrase, which the gateway cannot enter: give it the key without one (openssl "
           "pkey -in " +
           lockedKey + " -out privkey.pem)\n"},
      {"admin address taken",
       {"-p", "9000"},
       {{"GATEWAY_ADMIN_ADDRESS", "127.0.0.1:9901"}},
       adminFailed + "Cannot listen on 127.0.0.1:9901: Address already in use\n"},
      {"admin address not of this machine",
       {"-p", "9000"},
       {{"GATEWAY_ADMIN_ADDRESS", "192.0.2.1:9901"}},
       adminFailed + "Cannot listen on 192.0.2.1:9901: Cannot assign requested address\n"},
      // After the orderly stop, which waits out the health checker's pause.
      {"port taken",
       {"-p", "8080"},
       {},
       "Failed to start server\nCannot listen on 0.0.0.0:8080: Address already in use\n"},
  };
  for (const BadStart& c : cases) {
    SCOPED_TRACE(c.name);
    Environment environment = cleanEnvironment();
    for (const auto& [name, value] : c.environment) environment[name] = value;
    RunResult result = runToCompletion(gatewayBinary(), c.args, environment);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.errorOutput.substr(0, c.errorStart.size()), c.errorStart) << result.errorOutput;
  }
}

constexpr char kSessionKey[] = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

// What start-up would use, all of it sound: --check says what it found and
// exits 0, with the gateway's port and the admin address held by others and
// the Supabase project never asked.
TEST(ConfigurationCheckTest, GoodConfigurationIsDescribedAndNothingIsOpened) {
  const TestCertificates pki = makeTestCertificates({"localhost", "IP:127.0.0.1"});
  const RestStandIn project(pki.serverCertificate, pki.serverKey);
  const ScratchDirectory scratch;
  const std::string backends = scratch.write("backends.txt", "# probed\n127.0.0.2:8081\n");
  const std::string keys = scratch.write("session.keys", std::string(kSessionKey) + "\n");
  ASSERT_EQ(chmod(keys.c_str(), 0600), 0);
  const TakenAddress gatewayPort("0.0.0.0", 8443);
  const TakenAddress adminPort("127.0.0.1", 9901);
  ASSERT_TRUE(gatewayPort.bound && adminPort.bound);

  Environment environment = cleanEnvironment();
  environment["SUPABASE_URL"] = "https://localhost";
  environment["SUPABASE_API_KEY"] = "service-key";
  environment["SSL_CERT_FILE"] = pki.caCertificate;
  environment["GATEWAY_SESSION_KEY_FILE"] = keys;
  environment["GATEWAY_ADMIN_ADDRESS"] = "127.0.0.1:9901";
  environment["GATEWAY_ACCESS_LOG"] = scratch.path() + "/access.log";
  RunResult result = runToCompletion(
      gatewayBinary(), {"--check", "-p", "8443", "-t", pki.serverCertificate, pki.serverKey, "-b", backends},
      environment);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.errorOutput, "");
  EXPECT_EQ(result.output,
            "Checking the configuration; nothing is listened on and Supabase is not called\n"
            "Listener: HTTPS on 0.0.0.0:8443\n"
            "TLS: the certificate chain " + pki.serverCertificate + " and its key " + pki.serverKey + " load\n" +
                "Added backend server: 127.0.0.2:8081\n"
                "Backends (health probes only): 1 from " + backends + "\n" +
                "Supabase: https://localhost, table bearer_tokens, procedure routes (not called by the check)\n"
                "Session keys: 1 from " + keys + "\n" +
                "Admin listener: 127.0.0.1:9901 (not opened by the check)\n"
                "Access log: " + scratch.path() + "/access.log\n" +
                "Configuration OK\n");
  EXPECT_TRUE(project.requests().empty());
}

// Every fault is reported, each in the words start-up would use, not only
// the first; a malformed setting of the deployment stops the checks that
// depend on it.
TEST(ConfigurationCheckTest, BadConfigurationListsEveryFault) {
  const TestCertificates pki = makeTestCertificates({"localhost"});
  const ScratchDirectory scratch;
  const std::string backends = scratch.write("backends.txt", "localhost\n");
  const std::string keys = scratch.write("session.keys", std::string(kSessionKey) + "\n");
  ASSERT_EQ(chmod(keys.c_str(), 0644), 0);
  struct Case {
    const char* name;
    Environment environment;
    std::vector<std::string> faultLines;  // on standard error, in this order
  };
  const Case cases[] = {
      {"a fault in every part",
       {{"GATEWAY_SESSION_KEY_FILE", keys},
        {"GATEWAY_ADMIN_ADDRESS", "0.0.0.0:8443"},
        {"GATEWAY_ACCESS_LOG", scratch.path() + "/missing/access.log"}},
       {"SSL server is not valid! Check certificate files.",
        "TLS key file " + pki.otherKey + " does not belong to the certificate in " + pki.serverCertificate +
            ": key values mismatch (x509 certificate routines)",
        "Invalid format in line (expected host:port): localhost", "Error: No valid backend servers found in file",
        "Session key file " + keys + " is open to group or others (mode 0644): allow its owner only (chmod 600)",
        "GATEWAY_ADMIN_ADDRESS 0.0.0.0:8443 would share port 8443 with the gateway's listener on 0.0.0.0",
        "Cannot open access log " + scratch.path() + "/missing/access.log: No such file or directory",
        "Configuration check failed: 5 faults"}},
      {"a malformed setting",
       {{"GATEWAY_DRAIN_SECONDS", "abc"}, {"GATEWAY_SESSION_KEY_FILE", keys}},
       {"SSL server is not valid! Check certificate files.",
        "TLS key file " + pki.otherKey + " does not belong to the certificate in " + pki.serverCertificate +
            ": key values mismatch (x509 certificate routines)",
        "Invalid format in line (expected host:port): localhost", "Error: No valid backend servers found in file",
        "Invalid GATEWAY_DRAIN_SECONDS (expected 1 to 3600): abc", "Configuration check failed: 3 faults"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Environment environment = cleanEnvironment();
    for (const auto& [name, value] : c.environment) environment[name] = value;
    RunResult result = runToCompletion(
        gatewayBinary(), {"--check", "-p", "8443", "-t", pki.serverCertificate, pki.otherKey, "-b", backends},
        environment);
    EXPECT_EQ(result.status, 1);
    std::string expected;
    for (const std::string& line : c.faultLines) expected += line + "\n";
    EXPECT_EQ(result.errorOutput, expected);
    EXPECT_EQ(result.output.find("Configuration OK"), std::string::npos);
  }
}

// A key without a project URL is a half-done configuration: the gateway
// says which URL it uses, and each failed load says why it failed.
TEST(StartupFaultsTest, ApiKeyWithoutUrlWarnsOfThePlaceholder) {
  Environment environment = cleanEnvironment();
  environment["SUPABASE_API_KEY"] = "service-key";
  ChildProcess gateway(gatewayBinary(), {"-p", "9000"}, environment);
  EXPECT_TRUE(gateway.waitForError(
      "Warning: SUPABASE_URL is not set; the loads go to the placeholder https://your-project.supabase.co, which "
      "names no project\n",
      10s))
      << gateway.errorOutput();
  // No name resolves in the test's network namespace.
  EXPECT_TRUE(gateway.waitForError("Failed to fetch tokens from Supabase. Status: No response\n"
                                   "name not resolved: your-project.supabase.co (",
                                   20s))
      << gateway.errorOutput();
  gateway.sendSignal(SIGINT);
  EXPECT_EQ(gateway.waitForExit(kExitAfterInterrupt), 0);
}

// Log rotation signals every gateway; one without an access log goes on.
TEST(StartupFaultsTest, HangUpWithoutAccessLogIsIgnored) {
  ChildProcess gateway(gatewayBinary(), {"-p", "9000"}, cleanEnvironment());
  ASSERT_TRUE(gateway.waitForOutput(" worker threads\n", 10s)) << gateway.errorOutput();
  ASSERT_TRUE(waitForPort("127.0.0.1", 9000, 5s));
  gateway.sendSignal(SIGHUP);
  httplib::Result answer = httplib::Client("127.0.0.1", 9000).Options("/x");
  ASSERT_TRUE(answer) << "the gateway ended: " << gateway.waitForExit(1s).value_or(-1);
  EXPECT_EQ(answer->status, 204);
  gateway.sendSignal(SIGINT);
  EXPECT_EQ(gateway.waitForExit(kExitAfterInterrupt), 0);
}

}  // namespace
}  // namespace zerith::testing
