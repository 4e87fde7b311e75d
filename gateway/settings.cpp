#include "gateway/settings.h"

#include <cstdlib>
#include <exception>
#include <iostream>

#include <argparse/argparse.hpp>

namespace zerith {

namespace {

constexpr int kLowestPort = 1;
constexpr int kHighestPort = 65535;

std::string envOr(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string(value) : std::string(fallback);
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
  parser.add_argument("-p", "--port")
      .metavar("PORT")
      .help("Specify Port Number Of Gateway")
      .scan<'i', int>();  // no default_value(): with one, the parser accepts "-p" without a value
  parser.add_argument("-t", "--tls")
      .metavar("CERT_FILE KEY_FILE")
      .help("Run Gateway as a https server")
      .nargs(2);

  try {
    parser.parse_args(argc, argv);
  } catch (const std::exception& error) {
    std::cerr << error.what() << std::endl;
    std::cerr << parser << std::flush;
    std::exit(1);
  }

  CommandLineSettings settings;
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
  if (auto tls = parser.present<std::vector<std::string>>("--tls")) {
    settings.certificateFile = (*tls)[0];
    settings.keyFile = (*tls)[1];
  }
  return settings;
}

}  // namespace zerith
