// Start-ups that must fail, against the real binary: each writes its fixed
// first line on standard error, then a line that gives the reason, and ends
// with status 1, so that a supervisor sees the failure and an operator sees
// its cause. And a signal that must not end a running gateway.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.h"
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
      // The line with the reason comes from the server object.
      {"port taken", {"-p", "8080"}, {}, "Failed to start server\n"},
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
