// The deployment files as shipped: the environment template switches nothing
// on and says, setting for setting, what the README's configuration
// reference and --help say; the Kubernetes manifest sets the browser
// settings; the systemd unit's session-key recipe works under the rules of
// the key file. (The HAProxy file is run in replicas_test.cpp.)
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/child_process.h"
#include "support/scratch_directory.h"

namespace zerith::testing {
namespace {

using Environment = std::map<std::string, std::optional<std::string>>;
using Defaults = std::map<std::string, std::string>;  // variable -> what holds while it is unset

std::string sourceFile(const std::string& path) {
  std::ifstream in(std::string(ZERITH_SOURCE_DIR) + "/" + path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string withoutBackticks(std::string text) {
  text.erase(std::remove(text.begin(), text.end(), '`'), text.end());
  return text;
}

std::string trimmed(const std::string& text) {
  const auto begin = text.find_first_not_of(' ');
  return begin == std::string::npos ? "" : text.substr(begin, text.find_last_not_of(' ') - begin + 1);
}

// The rows of the README's table under "### Environment variables": every
// variable named in a row's first cell gets the row's last cell.
Defaults readmeReference() {
  Defaults defaults;
  bool inSection = false;
  const std::regex name("`([A-Z][A-Z0-9_]+)`");
  for (const std::string& line : linesOf(sourceFile("README.md"))) {
    if (line.rfind("#", 0) == 0) inSection = line == "### Environment variables";
    if (!inSection || line.rfind("| `", 0) != 0) continue;
    const std::string firstCell = line.substr(0, line.find(" | "));
    const std::string lastCell = trimmed(line.substr(line.rfind(" | ") + 3, line.size() - line.rfind(" | ") - 4));
    for (std::sregex_iterator at(firstCell.begin(), firstCell.end(), name), end; at != end; ++at) {
      defaults[(*at)[1]] = withoutBackticks(lastCell);
    }
  }
  return defaults;
}

// "#NAME=value" lines, each with the "# Default: ..." line right above it or
// above the run of such lines it belongs to.
Defaults templateReference(const std::vector<std::string>& lines) {
  Defaults defaults;
  const std::regex setting("#([A-Z][A-Z0-9_]+)=.*");
  std::string pending;
  for (const std::string& line : lines) {
    std::smatch match;
    if (line.rfind("# Default: ", 0) == 0) {
      pending = line.substr(11);
    } else if (std::regex_match(line, match, setting)) {
      defaults[match[1]] = pending;
    } else {
      pending.clear();
    }
  }
  return defaults;
}

// The epilogue of --help: "  NAME[, NAME]   meaning", then "   default: ...".
Defaults helpReference() {
  RunResult help = runToCompletion(gatewayBinary(), {"--help"});
  EXPECT_EQ(help.status, 0);
  Defaults defaults;
  std::vector<std::string> names;
  const std::regex entry("  ([A-Z][A-Z0-9_]+(?:, [A-Z][A-Z0-9_]+)*)  +\\S.*");
  const std::regex fallback(" +default: (.*)");
  for (const std::string& line : linesOf(help.output)) {
    std::smatch match;
    if (std::regex_match(line, match, entry)) {
      names.clear();
      std::istringstream list(match[1]);
      for (std::string each; std::getline(list, each, ',');) {
        names.push_back(trimmed(each));
        defaults[names.back()] = "";
      }
    } else if (std::regex_match(line, match, fallback)) {
      for (const std::string& each : names) defaults[each] = match[1];
    }
  }
  return defaults;
}

TEST(DeploymentFilesTest, EnvironmentTemplateSwitchesNothingOnAndSaysWhatTheReferenceSays) {
  const std::vector<std::string> lines = linesOf(sourceFile("config/gateway.env.example"));
  for (const std::string& line : lines) {
    EXPECT_TRUE(line.empty() || line[0] == '#') << "switched on: " << line;
  }
  const Defaults readme = readmeReference();
  ASSERT_GE(readme.size(), 15u) << "the README's table was not found";
  EXPECT_EQ(templateReference(lines), readme);
  EXPECT_EQ(helpReference(), readme);
}

TEST(DeploymentFilesTest, KubernetesManifestSetsTheBrowserSettingsAndRunsTheImage) {
  const nlohmann::json manifest = nlohmann::json::parse(sourceFile("deploy/kubernetes.json"));
  const nlohmann::json& container = manifest["items"][0]["spec"]["template"]["spec"]["containers"][0];
  std::map<std::string, std::string> environment;
  for (const nlohmann::json& variable : container["env"]) {
    environment[variable["name"]] = variable.value("value", "(from a secret)");
  }
  ASSERT_EQ(environment.count("GATEWAY_COOKIE_DOMAIN"), 1u);
  ASSERT_EQ(environment.count("GATEWAY_CONSOLE_ORIGIN"), 1u);
  EXPECT_EQ(environment["GATEWAY_COOKIE_DOMAIN"].rfind('.', 0), 0u) << "a parent domain, with its leading dot";
  EXPECT_EQ(environment["GATEWAY_CONSOLE_ORIGIN"].rfind("https://", 0), 0u);
  // The image that make image builds.
  std::smatch image;
  const std::string makefile = sourceFile("Makefile");
  ASSERT_TRUE(std::regex_search(makefile, image, std::regex("\nIMAGE \\?= (\\S+)\n")));
  EXPECT_EQ(container["image"], image[1].str());
}

// The unit hands the key over as a credential; under the key file's rules
// that works in systemd's credentials directory (a 0440 copy there) and only
// there. --check loads the keys with start-up's own code.
TEST(DeploymentFilesTest, SystemdUnitHandsTheSessionKeyOverAsACredential) {
  const std::string unit = sourceFile("deploy/zerith-gateway.service");
  std::smatch credential, keyFile;
  ASSERT_TRUE(std::regex_search(unit, credential, std::regex("\nLoadCredential=([^:\n]+):/\\S+\n")));
  ASSERT_TRUE(std::regex_search(unit, keyFile, std::regex("\nEnvironment=GATEWAY_SESSION_KEY_FILE=%d/(\\S+)\n")));
  EXPECT_NE(unit.find("\nLoadCredential=" + keyFile[1].str() + ":"), std::string::npos);
  EXPECT_NE(unit.find("\nStandardError=journal\n"), std::string::npos);
  EXPECT_EQ(unit.find("\nStandardOutput=journal"), std::string::npos) << "an empty line per SDK request";

  // What systemd makes: a directory private to the service, holding a
  // read-only copy that the service's user reads through an ACL (0440).
  ScratchDirectory scratch;
  const std::string directory = scratch.path() + "/credentials";
  ASSERT_EQ(mkdir(directory.c_str(), 0700), 0);
  const std::string copy = directory + "/" + keyFile[1].str();
  std::ofstream(copy) << "8f1c2a9e4b7d6053a1e2f3c4d5b6a7988776655443322110ffeeddccbbaa9988\n";
  ASSERT_EQ(chmod(copy.c_str(), 0440), 0);
  ASSERT_EQ(chmod(directory.c_str(), 0500), 0);

  Environment environment = {{"SUPABASE_API_KEY", std::nullopt}, {"GATEWAY_ADMIN_ADDRESS", std::nullopt},
                             {"GATEWAY_ACCESS_LOG", std::nullopt}, {"GATEWAY_SESSION_KEY_FILE", copy},
                             {"CREDENTIALS_DIRECTORY", directory}};
  RunResult underTheUnit = runToCompletion(gatewayBinary(), {"--check"}, environment);
  EXPECT_EQ(underTheUnit.status, 0) << underTheUnit.errorOutput;
  EXPECT_NE(underTheUnit.output.find("Session keys: 1 from " + copy + "\n"), std::string::npos) << underTheUnit.output;

  environment["CREDENTIALS_DIRECTORY"] = std::nullopt;
  RunResult elsewhere = runToCompletion(gatewayBinary(), {"--check"}, environment);
  EXPECT_EQ(elsewhere.status, 1);
  EXPECT_NE(elsewhere.errorOutput.find("Session key file " + copy + " is open to group or others (mode 0440)"),
            std::string::npos)
      << elsewhere.errorOutput;
  ASSERT_EQ(chmod(directory.c_str(), 0700), 0);  // so that the folder can be removed
}

}  // namespace
}  // namespace zerith::testing
