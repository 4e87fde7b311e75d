// The session key file: the layouts it accepts, who may own and read it,
// and a gateway built on it sealing with the first key, opening with every
// key and refusing values that are an hour old. The file's error lines are checked through the real
// binary in gateway_process_test.cpp.
#include "crypto/session_key_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "proxy/replies.h"
#include "support/instance_server.h"
#include "support/running_proxy.h"
#include "support/scratch_directory.h"

namespace zerith {
namespace {

using namespace std::chrono_literals;
using testing::InstanceServer;
using testing::RunningProxy;
using testing::ScratchDirectory;

// The digits are lower case because hexOf writes lower case and the results are compared as text.
// Bytes 00 to 1f in order make a swapped or lost byte show up.
const std::string kNewKey = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
const std::string kOldKey = "c0ffee00c0ffee00c0ffee00c0ffee00c0ffee00c0ffee00c0ffee00c0ffee00";
// Goes into no key file here, so the gateway has no key that opens what it seals.
const std::string kDroppedKey = "5eed5eed5eed5eed5eed5eed5eed5eed5eed5eed5eed5eed5eed5eed5eed5eed";

// Reads two digits at a time, so "1f" becomes 31. An odd last digit would be dropped silently, and
// std::stoi throws if a pair does not start with a hex digit.
SessionKey keyOf(const std::string& hex) {
  SessionKey key;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) key.push_back(std::stoi(hex.substr(i, 2), nullptr, 16));
  return key;
}

// The reverse of keyOf for lower-case text: byte 0x1f gives digit 1 and then digit f. Taking the
// byte as unsigned keeps byte >> 4 between 0 and 15, inside kDigits.
std::string hexOf(const SessionKey& key) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char byte : key) hex += {kDigits[byte >> 4], kDigits[byte & 15]};
  return hex;
}

std::string upperCase(std::string text) {
  // std::toupper is undefined for negative values other than EOF, which a plain char can hold,
  // hence the cast to unsigned char first.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Writes a key file that only its owner may read.
std::string writeKeyFile(const ScratchDirectory& scratch, const std::string& name, const std::string& content) {
  std::string path = scratch.write(name, content);
  // Sets the mode explicitly, so that the umask of the test run does not decide whether the file
  // is accepted.
  chmod(path.c_str(), 0600);
  return path;
}

TEST(SessionKeyFileTest, AcceptedLayouts) {
  struct Case {
    const char* name;
    std::string content;
    std::vector<std::string> keys;
  };
  // File order matters beyond this test, since the gateway seals with the first key. A # starts a
  // comment even after leading blanks, and a line of blanks alone counts as empty.
  const Case cases[] = {
      {"one key", kNewKey + "\n", {kNewKey}},
      {"no final line break", kNewKey, {kNewKey}},
      {"two keys, in file order", kNewKey + "\n" + kOldKey + "\n", {kNewKey, kOldKey}},
      {"CRLF line ends", kOldKey + "\r\n" + kNewKey + "\r\n", {kOldKey, kNewKey}},
      {"upper-case digits", upperCase(kOldKey) + "\n", {kOldKey}},
      {"spaces and tabs around a key", " \t" + kNewKey + "\t \n", {kNewKey}},
      {"comments and blank lines", "# rotated 2024-05-01\n\n  # the old key:\n\t\n" + kOldKey + "\n\n", {kOldKey}},
  };
  ScratchDirectory scratch;
  for (const Case& c : cases) {
    SessionKeyRing ring = readSessionKeyFile(writeKeyFile(scratch, "keys", c.content));
    std::vector<std::string> keys;
    for (const SessionKey& key : ring) keys.push_back(hexOf(key));
    EXPECT_EQ(keys, c.keys) << c.name;
  }
}

// Who may own the file and who may read it, and where a file that its
// group may read is taken: only as an entry of systemd's private credentials
// directory, never through a link.
TEST(SessionKeyFileTest, OwnerModeAndTheCredentialsDirectory) {
  // The expected errors also name user 0 as the gateway's user, which is true only when the test
  // runs as root.
  if (geteuid() != 0) GTEST_SKIP() << "files of another user need root to make";
  // The expected errors spell this number out, so change them together. No such account need
  // exist, as chown takes any numeric id.
  constexpr uid_t kOtherUser = 12345;
  ScratchDirectory scratch;
  const std::string credentials = scratch.path() + "/credentials";
  const std::string elsewhere = scratch.path() + "/elsewhere";
  ASSERT_EQ(mkdir(credentials.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
  auto keyFileIn = [&](const std::string& folder, mode_t mode, uid_t owner) {
    const std::string path = folder + "/session.keys";
    // Removing the old file first gives each case a new one, without the owner and mode that the
    // last case set. The temporary stream below closes at the end of its statement, so the key is
    // on file before the mode changes.
    unlink(path.c_str());
    std::ofstream(path) << kNewKey << "\n";
    EXPECT_EQ(chmod(path.c_str(), mode), 0);
    EXPECT_EQ(chown(path.c_str(), owner, 0), 0);
    return path;
  };
  const std::string openToGroup = " is open to group or others (mode 0440): allow its owner only (chmod 600)";
  struct Case {
    const char* name;
    std::string folder;         // where the file is made
    mode_t mode;
    uid_t owner;
    mode_t credentialsMode;     // of the credentials directory
    bool throughLink;           // read through a link in the credentials directory
    std::string errorAfterPath; // empty: accepted
  };
  // Group read is tolerated only for a file directly in the credentials directory, and only if
  // that directory is closed to others and not writable by its group. Mode 0550 passes because,
  // with an ACL, the group bits show the mask. The owner is checked for credentials too. A link
  // leads to a file made elsewhere, so 0440 is refused there, while 0600 needs no exception and
  // passes.
  const Case cases[] = {
      {"0600, the gateway's own", elsewhere, 0600, 0, 0500, false, ""},
      {"0600, another user's", elsewhere, 0600, kOtherUser, 0500, false,
       " belongs to user 12345: it must belong to the gateway's user (0) or root"},
      {"0440 outside the credentials directory", elsewhere, 0440, 0, 0500, false, openToGroup},
      {"0440, a credential", credentials, 0440, 0, 0500, false, ""},
      {"0440, a credential in a directory with an ACL mask", credentials, 0440, 0, 0550, false, ""},
      {"0440 in a credentials directory open to others", credentials, 0440, 0, 0505, false, openToGroup},
      {"0440 in a credentials directory its group may write", credentials, 0440, 0, 0570, false, openToGroup},
      {"0460, a credential its group may write", credentials, 0460, 0, 0500, false,
       " is open to group or others (mode 0460): allow its owner only (chmod 600)"},
      {"0440, another user's credential", credentials, 0440, kOtherUser, 0500, false,
       " belongs to user 12345: it must belong to the gateway's user (0) or root"},
      {"0440 reached through a link in the credentials directory", elsewhere, 0440, 0, 0500, true, openToGroup},
      {"0600 reached through a link", elsewhere, 0600, 0, 0500, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = keyFileIn(c.folder, c.mode, c.owner);
    std::string path = file;
    if (c.throughLink) {
      // From here on path is the link, and the expected error names the link and not the file it
      // leads to.
      path = credentials + "/session.keys";
      unlink(path.c_str());
      ASSERT_EQ(symlink(file.c_str(), path.c_str()), 0);
    }
    // The directory gets its case's mode only once the file or link is in place, and 0700 again
    // after the read, so that each case starts alike.
    ASSERT_EQ(chmod(credentials.c_str(), c.credentialsMode), 0);
    try {
      const SessionKeyRing ring = readSessionKeyFile(path, credentials);
      // Reached only when the file was accepted, so a case that expects an error fails here and
      // prints the error that did not come.
      EXPECT_EQ(c.errorAfterPath, "") << "accepted";
      ASSERT_EQ(ring.size(), 1u);
      EXPECT_EQ(hexOf(ring[0]), kNewKey);
    } catch (const std::runtime_error& error) {
      EXPECT_EQ(error.what(), "Session key file " + path + c.errorAfterPath);
    }
    ASSERT_EQ(chmod(credentials.c_str(), 0700), 0);
    unlink((credentials + "/session.keys").c_str());
  }
  // Without a credentials directory a credential's mode is refused like any.
  const std::string credential = keyFileIn(credentials, 0440, 0);
  EXPECT_THROW(readSessionKeyFile(credential, ""), std::runtime_error);
}

TEST(SessionKeyFileTest, NoFileMeansOneRandomKeyPerProxy) {
  // Two loads in one process must differ, which shows that the key is made anew for each call and
  // is not a fixed fallback.
  const SessionKeyRing first = loadSessionKeys(""), second = loadSessionKeys("");
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(first[0].size(), kSessionKeyBytes);
  EXPECT_NE(first[0], second[0]);
}

TEST(SessionKeyFileTest, GatewaySealsWithTheFirstKeyAndOpensWithEveryKeyForAnHour) {
  const std::string token = "token-a";
  ScratchDirectory scratch;
  DeploymentSettings settings{"https://console.gw.test", ".gw.test", {token}};
  settings.sessionKeyFile = writeKeyFile(scratch, "keys", "# new key first\n" + kNewKey + "\n" + kOldKey + "\n");
  RunningProxy<> gateway("127.0.0.1", 8080, settings);
  gateway.proxy().getAddressRouter()->updateRoutes({{"inst1", {token, "127.0.0.2"}}});
  InstanceServer instance("127.0.0.2", 5001);
  httplib::Client client("127.0.0.1", 8080);

  httplib::Result auth = client.Get("/auth", {{"Authorization", "Bearer " + token}});
  ASSERT_TRUE(auth);
  const std::string setCookie = auth->get_header_value("Set-Cookie");
  ASSERT_EQ(setCookie.rfind("session=", 0), 0u) << setCookie;
  // Skips the 8 characters of "session=" and stops before the first semicolon. Without a semicolon
  // the count is still huge, so substr takes the rest.
  const std::string issued = setCookie.substr(8, setCookie.find(';') - 8);
  // decryptToken gets the first key alone, so success proves which key sealed the cookie.
  EXPECT_EQ(decryptToken(keyOf(kNewKey), issued), token);

  // Seals by the gateway's clock: margins of minutes around the hour keep the
  // cases clear of the second the request takes.
  const auto now = SessionClock::now();
  auto sealed = [&token](const std::string& key, SessionClock::time_point at) {
    return encryptToken(keyOf(key), token, at);
  };
  struct Case {
    const char* name;
    std::string cookieHeader;
    int status;
    std::string body;
    std::string exceptionWhat;
  };
  // 3480 s is 58 minutes and 3660 s is 61, on either side of the hour. A value that opens but is
  // too old gets 403, whereas one that no key opens gets 500 with the reason in a header. Bodies
  // are compared only for refusals.
  const Case cases[] = {
      {"issued by /auth", "session=" + issued, 200, "", ""},
      {"second key", "session=" + sealed(kOldKey, now), 200, "", ""},
      {"second key, 58 minutes old", "session=" + sealed(kOldKey, now - 3480s), 200, "", ""},
      {"among other cookies", "theme=dark; session=" + issued + "; lang=en", 200, "", ""},
      {"first key, 61 minutes old", "session=" + sealed(kNewKey, now - 3660s), 403, kInvalidTokenBody, ""},
      {"second key, 61 minutes old", "session=" + sealed(kOldKey, now - 3660s), 403, kInvalidTokenBody, ""},
      {"dropped key", "session=" + sealed(kDroppedKey, now), 500, "",
       "Authentication failed - data corrupted or tampered"},
  };
  std::size_t forwarded = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    httplib::Result reply = client.Get("/data", {{"Host", "inst1.gw.test"}, {"Cookie", c.cookieHeader}});
    ASSERT_TRUE(reply) << httplib::to_string(reply.error());
    EXPECT_EQ(reply->status, c.status);
    if (c.status == 200) {
      ++forwarded;
    } else {
      EXPECT_EQ(reply->body, c.body);
    }
    // A missing header reads as an empty string, so this also checks that the other replies carry
    // no exception text.
    EXPECT_EQ(reply->get_header_value("EXCEPTION_WHAT"), c.exceptionWhat);
    // The instance counts over all cases, so equality after each one shows that refused requests
    // never reached it.
    EXPECT_EQ(instance.requestCount(), forwarded);
  }
}

}  // namespace
}  // namespace zerith
