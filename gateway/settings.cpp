/*
 * Builds the gateway's start-up settings from the environment and argv. parseCommandLine declares
 * the options, attaches the text of helpEpilogue, lets the parser run and then copies the options
 * that were given over the defaults of CommandLineSettings. It ends the process itself on bad
 * input, so a caller that gets a record back can rely on its port being in range. The Supabase
 * values take a separate path through envOr and do not depend on argv.
 */
#include "gateway/settings.h"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <iostream>

#include <argparse/argparse.hpp>

#include "common/deployment_settings.h"

namespace zerith {

namespace {

// Port 0 is excluded because bind() would take it as a request for any free port.
constexpr int kLowestPort = 1;
constexpr int kHighestPort = 65535;

// Tests for null and not for empty, so a variable set to "" yields "" and not the fallback. The
// result is a copy, which a later change of the environment cannot touch.
std::string envOr(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string(value) : std::string(fallback);
}

// The environment as --help lists it: every variable with its default, in the
// order of the README's configuration reference.
std::string helpEpilogue() {
  struct Variable {
    const char* name;
    std::string meaning;
    std::string fallback;  // what an unset variable means; empty: nothing to say
  };
  // These rows are text for the reader and set nothing. The table and procedure defaults are
  // literals repeated in readSupabaseConfig, so a change there must be made here too.
  const Variable variables[] = {
      {"SUPABASE_URL", "the Supabase project, https://host[:port][/path]",
       std::string(kPlaceholderProjectUrl) + " (a placeholder)"},
      {"SUPABASE_API_KEY", "its service_role key, sent with every load",
       std::string(kApiKeyPlaceholder) + ", not configured: default tokens only, no routes"},
      {"SUPABASE_TOKEN_TABLE", "table of accepted tokens (column token)", "bearer_tokens"},
      {"SUPABASE_TOKEN_INSTANCE_JOIN_FUNC", "procedure that returns the instance routes", "routes"},
      {"GATEWAY_CONSOLE_ORIGIN", "the web console's origin (CORS)", kDefaultConsoleOrigin},
      {"GATEWAY_COOKIE_DOMAIN", "Domain of the session cookie, the instance host names' parent",
       kDefaultCookieDomain},
      {"GATEWAY_DEFAULT_TOKENS", "comma-separated tokens accepted until the first token load (always, without Supabase)",
       "none"},
      {"GATEWAY_MAX_REQUEST_BODY_BYTES", "largest request body forwarded (larger: 413)",
       std::to_string(kDefaultMaxRequestBodyBytes)},
      {"GATEWAY_DRAIN_SECONDS", "how long SIGTERM waits for requests in progress", std::to_string(kDefaultDrainSeconds)},
      {"GATEWAY_INSTANCE_KEEPALIVE", "idle connections kept per instance address for reuse",
       "0, a new instance connection per request"},
      {"GATEWAY_SESSION_KEY_FILE", "session keys shared by replicas, one 64-digit hex key a line (mode 0600)",
       "none, a random key at every start"},
      {"GATEWAY_ADMIN_ADDRESS", "address of /livez, /readyz and /metrics, such as 127.0.0.1:9901",
       "none, no admin listener"},
      {"GATEWAY_ACCESS_LOG", "a line per request: - for standard output, or a file", "none"},
      {"GATEWAY_MAX_WORKER_THREADS", "retired: accepted, and ignored with a line on standard error", ""},
      {"SSL_CERT_FILE, SSL_CERT_DIR", "trust store for the Supabase connection", "the system's"},
  };
  std::string text =
      "Without options: port 8080 on 0.0.0.0, plain HTTP, health probes to localhost:8081, :8082 and :8083.\n"
      "--check reads all of the below and the files named as start-up would, without listening or calling "
      "Supabase.\n\n"
      "Environment variables (read once at start-up; a variable that is set is used as it is, also when empty):\n";
  const std::string indent(38, ' ');
  for (const Variable& variable : variables) {
    std::string name = "  " + std::string(variable.name);
    // Pads the name to the column where meanings start, with at least one space after it. "
    // SUPABASE_URL" has 14 characters and grows to 38; a name of 40 with its indent would become
    // 41 and push its meaning right.
    name.resize(std::max(name.size() + 1, indent.size()), ' ');
    text += name + variable.meaning + "\n";
    if (!variable.fallback.empty()) text += indent + "default: " + variable.fallback + "\n";
  }
  return text;
}

}  // namespace

SupabaseConfig readSupabaseConfig() {
  SupabaseConfig config;
  config.url = envOr("SUPABASE_URL", kPlaceholderProjectUrl);
  config.apiKey = envOr("SUPABASE_API_KEY", kApiKeyPlaceholder);
  config.tokenTable = envOr("SUPABASE_TOKEN_TABLE", "bearer_tokens");
  config.tokenInstanceJoinFunc = envOr("SUPABASE_TOKEN_INSTANCE_JOIN_FUNC", "routes");
  return config;
}

CommandLineSettings parseCommandLine(int argc, const char* const argv[]) {
  // The usage line names the program as it was started.
  argparse::ArgumentParser parser(argc > 0 ? argv[0] : "", "1.0", argparse::default_arguments::all, true,
                                  std::cout);
  parser.add_argument("-b", "--backends")
      .metavar("FILE")
      .help("File containing backend servers (one per line, format: host:port)");
  // The scan stores an int, which present<int>() below needs, and makes text that is no number
  // fail inside parse_args, where the error is caught.
  parser.add_argument("-p", "--port")
      .metavar("PORT")
      .help("Specify Port Number Of Gateway")
      .scan<'i', int>();  // no default_value(): with one, the parser accepts "-p" without a value
  // Exactly two values are required, so indexes 0 and 1 are valid below, and one path alone is a
  // command-line error.
  parser.add_argument("-t", "--tls")
      .metavar("CERT_FILE KEY_FILE")
      .help("Run Gateway as a https server")
      .nargs(2);
  parser.add_argument("--check")
      .help("Check the settings and the files they name as start-up would, then exit (0: all hold)")
      .flag();
  // Attached before parsing, because --help prints and exits from within parse_args.
  parser.add_epilog(helpEpilogue());

  try {
    parser.parse_args(argc, argv);
  } catch (const std::exception& error) {
    std::cerr << error.what() << std::endl;
    std::cerr << parser << std::flush;
    std::exit(1);
  }

  CommandLineSettings settings;
  // An option that was not given yields no value, so the member keeps its default: an empty
  // backendsFile, port 8080.
  if (auto backends = parser.present("--backends")) settings.backendsFile = *backends;
  if (auto port = parser.present<int>("--port")) settings.port = *port;
  // The socket layer would take the number modulo 65536 (70000 listens on
  // 4464) or fail without saying why: refused here like any bad option.
  if (settings.port < kLowestPort || settings.port > kHighestPort) {
    std::cerr << "Invalid --port (expected " << kLowestPort << " to " << kHighestPort << "): " << settings.port
              << std::endl;
    std::cerr << parser << std::flush;
    std::exit(1);
  }
  // A flag is false unless given, so get() has a value to return here either way.
  settings.check = parser.get<bool>("--check");
  // Without --tls both paths stay empty and servesTls() is false. The files are not opened here.
  if (auto tls = parser.present<std::vector<std::string>>("--tls")) {
    settings.certificateFile = (*tls)[0];
    settings.keyFile = (*tls)[1];
  }
  return settings;
}

}  // namespace zerith
